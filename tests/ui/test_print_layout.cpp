// Page geometry of the printer and its preview, case by case.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ui/kelPrintLayout.h"

namespace {

TkelPrinterCaps Caps600A4() {
  // A4 at 600 dpi with 1/6 inch (100 px) unprintable left/top and 0.2 inch (120 px) right/bottom.
  TkelPrinterCaps c;
  c.DpiX = c.DpiY = 600;
  c.PhysicalWidth = 4960;
  c.PhysicalHeight = 7016;
  c.PhysicalOffsetX = 100;
  c.PhysicalOffsetY = 100;
  // The printable area is the page less both unprintable sides: 4960 - 220 = 4740 and 7016 - 220 =
  // 6796 px.
  c.HorzRes = 4960 - 100 - 120;
  c.VertRes = 7016 - 100 - 120;
  return c;
}

}  // namespace

// Only exact halves are ties and go to the even neighbour, as 2.4999 and 2.5001 show. NaN gives 0,
// and values beyond int64 saturate at its bounds.
TEST(PrintLayout, RoundingHalvesToEven) {
  const struct {
    double In;
    int64_t Out;
  } cases[] = {{0.5, 0}, {1.5, 2}, {2.5, 2}, {-0.5, 0}, {-1.5, -2}, {2.4999, 2}, {2.5001, 3},
               {std::nan(""), 0}, {1e300, std::numeric_limits<int64_t>::max()},
               {-1e300, std::numeric_limits<int64_t>::min()}};
  for (const auto& c : cases) EXPECT_EQ(RoundHalfEven(c.In), c.Out) << c.In;
}

TEST(PrintLayout, UnitConversions) {
  // 300 dpi stands in for a printer that has none; millimetres go through 25.4.
  EXPECT_EQ(UnitToDevice(1.0, UM_INCH, 600), 600);
  EXPECT_EQ(UnitToDevice(25.4, UM_MILLIMETER, 600), 600);
  EXPECT_EQ(UnitToDevice(1.0, UM_INCH, 0), 300);
  EXPECT_EQ(UnitToDevice(-0.5, UM_INCH, 300), -150);
  // 0.5 mm at 127 dpi is exactly 2.5 px: halves go to even.
  EXPECT_EQ(UnitToDevice(0.5, UM_MILLIMETER, 127), 2);
  EXPECT_DOUBLE_EQ(DeviceToUnit(600, UM_INCH, 600), 1.0);
  // A negative dpi falls back to 300 as well: 300 px at 300 dpi is one inch, or 25.4 mm.
  EXPECT_DOUBLE_EQ(DeviceToUnit(300, UM_MILLIMETER, -1), 25.4);
}

// Without a printer, millimetres select an A4 fallback and inches a Letter fallback. With a
// printer, each side comes from the caps divided by dpi: left 100 / 600 = 1/6 in, right 120 / 600
// = 0.2 in. Gutter copies the left and top margins to the right and bottom, so A4's bottom goes
// from 7 to 6 mm and its printable height from 284 to 285 mm.
TEST(PrintLayout, PaperGeometryWithAndWithoutPrinter) {
  const struct {
    const char* Why;
    bool Printer;
    TUnitOfMeasurement Unit;
    bool Gutter;
    TkelPaperGeometry Want;
  } cases[] = {
      {"A4 fallback", false, UM_MILLIMETER, false, {210, 297, 6, 6, 6, 7, 198, 284}},
      {"A4 fallback, symmetric", false, UM_MILLIMETER, true, {210, 297, 6, 6, 6, 6, 198, 285}},
      {"Letter fallback", false, UM_INCH, false, {8.5, 11, 0.25, 0.25, 0.25, 0.25, 8, 10.5}},
      {"printer", true, UM_INCH, false,
       {4960 / 600.0, 7016 / 600.0, 1 / 6.0, 1 / 6.0, 0.2, 0.2, 4740 / 600.0, 6796 / 600.0}},
      {"printer, symmetric gutter", true, UM_INCH, true,
       {4960 / 600.0, 7016 / 600.0, 1 / 6.0, 1 / 6.0, 1 / 6.0, 1 / 6.0, 4760 / 600.0, 6816 / 600.0}},
  };
  const TkelPrinterCaps caps = Caps600A4();
  for (const auto& c : cases) {
    const TkelPaperGeometry g = PaperGeometry(c.Printer ? &caps : nullptr, c.Unit, c.Gutter);
    // The trace names the case on every failure in this iteration.
    SCOPED_TRACE(c.Why);
    EXPECT_NEAR(g.PaperWidth, c.Want.PaperWidth, 1e-9);
    EXPECT_NEAR(g.PaperHeight, c.Want.PaperHeight, 1e-9);
    EXPECT_NEAR(g.UnprintableLeft, c.Want.UnprintableLeft, 1e-9);
    EXPECT_NEAR(g.UnprintableTop, c.Want.UnprintableTop, 1e-9);
    EXPECT_NEAR(g.UnprintableRight, c.Want.UnprintableRight, 1e-9);
    EXPECT_NEAR(g.UnprintableBottom, c.Want.UnprintableBottom, 1e-9);
    EXPECT_NEAR(g.PrintableWidth, c.Want.PrintableWidth, 1e-9);
    EXPECT_NEAR(g.PrintableHeight, c.Want.PrintableHeight, 1e-9);
  }
}

