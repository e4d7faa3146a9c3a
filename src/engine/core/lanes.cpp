/*
 * Queues work items for a single worker that runs them in order, with one mutex guarding the
 * queue, its byte count and the flags. Submitting threads add an item, shed older ones past the
 * byte bound and wake the worker. The worker takes one item at a time and runs it with the lock
 * released, so a slow item never blocks a submitter.
 */
#include "engine/core/lanes.h"

#include <exception>

#include "base/log.h"

namespace vox::engine {

void receiveLane::submit(Item item, int64_t bytes, bool droppable) {
  if (!item) return;
  int64_t depth = 0;
  std::deque<queued> shed;  // destroyed outside the lock
  bool sayOverflow = false;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    items_.push_back({std::move(item), bytes, droppable});
    bytes_ += bytes;
    // With a bound of 10000, one 4000-byte undroppable item and six droppable 1000-byte ones just
    // fit; a seventh makes 11000, so the oldest droppable one goes.
    while (byteBound_ > 0 && bytes_ > byteBound_ && items_.size() > 1) {
      auto victim = items_.begin();
      for (auto it = items_.begin(); it + 1 != items_.end(); ++it) {
        if (it->droppable) {
          victim = it;
          break;
        }
      }
      bytes_ -= victim->bytes;
      shed.push_back(std::move(*victim));
      items_.erase(victim);
    }
    if (!shed.empty()) {
      dropped_ += static_cast<int64_t>(shed.size());
      sayOverflow = !overflowSaid_;
      overflowSaid_ = true;
    } else if (bytes_ <= byteBound_ / 2) {
      // The warning is rearmed only once the queue falls to half the bound, so hovering near the
      // limit does not log repeatedly.
      overflowSaid_ = false;
    }
    depth = static_cast<int64_t>(items_.size()) + (running_ ? 1 : 0);
    if (depth > peak_) peak_ = depth;
  }
  cv_.notify_one();
  if (sayOverflow) {
    log::Warn("приём: дорожка переполнена, старейшее отброшено",
              {{"дорожка", name_}, {"предел", byteBound_}});
  }
  if (depth > 0 && depth % 1000 == 0) {
    log::Warn("приём: дорожка растёт", {{"дорожка", name_}, {"глубина", depth}});
  }
}

void receiveLane::run(const Context& ctx) {
  auto reg = ctx.AfterCancel([this] {
    // Taking the lock keeps this wake-up from slipping between the worker's check of its condition
    // and its sleep.
    std::lock_guard lk(mu_);
    cv_.notify_all();
  });
  for (;;) {
    Item item;
    std::deque<queued> dropped;  // destroyed outside the lock
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return !items_.empty() || closed_ || ctx.Done(); });
      if (ctx.Done() || closed_) {
        closed_ = true;
        dropped.swap(items_);
        break;
      }
      item = std::move(items_.front().run);
      bytes_ -= items_.front().bytes;
      items_.pop_front();
      // Set under the same lock as the pop, so depth() never misses the item between queue and
      // run.
      running_ = true;
    }
    try {
      item();
    } catch (const std::exception& e) {
      log::Error("приём: работа дорожки упала", {{"дорожка", name_}, {"err", e.what()}});
    } catch (...) {
      log::Error("приём: работа дорожки упала", {{"дорожка", name_}});
    }
    std::lock_guard lk(mu_);
    running_ = false;
  }
}

int64_t receiveLane::depth() const {
  std::lock_guard lk(mu_);
  return static_cast<int64_t>(items_.size()) + (running_ ? 1 : 0);
}

int64_t receiveLane::queuedBytes() const {
  std::lock_guard lk(mu_);
  return bytes_;
}

int64_t receiveLane::dropped() const {
  std::lock_guard lk(mu_);
  return dropped_;
}

int64_t receiveLane::peak() const {
  std::lock_guard lk(mu_);
  return peak_;
}

}  // namespace vox::engine
