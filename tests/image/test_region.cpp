// The region rectangle: hit zones, clamping and drag arithmetic as tables; drags, resizes, limits, scale
// and notifications with simulated mouse events; the dotted red outline.
#include <gtest/gtest.h>

#include <QApplication>
#include <QMouseEvent>
#include <QSignalSpy>

#include "image/kelRegion.h"
#include "ui/qt_test_app.h"

// A 100 by 80 region: the left and top zones end before 5, the right and bottom zones start at W -
// 4 and H - 4, and the interior is HT_CAPTION; with resizing off, a corner point is HT_CAPTION
// too.
TEST(RegionGeometry, HitTest) {
  struct Case {
    const char* why;
    int x, y;
    bool allowResize;
    TkelHitZone expected;
  };
  const int w = 100, h = 80;
  const Case cases[] = {
      {"inside the 5-pixel frame", 50, 40, true, HT_CAPTION},
      {"2 pixels from the top-left corner", 2, 2, true, HT_TOPLEFT},
      {"the same point without resizing", 2, 2, false, HT_CAPTION},
      {"top-right corner", w - 1, 0, true, HT_TOPRIGHT},
      {"bottom-right corner", w - 4, h - 4, true, HT_BOTTOMRIGHT},
      {"bottom-left corner", 4, h - 1, true, HT_BOTTOMLEFT},
      {"left edge", 0, 40, true, HT_LEFT},
      {"top edge", 50, 4, true, HT_TOP},
      {"right edge", w - 4, 40, true, HT_RIGHT},
      {"bottom edge", 50, h - 2, true, HT_BOTTOM},
      {"the column W - 5 belongs to no zone", w - 5, 40, true, HT_CLIENT},
      {"the row H - 5 belongs to no zone", 50, h - 5, true, HT_CLIENT},
      {"the column 5 is already inside", 5, 40, true, HT_CAPTION},
      {"outside", w, 40, true, HT_NOWHERE},
  };
  for (const Case& c : cases) EXPECT_EQ(RegionHitTest(c.x, c.y, w, h, c.allowResize), c.expected) << c.why;
}

// Each drag is a zone, a start rectangle and a delta, clamped to a 640 by 480 extent: moving x 0
// by 600 with width 100 stops at 640 - 100 = 540, and a left edge at 50 - 80 stops at 0 with the
// right edge kept at 150.
TEST(RegionGeometry, ClampAndDrag) {
  struct Case {
    const char* why;
    TkelHitZone zone;
    QRect start;
    int dx, dy;
    QRect expected;
  };
  const int maxW = 640, maxH = 480;
  const Case cases[] = {
      {"dragged to x = 600 ends at 540", HT_CAPTION, QRect(0, 0, 100, 80), 600, 0, QRect(540, 0, 100, 80)},
      {"dragged above the top stops at 0", HT_CAPTION, QRect(10, 10, 100, 80), -30, -30, QRect(0, 0, 100, 80)},
      {"right edge stops at the extent", HT_RIGHT, QRect(500, 0, 100, 80), 100, 0, QRect(500, 0, 140, 80)},
      {"left edge keeps the right edge", HT_LEFT, QRect(50, 0, 100, 80), -80, 0, QRect(0, 0, 150, 80)},
      {"a corner never passes the opposite edges", HT_TOPLEFT, QRect(50, 50, 100, 80), 300, 300, QRect(150, 130, 0, 0)},
      {"bottom edge grows", HT_BOTTOM, QRect(0, 0, 100, 80), 0, 20, QRect(0, 0, 100, 100)},
  };
  for (const Case& c : cases)
    EXPECT_EQ(RegionDragBounds(c.zone, c.start, c.dx, c.dy, maxW, maxH), c.expected) << c.why;
  // Width 700 first shrinks to the 640 extent, then x 600 moves to 0 so that 0 + 640 fits.
  EXPECT_EQ(RegionClampBounds(QRect(600, 0, 700, 80), maxW, maxH), QRect(0, 0, 640, 80)) << "shrinks, then moves";
  // Rescaling from 1.0 to 2.0 doubles position and size: corners 10..109 (width 100) become
  // 20..219 (width 200).
  EXPECT_EQ(RegionRescale(QRect(QPoint(10, 10), QPoint(109, 59)), 1.0, 2.0), QRect(QPoint(20, 20), QPoint(219, 119)));
  EXPECT_EQ(RegionRescale(QRect(20, 20, 200, 100), 2.0, 1.0), QRect(10, 10, 100, 50));
}

