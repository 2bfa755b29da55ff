/*
 * Converts lengths between the printer's unit and device pixels with half-to-even rounding, builds
 * the sheet geometry from printer capabilities or fixed fallback figures, and turns it into
 * device-pixel page metrics whose content rectangle feeds image placement. It also orders the
 * sheets of a job, lays out border lines and sizes the preview. All conversions go through
 * EffectiveDpi, so a resolution that is not positive counts as kFallbackDpi everywhere. The
 * functions keep no state and can be called in any order.
 */
#include "ui/kelPrintLayout.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

// Any unit other than UM_MILLIMETER takes the inch figure.
double InUnit(double Inches, double Millimetres, TUnitOfMeasurement Unit) {
  return Unit == UM_MILLIMETER ? Millimetres : Inches;
}

int EffectiveDpi(int Dpi) { return Dpi > 0 ? Dpi : kFallbackDpi; }

double ToInches(double Value, TUnitOfMeasurement Unit) {
  return Unit == UM_MILLIMETER ? Value / kMillimetresPerInch : Value;
}

}  // namespace

// Works from the floor and the fractional part: 2.5 gives floor 2, diff 0.5, even, so 2; 3.5 gives
// 4; -2.5 gives floor -3, and -3 % 2 is -1, so the result is -2.
int64_t RoundHalfEven(double Value) {
  if (std::isnan(Value)) return 0;
  // 2^63 is exact as a double; anything at or beyond it saturates.
  constexpr double kLimit = 9223372036854775808.0;
  // The range checks come before the cast because casting a double outside int64_t is undefined;
  // -2^63 itself passes and casts exactly.
  if (Value >= kLimit) return std::numeric_limits<int64_t>::max();
  if (Value < -kLimit) return std::numeric_limits<int64_t>::min();
  // Independent of the floating-point rounding mode, which a host process may have changed.
  const double floor = std::floor(Value);
  const double diff = Value - floor;
  const auto f = static_cast<int64_t>(floor);
  if (diff < 0.5) return f;
  if (diff > 0.5) return f + 1;
  return (f % 2 == 0) ? f : f + 1;
}

int64_t UnitToDevice(double Value, TUnitOfMeasurement Unit, int Dpi) {
  // Example: 25.4 millimetres at Dpi 0 is 1 inch at 300, so 300 pixels.
  return RoundHalfEven(static_cast<double>(EffectiveDpi(Dpi)) * ToInches(Value, Unit));
}

double DeviceToUnit(int64_t Pixels, TUnitOfMeasurement Unit, int Dpi) {
  const double inches = static_cast<double>(Pixels) / EffectiveDpi(Dpi);
  return Unit == UM_MILLIMETER ? inches * kMillimetresPerInch : inches;
}

// With Caps, each length is that axis's device count divided by its own Dpi. Without a symmetric
// gutter, the right and bottom margins are what remains; for Letter in inches that is 8.5 - 8 -
// 0.25 = 0.25.
TkelPaperGeometry PaperGeometry(const TkelPrinterCaps* Caps, TUnitOfMeasurement Unit, bool SymetricGutter) {
  TkelPaperGeometry g;
  if (Caps) {
    g.PaperWidth = DeviceToUnit(Caps->PhysicalWidth, Unit, Caps->DpiX);
    g.PaperHeight = DeviceToUnit(Caps->PhysicalHeight, Unit, Caps->DpiY);
    g.UnprintableLeft = DeviceToUnit(Caps->PhysicalOffsetX, Unit, Caps->DpiX);
    g.UnprintableTop = DeviceToUnit(Caps->PhysicalOffsetY, Unit, Caps->DpiY);
    g.PrintableWidth = DeviceToUnit(Caps->HorzRes, Unit, Caps->DpiX);
    g.PrintableHeight = DeviceToUnit(Caps->VertRes, Unit, Caps->DpiY);
  } else {
    g.PaperWidth = InUnit(8.5, 210, Unit);
    g.PaperHeight = InUnit(11, 297, Unit);
    g.UnprintableLeft = InUnit(0.25, 6, Unit);
    g.UnprintableTop = InUnit(0.25, 6, Unit);
    g.PrintableWidth = InUnit(8, 198, Unit);
    g.PrintableHeight = InUnit(10.5, 284, Unit);
  }
  // Mirrors left and top, then recomputes the printable size from them, replacing what the printer
  // reported.
  if (SymetricGutter) {
    g.UnprintableRight = g.UnprintableLeft;
    g.UnprintableBottom = g.UnprintableTop;
    g.PrintableWidth = g.PaperWidth - g.UnprintableLeft - g.UnprintableRight;
    g.PrintableHeight = g.PaperHeight - g.UnprintableTop - g.UnprintableBottom;
  } else {
    g.UnprintableRight = g.PaperWidth - g.PrintableWidth - g.UnprintableLeft;
    g.UnprintableBottom = g.PaperHeight - g.PrintableHeight - g.UnprintableTop;
  }
  return g;
}

