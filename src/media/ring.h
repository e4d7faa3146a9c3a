// A bounded first-in first-out queue that drops its oldest item rather than
// wait: audio that arrives faster than it is taken must not pile up, and the
// task that fills it (the link reader) must never block on a slow consumer.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "base/context.h"

namespace vox::media {

template <class T>
class Ring {
 public:
  explicit Ring(size_t capacity) : cap_(capacity == 0 ? 1 : capacity) {}

  // Adds item, taking the oldest out first when full. Answers how many
  // items were lost: 0, 1 (the oldest), or 1 when closed (item itself).
  size_t PushDropOldest(T item) {
    size_t dropped = 0;
    {
      std::lock_guard lk(mu_);
      if (closed_) return 1;
      if (items_.size() >= cap_) {
        items_.pop_front();
        dropped = 1;
      }
      items_.push_back(std::move(item));
    }
    cv_.notify_one();
    return dropped;
  }

  // Adds item unless full or closed.
  bool TryPush(T item) {
    {
      std::lock_guard lk(mu_);
      if (closed_ || items_.size() >= cap_) return false;
      items_.push_back(std::move(item));
    }
    cv_.notify_one();
    return true;
  }

  // The oldest item; none when ctx ends first, or when closed and drained.
  std::optional<T> Pop(const Context& ctx) {
    {
      std::lock_guard lk(mu_);
      if (auto v = takeLocked()) return v;
      if (closed_ || ctx.Done()) return std::nullopt;
    }
    auto reg = ctx.AfterCancel([this] {
      std::lock_guard lk(mu_);
      cv_.notify_all();
    });
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !items_.empty() || closed_ || ctx.Done(); });
    return takeLocked();
  }

  std::optional<T> TryPop() {
    std::lock_guard lk(mu_);
    return takeLocked();
  }

  // Refuses further items and wakes every Pop; queued items can still be
  // taken.
  void Close() {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

  bool Closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }
  size_t Size() const {
    std::lock_guard lk(mu_);
    return items_.size();
  }
  size_t Capacity() const { return cap_; }

 private:
  std::optional<T> takeLocked() {
    if (items_.empty()) return std::nullopt;
    std::optional<T> v(std::move(items_.front()));
    items_.pop_front();
    return v;
  }

  const size_t cap_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace vox::media
