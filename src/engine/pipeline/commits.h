// Group commit for live envelopes. Each live envelope used to pay a storage
// transaction of its own, and the commit (the log pages written out) cost
// about as much as opening and verifying the envelope. Envelopes of other
// chats that arrive while a transaction commits now wait together and go
// into the next transaction as one.
//
// A caller's work runs on whichever caller leads the transaction, and the
// caller returns only once that transaction committed or failed, so its
// outcome is never reported before its writes are in the store. Callers
// keep holding their chat locks while they wait: at most one envelope per
// chat is in a transaction, and a chat's envelopes commit in the order they
// took its lock.
//
// A leader begins the transaction and runs the works queued by then; while
// other live callers are on their way (they hold their chat's lock and are
// opening an envelope), it waits for them to queue, at most kGatherWindow,
// and runs each work as it comes. Chats received together so share one
// commit instead of each paying one, and the works already in are written
// while the later callers still open and verify theirs; a caller alone
// commits at once. The window bounds how long one chat's outcome waits for
// another's, and how much longer other writers wait for the write lock;
// callers that queue while the works run join without a wait, and there are
// no more of them than live callers (one per chat lane), each once, beside
// at most kMaxAhead works handed on ahead.
//
// A caller that goes on with its next envelope before this one commits
// hands its work on ahead (runAhead): the work is queued and the call
// answers at once; whoever leads the transaction that takes it runs it, and
// calls its done with the outcome after the commit, on the leader's thread.
// With no leader under way and no caller waiting to lead, the committer (a
// thread of this object, started by the first work handed on) leads. So a
// chat lane opens and verifies its next envelope while the last one
// commits, also when it is the only lane: one chat's envelopes are verified
// on its lane while the committer writes the ones before them, and those
// that queue meanwhile share the next commit. Past kMaxAhead works (or
// kMaxAheadBytes) already ahead, or once closed, the caller runs it as run
// does. A work counts ahead until its done ran.
//
// The dones of works handed on ahead run on a thread of their own (the
// outcomer), in the order their works committed, whoever led the
// transaction: a caller that leads answers once its own work committed,
// and never runs another chat's outcome on its way; and an outcome that
// waits (a guard's forward may wait seconds for room) never holds the
// committer from leading other chats' works into their commits.
//
// close (also at destruction) drains: every work handed on is committed and
// its done called before it answers, and works handed on later run on
// their caller's thread. Its owner closes it before anything a done reaches
// goes away.
//
// A work that fails rolls back the whole transaction; it is then tried in
// a transaction of its own, and the others again without it, so one bad
// envelope never takes the rest with it; a work that throws fails in the
// same way. A failed begin or commit is every member's error, as it would
// have been had each committed alone.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "base/error.h"
#include "storage/store.h"

namespace vox::engine {

class liveCommits {
 public:
  using Work = std::function<Error(storage::Store& tx)>;
  using Done = std::function<void(const Error&)>;

  liveCommits() = default;
  ~liveCommits() { close(); }
  liveCommits(const liveCommits&) = delete;
  liveCommits& operator=(const liveCommits&) = delete;

  // The longest a leader waits for callers on their way: about ten times
  // what opening and verifying one envelope takes.
  static constexpr std::chrono::microseconds kGatherWindow{1000};
  // The most works handed on ahead and not yet committed, and the most
  // bytes they may weigh together (their envelopes' text): past either,
  // callers wait for their own commits again. They bound what a leader's
  // transaction takes (and so how long a chat's outcome waits behind the
  // others') and the envelopes held in memory for lanes that outrun the
  // commits, also when a member sends frames as large as the transport
  // reads. The count leaves lanes room to go on while a transaction of
  // works already ahead commits: at 64, lanes of several chats stood at the
  // bound for most of each commit.
  static constexpr int64_t kMaxAhead = 256;
  static constexpr int64_t kMaxAheadBytes = int64_t{16} << 20;

  // A live caller on its way to run, from the moment it holds its chat's
  // lock until it ran or left without running: leaders wait for it.
  class arrival {
   public:
    explicit arrival(liveCommits& c) : c_(c) { c_.arrive(); }
    ~arrival() { c_.depart(); }
    arrival(const arrival&) = delete;
    arrival& operator=(const arrival&) = delete;

   private:
    liveCommits& c_;
  };

