// The image controls: fit and centre arithmetic, the scale and centre rules, ownership of the shown
// images, what a control paints, and its mouse reports.
#include <gtest/gtest.h>

#include <QApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QSignalSpy>

#include "image/kelImageCtrl.h"
#include "image/kelImageDraw.h"
#include "ui/qt_test_app.h"

namespace {

// Makes sure the shared application object exists before any widget in the suite is created.
class ImageCtrl : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { TestApp(); }
};

// Returns a raw pointer. The tests hand it to a control, which then frees it, or wrap it
// themselves.
TkelImage* NewImage(int w, int h, int bits = 24) {
  auto* img = new TkelImage;
  img->SetWidth(w);
  img->SetHeight(h);
  img->SetBitCount(bits);
  return img;
}

// Drops alpha so colours compare as 0xRRGGBB.
QRgb Px(const QImage& img, int x, int y) { return img.pixel(x, y) & 0xFFFFFF; }

}  // namespace

TEST(ImageCtrlGeometry, FitScale) {
  struct Case {
    const char* why;
    int cw, ch;
    int64_t iw, ih;
    TkelBorderStyle border;
    double expected;
  };
  // Worked: BS_SINGLE leaves 320 x 240, and min(320/640, 240/480) = 0.5. Without the border,
  // min(324/640, 244/480) = 0.50625. An image width of 0 counts as ratio 1, so 30/60 = 0.5 wins.
  // In the last case 3 - 4 is negative and the scale becomes 0.
  const Case cases[] = {
      {"the border takes 4 pixels off each dimension", 324, 244, 640, 480, BS_SINGLE, 0.5},
      {"without border the horizontal ratio is smaller", 324, 244, 640, 480, BS_NONE, 0.50625},
      {"the vertical ratio when it is smaller", 1000, 100, 100, 100, BS_NONE, 1.0},
      {"an image dimension of 0 counts as ratio 1", 50, 30, 0, 60, BS_NONE, 0.5},
      {"a control smaller than its border never gives a negative scale", 3, 2, 640, 480, BS_SINGLE, 0.0},
  };
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(FitScale(c.cw, c.ch, c.iw, c.ih, c.border), c.expected) << c.why;
}

TEST(ImageCtrlGeometry, CenterOrigin) {
  struct Case {
    int cw, ch;
    int64_t iw, ih;
    double scale;
    TPoint expected;
  };
  // Each coordinate is (control - image x scale) / 2 with halves rounded to even: 203 / 2 = 101.5
  // becomes 102, and 101 / 2 = 50.5 becomes 50. In the last row, 100 - 400 x 0.5 = -100 gives -50.
  const Case cases[] = {
      {300, 200, 100, 100, 1.0, {100, 50}},
      {301, 200, 100, 100, 1.0, {100, 50}},  // 100.5: halves go to even
      {303, 201, 100, 100, 1.0, {102, 50}},  // 101.5 and 50.5
      {100, 100, 400, 300, 0.5, {-50, -25}},  // larger than the control: negative origin
  };
  for (const Case& c : cases) EXPECT_EQ(CenterOrigin(c.cw, c.ch, c.iw, c.ih, c.scale), c.expected) << c.cw;
}

TEST_F(ImageCtrl, ScaleAndCenterRules) {
  TkelImageCtrl ctrl;
  EXPECT_EQ(ctrl.size(), QSize(64, 64));
  ctrl.SetScaleToFit(true);
  // With no image, a fitted scale is 1.
  EXPECT_EQ(ctrl.GetScale(), 1.0) << "no image: 1";
  ctrl.resize(324, 244);
  ctrl.SetBorderStyle(BS_SINGLE);
  ctrl.SetImage(NewImage(640, 480));
  EXPECT_EQ(ctrl.GetScale(), 0.5);
  // An explicit scale turns scale-to-fit off.
  ctrl.SetScale(2.0);
  EXPECT_FALSE(ctrl.ScaleToFit());
  EXPECT_EQ(ctrl.GetScale(), 2.0);

  ctrl.SetCenter(true);
  ctrl.SetScale(0.25);
  (void)ctrl.grab();  // painting places the image
  // At 0.25 the image is 160 x 120, centred at (324 - 160) / 2 = 82 and (244 - 120) / 2 = 62.
  EXPECT_EQ(ctrl.CurrentImage()->GetOrigin(), (TPoint{82, 62}));
  ctrl.SetCenter(false);
  // Turning centring off moves the origin back to (0, 0) at once, without a paint.
  EXPECT_EQ(ctrl.CurrentImage()->GetOrigin(), (TPoint{0, 0}));
}

