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
    // everyone queued by now (itself included) and those who queue while
    // it gathers.
    leading_ = true;
    g.unlock();
    std::vector<member*> members = lead(bw);
    g.lock();
    leading_ = false;
    stats_.works += static_cast<int64_t>(members.size());
    stats_.widest = std::max(stats_.widest, static_cast<int64_t>(members.size()));
    for (member* m : members) {
      m->done = true;
      if (m != &me) m->cv.notify_one();
    }
    // The first caller queued meanwhile leads the next transaction.
    if (!queue_.empty()) queue_.front()->cv.notify_one();
  }
  return std::move(me.result);
}

std::vector<liveCommits::member*> liveCommits::lead(storage::BatchWriter& bw) {
  std::vector<member*> members;
  bool began = false;
  // The member whose work ended the transaction; members.size() when none
  // did (it committed, or failed to commit).
  size_t failing = 0;
  Error err = bw.RunBatch([&](storage::Store& tx) -> Error {
    began = true;
    const auto until = std::chrono::steady_clock::now() + kGatherWindow;
    std::unique_lock g(mu_);
    ++stats_.transactions;
    for (;;) {
      if (!queue_.empty()) {
        const size_t from = members.size();
        members.insert(members.end(), queue_.begin(), queue_.end());
        queue_.clear();
        g.unlock();
        for (size_t i = from; i < members.size(); ++i) {
          failing = i;
          if (Error e = (*members[i]->work)(tx)) return e;
        }
        g.lock();
        continue;
      }
      // Only those on their way count: a caller that runs without an
      // arrival is never waited for.
      if (static_cast<int64_t>(members.size()) >= onTheirWay_) break;
      gathering_ = true;
      const bool came = gatherCv_.wait_until(g, until, [&] {
        return !queue_.empty() || static_cast<int64_t>(members.size()) >= onTheirWay_;
      });
      gathering_ = false;
      if (!came) {
        ++stats_.windowsOut;
        break;
      }
    }
    failing = members.size();
    return {};
  });
  if (!began) {
    // Not even begun: everyone queued shares the failure, as each would
    // have met it alone.
    std::lock_guard g(mu_);
    ++stats_.transactions;
    members.swap(queue_);
  }
  if (!err || !began || failing == members.size() || members.size() == 1) {
    for (member* m : members) m->result = err;
    return members;
  }
  std::vector<member*> rest = members;
  setAside(bw, rest, failing);
  commit(bw, std::move(rest));
  return members;
}

void liveCommits::setAside(storage::BatchWriter& bw, std::vector<member*>& members,
                           size_t failing) {
  member* bad = members[failing];
  bad->result = bw.RunBatch(*bad->work);
  members.erase(members.begin() + static_cast<ptrdiff_t>(failing));
}

void liveCommits::commit(storage::BatchWriter& bw, std::vector<member*> members) {
  while (!members.empty()) {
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
    setAside(bw, members, failing);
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
