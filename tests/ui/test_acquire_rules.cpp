// The shared acquisition window without a driver: the commands' plain rules and the status panels.
#include <gtest/gtest.h>

#include <QAction>
#include <QLabel>
#include <QLocale>
#include <QToolButton>
#include <optional>
#include <string>
#include <tuple>

#include "grabber/kelMultiCam.h"
#include "platform/registry.h"
#include "ui/UAcquireFormBase.h"
#include "ui/kelWindowSettings.h"
#include "ui/qt_test_app.h"

namespace {

// ---- the commands' plain rules ------------------------------------------------------------------------------

TEST(AcquireRules, BayerModeFollowsTheDriverPatternCode) {
  // Pairs of driver pattern code and expected Bayer mode. Codes 1 to 4 swap within their pair (1
  // and 2, 3 and 4), and 0 or any code outside 1 to 4 gives mode 0.
  const int expected[][2] = {{1, 2}, {2, 1}, {3, 4}, {4, 3}, {0, 0}, {-1, 0}, {5, 0}};
  for (auto [code, mode] : expected) EXPECT_EQ(BayerModeFromPattern(code), mode) << code;
  // A stored mode outside 0 to 4 reads as 0, not as the nearer end: 5 gives 0, not 4. Values
  // inside the range pass through unchanged, as the next loop checks.
  for (int stored : {-1, 5, 7, 255}) EXPECT_EQ(ClampBayerMode(stored), 0) << stored;
  for (int stored = 0; stored <= 4; ++stored) EXPECT_EQ(ClampBayerMode(stored), stored);
}

TEST(AcquireRules, FrameRateHasOneDecimalWhateverTheLocale) {
  // Makes sure the one shared QApplication exists before the test touches Qt's locale.
  TestApp();
  // A default-constructed QLocale holds the current default, so it can be put back at the end.
  // Otherwise later tests in the same process would format under German rules. EXPECT failures do
  // not return early, so the restore always runs.
  const QLocale before;
  // German writes a decimal comma and groups with dots, so these expectations fail if
  // FrameRateText formats through the default locale.
  QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
  // The rate is frames over seconds with one decimal. 25 / 2.0 gives 12.5, and 1 / 1.25 gives 0.8.
  EXPECT_EQ(FrameRateText(25, 2.0), "FPS: 12.5");
  EXPECT_EQ(FrameRateText(1, 1.25), "FPS: 0.8");
  EXPECT_EQ(FrameRateText(30000, 1.0), "FPS: 30000.0");  // no group separators either
  QLocale::setDefault(before);
}

// Each row holds a board type code, its caption, and whether the gain/offset, video filter and
// trigger items are enabled. Types 6 and -1 expect an empty caption with everything disabled.
TEST(AcquireRules, BoardCaptionsAndTheItemsTheyEnable) {
  struct Row {
    int32_t type;
    const char* name;
    bool gain, video, trigger;
  } rows[] = {{1, "Multi", false, false, false},  {2, "Multi Plus", false, false, false},
              {3, "Multi Express", false, false, false}, {4, "Gamma", true, true, true},
              {5, "Alpha", true, true, true},       {7, "Value", false, false, true},
              {8, "Expert", false, false, true},    {6, "", false, false, false},
              {-1, "", false, false, false}};
  for (const Row& r : rows) {
    const TBoardTypeTraits& c = BoardTypeTraits(r.type);
    // EXPECT_STREQ treats a null pointer and "" as different, so an unknown type's caption must be
    // an empty string, not null.
    EXPECT_STREQ(c.Caption, r.name) << r.type;
    EXPECT_EQ(c.GainOffset, r.gain) << r.type;
    EXPECT_EQ(c.VideoFilter, r.video) << r.type;
    EXPECT_EQ(c.Trigger, r.trigger) << r.type;
  }
}

TEST(AcquireRules, SettleTimeAndCommandKeys) {
  // The expected values fit 5 plus the argument's whole hundreds: 10000 gives 100 + 5 = 105, and
  // 99 gives 0 + 5. There is a floor of 5, so -50000 also gives 5.
  EXPECT_EQ(StopSettleMs(10000), 105);
  EXPECT_EQ(StopSettleMs(99), 5);
  EXPECT_EQ(StopSettleMs(-50000), 5);  // never a negative sleep
  // Only Ctrl alone with a command letter counts. Adding Shift or Alt, dropping Ctrl, or using a
  // letter outside the set (Q) does not.
  EXPECT_TRUE(IsCommandKey(Qt::Key_R, Qt::ControlModifier));
  EXPECT_TRUE(IsCommandKey(Qt::Key_X, Qt::ControlModifier));
  EXPECT_FALSE(IsCommandKey(Qt::Key_S, Qt::ControlModifier | Qt::ShiftModifier));
  EXPECT_FALSE(IsCommandKey(Qt::Key_P, Qt::ControlModifier | Qt::AltModifier));
  EXPECT_FALSE(IsCommandKey(Qt::Key_S, Qt::NoModifier));
  EXPECT_FALSE(IsCommandKey(Qt::Key_Q, Qt::ControlModifier));
}

// The shared form keeps all five panels; the status counters count into panels 1 to 3.
// ---- the values under the root key ------------------------------------------------------------------------

// A scratch key emptied first, named by the test: CTest runs the cases of one executable at once, in one store.
void OpenScratchKey(TRegIniFile& Reg) {
  // The running test's name becomes the section, so cases that CTest runs at the same time each
  // write their own subkey of the shared store.
  const std::string section = testing::UnitTest::GetInstance()->current_test_info()->name();
  // Creating the root first gives EraseSection a key to work in. An ASSERT inside a void helper
  // returns only from the helper, so the caller goes on after a failure.
  ASSERT_TRUE(Reg.OpenKey("SOFTWARE\\KelbrookTest\\", true));
  // Erasing drops whatever an earlier run of this same test left, so "missing" values really are
  // missing.
  Reg.EraseSection(section);
  ASSERT_TRUE(Reg.OpenKey("SOFTWARE\\KelbrookTest\\" + section + "\\", true));
}

// Each value by its stored section and name (written here by hand, not by the table), with what a store without
// it reads.
TEST(WindowSettings, NamesAndDefaults) {
  TRegIniFile reg(HKEY_LOCAL_MACHINE);
  OpenScratchKey(reg);
  // Loading from the freshly emptied key gives the values a store without any entries reads as.
  TWindowSettings empty;
  empty.Load(reg);
  const TWindowSettings defaults;
  EXPECT_EQ(std::tuple(empty.Left, empty.Top, empty.Width, empty.Height), std::tuple(10, 10, 640, 480));
  EXPECT_EQ(std::tuple(empty.Bayer, empty.Path, empty.Filter), std::tuple(0, std::string(), 20));
  // The right and bottom edges are optional, so "absent" stays distinct from 0.
  EXPECT_EQ(std::tuple(empty.AOILeft, empty.AOITop, empty.AOIRight, empty.AOIBottom),
            std::tuple(0, 0, std::optional<int32_t>(), std::optional<int32_t>()))
      << "a missing right or bottom edge is the picture's";
  EXPECT_FALSE(empty.LiveOnEnter || empty.ExitOnSnap);

  const struct {
    const char* Section;
    const char* Name;
    const char* Stored;
  } rows[] = {{"window", "left", "-20"}, {"window", "top", "30"},  {"window", "width", "800"},
              {"window", "height", "600"}, {"", "Bayer", "3"},      {"", "Path", "/tmp/shots"},
              {"", "Filter", "4"},        {"AOI", "Left", "1"},     {"AOI", "Top", "2"},
              {"AOI", "Right", "33"},     {"AOI", "Bottom", "44"}, {"AOI", "LoE", "1"},
              {"AOI", "EoS", "1"}};
  // The strings are written by hand, so the expected names are checked independently of the
  // settings table.
  for (const auto& row : rows) reg.WriteString(row.Section, row.Name, row.Stored);
  TWindowSettings read;
  read.Load(reg);
  EXPECT_EQ(std::tuple(read.Left, read.Top, read.Width, read.Height), std::tuple(-20, 30, 800, 600));
  EXPECT_EQ(std::tuple(read.Bayer, read.Path, read.Filter), std::tuple(3, std::string("/tmp/shots"), 4));
  EXPECT_EQ(std::tuple(read.AOILeft, read.AOITop, read.AOIRight, read.AOIBottom),
            std::tuple(1, 2, std::optional<int32_t>(33), std::optional<int32_t>(44)));
  EXPECT_TRUE(read.LiveOnEnter && read.ExitOnSnap);

  // A value that is no number reads as its default; an edge, as none.
  for (const char* name : {"width", "left"}) reg.WriteString("window", name, "wide");
  // A non-numeric edge must read as absent (std::nullopt), not as 0 or a default.
  reg.WriteString("AOI", "Right", "x");
  TWindowSettings bad;
  bad.Load(reg);
  // With the stored values unreadable, width and left fall back to the default-constructed
  // object's 640 and 10.
  EXPECT_EQ(std::tuple(bad.Width, bad.Left, bad.AOIRight), std::tuple(defaults.Width, defaults.Left, std::optional<int32_t>()));
}

// A command writes only the values it names, and what is written reads back the same.
TEST(WindowSettings, WrittenByNameAndReadBack) {
  TRegIniFile reg(HKEY_LOCAL_MACHINE);
  OpenScratchKey(reg);
  TWindowSettings chosen;
  chosen.Path = "/home/user/Pictures";
  chosen.Filter = 7;
  chosen.Bayer = 2;
  // Save takes a bit mask of values. Only kPath and kFilter are set, so Bayer and the whole window
  // section must stay unwritten.
  chosen.Save(reg, TWindowSettings::kPath | TWindowSettings::kFilter);
  EXPECT_EQ(reg.ReadString("", "Path", "?"), "/home/user/Pictures");
  EXPECT_EQ(reg.ReadInteger("", "Filter", 0), 7);
  EXPECT_FALSE(reg.ValueExists("", "Bayer")) << "a value the command did not name is not written";
  EXPECT_FALSE(reg.KeyExists("window"));

  TWindowSettings all;
  all.Left = -5;
  all.Top = 6;
  all.Width = 700;
  all.Height = 500;
  all.Bayer = 4;
  all.Path = "/srv/x";
  all.Filter = 3;
  all.AOILeft = 8;
  all.AOITop = 9;
  all.AOIRight = 100;
  all.AOIBottom = 90;
  all.LiveOnEnter = true;
  all.ExitOnSnap = true;
  // ~0u sets every bit of the mask, so every value is written before the round trip.
  all.Save(reg, ~0u);
  TWindowSettings back;
  back.Load(reg);
  EXPECT_EQ(std::tuple(back.Left, back.Top, back.Width, back.Height, back.Bayer, back.Path, back.Filter),
            std::tuple(-5, 6, 700, 500, 4, std::string("/srv/x"), 3));
  EXPECT_EQ(std::tuple(back.AOILeft, back.AOITop, back.AOIRight, back.AOIBottom, back.LiveOnEnter, back.ExitOnSnap),
            std::tuple(8, 9, std::optional<int32_t>(100), std::optional<int32_t>(90), true, true));
  EXPECT_EQ(reg.ReadString("AOI", "LoE", "?"), "1") << "Booleans are stored as 1 and 0";
}

TEST(AcquireForm, StatusCountersFillTheirPanels) {
  TestApp();
  TAcquireFormBase form;
  ASSERT_EQ(form.StatusPanels.size(), 5u);
  // Two overruns on surface 0 count as overruns. The call with first argument 3 is expected in the
  // surface-violated panel instead.
  form.kelMultiCamOverrun(0, 0, 0);
  form.kelMultiCamOverrun(0, 0, 0);
  form.kelMultiCamOverrun(3, 0, 0);  // another surface: a violated one
  form.kelMultiCamTrigViolate(0, 0, 0);
  // Panel 0 shows no count, and panel 4 stays empty.
  EXPECT_EQ(form.StatusPanel(0)->text(), "Frames:");
  EXPECT_EQ(form.StatusPanel(1)->text(), "Overrun: 2");
  EXPECT_EQ(form.StatusPanel(2)->text(), "Surface violated: 1");
  EXPECT_EQ(form.StatusPanel(3)->text(), "Trigger violation: 1");
  EXPECT_EQ(form.StatusPanel(4)->text(), "");
  EXPECT_EQ(form.windowTitle(), "Lumora");
  EXPECT_EQ(form.ExitItem->text(), "E&xit");
  EXPECT_EQ(form.tbExit->toolTip(), "Close Lumora");
}

}  // namespace
