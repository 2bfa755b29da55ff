/*
 * Holds a list of page images and prints them on the platform printer with margins, placement,
 * border lines and copies, keeping a linked preview in step. Settings are kept in the current unit
 * and clamped against the paper geometry read through DeviceCaps, which answers false instead of
 * raising when no printer is there. Print checks the range and margins, then walks the sheets
 * produced from the page range and copy count; PrintSheet draws one image, trims around the
 * content rectangle and adds border lines. UpdateProgress drives a modal progress window whose
 * Cancel sets a flag checked before each sheet, and layout setters call RefreshPreview or
 * PrinterChanged so the preview follows.
 */
#include "ui/kelPrinter.h"

#include <QApplication>
#include <QFrame>
#include <QLabel>
#include <QPainter>
#include <QPen>
#include <QProgressBar>
#include <QPushButton>
#include <algorithm>
#include <limits>

#include "image/kelImageDraw.h"

namespace {

// Messages raised by RequireNotPrinting from the margin, unit and orientation setters.
const char* const kMarginWhilePrinting = "Cannot change margin while printing!";
const char* const kOrientationWhilePrinting = "Cannot change orientation while printing!";
// A progress text equal to this closes the window instead of showing it.
const QString kFinished = QStringLiteral("Finished");

// Narrows 64-bit device values to int32 by saturating; for example 3,000,000,000 becomes
// 2,147,483,647.
int32_t ToInt32(int64_t Value) {
  return static_cast<int32_t>(
      std::clamp<int64_t>(Value, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

int ToInt(int64_t Value) { return ToInt32(Value); }

}  // namespace

ECancelPrinting::ECancelPrinting() : EPagePrinter("Printing Cancelled") {}

// ---- page list ------------------------------------------------------------------------------------------------

TkelImage* TkelPrintPageList::Get(int Index) const {
  // Out-of-range indexes, negative ones included, give null instead of throwing.
  if (Index < 0 || Index >= Count()) return nullptr;
  return Items_[static_cast<size_t>(Index)].get();
}

int TkelPrintPageList::Add(std::unique_ptr<TkelImage> Page) {
  Items_.push_back(std::move(Page));
  // Pages are only appended, so the new page's index is the last one.
  return Count() - 1;
}

void TkelPrintPageList::Clear() {
  // Last page first, like the list's own release order.
  while (!Items_.empty()) Items_.pop_back();
}

// ---- progress window --------------------------------------------------------------------------------------------

TkelPrintProgress::TkelPrintProgress(QWidget* Parent) : QDialog(Parent) {
  setObjectName(QStringLiteral("kelPrintProgress"));
  setWindowTitle(QStringLiteral("Print Progress"));
  setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
  // Fixed pixel layout; UpdateProgress replaces the bar's range of 0..10 with the sheet count and
  // may shorten the window when Cancel is hidden.
  setFixedSize(293, 133);

  auto* bevel = new QFrame(this);
  bevel->setFrameShape(QFrame::Box);
  bevel->setFrameShadow(QFrame::Sunken);
  bevel->setGeometry(8, 8, 277, 57);

  lStatus = new QLabel(this);
  lStatus->setObjectName(QStringLiteral("lStatus"));
  lStatus->setAlignment(Qt::AlignCenter);
  lStatus->setGeometry(20, 20, 249, 17);
  lPageNumber = new QLabel(this);
  lPageNumber->setObjectName(QStringLiteral("lPageNumber"));
  lPageNumber->setAlignment(Qt::AlignCenter);
  lPageNumber->setGeometry(20, 40, 253, 17);

  ProgressBar = new QProgressBar(this);
  ProgressBar->setObjectName(QStringLiteral("ProgressBar"));
  ProgressBar->setGeometry(8, 76, 277, 13);
  ProgressBar->setRange(0, 10);
  ProgressBar->setValue(0);
  ProgressBar->setTextVisible(false);

  btnCancel = new QPushButton(QStringLiteral("&Cancel"), this);
  btnCancel->setObjectName(QStringLiteral("btnCancel"));
  btnCancel->setGeometry(109, 100, 75, 25);
  // Cancel is the default button, so Enter also triggers it once UpdateProgress wires it to
  // Cancel.
  btnCancel->setDefault(true);
}

// ---- printer ------------------------------------------------------------------------------------------------------

TkelPrinter::TkelPrinter(QObject* Owner) : QObject(Owner), Device_(&PlatformPrinter()) {
  // The orientation and job title belong to the platform printer, where the print dialog or Print set-up
  // may just have chosen them: read, never reset here.
  ClearPages();
  // Unit_ already starts as inches, so this returns at once; Constructing_ would also stop any
  // margin conversion before margins exist.
  SetUnitOfMeasurement(UM_INCH);
  // Margins start at the unprintable edges of the paper, read from the device or the fallback
  // sheet, and pass through the clamping setters.
  const TkelPaperGeometry paper = Paper();
  SetMarginTop(paper.UnprintableTop);
  SetMarginBottom(paper.UnprintableBottom);
  SetMarginLeft(paper.UnprintableLeft);
  SetMarginRight(paper.UnprintableRight);
  // From here on unit switches convert the existing margins.
  Constructing_ = false;
}

TkelPrinter::~TkelPrinter() {
  // The progress window is closed before the preview link is cut.
  CloseProgress();
  if (Preview_) {
    // The preview must not show, or call back into, what goes now.
    Preview_->ShowPage(-1);
    // The preview's pointer is reset directly; its guarded pointer would only clear once this
    // QObject itself is destroyed, after this body.
    Preview_->Printer_ = nullptr;
    Preview_ = nullptr;
  }
  // Pages go last, once no preview can still show them.
  Pages_.Clear();
}

int TkelPrinter::NewPage() {
  auto page = std::make_unique<TkelImage>();
  // Each page tells the preview to redraw whatever page it currently shows when this page's image
  // changes.
  page->OnChange = [this](TkelImage*) {
    if (Preview_) Preview_->ShowPage(Preview_->CurrentPage());
  };
  const int index = Pages_.Add(std::move(page));
  // Adding the first page shows it in a linked preview; later pages leave the shown page as it is.
  if (Pages_.Count() == 1 && Preview_) Preview_->ShowPage(1);
  // CurrentPage_ is zero-based, like the returned index.
  CurrentPage_ = index;
  if (OnNewPage) OnNewPage(this);
  return index;
}

TkelImage* TkelPrinter::GetPage(int Index) const { return Pages_.Get(Index); }

void TkelPrinter::ClearPages() {
  // The preview lets go of the images before the list destroys them.
  if (Preview_) Preview_->ShowPage(-1);
  Pages_.Clear();
  CurrentPage_ = 0;
  if (Preview_) {
    Preview_->ShowPage(1);
    Preview_->Invalidate();
  }
}

// Only sets a flag; PrintSheet checks it before each sheet, so a sheet being drawn still finishes.
void TkelPrinter::Cancel() { CancelRequested_ = true; }

void TkelPrinter::RefreshPreview() {
  if (!Preview_) return;
  Preview_->UpdateLayout();
  Preview_->Invalidate();
}

void TkelPrinter::RequireNotPrinting(const char* Message) const {
  if (Printing_) throw EPagePrinter(Message);
}

void TkelPrinter::PrinterChanged() {
  // Re-applies the stored margins through their setters, which clamp them to the current paper;
  // skipped while printing because the setters would raise.
  if (!Printing_) {
    SetMarginLeft(Margins_.Left);
    SetMarginTop(Margins_.Top);
    SetMarginRight(Margins_.Right);
    SetMarginBottom(Margins_.Bottom);
  }
  if (Preview_) Preview_->UpdateLayout();
}

// ---- settings ---------------------------------------------------------------------------------------------------

void TkelPrinter::SetUnitOfMeasurement(TUnitOfMeasurement Value) {
  if (Value == Unit_) return;
  // Checked first, so that a refused switch leaves unit and margins as they were.
  RequireNotPrinting(kMarginWhilePrinting);
  Unit_ = Value;
  // During construction only the unit is stored; there are no margins to convert yet.
  if (Constructing_) return;
  // The factor turns inch values into millimetres or back, so a 1 inch margin becomes
  // kMillimetresPerInch millimetres.
  const double factor = Value == UM_MILLIMETER ? kMillimetresPerInch : 1.0 / kMillimetresPerInch;
  // Margins are copied first because each setter clamps and stores at once.
  const TkelMargins old = Margins_;
  PageBorderOffset_ *= factor;
  SetMarginTop(old.Top * factor);
  SetMarginBottom(old.Bottom * factor);
  SetMarginLeft(old.Left * factor);
  SetMarginRight(old.Right * factor);
  PrinterChanged();
}

void TkelPrinter::SetImageCenter(bool Value) {
  ImageCenter_ = Value;
  if (Preview_) Preview_->SetCenter(Value);
}

void TkelPrinter::SetImageFitToPage(bool Value) {
  ImageFitToPage_ = Value;
  if (Preview_) Preview_->SetScaleToFit(Value);
}

void TkelPrinter::SetImageScale(uint16_t Value) {
  ImageScale_ = Value;
  RefreshPreview();
}

void TkelPrinter::SetMarginLeft(double Value) {
  RequireNotPrinting(kMarginWhilePrinting);
  const TkelPaperGeometry p = Paper();
  // The left margin is bounded by the unprintable left edge and the paper width minus the
  // unprintable right edge, for 8.5 in paper with 0.25 in edges 0.25 and 8.25; how the bounds and
  // ForceMargin_ apply is up to ClampMargin.
  Margins_.Left = ClampMargin(Value, p.UnprintableLeft, p.PaperWidth - p.UnprintableRight, ForceMargin_);
  RefreshPreview();
}

void TkelPrinter::SetMarginTop(double Value) {
  RequireNotPrinting(kMarginWhilePrinting);
  const TkelPaperGeometry p = Paper();
  Margins_.Top = ClampMargin(Value, p.UnprintableTop, p.PaperHeight - p.UnprintableBottom, ForceMargin_);
  RefreshPreview();
}

void TkelPrinter::SetMarginRight(double Value) {
  RequireNotPrinting(kMarginWhilePrinting);
  const TkelPaperGeometry p = Paper();
  Margins_.Right = ClampMargin(Value, p.UnprintableRight, p.PaperWidth - p.UnprintableLeft, ForceMargin_);
  RefreshPreview();
}

void TkelPrinter::SetMarginBottom(double Value) {
  RequireNotPrinting(kMarginWhilePrinting);
  const TkelPaperGeometry p = Paper();
  Margins_.Bottom = ClampMargin(Value, p.UnprintableBottom, p.PaperHeight - p.UnprintableTop, ForceMargin_);
  RefreshPreview();
}

TPrinterOrientation TkelPrinter::Orientation() const {
  // A device error reads as portrait rather than raising.
  try {
    return Device_->Orientation();
  } catch (const EPrinter&) {
    return poPortrait;
  }
}

void TkelPrinter::SetOrientation(TPrinterOrientation Value) {
  // Raises while printing; device errors while setting are ignored and the preview still relays
  // out.
  RequireNotPrinting(kOrientationWhilePrinting);
  try {
    Device_->SetOrientation(Value);
  } catch (const EPrinter&) {
  }
  RefreshPreview();
}

QString TkelPrinter::Title() const {
  try {
    return Device_->Title();
  } catch (const EPrinter&) {
    return QStringLiteral("Unknown");
  }
}

void TkelPrinter::SetTitle(const QString& Value) {
  try {
    // Device errors are ignored.
    Device_->SetTitle(Value);
  } catch (const EPrinter&) {
  }
}

void TkelPrinter::SetPageBorders(TPageBorders Value) {
  PageBorders_ = Value;
  RefreshPreview();
}

void TkelPrinter::SetSymetricGutter(bool Value) {
  SymetricGutter_ = Value;
  RefreshPreview();
}

// 0 stands for the first or the last page, so it never pulls the other end of the range along.
void TkelPrinter::SetFromPage(int Value) {
  // Negative values become 0; From 5 with To 3 pulls To up to 5, while To 0, the last page, is
  // left alone.
  if (Value < 0) Value = 0;
  if (Value == FromPage_) return;
  FromPage_ = Value;
  if (ToPage_ != 0 && FromPage_ > ToPage_) ToPage_ = FromPage_;
}

void TkelPrinter::SetToPage(int Value) {
  if (Value < 0) Value = 0;
  if (Value == ToPage_) return;
  ToPage_ = Value;
  // Setting To to 2 while From is 4 pulls From down to 2; To 0 never moves From.
  if (ToPage_ != 0 && ToPage_ < FromPage_) FromPage_ = ToPage_;
}

// ---- geometry ---------------------------------------------------------------------------------------------------

bool TkelPrinter::DeviceCaps(TkelPrinterCaps& Caps) const {
  // Layout and painting ask many times over; without a printer, answer without raising.
  if (!Device_->HasPrinter()) return false;
  try {
    // Errors from the device's capabilities also give false, so callers fall back to the fixed
    // sheet.
    Caps = Device_->Caps();
    return true;
  } catch (const EPrinter&) {
    return false;
  }
}

TkelPaperGeometry TkelPrinter::Paper() const {
  TkelPrinterCaps caps;
  const bool has = DeviceCaps(caps);
  // A null capabilities pointer selects the fallback sheet.
  return PaperGeometry(has ? &caps : nullptr, Unit_, SymetricGutter_);
}

int TkelPrinter::DpiX() const {
  TkelPrinterCaps caps;
  // A zero or negative device resolution also falls back to kFallbackDpi.
  return DeviceCaps(caps) && caps.DpiX > 0 ? caps.DpiX : kFallbackDpi;
}

int TkelPrinter::DpiY() const {
  TkelPrinterCaps caps;
  return DeviceCaps(caps) && caps.DpiY > 0 ? caps.DpiY : kFallbackDpi;
}

TkelPageMetrics TkelPrinter::Metrics() const {
  TkelPrinterCaps caps;
  const bool has = DeviceCaps(caps);
  const TkelPaperGeometry paper = PaperGeometry(has ? &caps : nullptr, Unit_, SymetricGutter_);
  // Capabilities are read once, so paper size and dpi come from the same query.
  return PageMetrics(paper, Margins_, Unit_, has ? caps.DpiX : kFallbackDpi, has ? caps.DpiY : kFallbackDpi);
}

// ---- printing ---------------------------------------------------------------------------------------------------

bool TkelPrinter::Print() {
  // Pending events run before every sheet; a second job on the same device must not start from there.
  if (Printing_) throw EPagePrinter("A print job is already running.");
  // An empty page list is a successful no-op, checked before the range so no error is raised.
  if (Pages_.Count() == 0) return true;

  // 0 in FromPage_ or ToPage_ stands for the first or last page.
  const TkelPageRange range = PageRange(FromPage_, ToPage_, Pages_.Count());
  if (range.Empty()) throw EPagePrinter("There is no page to print in the chosen page range.");
  // Raises the printer's error when there is no printer.
  const int savedCopies = Device_->Copies();
  // Capabilities are read straight from the device here, so a missing printer raises instead of
  // falling back.
  TkelPrinterCaps caps = Device_->Caps();
  const TkelPageMetrics page =
      PageMetrics(PaperGeometry(&caps, Unit_, SymetricGutter_), Margins_, Unit_, caps.DpiX, caps.DpiY);
  if (!page.HasContent()) throw EPagePrinter("The margins leave no room on the page to print the image.");

  // Copies are produced here; the printer's own count is given back however the job ends.
  Device_->SetCopies(1);
  // A Cancel left over from an earlier job is cleared.
  CancelRequested_ = false;
  // Restore's destructor runs on every exit from here on, whether normal, cancelled or raised: it
  // clears Printing_, closes the progress window and gives the device back its copy count.
  struct Restore {
    TkelPrinter* Self;
    int Copies;
    ~Restore() {
      Self->Printing_ = false;
      Self->CloseProgress();
      Self->Device_->SetCopies(Copies);
    }
  } restore{this, savedCopies};

  // Printing_ is set only after BeginDoc returns; if BeginDoc raises, Restore still puts the
  // copies back.
  Device_->BeginDoc();
  Printing_ = true;
  try {
    // SheetCount and SheetAt turn the range and Copies_ into the sheet sequence, with Collate_
    // choosing the order.
    const int64_t sheets = SheetCount(range, Copies_);
    for (int64_t i = 0; i < sheets; ++i) PrintSheet(SheetAt(i, range, Copies_, Collate_), range, page);
    Device_->EndDoc();
    return true;
  } catch (const ECancelPrinting&) {
    // On cancel the job is aborted when asked or when the device writes a file; otherwise EndDoc
    // sends the sheets already drawn.
    if (AbortOnCancel_ || Device_->WritesFile())
      Device_->Abort();
    else
      Device_->EndDoc();
    return false;
  } catch (...) {
    // Any other error aborts the job and passes the exception on.
    Device_->Abort();
    throw;
  }
}

void TkelPrinter::PrintSheet(const TkelSheet& Sheet, const TkelPageRange& Range, const TkelPageMetrics& Page) {
  // Pending events run only when a Cancel button is shown, so its click can set CancelRequested_
  // between sheets.
  if (ShowProgress_ && ShowCancel_) QCoreApplication::processEvents();
  if (CancelRequested_) throw ECancelPrinting();
  // The progress window is updated before drawing, with this sheet's one-based page.
  UpdateProgress(ProgressText_, Sheet.Page, Range);

  QPainter& canvas = Device_->Canvas();
  // Sheet.Page is one-based; without an image only the trim and borders are drawn.
  if (TkelImage* image = Pages_.Get(Sheet.Page - 1)) {
    // The image's origin is moved to the placement for drawing and restored afterwards, so the
    // page keeps its own origin.
    const TPoint origin = image->GetOrigin();
    const TkelPlacement at =
        ImagePlacement(Page, image->Width(), image->Height(), ImageScale_, ImageFitToPage_, ImageCenter_);
    image->SetOrigin({ToInt32(at.X), ToInt32(at.Y)});
    Draw(*image, canvas, at.Scale);
    image->SetOrigin(origin);
  }

  // White outside the content rectangle trims whatever the image drew there.
  const int64_t cl = Page.LeftMargin, ct = Page.TopMargin;
  const int64_t cr = cl + Page.ContentWidth, cb = ct + Page.ContentHeight;
  const int64_t pw = Page.PageWidth, ph = Page.PageHeight;
  // save and restore keep the composition mode and pen set here from carrying over to the next
  // sheet.
  canvas.save();
  canvas.setCompositionMode(QPainter::CompositionMode_SourceOver);
  const auto strip = [&](int64_t l, int64_t t, int64_t r, int64_t b) {
    if (r > l && b > t) canvas.fillRect(QRect(ToInt(l), ToInt(t), ToInt(r - l), ToInt(b - t)), Qt::white);
  };
  // For a 1000 by 1400 page with content at (100,100) sized 800 by 1200 the strips cover x 0..100,
  // x 900..1000, y 0..100 and y 1300..1400; a zero-width strip is skipped.
  strip(0, 0, cl, ph);
  strip(cr, 0, pw, ph);
  strip(0, 0, pw, ct);
  strip(0, cb, pw, ph);

  // Border lines are drawn in printer pixels around the content rectangle, with the offset
  // converted from the unit and pen widths from the printer dpi.
  TkelBorderBox box;
  box.Left = cl;
  box.Top = ct;
  box.Width = Page.ContentWidth;
  box.Height = Page.ContentHeight;
  box.DX = UnitToDeviceX(PageBorderOffset_);
  box.DY = UnitToDeviceY(PageBorderOffset_);
  box.PenX = BorderPenWidth(DpiX(), PageBorderWidth_);
  box.PenY = BorderPenWidth(DpiY(), PageBorderWidth_);
  TkelBorderLine lines[4];
  const int count = BorderLines(box, PageBorders_, lines);
  for (int i = 0; i < count; ++i) {
    const TkelBorderLine& l = lines[i];
    QPen pen(PageBorderColor_);
    pen.setWidth(ToInt(std::max<int64_t>(l.PenWidth, 0)));
    canvas.setPen(pen);
    canvas.drawLine(ToInt(l.X1), ToInt(l.Y1), ToInt(l.X2), ToInt(l.Y2));
  }
  canvas.restore();

  // The last sheet starts no further page.
  if (!Sheet.Last) Device_->NewPage();
}

void TkelPrinter::UpdateProgress(const QString& Text, int Page, const TkelPageRange& Range) {
  // With progress turned off, or a text equal to kFinished, the window is closed instead.
  if (!ShowProgress_ || Text == kFinished) {
    CloseProgress();
    return;
  }
  if (!Progress_) {
    // Created on first use with no parent; CloseProgress deletes it.
    Progress_ = new TkelPrintProgress(nullptr);
    // Only Cancel stays live while the job runs, so nothing can call back into the printer meanwhile.
    Progress_->setWindowModality(Qt::ApplicationModal);
    connect(Progress_->btnCancel, &QPushButton::clicked, this, &TkelPrinter::Cancel);
    if (!ShowCancel_) {
      Progress_->btnCancel->setEnabled(false);
      Progress_->btnCancel->hide();
      // With Cancel hidden the window is made shorter, 98 pixels at 96 dpi, scaled with the
      // screen's dpi.
      Progress_->setFixedHeight(Progress_->logicalDpiY() * 98 / 96);
    }
  }
  Progress_->show();
  Progress_->setWindowTitle(Title());
  Progress_->lStatus->setText(Text.isEmpty() ? QStringLiteral("Sending page(s) to printer") : Text);
  // Each call moves the bar one step toward the sheet count, capped at the maximum, so it is full
  // on the last sheet.
  const int64_t maximum = SheetCount(Range, Copies_);
  Progress_->ProgressBar->setMaximum(ToInt(maximum));
  Progress_->ProgressBar->setValue(std::min(Progress_->ProgressBar->value() + 1, Progress_->ProgressBar->maximum()));
  Progress_->lPageNumber->setText(QString::fromStdString(ProgressPageText(Page, Range, Copies_)));
  // Repainted at once because the print loop returns to the event loop only when Cancel is shown.
  if (Progress_->isVisible()) Progress_->repaint();
}

void TkelPrinter::CloseProgress() {
  if (!Progress_) return;
  // Progress_ is cleared before closing so anything the close triggers sees no window.
  TkelPrintProgress* progress = Progress_;
  Progress_ = nullptr;
  if (progress->isVisible()) progress->close();
  delete progress;
}
