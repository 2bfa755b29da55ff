// Lumora, the capture application: binds the frame-grabber driver and the camera library, then runs the
// main window. There is no command-line handling.
#include <QApplication>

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
  // Before anything reads settings: they live under the capture application's root key.
  SetDeliverable(TKelDeliverable::CaptureApplication);
  ImageFileMgr();
  InitMultiCamUnit();
  InitSvsApiUnit();

  TLumoraApplication app(argc, argv);
  // The title of the message boxes, shared with the data source. Not the toolkit's display name: the window
  // system would add that to every window's caption ("Lumora: Expert — Brisvane").
  SetApplicationTitle(QStringLiteral("Brisvane"));
  QApplication::setApplicationName(QStringLiteral("Lumora"));
  QApplication::setOrganizationName(QStringLiteral("Kelbrook"));

  TFormMain form;
  // A logout ends the program through its Exit command: nothing the user set is lost.
  TTerminationSignals termination([&form](int) { ExitOnRequest(form); });
  form.show();
  return app.exec();
}