  // Runs work inside a transaction of bw, shared with the works of the
  // callers that queue meanwhile, and answers what became of it: the error
  // the transaction or the work ended with, none once it committed. The
  // work may run again (after a rollback), so it starts from scratch each
  // time.
  Error run(storage::BatchWriter& bw, const Work& work);
  // Runs work as run does, handing it on ahead where it can (see above);
  // done is called exactly once with what became of it, before the call
  // answers when it was not handed on. Answers whether it was. bytes: what
  // the work holds in memory until it ran. Every call names the same
  // writer: the committer leads with it.
  bool runAhead(storage::BatchWriter& bw, Work work, Done done, int64_t bytes = 0);
  // Commits every work handed on, calls their dones and stops the
  // committer; from then on nothing is handed on. Must not be called from a
  // work or a done.
  void close();

  struct Stats {
    int64_t transactions = 0;  // led so far
    int64_t works = 0;         // taken into them
    int64_t widest = 0;        // the most works one transaction took
    int64_t windowsOut = 0;    // gathers that ended at kGatherWindow
    int64_t ahead = 0;         // works handed on ahead
    int64_t committed = 0;     // transactions the committer led
  };

  // Callers waiting for a transaction that has not begun yet.
  int64_t queued();
  Stats stats();

 private:
  struct member {
    explicit member(const Work* w) : work(w) {}
    const Work* work;
    Error result;
    bool done = false;
    // Handed on ahead: the member owns its work, and its caller is gone.
    bool ahead = false;
    Work owned;
    Done onDone;
    int64_t bytes = 0;
    // Woken when its transaction ended, or when it is to lead the next:
    // waking every waiter at each commit cost more than the commit saved.
    std::condition_variable cv;
  };

  // Leads one transaction (g holds mu_ on the way in and out) and hands the
  // members handed on ahead that it took to the committer's outcomes;
  // self: the caller's own member, if any.
  void leadOne(storage::BatchWriter& bw, std::unique_lock<std::mutex>& g, member* self);
  // Marks the members of an ended transaction done, wakes the callers that
  // wait for them and the next leader; answers the members handed on
  // ahead. Called with mu_ held.
  std::vector<member*> finish(const std::vector<member*>& members, member* self);
  // Works handed on ahead wait with nobody under way to lead them. Called
  // with mu_ held.
  bool orphaned() const;
  // The committer's thread: leads while works are orphaned, until closed
  // with none left.
  void commitLoop();
  // The outcomer's thread: runs the outcomes due until the committer
  // stopped and none is left.
  void outcomeLoop();
  // Runs the outcomes due, in order, with mu_ let go meanwhile (g holds it
  // on the way in and out).
  void runOutcomes(std::unique_lock<std::mutex>& g);
  // The leader's transaction, gathering as above; answers the members it
  // took, each with its result. Runs with no lock held.
  std::vector<member*> lead(storage::BatchWriter& bw);
  // Commits the members, taking a failing work out as above. Runs with no
  // lock held.
  void commit(storage::BatchWriter& bw, std::vector<member*> members);
  // Rolled back for everyone: the failing work runs alone, as it would have
  // without company, and leaves the members.
  void setAside(storage::BatchWriter& bw, std::vector<member*>& members, size_t failing);
  // Moves the queue into the transaction's members. Called with mu_ held.
  void take(std::vector<member*>& members);
  void arrive();
  void depart();

  std::mutex mu_;  // guards the fields below and every member's done
  std::vector<member*> queue_;
  bool leading_ = false;
  // The leader's transaction takes works queued from now on.
  bool open_ = false;
  // Queued members whose callers wait (one of them leads next), members
  // handed on ahead and not yet done, and how many of the open
  // transaction's members were.
  int64_t waitingInQueue_ = 0;
  // Works handed on and not yet heard (their done not run), and their
  // bytes.
  int64_t ahead_ = 0;
  int64_t aheadBytes_ = 0;
  // Members whose transaction ended, waiting for the committer to run
  // their done; no more than ahead_.
  std::deque<member*> outcomes_;
  int64_t aheadTaken_ = 0;
  // Callers on their way (arrival) until they leave: queued ones, and members
  // of an ended transaction who come back with their chat's next envelope.
  int64_t onTheirWay_ = 0;
  // Woken when a caller queues or leaves while a leader gathers.
  std::condition_variable gatherCv_;
  bool gathering_ = false;
  // The committer, started by the first work handed on, and what it leads
  // with; woken when works are orphaned, and when closed.
  std::thread committer_;
  storage::BatchWriter* bw_ = nullptr;
  std::condition_variable committerCv_;
  // The outcomer, started with the committer; woken when outcomes are due,
  // and when the committer stopped.
  std::thread outcomer_;
  std::condition_variable outcomeCv_;
  bool committerStopped_ = false;
  bool closing_ = false;
  Stats stats_;
};

}  // namespace vox::engine
