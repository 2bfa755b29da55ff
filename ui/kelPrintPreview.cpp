/*
 * Shows a printer's page on screen as a scrollable sheet. TkelPrintPreview is a scroll area whose
 * content widget, TkelPreviewPaintBox, calls back into PaintPage to draw the sheet, its shadow,
 * the dotted margin frame and the border lines. A TkelImageCtrl child placed over the margin
 * rectangle shows the page image. Sizes come from the linked printer's capabilities, the screen
 * dpi and ZoomPercent_, and UpdateLayout must run after any of these change so that the content
 * widget, scroll positions and image control follow. The zoom methods work out a percentage, apply
 * it through SetZoomPercent, then record which fit mode resizeEvent should repeat.
 */
#include <QPaintEvent>
#include <QPainter>
#include <QPalette>
#include <QScrollBar>
#include <QStyle>
#include <algorithm>

#include "image/kelImageCtrl.h"
#include "ui/kelPrinter.h"

// The sheet is painted on the scroll area's content widget, which is at least as large as the viewport.
class TkelPreviewPaintBox : public QWidget {
 public:
  // Created without a parent; setWidget in the preview's constructor reparents it and hands it to
  // the scroll area.
  explicit TkelPreviewPaintBox(TkelPrintPreview* Preview) : QWidget(nullptr), Preview_(Preview) {
    setObjectName(QStringLiteral("PaintBox"));
  }

 protected:
  // Every repaint redraws the whole sheet from the preview's current state; nothing is cached
  // here.
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    Preview_->PaintPage(painter);
  }

 private:
  TkelPrintPreview* Preview_;
};

namespace {

// Narrows 64-bit pixel values to int within plus or minus 2^24 so Qt geometry calls get values
// well inside int range; for example 20,000,000 becomes 16,777,216 and -5 stays -5.
int Clamped(int64_t Value) {
  return static_cast<int>(std::clamp<int64_t>(Value, -(1 << 24), 1 << 24));
}

// Ties the drawing to the fallback sheet of the printer's unit when no printer is linked.
TUnitOfMeasurement UnitOf(const TkelPrinter* Printer) {
  // Without a printer the layout works in inches, which pairs with the 8.5 by 11 fallback sheet
  // used below.
  return Printer ? Printer->UnitOfMeasurement() : UM_INCH;
}

}  // namespace

TkelPrintPreview::TkelPrintPreview(QWidget* Parent) : QScrollArea(Parent) {
  setObjectName(QStringLiteral("kelPrintPreview"));
  // The shadow starts in the palette's dark colour until SetShadowColor replaces it.
  ShadowColor_ = palette().color(QPalette::Dark);
  resize(89, 115);
  // The content widget keeps the size ResizeContent gives it instead of being stretched to the
  // viewport, so a large page can scroll.
  setWidgetResizable(false);
  horizontalScrollBar()->setSingleStep(16);
  verticalScrollBar()->setSingleStep(16);
  horizontalScrollBar()->setTracking(true);
  verticalScrollBar()->setTracking(true);
  PaintBox_ = new TkelPreviewPaintBox(this);
  setWidget(PaintBox_);
  // The image control is a child of the paint box, so it scrolls with the sheet; its zero geometry
  // keeps it out of sight until UpdateLayout places it over the margin rectangle with a printer
  // linked.
  ImageCtrl_ = new TkelImageCtrl(PaintBox_);
  ImageCtrl_->setObjectName(QStringLiteral("ImageCtrl"));
  ImageCtrl_->setGeometry(0, 0, 0, 0);
  // Edits in the image control are passed on through ImageChanged, which has the printer re-clamp
  // its margins and relay out this preview.
  connect(ImageCtrl_, &TkelImageCtrl::OnChange, this, [this](TkelImageCtrl*) { ImageChanged(); });
}

TkelPrintPreview::~TkelPrintPreview() {
  // The image belongs to the printer's page list, so the control lets go of it before the link is
  // cut.
  ImageCtrl_->ClearImage();
  if (Printer_) Printer_->SetPreviewLink(nullptr);
}

