// The page printer (TkelPrinter): a list of page images printed on the process's printer with margins,
// placement, border lines, copies and a progress window with Cancel; and the preview control
// (TkelPrintPreview) that shows a printer's page on screen as it will print.
//
// The printer and a preview link each other through guarded pointers, so either may go first. Pages own
// their images; before a page goes, a linked preview stops showing it.
#pragma once

#include <QColor>
#include <QDialog>
#include <QObject>
#include <QPointer>
#include <QScrollArea>
#include <functional>
#include <memory>
#include <vector>

#include "image/kelImage.h"
#include "ui/kelPrintLayout.h"
#include "ui/kelPrinterDevice.h"

class QLabel;
class QProgressBar;
class QPushButton;
class TkelImageCtrl;
class TkelPrintPreview;

// A setting of the printer was changed while it prints.
class EPagePrinter : public EPrinter {
 public:
  using EPrinter::EPrinter;
};

// The user cancelled a running job.
class ECancelPrinting : public EPagePrinter {
 public:
  ECancelPrinting();
};

// The page images of a printer, owned.
class TkelPrintPageList {
 public:
  int Count() const { return static_cast<int>(Items_.size()); }
  // Null outside the list.
  TkelImage* Get(int Index) const;
  int Add(std::unique_ptr<TkelImage> Page);
  void Clear();

 private:
  std::vector<std::unique_ptr<TkelImage>> Items_;
};

// The progress window of a print job: "Print Progress", a status line, the page line, a bar and Cancel.
class TkelPrintProgress : public QDialog {
  Q_OBJECT

 public:
  explicit TkelPrintProgress(QWidget* Parent = nullptr);

  QLabel* lStatus;
  QLabel* lPageNumber;
  QPushButton* btnCancel;
  QProgressBar* ProgressBar;
};

class TkelPrinter : public QObject {
  Q_OBJECT

 public:
  // Takes the platform printer (PlatformPrinter()) in use at this moment. It leaves the printer's
  // orientation and job title as they are.
  explicit TkelPrinter(QObject* Owner = nullptr);
  ~TkelPrinter() override;

  // ---- pages ----------------------------------------------------------------------------------------------
  // Appends an empty page and returns its index; the caller fills it (Assign) afterwards.
  int NewPage();
  // Page Index (0-based), or null.
  TkelImage* GetPage(int Index) const;
  int PageCount() const { return Pages_.Count(); }
  void ClearPages();
  // Fired after a page was added.
  std::function<void(TkelPrinter*)> OnNewPage;

  // ---- printing -------------------------------------------------------------------------------------------
  // Prints the page range, Copies times. True when the job ran to its end or there was nothing to print,
  // false when it was cancelled. Raises EPrinter without a printer or when the job cannot start,
  // EPagePrinter while another job of this printer runs or when the margins leave no room on the page.
  // The printer's own copy count is restored however the job ends.
  bool Print();
  // Asks the running job to stop before its next sheet.
  void Cancel();
  bool Printing() const { return Printing_; }
  // The progress window while a job runs, else null.
  TkelPrintProgress* Progress() const { return Progress_; }
  // Clamps the margins anew against the printer's geometry (unless printing) and re-lays out the preview.
  void PrinterChanged();

  // ---- settings -------------------------------------------------------------------------------------------
  TUnitOfMeasurement UnitOfMeasurement() const { return Unit_; }
  // Converts the margins and the border offset to the new unit.
  void SetUnitOfMeasurement(TUnitOfMeasurement Value);
  bool AbortOnCancel() const { return AbortOnCancel_; }
  void SetAbortOnCancel(bool Value) { AbortOnCancel_ = Value; }
  bool Collate() const { return Collate_; }
  void SetCollate(bool Value) { Collate_ = Value; }
  int Copies() const { return Copies_; }
  // Values below 1 are stored as 1.
  void SetCopies(int Value) { Copies_ = Value < 1 ? 1 : Value; }
  bool ForceMargin() const { return ForceMargin_; }
  void SetForceMargin(bool Value) { ForceMargin_ = Value; }
  bool ImageCenter() const { return ImageCenter_; }
  void SetImageCenter(bool Value);
  bool ImageFitToPage() const { return ImageFitToPage_; }
  void SetImageFitToPage(bool Value);
  uint16_t ImageScale() const { return ImageScale_; }
  void SetImageScale(uint16_t Value);

