// The process's one printer: a device the page printer draws on, its capabilities in the terms the page
// geometry uses, and the dialogs that choose it. The real device wraps a QPrinter (a print queue or a
// PDF file); tests install a device of their own.
//
// A machine counts as having a printer when the QPrinter names a print queue, or when it writes a PDF
// file whose name has been chosen; otherwise every query that needs the printer raises EPrinter.
#pragma once

#include <QString>
#include <functional>
#include <memory>

#include "platform/exceptions.h"
#include "ui/kelPrintLayout.h"

class QDialog;
class QPainter;
class QPrinter;
class QWidget;

// The printer is missing or refused a request.
class EPrinter : public Exception {
 public:
  using Exception::Exception;
};

// Message of the EPrinter raised when neither a print queue nor a PDF file is chosen.
QString NoPrinterMessage();

class TkelPrinterDevice {
 public:
  virtual ~TkelPrinterDevice() = default;

  virtual bool HasPrinter() const = 0;
  // Raise EPrinter without a printer.
  virtual TkelPrinterCaps Caps() const = 0;
  virtual int Copies() const = 0;
  virtual bool CollateCopies() const = 0;
  virtual TPrinterOrientation Orientation() const = 0;
  virtual QString Title() const = 0;
  // Setters store the value even without a printer.
  virtual void SetCopies(int Value) = 0;
  virtual void SetOrientation(TPrinterOrientation Value) = 0;
  virtual void SetTitle(const QString& Value) = 0;

  // The document: BeginDoc raises EPrinter when the job cannot start. Between BeginDoc and EndDoc or
  // Abort the device is printing and Canvas paints on the current sheet (origin at the printable area).
  virtual void BeginDoc() = 0;
  virtual void NewPage() = 0;
  virtual void EndDoc() = 0;
  // Ends the job without its output: a print queue drops it, a PDF file is removed.
  virtual void Abort() = 0;
  virtual bool Printing() const = 0;
  virtual QPainter& Canvas() = 0;
  // Whether the output is a file, which a cancelled job must not leave behind.
  virtual bool WritesFile() const { return false; }

  // The QPrinter behind the device, for the print and set-up dialogs; null for devices without one.
  virtual QPrinter* QtPrinter() { return nullptr; }
};

// A device on a QPrinter (not owned). The printer's page margins are kept at the paper's minimum
// margins, so that the printable area is what the queue can print and a PDF page is printable to its
// edges.
class TkelQtPrinterDevice : public TkelPrinterDevice {
 public:
  explicit TkelQtPrinterDevice(QPrinter& Printer);
  ~TkelQtPrinterDevice() override;

  bool HasPrinter() const override;
  TkelPrinterCaps Caps() const override;
  int Copies() const override;
  bool CollateCopies() const override;
  TPrinterOrientation Orientation() const override;
  QString Title() const override;
  void SetCopies(int Value) override;
  void SetOrientation(TPrinterOrientation Value) override;
  void SetTitle(const QString& Value) override;
  void BeginDoc() override;
  void NewPage() override;
  void EndDoc() override;
  void Abort() override;
  bool Printing() const override { return Painter_ != nullptr; }
  QPainter& Canvas() override;
  bool WritesFile() const override;
  QPrinter* QtPrinter() override { return &Printer_; }

 private:
  void RequirePrinter() const;
  QPrinter& Printer_;
  std::unique_ptr<QPainter> Painter_;
};

// Whether a QPrinter counts as a printer: a named queue, or PDF output with a file name.
bool QtPrinterIsUsable(const QPrinter& Printer);

// The process's printer device: a TkelQtPrinterDevice on one high-resolution QPrinter, made on first use
// (after the QApplication), unless a device was installed.
TkelPrinterDevice& PlatformPrinter();
// Installs Device (not owned; null: back to the process's own) and returns the one it replaces.
TkelPrinterDevice* SetPlatformPrinter(TkelPrinterDevice* Device);

// ---- dialogs ------------------------------------------------------------------------------------------

// Runs a modal dialog of the printing windows and returns its result; the default runner calls exec().
// Tests install a runner that fills the dialog and returns QDialog::Accepted or Rejected at once.
using TkelDialogRunner = std::function<int(QDialog&)>;
int RunPrintingDialog(QDialog& Dialog);
TkelDialogRunner SetPrintingDialogRunner(TkelDialogRunner Runner);

// The print dialog on the platform printer's QPrinter (page ranges, selection and current page off);
// true when the user confirmed. Afterwards PlatformPrinter().Copies() and CollateCopies() hold the
// user's choice, which the caller hands to TkelPrinter::SetCopies and SetCollate. Without a QPrinter
// behind the platform device it returns true and changes nothing.
bool ExecutePrintDialog(QWidget* Parent);
