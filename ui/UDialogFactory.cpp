/*
 * Implements the dialog service and its scripted test double. DialogFactory returns the installed
 * factory, or a function-local default when none is installed. SetDialogFactory swaps a single
 * pointer and hands back the old one. TScriptedDialogs installs itself and a printing-dialog
 * runner on construction and restores both on destruction, so nested instances unwind like a
 * stack.
 */
#include "ui/UDialogFactory.h"

#include <QDesktopServices>
#include <QDialog>
#include <QFileInfo>
#include <QUrl>
#include <QWidget>

#include "ui/kelPrinterDevice.h"
#include "ui/uWindowServices.h"

namespace {
// Null selects the function-local default in DialogFactory.
TDialogFactory* Installed = nullptr;
}

int TDialogFactory::Execute(QDialog& Dialog) { return Dialog.exec(); }

void TDialogFactory::Show(QWidget& Window) {
  Window.show();
  Window.raise();
  Window.activateWindow();
}

bool TDialogFactory::OpenHelpFile(const QString& Path) {
  // Only an existing local file, and never through a command line.
  if (!QFileInfo(Path).isFile()) return false;
  return QDesktopServices::openUrl(QUrl::fromLocalFile(Path));
}

void TDialogFactory::NotAvailable(QWidget* Parent, const QString& What) {
  ShowMessage(Parent, QStringLiteral("%1 is not available in this build.").arg(What));
}

TDialogFactory& DialogFactory() {
  static TDialogFactory standard;
  return Installed != nullptr ? *Installed : standard;
}

TDialogFactory* SetDialogFactory(TDialogFactory* Factory) {
  TDialogFactory* previous = Installed;
  Installed = Factory;
  return previous;
}

// ---- scripted --------------------------------------------------------------------------------------------

TScriptedDialogs::TScriptedDialogs()
    : Previous_(SetDialogFactory(this)),
      PreviousPrintingRunner_(SetPrintingDialogRunner([this](QDialog& Dialog) { return Execute(Dialog); })) {}

// Restores in reverse order of installation; nested scripted instances must be destroyed in
// reverse order of creation for each saved pointer to be the right one.
TScriptedDialogs::~TScriptedDialogs() {
  SetPrintingDialogRunner(std::move(PreviousPrintingRunner_));
  SetDialogFactory(Previous_);
}

int TScriptedDialogs::Execute(QDialog& Dialog) {
  const QString name = QString::fromLatin1(Dialog.metaObject()->className());
  Executed.push_back(name);
  // The key is the class name of the most derived class that carries Q_OBJECT. An entry that is
  // present but holds an empty function falls through to DefaultAnswer.
  if (auto it = Answers.find(name); it != Answers.end() && it->second) return it->second(Dialog);
  if (DefaultAnswer) return DefaultAnswer(Dialog);
  return QDialog::Rejected;
}

void TScriptedDialogs::Show(QWidget& Window) {
  Shown.push_back(QString::fromLatin1(Window.metaObject()->className()));
  Window.show();
}

bool TScriptedDialogs::OpenHelpFile(const QString& Path) {
  HelpFiles.push_back(Path);
  // Records the path and only reports whether the file exists; nothing is opened.
  return QFileInfo(Path).isFile();
}

void TScriptedDialogs::NotAvailable(QWidget*, const QString& What) { Missing.push_back(What); }