TEST(PrintLayout, MarginClamping) {
  const struct {
    const char* Why;
    double Value;
    bool Force;
    double Want;
  } cases[] = {
      {"below the unprintable margin", 0.1, false, 0.25},
      {"forced below it", 0.1, true, 0.1},
      {"forced to zero", 0.0, true, 0.0},
      {"negative even when forced", -1, true, 0.25},
      {"inside", 1.0, false, 1.0},
      {"beyond the paper", 20, false, 10.75},
      {"not a number", std::nan(""), true, 0.25},
  };
  // Values are clamped between the unprintable margin (0.25) and the largest margin (10.75). Force
  // lets values from 0 up to the unprintable margin through, but negatives and NaN still become
  // 0.25.
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(ClampMargin(c.Value, 0.25, 10.75, c.Force), c.Want) << c.Why;
}

TEST(PrintLayout, PageMetricsAndContent) {
  const TkelPrinterCaps caps = Caps600A4();
  const TkelPaperGeometry paper = PaperGeometry(&caps, UM_INCH, false);
  // One inch all round: content is the paper less two inches each way.
  TkelPageMetrics m = PageMetrics(paper, {1, 1, 1, 1}, UM_INCH, 600, 600);
  EXPECT_EQ(m.PageWidth, 4740);
  EXPECT_EQ(m.LeftMargin, 600 - 100);
  EXPECT_EQ(m.RightMargin, 600 - 120);
  EXPECT_EQ(m.ContentWidth, 4960 - 1200);
  EXPECT_EQ(m.ContentHeight, 7016 - 1200);
  EXPECT_TRUE(m.HasContent());

  // Margins that overlap leave nothing, never a negative size.
  m = PageMetrics(paper, {5, 7, 5, 7}, UM_INCH, 600, 600);
  EXPECT_EQ(m.ContentWidth, 0);
  EXPECT_EQ(m.ContentHeight, 0);
  EXPECT_FALSE(m.HasContent());

  // Without a printer, in millimetres, at 300 dpi.
  const TkelPaperGeometry a4 = PaperGeometry(nullptr, UM_MILLIMETER, false);
  // Dpi 0 counts as 300, and these margins equal the fallback's unprintable sides. So the left
  // margin is 0 and the content fills the 198 mm printable width.
  m = PageMetrics(a4, {6, 6, 6, 7}, UM_MILLIMETER, 0, 0);
  EXPECT_EQ(m.LeftMargin, 0);
  EXPECT_EQ(m.PageWidth, UnitToDevice(198, UM_MILLIMETER, 300));
  EXPECT_EQ(m.ContentWidth, m.PageWidth);
}

TEST(PrintLayout, PageRange) {
  const struct {
    int From, To, Count, First, Last;
  } cases[] = {
      {0, 0, 5, 1, 5}, {3, 0, 5, 3, 5}, {2, 4, 5, 2, 4}, {7, 9, 5, 5, 5}, {0, 9, 5, 1, 5}, {0, 0, 0, 1, 0},
  };
  // 0 leaves an end open, so 0..0 covers pages 1..Count. Ends past Count clamp to it, giving 7..9
  // of 5 as 5..5. With no pages the range is 1..0, which is empty.
  for (const auto& c : cases) {
    const TkelPageRange r = PageRange(c.From, c.To, c.Count);
    EXPECT_EQ(r.First, c.First) << c.From << ".." << c.To << " of " << c.Count;
    EXPECT_EQ(r.Last, c.Last) << c.From << ".." << c.To << " of " << c.Count;
  }
  EXPECT_TRUE(PageRange(0, 0, 0).Empty());
}

