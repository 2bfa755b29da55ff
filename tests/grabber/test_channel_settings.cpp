// A channel's stored settings: the key and the value names as the store holds them (spelled out here, not
// taken from the code under test), the values a command chooses to write, and the defaults a read keeps.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "grabber/MultiCam.h"
#include "grabber/kelChannelSettings.h"
#include "platform/registry.h"

namespace fs = std::filesystem;

namespace {

// Each test gets its own store folder. mkdtemp replaces the XXXXXX with a unique suffix, and the
// registry layer is pointed at that folder through the environment, so no test sees another test's
// keys.
class ChannelSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string base = (fs::temp_directory_path() / "kelchan-XXXXXX").string();
    // mkdtemp writes the chosen name into the buffer it is given, so base holds the real folder
    // name afterwards.
    ASSERT_NE(::mkdtemp(base.data()), nullptr);
    dir_ = base;
    ::setenv("KELBROOK_REGISTRY_DIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    // Tests switch the deliverable. Setting the data source again keeps the next test's keys under
    // the default root.
    SetDeliverable(TKelDeliverable::DataSource);
    // The error_code overload of remove_all keeps a failed removal from throwing inside TearDown.
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  // Saves Values of Settings into the channel's key, made first.
  static void SaveInto(const std::string& Key, const TChannelSettings& Settings, unsigned Values) {
    TRegIniFile reg(HKEY_LOCAL_MACHINE);
    // Passing true creates the key, so Save always writes into an existing key. A failed ASSERT
    // here returns only from SaveInto, not from the calling test.
    ASSERT_TRUE(reg.OpenKey(Key, true));
    Settings.Save(reg, Values);
  }
  fs::path dir_;
};

TEST_F(ChannelSettings, KeyFollowsTheDeliverableBoardAndChannel) {
  // The key is the deliverable's root followed by the board and the channel, each ending in a
  // backslash.
  EXPECT_EQ(ChannelSettingsKey(0, 10), "\\SOFTWARE\\Kelbrook\\Brisvane\\0\\10\\");
  SetDeliverable(TKelDeliverable::CaptureApplication);
  EXPECT_EQ(ChannelSettingsKey(3, 24), "\\SOFTWARE\\Kelbrook\\Lumora\\3\\24\\");
}

TEST_F(ChannelSettings, SavedValuesAreStoredUnderTheirNames) {
  TChannelSettings s;
  s.AutoSave = true;
  // 2^32 + 7 does not fit in 32 bits. The expected stored text "7" shows that only the low 32 bits
  // are kept.
  s.AutoIndex = (int64_t{1} << 32) + 7;  // stored as a 32-bit integer
  s.AutoPath = "/pictures/run/";
  s.AutoPrefix = "Part";
  s.BayerMode = 3;
  // The mask picks what Save writes. kAutoSaveDialog covers the four auto-save values (see the
  // next test) and kBayerMode adds BayerMode, so all five are stored.
  SaveInto("\\SOFTWARE\\Kelbrook\\Brisvane\\1\\11\\", s, TChannelSettings::kAutoSaveDialog | TChannelSettings::kBayerMode);

  TRegIniFile reg(HKEY_LOCAL_MACHINE);
  ASSERT_TRUE(reg.OpenKey("\\SOFTWARE\\Kelbrook\\Brisvane\\1\\11", false));
  EXPECT_EQ(reg.ReadString("", "AutoSave", "?"), "1");
  EXPECT_EQ(reg.ReadString("", "AutoIndex", "?"), "7");
  EXPECT_EQ(reg.ReadString("", "AutoPath", "?"), "/pictures/run/");
  EXPECT_EQ(reg.ReadString("", "AutoPrefix", "?"), "Part");
  EXPECT_EQ(reg.ReadString("", "BayerMode", "?"), "3");
}

TEST_F(ChannelSettings, SaveWritesOnlyTheChosenValues) {
  const char* names[] = {"AutoSave", "AutoIndex", "AutoPath", "AutoPrefix", "BayerMode"};
  const struct {
    unsigned values;
    bool written[5];
    const char* why;
  } cases[] = {
      {TChannelSettings::kAutoSaveDialog, {true, true, true, true, false}, "the auto-save dialog"},
      {TChannelSettings::kAutoSave | TChannelSettings::kAutoIndex | TChannelSettings::kBayerMode,
       {true, true, false, false, true}, "a capture window that closes"},
      {TChannelSettings::kBayerMode, {false, false, false, false, true}, "one value"},
      {0, {false, false, false, false, false}, "nothing"},
  };
  // Each case writes into a channel of its own, numbered 1 to 4, so values written by an earlier
  // case cannot pass as written by this one.
  int channel = 0;
  for (const auto& c : cases) {
    const std::string key = "\\SOFTWARE\\Kelbrook\\Brisvane\\0\\" + std::to_string(++channel) + "\\";
    // Default settings are enough here, because the test only checks whether each value exists.
    SaveInto(key, TChannelSettings{}, c.values);
    TRegIniFile reg(HKEY_LOCAL_MACHINE);
    ASSERT_TRUE(reg.OpenKey(key, false));
    for (int i = 0; i < 5; ++i) EXPECT_EQ(reg.ValueExists("", names[i]), c.written[i]) << c.why << ": " << names[i];
  }
}

TEST_F(ChannelSettings, LoadReadsStoredValuesAndKeepsTheCallersDefaultsForTheOthers) {
  {
    TRegIniFile reg(HKEY_LOCAL_MACHINE);
    ASSERT_TRUE(reg.OpenKey("\\SOFTWARE\\Kelbrook\\Brisvane\\0\\10\\", true));
    reg.WriteString("", "AutoIndex", "-5");
    reg.WriteString("", "AutoPrefix", "Shot");
    reg.WriteString("", "BayerMode", "9");  // taken as stored: the windows clamp it
  }
  TChannelSettings s;
  s.AutoSave = true;
  s.AutoPath = "/default/";
  // Load succeeds because the channel's key exists. It parses the negative AutoIndex. AutoSave and
  // AutoPath were never stored, so the caller's values for them must survive.
  ASSERT_TRUE(s.Load(0, 10));
  EXPECT_TRUE(s.AutoSave);
  EXPECT_EQ(s.AutoIndex, -5);
  EXPECT_EQ(s.AutoPath, "/default/");
  EXPECT_EQ(s.AutoPrefix, "Shot");
  EXPECT_EQ(s.BayerMode, 9);
}

TEST_F(ChannelSettings, AChannelWithoutAKeyReadsNothingAndMakesNoKey) {
  TChannelSettings s;
  s.AutoPath = "/default/";
  s.AutoIndex = 42;
  // Load reports false when the channel has no key, leaves the caller's values alone, and must not
  // create the key while reading.
  EXPECT_FALSE(s.Load(2, 12));
  EXPECT_EQ(s.AutoPath, "/default/");
  EXPECT_EQ(s.AutoIndex, 42);
  TRegIniFile reg(HKEY_LOCAL_MACHINE);
  EXPECT_FALSE(reg.KeyExists("\\SOFTWARE\\Kelbrook\\Brisvane\\2\\12"));
}

}  // namespace
