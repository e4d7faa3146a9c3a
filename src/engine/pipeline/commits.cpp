#include "engine/pipeline/commits.h"

#include <algorithm>
#include <utility>

namespace vox::engine {

void liveCommits::arrive() {
  std::lock_guard g(mu_);
  ++onTheirWay_;
}

void liveCommits::depart() {
  std::lock_guard g(mu_);
  --onTheirWay_;
  if (gathering_) gatherCv_.notify_one();
}

void liveCommits::gather(std::unique_lock<std::mutex>& g) {
  // Only those on their way count: a caller that runs without an arrival
  // is never waited for.
  if (static_cast<int64_t>(queue_.size()) >= onTheirWay_) return;
  gathering_ = true;
  const auto until = std::chrono::steady_clock::now() + kGatherWindow;
  const bool all = gatherCv_.wait_until(
      g, until, [&] { return static_cast<int64_t>(queue_.size()) >= onTheirWay_; });
  gathering_ = false;
  if (!all) ++stats_.windowsOut;
}

Error liveCommits::run(storage::BatchWriter& bw, const Work& work) {
  member me(&work);
  std::unique_lock g(mu_);
  queue_.push_back(&me);
  if (gathering_) gatherCv_.notify_one();
  while (!me.done) {
    if (leading_) {
      me.cv.wait(g);
      continue;
    }
    // No transaction is under way: this caller leads the next one, for
    // everyone queued by now (itself included).
    leading_ = true;
    gather(g);
    std::vector<member*> members;
    members.swap(queue_);
    ++stats_.transactions;
    stats_.works += static_cast<int64_t>(members.size());
    stats_.widest = std::max(stats_.widest, static_cast<int64_t>(members.size()));
    g.unlock();
    commit(bw, members);
    g.lock();
    leading_ = false;
    for (member* m : members) {
      m->done = true;
      if (m != &me) m->cv.notify_one();
    }
    // The first caller queued meanwhile leads the next transaction.
    if (!queue_.empty()) queue_.front()->cv.notify_one();
  }
  return std::move(me.result);
}

void liveCommits::commit(storage::BatchWriter& bw, std::vector<member*> members) {
  while (!members.empty()) {
    // The member whose work ended the transaction; members.size() when
    // none did (it committed, or failed to begin or to commit).
    size_t failing = members.size();
    Error err = bw.RunBatch([&](storage::Store& tx) -> Error {
      for (size_t i = 0; i < members.size(); ++i) {
        failing = i;
        if (Error e = (*members[i]->work)(tx)) return e;
      }
      failing = members.size();
      return {};
    });
    if (!err || failing == members.size() || members.size() == 1) {
      for (member* m : members) m->result = err;
      return;
    }
    // Rolled back for everyone: the failing work alone, as it would have
    // run without company, then the rest again.
    member* bad = members[failing];
    bad->result = bw.RunBatch(*bad->work);
    members.erase(members.begin() + static_cast<ptrdiff_t>(failing));
  }
}

int64_t liveCommits::queued() {
  std::lock_guard g(mu_);
  return static_cast<int64_t>(queue_.size());
}

liveCommits::Stats liveCommits::stats() {
  std::lock_guard g(mu_);
  return stats_;
}

}  // namespace vox::engine