TEST(PrintLayout, SheetSequence) {
  const auto sequence = [](TkelPageRange r, int copies, bool collate) {
    std::string s;
    // SheetCount is pages times copies. Collated output runs through the whole range once per
    // copy; uncollated output repeats each page. Only the final sheet is marked Last.
    for (int64_t i = 0; i < SheetCount(r, copies); ++i) {
      const TkelSheet sheet = SheetAt(i, r, copies, collate);
      s += std::to_string(sheet.Page) + (sheet.Last ? "!" : "") + " ";
    }
    return s;
  };
  EXPECT_EQ(sequence({1, 2}, 2, true), "1 2 1 2! ");
  EXPECT_EQ(sequence({1, 2}, 2, false), "1 1 2 2! ");
  EXPECT_EQ(sequence({3, 5}, 1, true), "3 4 5! ");
  EXPECT_EQ(sequence({2, 2}, 3, false), "2 2 2! ");
  EXPECT_EQ(sequence({1, 0}, 3, true), "");
  EXPECT_EQ(SheetCount({1, 4}, 0), 0);
  // The copy number counts up within each page when uncollated.
  EXPECT_EQ(SheetAt(1, {1, 2}, 2, false), (TkelSheet{1, 2, false}));
  // Sheet 2 of the collated 1..2 run starts the second pass, so it is page 1, copy 2.
  EXPECT_EQ(SheetAt(2, {1, 2}, 2, true), (TkelSheet{1, 2, false}));
}

TEST(PrintLayout, ImagePlacement) {
  TkelPageMetrics page;
  page.LeftMargin = 100;
  page.TopMargin = 50;
  page.ContentWidth = 1000;
  page.ContentHeight = 600;
  const struct {
    const char* Why;
    int64_t W, H;
    int Scale;
    bool Fit, Center;
    TkelPlacement Want;
  } cases[] = {
      {"natural size at the content corner", 200, 100, 100, false, false, {1.0, 100, 50}},
      {"scaled", 200, 100, 250, false, false, {2.5, 100, 50}},
      {"centred", 200, 100, 100, false, true, {1.0, 100 + 400, 50 + 250}},
      {"fitted by height", 200, 100, 100, true, false, {5.0, 100, 50}},
      {"fitted and centred", 100, 100, 100, true, true, {6.0, 100 + 200, 50}},
      {"fit ignores the scale", 500, 300, 37, true, false, {2.0, 100, 50}},
      {"top-down height counts as its size", 200, -100, 100, false, true, {1.0, 500, 300}},
      {"empty image fits with 1", 0, 0, 100, true, false, {1.0, 100, 50}},
      // (1000 - 999) / 2 = 0.5 rounds to 0 and (600 - 3) / 2 = 298.5 to 298.
      {"centring rounds halves to even", 333, 1, 300, false, true, {3.0, 100, 50 + 298}},
  };
  // Fit takes the smaller of the width and height ratios and ignores Scale; otherwise the scale is
  // Scale / 100. For 200 × 100 in 1000 × 600 the ratios are 5 and 6, so 5. Centring adds half the
  // space left over on each axis, and a negative height counts by its magnitude: (600 - 100) / 2 =
  // 250.
  for (const auto& c : cases) {
    const TkelPlacement p = ImagePlacement(page, c.W, c.H, c.Scale, c.Fit, c.Center);
    EXPECT_DOUBLE_EQ(p.Scale, c.Want.Scale) << c.Why;
    EXPECT_EQ(p.X, c.Want.X) << c.Why;
    EXPECT_EQ(p.Y, c.Want.Y) << c.Why;
  }
}

