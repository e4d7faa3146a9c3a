#include "engine/pipeline/commits.h"

#include <algorithm>
#include <deque>
#include <exception>
#include <utility>

#include "base/log.h"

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

namespace {

// A work that throws fails its own transaction like one that answers an
// error: on a committer's or another caller's thread, nothing is there to
// catch it, and the works sharing the transaction still commit.
Error runWork(const liveCommits::Work& work, storage::Store& tx) {
  try {
    return work(tx);
  } catch (const std::exception& e) {
    return Errorf("живая доставка: запись оборвана исключением: %s", e.what());
  } catch (...) {
    return Error::New("живая доставка: запись оборвана исключением");
  }
}

}  // namespace

Error liveCommits::run(storage::BatchWriter& bw, const Work& work) {
  member me(&work);
  std::unique_lock g(mu_);
  queue_.push_back(&me);
  ++waitingInQueue_;
  if (gathering_) gatherCv_.notify_one();
  while (!me.done) {
    if (leading_) {
      me.cv.wait(g);
      continue;
    }
    // No transaction is under way: this caller leads the next one, for
    // everyone queued by now (itself included) and those who queue while
    // it gathers.
    leadOne(bw, g, &me);
  }
  return std::move(me.result);
}

void liveCommits::leadOne(storage::BatchWriter& bw, std::unique_lock<std::mutex>& g,
                          member* self) {
  leading_ = true;
  g.unlock();
  std::vector<member*> members = lead(bw);
  g.lock();
  leading_ = false;
  std::vector<member*> ahead = finish(members, self);
  if (ahead.empty()) return;
  // Their outcomes are the committer's to run, in the order committed: a
  // caller that led waits for its own commit only, never for what follows
  // other chats' envelopes (a guard's forward may wait seconds).
  outcomes_.insert(outcomes_.end(), ahead.begin(), ahead.end());
  outcomeCv_.notify_one();
}

void liveCommits::runOutcomes(std::unique_lock<std::mutex>& g) {
  std::deque<member*> due;
  due.swap(outcomes_);
  g.unlock();
  int64_t bytes = 0;
  for (member* m : due) {
    // One that throws must not leave the others without their outcome.
    try {
      m->onDone(m->result);
    } catch (const std::exception& e) {
      log::Error("живая доставка: исход конверта оборван исключением", {{"err", e.what()}});
    } catch (...) {
      log::Error("живая доставка: исход конверта оборван исключением", {});
    }
    bytes += m->bytes;
    delete m;
  }
  g.lock();
  // Held until heard: the done's copies weigh as long as the work's.
  ahead_ -= static_cast<int64_t>(due.size());
  aheadBytes_ -= bytes;
}

bool liveCommits::runAhead(storage::BatchWriter& bw, Work work, Done done, int64_t bytes) {
  {
    std::lock_guard g(mu_);
    if (!closing_ && ahead_ < kMaxAhead && aheadBytes_ + bytes <= kMaxAheadBytes) {
      auto* m = new member(nullptr);
      m->owned = std::move(work);
      m->work = &m->owned;
      m->ahead = true;
      m->onDone = std::move(done);
      m->bytes = bytes;
      queue_.push_back(m);
      ++ahead_;
      aheadBytes_ += bytes;
      ++stats_.ahead;
      bw_ = &bw;
      if (!committer_.joinable()) {
        committer_ = std::thread([this] { commitLoop(); });
        outcomer_ = std::thread([this] { outcomeLoop(); });
      }
      if (gathering_) gatherCv_.notify_one();
      // Taken by the open transaction, by the caller waiting to lead the
      // next one, or by the next leader when a transaction is under way;
      // otherwise nobody would come for it.
      if (orphaned()) committerCv_.notify_one();
      return true;
    }
  }
  done(run(bw, work));
  return false;
}

bool liveCommits::orphaned() const {
  return !leading_ && !queue_.empty() && waitingInQueue_ == 0;
}

void liveCommits::commitLoop() {
  std::unique_lock g(mu_);
  for (;;) {
    committerCv_.wait(g, [&] { return orphaned() || (closing_ && queue_.empty() && !leading_); });
    if (!orphaned()) break;
    ++stats_.committed;
    leadOne(*bw_, g, nullptr);
  }
  committerStopped_ = true;
  outcomeCv_.notify_one();
}

