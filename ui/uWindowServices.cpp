/*
 * Routes every message box through a replaceable TMessageBoxes service: the Show… and AskQuestion
 * helpers build a TMessageRequest titled with ApplicationTitle and hand it to MessageBoxes(),
 * which returns the installed service or a default one that runs a real QMessageBox.
 * TRecordedMessageBoxes installs itself for its lifetime, so nested recorders must end in reverse
 * order to restore each other. The beep handler and marker recorder live in function-local statics
 * that SetBeep and SetDebugMarkerRecorder swap, returning the previous one. The rest supplies the
 * exception guard's error box, the wait cursor and the standard OK and Cancel buttons.
 */
#include "uWindowServices.h"

#include <QApplication>
#include <QDialog>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QPushButton>

#include "platform/debugout.h"

// ---- message boxes ----------------------------------------------------------------------------------------

QMessageBox::StandardButton TMessageBoxes::Show(QWidget* Parent, const TMessageRequest& Request) {
  QMessageBox box(Request.Icon, Request.Title, Request.Text, Request.Buttons, Parent);
  if (Request.DefaultButton != QMessageBox::NoButton) box.setDefaultButton(Request.DefaultButton);
  // Captions go only to buttons the box actually has; a caption for a button it does not offer is
  // ignored.
  for (const auto& [button, text] : Request.ButtonTexts)
    if (QAbstractButton* shown = box.button(button)) shown->setText(text);
  // Plain text, so message text that looks like markup is shown as typed.
  box.setTextFormat(Qt::PlainText);
  return static_cast<QMessageBox::StandardButton>(box.exec());
}

namespace {

TMessageBoxes& DefaultBoxes() {
  static TMessageBoxes boxes;
  return boxes;
}

// Null means no service installed, and MessageBoxes() falls back to the default one.
TMessageBoxes* currentBoxes = nullptr;

std::function<void()>& BeepHandler() {
  static std::function<void()> handler;
  return handler;
}

std::function<void(std::string_view)>& MarkerRecorder() {
  static std::function<void(std::string_view)> recorder;
  return recorder;
}

// The title SetApplicationTitle gave, empty until then.
QString& GivenTitle() {
  static QString title;
  return title;
}

}  // namespace

TMessageBoxes& MessageBoxes() { return currentBoxes ? *currentBoxes : DefaultBoxes(); }

// Returns the replaced service so the caller can put it back; null restores the default.
TMessageBoxes* SetMessageBoxes(TMessageBoxes* Service) {
  TMessageBoxes* previous = currentBoxes;
  currentBoxes = Service;
  return previous;
}

QString ApplicationTitle() {
  if (!GivenTitle().isEmpty()) return GivenTitle();
  // Only a QGuiApplication has a display name; a bare QCoreApplication gives its application name
  // instead.
  return qobject_cast<QGuiApplication*>(QCoreApplication::instance()) ? QGuiApplication::applicationDisplayName()
                                                                      : QCoreApplication::applicationName();
}

void SetApplicationTitle(const QString& Title) { GivenTitle() = Title; }

void ShowMessage(QWidget* Parent, const QString& Text) { ShowMessage(Parent, Text, ApplicationTitle()); }

void ShowMessage(QWidget* Parent, const QString& Text, const QString& Title) {
  MessageBoxes().Show(Parent, {QMessageBox::Information, Title, Text, QMessageBox::Ok, QMessageBox::Ok, {}});
}

void ShowWarning(QWidget* Parent, const QString& Text) {
  MessageBoxes().Show(Parent, {QMessageBox::Warning, ApplicationTitle(), Text, QMessageBox::Ok, QMessageBox::Ok, {}});
}

void ShowError(QWidget* Parent, const QString& Text) {
  MessageBoxes().Show(Parent, {QMessageBox::Critical, ApplicationTitle(), Text, QMessageBox::Ok, QMessageBox::Ok, {}});
}

QMessageBox::StandardButton AskQuestion(QWidget* Parent, const QString& Text, QMessageBox::StandardButtons Buttons,
                                        QMessageBox::StandardButton DefaultButton, TButtonTexts ButtonTexts) {
  return MessageBoxes().Show(Parent,
                             {QMessageBox::Question, ApplicationTitle(), Text, Buttons, DefaultButton, std::move(ButtonTexts)});
}

// Installing in the initializer keeps the replaced service in Previous_, which the destructor
// reinstates.
TRecordedMessageBoxes::TRecordedMessageBoxes() : Previous_(SetMessageBoxes(this)) {}

TRecordedMessageBoxes::~TRecordedMessageBoxes() { SetMessageBoxes(Previous_); }

