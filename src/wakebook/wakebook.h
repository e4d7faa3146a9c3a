// The wake book: a process-wide list of the periodic loops, for diagnostics
// only. A loop registers once under a fixed name and period, then reports
// each wake-up with a short reason; readers see, per loop, the wake-ups in
// total and in the last minute, and the latest one with its reason. Nothing
// changes behaviour because of it. Loop names live in loops.h.
//
// Any thread may call anything here. Wake is constant time and does not
// allocate once a reason fits (a ring of 60 one-second counters), so a loop
// may report every tick.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace vox::wakebook {

using TimePoint = std::chrono::system_clock::time_point;
using Clock = std::function<TimePoint()>;

// One registered loop; lives as long as its book.
class Loop {
 public:
  // Counts one wake-up now, with its reason.
  void Wake(std::string_view reason);

 private:
  friend class Book;
  Loop(std::string name, std::chrono::nanoseconds period, const Clock* now)
      : name_(std::move(name)), period_(period), now_(now) {}

  const std::string name_;
  const std::chrono::nanoseconds period_;
  const Clock* now_;
  std::mutex mu_;
  int64_t total_ = 0;
  std::string reason_;
  TimePoint last_{};
  // Slot i counts the Unix second s with s mod 60 == i; seconds_[i] says
  // which second that is, so a slot of an older minute shows as stale.
  std::array<int64_t, 60> slots_{};
  std::array<int64_t, 60> seconds_{};
};

// A snapshot row.
struct Entry {
  std::string Name;
  std::chrono::nanoseconds Period{};
  std::string Reason;  // of the latest wake-up
  TimePoint Last{};    // zero until the first wake-up
  int64_t Total = 0;
  int64_t Minute = 0;  // wake-ups in the last 60 seconds
  bool operator==(const Entry&) const = default;
};

class Book {
 public:
  // now: the clock for wake-ups and snapshots; empty means the system clock.
  explicit Book(Clock now = {});
  Book(const Book&) = delete;
  Book& operator=(const Book&) = delete;

  // The loop registered under name, made with this period when new; a later
  // registration keeps the first period. Loops never unregister.
  Loop* Register(std::string_view name, std::chrono::nanoseconds period);
  // Every loop, sorted by name bytes.
  std::vector<Entry> Entries();

 private:
  const Clock now_;
  std::mutex mu_;  // guards loops_; never held while a loop is read
  std::map<std::string, std::unique_ptr<Loop>, std::less<>> loops_;
};

// The process's book, on the system clock.
Book& Default();
Loop* Register(std::string_view name, std::chrono::nanoseconds period);
std::vector<Entry> Entries();
// Loop::Wake for a loop that may be absent (nullptr does nothing).
void Wake(Loop* loop, std::string_view reason);

}  // namespace vox::wakebook
