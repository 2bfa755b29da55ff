#include "platform/messages.h"

#include <QCoreApplication>
#include <QThread>

#include <algorithm>
#include <chrono>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {
// Only ever incremented, so that every later increment continues the release of an earlier one.
std::atomic<uint64_t> gEventsPublished{0};
}  // namespace

TMessageEvent::TMessageEvent(uint32_t message, uintptr_t wParam, intptr_t lParam)
    : QEvent(MessageEventType(message)), message_(message), wParam_(wParam), lParam_(lParam) {}

TMessageEvent::~TMessageEvent() {
  Received();
  if (sent_ && bridge_) bridge_->Complete(slot_, sent_);
}

void TMessageEvent::Publish() { gEventsPublished.fetch_add(1, std::memory_order_release); }

void TMessageEvent::Received() { (void)gEventsPublished.load(std::memory_order_acquire); }

bool PostMessage(QObject* target, uint32_t message, uintptr_t wParam, intptr_t lParam) {
  if (!target) return false;
  auto* event = new TMessageEvent(message, wParam, lParam);
  TMessageEvent::Publish();
  QCoreApplication::postEvent(target, event);
  return true;
}

void TMessageBridge::Attach(QObject* receiver) {
  std::lock_guard lock(mutex_);
  receiver_ = receiver;
}

void TMessageBridge::Detach(QObject* receiver) {
  std::lock_guard lock(mutex_);
  if (receiver && receiver != receiver_) return;
  receiver_ = nullptr;
  for (int slot = 0; slot < kSlots; ++slot) {
    open_[slot] = false;
    ++generation_[slot];
  }
  released_.notify_all();
}

void TMessageBridge::OpenSlot(int slot) {
  if (slot < 0 || slot >= kSlots) return;
  std::lock_guard lock(mutex_);
  open_[slot] = true;
  ++generation_[slot];
}

void TMessageBridge::CloseSlot(int slot) {
  if (slot < 0 || slot >= kSlots) return;
  std::lock_guard lock(mutex_);
  open_[slot] = false;
  ++generation_[slot];
  released_.notify_all();
}

bool TMessageBridge::IsCurrent(const TMessageEvent& event) const {
  TMessageEvent::Received();
  if (event.bridge_ != this || event.slot_ < 0 || event.slot_ >= kSlots) return false;
  return open_[event.slot_].load(std::memory_order_relaxed) &&
         generation_[event.slot_].load(std::memory_order_relaxed) == event.generation_;
}

TMessageEvent* TMessageBridge::MakeEvent(int slot, uint32_t message, uintptr_t wParam, intptr_t lParam) {
  auto* event = new TMessageEvent(message, wParam, lParam);
  event->bridge_ = this;
  event->slot_ = slot;
  event->generation_ = generation_[slot];
  return event;
}

void TMessageBridge::Send(int slot, uint32_t message, uintptr_t wParam, intptr_t lParam) {
  if (slot < 0 || slot >= kSlots) return;
  std::unique_lock lock(mutex_);
  if (!receiver_ || !open_[slot]) return;
  if (receiver_->thread() == QThread::currentThread()) {
    QObject* receiver = receiver_;
    TMessageEvent event(message, wParam, lParam);
    event.bridge_ = this;
    event.slot_ = slot;
    event.generation_ = generation_[slot];
    lock.unlock();
    QCoreApplication::sendEvent(receiver, &event);
    return;
  }
  const uint64_t generation = generation_[slot];
  const uint64_t sent = ++sent_[slot];
  TMessageEvent* event = MakeEvent(slot, message, wParam, lParam);
  event->sent_ = sent;
  TMessageEvent::Publish();
  // Posted under the lock, so that the receiver cannot be detached and destroyed meanwhile.
  QCoreApplication::postEvent(receiver_, event);
  lock.unlock();
  auto released = [&] { return done_[slot].load() >= sent || generation_[slot].load() != generation; };
  // A receiver that handles messages quickly releases the sender before it would have fallen asleep:
  // then neither side pays for a sleep and a wake-up. How long to watch follows how long this slot's
  // last messages took, so a slow handler costs no more than a brief look.
  const auto start = std::chrono::steady_clock::now();
  const auto watch = std::chrono::nanoseconds(watch_[slot].load(std::memory_order_relaxed));
  bool done = released();
  for (int i = 1; !done; ++i) {
#if defined(__x86_64__)
    _mm_pause();
#endif
    done = released();
    // No yield meanwhile: a sender that gave its processor away would resume only at the system's next
    // turn, where one asleep is woken as soon as its message is handled.
    if (i % 64 == 0 && std::chrono::steady_clock::now() - start > watch) break;
  }
  if (!done) {
    lock.lock();
    sleepers_.fetch_add(1, std::memory_order_seq_cst);
    released_.wait(lock, released);
    sleepers_.fetch_sub(1, std::memory_order_relaxed);
    lock.unlock();
  }
  const auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
  watch_[slot].store(took <= kMaxWatch ? std::clamp(2 * took, kMinWatch, kMaxWatch).count() : kMinWatch.count(),
                     std::memory_order_relaxed);
}

void TMessageBridge::Post(int slot, uint32_t message, uintptr_t wParam, intptr_t lParam) {
  if (slot < 0 || slot >= kSlots) return;
  std::lock_guard lock(mutex_);
  if (!receiver_ || !open_[slot]) return;
  TMessageEvent* event = MakeEvent(slot, message, wParam, lParam);
  TMessageEvent::Publish();
  QCoreApplication::postEvent(receiver_, event);
}

void TMessageBridge::Complete(int slot, uint64_t sent) {
  uint64_t done = done_[slot].load(std::memory_order_relaxed);
  while (done < sent && !done_[slot].compare_exchange_weak(done, sent, std::memory_order_seq_cst)) {
  }
  // Only a sender that has gone to sleep needs waking; one still watching has seen it already.
  if (sleepers_.load(std::memory_order_seq_cst) == 0) return;
  // Through the lock: a sender between its last look and its sleep then cannot miss the wake-up.
  { std::lock_guard lock(mutex_); }
  released_.notify_all();
}
