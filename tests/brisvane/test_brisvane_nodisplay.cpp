// Brisvane.ds in a host on a machine without any display: the source must never let the toolkit abort the
// host, nor wait on a box that nobody can see. It makes its application object offscreen, and a request for
// the user interface, which no one could ever answer, becomes an acquisition without it, answered
// TWRC_CHECKSTATUS and said so in the trace. When nothing can be acquired (no board, no channel chosen), the
// source opens, its messages go to the trace, and enabling fails at once with TWCC_CHECKDEVICEONLINE.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "brisvane/brisvane_host.h"

namespace {

using host::Notices;

// A box shown where nobody can see it would wait for ever: the test then ends with a message instead.
class HangGuard {
 public:
  explicit HangGuard(unsigned seconds) {
    ::signal(SIGALRM, [](int) {
      const char text[] = "the source waited for a user who cannot see it\n";
      [[maybe_unused]] ssize_t n = ::write(2, text, sizeof text - 1);
      ::_exit(3);
    });
    ::alarm(seconds);
  }
  ~HangGuard() { ::alarm(0); }
};

class NoDisplay : public ::testing::Test {
 protected:
  void SetUp() override {
    twtest::TestHome();
    // No display of any kind, as on a server or in a service; the test runner's own choice is taken back too.
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    unsetenv("QT_QPA_PLATFORM");
    setenv("BRISVANE_LOG", Log.c_str(), 1);
    unsetenv("MULTICAM_SIM_CONFIG");
    host::ListenToManager();
    host::UseCamera("KBM640.cam", 0);
  }
  void TearDown() override {
    unsetenv("MULTICAM_SIM_CONFIG");
    FakeDsm_SetHook(nullptr);
  }
  // Opens, and then enabling with and without the user interface fails at once: nothing can be acquired.
  void ExpectNothingCanBeAcquired(const std::string& why) {
    HangGuard guard(60);
    host::Source ds;
    ASSERT_NE(ds.Entry, nullptr) << dlerror();
    ASSERT_EQ(ds.Open(), TWRC_SUCCESS) << "the source opens: its capabilities can be negotiated";
    for (bool showUI : {true, false}) {
      SCOPED_TRACE(showUI ? "with the user interface" : "without the user interface");
      ASSERT_EQ(ds.Enable(showUI), TWRC_FAILURE);
      EXPECT_EQ(ds.Status(), TWCC_CHECKDEVICEONLINE);
      EXPECT_TRUE(Notices().empty());
    }
    TW_USERINTERFACE ui{};
    EXPECT_EQ(ds.Call(DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, &ui), TWRC_FAILURE) << "still in state 4";
    EXPECT_EQ(ds.Call(DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, &ds.Ds), TWRC_SUCCESS);
    const std::string trace = twtest::ReadFile(Log);
    EXPECT_NE(trace.find("Nothing can be acquired: " + why + "\n"), std::string::npos) << trace;
  }

  const std::string Log = twtest::TestHome() + "/nodisplay.log";
};

TEST_F(NoDisplay, TheWindowIsAskedForAndTheImageComesWithoutIt) {
  host::Source ds;
  ASSERT_NO_FATAL_FAILURE(host::ExpectAcquisitionWithoutAnyWindow(ds));
  EXPECT_NE(twtest::ReadFile(Log).find("EnableDS\nNo display: acquiring without the user interface\n"),
            std::string::npos);
}

// The driver finds no board (as when its library is missing): the window's start-up message goes to the trace.
TEST_F(NoDisplay, WithoutABoardTheMessageGoesToTheTraceAndNothingWaits) {
  const std::string boards = twtest::TestHome() + "/no-boards.conf";
  std::ofstream(boards) << "# a machine without boards\n";
  setenv("MULTICAM_SIM_CONFIG", boards.c_str(), 1);
  ASSERT_NO_FATAL_FAILURE(ExpectNothingCanBeAcquired("Could not find any boards installed!"));
  EXPECT_NE(twtest::ReadFile(Log).find("OpenDS\nNot shown (no display): Could not find any boards installed!\n"),
            std::string::npos);
}

// Two stored channels, the first on a camera whose frames no image can hold: the second acquires, without any
// window, and the failure of the first is told once, in the trace.
TEST_F(NoDisplay, AStoredChannelThatCannotOpenLeavesTheOtherToAcquire) {
  const std::string huge = twtest::TestHome() + "/HUGE.cam";
  std::ofstream(huge) << "Width = 40000\nHeight = 40000\nColorKind = 1\nFrameRate = 30\n";
  {
    TRegIniFile reg(HKEY_LOCAL_MACHINE);
    ASSERT_TRUE(reg.OpenKey(SettingsRootKey() + "0\\10", true));
    reg.WriteString("", "ConfigPath", huge);
    ASSERT_TRUE(reg.OpenKey(SettingsRootKey() + "0\\11", true));
    reg.WriteInteger("", "Channel", static_cast<int32_t>(0x800BFFFF));
    reg.WriteString("", "ConfigPath", "KBM640.cam");
    reg.WriteBool("", "AutoCreate", true);
  }
  HangGuard guard(60);
  host::Source ds;
  ASSERT_NO_FATAL_FAILURE(host::ExpectAcquisitionWithoutAnyWindow(ds));
  const std::string trace = twtest::ReadFile(Log);
  const std::string told = "Not shown (no display): The stored channel M of board 0 (Expert) with the camera file " +
                           huge + " did not open: MC_NO_MORE_RESOURCES\n";
  const size_t at = trace.find(told);
  EXPECT_NE(at, std::string::npos) << trace;
  EXPECT_EQ(trace.find(told, at + 1), std::string::npos) << "told once";
}

// A fresh installation: a board, but no channel chosen yet; only a user in the window could choose one.
TEST_F(NoDisplay, WithoutAChannelTheApplicationLearnsItAtOnce) {
  host::UseNoChannel();
  ASSERT_NO_FATAL_FAILURE(ExpectNothingCanBeAcquired(host::kNoChannel));
}

// A host that ends without closing the source (it gave up after a failure, or returned from main): the source
// is freed while the process ends, and the host still ends normally, opened or with an image waiting.
TEST_F(NoDisplay, AHostThatEndsWithoutClosingTheSourceEndsNormally) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process, as a host's
  for (bool enabled : {false, true}) {
    SCOPED_TRACE(enabled ? "enabled" : "opened");
    EXPECT_EXIT(
        {
          host::Source ds;
          if (ds.Entry == nullptr || ds.Open() != TWRC_SUCCESS) std::_Exit(2);
          if (enabled && ds.Enable(false) != TWRC_SUCCESS) std::_Exit(3);
          std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

}  // namespace
