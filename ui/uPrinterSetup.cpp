/*
 * Builds a print set-up dialog over one QPrinter and moves its settings both ways. The printer
 * list holds each available queue with its name as item data and ends with a "PDF file…" entry
 * that has no data, so PdfIndex is the last row. Fill copies the printer's output, paper size and
 * orientation into the controls, and Apply writes them back. accept() applies before closing and
 * keeps the dialog open when Apply refuses; Execute refills the controls, runs the dialog and
 * applies on its own when it was confirmed without accept().
 */
#include "ui/uPrinterSetup.h"

#include <QComboBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPageLayout>
#include <QPageSize>
#include <QPrinter>
#include <QPrinterInfo>
#include <QPushButton>
#include <QRadioButton>
#include <QToolButton>
#include <QVBoxLayout>

#include "ui/kelPrinterDevice.h"
#include "ui/uWindowServices.h"

namespace {

// The paper sizes offered up front; Fill appends the printer's own size when it is not among them.
const QPageSize::PageSizeId kPaperSizes[] = {QPageSize::A4,     QPageSize::A3,    QPageSize::A5,
                                             QPageSize::B5,     QPageSize::Letter, QPageSize::Legal,
                                             QPageSize::Executive, QPageSize::Tabloid};

}  // namespace

TPrinterSetupDialog::TPrinterSetupDialog(QWidget* Parent, QPrinter* Printer)
    : QDialog(Parent), Printer_(Printer ? Printer : PlatformPrinter().QtPrinter()) {
  setObjectName(QStringLiteral("PrinterSetupDialog"));
  setWindowTitle(QStringLiteral("Print Setup"));

  cbPrinter = new QComboBox(this);
  cbPrinter->setObjectName(QStringLiteral("cbPrinter"));
  // Each queue carries its name as data so Fill can find the printer by name with findData.
  for (const QString& name : QPrinterInfo::availablePrinterNames()) cbPrinter->addItem(name, name);
  // Added last and without data: PdfIndex counts on it staying the final row.
  cbPrinter->addItem(QStringLiteral("PDF file…"));

  edFileName = new QLineEdit(this);
  edFileName->setObjectName(QStringLiteral("edFileName"));
  btnBrowse = new QToolButton(this);
  btnBrowse->setObjectName(QStringLiteral("btnBrowse"));
  btnBrowse->setText(QStringLiteral("…"));

  cbPaper = new QComboBox(this);
  cbPaper->setObjectName(QStringLiteral("cbPaper"));
  for (QPageSize::PageSizeId id : kPaperSizes) cbPaper->addItem(QPageSize::name(id), static_cast<int>(id));

  rbPortrait = new QRadioButton(QStringLiteral("&Portrait"), this);
  rbPortrait->setObjectName(QStringLiteral("rbPortrait"));
  rbLandscape = new QRadioButton(QStringLiteral("&Landscape"), this);
  rbLandscape->setObjectName(QStringLiteral("rbLandscape"));

  MakeAcceptRejectButtons(this, btnOK, btnCancel);
  connect(cbPrinter, &QComboBox::currentIndexChanged, this, [this] { UpdateFileField(); });
  connect(btnBrowse, &QToolButton::clicked, this, GuardedHandler(this, [this](bool) {
            QFileDialog dialog(this, QStringLiteral("PDF file"), edFileName->text(),
                               QStringLiteral("PDF files (*.pdf)"));
            dialog.setAcceptMode(QFileDialog::AcceptSave);
            dialog.setDefaultSuffix(QStringLiteral("pdf"));
            // Only the first chosen file is taken; a name typed without a suffix gets "pdf" added
            // through the default suffix.
            if (RunPrintingDialog(dialog) == QDialog::Accepted && !dialog.selectedFiles().isEmpty())
              edFileName->setText(dialog.selectedFiles().constFirst());
          }));

  auto* file = new QHBoxLayout;
  file->addWidget(edFileName, 1);
  file->addWidget(btnBrowse);
  auto* orientation = new QHBoxLayout;
  orientation->addWidget(rbPortrait);
  orientation->addWidget(rbLandscape);
  orientation->addStretch(1);
  auto* form = new QFormLayout;
  form->addRow(QStringLiteral("P&rinter:"), cbPrinter);
  auto* fileLabel = new QLabel(QStringLiteral("&File:"), this);
  fileLabel->setBuddy(edFileName);
  form->addRow(fileLabel, file);
  form->addRow(QStringLiteral("Paper &size:"), cbPaper);
  form->addRow(QStringLiteral("Orientation:"), orientation);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(form);
  layout->addLayout(OkCancelRow(btnOK, btnCancel));
  Fill();
}

