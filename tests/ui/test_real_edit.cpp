// Real-number edit and spin controls: formatting, parsing, limits and the key filter as tables; typing,
// snapping, stepping, dialog keys, layout and auto-repeat on the widgets.
#include <gtest/gtest.h>

#include <QDialog>
#include <QLocale>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <cmath>

#include "ui/qt_test_app.h"
#include "ui/uWindowServices.h"
#include "ui/ukelIntE.h"

// Each row formats a value with the given decimals and separator. The table fixes the rules:
// halves round away from zero, trailing zeros drop but one decimal stays, there is no exponent
// form and no negative zero. For example, 9.995 at 2 decimals rounds to 10.00 and trims to "10.0".
TEST(RealArithmetic, Format) {
  struct Case {
    long double v;
    int decimals;
    QChar sep;
    const char* expected;
  };
  const Case cases[] = {
      {3.14159L, 2, '.', "3.14"},
      {2.5L, 2, '.', "2.5"},  // trailing zeros go
      {2.0L, 2, '.', "2.0"},  // down to one decimal
      {2.6L, 0, '.', "3"},    // no decimals: no separator
      {0.125L, 2, '.', "0.13"},  // halves away from zero
      {-2.375L, 2, '.', "-2.38"},
      {-0.001L, 2, '.', "0.0"},  // no "-0.0"
      {9.995L, 2, '.', "10.0"},  // carry into a new digit
      {10.0L, 2, ',', "10,0"},   // the locale's separator
      {1234567.891L, 12, '.', "1234567.891"},
      {1e20L, 2, '.', "100000000000000000000.0"},  // never exponent form
      {0.0L, 3, '.', "0.0"},
      {123.456L, 1, '.', "123.5"},
  };
  // The expected text goes into the failure message, so a failing row names itself.
  for (const Case& c : cases) EXPECT_EQ(FormatRealValue(c.v, c.decimals, c.sep), QString(c.expected)) << c.expected;
}

TEST(RealArithmetic, ParseClampAndKeys) {
  struct Parse {
    const char* text;
    QChar sep;
    bool ok;
    long double value;
  };
  // Surrounding spaces and an exponent are read. A lone sign, a second separator, a comma in a "."
  // locale, "inf" and a dangling exponent are refused.
  const Parse parses[] = {
      {"12.5", ',', true, 12.5L},  // "." is read in a "," locale too
      {"12,5", ',', true, 12.5L}, {"-3", '.', true, -3.0L},   {"+4.", '.', true, 4.0L},
      {" 7 ", '.', true, 7.0L},   {"1e3", '.', true, 1000.0L}, {"", '.', false, 0},
      {"-", '.', false, 0},       {"abc", '.', false, 0},      {"1.2.3", '.', false, 0},
      {"1,5", '.', false, 0},     {"inf", '.', false, 0},      {"1e", '.', false, 0},
  };
  for (const Parse& p : parses) {
    // v starts at 0, so a failed parse still leaves it defined; it is compared only when the row
    // expects success.
    long double v = 0;
    EXPECT_EQ(ParseRealValue(p.text, p.sep, v), p.ok) << p.text;
    if (p.ok) {
      EXPECT_EQ(v, p.value) << p.text;
    }
  }

  struct Clamp {
    long double v, min, max, expected;
  };
  // Both limits at 0 mean no limit, so 1e9 passes through. With crossed limits (min 10, max 1), 5
  // becomes 10 and 20 becomes 1, as the last two rows show.
  const Clamp clamps[] = {{5, 1, 10, 5}, {12.5L, 1, 10, 10}, {-1, 1, 10, 1}, {1e9L, 0, 0, 1e9L}, {5, 10, 1, 10}, {20, 10, 1, 1}};
  for (const Clamp& c : clamps) EXPECT_EQ(ClampRealValue(c.v, c.min, c.max), c.expected) << double(c.v);

  struct Key {
    char16_t ch;
    const char* text;
    QChar sep;
    bool accepted;
  };
  // Digits and signs pass. The locale's separator passes once, and the other separator never does.
  // Letters pass nowhere, not even "e", although the parser reads "1e3". Space is refused, and the
  // control codes 8 and 27 pass.
  const Key keys[] = {
      {u'7', "", '.', true},    {u'-', "", '.', true},     {u'+', "1", '.', true},  {u'.', "1", '.', true},
      {u'.', "1.5", '.', false}, {u',', "1", '.', false},  {u',', "1", ',', true},   {u'.', "1,5", ',', false},
      {u'a', "", '.', false},   {u'e', "1", '.', false},   {8, "1", '.', true},     {27, "", '.', true},
      {u' ', "", '.', false},
  };
  // The key is shown as a number in the failure message, because some of the keys tested are
  // control codes.
  for (const Key& k : keys) EXPECT_EQ(RealKeyAccepted(QChar(k.ch), k.text, k.sep), k.accepted) << int(k.ch) << k.text;
}

