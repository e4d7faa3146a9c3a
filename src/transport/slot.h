// A one-slot hand-off: the answering side offers without ever waiting (a
// second answer before the first is taken is not delivered), the asking side
// waits for the answer or the end of its context.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>

#include "base/context.h"

namespace vox::transport {

template <class T>
class Slot {
 public:
  // False when the slot already holds an answer.
  bool Offer(T v) {
    {
      std::lock_guard lk(mu_);
      if (val_) return false;
      val_ = std::move(v);
    }
    cv_.notify_all();
    return true;
  }

  // The answer, or nothing once ctx has ended first.
  std::optional<T> Wait(const Context& ctx) {
    auto reg = ctx.AfterCancel([this] {
      { std::lock_guard lk(mu_); }
      cv_.notify_all();
    });
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return val_.has_value() || ctx.Done(); });
    return std::move(val_);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> val_;
};

}  // namespace vox::transport