  // Margins in the current unit; the setters clamp (ClampMargin) and raise EPagePrinter while printing.
  double MarginLeft() const { return Margins_.Left; }
  double MarginTop() const { return Margins_.Top; }
  double MarginRight() const { return Margins_.Right; }
  double MarginBottom() const { return Margins_.Bottom; }
  void SetMarginLeft(double Value);
  void SetMarginTop(double Value);
  void SetMarginRight(double Value);
  void SetMarginBottom(double Value);

  // The platform printer's orientation (portrait without a printer); the setter raises EPagePrinter
  // while printing.
  TPrinterOrientation Orientation() const;
  void SetOrientation(TPrinterOrientation Value);
  // The platform printer's job title ("Unknown" without a printer).
  QString Title() const;
  void SetTitle(const QString& Value);

  QColor PageBorderColor() const { return PageBorderColor_; }
  void SetPageBorderColor(const QColor& Value) { PageBorderColor_ = Value; }
  double PageBorderOffset() const { return PageBorderOffset_; }
  void SetPageBorderOffset(double Value) { PageBorderOffset_ = Value; }
  TPageBorders PageBorders() const { return PageBorders_; }
  void SetPageBorders(TPageBorders Value);
  // In steps of 1/300 inch.
  int PageBorderWidth() const { return PageBorderWidth_; }
  void SetPageBorderWidth(int Value) { PageBorderWidth_ = Value; }

  QString ProgressText() const { return ProgressText_; }
  void SetProgressText(const QString& Value) { ProgressText_ = Value; }
  bool ShowCancel() const { return ShowCancel_; }
  void SetShowCancel(bool Value) { ShowCancel_ = Value; }
  bool ShowProgress() const { return ShowProgress_; }
  void SetShowProgress(bool Value) { ShowProgress_ = Value; }
  bool SymetricGutter() const { return SymetricGutter_; }
  void SetSymetricGutter(bool Value);

  // 0 means the first (From) or the last (To) page; values below 0 are stored as 0. Each keeps From not
  // above To.
  int FromPage() const { return FromPage_; }
  int ToPage() const { return ToPage_; }
  void SetFromPage(int Value);
  void SetToPage(int Value);

  // ---- geometry in the current unit -----------------------------------------------------------------------
  // With a printer its capabilities; without, the fixed A4 or Letter sheet.
  TkelPaperGeometry Paper() const;
  double PaperWidth() const { return Paper().PaperWidth; }
  double PaperHeight() const { return Paper().PaperHeight; }
  double PrintableWidth() const { return Paper().PrintableWidth; }
  double PrintableHeight() const { return Paper().PrintableHeight; }
  double UnprintableLeft() const { return Paper().UnprintableLeft; }
  double UnprintableTop() const { return Paper().UnprintableTop; }
  double UnprintableRight() const { return Paper().UnprintableRight; }
  double UnprintableBottom() const { return Paper().UnprintableBottom; }
  // Printer resolution (kFallbackDpi without a printer).
  int DpiX() const;
  int DpiY() const;
  int64_t UnitToDeviceX(double Value) const { return UnitToDevice(Value, Unit_, DpiX()); }
  int64_t UnitToDeviceY(double Value) const { return UnitToDevice(Value, Unit_, DpiY()); }
  double DeviceToUnitX(int64_t Value) const { return DeviceToUnit(Value, Unit_, DpiX()); }
  double DeviceToUnitY(int64_t Value) const { return DeviceToUnit(Value, Unit_, DpiY()); }
  // Page, margins and content in printer pixels.
  TkelPageMetrics Metrics() const;
  int64_t LeftMarginPixels() const { return Metrics().LeftMargin; }
  int64_t TopMarginPixels() const { return Metrics().TopMargin; }
  int64_t RightMarginPixels() const { return Metrics().RightMargin; }
  int64_t BottomMarginPixels() const { return Metrics().BottomMargin; }
  int64_t ContentWidthPixels() const { return Metrics().ContentWidth; }
  int64_t ContentHeightPixels() const { return Metrics().ContentHeight; }
  // The printer's capabilities, or false without a printer.
  bool DeviceCaps(TkelPrinterCaps& Caps) const;

  // ---- preview link ---------------------------------------------------------------------------------------
  TkelPrintPreview* Preview() const { return Preview_; }

 private:
  friend class TkelPrintPreview;
  void SetPreviewLink(TkelPrintPreview* Preview) { Preview_ = Preview; }
  void RefreshPreview();
  void RequireNotPrinting(const char* Message) const;
  void PrintSheet(const TkelSheet& Sheet, const TkelPageRange& Range, const TkelPageMetrics& Page);
  void UpdateProgress(const QString& Text, int Page, const TkelPageRange& Range);
  void CloseProgress();