namespace {

// Each test gets a 640 by 480 parent, whose size the region takes as its extent, and a region at
// (10, 10) of 100 by 80; the parent owns the region, so Qt deletes it with the parent.
class Region : public ::testing::Test {
 protected:
  // Runs once, before any fixture builds its QWidget.
  static void SetUpTestSuite() { TestApp(); }
  void SetUp() override {
    parent.resize(640, 480);
    region = new TkelRegion(&parent);
    region->SetBounds(QRect(10, 10, 100, 80));
    parent.show();
  }

  // Mouse events at positions given in the parent's coordinates.
  void Send(QEvent::Type type, QPoint inParent, Qt::MouseButton button, Qt::MouseButtons buttons) {
    // Positions go through global coordinates into the region's own, so a test names points as on
    // the parent wherever the region currently is.
    const QPoint global = parent.mapToGlobal(inParent);
    QMouseEvent e(type, region->mapFromGlobal(QPointF(global)), QPointF(global), button, buttons, Qt::NoModifier);
    QApplication::sendEvent(region, &e);
  }
  // A left-button press, two moves (halfway and the end) and a release; the drag test counts those
  // two moves.
  void Drag(QPoint from, QPoint to) {
    Send(QEvent::MouseButtonPress, from, Qt::LeftButton, Qt::LeftButton);
    Send(QEvent::MouseMove, (from + to) / 2, Qt::NoButton, Qt::LeftButton);
    Send(QEvent::MouseMove, to, Qt::NoButton, Qt::LeftButton);
    Send(QEvent::MouseButtonRelease, to, Qt::LeftButton, Qt::NoButton);
  }

  QWidget parent;
  TkelRegion* region = nullptr;
};

}  // namespace

// A region made without bounds takes its extent from the parent's 640 by 480, is 32 by 32, allows
// resizing and uses a red dotted pen.
TEST_F(Region, DefaultsFromItsParent) {
  TkelRegion fresh(&parent);
  EXPECT_EQ(fresh.MaxWidth(), 640);
  EXPECT_EQ(fresh.MaxHeight(), 480);
  EXPECT_EQ(fresh.size(), QSize(32, 32));
  EXPECT_TRUE(fresh.AllowResize());
  EXPECT_EQ(fresh.LinePen().color(), QColor(255, 0, 0));
  EXPECT_EQ(fresh.LinePen().style(), Qt::DotLine);
}

TEST_F(Region, DragMovesInsideTheExtentAndReportsInParentCoordinates) {
  QSignalSpy down(region, &TkelRegion::OnMouseDown), move(region, &TkelRegion::OnMouseMove),
      up(region, &TkelRegion::OnMouseUp), moved(region, &TkelRegion::OnMoved);
  // The press at (50, 40) on the parent is (40, 30) inside the region, a caption point; moving 600
  // right would put x at 610, so it stops at 640 - 100 = 540.
  Drag({50, 40}, {650, 40});
  EXPECT_EQ(region->geometry(), QRect(540, 10, 100, 80));
  ASSERT_EQ(down.count(), 1);
  // Arguments 2 and 3 of OnMouseDown carry the press in the parent's coordinates, not the region's
  // (40, 30).
  EXPECT_EQ(down[0][2].toInt(), 50);
  EXPECT_EQ(down[0][3].toInt(), 40);
  EXPECT_EQ(move.count(), 2);
  ASSERT_EQ(up.count(), 1);
  EXPECT_FALSE(region->ButtonDown());
  EXPECT_GE(moved.count(), 1);
}

