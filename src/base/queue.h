// An unbounded first-in first-out queue between threads: Push never blocks,
// Pop waits for an item, the end of a context, or Close.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "base/context.h"

namespace vox {

template <class T>
class Queue {
 public:
  // Appends an item; false (and the item is dropped) once closed.
  bool Push(T item) {
    {
      std::lock_guard lk(mu_);
      if (closed_) return false;
      items_.push_back(std::move(item));
    }
    cv_.notify_one();
    return true;
  }

  // Appends an item unless cap items are queued or the queue is closed.
  bool TryPush(T item, size_t cap) {
    {
      std::lock_guard lk(mu_);
      if (closed_ || items_.size() >= cap) return false;
      items_.push_back(std::move(item));
    }
    cv_.notify_one();
    return true;
  }

  // Appends an item, first taking out the oldest when cap items are queued,
  // so a producer never waits for a slow consumer. Answers how many items
  // were lost: 1 for the oldest, or 1 for the item itself once closed.
  size_t PushDropOldest(T item, size_t cap) {
    size_t dropped = 0;
    {
      std::lock_guard lk(mu_);
      if (closed_) return 1;
      if (items_.size() >= cap && !items_.empty()) {
        items_.pop_front();
        dropped = 1;
      }
      items_.push_back(std::move(item));
    }
    cv_.notify_one();
    return dropped;
  }

  // The oldest item; none when ctx ends first, or when the queue is closed
  // and drained.
  std::optional<T> Pop(const Context& ctx) {
    {
      std::lock_guard lk(mu_);
      if (auto v = TakeLocked()) return v;
      if (closed_ || ctx.Done()) return std::nullopt;
    }
    auto reg = ctx.AfterCancel([this] {
      std::lock_guard lk(mu_);
      cv_.notify_all();
    });
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !items_.empty() || closed_ || ctx.Done(); });
    return TakeLocked();
  }

  // The oldest item without waiting.
  std::optional<T> TryPop() {
    std::lock_guard lk(mu_);
    return TakeLocked();
  }

  // Refuses further items and wakes every Pop; items already queued can
  // still be taken.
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

 private:
  std::optional<T> TakeLocked() {
    if (items_.empty()) return std::nullopt;
    std::optional<T> v(std::move(items_.front()));
    items_.pop_front();
    return v;
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace vox
