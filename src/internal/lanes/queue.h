// The one unbounded first-in first-out queue: producers push without ever
// blocking, and consumers take the items one at a time, in push order.
//
// No thread runs per queue (the transport keeps one per chat). The hand-off
// happens on the consumer's call: Receive waits on the caller's thread, and
// Async parks a callback that the next Push (or Close, or Stop) runs on its
// own thread. An item counts as queued until a consumer has taken it.
//
// Ending: Close accepts no more items and ends the stream once every queued
// item was taken; Stop drops what is left and ends the stream at once. Both
// may be called from any thread, a consumer's callback included.
//
//   lanes::Queue<std::string> q;
//   q.Push("a");
//   q.Out().Async([&](std::optional<std::string> item) { ... });
//
// A callback that asks again from inside itself recurses while items wait:
// hand the item to an executor and ask again from there.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/context.h"

namespace vox::lanes {

// The taken prefix of the list is squeezed out once it is longer than this
// and at least half of the list.
inline constexpr size_t kCompactAfter = 1024;

template <class T>
class Queue {
 public:
  // Gets the next item, or nullopt at the end of the stream.
  using Handler = std::function<void(std::optional<T>)>;

  // The receiving end. Any number of consumers may share it; each item goes
  // to exactly one of them.
  class Receiver {
   public:
    // Waits for the next item; nullopt at the end of the stream or when ctx
    // ends first (then nothing was taken).
    std::optional<T> Receive(const Context& ctx = Context::Background()) const {
      return q_->receive(ctx);
    }
    // Takes the next item when one is there (fn runs at once on this
    // thread), else parks fn until Push, Close or Stop runs it on theirs.
    // fn must be short: hand real work to the consumer's own executor.
    void Async(Handler fn) const { q_->async(std::move(fn)); }

   private:
    friend class Queue;
    explicit Receiver(Queue* q) : q_(q) {}
    Queue* q_;
  };

  Queue() = default;
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;
  // Ends the stream (parked callbacks learn it) before going away.
  ~Queue() { Stop(); }

  // Never blocks beyond a short lock; silently drops after Close or Stop.
  void Push(T item) {
    Handler taker;
    {
      std::lock_guard lk(mu_);
      if (closed_) return;
      buf_.push_back(std::move(item));
      peak_ = std::max(peak_, depthLocked());
      if (waiters_.empty()) {
        cond_.notify_one();
        return;
      }
      taker = std::move(waiters_.front());
      waiters_.pop_front();
      item = takeLocked();
    }
    taker(std::move(item));
  }

  Receiver Out() { return Receiver(this); }

  // No more pushes; the stream ends once the queued items are taken.
  void Close() {
    std::deque<Handler> ended;
    {
      std::lock_guard lk(mu_);
      closed_ = true;
      ended = endIfDrainedLocked();
    }
    cond_.notify_all();
    for (auto& fn : ended) fn(std::nullopt);
  }

  // Drops what is left and ends the stream; idempotent. When it returns,
  // no item is handed over any more (one taken just before may still be in
  // its consumer's hands).
  void Stop() {
    std::deque<Handler> ended;
    {
      std::lock_guard lk(mu_);
      if (!stopped_) {
        closed_ = true;
        stopped_ = true;
        // The head item was on offer; it goes with the stop, the rest stay
        // visible in Depth as what was left.
        size_t left = buf_.size() - head_;
        left_ = left > 0 ? static_cast<int64_t>(left) - 1 : 0;
        buf_.clear();
        head_ = 0;
        ended.swap(waiters_);
      }
    }
    cond_.notify_all();
    for (auto& fn : ended) fn(std::nullopt);
  }

  // Items pushed and not yet taken by a consumer.
  int64_t Depth() const {
    std::lock_guard lk(mu_);
    return depthLocked();
  }
  // The highest depth a Push ever saw; never falls.
  int64_t Peak() const {
    std::lock_guard lk(mu_);
    return peak_;
  }

  // The list's layout, for tests of the compaction.
  std::pair<size_t, size_t> TEST_HeadAndLength() const {
    std::lock_guard lk(mu_);
    return {head_, buf_.size()};
  }

 private:
  int64_t depthLocked() const {
    if (stopped_) return left_;
    return static_cast<int64_t>(buf_.size() - head_);
  }
  bool endedLocked() const { return stopped_ || (closed_ && head_ == buf_.size()); }

  // The head item; the slot is cleared so the list no longer holds it.
  T takeLocked() {
    T item = std::move(buf_[head_]);
    buf_[head_] = T{};
    ++head_;
    if (head_ > kCompactAfter && 2 * head_ >= buf_.size()) {
      std::move(buf_.begin() + static_cast<std::ptrdiff_t>(head_), buf_.end(), buf_.begin());
      buf_.resize(buf_.size() - head_);  // keeps the storage
      head_ = 0;
    }
    return item;
  }

  // Parked callbacks to be told the stream ended, once it has.
  std::deque<Handler> endIfDrainedLocked() {
    std::deque<Handler> ended;
    if (endedLocked()) ended.swap(waiters_);
    return ended;
  }

  std::optional<T> receive(const Context& ctx) {
    {
      std::lock_guard lk(mu_);
      if (head_ < buf_.size() && !stopped_) return takeAndMaybeEnd();
      if (endedLocked() || ctx.Done()) return std::nullopt;
    }
    auto reg = ctx.AfterCancel([this] {
      std::lock_guard lk(mu_);
      cond_.notify_all();
    });
    std::unique_lock lk(mu_);
    cond_.wait(lk, [&] { return head_ < buf_.size() || endedLocked() || ctx.Done(); });
    if (endedLocked() || head_ == buf_.size()) return std::nullopt;
    return takeAndMaybeEnd();
  }

  // Under mu_: takes the head; when that drains a closed queue, every other
  // waiter learns the end. Parked callbacks are empty here (a queue with an
  // item has none).
  std::optional<T> takeAndMaybeEnd() {
    T item = takeLocked();
    if (endedLocked()) cond_.notify_all();
    return item;
  }

  void async(Handler fn) {
    std::optional<T> item;
    {
      std::lock_guard lk(mu_);
      if (!endedLocked()) {
        if (head_ == buf_.size()) {
          waiters_.push_back(std::move(fn));
          return;
        }
        item = takeAndMaybeEnd();
      }
    }
    fn(std::move(item));
  }

  mutable std::mutex mu_;
  std::condition_variable cond_;
  std::vector<T> buf_;
  size_t head_ = 0;
  int64_t peak_ = 0;
  int64_t left_ = 0;  // what Stop found queued, for Depth afterwards
  bool closed_ = false;
  bool stopped_ = false;
  std::deque<Handler> waiters_;  // parked Async callbacks, oldest first
};

}  // namespace vox::lanes