void liveCommits::outcomeLoop() {
  std::unique_lock g(mu_);
  for (;;) {
    outcomeCv_.wait(g, [&] { return !outcomes_.empty() || committerStopped_; });
    if (!outcomes_.empty()) {
      runOutcomes(g);
      continue;
    }
    return;
  }
}

void liveCommits::close() {
  std::thread committer, outcomer;
  {
    std::lock_guard g(mu_);
    closing_ = true;
    committer = std::move(committer_);
    outcomer = std::move(outcomer_);
  }
  committerCv_.notify_one();
  // The committer first: the transactions it and the callers lead still
  // hand outcomes on until it stops.
  if (committer.joinable()) committer.join();
  if (outcomer.joinable()) outcomer.join();
}

std::vector<liveCommits::member*> liveCommits::finish(const std::vector<member*>& members,
                                                      member* self) {
  stats_.works += static_cast<int64_t>(members.size());
  stats_.widest = std::max(stats_.widest, static_cast<int64_t>(members.size()));
  std::vector<member*> ahead;
  for (member* m : members) {
    m->done = true;
    if (m->ahead) {
      ahead.push_back(m);
    } else if (m != self) {
      m->cv.notify_one();
    }
  }
  // The first caller queued meanwhile leads the next transaction; what was
  // handed on ahead since waits for it, or for the committer when no caller
  // waits.
  for (member* m : queue_) {
    if (!m->ahead) {
      m->cv.notify_one();
      break;
    }
  }
  if (orphaned() || closing_) committerCv_.notify_one();
  return ahead;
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
    open_ = true;
    aheadTaken_ = 0;
    for (;;) {
      if (!queue_.empty()) {
        const size_t from = members.size();
        take(members);
        g.unlock();
        for (size_t i = from; i < members.size(); ++i) {
          failing = i;
          if (Error e = runWork(*members[i]->work, tx)) return e;
        }
        g.lock();
        continue;
      }
      // Only those on their way count: a caller that runs without an
      // arrival is never waited for, nor one that handed its work on ahead
      // and left.
      auto allIn = [&] {
        return static_cast<int64_t>(members.size()) - aheadTaken_ >= onTheirWay_;
      };
      if (allIn()) break;
      gathering_ = true;
      const bool came =
          gatherCv_.wait_until(g, until, [&] { return !queue_.empty() || allIn(); });
      gathering_ = false;
      if (!came) {
        ++stats_.windowsOut;
        break;
      }
    }
    // Closed under mu_ with the queue seen empty: whatever queues from now
    // on waits for the next leader.
    open_ = false;
    failing = members.size();
    return {};
  });
  {
    // Also when a work failed or threw: what queued meanwhile is led by
    // the next leader (see run).
    std::lock_guard g(mu_);
    open_ = false;
  }
  if (!began) {
    // Not even begun: everyone queued shares the failure, as each would
    // have met it alone.
    std::lock_guard g(mu_);
    ++stats_.transactions;
    take(members);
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

void liveCommits::take(std::vector<member*>& members) {
  for (member* m : queue_) {
    if (m->ahead) {
      ++aheadTaken_;
    } else {
      --waitingInQueue_;
    }
  }
  members.insert(members.end(), queue_.begin(), queue_.end());
  queue_.clear();
}

void liveCommits::setAside(storage::BatchWriter& bw, std::vector<member*>& members,
                           size_t failing) {
  member* bad = members[failing];
  bad->result = bw.RunBatch([bad](storage::Store& tx) { return runWork(*bad->work, tx); });
  members.erase(members.begin() + static_cast<ptrdiff_t>(failing));
}

void liveCommits::commit(storage::BatchWriter& bw, std::vector<member*> members) {
  while (!members.empty()) {
    size_t failing = members.size();
    Error err = bw.RunBatch([&](storage::Store& tx) -> Error {
      for (size_t i = 0; i < members.size(); ++i) {
        failing = i;
        if (Error e = runWork(*members[i]->work, tx)) return e;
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
