#include "app/LumoraStart.h"

#include <QApplication>
#include <QGuiApplication>
#include <cstdlib>
#include <string_view>

#include "ui/uWindowServices.h"

namespace {

bool EnvSet(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0';
}

// The toolkit's own option Name ("-platform", also written "--platform") is on the command line.
bool HasToolkitOption(int argc, char** argv, std::string_view name) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.starts_with("--")) arg.remove_prefix(1);
    if (arg == name) return true;
  }
  return false;
}

bool PlatformChosen(int argc, char** argv) {
  return EnvSet("QT_QPA_PLATFORM") || HasToolkitOption(argc, argv, "-platform");
}

}  // namespace

namespace lumora {

TStartRequest ReadCommandLine(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") return TStartRequest::Help;
    if (arg == "--version" || arg == "-v") return TStartRequest::Version;
  }
  return TStartRequest::Run;
}

std::string HelpText() {
  return "Usage: lumora [options]\n"
         "Lumora captures live and still pictures from the frame grabber's camera channels, one window per\n"
         "channel. It needs a desktop session (an X11 or Wayland display).\n"
         "\n"
         "Options:\n"
         "  -h, --help     Shows this help and exits.\n"
         "  -v, --version  Shows the version and exits.\n"
         "The toolkit's options (-platform, -display, ...) are passed on to it.\n"
         "\n"
         "Environment:\n"
         "  KELBROOK_DEBUG         when set, the trace goes to the standard error output\n"
         "  KELBROOK_REGISTRY_DIR  the settings folder (default $XDG_CONFIG_HOME/kelbrook, ~/.config/kelbrook)\n";
}

std::string VersionText() { return "Lumora " KEL_VERSION "\n"; }

std::string PlatformsToTry(int argc, char** argv) {
  if (PlatformChosen(argc, argv) || EnvSet("WAYLAND_DISPLAY")) return {};
  if (EnvSet("DISPLAY") || HasToolkitOption(argc, argv, "-display")) return "xcb;offscreen";
  return {};
}

std::string NoDisplayReason(int argc, char** argv) {
  if (PlatformChosen(argc, argv) || EnvSet("WAYLAND_DISPLAY") || EnvSet("DISPLAY") ||
      HasToolkitOption(argc, argv, "-display"))
    return {};
  return "no display: start Lumora from a desktop session (without one: xvfb-run -a lumora)";
}

QIcon LumoraIcon() {
  QIcon icon;
  for (int size : {16, 22, 24, 32, 48, 64, 128, 256})
    icon.addFile(QStringLiteral(":/lumora/icons/lumora-%1.png").arg(size), QSize(size, size));
  return icon;
}

}  // namespace lumora

// The icons are compiled into a static library: their registration must be asked for by name, outside any
// namespace.
static void InitLumoraResources() { Q_INIT_RESOURCE(lumora); }

namespace lumora {

void SetLumoraIdentity() {
  InitLumoraResources();
  QApplication::setApplicationName(QStringLiteral("Lumora"));
  QApplication::setApplicationVersion(QStringLiteral(KEL_VERSION));
  QApplication::setOrganizationName(QStringLiteral("Kelbrook"));
  // Ties the windows to the installed desktop entry (and its icon) where the window system asks for it.
  QGuiApplication::setDesktopFileName(QStringLiteral("lumora"));
  // The title of the message boxes. Not the toolkit's display name: the window system would add that to every
  // window's caption ("Lumora: Expert — Lumora").
  SetApplicationTitle(QStringLiteral("Lumora"));
  // Every window without an icon of its own shows the application's: dialogs, boxes, the child windows' title
  // bars.
  QApplication::setWindowIcon(LumoraIcon());
}

}  // namespace lumora
