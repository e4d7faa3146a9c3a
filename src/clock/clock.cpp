#include "clock/clock.h"

#include <limits>

namespace vox::clock {
namespace {

using i128 = __int128;

constexpr i128 kMin = std::numeric_limits<int64_t>::min();
constexpr i128 kMax = std::numeric_limits<int64_t>::max();

int64_t Saturate(i128 v) { return static_cast<int64_t>(v < kMin ? kMin : v > kMax ? kMax : v); }

}  // namespace

bool Offset::Accept(int64_t t1, int64_t t2, int64_t t3, int64_t t4) {
  // The relay's times are outside input: the sums are taken wide so that
  // absurd values are refused instead of overflowing.
  i128 delay = (i128{t4} - t1) - (i128{t3} - t2);
  if (delay < 0 || t4 < t1 || t3 < t2 || delay > kMaxDelay) return false;
  // C++ division truncates toward zero before the sign is changed.
  i128 offset = -(((i128{t2} - t1) + (i128{t3} - t4)) / 2);
  if (offset < kMin || offset > kMax) return false;
  samples_.push_back(measured{static_cast<int64_t>(offset), static_cast<int64_t>(delay)});
  if (samples_.size() > kMaxSamples) samples_.erase(samples_.begin());
  return true;
}

std::optional<int64_t> Offset::Best() const {
  if (samples_.empty()) return std::nullopt;
  const measured* best = &samples_[0];
  for (const measured& m : samples_) {
    if (m.delay < best->delay) best = &m;
  }
  return best->offset;
}

std::optional<int64_t> Stamp::OffsetFor(int64_t ts, std::optional<int64_t> offset) {
  int64_t key = offset ? Saturate(i128{ts} - *offset) : ts;
  if (!known_ || key > lastKey_) {
    known_ = true;
    lastKey_ = key;
    lastOffset_ = offset.value_or(0);
    hasOffset_ = offset.has_value();
    return offset;
  }
  if (hasOffset_) {
    lastKey_ = Saturate(i128{ts} - lastOffset_);
    return lastOffset_;
  }
  lastKey_ = ts;
  return std::nullopt;
}

}  // namespace vox::clock
