// Shows the data source's acquisition window on the simulated driver, goes live and quits after a while:
// a way to look at the window as a user would (run it under a virtual display and take a screenshot).
//
//   show_source [seconds] [camera file] [Bayer mode 0..4]
//
// The settings go to a temporary registry unless KELBROOK_REGISTRY_DIR is set.
#include <QApplication>
#include <QTemporaryDir>
#include <QTimer>
#include <QToolButton>
#include <cstdlib>
#include <string>

#include "brisvane/UFormSource.h"
#include "grabber/kelMultiCam.h"
#include "grabber/MultiCam.h"
#include "platform/registry.h"
#include "ui/uWindowServices.h"

int main(int argc, char** argv) {
  QTemporaryDir registry;
  if (std::getenv("KELBROOK_REGISTRY_DIR") == nullptr)
    setenv("KELBROOK_REGISTRY_DIR", registry.path().toLocal8Bit().constData(), 1);
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
  const std::string camera = argc > 2 ? argv[2] : "KBC640B.CAM";
  const int bayer = argc > 3 ? std::atoi(argv[3]) : 2;

  // The built-in simulated machine's first board (an Expert) opens channel M on the camera at start.
  TRegIniFile reg(HKEY_LOCAL_MACHINE);
  if (reg.OpenKey(SettingsRootKey() + "0\\10", true)) {
    reg.WriteInteger("", "Channel", static_cast<int32_t>(0x800AFFFF));
    reg.WriteString("", "ConfigPath", camera);
    reg.WriteBool("", "AutoCreate", true);
  }
  if (reg.OpenKey(SettingsRootKey(), true)) reg.WriteInteger("", "Bayer", bayer);

  QApplication app(argc, argv);
  SetApplicationTitle(QStringLiteral("Brisvane"));
  auto* window = new TFormSource;
  window->SetUIVisible(true);
  QTimer::singleShot(300, window, [window] { window->LiveItemClick(window->LiveItem); });
  QTimer::singleShot(seconds * 1000, window, [window] {
    window->SetUIVisible(false);
    window->CloseAction = caFree;
    window->Close();
    QApplication::quit();
  });
  return app.exec();
}