void TkelPrintPreview::SetkelPrinter(TkelPrinter* Printer) {
  // Relinking the same printer does nothing, which keeps the page that is shown.
  if (Printer == Printer_) return;
  // The old printer's page image leaves the control before that printer is unlinked.
  ImageCtrl_->ClearImage();
  if (Printer_) Printer_->SetPreviewLink(nullptr);
  Printer_ = Printer;
  CurrentPage_ = 0;
  if (Printer) {
    // A printer shows its page in one preview at a time.
    if (TkelPrintPreview* other = Printer->Preview(); other && other != this) {
      // The other preview is cut off directly rather than through SetkelPrinter, since the
      // printer's link is overwritten just below anyway.
      other->ImageCtrl_->ClearImage();
      other->Printer_ = nullptr;
      other->Invalidate();
    }
    Printer->SetPreviewLink(this);
    // Center and fit settings are copied from the printer so the control places the image as the
    // job will.
    ImageCtrl_->SetCenter(Printer->ImageCenter());
    ImageCtrl_->SetScaleToFit(Printer->ImageFitToPage());
    // Shows the first page, then PrinterChanged re-clamps the margins and relays out this preview
    // against the new printer.
    ShowPage(1);
    Printer->PrinterChanged();
  }
  // Runs with or without a printer, so unlinking resizes the sheet to the fallback sheet.
  UpdateLayout();
  Invalidate();
}

void TkelPrintPreview::SetShadowColor(const QColor& Value) {
  if (Value == ShadowColor_) return;
  ShadowColor_ = Value;
  Invalidate();
}

void TkelPrintPreview::SetShadowOffset(int Value) {
  if (Value == ShadowOffset_) return;
  ShadowOffset_ = Value;
  UpdateLayout();
  Invalidate();
}

void TkelPrintPreview::SetShowMargins(bool Value) {
  if (Value == ShowMargins_) return;
  ShowMargins_ = Value;
  Invalidate();
}

void TkelPrintPreview::SetScreenDpi(int DpiX, int DpiY) {
  ScreenDpiX_ = DpiX;
  ScreenDpiY_ = DpiY;
  UpdateLayout();
  Invalidate();
}

// A positive override wins; 0 or a negative value follows the widget's logical dpi.
int TkelPrintPreview::ScreenDpiX() const { return ScreenDpiX_ > 0 ? ScreenDpiX_ : logicalDpiX(); }
int TkelPrintPreview::ScreenDpiY() const { return ScreenDpiY_ > 0 ? ScreenDpiY_ : logicalDpiY(); }

QWidget* TkelPrintPreview::PaintBox() const { return PaintBox_; }

// ---- pages ------------------------------------------------------------------------------------------------------

void TkelPrintPreview::ShowPage(int Page) {
  if (!Printer_) return;
  // Pages outside 1..PageCount are ignored except negative ones, which clear the control; 0 or a
  // page past the end leaves the shown image as it is.
  if (Page >= 1 && Page <= Printer_->PageCount()) {
    CurrentPage_ = Page - 1;
    // When GetPage yields no image the control is emptied rather than left on an old page.
    if (TkelImage* image = Printer_->GetPage(CurrentPage_)) {
      ImageCtrl_->hide();
      ImageCtrl_->ShowImage(image);
      ImageCtrl_->show();
    } else {
      ImageCtrl_->ClearImage();
    }
  } else if (Page < 0) {
    ImageCtrl_->ClearImage();
  }
}

// CurrentPage_ is zero-based inside; callers see it one-based.
int TkelPrintPreview::CurrentPage() const { return Printer_ ? CurrentPage_ + 1 : -1; }

void TkelPrintPreview::ImageChanged() {
  if (Printer_) Printer_->PrinterChanged();
}

void TkelPrintPreview::SetCenter(bool Value) {
  ImageCtrl_->SetCenter(Value);
  UpdateLayout();
}

void TkelPrintPreview::SetScaleToFit(bool Value) {
  ImageCtrl_->SetScaleToFit(Value);
  UpdateLayout();
}

