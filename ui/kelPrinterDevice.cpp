/*
 * Implements the QPrinter-backed printer device and the process-wide hooks for the printer and its
 * dialogs. Caps first forces the minimum margins, then turns the paper and page rectangles, in
 * device pixels, into the physical size, offset and printable resolution. A job runs BeginDoc,
 * then Canvas and NewPage, then EndDoc or Abort; a non-null Painter_ is the printing state, and
 * the destructor ends a job left open. PlatformPrinter falls back to a lazily made device unless
 * one is installed, and the print dialog goes through RunPrintingDialog so that an installed
 * runner can replace exec().
 */
#include "ui/kelPrinterDevice.h"

#include <QAbstractPrintDialog>
#include <QFile>
#include <QPageLayout>
#include <QPainter>
#include <QPrintDialog>
#include <QPrinter>

QString NoPrinterMessage() {
  return QStringLiteral("No printer is available. Choose a printer or a PDF file in Print set-up.");
}

// PDF output is judged by its file name alone and a queue by its name; an empty name in either
// case means no printer.
bool QtPrinterIsUsable(const QPrinter& Printer) {
  if (Printer.outputFormat() == QPrinter::PdfFormat) return !Printer.outputFileName().isEmpty();
  return !Printer.printerName().isEmpty();
}

TkelQtPrinterDevice::TkelQtPrinterDevice(QPrinter& Printer) : Printer_(Printer) {}

TkelQtPrinterDevice::~TkelQtPrinterDevice() {
  // A job that was neither ended nor aborted is ended here, so its painter does not stay active on
  // the printer.
  if (Painter_) Painter_->end();
}

bool TkelQtPrinterDevice::HasPrinter() const { return QtPrinterIsUsable(Printer_); }

void TkelQtPrinterDevice::RequirePrinter() const {
  if (!HasPrinter()) throw EPrinter(NoPrinterMessage().toStdString());
}

namespace {

// The drawing origin is the printable area's corner: keep the page margins at what the paper and the
// queue allow at least (0 for a PDF file). Changing the layout of a running job is not allowed.
void UseMinimumMargins(QPrinter& Printer) {
  QPageLayout layout = Printer.pageLayout();
  // When the margins already match, setPageLayout is skipped, so repeated Caps calls leave the
  // layout untouched.
  if (layout.margins() == layout.minimumMargins()) return;
  layout.setMargins(layout.minimumMargins());
  Printer.setPageLayout(layout);
}

}  // namespace

TkelPrinterCaps TkelQtPrinterDevice::Caps() const {
  RequirePrinter();
  // During a job BeginDoc has already set the margins and the layout must not change, so Caps only
  // reads.
  if (!Printing()) UseMinimumMargins(Printer_);
  TkelPrinterCaps c;
  c.DpiX = c.DpiY = Printer_.resolution();
  const QRectF paper = Printer_.paperRect(QPrinter::DevicePixel);
  const QRectF page = Printer_.pageRect(QPrinter::DevicePixel);
  c.PhysicalWidth = qRound64(paper.width());
  c.PhysicalHeight = qRound64(paper.height());
  // Offsets are the page corner minus the paper corner in device pixels: a paper left of 0 and a
  // page left of 100 give PhysicalOffsetX 100. HorzRes and VertRes are the printable area's size,
  // not the paper's.
  c.PhysicalOffsetX = qRound64(page.left() - paper.left());
  c.PhysicalOffsetY = qRound64(page.top() - paper.top());
  c.HorzRes = qRound64(page.width());
  c.VertRes = qRound64(page.height());
  return c;
}

int TkelQtPrinterDevice::Copies() const {
  RequirePrinter();
  return Printer_.copyCount();
}

bool TkelQtPrinterDevice::CollateCopies() const {
  RequirePrinter();
  return Printer_.collateCopies();
}

TPrinterOrientation TkelQtPrinterDevice::Orientation() const {
  RequirePrinter();
  return Printer_.pageLayout().orientation() == QPageLayout::Landscape ? poLandscape : poPortrait;
}

QString TkelQtPrinterDevice::Title() const {
  RequirePrinter();
  return Printer_.docName();
}

void TkelQtPrinterDevice::SetCopies(int Value) { Printer_.setCopyCount(Value); }

void TkelQtPrinterDevice::SetOrientation(TPrinterOrientation Value) {
  Printer_.setPageOrientation(Value == poLandscape ? QPageLayout::Landscape : QPageLayout::Portrait);
}

void TkelQtPrinterDevice::SetTitle(const QString& Value) { Printer_.setDocName(Value); }