// NaN is tested first because every comparison with it is false and it would pass through.
// ForceMargin admits values from 0 up to Unprintable, but a negative value still becomes
// Unprintable. The lower check returns first, so a value below Unprintable yields Unprintable even
// when that exceeds Limit.
double ClampMargin(double Value, double Unprintable, double Limit, bool ForceMargin) {
  if (std::isnan(Value)) return Unprintable;
  if (Value < Unprintable && !(ForceMargin && Value >= 0)) return Unprintable;
  if (Value > Limit) return Limit;
  return Value;
}

TkelPageMetrics PageMetrics(const TkelPaperGeometry& Paper, const TkelMargins& Margins, TUnitOfMeasurement Unit,
                            int DpiX, int DpiY) {
  TkelPageMetrics m;
  m.PageWidth = UnitToDevice(Paper.PrintableWidth, Unit, DpiX);
  m.PageHeight = UnitToDevice(Paper.PrintableHeight, Unit, DpiY);
  // Margins are measured from the printable edge, the drawing origin: a 1 inch margin with 0.25
  // unprintable at 300 dpi gives 225 pixels.
  m.LeftMargin = UnitToDevice(Margins.Left - Paper.UnprintableLeft, Unit, DpiX);
  m.RightMargin = UnitToDevice(Margins.Right - Paper.UnprintableRight, Unit, DpiX);
  m.TopMargin = UnitToDevice(Margins.Top - Paper.UnprintableTop, Unit, DpiY);
  m.BottomMargin = UnitToDevice(Margins.Bottom - Paper.UnprintableBottom, Unit, DpiY);
  // Margins that overlap leave no content rather than a negative one.
  const long double w = static_cast<long double>(m.PageWidth) - m.LeftMargin - m.RightMargin;
  const long double h = static_cast<long double>(m.PageHeight) - m.TopMargin - m.BottomMargin;
  constexpr long double kMax = static_cast<long double>(std::numeric_limits<int64_t>::max() / 4);
  m.ContentWidth = static_cast<int64_t>(std::clamp<long double>(w, 0, kMax));
  m.ContentHeight = static_cast<int64_t>(std::clamp<long double>(h, 0, kMax));
  return m;
}

// Example: From 0 and To 5 with 3 pages give 1..3. From 4 and To 2 give 3..2, which is empty.
TkelPageRange PageRange(int FromPage, int ToPage, int PageCount) {
  TkelPageRange r;
  if (PageCount <= 0) return TkelPageRange{1, 0};
  r.First = FromPage <= 0 ? 1 : std::min(FromPage, PageCount);
  r.Last = ToPage <= 0 ? PageCount : std::min(ToPage, PageCount);
  return r;
}

int64_t SheetCount(const TkelPageRange& Range, int Copies) {
  if (Range.Empty() || Copies < 1) return 0;
  return static_cast<int64_t>(Range.Count()) * Copies;
}

// Example: pages 2..3 with 2 copies. Index 1 collated is copy 1 of page 3; uncollated it is copy 2
// of page 2. An index outside the job returns the default sheet with Page 0. The range check also
// guarantees that pages is positive before the division.
TkelSheet SheetAt(int64_t Index, const TkelPageRange& Range, int Copies, bool Collate) {
  TkelSheet s;
  const int64_t pages = Range.Count();
  const int64_t total = SheetCount(Range, Copies);
  if (Index < 0 || Index >= total) return s;
  if (Collate) {
    s.Copy = static_cast<int>(Index / pages) + 1;
    s.Page = Range.First + static_cast<int>(Index % pages);
  } else {
    s.Page = Range.First + static_cast<int>(Index / Copies);
    s.Copy = static_cast<int>(Index % Copies) + 1;
  }
  s.Last = s.Page == Range.Last && s.Copy == Copies;
  return s;
}

TkelPlacement ImagePlacement(const TkelPageMetrics& Page, int64_t ImageWidth, int64_t ImageHeight,
                             int ImageScalePercent, bool FitToPage, bool Center) {
  TkelPlacement p;
  // Negative sizes are taken as their absolute value.
  const int64_t w = ImageWidth < 0 ? -ImageWidth : ImageWidth;
  const int64_t h = ImageHeight < 0 ? -ImageHeight : ImageHeight;
  p.Scale = ImageScalePercent / 100.0;
  // The smaller ratio makes both sides fit. A zero dimension contributes 1.0 instead of dividing
  // by zero.
  if (FitToPage) {
    const double sx = w > 0 ? static_cast<double>(Page.ContentWidth) / w : 1.0;
    const double sy = h > 0 ? static_cast<double>(Page.ContentHeight) / h : 1.0;
    p.Scale = sx < sy ? sx : sy;
  }
  p.X = Page.LeftMargin;
  p.Y = Page.TopMargin;
  if (Center) {
    // The offset is negative when the scaled image is larger than the content.
    p.X += RoundHalfEven((static_cast<double>(Page.ContentWidth) - w * p.Scale) / 2);
    p.Y += RoundHalfEven((static_cast<double>(Page.ContentHeight) - h * p.Scale) / 2);
  }
  return p;
}