  TkelPrinterDevice* Device_;
  QPointer<TkelPrintPreview> Preview_;
  TkelPrintPageList Pages_;
  int CurrentPage_ = 0;
  QPointer<TkelPrintProgress> Progress_;
  bool CancelRequested_ = false;
  bool Printing_ = false;
  bool Constructing_ = true;

  TUnitOfMeasurement Unit_ = UM_INCH;
  bool AbortOnCancel_ = false;
  bool Collate_ = true;
  int Copies_ = 1;
  bool ForceMargin_ = false;
  bool ImageCenter_ = false;
  bool ImageFitToPage_ = false;
  uint16_t ImageScale_ = 100;
  TkelMargins Margins_;
  QColor PageBorderColor_ = Qt::black;
  double PageBorderOffset_ = 0;
  TPageBorders PageBorders_ = 0;
  int PageBorderWidth_ = 2;
  QString ProgressText_;
  bool ShowCancel_ = true;
  bool ShowProgress_ = true;
  bool SymetricGutter_ = false;
  int FromPage_ = 0;
  int ToPage_ = 0;
};

enum TZoomPos : uint8_t { ZP_TOPLEFT = 0, ZP_TOPCENTER = 1, ZP_CENTER = 2 };

// Shows the linked printer's current page as it will print: the sheet with a drop shadow, the dotted
// margin frame, the border lines, and the page image placed inside the margins by an image control.
class TkelPrintPreview : public QScrollArea {
  Q_OBJECT

 public:
  explicit TkelPrintPreview(QWidget* Parent = nullptr);
  ~TkelPrintPreview() override;

  TkelPrinter* kelPrinter() const { return Printer_; }
  // Links both ways; null unlinks the old printer.
  void SetkelPrinter(TkelPrinter* Printer);

  QColor ShadowColor() const { return ShadowColor_; }
  void SetShadowColor(const QColor& Value);
  int ShadowOffset() const { return ShadowOffset_; }
  void SetShadowOffset(int Value);
  bool ShowMargins() const { return ShowMargins_; }
  void SetShowMargins(bool Value);
  int ZoomPercent() const { return ZoomPercent_; }
  // Values of 0 or less are ignored.
  void SetZoomPercent(int Value);
  TZoomPos ZoomPos() const { return ZoomPos_; }
  void SetZoomPos(TZoomPos Value) { ZoomPos_ = Value; }

  // Page n (1-based) of the printer; n < 0 empties the image control.
  void ShowPage(int Page);
  // The shown page (1-based), or -1 without a printer.
  int CurrentPage() const;
  void SetCenter(bool Value);
  void SetScaleToFit(bool Value);
  void ZoomWholePage();
  void ZoomPageWidth();
  void ZoomPageHeight();
  void UpdateLayout();
  void Invalidate();

  // Screen resolution used for the layout; 0 (the default) follows the widget's logical dpi.
  void SetScreenDpi(int DpiX, int DpiY);
  int ScreenDpiX() const;
  int ScreenDpiY() const;
  int PageWidthPixels() const;
  int PageHeightPixels() const;
  double ResolutionRatioX() const;
  double ResolutionRatioY() const;
  // The sheet and the margin rectangle inside the content widget, in its pixels.
  QRect PageRect() const;
  QRect MarginRect() const;
  // The content widget that paints the sheet, and the image control on it.
  QWidget* PaintBox() const;
  TkelImageCtrl* ImageCtrl() const { return ImageCtrl_; }

 protected:
  void resizeEvent(QResizeEvent* Event) override;

 private:
  friend class TkelPreviewPaintBox;
  friend class TkelPrinter;
  void PaintPage(QPainter& Painter);
  void ImageChanged();
  void ResizeContent();
  int ZoomedX(double Value) const;
  int ZoomedY(double Value) const;

  QPointer<TkelPrinter> Printer_;
  QWidget* PaintBox_;
  TkelImageCtrl* ImageCtrl_;
  QColor ShadowColor_;
  int ShadowOffset_ = 5;
  bool ShowMargins_ = true;
  int ZoomPercent_ = 25;
  TZoomPos ZoomPos_ = ZP_TOPLEFT;
  int CurrentPage_ = 0;
  int ZoomMode_ = 0;
  bool LayoutEnabled_ = true;
  int ScreenDpiX_ = 0;
  int ScreenDpiY_ = 0;
};
