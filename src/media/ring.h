// A bounded first-in first-out queue that drops its oldest item rather than
// wait: audio that arrives faster than it is taken must not pile up, and the
// task that fills it (the link reader) must never block on a slow consumer.
#pragma once

#include <cstddef>
#include <optional>
#include <utility>

#include "base/context.h"
#include "base/queue.h"

namespace vox::media {

template <class T>
class Ring {
 public:
  explicit Ring(size_t capacity) : cap_(capacity == 0 ? 1 : capacity) {}

  // Adds item, taking the oldest out first when full. Answers how many
  // items were lost: 0, 1 (the oldest), or 1 when closed (item itself).
  size_t PushDropOldest(T item) { return q_.PushDropOldest(std::move(item), cap_); }
  // Adds item unless full or closed.
  bool TryPush(T item) { return q_.TryPush(std::move(item), cap_); }

  // The oldest item; none when ctx ends first, or when closed and drained.
  std::optional<T> Pop(const Context& ctx) { return q_.Pop(ctx); }
  std::optional<T> TryPop() { return q_.TryPop(); }

  // Refuses further items and wakes every Pop; queued items can still be
  // taken.
  void Close() { q_.Close(); }
  bool Closed() const { return q_.Closed(); }
  size_t Size() const { return q_.Size(); }
  size_t Capacity() const { return cap_; }

 private:
  const size_t cap_;
  Queue<T> q_;
};

}  // namespace vox::media
