/*
 * Builds the print preview dialog around one printer object and the preview that draws its pages,
 * with a tool bar of page, zoom, image and printing commands and a status line. Each tool-bar
 * action reaches its handler through GuardedHandler. The handlers move the preview between pages,
 * keep the navigation buttons matched to the page shown, and pass zoom, centring, fitting, scale
 * and margin changes to the preview or printer. FormCreate runs last to set whole-page zoom and
 * the first-page button state, and the printer's new-page callback keeps Next and Last current.
 */
#include "ui/uFormPrintPreview.h"

#include <QAction>
#include <QActionGroup>
#include <QComboBox>
#include <QIcon>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QSpinBox>
#include <QStatusBar>
#include <QStyle>
#include <QToolBar>
#include <QVBoxLayout>

#include "ui/kelPrinter.h"
#include "ui/uFormMargin.h"
#include "ui/uPrinterSetup.h"
#include "ui/uWindowServices.h"

// Status line text: Current 2 and Count 5 give 'Page 2 of 5'.
QString PreviewStatusText(int Current, int Count) {
  return QStringLiteral("Page ") + QString::number(Current) + QStringLiteral(" of ") + QString::number(Count);
}

namespace {

// Zoom combo items 3 to 8 map to these in order; items 0 to 2 are the fitted zooms.
const int kZoomPercents[] = {25, 50, 75, 100, 150, 200};

enum class TGlyph { Margin, Print, Setup, Centre, Fit };

// Our own 20 x 20 tool-bar glyphs for the commands the style has no icon for.
QIcon Glyph(TGlyph Kind, const QPalette& Palette) {
  // Draws in the palette's text colour on a transparent 20 x 20 pixmap, matching the tool bar's
  // icon size.
  QPixmap pixmap(20, 20);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  const QColor ink = Palette.color(QPalette::WindowText);
  p.setPen(QPen(ink, 1));
  // A white page with an outline, the paper shape each glyph builds on.
  const auto sheet = [&](QRect r) {
    p.fillRect(r, Qt::white);
    p.drawRect(r);
  };
  switch (Kind) {
    case TGlyph::Margin:
      sheet(QRect(3, 1, 13, 17));
      p.setPen(QPen(ink, 1, Qt::DotLine));
      p.drawRect(QRect(6, 4, 7, 11));
      break;
    case TGlyph::Print:
      sheet(QRect(5, 1, 9, 7));
      p.fillRect(QRect(1, 8, 18, 7), Palette.color(QPalette::Mid));
      p.drawRect(QRect(1, 8, 17, 7));
      sheet(QRect(5, 12, 9, 6));
      break;
    case TGlyph::Setup:
      p.fillRect(QRect(1, 6, 18, 8), Palette.color(QPalette::Mid));
      p.drawRect(QRect(1, 6, 17, 8));
      sheet(QRect(5, 2, 9, 4));
      p.drawLine(4, 17, 15, 17);
      p.drawLine(13, 15, 15, 17);
      p.drawLine(13, 19, 15, 17);
      break;
    case TGlyph::Centre:
      sheet(QRect(2, 1, 15, 17));
      p.fillRect(QRect(6, 6, 7, 7), ink);
      break;
    case TGlyph::Fit:
      sheet(QRect(2, 1, 15, 17));
      p.fillRect(QRect(4, 3, 11, 13), ink);
      break;
  }
  return QIcon(pixmap);
}

}  // namespace

