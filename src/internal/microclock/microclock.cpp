/*
 * Produces the stamps from a last value and a source kept under one mutex. The source runs with
 * that mutex held, so it must not call Next or SetSource.
 */
#include "internal/microclock/microclock.h"

#include <mutex>
#include <utility>

namespace vox::microclock {
namespace {

struct State {
  std::mutex mu;
  int64_t last = 0;
  Source source = baseNow;
};

State& state() {
  static auto* s = new State();
  return *s;
}

}  // namespace

std::chrono::system_clock::time_point baseNow() { return std::chrono::system_clock::now(); }

int64_t Next() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  int64_t now = std::chrono::duration_cast<std::chrono::microseconds>(
                    s.source().time_since_epoch())
                    .count();
  // With last at 100, readings of 100, 90 and 500 give 101, 102 and 500.
  s.last = s.last < now ? now : s.last + 1;
  return s.last;
}

Source SetSource(Source source) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  Source prev = std::move(s.source);
  s.source = source ? std::move(source) : Source(baseNow);
  return prev;
}

}  // namespace vox::microclock
