// The shared acquisition window without a driver: the commands' plain rules and the status panels.
#include <gtest/gtest.h>

#include <QAction>
#include <QLabel>
#include <QLocale>
#include <QToolButton>

#include "grabber/kelMultiCam.h"
#include "ui/UAcquireFormBase.h"
#include "ui/qt_test_app.h"

namespace {

// ---- the commands' plain rules ------------------------------------------------------------------------------

TEST(AcquireRules, BayerModeFollowsTheDriverPatternCode) {
  const int expected[][2] = {{1, 2}, {2, 1}, {3, 4}, {4, 3}, {0, 0}, {-1, 0}, {5, 0}};
  for (auto [code, mode] : expected) EXPECT_EQ(BayerModeFromPattern(code), mode) << code;
  for (int stored : {-1, 5, 7, 255}) EXPECT_EQ(ClampBayerMode(stored), 0) << stored;
  for (int stored = 0; stored <= 4; ++stored) EXPECT_EQ(ClampBayerMode(stored), stored);
}

TEST(AcquireRules, FrameRateHasOneDecimalWhateverTheLocale) {
  TestApp();
  const QLocale before;
  QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
  EXPECT_EQ(FrameRateText(25, 2.0), "FPS: 12.5");
  EXPECT_EQ(FrameRateText(1, 1.25), "FPS: 0.8");
  EXPECT_EQ(FrameRateText(30000, 1.0), "FPS: 30000.0");  // no group separators either
  QLocale::setDefault(before);
}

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
    EXPECT_STREQ(c.Caption, r.name) << r.type;
    EXPECT_EQ(c.GainOffset, r.gain) << r.type;
    EXPECT_EQ(c.VideoFilter, r.video) << r.type;
    EXPECT_EQ(c.Trigger, r.trigger) << r.type;
  }
}

TEST(AcquireRules, SettleTimeAndCommandKeys) {
  EXPECT_EQ(StopSettleMs(10000), 105);
  EXPECT_EQ(StopSettleMs(99), 5);
  EXPECT_EQ(StopSettleMs(-50000), 5);  // never a negative sleep
  EXPECT_TRUE(IsCommandKey(Qt::Key_R, Qt::ControlModifier));
  EXPECT_TRUE(IsCommandKey(Qt::Key_X, Qt::ControlModifier));
  EXPECT_FALSE(IsCommandKey(Qt::Key_S, Qt::ControlModifier | Qt::ShiftModifier));
  EXPECT_FALSE(IsCommandKey(Qt::Key_P, Qt::ControlModifier | Qt::AltModifier));
  EXPECT_FALSE(IsCommandKey(Qt::Key_S, Qt::NoModifier));
  EXPECT_FALSE(IsCommandKey(Qt::Key_Q, Qt::ControlModifier));
}

// The shared form keeps all five panels; the status counters count into panels 1 to 3.
TEST(AcquireForm, StatusCountersFillTheirPanels) {
  TestApp();
  TAcquireFormBase form;
  ASSERT_EQ(form.StatusPanels.size(), 5u);
  form.kelMultiCamOverrun(0, 0, 0);
  form.kelMultiCamOverrun(0, 0, 0);
  form.kelMultiCamOverrun(3, 0, 0);  // another surface: a violated one
  form.kelMultiCamTrigViolate(0, 0, 0);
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
