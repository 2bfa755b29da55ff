// Requests to end Lumora from outside (SIGTERM at a desktop logout or from a service manager, SIGINT, SIGHUP):
// Lumora closes through its Exit command, so everything the user set is stored. The signal handler only
// writes the signal's number into a pipe; the event loop reads it and runs the request there.
#pragma once

#include <QObject>

#include <functional>

class QSocketNotifier;
class TFormMain;

class TTerminationSignals : public QObject {
 public:
  // Installs handlers for SIGTERM, SIGINT and SIGHUP. OnRequest runs from the event loop, once for each
  // signal received. One such object at a time.
  explicit TTerminationSignals(std::function<void(int Signal)> OnRequest, QObject* Parent = nullptr);
  // Puts the previous handlers back.
  ~TTerminationSignals() override;
  TTerminationSignals(const TTerminationSignals&) = delete;
  TTerminationSignals& operator=(const TTerminationSignals&) = delete;

 private:
  void ReadSignals();

  std::function<void(int)> OnRequest_;
  QSocketNotifier* Notifier_ = nullptr;
};

// Ends Lumora as its Exit command does: modal windows still open are cancelled first (from the event loop,
// once each has returned), then Exit runs.
void ExitOnRequest(TFormMain& Form);
