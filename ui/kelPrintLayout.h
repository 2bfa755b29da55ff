// Page geometry of the page printer and of its preview, as plain functions over the printer's device
// capabilities (or none, when no printer is installed). The printer, the preview and their tests share
// them, so the sheet on screen and the sheet on paper come from the same arithmetic.
//
// Rounding of computed values to whole pixels is to the nearest integer, halves to even; results are
// 64-bit so that absurd margins or resolutions cannot overflow.
#pragma once

#include <cstdint>
#include <string>

enum TUnitOfMeasurement : uint8_t { UM_INCH = 0, UM_MILLIMETER = 1 };
enum TPrinterOrientation : uint8_t { poPortrait = 0, poLandscape = 1 };

enum TPageBorder : uint8_t { PB_TOP = 1, PB_BOTTOM = 2, PB_LEFT = 4, PB_RIGHT = 8 };
// A set of TPageBorder bits.
using TPageBorders = uint8_t;

// Resolution assumed for conversions when the printer's cannot be had.
constexpr int kFallbackDpi = 300;
constexpr double kMillimetresPerInch = 25.4;

// What the printer reports about its sheet, in device pixels. The printable area starts at the physical
// offset; the drawing origin is its top-left corner.
struct TkelPrinterCaps {
  int DpiX = kFallbackDpi;
  int DpiY = kFallbackDpi;
  int64_t PhysicalWidth = 0;
  int64_t PhysicalHeight = 0;
  int64_t PhysicalOffsetX = 0;
  int64_t PhysicalOffsetY = 0;
  int64_t HorzRes = 0;
  int64_t VertRes = 0;
};

// Nearest integer, halves to even; NaN gives 0 and out-of-range values saturate.
int64_t RoundHalfEven(double Value);

// Value (in Unit) as device pixels at Dpi; a Dpi that is not positive counts as kFallbackDpi.
int64_t UnitToDevice(double Value, TUnitOfMeasurement Unit, int Dpi);
// Pixels at Dpi as a length in Unit; a Dpi that is not positive counts as kFallbackDpi.
double DeviceToUnit(int64_t Pixels, TUnitOfMeasurement Unit, int Dpi);

// The sheet in the printer's unit. Without a printer (Caps null) the fixed A4 (millimetres) or Letter
// (inches) values apply.
struct TkelPaperGeometry {
  double PaperWidth = 0;
  double PaperHeight = 0;
  double UnprintableLeft = 0;
  double UnprintableTop = 0;
  double UnprintableRight = 0;
  double UnprintableBottom = 0;
  double PrintableWidth = 0;
  double PrintableHeight = 0;
};
TkelPaperGeometry PaperGeometry(const TkelPrinterCaps* Caps, TUnitOfMeasurement Unit, bool SymetricGutter);

// A margin as stored by its setter: below the side's unprintable margin it becomes that margin unless
// ForceMargin allows it (never below 0); above Limit (the paper length less the opposite unprintable
// margin) it becomes Limit. A value that is not a number counts as below the unprintable margin.
double ClampMargin(double Value, double Unprintable, double Limit, bool ForceMargin);

struct TkelMargins {
  double Left = 0;
  double Top = 0;
  double Right = 0;
  double Bottom = 0;
};

// The page in device pixels, relative to the printable area's top-left corner.
struct TkelPageMetrics {
  int64_t PageWidth = 0;   // the printable width
  int64_t PageHeight = 0;  // the printable height
  int64_t LeftMargin = 0;
  int64_t TopMargin = 0;
  int64_t RightMargin = 0;
  int64_t BottomMargin = 0;
  // Never negative: margins that overlap leave no content.
  int64_t ContentWidth = 0;
  int64_t ContentHeight = 0;
  bool HasContent() const { return ContentWidth > 0 && ContentHeight > 0; }
};
TkelPageMetrics PageMetrics(const TkelPaperGeometry& Paper, const TkelMargins& Margins, TUnitOfMeasurement Unit,
                            int DpiX, int DpiY);

// The pages to print: FromPage and ToPage 0 mean the first and the last page. Empty (First > Last) when
// there is nothing to print.
struct TkelPageRange {
  int First = 1;
  int Last = 0;
  bool Empty() const { return First < 1 || First > Last; }
  int Count() const { return Empty() ? 0 : Last - First + 1; }
};
TkelPageRange PageRange(int FromPage, int ToPage, int PageCount);

