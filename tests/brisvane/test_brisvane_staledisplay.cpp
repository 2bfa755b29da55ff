// Brisvane.ds in a host whose DISPLAY names an X server that does not answer (a stale DISPLAY from a remote login,
// a server that went away): the toolkit must not abort the host. The source finds that the display does not
// answer and goes the way of a machine without a display: offscreen, acquiring without the window.
#include <sys/stat.h>

#include "brisvane/brisvane_host.h"

namespace {

// A display number no X server uses here: neither its socket nor its lock file exists.
std::string FreeDisplay() {
  struct stat st {};
  for (int n = 57; n < 1000; ++n) {
    const std::string socket = "/tmp/.X11-unix/X" + std::to_string(n), lock = "/tmp/.X" + std::to_string(n) + "-lock";
    if (::stat(socket.c_str(), &st) != 0 && ::stat(lock.c_str(), &st) != 0) return ":" + std::to_string(n);
  }
  return {};
}

TEST(StaleDisplay, ADisplayThatDoesNotAnswerIsNoDisplay) {
  twtest::TestHome();
  const std::string display = FreeDisplay();
  ASSERT_FALSE(display.empty());
  setenv("DISPLAY", display.c_str(), 1);
  unsetenv("WAYLAND_DISPLAY");
  unsetenv("QT_QPA_PLATFORM");
  const std::string log = twtest::TestHome() + "/staledisplay.log";
  setenv("BRISVANE_LOG", log.c_str(), 1);
  host::ListenToManager();
  host::UseCamera("KBM640.cam", 0);
  host::Source ds;
  ASSERT_NO_FATAL_FAILURE(host::ExpectAcquisitionWithoutAnyWindow(ds));
  EXPECT_NE(twtest::ReadFile(log).find("No display: acquiring without the user interface\n"), std::string::npos);
  FakeDsm_SetHook(nullptr);
}

}  // namespace