void TkelQtPrinterDevice::BeginDoc() {
  RequirePrinter();
  // A second BeginDoc during a job raises instead of replacing the running painter.
  if (Painter_) throw EPrinter("The printer is already printing.");
  UseMinimumMargins(Printer_);
  auto painter = std::make_unique<QPainter>();
  // Painter_ is set only after begin() succeeds, so a failed start leaves the device not printing
  // and drops the temporary painter.
  if (!painter->begin(&Printer_)) {
    const QString where = Printer_.outputFormat() == QPrinter::PdfFormat ? Printer_.outputFileName()
                                                                          : Printer_.printerName();
    throw EPrinter(QStringLiteral("The print job could not be started on %1.").arg(where).toStdString());
  }
  Painter_ = std::move(painter);
}

void TkelQtPrinterDevice::NewPage() {
  if (!Painter_) throw EPrinter("The printer is not printing.");
  // The job stays open after this error; the caller must still call EndDoc or Abort.
  if (!Printer_.newPage()) throw EPrinter("The printer refused to start a new page.");
}

void TkelQtPrinterDevice::EndDoc() {
  if (!Painter_) return;
  const bool ok = Painter_->end();
  // The painter is released before the check, so even a failed job leaves the device idle and
  // ready for a later BeginDoc.
  Painter_.reset();
  if (!ok || Printer_.printerState() == QPrinter::Error) throw EPrinter("The print job could not be finished.");
}

void TkelQtPrinterDevice::Abort() {
  if (!Painter_) return;
  // A PDF job cannot be aborted: finish the file, then remove it, so that no file that looks complete is
  // left behind.
  const bool pdf = Printer_.outputFormat() == QPrinter::PdfFormat;
  // The file name is read before the painter ends so that the right file can be removed
  // afterwards.
  const QString file = Printer_.outputFileName();
  if (!pdf) Printer_.abort();
  Painter_->end();
  Painter_.reset();
  // With no file name there is nothing on disk to remove.
  if (pdf && !file.isEmpty()) QFile::remove(file);
}

bool TkelQtPrinterDevice::WritesFile() const { return Printer_.outputFormat() == QPrinter::PdfFormat; }

QPainter& TkelQtPrinterDevice::Canvas() {
  if (!Painter_) throw EPrinter("The printer is not printing.");
  return *Painter_;
}

// ---- the process's printer ----------------------------------------------------------------------------------

namespace {

// Null means that the process's own device is used.
TkelPrinterDevice* InstalledDevice = nullptr;

TkelPrinterDevice& OwnDevice() {
  // Lives as long as the process, like the platform's printer object; never destroyed after the
  // application object.
  static auto* printer = new QPrinter(QPrinter::HighResolution);
  // The device holds the printer by reference; neither object is ever deleted, so the reference
  // cannot dangle.
  static auto* device = new TkelQtPrinterDevice(*printer);
  return *device;
}

TkelDialogRunner& DialogRunner() {
  static TkelDialogRunner runner;
  return runner;
}

}  // namespace

TkelPrinterDevice& PlatformPrinter() { return InstalledDevice ? *InstalledDevice : OwnDevice(); }

// The previous device is returned so that a caller can restore it; passing null goes back to the
// process's own device.
TkelPrinterDevice* SetPlatformPrinter(TkelPrinterDevice* Device) {
  TkelPrinterDevice* previous = InstalledDevice;
  InstalledDevice = Device;
  return previous;
}

int RunPrintingDialog(QDialog& Dialog) {
  // An installed runner replaces the modal loop entirely; an empty one falls back to exec().
  if (DialogRunner()) return DialogRunner()(Dialog);
  return Dialog.exec();
}

TkelDialogRunner SetPrintingDialogRunner(TkelDialogRunner Runner) {
  // Returns the old runner so that a test can put it back when it is done.
  TkelDialogRunner previous = std::move(DialogRunner());
  DialogRunner() = std::move(Runner);
  return previous;
}

bool ExecutePrintDialog(QWidget* Parent) {
  QPrinter* printer = PlatformPrinter().QtPrinter();
  // Devices without a QPrinter, such as test devices, skip the dialog and count as confirmed.
  if (!printer) return true;
  QPrintDialog dialog(printer, Parent);
  dialog.setOption(QAbstractPrintDialog::PrintPageRange, false);
  dialog.setOption(QAbstractPrintDialog::PrintSelection, false);
  dialog.setOption(QAbstractPrintDialog::PrintCurrentPage, false);
  return RunPrintingDialog(dialog) == QDialog::Accepted;
}