// ---- geometry ---------------------------------------------------------------------------------------------------

double TkelPrintPreview::ResolutionRatioX() const {
  TkelPrinterCaps caps;
  // Without a printer or its capabilities the ratio is 1, so screen and printer pixels count the
  // same.
  if (!Printer_ || !Printer_->DeviceCaps(caps)) return 1.0;
  return ResolutionRatio(caps.DpiX, ScreenDpiX());
}

double TkelPrintPreview::ResolutionRatioY() const {
  TkelPrinterCaps caps;
  if (!Printer_ || !Printer_->DeviceCaps(caps)) return 1.0;
  return ResolutionRatio(caps.DpiY, ScreenDpiY());
}

int TkelPrintPreview::PageWidthPixels() const {
  TkelPrinterCaps caps;
  const bool has = Printer_ && Printer_->DeviceCaps(caps);
  const TUnitOfMeasurement unit = UnitOf(Printer_);
  // Without capabilities a physical length of 0 goes along with the fallback sheet length matching
  // the unit, 210 mm or 8.5 in.
  return Clamped(PreviewPageLength(has ? caps.PhysicalWidth : 0, ResolutionRatioX(), ZoomPercent_,
                                   unit == UM_MILLIMETER ? 210 : 8.5, unit, ScreenDpiX()));
}

int TkelPrintPreview::PageHeightPixels() const {
  TkelPrinterCaps caps;
  const bool has = Printer_ && Printer_->DeviceCaps(caps);
  const TUnitOfMeasurement unit = UnitOf(Printer_);
  return Clamped(PreviewPageLength(has ? caps.PhysicalHeight : 0, ResolutionRatioY(), ZoomPercent_,
                                   unit == UM_MILLIMETER ? 297 : 11, unit, ScreenDpiY()));
}

int TkelPrintPreview::ZoomedX(double Value) const {
  return Clamped(ZoomedPixels(Value, UnitOf(Printer_), ScreenDpiX(), ZoomPercent_));
}

int TkelPrintPreview::ZoomedY(double Value) const {
  return Clamped(ZoomedPixels(Value, UnitOf(Printer_), ScreenDpiY(), ZoomPercent_));
}

QRect TkelPrintPreview::PageRect() const {
  const int w = PageWidthPixels(), h = PageHeightPixels();
  // The sheet is centred in the content widget, which ResizeContent keeps at least as large as the
  // viewport.
  return QRect(Clamped(CentredOffset(PaintBox_->width(), w)), Clamped(CentredOffset(PaintBox_->height(), h)), w, h);
}

QRect TkelPrintPreview::MarginRect() const {
  const QRect page = PageRect();
  if (!Printer_) return page;
  // Margins are in the printer's unit and are zoomed to screen pixels; right and bottom margins
  // shrink the size instead of moving the origin, so a 400 wide sheet at x 10 with 20 and 30 pixel
  // margins gives left 30 and width 350.
  const int left = page.left() + ZoomedX(Printer_->MarginLeft());
  const int top = page.top() + ZoomedY(Printer_->MarginTop());
  const int width = page.width() - ZoomedX(Printer_->MarginRight()) - ZoomedX(Printer_->MarginLeft());
  const int height = page.height() - ZoomedY(Printer_->MarginBottom()) - ZoomedY(Printer_->MarginTop());
  // Margins wider than the sheet give an empty rectangle rather than a negative one.
  return QRect(left, top, std::max(width, 0), std::max(height, 0));
}

void TkelPrintPreview::ResizeContent() {
  const QSize view = viewport()->size();
  // Each side is the larger of the viewport and the scroll range for page plus shadow, so a small
  // page stays centred and a large one scrolls.
  PaintBox_->resize(std::max(view.width(), Clamped(PreviewScrollRange(PageWidthPixels(), ShadowOffset_))),
                    std::max(view.height(), Clamped(PreviewScrollRange(PageHeightPixels(), ShadowOffset_))));
}

