// Shared pieces of the data-source tests: a private file-system home for each test program, an application
// identity, and a source driven through its entry point with the window double.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <system_error>

#include "twain/fake_window.h"
#include "twain/kelTWAINDSEntry.h"
#include "twain/kelTWAINDSLayer.h"

namespace twtest {

// A fresh directory for this test program, with the XDG homes pointed into it so the source's files (trace
// log, transfer file) stay out of the user's own. It goes when the program ends (not when a forked child
// does), so that test runs leave nothing behind.
inline const std::string& TestHome() {
  static const pid_t owner = getpid();
  static const std::string home = [] {
    char pattern[] = "/tmp/kel-twain-test-XXXXXX";
    const char* dir = mkdtemp(pattern);
    std::string d = dir ? dir : "/tmp";
    setenv("XDG_STATE_HOME", (d + "/state").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (d + "/config").c_str(), 1);
    unsetenv("BRISVANE_LOG");
    unsetenv("BRISVANE_INI");
    return d;
  }();
  // Registered after the name exists, so it runs before the name is destroyed.
  static const bool removed = home != "/tmp" && std::atexit([] {
    std::error_code ec;
    if (getpid() == owner) std::filesystem::remove_all(home, ec);
  }) == 0;
  (void)removed;
  return home;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline TW_IDENTITY MakeIdentity(TW_UINT32 id, const char* product) {
  TW_IDENTITY identity{};
  identity.Id = id;
  identity.Version.MajorNum = 2;
  identity.ProtocolMajor = 2;
  identity.ProtocolMinor = 4;
  identity.SupportedGroups = DG_CONTROL | DG_IMAGE;
  std::strncpy(identity.ProductName, product, sizeof identity.ProductName - 1);
  std::strncpy(identity.Manufacturer, "Tester", sizeof identity.Manufacturer - 1);
  return identity;
}

// A data source with the window double, driven as an application and a manager would drive it.
class SourceFixture : public ::testing::Test {
 public:
  void SetUp() override {
    TestHome();
    Source = std::make_unique<TTWAINSource>(&Ui);
  }
  void TearDown() override {
    Source.reset();
    World.Pump();
  }

  TW_UINT16 Call(TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, void* data, TW_IDENTITY* origin) {
    return SourceEntry(Source.get(), origin, dg, dat, msg, data);
  }
  TW_UINT16 Call(TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, void* data) { return Call(dg, dat, msg, data, &App); }

  TW_UINT16 Status() {
    TW_STATUS status{0xFFFF, 0xFFFF};
    EXPECT_EQ(Call(DG_CONTROL, DAT_STATUS, MSG_GET, &status), TWRC_SUCCESS);
    return status.ConditionCode;
  }

  TW_UINT16 Open() {
    TW_IDENTITY assigned = Source->Identity;
    assigned.Id = SourceId;
    return Call(DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, &assigned);
  }
  TW_UINT16 Close() {
    TW_IDENTITY self = Source->Identity;
    return Call(DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, &self);
  }
  TW_UINT16 Enable(bool showUI) {
    TW_USERINTERFACE ui{static_cast<TW_BOOL>(showUI ? 1 : 0), 0, nullptr};
    return Call(DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS, &ui);
  }
  TW_UINT16 Disable() {
    TW_USERINTERFACE ui{};
    return Call(DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, &ui);
  }
  // Brings a fresh source to TWAIN state 3, 4, 5 or 6 the way an application would.
  void ReachState(int state) {
    if (state >= 4) {
      ASSERT_EQ(Open(), TWRC_SUCCESS);
    }
    if (state == 5) {
      ASSERT_EQ(Enable(true), TWRC_SUCCESS);
    }
    if (state == 6) {
      ASSERT_EQ(Enable(false), TWRC_SUCCESS);
      World.Pump();  // the exit road runs from the event loop
    }
    ASSERT_EQ(Source->State, state * 100);
  }

  // Capability helpers: the answer handle of a get (the caller frees it), or the return code of a set.
  TW_UINT16 GetCap(TW_UINT16 msg, TW_UINT16 cap, TW_CAPABILITY& out, TW_UINT16 conType = TWON_DONTCARE16) {
    out = TW_CAPABILITY{cap, conType, nullptr};
    return Call(DG_CONTROL, DAT_CAPABILITY, msg, &out);
  }

  static constexpr TW_UINT32 SourceId = 0x2A;
  FakeWorld World;
  FakeUserInterface Ui{World};
  std::unique_ptr<TTWAINSource> Source;
  TW_IDENTITY App = MakeIdentity(7, "Test Application");
};

}  // namespace twtest