TFormPrintPreview::TFormPrintPreview(QWidget* Parent) : QDialog(Parent) {
  setObjectName(QStringLiteral("FormPrintPreview"));
  setWindowTitle(QStringLiteral("Print Preview"));
  resize(527, 571);

  kelPrinter = new TkelPrinter(this);
  kelPrinter->setObjectName(QStringLiteral("kelPrinter"));
  kelPrinter->SetUnitOfMeasurement(UM_MILLIMETER);
  kelPrinter->SetMarginLeft(20.0);
  kelPrinter->SetMarginTop(20.0);
  kelPrinter->SetMarginRight(20.0);
  kelPrinter->SetMarginBottom(20.0);
  kelPrinter->SetPageBorderWidth(1);
  kelPrinter->SetTitle(QStringLiteral("Imaging components from Kelbrook"));
  // Each page the printer adds calls kelPrinterNewPage, which keeps Next and Last current.
  kelPrinter->OnNewPage = [this](TkelPrinter*) { kelPrinterNewPage(); };

  ToolBar = new QToolBar(this);
  ToolBar->setObjectName(QStringLiteral("ToolBar"));
  ToolBar->setIconSize(QSize(20, 20));
  ToolBar->setStyleSheet(QStringLiteral("QToolBar { spacing: 0px; }"));
  QStyle* s = style();
  const auto action = [&](const char* Name, const QIcon& Icon, const QString& Text, const QString& Hint) {
    auto* a = ToolBar->addAction(Icon, Text);
    a->setObjectName(QLatin1String(Name));
    a->setToolTip(Hint);
    return a;
  };
  tbClose = action("tbClose", s->standardIcon(QStyle::SP_DialogCloseButton), QStringLiteral("Close"),
                   QStringLiteral("Close Preview window"));
  tbPageMargin = action("tbPageMargin", Glyph(TGlyph::Margin, palette()), QStringLiteral("Page margin"),
                        QStringLiteral("Page margin"));
  tbPrint = action("tbPrint", Glyph(TGlyph::Print, palette()), QStringLiteral("Print"), QStringLiteral("Print"));
  tbSetupPrinter = action("tbSetupPrinter", Glyph(TGlyph::Setup, palette()), QStringLiteral("Setup printer"),
                          QStringLiteral("Setup printer"));
  ToolBar->addSeparator();
  tbFirstPage = action("tbFirstPage", s->standardIcon(QStyle::SP_MediaSkipBackward), QStringLiteral("First page"),
                       QStringLiteral("First page"));
  tbPreviousPage = action("tbPreviousPage", s->standardIcon(QStyle::SP_MediaSeekBackward), QStringLiteral("Previous page"),
                          QStringLiteral("Previous page"));
  tbNextPage = action("tbNextPage", s->standardIcon(QStyle::SP_MediaSeekForward), QStringLiteral("Next page"),
                      QStringLiteral("Next page"));
  tbLastPage = action("tbLastPage", s->standardIcon(QStyle::SP_MediaSkipForward), QStringLiteral("Last page"),
                      QStringLiteral("Last page"));
  ToolBar->addSeparator();
  lZoom = new QLabel(QStringLiteral("  Zoom: "), ToolBar);
  lZoom->setObjectName(QStringLiteral("lZoom"));
  lZoom->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  ToolBar->addWidget(lZoom);
  cbZoom = new QComboBox(ToolBar);
  cbZoom->setObjectName(QStringLiteral("cbZoom"));
  // The order here fixes the indices cbZoomChange reads: 0 whole page, 1 width, 2 height, then the
  // entries of kZoomPercents.
  cbZoom->addItems({QStringLiteral("Whole Page"), QStringLiteral("Page Width"), QStringLiteral("Page Height"),
                    QStringLiteral("25%"), QStringLiteral("50%"), QStringLiteral("75%"), QStringLiteral("100%"),
                    QStringLiteral("150%"), QStringLiteral("200%")});
  ToolBar->addWidget(cbZoom);
  ToolBar->addSeparator();
  tbCentre = action("tbCentre", Glyph(TGlyph::Centre, palette()), QStringLiteral("Centre image"),
                    QStringLiteral("Centre image"));
  tbCentre->setCheckable(true);
  tbFitToPage = action("tbFitToPage", Glyph(TGlyph::Fit, palette()), QStringLiteral("Fit image to page"),
                       QStringLiteral("Fit image to page"));
  tbFitToPage->setCheckable(true);
  seScaleImage = new QSpinBox(ToolBar);
  seScaleImage->setObjectName(QStringLiteral("seScaleImage"));
  // The scale ranges from 0 to 1000 and starts at 100; this range fits the uint16_t that
  // seScaleImageChange casts to.
  seScaleImage->setRange(0, 1000);
  seScaleImage->setValue(100);
  // Wide enough for five digits plus a fixed allowance for the arrows.
  seScaleImage->setMaximumWidth(seScaleImage->fontMetrics().horizontalAdvance(QStringLiteral("00000")) + 28);
  ToolBar->addWidget(seScaleImage);

  kelPrintPreview = new TkelPrintPreview(this);
  // The preview draws the pages of this printer.
  kelPrintPreview->SetkelPrinter(kelPrinter);

  StatusBar = new QStatusBar(this);
  StatusBar->setObjectName(QStringLiteral("StatusBar"));
  StatusBar->setSizeGripEnabled(false);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->addWidget(ToolBar);
  // Stretch 1 gives the preview all the height the tool bar and status bar leave.
  layout->addWidget(kelPrintPreview, 1);
  layout->addWidget(StatusBar);

  // Wraps each member handler in GuardedHandler and drops the triggered flag; the checkable
  // handlers read isChecked themselves.
  const auto bind = [this](QAction* a, void (TFormPrintPreview::*Handler)()) {
    connect(a, &QAction::triggered, this, GuardedHandler(this, [this, Handler](bool) { (this->*Handler)(); }));
  };
  bind(tbClose, &TFormPrintPreview::tbCloseClick);
  bind(tbPageMargin, &TFormPrintPreview::tbPageMarginClick);
  bind(tbPrint, &TFormPrintPreview::tbPrintClick);
  bind(tbSetupPrinter, &TFormPrintPreview::tbSetupPrinterClick);
  bind(tbFirstPage, &TFormPrintPreview::tbFirstPageClick);
  bind(tbPreviousPage, &TFormPrintPreview::tbPreviousPageClick);
  bind(tbNextPage, &TFormPrintPreview::tbNextPageClick);
  bind(tbLastPage, &TFormPrintPreview::tbLastPageClick);
  bind(tbCentre, &TFormPrintPreview::tbCentreClick);
  bind(tbFitToPage, &TFormPrintPreview::tbFitToPageClick);
  connect(cbZoom, &QComboBox::currentIndexChanged, this, GuardedHandler(this, [this](int) { cbZoomChange(); }));
  connect(seScaleImage, &QSpinBox::valueChanged, this, GuardedHandler(this, [this](int) { seScaleImageChange(); }));

  // Runs after every widget exists, since FormCreate touches the combo, preview, buttons and
  // status bar.
  FormCreate();
}