// With the sunken border, a picture that is not centred starts inside the frame: every pixel of it is seen, the
// first column and row next to the frame, the last ones too when the control is the picture plus the frame.
TEST_F(ImageCtrl, APictureThatIsNotCentredLiesInsideTheBorder) {
  TkelImageCtrl ctrl;
  ctrl.SetBorderStyle(BS_SINGLE);
  // The sunken frame is 2 pixels deep, so an uncentred picture starts at (2, 2).
  EXPECT_EQ(ctrl.ImageInset(), 2);
  TkelImage* img = NewImage(6, 4, 8);
  LOGPALETTE lp{};
  lp.palNumEntries = 256;
  // Entry i is (i, 0, 255 - i), so each index used maps to its own colour.
  for (int i = 0; i < 256; ++i) lp.palPalEntry[i] = PALETTEENTRY{static_cast<uint8_t>(i), 0, static_cast<uint8_t>(255 - i), 0};
  img->SetLogPalette(&lp);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 6; ++x) img->GetScanLine(y)[x] = static_cast<uint8_t>(10 * y + x + 1);
  ctrl.SetImage(img);
  // kSingleBorderShrink is what the frame takes off each dimension, so the control is exactly the
  // picture plus the frame.
  ctrl.resize(6 + kSingleBorderShrink, 4 + kSingleBorderShrink);
  const QImage shot = ctrl.grab().toImage();
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 6; ++x) {
      const int v = 10 * y + x + 1;
      // Index v shows as red v and blue 255 - v.
      ASSERT_EQ(Px(shot, x + 2, y + 2), static_cast<QRgb>(v << 16 | (255 - v))) << "pixel (" << x << ", " << y << ")";
    }
  EXPECT_EQ(Px(shot, 0, 0), 0x808080u) << "the frame itself is still drawn";
  EXPECT_EQ(Px(shot, 1, 1), 0x000000u);
  ctrl.SetCenter(true);
  EXPECT_EQ(ctrl.ImageInset(), 0) << "a centred picture places itself";
}

TEST_F(ImageCtrl, SingleImageOwnership) {
  const size_t base = LiveGdiObjects();
  {
    TkelImageCtrl ctrl;
    // GetImage makes an image on its first call and returns that same image later.
    TkelImage* first = ctrl.GetImage();
    EXPECT_EQ(ctrl.GetImage(), first) << "made once";
    ctrl.SetImage(NewImage(4, 4));
    EXPECT_NE(ctrl.CurrentImage(), nullptr);
    ctrl.SetImage(ctrl.CurrentImage());  // the shown image again: kept, not freed
    EXPECT_EQ(ctrl.CurrentImage()->Width(), 4);
    // Only one section is live, the one of the 4 x 4 image.
    EXPECT_EQ(LiveGdiObjects(), base + 1);

    // A lent image is shown but never freed, and it no longer reports to the control once it has left.
    auto lent = std::unique_ptr<TkelImage>(NewImage(8, 8));
    // ShowImage displays the lent image without taking it and frees the image the control owned.
    ctrl.ShowImage(lent.get());
    EXPECT_EQ(LiveGdiObjects(), base + 1) << "the owned image was freed";
    QSignalSpy changed(&ctrl, &TkelImageCtrl::OnChange);
    // While it is shown, the lent image's changes reach the control's OnChange.
    lent->Changed();
    EXPECT_EQ(changed.count(), 1);
    // ClearImage disconnects the lent image without freeing it.
    ctrl.ClearImage();
    lent->Changed();
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(LiveGdiObjects(), base + 1);
  }
  // The lent image is freed by its unique_ptr and the control by leaving the scope, which brings
  // the count back to base.
  EXPECT_EQ(LiveGdiObjects(), base);
}