void TkelPrintPreview::UpdateLayout() {
  ResizeContent();
  const int rangeW = Clamped(PreviewScrollRange(PageWidthPixels(), ShadowOffset_));
  const int rangeH = Clamped(PreviewScrollRange(PageHeightPixels(), ShadowOffset_));
  const QSize view = viewport()->size();
  // ZoomPos_ chooses where scrolling lands; for ZP_CENTER with a range of 1000 and a viewport 600
  // wide the bar goes to 200, and since QScrollBar::setValue clamps to its range a negative result
  // lands on 0.
  switch (ZoomPos_) {
    case ZP_TOPLEFT:
      horizontalScrollBar()->setValue(0);
      verticalScrollBar()->setValue(0);
      break;
    case ZP_TOPCENTER:
      horizontalScrollBar()->setValue((rangeW - view.width()) / 2);
      verticalScrollBar()->setValue(0);
      break;
    case ZP_CENTER:
      horizontalScrollBar()->setValue((rangeW - view.width()) / 2);
      verticalScrollBar()->setValue((rangeH - view.height()) / 2);
      break;
  }
  // Without a printer there is no margin rectangle to place the image control in.
  if (!Printer_) return;
  ImageCtrl_->setGeometry(MarginRect());
  if (!ImageCtrl_->ScaleToFit())
    ImageCtrl_->SetScale((ZoomPercent_ / 100.0) * (Printer_->ImageScale() / 100.0) / ResolutionRatioX());
  ImageCtrl_->update();
}

void TkelPrintPreview::Invalidate() {
  PaintBox_->update();
  viewport()->update();
}

void TkelPrintPreview::PaintPage(QPainter& Painter) {
  const QRect page = PageRect();
  const int so = ShadowOffset_;
  const int left = page.left(), top = page.top();
  const int right = left + page.width(), bottom = top + page.height();

  // Rectangles span [left, right) x [top, bottom), as the page edges are counted everywhere else.
  const auto box = [](int l, int t, int r, int b) { return QRect(l, t, std::max(r - l, 0), std::max(b - t, 0)); };
  // The shadow is two strips right of and below the sheet, shifted by the offset; a sheet at
  // (10,10) sized 100 by 150 with offset 5 gets x 110..115, y 15..165 and x 15..110, y 160..165.
  if (so > 0) {
    Painter.fillRect(box(right, top + so, right + so, bottom + so), ShadowColor_);
    Painter.fillRect(box(left + so, bottom, right, bottom + so), ShadowColor_);
  }
  Painter.setPen(QPen(Qt::black, 1));
  Painter.setBrush(Qt::white);
  // A one-pixel pen outlines one pixel past a QRect's width, so the rectangle is shrunk by one to
  // end on the last sheet pixel; an empty sheet draws no outline.
  if (page.width() > 0 && page.height() > 0) Painter.drawRect(page.adjusted(0, 0, -1, -1));
  Painter.setBrush(Qt::NoBrush);
  // Margins and borders need a printer; without one only the blank sheet is painted.
  if (!Printer_) return;

  const QRect margin = MarginRect();
  if (ShowMargins_) {
    Painter.setPen(QPen(QColor(192, 192, 192), 1, Qt::DotLine));
    // One pixel outside the margin rectangle on every side.
    Painter.drawRect(margin.adjusted(-1, -1, 0, 0));
  }

  // The border box is the margin rectangle in screen pixels, with the offset zoomed like the
  // margins and pen widths worked out from the printer's dpi.
  TkelBorderBox b;
  b.Left = margin.left();
  b.Top = margin.top();
  b.Width = margin.width();
  b.Height = margin.height();
  b.DX = ZoomedX(Printer_->PageBorderOffset());
  b.DY = ZoomedY(Printer_->PageBorderOffset());
  b.PenX = BorderPenWidth(Printer_->DpiX(), Printer_->PageBorderWidth());
  b.PenY = BorderPenWidth(Printer_->DpiY(), Printer_->PageBorderWidth());
  TkelBorderLine lines[4];
  // BorderLines fills lines and returns how many of its entries to draw.
  const int count = BorderLines(b, Printer_->PageBorders(), lines);
  for (int i = 0; i < count; ++i) {
    QPen pen(Printer_->PageBorderColor());
    // Negative pen widths become 0.
    pen.setWidth(Clamped(std::max<int64_t>(lines[i].PenWidth, 0)));
    Painter.setPen(pen);
    Painter.drawLine(Clamped(lines[i].X1), Clamped(lines[i].Y1), Clamped(lines[i].X2), Clamped(lines[i].Y2));
  }
}

