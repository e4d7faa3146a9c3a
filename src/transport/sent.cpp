/*
 * Holds send times twice under one mutex: a map finds them by id, and a queue in order of
 * recording lets pruning stop at the first entry still young enough.
 */
#include "transport/sent.h"

namespace vox::transport {

void sentEnvelopes::pruneLocked(int64_t nowMicros) {
  while (!order_.empty() && order_.front().first < nowMicros - kKeptMicros) {
    auto it = at_.find(order_.front().second);
    // A later send of the same id keeps its own, newer entry.
    if (it != at_.end() && it->second == order_.front().first) at_.erase(it);
    order_.pop_front();
  }
}

void sentEnvelopes::Record(const std::string& id, int64_t atMicros) {
  std::lock_guard lk(mu_);
  pruneLocked(atMicros);
  at_[id] = atMicros;
  order_.emplace_back(atMicros, id);
}

std::optional<int64_t> sentEnvelopes::take(const std::string& id, int64_t nowMicros) {
  std::lock_guard lk(mu_);
  auto it = at_.find(id);
  if (it == at_.end()) return std::nullopt;
  int64_t at = it->second;
  at_.erase(it);
  // Only Record prunes, so an expired entry can still be found here; its age is checked after it
  // is erased.
  if (at < nowMicros - kKeptMicros) return std::nullopt;
  return at;
}

size_t sentEnvelopes::Size() const {
  std::lock_guard lk(mu_);
  return at_.size();
}

}  // namespace vox::transport