TEST(RealArithmetic, ButtonLayoutAndMinimumHeight) {
  // For 20 by 25 the up button takes rows 0 to 11 and the down button starts at row 11, so the two
  // share one row: 12 + 14 - 1 = 25. A width of 8 is raised to 15, and 17 splits as 8 + 10 - 1.
  EXPECT_EQ(FitSpinButtons(20, 25), (TSpinButtonLayout{20, 25, QRect(0, 0, 20, 12), QRect(0, 11, 20, 14)}));
  EXPECT_EQ(FitSpinButtons(8, 17), (TSpinButtonLayout{15, 17, QRect(0, 0, 15, 8), QRect(0, 7, 15, 10)}))
      << "at least 15 wide";
  // Both argument orders give the same 25: the larger of the two inputs plus 3 plus 6.
  EXPECT_EQ(RealSpinMinimumHeight(13, 16), 13 + 3 + 6);
  EXPECT_EQ(RealSpinMinimumHeight(16, 13), 16 + 3 + 6);
}

namespace {

class RealEdit : public ::testing::Test {
 protected:
  // TestApp is called once for the suite, before any widget is made.
  static void SetUpTestSuite() { TestApp(); }
  void SetUp() override {
    // Beeps are counted through the swapped-in hook. The previous hook is kept, and TearDown puts
    // it back.
    previousBeep = SetBeep([this] { ++beeps; });
    // Each test starts with "." as the separator. TearDown resets the locale too, so a test that
    // switches to German cannot leak it into the next test.
    QLocale::setDefault(QLocale::c());
  }
  void TearDown() override {
    SetBeep(previousBeep);
    QLocale::setDefault(QLocale::c());
  }
  int beeps = 0;
  std::function<void()> previousBeep;
};

}  // namespace

TEST_F(RealEdit, DefaultsLimitsAndDecimals) {
  TkelRealEdit edit;
  // A new edit shows "1" and keeps 2 decimals.
  EXPECT_EQ(edit.text(), "1");
  EXPECT_EQ(edit.Decimals(), 2);
  edit.SetValue(123456.5L);
  EXPECT_EQ(edit.text(), "123456.5") << "no limits while both are 0";
  // From here on, the separator is ",".
  QLocale::setDefault(QLocale(QLocale::German));
  edit.SetMinValue(1);
  edit.SetMaxValue(10);
  edit.SetValue(12.5L);
  // 12.5 is above the max of 10, so it clamps and shows as "10,0" in the German locale.
  EXPECT_EQ(edit.text(), "10,0");
  // None of these texts parse, and Value then reads 1 for each of them.
  for (const char* t : {"", "-", "+", "abc"}) {
    edit.setText(t);
    EXPECT_EQ(edit.Value(), 1.0L) << t;
  }
  edit.setText("3,5");
  // The request for 15 decimals is capped at 12. The text is not reformatted.
  edit.SetDecimals(15);
  EXPECT_EQ(edit.Decimals(), 12);
  EXPECT_EQ(edit.text(), "3,5") << "too many decimals leave the text alone";
  // At 0 decimals, 3,5 is reformatted to "4": the half rounds away from zero.
  edit.SetDecimals(0);
  EXPECT_EQ(edit.text(), "4");
}