int64_t BorderPenWidth(int Dpi, int PageBorderWidth) {
  // Integer division comes first: 600 dpi gives 2 per unit of PageBorderWidth, while 200 dpi gives
  // 0, the thinnest line.
  return static_cast<int64_t>(EffectiveDpi(Dpi) / 300) * PageBorderWidth;
}

int BorderLines(const TkelBorderBox& b, TPageBorders Borders, TkelBorderLine (&Lines)[4]) {
  int n = 0;
  // The horizontal lines span the full widened width, so the corners are covered.
  const int64_t left = b.Left - b.DX, right = b.Left + b.Width + b.DX;
  const int64_t top = b.Top - b.DY, bottom = b.Top + b.Height + b.DY;
  if (Borders & PB_TOP) Lines[n++] = {PB_TOP, left, top, right, top, b.PenY};
  if (Borders & PB_BOTTOM) Lines[n++] = {PB_BOTTOM, left, bottom, right, bottom, b.PenY};
  if (Borders & PB_LEFT) Lines[n++] = {PB_LEFT, left, top, left, bottom, b.PenX};
  if (Borders & PB_RIGHT) Lines[n++] = {PB_RIGHT, right, top, right, bottom, b.PenX};
  return n;
}

std::string ProgressPageText(int Page, const TkelPageRange& Range, int Copies) {
  std::string text = "Page " + std::to_string(Page);
  // A range starting after page 1 shows only "Page n".
  if (Range.First == 1) {
    text += " of " + std::to_string(Range.Count());
    if (Copies > 1) text += ", " + std::to_string(Copies) + " copies";
  }
  return text;
}

// ---- preview ---------------------------------------------------------------------------------------------

int64_t ScreenPixels(double Value, TUnitOfMeasurement Unit, int ScreenDpi) {
  return RoundHalfEven(ToInches(Value, Unit) * ScreenDpi);
}

int64_t ZoomedPixels(double Value, TUnitOfMeasurement Unit, int ScreenDpi, int ZoomPercent) {
  return RoundHalfEven(static_cast<double>(ScreenPixels(Value, Unit, ScreenDpi)) * ZoomPercent / 100.0);
}

double ResolutionRatio(int PrinterDpi, int ScreenDpi) {
  if (PrinterDpi <= 0 || ScreenDpi <= 0) return 1.0;
  return static_cast<double>(PrinterDpi) / ScreenDpi;
}

int64_t PreviewPageLength(int64_t PhysicalLength, double Ratio, int ZoomPercent, double FallbackLength,
                          TUnitOfMeasurement Unit, int ScreenDpi) {
  // Example: 2550 printer pixels at zoom 50 and ratio 300/96 = 3.125 give 2550 * 50 / 3.125 / 100
  // = 408.
  if (PhysicalLength > 0 && Ratio > 0)
    return RoundHalfEven(static_cast<double>(PhysicalLength) * ZoomPercent / Ratio / 100.0);
  // Without a printer the sheet follows the zoom like everything drawn on it, so that the margin frame
  // stays inside the sheet.
  return ZoomedPixels(FallbackLength, Unit, ScreenDpi, ZoomPercent);
}

// Example: client 800, scroll bar 17, shadow 4, ratio 3.125 and paper 2550 give (800 - 17 - 8 - 2)
// * 100 * 3.125 / 2550 = 94.7, truncated to 94. The clamp keeps the int cast in range.
int ZoomToFit(int ClientLength, int ScrollBarExtent, int ShadowOffset, double Ratio, int64_t PaperDevicePixels) {
  if (PaperDevicePixels <= 0) return 25;
  const int shadow = ShadowOffset > 0 ? ShadowOffset : 0;
  const double zoom =
      std::trunc(static_cast<double>(ClientLength - ScrollBarExtent - 2 * shadow - 2) * 100.0 * Ratio /
                 static_cast<double>(PaperDevicePixels));
  return static_cast<int>(std::clamp(zoom, -1.0, 100000.0));
}

int64_t PreviewScrollRange(int64_t PageLength, int ShadowOffset) {
  // Example: a page of 408 with shadow 4 gives 408 + 8 + 2 = 418.
  return PageLength + 2 * static_cast<int64_t>(ShadowOffset > 0 ? ShadowOffset : 0) + 2;
}

// This is negative when the page is longer than the box; -3 / 2 gives -1.
int64_t CentredOffset(int64_t BoxLength, int64_t PageLength) { return (BoxLength - PageLength) / 2; }
