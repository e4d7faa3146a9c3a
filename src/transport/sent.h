// The memory of sent envelopes: each outgoing frame's id with its send time,
// for the clock sample its acknowledgement may give. An entry counts for 30 s
// and only once; older ones are pruned on every insert, since an entry whose
// acknowledgement never comes is otherwise never met again.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

namespace vox::transport {

class sentEnvelopes {
 public:
  static constexpr int64_t kKeptMicros = 30'000'000;

  void Record(const std::string& id, int64_t atMicros);
  // The send time of id when it is at most 30 s old; the entry goes either way.
  std::optional<int64_t> take(const std::string& id, int64_t nowMicros);
  size_t Size() const;

 private:
  void pruneLocked(int64_t nowMicros);

  mutable std::mutex mu_;
  std::unordered_map<std::string, int64_t> at_;
  std::deque<std::pair<int64_t, std::string>> order_;  // send times, oldest first
};

}  // namespace vox::transport
