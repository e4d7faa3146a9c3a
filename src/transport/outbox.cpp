#include "transport/outbox.h"

#include <utility>

namespace vox::transport {

std::function<void()> Outbox::appendLocked(Which q, std::string frame) {
  queue(q).push_back(std::move(frame));
  return std::exchange(wake_, nullptr);
}

bool Outbox::Offer(Which q, std::string frame) {
  std::function<void()> wake;
  {
    std::lock_guard lk(mu_);
    if (queue(q).size() >= capOf(q)) return false;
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
    if (queue(q).size() >= capOf(q)) {
      lk.unlock();
      limit = clock_->After(kPushWait, [this, &expired] {
        std::lock_guard lk2(mu_);
        expired = true;
        room_.notify_all();
      });
      lk.lock();
      room_.wait(lk, [&] { return queue(q).size() < capOf(q) || expired; });
    }
    if (queue(q).size() < capOf(q)) {
      wake = appendLocked(q, std::move(frame));
      queued = true;
    }
  }
  // The timer's function takes mu_, so it is cancelled with the lock free.
  if (limit) limit->Cancel();
  if (wake) wake();
  return queued;
}

std::optional<std::string> Outbox::Take(bool authorised, std::function<void()> wake) {
  std::optional<std::string> out;
  {
    std::lock_guard lk(mu_);
    auto pop = [&](std::deque<std::string>& d) {
      out = std::move(d.front());
      d.pop_front();
    };
    if (!auth_.empty()) {
      pop(auth_);
    } else if (authorised && !normal_.empty()) {
      pop(normal_);
    } else if (authorised && !bulk_.empty()) {
      pop(bulk_);
    } else {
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

}  // namespace vox::transport
