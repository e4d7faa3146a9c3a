// The node's wall clock for time decisions (Unix milliseconds), with a
// replaceable source so that tests can set and move time by hand.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>

namespace vox::testclock {

using TimePoint = std::chrono::system_clock::time_point;
using Source = std::function<TimePoint()>;

// The current time from the installed source (the system clock unless a
// test installed another).
TimePoint Now();
// The current time in Unix milliseconds, fractions dropped.
int64_t NowMS();

// Replaces the source and answers the previous one; empty restores the
// system clock.
Source SetSource(Source source);

// A clock that moves only when told to. Safe to read and move from any
// thread.
class Fake {
 public:
  explicit Fake(TimePoint start = TimePoint(std::chrono::seconds(1700000000)));

  TimePoint Now() const;
  int64_t NowMS() const;
  int64_t NowMicros() const;
  void Set(TimePoint t);
  void Advance(std::chrono::nanoseconds d);
  // A source reading this clock; the clock must outlive its users.
  Source AsSource();

 private:
  mutable std::mutex mu_;
  TimePoint now_;
};

// Installs a source for its lifetime and restores the previous one.
class ScopedSource {
 public:
  explicit ScopedSource(Source source);
  explicit ScopedSource(Fake& fake) : ScopedSource(fake.AsSource()) {}
  ~ScopedSource();
  ScopedSource(const ScopedSource&) = delete;
  ScopedSource& operator=(const ScopedSource&) = delete;

 private:
  Source prev_;
};

}  // namespace vox::testclock
