#include "platform/messages.h"

#include <QCoreApplication>
#include <QThread>

#include <algorithm>

TMessageEvent::TMessageEvent(uint32_t message, uintptr_t wParam, intptr_t lParam)
    : QEvent(MessageEventType(message)), message_(message), wParam_(wParam), lParam_(lParam) {}

TMessageEvent::~TMessageEvent() {
  if (sent_ && bridge_) bridge_->Complete(slot_, sent_);
}

bool PostMessage(QObject* target, uint32_t message, uintptr_t wParam, intptr_t lParam) {
  if (!target) return false;
  QCoreApplication::postEvent(target, new TMessageEvent(message, wParam, lParam));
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
  // Posted under the lock, so that the receiver cannot be detached and destroyed meanwhile.
  QCoreApplication::postEvent(receiver_, event);
  released_.wait(lock, [&] { return done_[slot] >= sent || generation_[slot] != generation; });
}

void TMessageBridge::Post(int slot, uint32_t message, uintptr_t wParam, intptr_t lParam) {
  if (slot < 0 || slot >= kSlots) return;
  std::lock_guard lock(mutex_);
  if (!receiver_ || !open_[slot]) return;
  QCoreApplication::postEvent(receiver_, MakeEvent(slot, message, wParam, lParam));
}

void TMessageBridge::Complete(int slot, uint64_t sent) {
  {
    std::lock_guard lock(mutex_);
    done_[slot] = std::max(done_[slot], sent);
  }
  // Outside the lock: a sender woken while it is still held would at once sleep again on the mutex.
  released_.notify_all();
}