// Children go in the order they were made, so the printer goes before the preview; it empties the
// preview's image control before its pages are freed.
TFormPrintPreview::~TFormPrintPreview() = default;

int TFormPrintPreview::Execute() { return RunPrintingDialog(*this); }

void TFormPrintPreview::UpdateStatus() {
  // A null printer counts as zero pages.
  StatusBar->showMessage(PreviewStatusText(kelPrintPreview->CurrentPage(), kelPrinter ? kelPrinter->PageCount() : 0));
}

void TFormPrintPreview::FormCreate() {
  {
    // Blocks the combo's signal so that setting item 0 does not run cbZoomChange; the zoom is set
    // directly next.
    const QSignalBlocker block(cbZoom);
    cbZoom->setCurrentIndex(0);
  }
  kelPrintPreview->ZoomWholePage();
  EnableAtFirstPage();
}

void TFormPrintPreview::EnableAtFirstPage() {
  tbFirstPage->setEnabled(false);
  tbPreviousPage->setEnabled(false);
  // Next and Last are enabled only when a second page exists; First and Previous are always off on
  // page one.
  const bool more = kelPrinter->PageCount() > 1;
  tbNextPage->setEnabled(more);
  tbLastPage->setEnabled(more);
  UpdateStatus();
}

void TFormPrintPreview::tbCloseClick() { close(); }

void TFormPrintPreview::cbZoomChange() {
  const int item = cbZoom->currentIndex();
  if (item == 0)
    kelPrintPreview->ZoomWholePage();
  else if (item == 1)
    kelPrintPreview->ZoomPageWidth();
  else if (item == 2)
    kelPrintPreview->ZoomPageHeight();
  else if (item >= 3 && item < 3 + static_cast<int>(std::size(kZoomPercents)))
    kelPrintPreview->SetZoomPercent(kZoomPercents[item - 3]);
}

void TFormPrintPreview::tbFirstPageClick() {
  kelPrintPreview->ShowPage(1);
  EnableAtFirstPage();
}

void TFormPrintPreview::tbPreviousPageClick() {
  // Does nothing on page one. After stepping back, Next and Last become usable, and reaching page
  // one turns off First and Previous.
  if (kelPrintPreview->CurrentPage() > 1) {
    kelPrintPreview->ShowPage(kelPrintPreview->CurrentPage() - 1);
    tbNextPage->setEnabled(true);
    tbLastPage->setEnabled(true);
    if (kelPrintPreview->CurrentPage() == 1) {
      tbFirstPage->setEnabled(false);
      tbPreviousPage->setEnabled(false);
    }
  }
  UpdateStatus();
}

