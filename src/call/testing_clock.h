// A clock that moves only when the test moves it: Advance steps from due
// tick to due tick, running each on the calling thread with the time set to
// its deadline.
#pragma once

#include <map>
#include <mutex>

#include "call/clock.h"

namespace vox::call::testing {

class ManualClock final : public Clock, public std::enable_shared_from_this<ManualClock> {
 public:
  explicit ManualClock(TimePoint start = TimePoint(std::chrono::hours(24 * 365 * 56)))
      : now_(start) {}

  TimePoint Now() override {
    std::lock_guard lk(mu_);
    return now_;
  }

  std::unique_ptr<Ticker> Every(std::chrono::nanoseconds period,
                                std::function<void()> tick) override {
    std::lock_guard lk(mu_);
    const int id = next_++;
    tickers_[id] = entry{period, now_ + std::chrono::duration_cast<TimePoint::duration>(period),
                         std::move(tick)};
    return std::make_unique<handle>(shared_from_this(), id);
  }

  void Advance(std::chrono::nanoseconds d) {
    std::unique_lock run(runMu_);
    TimePoint until;
    {
      std::lock_guard lk(mu_);
      until = now_ + std::chrono::duration_cast<TimePoint::duration>(d);
    }
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard lk(mu_);
        auto due = tickers_.end();
        for (auto it = tickers_.begin(); it != tickers_.end(); ++it) {
          if (it->second.next <= until && (due == tickers_.end() || it->second.next < due->second.next)) {
            due = it;
          }
        }
        if (due == tickers_.end()) {
          now_ = until;
          return;
        }
        now_ = due->second.next;
        due->second.next += std::chrono::duration_cast<TimePoint::duration>(due->second.period);
        fn = due->second.tick;
      }
      fn();
    }
  }

 private:
  struct entry {
    std::chrono::nanoseconds period;
    TimePoint next;
    std::function<void()> tick;
  };
  class handle final : public Ticker {
   public:
    handle(std::shared_ptr<ManualClock> c, int id) : c_(std::move(c)), id_(id) {}
    ~handle() override { Stop(); }
    void Stop() override {
      if (!c_) return;
      // Waits out a tick that Advance is running on another thread.
      std::lock_guard run(c_->runMu_);
      std::lock_guard lk(c_->mu_);
      c_->tickers_.erase(id_);
      c_.reset();
    }

   private:
    std::shared_ptr<ManualClock> c_;
    int id_;
  };

  std::mutex runMu_;  // held by Advance while it runs ticks; taken before mu_
  std::mutex mu_;
  TimePoint now_;
  std::map<int, entry> tickers_;
  int next_ = 0;
};

}  // namespace vox::call::testing
