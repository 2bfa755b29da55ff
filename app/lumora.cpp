// Lumora, the capture application: answers --help and --version, makes sure a display is there, binds the
// frame-grabber driver and the camera library, then runs the main window.
#include <QApplication>
#include <QGuiApplication>
#include <cstdio>
#include <string>
#include <vector>

#include "app/LumoraStart.h"
#include "app/TerminationSignals.h"
#include "app/UFormMain.h"
#include "formats/kelImageFileMgr.h"
#include "grabber/MultiCam.h"
#include "grabber/SVSAPI.h"
#include "ui/uWindowServices.h"

namespace {

// An exception that leaves an event handler is shown in a message box instead of ending the program.
class TLumoraApplication : public QApplication {
 public:
  using QApplication::QApplication;
  bool notify(QObject* Receiver, QEvent* Event) override {
    try {
      return QApplication::notify(Receiver, Event);
    } catch (...) {
      ShowCurrentException(activeWindow());
      return false;
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  switch (lumora::ReadCommandLine(argc, argv)) {
    case lumora::TStartRequest::Help:
      std::fputs(lumora::HelpText().c_str(), stdout);
      return 0;
    case lumora::TStartRequest::Version:
      std::fputs(lumora::VersionText().c_str(), stdout);
      return 0;
    case lumora::TStartRequest::Run:
      break;
  }
  // Without a display the toolkit would abort the program.
  if (const std::string reason = lumora::NoDisplayReason(argc, argv); !reason.empty()) {
    std::fprintf(stderr, "lumora: %s\n", reason.c_str());
    return 1;
  }
  // The platforms to try go first on the command line; the toolkit keeps argc and argv for its life.
  static std::string platforms = lumora::PlatformsToTry(argc, argv);
  static std::vector<char*> args(argv, argv + argc);
  static char platformOption[] = "-platform";
  if (!platforms.empty()) args.insert(args.begin() + 1, {platformOption, platforms.data()});
  static int count = static_cast<int>(args.size());
  args.push_back(nullptr);

  // Before anything reads settings: they live under the capture application's root key.
  SetDeliverable(TKelDeliverable::CaptureApplication);
  ImageFileMgr();
  InitMultiCamUnit();
  InitSvsApiUnit();

  TLumoraApplication app(count, args.data());
  if (!platforms.empty() && QGuiApplication::platformName() == QLatin1String("offscreen")) {
    const QByteArray display = qgetenv("DISPLAY");
    std::fprintf(stderr, "lumora: the display %s does not answer\n", display.isEmpty() ? "given" : display.constData());
    return 1;
  }
  lumora::SetLumoraIdentity();

  TFormMain form;
  // A logout ends the program through its Exit command: nothing the user set is lost.
  TTerminationSignals termination([&form](int) { ExitOnRequest(form); });
  form.show();
  return app.exec();
}
