// Window messages as Qt events. A message posted to a window is a Qt event posted to a QObject, of type
// QEvent::User + (message - WM_USER). A message another thread sends and waits for goes through a
// TMessageBridge, which the receiving thread can always release: it never waits for a thread that is
// itself waiting for the sender.
#pragma once

#include <QEvent>
#include <QObject>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

constexpr uint32_t WM_USER = 0x0400;

// The Qt event type of a window message at or above WM_USER.
constexpr QEvent::Type MessageEventType(uint32_t message) {
  return static_cast<QEvent::Type>(QEvent::User + static_cast<int>(message - WM_USER));
}

class TMessageBridge;

class TMessageEvent : public QEvent {
 public:
  TMessageEvent(uint32_t message, uintptr_t wParam, intptr_t lParam);
  // A sent message's sender is released when its event is gone: handled, or dropped by Qt.
  ~TMessageEvent() override;
  TMessageEvent(const TMessageEvent&) = delete;
  TMessageEvent& operator=(const TMessageEvent&) = delete;

  uint32_t Message() const {
    Received();
    return message_;
  }
  uintptr_t WParam() const {
    Received();
    return wParam_;
  }
  intptr_t LParam() const {
    Received();
    return lParam_;
  }

 private:
  friend class TMessageBridge;
  friend bool PostMessage(QObject* target, uint32_t message, uintptr_t wParam, intptr_t lParam);
  // Qt's event queue orders the sending thread's writes to an event before the receiving thread's reads,
  // through code that ThreadSanitizer cannot see into. These two make that order visible to it: Publish
  // once the event is filled in, before it is posted; Received before any of its fields is read.
  static void Publish();
  static void Received();

  uint32_t message_;
  uintptr_t wParam_;
  intptr_t lParam_;
  TMessageBridge* bridge_ = nullptr;
  int slot_ = -1;
  uint64_t generation_ = 0;
  uint64_t sent_ = 0;  // the number of a sent message in its slot; 0 for a posted one
};

// Posts the message to target's thread; false when there is no target.
bool PostMessage(QObject* target, uint32_t message, uintptr_t wParam, intptr_t lParam);

// Carries messages from other threads to one receiver. Messages belong to slots (say, one per data
// channel) that the receiver's thread opens and closes: closing a slot releases every sender waiting
// in it at once, and its messages still queued are no longer current. Detaching the receiver closes
// every slot. A bridge must outlive the events it queued; keep it for the whole process.
class TMessageBridge {
 public:
  static constexpr int kSlots = 128;

  // The receiver's thread. Detach(receiver) detaches only that receiver; Detach() any.
  void Attach(QObject* receiver);
  void Detach(QObject* receiver = nullptr);
  void OpenSlot(int slot);
  void CloseSlot(int slot);
  // In the receiver's event handler: false for a message whose slot was closed after it was queued.
  // Handlers check it before anything else. It takes no lock, so that a handler woken while the sender
  // still holds it does not wait: slots change only on the receiver's thread, and the event queue has
  // already ordered the sender's writes before the handler's reads.
  bool IsCurrent(const TMessageEvent& event) const;

  // Any thread. Send returns once the receiver has handled the message, or at once when the slot is
  // closed or nothing is attached (the message is then dropped); it also returns when the slot is
  // closed while it waits. From the receiver's own thread the message is handled directly. While the
  // slot's messages are handled quickly the sender watches for the end instead of sleeping, so that
  // neither thread pays for a wake-up.
  void Send(int slot, uint32_t message, uintptr_t wParam, intptr_t lParam);
  void Post(int slot, uint32_t message, uintptr_t wParam, intptr_t lParam);
  // Any thread: whether a message sent into the slot is queued and its handling not yet complete, so
  // that a test can wait for a sender to block instead of sleeping.
  bool SendPending(int slot) const {
    std::lock_guard lock(mutex_);
    return slot >= 0 && slot < kSlots && sent_[slot] > done_[slot].load();
  }

 private:
  friend class TMessageEvent;
  void Complete(int slot, uint64_t sent);
  TMessageEvent* MakeEvent(int slot, uint32_t message, uintptr_t wParam, intptr_t lParam);

  mutable std::mutex mutex_;
  std::condition_variable released_;
  QObject* receiver_ = nullptr;
  // Written under mutex_ on the receiver's thread; read there without it (IsCurrent).
  std::array<std::atomic<bool>, kSlots> open_{};
  std::array<std::atomic<uint64_t>, kSlots> generation_{};
  // One thread sends into a slot and waits each time, so a slot has at most one message in flight.
  std::array<uint64_t, kSlots> sent_{};  // under mutex_
  std::array<std::atomic<uint64_t>, kSlots> done_{};
  // Senders asleep on released_; while there are none, completing a message wakes nobody.
  std::atomic<int> sleepers_{0};
  // How long a slot's sender watches for its message to be handled before it sleeps, in nanoseconds:
  // twice what its last message took, up to kMaxWatch.
  static constexpr std::chrono::nanoseconds kMinWatch{2'000};
  static constexpr std::chrono::nanoseconds kMaxWatch{200'000};
  std::array<std::atomic<int64_t>, kSlots> watch_{};
};