TEST_F(ImageCtrl, ImageChangeReportsAndDropsMask) {
  TkelImageCtrl ctrl;
  TkelImage* img = ctrl.GetImage();
  img->SetWidth(2);
  img->SetHeight(2);
  img->SetBitCount(24);
  // Transparency plus one Draw builds the mask and caches it on the image.
  img->SetTransparent(true);
  QImage target(2, 2, QImage::Format_RGB32);
  QPainter p(&target);
  Draw(*img, p, 1.0);
  p.end();
  ASSERT_TRUE(img->MaskCache());
  QSignalSpy changed(&ctrl, &TkelImageCtrl::OnChange);
  img->SetModified(true);  // what the frame handler does for every frame
  EXPECT_EQ(changed.count(), 1);
  EXPECT_FALSE(img->MaskCache()) << "a new frame needs a new mask";
}

TEST_F(ImageCtrl, MultiImageList) {
  const size_t base = LiveGdiObjects();
  {
    TkelMultiImageCtrl ctrl;
    // A multi-image control starts with no images, and GetImage does not create one.
    EXPECT_EQ(ctrl.GetImage(), nullptr) << "never makes one";
    TkelImage* a = ctrl.AddImage();
    EXPECT_EQ(ctrl.ImageIndex(), 0);
    EXPECT_EQ(ctrl.GetImage(), a);
    ctrl.AddImage();
    TkelImage* c = ctrl.AddImage();
    for (int i = 0; i < 3; ++i) {
      // Each entry gets a 3 x 3 x 8 section, three live sections in all.
      ctrl.GetImageAt(uint16_t(i))->SetWidth(3);
      ctrl.GetImageAt(uint16_t(i))->SetHeight(3);
      ctrl.GetImageAt(uint16_t(i))->SetBitCount(8);
    }
    EXPECT_EQ(ctrl.ImageIndex(), 0) << "later images do not take over";
    // Indexes outside 0 to 2 are ignored, and the shown index stays 0.
    ctrl.SetImageIndex(3);
    ctrl.SetImageIndex(-1);
    EXPECT_EQ(ctrl.ImageIndex(), 0);
    EXPECT_EQ(ctrl.GetImageAt(3), nullptr);
    ctrl.SetImageIndex(2);
    EXPECT_EQ(ctrl.GetImage(), c);

    // Replacing the shown entry frees it; the others stay.
    TkelImage* d = NewImage(5, 5, 8);
    ctrl.SetImage(d);
    EXPECT_EQ(ctrl.GetImageAt(2), d);
    EXPECT_EQ(ctrl.GetImage(), d);
    EXPECT_EQ(ctrl.ImageCount(), 3);
    EXPECT_EQ(LiveGdiObjects(), base + 3) << "three sections";
    ctrl.SetImage(d);  // the shown image again: nothing
    EXPECT_EQ(ctrl.GetImage(), d);
    QSignalSpy changed(&ctrl, &TkelMultiImageCtrl::OnChange);
    ctrl.GetImageAt(0)->Changed();
    // Only the shown image is connected to OnChange.
    EXPECT_EQ(changed.count(), 0) << "only the shown image reports";
    d->Changed();
    EXPECT_EQ(changed.count(), 1);

    ctrl.ClearImage();
    // ClearImage frees every entry and leaves no index shown.
    EXPECT_EQ(ctrl.ImageIndex(), -1);
    EXPECT_EQ(ctrl.ImageCount(), 0);
    EXPECT_EQ(LiveGdiObjects(), base);
    // With nothing shown, a handed-over image is kept and shown rather than lost.
    ctrl.SetImage(NewImage(2, 2));
    EXPECT_EQ(ctrl.ImageCount(), 1);
    EXPECT_EQ(ctrl.ImageIndex(), 0);
    (void)a;
  }
  EXPECT_EQ(LiveGdiObjects(), base);
}

