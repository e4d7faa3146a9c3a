// The one clock of the call engine: its wall time and its two periodic
// tickers. The wall clock runs each ticker on a task of its own; a test's
// manual clock (testing_clock.h) runs due ticks on the thread that moves
// it, so the engine's 45-s rules take milliseconds to test.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace vox::call {

// A running ticker; Stop (also on destruction) returns once no tick runs
// and none will start. Must not be called from the ticker's own tick.
class Ticker {
 public:
  virtual ~Ticker() = default;
  virtual void Stop() = 0;
};

class Clock {
 public:
  using TimePoint = std::chrono::system_clock::time_point;
  virtual ~Clock() = default;
  virtual TimePoint Now() = 0;
  // Calls tick every period, first one period from now.
  virtual std::unique_ptr<Ticker> Every(std::chrono::nanoseconds period,
                                        std::function<void()> tick) = 0;
};

// The system clock; each ticker a task of its own.
std::shared_ptr<Clock> WallClock();

inline int64_t unixMS(Clock::TimePoint t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace vox::call
