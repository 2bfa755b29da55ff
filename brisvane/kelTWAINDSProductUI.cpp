// The product module's window binding: the real acquisition window on the host's thread.
//
// The source runs inside processes it does not know. A Qt host already owns the one QApplication and runs its
// loop on the thread that calls the source; a host without a toolkit has neither, and may never run a loop at
// all. So the application object is the host's when there is one, else made here at the first opening (on the
// calling thread, never at load time) and kept for the life of the process. The toolkit aborts the process when
// none of the platforms it is given starts, so the source always names the offscreen platform last: without any
// display it is the only one tried, and a display that does not answer (a stale DISPLAY, a server gone away)
// falls back to it instead of killing the host.
#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QGuiApplication>
#include <QEventLoop>
#include <QThread>
#include <QTimer>
#include <QToolTip>
#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brisvane/UFormSource.h"
#include "twain/kelTWAINDSWindow.h"
#include "ui/uWindowServices.h"

namespace {

// Message boxes where nobody can see them: nothing waits for a click that cannot come. Each is answered at once
// with its default button, and its text is kept for the source's trace.
class TUnseenMessageBoxes : public TMessageBoxes {
 public:
  QMessageBox::StandardButton Show(QWidget*, const TMessageRequest& Request) override {
    Texts.push_back(Request.Text.toStdString());
    return UnattendedAnswer(Request);
  }
  std::vector<std::string> Texts;
};

bool EnvSet(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0';
}

class TProductUserInterface : public TDsUserInterface {
 public:
  TDsWindow* CreateWindow() override {
    if (!EnsureApplication()) return nullptr;
    return new TFormSource();
  }

  void DisposeWindow(TDsWindow* Window) override {
    // After the host's application object is gone (process exit) no widget may be touched any more.
    if (OnOwnThread()) delete Window;
  }

  void ProcessEvents() override {
    if (OnOwnThread()) QCoreApplication::processEvents();
  }

  void CancelHint() override {
    if (OnOwnThread()) QToolTip::hideText();
  }

  // The one rule: a loop of the host runs on this thread exactly when an event loop is entered here. A host
  // that calls from inside its loop's handlers is at level 1 or more; one that never runs a loop is at 0.
  bool HostLoopRunning() override { return OnOwnThread() && QThread::currentThread()->loopLevel() > 0; }

  bool RunLocalLoop(const std::function<bool()>& Done, int TimeoutMs) override {
    if (Done()) return true;
    if (!OnOwnThread()) return false;
    const auto start = std::chrono::steady_clock::now();
    auto expired = [&] {
      return TimeoutMs >= 0 &&
             std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(TimeoutMs);
    };
    QEventLoop loop;
    // The session ends inside some event handler (the user's click, the frame, the exit road); the loop looks
    // for that between events.
    QTimer check;
    check.setInterval(10);
    QObject::connect(&check, &QTimer::timeout, &loop, [&] {
      if (Done() || expired()) loop.quit();
    });
    check.start();
    loop.exec();
    // A window deleted during the session must really go: with no loop of the host nothing else would.
    if (!HostLoopRunning()) QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return Done();
  }

  bool CanShowWindows() override { return !Offscreen_; }

  std::vector<std::string> TakeUnseenMessages() override { return std::exchange(UnseenBoxes_.Texts, {}); }

 private:
  static bool OnOwnThread() {
    QCoreApplication* app = QCoreApplication::instance();
    return app != nullptr && app->thread() == QThread::currentThread();
  }

  bool EnsureApplication() {
    if (QCoreApplication* app = QCoreApplication::instance()) {
      // A host's console application cannot carry windows, nor one that runs on another thread.
      return qobject_cast<QApplication*>(app) != nullptr && app->thread() == QThread::currentThread();
    }
    static std::string platforms = PlatformsToTry();
    static int argc = 3;
    static char name[] = "Brisvane", platformOption[] = "-platform";
    static char* argv[] = {name, platformOption, platforms.data(), nullptr};
    new QApplication(argc, argv);  // kept for the life of the process, like the module itself
    // Offscreen although a display was asked for: nobody can see the windows. A host that chose the offscreen
    // platform itself means to drive the windows there.
    Offscreen_ = QGuiApplication::platformName() == QLatin1String("offscreen") && !OffscreenChosenByHost();
    if (Offscreen_) SetMessageBoxes(&UnseenBoxes_);
    return true;
  }

  static bool OffscreenChosenByHost() {
    const char* chosen = std::getenv("QT_QPA_PLATFORM");
    return chosen != nullptr && std::string_view(chosen).find("offscreen") != std::string_view::npos;
  }

  // The toolkit's platforms in the order to try, always ending with the offscreen one.
  static std::string PlatformsToTry() {
    const char* chosen = std::getenv("QT_QPA_PLATFORM");
    if (chosen != nullptr && *chosen != '\0')
      return OffscreenChosenByHost() ? std::string(chosen) : std::string(chosen) + ";offscreen";
    std::string list;
    if (EnvSet("WAYLAND_DISPLAY")) list += "wayland;";
    if (EnvSet("DISPLAY")) list += "xcb;";
    return list + "offscreen";
  }

  bool Offscreen_ = false;
  TUnseenMessageBoxes UnseenBoxes_;
};

}  // namespace

TDsUserInterface& ModuleUserInterface() {
  // Never destroyed: the source may still use it while the process ends.
  static TProductUserInterface* ui = new TProductUserInterface();
  return *ui;
}
