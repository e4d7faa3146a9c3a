// Clock offset against one relay: the four-timestamp samples of its pings
// and acknowledgements, and the stamp that keeps corrected times from going
// backwards when the estimate changes. Neither type locks itself; the owner
// (one relay connection) holds its own lock around every call.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace vox::clock {

// One sample, microseconds: local clock minus relay clock, and the round
// trip without the relay's own processing time.
struct measured {
  int64_t offset = 0;
  int64_t delay = 0;
};

class Offset {
 public:
  static constexpr size_t kMaxSamples = 8;
  static constexpr int64_t kMaxDelay = 2'000'000;  // 2 s

  // t1 local send, t2 relay receive, t3 relay send, t4 local receive (Unix
  // microseconds). Whether the sample was taken: a negative or over-long
  // round trip, or times out of order, are refused and nothing is stored.
  bool Accept(int64_t t1, int64_t t2, int64_t t3, int64_t t4);

  // The offset of the least-delay sample held (the oldest on a tie); none
  // without samples. This is the estimator's "Offset" answer.
  std::optional<int64_t> Best() const;

  void Reset() { samples_.clear(); }

  // Oldest first.
  const std::vector<measured>& samples() const { return samples_; }

 private:
  std::vector<measured> samples_;
};

class Stamp {
 public:
  // The offset to state for an envelope time ts, given the estimator's
  // current answer. A new estimate is taken only when it moves the
  // corrected time (ts − offset) forward; otherwise the previous one stays.
  std::optional<int64_t> OffsetFor(int64_t ts, std::optional<int64_t> offset);

  void Reset() { *this = Stamp(); }

 private:
  int64_t lastKey_ = 0;
  int64_t lastOffset_ = 0;
  bool known_ = false;
  bool hasOffset_ = false;
};

}  // namespace vox::clock
