// Print set-up: the print queues plus "PDF file…" with its file name, the paper size and the
// orientation, written to the platform printer's QPrinter when confirmed.
#pragma once

#include <QDialog>

class QComboBox;
class QLineEdit;
class QPrinter;
class QPushButton;
class QRadioButton;
class QToolButton;

class TPrinterSetupDialog : public QDialog {
  Q_OBJECT

 public:
  // Printer null: the platform printer's QPrinter.
  explicit TPrinterSetupDialog(QWidget* Parent = nullptr, QPrinter* Printer = nullptr);

  // Shows the dialog (through RunPrintingDialog) filled from the printer; on OK writes the choice to the
  // printer and returns true. A PDF choice without a file name is refused with a message and the dialog
  // stays open (or, when a runner confirmed it without accept(), Execute returns false).
  bool Execute();
  // Writes the dialog's choice to the printer; false (and a message) when it is incomplete.
  bool Apply();

  // The printer list's entry that stands for PDF output (the last one).
  int PdfIndex() const;

  QComboBox* cbPrinter;
  QLineEdit* edFileName;
  QToolButton* btnBrowse;
  QComboBox* cbPaper;
  QRadioButton* rbPortrait;
  QRadioButton* rbLandscape;
  QPushButton* btnOK;
  QPushButton* btnCancel;

 public:
  void accept() override;

 private:
  void Fill();
  void UpdateFileField();
  QPrinter* Printer_;
  bool Applied_ = false;
};
