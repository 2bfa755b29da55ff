// Brisvane.ds in a host on a machine without any display: the source must never let the toolkit abort the
// host. It makes its application object offscreen, and a request for the user interface, which no one could
// ever answer, becomes an acquisition without it, answered TWRC_CHECKSTATUS and said so in the trace.
#include "twain/brisvane_host.h"

namespace {

using host::Notices;

TEST(NoDisplay, TheWindowIsAskedForAndTheImageComesWithoutIt) {
  twtest::TestHome();
  // No display of any kind, as on a server or in a service; the test runner's own choice is taken back too.
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  unsetenv("QT_QPA_PLATFORM");
  const std::string log = twtest::TestHome() + "/nodisplay.log";
  setenv("BRISVANE_LOG", log.c_str(), 1);
  host::ListenToManager();
  host::UseCamera("KBM640.cam", 0);
  host::Source ds;
  ASSERT_NE(ds.Entry, nullptr) << dlerror();
  ASSERT_EQ(ds.Open(), TWRC_SUCCESS);
  ASSERT_NE(QGuiApplication::instance(), nullptr);
  EXPECT_EQ(QGuiApplication::platformName(), QStringLiteral("offscreen"));
  ASSERT_EQ(ds.Enable(true), TWRC_CHECKSTATUS);
  ASSERT_EQ(Notices(), std::vector<TW_UINT16>{MSG_XFERREADY});
  EXPECT_FALSE(host::SourceWindow()->isVisible());
  ASSERT_NO_FATAL_FAILURE(host::ExpectNativeMonoFrame(ds));
  ds.Finish();
  EXPECT_NE(twtest::ReadFile(log).find("EnableDS\nNo display: acquiring without the user interface\n"),
            std::string::npos);
  FakeDsm_SetHook(nullptr);
}

}  // namespace
