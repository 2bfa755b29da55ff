// Brisvane.ds inside a Qt application: the host owns the application object and runs its loop, and calls the
// source from inside that loop. Enabling with the window returns at once; the user's exit sends the notice
// from the host's own loop. Without a user interface the notice still leaves inside the enabling call.
#include <QApplication>
#include <QTimer>

#include "brisvane/brisvane_host.h"

namespace {

using host::Notices;

class QtHost : public host::HostTest {
 public:
  void BeforeLoading() override {
    static int argc = 1;
    static char name[] = "qt-host";
    static char* argv[] = {name, nullptr};
    if (QApplication::instance() == nullptr) new QApplication(argc, argv);  // the host's, for the whole run
  }

  // Runs Body from inside the host's loop; the loop ends when Body calls Quit (or after a generous bound).
  void InHostLoop(const std::function<void()>& Body) {
    QTimer::singleShot(0, qApp, Body);
    QTimer bound;
    bound.setSingleShot(true);
    QObject::connect(&bound, &QTimer::timeout, [&] {
      TimedOut = true;
      QApplication::exit(1);
    });
    bound.start(60000);
    QApplication::exec();
    EXPECT_FALSE(TimedOut);
  }
  static void Quit() { QApplication::exit(0); }

  bool TimedOut = false;
};

TEST_F(QtHost, TheWindowLivesOnTheHostsLoopAndTheNoticeComesFromIt) {
  std::unique_ptr<host::UserScript> user;
  InHostLoop([&] {
    ASSERT_EQ(Ds->Open(), TWRC_SUCCESS);
    user = std::make_unique<host::UserScript>();
    ASSERT_EQ(Ds->Enable(true), TWRC_SUCCESS);
    EXPECT_TRUE(Notices().empty()) << "the call returned at once";
    EXPECT_TRUE(host::SourceWindow()->isVisible());
    // The application waits for its callback; meanwhile its loop runs the window.
    auto* poll = new QTimer(qApp);
    QObject::connect(poll, &QTimer::timeout, [&, poll] {
      if (Notices().empty()) return;
      poll->deleteLater();
      ASSERT_EQ(Notices(), std::vector<TW_UINT16>{MSG_XFERREADY});
      EXPECT_TRUE(host::SourceWindow()->isVisible()) << "the window stays usable until the application disables";
      ASSERT_NO_FATAL_FAILURE(host::ExpectNativeMonoFrame(*Ds));
      Ds->Finish();
      Quit();
    });
    poll->start(20);
  });
  ASSERT_NE(user, nullptr);
  EXPECT_TRUE(user->Problems.empty()) << user->Problems.front();
  // The window went by the host's loop (its deferred deletion), once the source closed.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(host::SourceWindow(), nullptr);
}

// An application with no window of its own closes the source while the source's window is shown (a cancel
// before any image): the window goes, the application's loop does not.
TEST_F(QtHost, ClosingTheSourceWithItsWindowShownLeavesTheHostsLoopRunning) {
  bool lastWindowClosed = false, stillRunning = false;
  QObject::connect(qApp, &QGuiApplication::lastWindowClosed, [&] { lastWindowClosed = true; });
  InHostLoop([&] {
    ASSERT_EQ(Ds->Open(), TWRC_SUCCESS);
    ASSERT_EQ(Ds->Enable(true), TWRC_SUCCESS);
    ASSERT_TRUE(host::SourceWindow()->isVisible());
    ASSERT_EQ(Ds->Call(DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, &Ds->Ds), TWRC_SUCCESS);
    QTimer::singleShot(200, qApp, [&] {
      stillRunning = true;
      Quit();
    });
  });
  EXPECT_TRUE(stillRunning) << "the host's loop ended with the source's window";
  EXPECT_FALSE(lastWindowClosed);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(host::SourceWindow(), nullptr);
}

TEST_F(QtHost, WithoutUserInterfaceTheNoticeLeavesInsideTheCall) {
  InHostLoop([&] {
    ASSERT_EQ(Ds->Open(), TWRC_SUCCESS);
    ASSERT_EQ(Ds->Enable(false), TWRC_SUCCESS);
    ASSERT_EQ(Notices(), std::vector<TW_UINT16>{MSG_XFERREADY});
    std::vector<uint8_t> buffer(640 * 480);
    TW_IMAGEMEMXFER x{};
    x.Memory = TW_MEMORY{TWMF_APPOWNS | TWMF_POINTER, static_cast<TW_UINT32>(buffer.size()), buffer.data()};
    ASSERT_EQ(Ds->Call(DG_IMAGE, DAT_IMAGEMEMXFER, MSG_GET, &x), TWRC_XFERDONE);
    EXPECT_TRUE(host::IsMonoFrame([&](int px, int py) { return buffer[py * 640 + px]; }, 640, 480));
    Ds->Finish();
    Quit();
  });
}

}  // namespace