// ---- zoom -------------------------------------------------------------------------------------------------------

void TkelPrintPreview::SetZoomPercent(int Value) {
  // Zero or negative zoom is ignored, leaving mode and layout untouched.
  if (Value <= 0) return;
  const bool was = LayoutEnabled_;
  // Layout is switched off so resize events raised by the relayout do not re-run a fit zoom.
  LayoutEnabled_ = false;
  ZoomPercent_ = Value;
  UpdateLayout();
  // Mode 3 is fixed zoom, which resizeEvent answers with a repaint only; the fit methods overwrite
  // it after calling this.
  ZoomMode_ = 3;
  Invalidate();
  LayoutEnabled_ = was;
}

void TkelPrintPreview::ZoomPageWidth() {
  const bool was = LayoutEnabled_;
  LayoutEnabled_ = false;
  TkelPrinterCaps caps;
  // Without printer capabilities the zoom falls back to 25 percent, the default.
  int zoom = 25;
  if (Printer_ && Printer_->DeviceCaps(caps))
    zoom = ZoomToFit(contentsRect().width(), style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, this),
                     ShadowOffset_, ResolutionRatioX(), Printer_->UnitToDeviceX(Printer_->PaperWidth()));
  SetZoomPercent(zoom);
  // Set after SetZoomPercent, which would otherwise leave mode 3.
  ZoomMode_ = 1;
  LayoutEnabled_ = was;
}

void TkelPrintPreview::ZoomPageHeight() {
  const bool was = LayoutEnabled_;
  LayoutEnabled_ = false;
  TkelPrinterCaps caps;
  int zoom = 25;
  if (Printer_ && Printer_->DeviceCaps(caps))
    zoom = ZoomToFit(contentsRect().height(), style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, this),
                     ShadowOffset_, ResolutionRatioY(), Printer_->UnitToDeviceY(Printer_->PaperHeight()));
  SetZoomPercent(zoom);
  ZoomMode_ = 2;
  LayoutEnabled_ = was;
}

void TkelPrintPreview::ZoomWholePage() {
  const bool was = LayoutEnabled_;
  LayoutEnabled_ = false;
  const QRect client = contentsRect();
  // The page is fitted along the side where it is relatively wider than the window: a 100 by 150
  // sheet (0.67) in a 400 by 300 window (1.33) is fitted by height; max with 1 avoids dividing by
  // zero.
  const double pageAspect = static_cast<double>(PageWidthPixels()) / std::max(PageHeightPixels(), 1);
  const double clientAspect = static_cast<double>(client.width()) / std::max(client.height(), 1);
  if (pageAspect > clientAspect)
    ZoomPageWidth();
  else
    ZoomPageHeight();
  // Whole page is mode 0 even though ZoomPageWidth or ZoomPageHeight just stored 1 or 2.
  ZoomMode_ = 0;
  LayoutEnabled_ = was;
}

void TkelPrintPreview::resizeEvent(QResizeEvent* Event) {
  QScrollArea::resizeEvent(Event);
  // While a zoom is running the relayout is skipped; the zoom lays out by itself.
  if (!LayoutEnabled_) return;
  UpdateLayout();
  // Repeats the last fit so it tracks the new window size; fixed zoom only repaints.
  switch (ZoomMode_) {
    case 0: ZoomWholePage(); break;
    case 1: ZoomPageWidth(); break;
    case 2: ZoomPageHeight(); break;
    default: Invalidate(); break;
  }
}