TEST_F(RealEdit, TypingOutOfRangeSnapsAtOnce) {
  TkelRealEdit edit;
  edit.SetMinValue(1);
  edit.SetMaxValue(10);
  // Cleared, so the first key starts on empty text.
  edit.clear();
  QSignalSpy changed(&edit, &TkelRealEdit::OnChange);
  QTest::keyClick(&edit, Qt::Key_1);
  EXPECT_EQ(edit.text(), "1");
  QTest::keyClick(&edit, Qt::Key_5);
  // The "5" makes "15", which is above 10. It is replaced by the max, formatted, within the same
  // keystroke.
  EXPECT_EQ(edit.text(), "10.0") << "15 snaps as the 5 is typed";
  EXPECT_EQ(changed.count(), 3) << "typed 1, typed 5, snapped";
  // "10.0" already holds a ".", so the second separator is refused with a beep, and so is the
  // letter.
  QTest::keyClick(&edit, Qt::Key_Period);
  QTest::keyClick(&edit, Qt::Key_A);
  EXPECT_EQ(edit.text(), "10.0");
  EXPECT_EQ(beeps, 2) << "a second separator and a letter";
  // Ctrl+C is filtered like any other refused key and beeps.
  QTest::keyClick(&edit, Qt::Key_C, Qt::ControlModifier);
  EXPECT_EQ(beeps, 3) << "shortcuts are refused";
}

TEST_F(RealEdit, CrossedLimitsDoNotRecurse) {
  TkelRealEdit edit;
  edit.SetMinValue(10);
  edit.SetMaxValue(1);
  QSignalSpy changed(&edit, &TkelRealEdit::OnChange);
  edit.setText("5");
  // Crossed limits must settle after a few changes rather than re-clamping forever, and the text
  // must land on one of the two limits.
  EXPECT_LE(changed.count(), 3);
  long double v = 0;
  EXPECT_TRUE(ParseRealValue(edit.text(), '.', v));
  EXPECT_TRUE(v == 1 || v == 10) << edit.text().toStdString();
}

TEST_F(RealEdit, HandlerMayWriteTheValueOnce) {
  // A change handler that resets a too-small value, as the gain field does.
  TkelRealEdit edit;
  edit.SetMinValue(0);
  edit.SetMaxValue(1000);
  // The handler writes into the edit from inside its own OnChange. The text must end up showing
  // the handler's value, not a re-clamp of it.
  QObject::connect(&edit, &TkelRealEdit::OnChange, &edit, [&edit] {
    if (edit.Value() < 0.01L) edit.SetValue(0.01L);
  });
  edit.setText("0");
  EXPECT_EQ(edit.text(), "0.01");
}

TEST_F(RealEdit, LeavingReclampsWhenTheExitHandlerMovedTheLimits) {
  QWidget window;
  auto* edit = new TkelRealEdit(&window);
  auto* other = new QPushButton(&window);
  window.show();
  edit->SetMinValue(0);
  edit->SetMaxValue(100);
  edit->SetValue(50);
  // The exit handler lowers the max while focus leaves. The edit must then clamp 50 against the
  // new max, 20.
  QObject::connect(edit, &TkelRealEdit::OnExit, edit, [edit] { edit->SetMaxValue(20); });
  edit->setFocus();
  // A focus-out event is sent straight to the edit, so the check does not depend on real focus
  // moves.
  QFocusEvent out(QEvent::FocusOut, Qt::TabFocusReason);
  QApplication::sendEvent(edit, &out);
  (void)other;
  EXPECT_EQ(edit->text(), "20.0");
}

TEST_F(RealEdit, EnterAndEscapeReachTheDialogButtons) {
  // Each pass builds a fresh dialog. Return must reach the default OK button and accept the
  // dialog; Escape must reject it.
  for (const auto& [key, expected] : {std::pair{Qt::Key_Return, QDialog::Accepted}, std::pair{Qt::Key_Escape, QDialog::Rejected}}) {
    QDialog dialog;
    auto* spin = new TkelRealSpin(&dialog);
    auto* ok = new QPushButton("&OK", &dialog);
    ok->setDefault(true);
    ok->move(0, 40);
    QObject::connect(ok, &QPushButton::clicked, &dialog, &QDialog::accept);
    dialog.show();
    spin->setFocus();
    // -1 is neither result, so a missing finished signal fails the check.
    int result = -1;
    QObject::connect(&dialog, &QDialog::finished, [&result](int r) { result = r; });
    QTest::keyClick(spin, key);
    EXPECT_EQ(result, expected) << key;
    // beeps is not reset between the passes, so 0 at the end means neither key beeped.
    EXPECT_EQ(beeps, 0);
  }
}

