// The conventions every window shares: the handler guard, scripted message boxes, the busy cursor and the
// debugger-output markers.
#include <gtest/gtest.h>

#include <QCursor>
#include <QGuiApplication>
#include <QPushButton>
#include <stdexcept>

#include "platform/exceptions.h"
#include "ui/qt_test_app.h"
#include "ui/uWindowServices.h"

namespace {

class WindowServices : public ::testing::Test {
 protected:
  // Runs once before the suite; the title set here is the one the guard's boxes are expected to
  // carry.
  static void SetUpTestSuite() {
    TestApp();
    SetApplicationTitle(QStringLiteral("Brisvane"));
  }
};

}  // namespace

TEST_F(WindowServices, GuardShowsTheMessageOfWhateverLeavesAHandler) {
  // While it lives, boxes are recorded into Shown instead of being displayed.
  TRecordedMessageBoxes boxes;
  Guarded(nullptr, [] { throw Exception("MC_NO_BOARD_FOUND"); });
  Guarded(nullptr, [] { throw std::runtime_error("disk full"); });
  Guarded(nullptr, [] { throw 42; });
  // Only the three throwing handlers produce a box; a handler that returns normally shows nothing.
  Guarded(nullptr, [] {});
  ASSERT_EQ(boxes.Shown.size(), 3u);
  EXPECT_EQ(boxes.Shown[0].Text, "MC_NO_BOARD_FOUND");
  EXPECT_EQ(boxes.Shown[0].Title, "Brisvane") << "titled with the application's title";
  EXPECT_EQ(boxes.Shown[0].Icon, QMessageBox::Critical);
  EXPECT_EQ(boxes.Shown[1].Text, "disk full");
  // An int carries no message, so only a nonempty text is required.
  EXPECT_FALSE(boxes.Shown[2].Text.isEmpty());

  // Connected through a signal, the exception stops at the guard too.
  QPushButton button;
  // GuardedHandler wraps the slot so the exception is caught inside the signal's call and reported
  // to the same recorder.
  QObject::connect(&button, &QPushButton::clicked, &button,
                   GuardedHandler(&button, [](bool) { throw Exception("Could not find any boards installed!"); }));
  button.click();
  ASSERT_EQ(boxes.Shown.size(), 4u);
  EXPECT_EQ(boxes.Shown[3].Text, "Could not find any boards installed!");
}

TEST_F(WindowServices, ScriptedAnswersAndRestoredService) {
  // The service in effect before the recorder replaces it, checked again after the scope.
  TMessageBoxes* before = &MessageBoxes();
  {
    TRecordedMessageBoxes boxes;
    EXPECT_EQ(&MessageBoxes(), &boxes);
    // Scripted answers are consumed in order, one per question.
    boxes.Answers.push_back(QMessageBox::Cancel);
    EXPECT_EQ(AskQuestion(nullptr, "Do you wish to continue", QMessageBox::Yes | QMessageBox::Cancel, QMessageBox::Yes),
              QMessageBox::Cancel);
    EXPECT_EQ(AskQuestion(nullptr, "again", QMessageBox::Yes | QMessageBox::Cancel, QMessageBox::Yes), QMessageBox::Yes)
        << "no script left: the default button";
    ShowMessage(nullptr, "Buffer is too small for strip transfers", QString());
    EXPECT_EQ(boxes.Shown.back().Title, QString()) << "a box may have an empty title";
    // The first recorded box is the question, shown with the question icon.
    EXPECT_EQ(boxes.Shown[0].Icon, QMessageBox::Question);
  }
  // Destroying the recorder reinstates the earlier service.
  EXPECT_EQ(&MessageBoxes(), before);
}

// TBusyCursor holds a wait override cursor while alive; its destructor must release it even during
// unwinding.
TEST_F(WindowServices, BusyCursorIsRestoredWhenAHandlerFails) {
  ASSERT_EQ(QGuiApplication::overrideCursor(), nullptr);
  try {
    TBusyCursor busy;
    ASSERT_NE(QGuiApplication::overrideCursor(), nullptr);
    EXPECT_EQ(QGuiApplication::overrideCursor()->shape(), Qt::WaitCursor);
    {
      // An inner busy cursor ending must not drop the outer one's override.
      TBusyCursor nested;
    }
    EXPECT_EQ(QGuiApplication::overrideCursor()->shape(), Qt::WaitCursor) << "the outer one still holds";
    throw Exception("driver failed");
  } catch (const Exception&) {
  }
  EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
}

TEST_F(WindowServices, DebugMarkersInOrder) {
  std::vector<std::string> lines;
  // The previous recorder is returned so it can be put back afterwards.
  auto previous = SetDebugMarkerRecorder([&lines](std::string_view l) { lines.emplace_back(l); });
  try {
    // The scope writes its Begin marker now and its End marker when destroyed, here by the thrown
    // exception.
    TDebugMarkerScope close("FormClose");
    DebugMarker("CloseBoard - Begin");
    throw std::runtime_error("x");
  } catch (...) {
  }
  SetDebugMarkerRecorder(previous);
  EXPECT_EQ(lines, (std::vector<std::string>{"FormClose - Begin", "CloseBoard - Begin", "FormClose - End"}));
}