// With two queues the count is 3 and this returns 2, the PDF entry.
int TPrinterSetupDialog::PdfIndex() const { return cbPrinter->count() - 1; }

void TPrinterSetupDialog::Fill() {
  if (!Printer_) return;
  if (Printer_->outputFormat() == QPrinter::PdfFormat) {
    cbPrinter->setCurrentIndex(PdfIndex());
    edFileName->setText(Printer_->outputFileName());
  } else {
    int index = cbPrinter->findData(Printer_->printerName());
    // A printer the list lacks is inserted just before the PDF entry, which keeps that entry last;
    // PdfIndex has then grown by one, so with queues A and B the list becomes A, B, the printer,
    // PDF, and the new row is 3 - 1 = 2.
    if (index < 0 && !Printer_->printerName().isEmpty()) {
      cbPrinter->insertItem(PdfIndex(), Printer_->printerName(), Printer_->printerName());
      index = PdfIndex() - 1;
    }
    // No match and no printer name falls back to the PDF entry.
    cbPrinter->setCurrentIndex(index < 0 ? PdfIndex() : index);
  }
  const QPageSize size = Printer_->pageLayout().pageSize();
  int paper = cbPaper->findData(static_cast<int>(size.id()));
  // An unlisted size is appended with its id as data, so Apply reads the same id back.
  if (paper < 0) {
    cbPaper->addItem(size.name(), static_cast<int>(size.id()));
    paper = cbPaper->count() - 1;
  }
  cbPaper->setCurrentIndex(paper);
  const bool landscape = Printer_->pageLayout().orientation() == QPageLayout::Landscape;
  rbLandscape->setChecked(landscape);
  rbPortrait->setChecked(!landscape);
  UpdateFileField();
}

void TPrinterSetupDialog::UpdateFileField() {
  const bool pdf = cbPrinter->currentIndex() == PdfIndex();
  edFileName->setEnabled(pdf);
  btnBrowse->setEnabled(pdf);
}

bool TPrinterSetupDialog::Apply() {
  if (!Printer_) return true;
  const bool pdf = cbPrinter->currentIndex() == PdfIndex();
  const QString file = edFileName->text().trimmed();
  if (pdf && file.isEmpty()) {
    ShowError(this, QStringLiteral("Enter the name of the PDF file to print to."));
    return false;
  }
  if (pdf) {
    Printer_->setOutputFileName(file);
    Printer_->setOutputFormat(QPrinter::PdfFormat);
  } else {
    Printer_->setOutputFileName(QString());
    Printer_->setOutputFormat(QPrinter::NativeFormat);
    Printer_->setPrinterName(cbPrinter->currentData().toString());
  }
  const auto id = static_cast<QPageSize::PageSizeId>(cbPaper->currentData().toInt());
  // A custom size carries no dimensions in its id alone, so the printer keeps the size it has.
  if (id != QPageSize::Custom) Printer_->setPageSize(QPageSize(id));
  Printer_->setPageOrientation(rbLandscape->isChecked() ? QPageLayout::Landscape : QPageLayout::Portrait);
  return true;
}

void TPrinterSetupDialog::accept() {
  if (!Apply()) return;
  // Tells Execute the choice is already written, so it is not applied a second time.
  Applied_ = true;
  QDialog::accept();
}

bool TPrinterSetupDialog::Execute() {
  // Cleared first so an earlier run's accept does not count for this one.
  Applied_ = false;
  Fill();
  if (RunPrintingDialog(*this) != QDialog::Accepted) return false;
  // Confirmed without accept(): the choice is applied here, and false comes back when Apply
  // refuses it.
  return Applied_ || Apply();
}