TEST_F(Region, EdgeResizeAndNoResizeWhenNotAllowed) {
  QSignalSpy resized(region, &TkelRegion::OnResized);
  Drag({108, 50}, {128, 50});  // the right edge zone: x >= W - 4 inside the region
  // x 108 on the parent is 98 inside the region, so the 20-pixel drag widens it from 100 to 120
  // and keeps the left side.
  EXPECT_EQ(region->geometry(), QRect(10, 10, 120, 80));
  EXPECT_GE(resized.count(), 1);

  region->SetAllowResize(false);
  Drag({12, 12}, {22, 22});  // the former corner now drags
  EXPECT_EQ(region->geometry(), QRect(20, 20, 120, 80));
}

// Neither a right-button press, a move with only the right button held, nor a left press while the
// right is held starts a drag or emits a signal.
TEST_F(Region, RightButtonReportsNothing) {
  QSignalSpy down(region, &TkelRegion::OnMouseDown), move(region, &TkelRegion::OnMouseMove);
  Send(QEvent::MouseButtonPress, {50, 40}, Qt::RightButton, Qt::RightButton);
  Send(QEvent::MouseMove, {90, 40}, Qt::NoButton, Qt::RightButton);
  Send(QEvent::MouseButtonPress, {50, 40}, Qt::LeftButton, Qt::LeftButton | Qt::RightButton);
  EXPECT_EQ(down.count(), 0);
  EXPECT_EQ(move.count(), 0);
  EXPECT_EQ(region->geometry(), QRect(10, 10, 100, 80));
}

TEST_F(Region, LimitsAndScale) {
  region->SetBounds(QRect(20, 0, 100, 80));
  region->SetMaxWidth(50);
  // Max width 50 shrinks the 100-wide region to 50 and, since 20 + 50 passes 50, moves it to x 0.
  EXPECT_EQ(region->geometry(), QRect(0, 0, 50, 80)) << "shrinks and moves";
  region->SetMaxWidth(640);

  region->SetBounds(QRect(10, 10, 100, 50));
  QSignalSpy resized(region, &TkelRegion::OnResized), moved(region, &TkelRegion::OnMoved);
  // From scale 1 to 2, position and size double, (10, 10, 100, 50) to (20, 20, 200, 100), reported
  // as one move and no resize.
  region->SetScale(2.0);
  EXPECT_EQ(region->geometry(), QRect(20, 20, 200, 100));
  EXPECT_EQ(resized.count(), 0) << "the size change of a rescale is not reported";
  EXPECT_EQ(moved.count(), 1);
  region->SetBounds(QRect(20, 20, 210, 100));
  EXPECT_EQ(resized.count(), 1) << "the next one is";

  // A zero or negative scale is ignored: the scale stays 2 and the geometry is untouched.
  region->SetScale(0.0);
  region->SetScale(-1.0);
  EXPECT_EQ(region->Scale(), 2.0);
  EXPECT_EQ(region->geometry(), QRect(20, 20, 210, 100));
  region->SetScale(1.0);
  // Going back to scale 1 halves everything, so width 210 becomes 105.
  EXPECT_EQ(region->geometry(), QRect(10, 10, 105, 50));
}

// The grab covers only the region; its top row must be part red and part not, and a band 2 pixels
// in from every side must hold no red.
TEST_F(Region, DrawsDottedRedOutlineOnly) {
  const QImage shot = region->grab().toImage();
  int redOnTop = 0, redInside = 0;
  // Masking with 0xFFFFFF drops the alpha byte so that only pure red counts.
  for (int x = 0; x < shot.width(); ++x) redOnTop += (shot.pixel(x, 0) & 0xFFFFFF) == 0xFF0000;
  for (int y = 2; y < shot.height() - 2; ++y)
    for (int x = 2; x < shot.width() - 2; ++x) redInside += (shot.pixel(x, y) & 0xFFFFFF) == 0xFF0000;
  EXPECT_GT(redOnTop, shot.width() / 4) << "a dotted line has red dots";
  EXPECT_LT(redOnTop, shot.width()) << "and gaps";
  EXPECT_EQ(redInside, 0);
}
