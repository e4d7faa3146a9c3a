/*
 * Passes frames from producer threads to a connection's writer through three queues under one
 * mutex. A Take that finds nothing leaves its wake-up, which the next Push or Offer removes under
 * the lock and calls after releasing it, so the writer may call back into the outbox. Take and
 * Clear signal room_, on which a blocked Push waits.
 */
#include "transport/outbox.h"

#include <utility>

namespace vox::transport {

std::function<void()> Outbox::appendLocked(Which q, std::string frame) {
  // The size is added before the move, which may leave the frame empty.
  bytesOf(q) += frame.size();
  queue(q).push_back(std::move(frame));
  return std::exchange(wake_, nullptr);
}

bool Outbox::Offer(Which q, std::string frame) {
  std::function<void()> wake;
  {
    std::lock_guard lk(mu_);
    if (!roomLocked(q, frame.size())) return false;
    wake = appendLocked(q, std::move(frame));
  }
  if (wake) wake();
  return true;
}

bool Outbox::Push(Which q, std::string frame) {
  std::function<void()> wake;
  std::unique_ptr<Timer> limit;
  bool expired = false;
  bool queued = false;
  {
    std::unique_lock lk(mu_);
    if (!roomLocked(q, frame.size())) {
      // Read before the lock is released, so an Interrupt that comes while the timer is being set
      // still ends the wait.
      const uint64_t seen = interrupts_;
      lk.unlock();
      limit = clock_->After(kPushWait, [this, &expired] {
        std::lock_guard lk2(mu_);
        expired = true;
        room_.notify_all();
      });
      lk.lock();
      room_.wait(lk, [&] {
        return roomLocked(q, frame.size()) || expired || interrupts_ != seen;
      });
      if (interrupts_ != seen && !roomLocked(q, frame.size())) expired = true;
    }
    // Room is checked last and wins: a frame that fits is queued even if the time ran out or an
    // interrupt came.
    if (roomLocked(q, frame.size())) {
      wake = appendLocked(q, std::move(frame));
      queued = true;
    }
  }
  // The timer's function takes mu_, so it is cancelled with the lock free.
  if (limit) limit->Cancel();
  if (wake) wake();
  return queued;
}

void Outbox::Interrupt() {
  {
    std::lock_guard lk(mu_);
    ++interrupts_;
  }
  room_.notify_all();
}

void Outbox::Clear(Which q) {
  {
    std::lock_guard lk(mu_);
    queue(q).clear();
    bytesOf(q) = 0;
  }
  room_.notify_all();
}

std::optional<std::string> Outbox::Take(bool authorised, std::function<void()> wake) {
  std::optional<std::string> out;
  {
    std::lock_guard lk(mu_);
    auto pop = [&](Which q) {
      auto& d = queue(q);
      out = std::move(d.front());
      d.pop_front();
      bytesOf(q) -= out->size();
    };
    if (!auth_.empty()) {
      pop(kAuth);
    } else if (authorised && !normal_.empty()) {
      pop(kNormal);
    } else if (authorised && !bulk_.empty()) {
      pop(kBulk);
    } else {
      // Normal or bulk frames may be waiting here for authorisation, so none returned does not
      // mean the queues are empty.
      wake_ = std::move(wake);
      return std::nullopt;
    }
    wake_ = nullptr;
  }
  room_.notify_all();
  return out;
}

size_t Outbox::Depth(Which q) const {
  std::lock_guard lk(mu_);
  return const_cast<Outbox*>(this)->queue(q).size();
}

size_t Outbox::Bytes(Which q) const {
  std::lock_guard lk(mu_);
  return const_cast<Outbox*>(this)->bytesOf(q);
}

}  // namespace vox::transport
