// TDialogFactory: the one place through which the acquisition windows run the dialogs their commands open.
//
// API:
//   DialogFactory()                       the service in use (a default one that really runs the dialogs)
//   SetDialogFactory(f)                   installs f (null: the default) and returns the one it replaces
//   Execute(Dialog)                       runs a modal dialog; QDialog::Accepted or QDialog::Rejected
//   Show(Window)                          shows a modeless window (raised and activated)
//   OpenHelpFile(Path)                    opens a local help file with the desktop's viewer
//   NotAvailable(Parent, What)            tells the user that a window is not part of this build
//
// Handlers create their dialogs themselves (on the stack or in a unique_ptr, so an exception frees them)
// and hand them here to be run. Tests install TScriptedDialogs, which never enters a nested event loop:
// it records each dialog and answers from a script that may fill the dialog's fields first. The printing
// windows run through RunPrintingDialog (ui/kelPrinterDevice.h), which TScriptedDialogs answers too; the
// save dialog and the compression window have their own scripts (TkelSaveDialogScript,
// TFormFileCompressScript).
#pragma once

#include <QString>
#include <functional>
#include <map>
#include <vector>

class QDialog;
class QWidget;

class TDialogFactory {
 public:
  virtual ~TDialogFactory() = default;
  // Runs Dialog modally; the default calls exec().
  virtual int Execute(QDialog& Dialog);
  // Shows a modeless window and brings it to the front.
  virtual void Show(QWidget& Window);
  // Opens an existing local file with the desktop's viewer; false when nothing could open it.
  virtual bool OpenHelpFile(const QString& Path);
  // A window this build does not carry: an information box that says so.
  virtual void NotAvailable(QWidget* Parent, const QString& What);
};

TDialogFactory& DialogFactory();
TDialogFactory* SetDialogFactory(TDialogFactory* Factory);

// For tests: installs itself while it lives, also as the runner of the printing windows (print dialog,
// printer set-up, print preview). Each executed dialog is recorded by its class name; the answer comes
// from Answers[class name] (which may fill the dialog), else from DefaultAnswer, else Rejected. Modeless
// windows are recorded and shown without activation.
class TScriptedDialogs : public TDialogFactory {
 public:
  using TAnswer = std::function<int(QDialog&)>;

  TScriptedDialogs();
  ~TScriptedDialogs() override;
  TScriptedDialogs(const TScriptedDialogs&) = delete;
  TScriptedDialogs& operator=(const TScriptedDialogs&) = delete;

  int Execute(QDialog& Dialog) override;
  void Show(QWidget& Window) override;
  bool OpenHelpFile(const QString& Path) override;
  void NotAvailable(QWidget* Parent, const QString& What) override;

  std::map<QString, TAnswer> Answers;
  TAnswer DefaultAnswer;
  std::vector<QString> Executed;
  std::vector<QString> Shown;
  std::vector<QString> HelpFiles;
  std::vector<QString> Missing;

 private:
  TDialogFactory* Previous_;
  std::function<int(QDialog&)> PreviousPrintingRunner_;
};
