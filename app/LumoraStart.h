// Lumora's start: what the command line asks before any window, whether a display is there, and the
// program's identity (its name on boxes and windows, its icon, its desktop entry).
#pragma once

#include <QIcon>
#include <string>

namespace lumora {

enum class TStartRequest { Run, Help, Version };

// --help (-h) and --version (-v) are answered without a display; every other argument is the toolkit's.
TStartRequest ReadCommandLine(int argc, char** argv);
std::string HelpText();
std::string VersionText();

// The toolkit's platforms to try, ending with the offscreen one so that an X display that does not answer
// does not abort the program. Empty when the user chose the platform (QT_QPA_PLATFORM, -platform) or a
// Wayland display is there: the toolkit decides then.
std::string PlatformsToTry(int argc, char** argv);

// Why no window can be shown (one line), before the toolkit starts: empty when a display may be reached.
std::string NoDisplayReason(int argc, char** argv);

// The icon of every Lumora window, from the sizes the desktop's icon theme gets.
QIcon LumoraIcon();

// Names the running program Lumora: the toolkit's application and desktop entry names, the title of its
// message boxes and the icon of its windows. The application object must exist.
void SetLumoraIdentity();

}  // namespace lumora