TEST_F(ImageCtrl, PaintsBackgroundImageAndSunkenFrame) {
  QWidget parent;
  parent.resize(60, 50);
  // The parent fills its background green, so wherever the control paints nothing the green shows
  // through.
  parent.setAutoFillBackground(true);
  QPalette pal;
  pal.setColor(QPalette::Window, QColor(0, 200, 0));
  parent.setPalette(pal);
  auto* ctrl = new TkelImageCtrl(&parent);
  ctrl->setGeometry(5, 5, 40, 30);

  // A new control paints nothing: the parent shows through.
  QImage shot = parent.grab().toImage();
  EXPECT_EQ(Px(shot, 5 + 20, 5 + 15), 0x00C800u);

  ctrl->SetColor(0x0000FF);  // red, as 0x00BBGGRR
  ctrl->SetBorderStyle(BS_SINGLE);
  shot = ctrl->grab().toImage();
  const int w = 40, h = 30;
  // The frame is two lines deep. Top and left are grey outside and black inside, and bottom and
  // right are white outside and light grey inside. The top-right corner belongs to the white side.
  struct Pixel {
    const char* what;
    int x, y;
    QRgb colour;
  } pixels[] = {
      {"outer top: grey", 10, 0, 0x808080}, {"outer left: grey", 0, 10, 0x808080},
      {"top-left corner: grey", 0, 0, 0x808080}, {"inner top: black", 10, 1, 0x000000},
      {"inner left: black", 1, 10, 0x000000}, {"outer right: white", w - 1, 10, 0xFFFFFF},
      {"top-right corner: white", w - 1, 0, 0xFFFFFF}, {"outer bottom: white", 10, h - 1, 0xFFFFFF},
      {"inner right: light grey", w - 2, 10, 0xC0C0C0}, {"inner bottom: light grey", 10, h - 2, 0xC0C0C0},
      {"inside: the background colour", 20, 15, 0xFF0000},
  };
  for (const Pixel& p : pixels) EXPECT_EQ(Px(shot, p.x, p.y), p.colour) << p.what;

  // An 8-bit image fitted and centred inside the frame.
  TkelImage* img = NewImage(4, 2, 8);
  LOGPALETTE lp{};
  lp.palNumEntries = 256;
  lp.palPalEntry[7] = PALETTEENTRY{10, 20, 30, 0};
  img->SetLogPalette(&lp);
  // Every pixel is index 7.
  for (int y = 0; y < 2; ++y) std::fill_n(img->GetScanLine(y), 4, 7);
  ctrl->SetImage(img);
  ctrl->SetScaleToFit(true);
  ctrl->SetCenter(true);
  shot = ctrl->grab().toImage();
  EXPECT_DOUBLE_EQ(ctrl->GetScale(), 9.0);  // min(36 / 4, 26 / 2)
  // Index 7 is (10, 20, 30), read back as 0x0A141E at the centre.
  EXPECT_EQ(Px(shot, 20, 15), 0x0A141Eu);
  // At scale 9 the image is 36 x 18, which leaves background rows between the frame and the
  // centred image, y = 3 among them.
  EXPECT_EQ(Px(shot, 20, 3), 0xFF0000u) << "above the centred image: background";
}

TEST_F(ImageCtrl, MouseMoveIsRelativeToTheCentredImage) {
  TkelImageCtrl ctrl;
  ctrl.resize(300, 200);
  // The image is 100 x 100 at scale 1 in a 300 x 200 control, so centring places it at (100, 50).
  ctrl.SetImage(NewImage(100, 100));
  ctrl.SetCenter(true);
  (void)ctrl.grab();
  QSignalSpy moves(&ctrl, &TkelImageCtrl::OnMouseMove);
  QMouseEvent move(QEvent::MouseMove, QPointF(110, 60), ctrl.mapToGlobal(QPointF(110, 60)), Qt::NoButton,
                   Qt::NoButton, Qt::ShiftModifier);
  QApplication::sendEvent(&ctrl, &move);
  ASSERT_EQ(moves.count(), 1);
  // The point (110, 60) is reported relative to that origin as (10, 10).
  EXPECT_EQ(moves[0][1].toInt(), 10);
  EXPECT_EQ(moves[0][2].toInt(), 10);
  // The first signal argument carries the modifiers held during the move.
  EXPECT_EQ(moves[0][0].value<Qt::KeyboardModifiers>(), Qt::ShiftModifier);
}