QMessageBox::StandardButton TRecordedMessageBoxes::Show(QWidget*, const TMessageRequest& Request) {
  // Every request is recorded, whether answered from the script or not.
  Shown.push_back(Request);
  if (!Answers.empty()) {
    // Scripted answers are used in the order they were queued, one per box.
    const QMessageBox::StandardButton answer = Answers.front();
    Answers.pop_front();
    return answer;
  }
  return UnattendedAnswer(Request);
}

QMessageBox::StandardButton UnattendedAnswer(const TMessageRequest& Request) {
  if (Request.DefaultButton != QMessageBox::NoButton) return Request.DefaultButton;
  // Scans the flags from the lowest up, so the first button is the lowest flag value, not the
  // order on screen: Yes | No with no default answers Yes.
  for (unsigned bit = QMessageBox::FirstButton; bit <= QMessageBox::LastButton; bit <<= 1)
    if (Request.Buttons & bit) return static_cast<QMessageBox::StandardButton>(bit);
  // A request offering no buttons gets NoButton.
  return QMessageBox::NoButton;
}

// ---- the handler guard ------------------------------------------------------------------------------------

void ShowCurrentException(QWidget* Parent) noexcept {
  try {
    QString text;
    try {
      // Rethrows the exception being handled to tell its kind, which is why the caller must be
      // inside a catch block.
      throw;
    } catch (const std::exception& e) {
      text = QString::fromUtf8(e.what());
    } catch (...) {
      text = QStringLiteral("An unexpected error occurred.");
    }
    ShowError(Parent, text);
  } catch (...) {
    // Showing the message failed as well (no memory, no display): nothing more can be done here.
    OutputDebugString("An error could not be shown.");
  }
}

// ---- busy cursor ------------------------------------------------------------------------------------------

TBusyCursor::TBusyCursor() : Active_(qobject_cast<QGuiApplication*>(QCoreApplication::instance()) != nullptr) {
  // Only a GUI application has a cursor to override; Active_ remembers whether one was set so the
  // destructor restores only that one, each instance undoing one level of the override stack.
  if (Active_) QGuiApplication::setOverrideCursor(Qt::WaitCursor);
}

TBusyCursor::~TBusyCursor() {
  if (Active_) QGuiApplication::restoreOverrideCursor();
}

// ---- beep -------------------------------------------------------------------------------------------------

void Beep() {
  // An installed handler replaces the platform beep; without one only a widget application beeps,
  // anything else stays silent.
  if (BeepHandler())
    BeepHandler()();
  else if (qobject_cast<QApplication*>(QCoreApplication::instance()))
    QApplication::beep();
}

std::function<void()> SetBeep(std::function<void()> Handler) { return std::exchange(BeepHandler(), std::move(Handler)); }

// ---- debugger-output markers ------------------------------------------------------------------------------

void DebugMarker(std::string_view Line) {
  // Written to the debugger output first, then passed to the recorder if one is installed.
  OutputDebugString(Line);
  if (MarkerRecorder()) MarkerRecorder()(Line);
}

std::function<void(std::string_view)> SetDebugMarkerRecorder(std::function<void(std::string_view)> Recorder) {
  return std::exchange(MarkerRecorder(), std::move(Recorder));
}

TDebugMarkerScope::TDebugMarkerScope(std::string Name) : Name_(std::move(Name)) { DebugMarker(Name_ + " - Begin"); }

TDebugMarkerScope::~TDebugMarkerScope() {
  // A destructor must not throw, so a failure to write the End marker is dropped.
  try {
    DebugMarker(Name_ + " - End");
  } catch (...) {
  }
}

// ---- OK and Cancel ----------------------------------------------------------------------------------------

void MakeOkCancelButtons(QWidget* Dialog, QPushButton*& OK, QPushButton*& Cancel) {
  OK = new QPushButton(QStringLiteral("&OK"), Dialog);
  OK->setObjectName(QStringLiteral("btnOK"));
  // Default, so Enter in the dialog presses OK.
  OK->setDefault(true);
  Cancel = new QPushButton(QStringLiteral("&Cancel"), Dialog);
  Cancel->setObjectName(QStringLiteral("btnCancel"));
}

void MakeAcceptRejectButtons(QDialog* Dialog, QPushButton*& OK, QPushButton*& Cancel) {
  MakeOkCancelButtons(Dialog, OK, Cancel);
  QObject::connect(OK, &QPushButton::clicked, Dialog, &QDialog::accept);
  QObject::connect(Cancel, &QPushButton::clicked, Dialog, &QDialog::reject);
}

QHBoxLayout* OkCancelRow(QPushButton* OK, QPushButton* Cancel) {
  auto* row = new QHBoxLayout;
  // The stretch comes first and pushes both buttons to the right end.
  row->addStretch();
  row->addWidget(OK);
  row->addWidget(Cancel);
  return row;
}