void TFormPrintPreview::tbNextPageClick() {
  // ShowPage ignores a page past the last, so "at least" behaves as "more than" here.
  if (kelPrinter->PageCount() >= kelPrintPreview->CurrentPage()) {
    // With 3 pages and page 3 shown, the test passes, ShowPage(4) is ignored, the page stays 3,
    // and Next and Last are turned off.
    kelPrintPreview->ShowPage(kelPrintPreview->CurrentPage() + 1);
    tbFirstPage->setEnabled(true);
    tbPreviousPage->setEnabled(true);
    if (kelPrintPreview->CurrentPage() == kelPrinter->PageCount()) {
      tbNextPage->setEnabled(false);
      tbLastPage->setEnabled(false);
    }
  }
  UpdateStatus();
}

void TFormPrintPreview::tbLastPageClick() {
  kelPrintPreview->ShowPage(kelPrinter->PageCount());
  // A one-page document leaves First and Previous off as well.
  const bool back = kelPrintPreview->CurrentPage() > 1;
  tbFirstPage->setEnabled(back);
  tbPreviousPage->setEnabled(back);
  tbNextPage->setEnabled(false);
  tbLastPage->setEnabled(false);
  UpdateStatus();
}

void TFormPrintPreview::UpdatePrintingActions() {
  // Idle when there is no printer or it is not printing.
  const bool idle = !kelPrinter || !kelPrinter->Printing();
  tbPrint->setEnabled(idle);
  tbPageMargin->setEnabled(idle);
  tbSetupPrinter->setEnabled(idle);
}

void TFormPrintPreview::tbPrintClick() {
  // With no pages there is nothing to print, and the buttons stay as they were.
  if (kelPrinter->PageCount() <= 0) return;
  // Pending events run while the job prints: nothing here may start a second job or change the page.
  tbPrint->setEnabled(false);
  tbPageMargin->setEnabled(false);
  tbSetupPrinter->setEnabled(false);
  struct Reenable {
    TFormPrintPreview* Self;
    // The destructor runs whether Print returns or throws, so the three buttons are restored on
    // either path from the printer's state at that moment.
    ~Reenable() { Self->UpdatePrintingActions(); }
  } reenable{this};
  kelPrinter->Print();
}

void TFormPrintPreview::tbSetupPrinterClick() {
  TPrinterSetupDialog dialog(this);
  // Only an accepted setup tells the printer it changed; the preview is repainted either way.
  if (dialog.Execute()) kelPrinter->PrinterChanged();
  kelPrintPreview->Invalidate();
  update();
}

void TFormPrintPreview::kelPrinterNewPage() {
  // Next and Last follow the page count as it grows; First and Previous are left as they were.
  const bool more = kelPrinter->PageCount() > 1;
  tbNextPage->setEnabled(more);
  tbLastPage->setEnabled(more);
  UpdateStatus();
}

// The button's checked state goes straight to the printer.
void TFormPrintPreview::tbCentreClick() { kelPrinter->SetImageCenter(tbCentre->isChecked()); }

void TFormPrintPreview::tbFitToPageClick() { kelPrinter->SetImageFitToPage(tbFitToPage->isChecked()); }

void TFormPrintPreview::seScaleImageChange() {
  // An empty field holds no number yet, so the scale stays.
  if (seScaleImage->text().isEmpty()) return;
  try {
    // The spin box range of 0 to 1000 fits uint16_t, so the cast never wraps.
    kelPrinter->SetImageScale(static_cast<uint16_t>(seScaleImage->value()));
  } catch (...) {
    // A value that cannot be taken leaves the scale as it was.
  }
}

void TFormPrintPreview::tbPageMarginClick() {
  TFormPageMargin dialog(this);
  // The unit is only shown beside the fields and is not written back; margins are exchanged in the
  // printer's own unit.
  dialog.SetUnit(kelPrinter->UnitOfMeasurement());
  dialog.SetForceMargin(kelPrinter->ForceMargin());
  dialog.SetMarginLeft(kelPrinter->MarginLeft());
  dialog.SetMarginTop(kelPrinter->MarginTop());
  dialog.SetMarginRight(kelPrinter->MarginRight());
  dialog.SetMarginBottom(kelPrinter->MarginBottom());
  // Cancelling or closing the dialog leaves the printer's margins and flag untouched.
  if (RunPrintingDialog(dialog) != QDialog::Accepted) return;
  kelPrinter->SetForceMargin(dialog.ForceMargin());
  kelPrinter->SetMarginLeft(dialog.MarginLeft());
  kelPrinter->SetMarginTop(dialog.MarginTop());
  kelPrinter->SetMarginRight(dialog.MarginRight());
  kelPrinter->SetMarginBottom(dialog.MarginBottom());
}
