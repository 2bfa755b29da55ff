#include "app/TerminationSignals.h"

#include <QApplication>
#include <QDialog>
#include <QPointer>
#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>
#include <csignal>
#include <iterator>
#include <fcntl.h>
#include <unistd.h>

#include "app/UFormMain.h"
#include "ui/uWindowServices.h"

namespace {

constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};
// The pipe's ends; the handler writes into the second.
int signalPipe[2] = {-1, -1};
struct sigaction previousActions[std::size(kSignals)];

extern "C" void OnTerminationSignal(int Signal) {
  const int savedErrno = errno;
  const unsigned char number = static_cast<unsigned char>(Signal);
  // A full pipe already holds a request: nothing is lost by dropping this one.
  [[maybe_unused]] const ssize_t written = ::write(signalPipe[1], &number, 1);
  errno = savedErrno;
}

}  // namespace

TTerminationSignals::TTerminationSignals(std::function<void(int)> OnRequest, QObject* Parent)
    : QObject(Parent), OnRequest_(std::move(OnRequest)) {
  if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    signalPipe[0] = signalPipe[1] = -1;
    return;  // the default actions stay: the program still ends, without storing
  }
  Notifier_ = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, this);
  connect(Notifier_, &QSocketNotifier::activated, this, [this] { ReadSignals(); });
  struct sigaction action {};
  action.sa_handler = OnTerminationSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (size_t i = 0; i < std::size(kSignals); ++i) sigaction(kSignals[i], &action, &previousActions[i]);
}

TTerminationSignals::~TTerminationSignals() {
  if (!Notifier_) return;
  for (size_t i = 0; i < std::size(kSignals); ++i) sigaction(kSignals[i], &previousActions[i], nullptr);
  delete Notifier_;
  ::close(signalPipe[0]);
  ::close(signalPipe[1]);
  signalPipe[0] = signalPipe[1] = -1;
}

void TTerminationSignals::ReadSignals() {
  unsigned char numbers[16];
  for (;;) {
    const ssize_t count = ::read(signalPipe[0], numbers, sizeof numbers);
    if (count <= 0) return;
    for (ssize_t i = 0; i < count; ++i)
      if (OnRequest_) OnRequest_(numbers[i]);
  }
}

void ExitOnRequest(TFormMain& Form) {
  // A modal window's own loop is still on the stack: it is cancelled, and Exit runs once it has returned.
  if (QWidget* modal = QApplication::activeModalWidget()) {
    if (auto* dialog = qobject_cast<QDialog*>(modal))
      dialog->reject();
    else
      modal->close();
    QPointer<TFormMain> form = &Form;
    QTimer::singleShot(0, &Form, [form] {
      if (form) ExitOnRequest(*form);
    });
    return;
  }
  Guarded(&Form, [&Form] { Form.ExitItemClick(); });
}