TEST_F(RealEdit, SpinStepsWithKeysAndButtons) {
  TkelRealSpin spin;
  // With a step of 0.5 from 1: Up gives 1.5, two Downs give 0.5, and the up button gives 1.0.
  spin.SetIncrement(0.5L);
  spin.SetValue(1);
  QTest::keyClick(&spin, Qt::Key_Up);
  EXPECT_EQ(spin.text(), "1.5");
  QTest::keyClick(&spin, Qt::Key_Down);
  QTest::keyClick(&spin, Qt::Key_Down);
  EXPECT_EQ(spin.text(), "0.5");
  spin.Button()->UpButton()->click();
  EXPECT_EQ(spin.text(), "1.0");
  // When read-only, neither the key nor the button moves the value, and each one beeps once, for 2
  // in all.
  spin.setReadOnly(true);
  QTest::keyClick(&spin, Qt::Key_Up);
  spin.Button()->DownButton()->click();
  EXPECT_EQ(spin.text(), "1.0");
  EXPECT_EQ(beeps, 2) << "a read-only spin beeps on each step";
}

TEST_F(RealEdit, SpinLayout) {
  TkelRealSpin spin;
  spin.show();
  // A height of 5 is below the minimum.
  spin.resize(80, 5);
  EXPECT_GE(spin.height(), spin.MinimumHeight()) << "grows back to its minimum height";
  spin.resize(80, spin.MinimumHeight() + 10);
  const QRect b = spin.Button()->geometry();
  // The button column is 15 wide and sits inside the right edge, at most 6 pixels in from it.
  EXPECT_EQ(b.width(), 15);
  EXPECT_LT(b.right(), spin.width());
  EXPECT_GE(b.left(), spin.width() - 15 - 6);
  // The right margin of 17 is the 15-pixel buttons plus 2.
  EXPECT_EQ(spin.textMargins().right(), 17) << "text stays clear of the buttons";
  // The up glyph is a 9 by 6 image. Row 0 is clear, the tip is at column 4 of row 1, and by row 4
  // it reaches column 1 but not column 0.
  const QImage glyph = SpinUpGlyph().toImage();
  EXPECT_EQ(glyph.size(), QSize(9, 6));
  EXPECT_EQ(qAlpha(glyph.pixel(4, 0)), 0) << "row 0 empty";
  EXPECT_EQ(qAlpha(glyph.pixel(4, 1)), 255) << "tip";
  EXPECT_EQ(qAlpha(glyph.pixel(1, 4)), 255);
  EXPECT_EQ(qAlpha(glyph.pixel(0, 4)), 0);
}

TEST_F(RealEdit, AutoRepeatTiming) {
  TkelRealSpin spin;
  TkelTimeSpeedBtn* up = spin.Button()->UpButton();
  EXPECT_TRUE(up->autoRepeat());
  // Repeats start after 400 ms and then come every 100 ms.
  EXPECT_EQ(up->autoRepeatDelay(), 400);
  EXPECT_EQ(up->autoRepeatInterval(), 100);
  spin.show();
  spin.SetValue(0);
  // A quick click steps once, at the release.
  QTest::mousePress(up, Qt::LeftButton);
  // The press alone does not step.
  EXPECT_EQ(spin.text(), "0.0");
  QTest::mouseRelease(up, Qt::LeftButton);
  EXPECT_EQ(spin.text(), "1.0");
  // Held for 650 ms: at 400, 500 and 600 ms, and once more at the release. Timers may run late on a
  // loaded machine: at least one repeat and the release, at most one step too many.
  spin.SetValue(0);
  QTest::mousePress(up, Qt::LeftButton);
  QTest::qWait(650);
  QTest::mouseRelease(up, Qt::LeftButton);
  // Each step adds 1, as the quick click showed, so the value counts the steps.
  const long double steps = spin.Value();
  EXPECT_GE(steps, 2);
  EXPECT_LE(steps, 5);
}