TEST(PrintLayout, BorderPensAndLines) {
  EXPECT_EQ(BorderPenWidth(600, 2), 4);
  EXPECT_EQ(BorderPenWidth(299, 2), 0) << "below 300 dpi the thinnest line";
  // The results match width times the whole number of 300s in dpi: 600 gives 2 × 2 = 4, 299 gives
  // 0, and dpi 0 counts as 300.
  EXPECT_EQ(BorderPenWidth(0, 1), 1) << "no printer: 300 dpi";

  TkelBorderBox box;
  box.Left = 10;
  box.Top = 20;
  box.Width = 100;
  box.Height = 50;
  box.DX = 3;
  box.DY = 4;
  box.PenX = 2;
  box.PenY = 5;
  TkelBorderLine lines[4];
  // Lines sit outside the box by DX and DY: x runs 10 - 3 = 7 to 10 + 100 + 3 = 113, and y runs 20
  // - 4 = 16 to 20 + 50 + 4 = 74. Horizontal lines use PenY and vertical lines PenX. Requested
  // sides are written in top, bottom, left, right order, and their count is returned.
  ASSERT_EQ(BorderLines(box, PB_TOP | PB_BOTTOM | PB_LEFT | PB_RIGHT, lines), 4);
  EXPECT_EQ(lines[0], (TkelBorderLine{PB_TOP, 7, 16, 113, 16, 5}));
  EXPECT_EQ(lines[1], (TkelBorderLine{PB_BOTTOM, 7, 74, 113, 74, 5}));
  EXPECT_EQ(lines[2], (TkelBorderLine{PB_LEFT, 7, 16, 7, 74, 2}));
  EXPECT_EQ(lines[3], (TkelBorderLine{PB_RIGHT, 113, 16, 113, 74, 2}));
  ASSERT_EQ(BorderLines(box, PB_RIGHT, lines), 1);
  EXPECT_EQ(lines[0].Side, PB_RIGHT);
  EXPECT_EQ(BorderLines(box, 0, lines), 0);
}

TEST(PrintLayout, ProgressPageText) {
  const struct {
    int Page;
    TkelPageRange Range;
    int Copies;
    const char* Want;
  } cases[] = {
      {2, {1, 4}, 2, "Page 2 of 4, 2 copies"},
      {1, {1, 1}, 1, "Page 1 of 1"},
      {3, {3, 5}, 2, "Page 3"},
      {12345, {1, 20000}, 1, "Page 12345 of 20000"},
  };
  // "of" with the range's last page appears only when the range starts at 1, and the copy count
  // only alongside it. So a range starting at 3 prints just the page.
  for (const auto& c : cases) EXPECT_EQ(ProgressPageText(c.Page, c.Range, c.Copies), c.Want);
}

TEST(PrintLayout, PreviewConversions) {
  EXPECT_EQ(ScreenPixels(25.4, UM_MILLIMETER, 96), 96);
  EXPECT_EQ(ScreenPixels(8.5, UM_INCH, 96), 816);
  EXPECT_EQ(ZoomedPixels(1.0, UM_INCH, 96, 25), 24);
  // 10 px at 25 % is 2.5: even.
  EXPECT_EQ(ZoomedPixels(10.0 / 96, UM_INCH, 96, 25), 2);
  EXPECT_DOUBLE_EQ(ResolutionRatio(600, 96), 6.25);
  EXPECT_DOUBLE_EQ(ResolutionRatio(0, 96), 1.0);
  // A4 at 600 dpi on a 96 dpi screen at 100 %: 4960 / 6.25.
  EXPECT_EQ(PreviewPageLength(4960, 6.25, 100, 210, UM_MILLIMETER, 96), 794);
  // Without a printer the fallback sheet, at the zoom.
  EXPECT_EQ(PreviewPageLength(0, 1.0, 100, 210, UM_MILLIMETER, 96), 794);
  // 8.5 in at 96 dpi is 816 px, halved by the 50 % zoom to 408.
  EXPECT_EQ(PreviewPageLength(0, 1.0, 50, 8.5, UM_INCH, 96), 408);
}

TEST(PrintLayout, ZoomToFitAndRanges) {
  // 800 px client, 16 px scroll bar, shadow 5, 600 dpi printer on a 96 dpi screen, A4 4960 px wide.
  EXPECT_EQ(ZoomToFit(800, 16, 5, 6.25, 4960), 97);
  EXPECT_EQ(ZoomToFit(800, 16, 5, 6.25, 0), 25) << "no printer";
  EXPECT_LE(ZoomToFit(10, 16, 5, 6.25, 4960), 0) << "too small: the setter ignores it";
  // The range is the page plus 2 plus twice the shadow, 500 + 2 + 10 = 512. A negative shadow
  // counts as 0.
  EXPECT_EQ(PreviewScrollRange(500, 5), 512);
  EXPECT_EQ(PreviewScrollRange(500, 0), 502);
  EXPECT_EQ(PreviewScrollRange(500, -3), 502);
  // These match integer division that truncates toward zero: 299 / 2 = 149, and -101 / 2 = -50
  // when the page is wider than the client.
  EXPECT_EQ(CentredOffset(800, 501), 149);
  EXPECT_EQ(CentredOffset(400, 501), -50);
}