// One printed sheet: the page, which copy of it, and whether it is the job's last sheet.
struct TkelSheet {
  int Page = 0;
  int Copy = 0;
  bool Last = false;
  friend bool operator==(const TkelSheet&, const TkelSheet&) = default;
};
// Number of sheets of a job (0 for an empty range or Copies below 1).
int64_t SheetCount(const TkelPageRange& Range, int Copies);
// Sheet Index (0-based) of the job: collated copies run through the range once per copy, uncollated ones
// repeat each page Copies times.
TkelSheet SheetAt(int64_t Index, const TkelPageRange& Range, int Copies, bool Collate);

// Where and how large an image lands in the content rectangle: Scale device pixels per image pixel, the
// origin in page pixels.
struct TkelPlacement {
  double Scale = 1.0;
  int64_t X = 0;
  int64_t Y = 0;
};
TkelPlacement ImagePlacement(const TkelPageMetrics& Page, int64_t ImageWidth, int64_t ImageHeight,
                             int ImageScalePercent, bool FitToPage, bool Center);

// A border line from (X1, Y1) to (X2, Y2), both ends included, with its pen width in device pixels (0 is
// the thinnest line the device draws).
struct TkelBorderLine {
  TPageBorder Side = PB_TOP;
  int64_t X1 = 0, Y1 = 0, X2 = 0, Y2 = 0;
  int64_t PenWidth = 0;
  friend bool operator==(const TkelBorderLine&, const TkelBorderLine&) = default;
};
// Pen width of a border: whole multiples of 1/300 inch at Dpi.
int64_t BorderPenWidth(int Dpi, int PageBorderWidth);
// The border lines around the rectangle (Left, Top, Width, Height), DX and DY outside it; top, bottom,
// left, right in that order, only those in Borders.
struct TkelBorderBox {
  int64_t Left = 0, Top = 0, Width = 0, Height = 0;
  int64_t DX = 0, DY = 0;
  int64_t PenX = 0, PenY = 0;  // pen widths of the vertical and horizontal lines
};
int BorderLines(const TkelBorderBox& Box, TPageBorders Borders, TkelBorderLine (&Lines)[4]);

// The page line of the progress window: "Page n", with " of count" when the range starts at page 1, and
// ", c copies" after it when more than one copy is printed. Digits are plain ASCII in every locale.
std::string ProgressPageText(int Page, const TkelPageRange& Range, int Copies);

// ---- preview -------------------------------------------------------------------------------------------

// Length in the printer's unit as screen pixels at ScreenDpi.
int64_t ScreenPixels(double Value, TUnitOfMeasurement Unit, int ScreenDpi);
// ScreenPixels at ZoomPercent.
int64_t ZoomedPixels(double Value, TUnitOfMeasurement Unit, int ScreenDpi, int ZoomPercent);
// Printer pixels per screen pixel; 1 without a printer (PrinterDpi not positive) or a screen resolution.
double ResolutionRatio(int PrinterDpi, int ScreenDpi);
// The sheet's length on screen at ZoomPercent: PhysicalLength printer pixels at Ratio, or without a printer
// (PhysicalLength not positive) FallbackLength in the unit at the screen's resolution.
int64_t PreviewPageLength(int64_t PhysicalLength, double Ratio, int ZoomPercent, double FallbackLength,
                          TUnitOfMeasurement Unit, int ScreenDpi);
// The zoom that fits the sheet across a client length less a scroll bar and the shadow; 25 without a
// printer (PaperDevicePixels not positive). 0 or less when the client is too small (the zoom setter ignores
// that).
int ZoomToFit(int ClientLength, int ScrollBarExtent, int ShadowOffset, double Ratio, int64_t PaperDevicePixels);
// Scroll range of one axis: the page with its shadow on both sides and one pixel of frame each side.
int64_t PreviewScrollRange(int64_t PageLength, int ShadowOffset);
// Left (or top) of a page of PageLength centred in a box of BoxLength (integer division towards zero).
int64_t CentredOffset(int64_t BoxLength, int64_t PageLength);
