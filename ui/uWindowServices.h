// Conventions every window and dialog shares: message boxes behind a service that tests can script,
// the guard that turns an exception leaving a handler into a message box, the busy cursor, the beep,
// and the begin and end markers on the debugger output.
#pragma once

#include <QMessageBox>
#include <QPointer>
#include <QString>
#include <deque>
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class QDialog;
class QHBoxLayout;
class QPushButton;
class QWidget;

// ---- message boxes ----------------------------------------------------------------------------------------

// Captions of their own for some buttons of a box: the standard button's meaning, the caption of the choice.
using TButtonTexts = std::vector<std::pair<QMessageBox::StandardButton, QString>>;

struct TMessageRequest {
  QMessageBox::Icon Icon = QMessageBox::Information;
  QString Title;
  QString Text;
  QMessageBox::StandardButtons Buttons = QMessageBox::Ok;
  QMessageBox::StandardButton DefaultButton = QMessageBox::NoButton;
  TButtonTexts ButtonTexts;
};

// Shows message boxes; the default one runs a modal QMessageBox and returns the button pressed.
class TMessageBoxes {
 public:
  virtual ~TMessageBoxes() = default;
  virtual QMessageBox::StandardButton Show(QWidget* Parent, const TMessageRequest& Request);
};

// The button a box answers when nobody presses one: its default button, else the first it offers.
QMessageBox::StandardButton UnattendedAnswer(const TMessageRequest& Request);

// The service in use.
TMessageBoxes& MessageBoxes();
// Installs Service (null: the default one) and returns the one it replaces.
TMessageBoxes* SetMessageBoxes(TMessageBoxes* Service);

// The application's title, which titles its message boxes: the one set, else the toolkit's application name.
// It is kept apart from the toolkit's display name, which the window system would add to every caption.
QString ApplicationTitle();
void SetApplicationTitle(const QString& Title);

// An information box with OK, titled with the application's title (or Title when given).
void ShowMessage(QWidget* Parent, const QString& Text);
void ShowMessage(QWidget* Parent, const QString& Text, const QString& Title);
// A warning box with OK, titled with the application's title: something the user asked for was not done.
void ShowWarning(QWidget* Parent, const QString& Text);
// An error box with OK, titled with the application's title.
void ShowError(QWidget* Parent, const QString& Text);
// A question box; returns the button pressed (Escape gives the escape button Qt picks).
QMessageBox::StandardButton AskQuestion(QWidget* Parent, const QString& Text, QMessageBox::StandardButtons Buttons,
                                        QMessageBox::StandardButton DefaultButton, TButtonTexts ButtonTexts = {});

// For tests: records every box and answers from a script (else with the default button, else the first
// of the buttons offered). Installs itself while it lives.
class TRecordedMessageBoxes : public TMessageBoxes {
 public:
  TRecordedMessageBoxes();
  ~TRecordedMessageBoxes() override;
  QMessageBox::StandardButton Show(QWidget* Parent, const TMessageRequest& Request) override;

  std::vector<TMessageRequest> Shown;
  std::deque<QMessageBox::StandardButton> Answers;

 private:
  TMessageBoxes* Previous_;
};

// ---- the handler guard ------------------------------------------------------------------------------------

// Shows the message of the exception being handled (call inside a catch block).
void ShowCurrentException(QWidget* Parent) noexcept;

// Runs Handler; an exception that leaves it is shown in an error box instead of crossing the event loop.
template <class Fn>
void Guarded(QWidget* Parent, Fn&& Handler) noexcept {
  try {
    std::forward<Fn>(Handler)();
  } catch (...) {
    ShowCurrentException(Parent);
  }
}

// Wraps a handler for QObject::connect: Guarded(Parent, Handler(args...)). Parent may go away first.
template <class Fn>
auto GuardedHandler(QWidget* Parent, Fn Handler) {
  return [parent = QPointer<QWidget>(Parent), handler = std::move(Handler)](auto&&... args) {
    Guarded(parent.data(), [&] { handler(std::forward<decltype(args)>(args)...); });
  };
}

// ---- busy cursor ------------------------------------------------------------------------------------------

// Shows the wait cursor while it lives; the cursor is back as it was however the scope is left.
class TBusyCursor {
 public:
  TBusyCursor();
  ~TBusyCursor();
  TBusyCursor(const TBusyCursor&) = delete;
  TBusyCursor& operator=(const TBusyCursor&) = delete;

 private:
  bool Active_;
};

// ---- beep -------------------------------------------------------------------------------------------------

// The default beep of the platform; tests install a counter.
void Beep();
std::function<void()> SetBeep(std::function<void()> Handler);

// ---- debugger-output markers ------------------------------------------------------------------------------

// One line on the debugger output (and to the recorder, when one is installed).
void DebugMarker(std::string_view Line);
// For tests: receives every marker line; returns the previous recorder.
std::function<void(std::string_view)> SetDebugMarkerRecorder(std::function<void(std::string_view)> Recorder);

// Writes "<Name> - Begin" now and "<Name> - End" when the scope is left.
class TDebugMarkerScope {
 public:
  explicit TDebugMarkerScope(std::string Name);
  ~TDebugMarkerScope();
  TDebugMarkerScope(const TDebugMarkerScope&) = delete;
  TDebugMarkerScope& operator=(const TDebugMarkerScope&) = delete;

 private:
  std::string Name_;
};

// ---- OK and Cancel ----------------------------------------------------------------------------------------

// A dialog's "&OK" (the default button) and "&Cancel", named after their members; the caller connects them.
void MakeOkCancelButtons(QWidget* Dialog, QPushButton*& OK, QPushButton*& Cancel);
// The same, with OK accepting the dialog and Cancel rejecting it.
void MakeAcceptRejectButtons(QDialog* Dialog, QPushButton*& OK, QPushButton*& Cancel);
// OK and Cancel at the right of a row, for the foot of a dialog.
QHBoxLayout* OkCancelRow(QPushButton* OK, QPushButton* Cancel);
