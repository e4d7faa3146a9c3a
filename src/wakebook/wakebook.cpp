/*
 * Counts how often named periodic loops wake and reports each one's total, last wake, last reason
 * and wakes in the past minute. Loops are registered once in a Book and are not removed from it,
 * so the returned pointer can be kept and passed to Wake. The Book's mutex guards only the map,
 * and each Loop guards its own counters.
 */
#include "wakebook/wakebook.h"

namespace vox::wakebook {
namespace {

// Rounds down, not towards zero: half a second before 1970 is second -1.
int64_t unixSecond(TimePoint t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Ring index of a Unix second, also for times before 1970.
size_t slotOf(int64_t second) { return static_cast<size_t>(((second % 60) + 60) % 60); }

}  // namespace

void Loop::Wake(std::string_view reason) {
  const TimePoint now = (*now_)();
  const int64_t s = unixSecond(now);
  const size_t i = slotOf(s);
  std::lock_guard lk(mu_);
  ++total_;
  reason_.assign(reason);  // reuses its storage for a reason of the same size
  last_ = now;
  // A slot is shared by seconds 60 apart: 65 and 125 both use slot 5. The first wake in a new
  // second claims the slot and clears the old count.
  if (seconds_[i] != s) {
    seconds_[i] = s;
    slots_[i] = 0;
  }
  ++slots_[i];
}

Book::Book(Clock now)
    : now_(now ? std::move(now) : Clock([] { return std::chrono::system_clock::now(); })) {}

Loop* Book::Register(std::string_view name, std::chrono::nanoseconds period) {
  std::lock_guard lk(mu_);
  auto it = loops_.find(name);
  // A known name returns the existing loop, and the period given this time is ignored.
  if (it != loops_.end()) return it->second.get();
  auto loop = std::unique_ptr<Loop>(new Loop(std::string(name), period, &now_));
  Loop* raw = loop.get();
  loops_.emplace(std::string(name), std::move(loop));
  return raw;
}

std::vector<Entry> Book::Entries() {
  std::vector<Loop*> loops;
  {
    // Only pointers are collected under the Book's lock, so it is not held while the loops' own
    // locks are taken.
    std::lock_guard lk(mu_);
    for (auto& [name, loop] : loops_) loops.push_back(loop.get());
  }
  const int64_t n = unixSecond(now_());
  std::vector<Entry> out;
  out.reserve(loops.size());
  for (Loop* l : loops) {
    Entry e;
    e.Name = l->name_;
    e.Period = l->period_;
    std::lock_guard lk(l->mu_);
    for (size_t i = 0; i < 60; ++i) {
      // Counts the current second and the 59 before it; a slot not reused since then holds an
      // older second and is skipped.
      if (l->seconds_[i] >= n - 59 && l->seconds_[i] <= n) e.Minute += l->slots_[i];
    }
    e.Reason = l->reason_;
    e.Last = l->last_;
    e.Total = l->total_;
    out.push_back(std::move(e));
  }
  return out;  // in the map's order: std::string compares unsigned bytes
}

Book& Default() {
  static Book* book = new Book();  // never destroyed: loops may wake during exit
  return *book;
}

Loop* Register(std::string_view name, std::chrono::nanoseconds period) {
  return Default().Register(name, period);
}

std::vector<Entry> Entries() { return Default().Entries(); }

void Wake(Loop* loop, std::string_view reason) {
  if (loop != nullptr) loop->Wake(reason);
}

}  // namespace vox::wakebook
