// Window messages as Qt events, and the bridge that makes a thread wait for the user-interface thread.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/messages.h"

using namespace std::chrono_literals;

namespace {

QCoreApplication& App() {
  static int argc = 1;
  static char name[] = "test_messages";
  static char* argv[] = {name, nullptr};
  static QCoreApplication* app = QCoreApplication::instance() ? QCoreApplication::instance()
                                                              : new QCoreApplication(argc, argv);
  return *app;
}

struct Handled {
  uint32_t message;
  uintptr_t wParam;
  intptr_t lParam;
  bool current;
};

class Receiver : public QObject {
 public:
  explicit Receiver(TMessageBridge* bridge = nullptr) : bridge_(bridge) {}
  std::vector<Handled> handled;

 protected:
  void customEvent(QEvent* event) override {
    auto* m = dynamic_cast<TMessageEvent*>(event);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->type(), MessageEventType(m->Message()));
    handled.push_back({m->Message(), m->WParam(), m->LParam(), bridge_ && bridge_->IsCurrent(*m)});
  }

 private:
  TMessageBridge* bridge_;
};

void Pump(std::chrono::milliseconds time) {
  const auto end = std::chrono::steady_clock::now() + time;
  while (std::chrono::steady_clock::now() < end) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

// Waits, without running the event loop, until pred holds; false after a generous bound.
template <typename Pred>
bool WaitUntil(Pred pred) {
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

}  // namespace

TEST(Messages, APostedMessageIsAnEventOfTypeUserPlusItsOffset) {
  App();
  static_assert(MessageEventType(WM_USER + 199) == QEvent::User + 199);
  Receiver receiver;
  EXPECT_FALSE(PostMessage(nullptr, WM_USER + 1999, 1, 2));
  EXPECT_TRUE(PostMessage(&receiver, WM_USER + 1999, 7, -8));
  EXPECT_TRUE(receiver.handled.empty()) << "posted: handled by the event loop, later";
  Pump(10ms);
  ASSERT_EQ(receiver.handled.size(), 1u);
  EXPECT_EQ(receiver.handled[0].message, WM_USER + 1999);
  EXPECT_EQ(receiver.handled[0].wParam, 7u);
  EXPECT_EQ(receiver.handled[0].lParam, -8);
}

TEST(Messages, SendWaitsForTheHandlerAndFromTheReceiversThreadRunsAtOnce) {
  App();
  TMessageBridge bridge;
  Receiver receiver(&bridge);
  bridge.Attach(&receiver);
  bridge.Send(3, WM_USER + 199, 1, 3);  // slot not open: dropped
  bridge.OpenSlot(3);
  bridge.Send(3, WM_USER + 199, 2, 3);  // same thread: handled directly, no deadlock
  ASSERT_EQ(receiver.handled.size(), 1u);
  EXPECT_TRUE(receiver.handled[0].current);
  std::atomic<bool> returned{false};
  std::thread sender([&] {
    bridge.Send(3, WM_USER + 199, 4, 3);
    returned = true;
  });
  ASSERT_TRUE(WaitUntil([&] { return bridge.SendPending(3); }));
  EXPECT_FALSE(returned) << "the sender waits until the message is handled";
  const auto end = std::chrono::steady_clock::now() + 5s;
  while (!returned && std::chrono::steady_clock::now() < end) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  EXPECT_TRUE(returned);
  sender.join();
  ASSERT_EQ(receiver.handled.size(), 2u);
  EXPECT_EQ(receiver.handled[1].wParam, 4u);
  bridge.Detach();
}

TEST(Messages, ClosingASlotReleasesItsSenderAndMakesItsMessageStale) {
  App();
  TMessageBridge bridge;
  Receiver receiver(&bridge);
  bridge.Attach(&receiver);
  bridge.OpenSlot(5);
  bridge.OpenSlot(6);
  std::atomic<int> returned{0};
  std::thread a([&] { bridge.Send(5, WM_USER + 199, 1, 0), ++returned; });
  std::thread b([&] { bridge.Send(6, WM_USER + 199, 2, 0), ++returned; });
  // Both messages are queued and both senders wait before the slot closes.
  ASSERT_TRUE(WaitUntil([&] { return bridge.SendPending(5) && bridge.SendPending(6); }));
  bridge.CloseSlot(5);  // without handling any event
  a.join();
  EXPECT_EQ(returned, 1) << "only slot 5's sender is released";
  EXPECT_TRUE(bridge.SendPending(6));
  bridge.Detach(&receiver);
  b.join();
  EXPECT_EQ(returned, 2);
  bridge.Attach(&receiver);
  Pump(10ms);
  ASSERT_EQ(receiver.handled.size(), 2u) << "the events stay queued";
  EXPECT_FALSE(receiver.handled[0].current);
  EXPECT_FALSE(receiver.handled[1].current);
  bridge.Detach();
}

// A sender first watches for its message to be handled, then sleeps: handlers that alternate between quick
// and slow ones make it take both ways and switch between them, and a message handled just as its sender
// goes to sleep must still release it. Every message arrives, in order, and the sender never stays behind.
TEST(Messages, EverySenderIsReleasedWhetherItWatchesOrSleeps) {
  App();
  class Slow : public QObject {
   public:
    std::vector<uintptr_t> seen;

   protected:
    void customEvent(QEvent* event) override {
      auto* m = static_cast<TMessageEvent*>(event);
      seen.push_back(m->WParam());
      if (m->WParam() % 16 == 0) std::this_thread::sleep_for(300us);
    }
  } receiver;
  TMessageBridge bridge;
  bridge.Attach(&receiver);
  bridge.OpenSlot(1);
  constexpr uintptr_t kMessages = 3000;
  std::atomic<bool> finished{false};
  std::thread sender([&] {
    for (uintptr_t i = 0; i < kMessages; ++i) bridge.Send(1, WM_USER + 199, i, 0);
    finished = true;
  });
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (!finished && std::chrono::steady_clock::now() < end) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  EXPECT_TRUE(finished) << "a sender was not released; " << receiver.seen.size() << " messages handled";
  if (!finished) bridge.Detach();  // releases it, so that the test ends
  sender.join();
  ASSERT_EQ(receiver.seen.size(), kMessages);
  for (uintptr_t i = 0; i < kMessages; ++i) ASSERT_EQ(receiver.seen[i], i);
  bridge.Detach();
}
