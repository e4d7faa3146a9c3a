// The engine pipeline: every durable envelope the node writes or receives
// is logged, decoded, applied to the projections registered for its type
// and marked delivered or rejected in the log. Envelopes of one chat are
// handled one at a time under that chat's lock; chats proceed in parallel.
//
// Lock order: a chat lock is taken before anything the projections, the
// decoder's key source, the quarantine or the store lock inside it. The
// chat lock is not re-entrant: code holding it calls the locked forms
// (handleLocked, sweepLocked), never Handle, HandleLive, Sweep or
// HandleGroup.
//
// A live envelope may be written by another live caller's thread (group
// commit, liveCommits): its own thread holds the chat lock until that
// transaction ends, so its projections still run while the chat is locked
// for them. The commit queue's lock is taken under a chat lock, and by a
// leader inside its open transaction, and never held across a store call;
// a leader waits for callers on their way with the write lock held, so that
// wait is bounded (kGatherWindow): a caller on its way may be waiting for
// the write lock itself.
//
// A live envelope handed on ahead (HandleLiveAhead) is written and answered
// on its leader's thread (another live caller's, or the commit queue's own
// committer) with its own chat's lock not held: the chat counts
// it ahead until its outcome ran, and every other taker of the chat's lock
// waits for that once it holds the lock (the chat's later live envelopes
// queue behind it instead). So neither a leader nor what follows an
// outcome takes a chat lock of its own.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "engine/pipeline/commits.h"
#include "engine/pipeline/decoder.h"
#include "engine/pipeline/event_types.h"
#include "engine/pipeline/group.h"
#include "engine/pipeline/projection.h"
#include "engine/pipeline/quarantine.h"
#include "engine/pipeline/services.h"
#include "engine/pipeline/verifiers.h"
#include "storage/store.h"

namespace vox::engine {

// "engine: событие в карантине": wrapped when the live gate parked an
// envelope.
extern const Error ErrQuarantined;
// "engine: событие не для партии": a projection of the type has no batch
// form, or the envelope waits behind an unread row, which the single road
// holds it for.
extern const Error ErrNotForBatch;
// "engine: снять отметку доставки": an apply failed after its row was
// logged delivered, and the mark could not be taken back; wrapped. Its
// transaction must not commit.
extern const Error ErrDeliveredMarkKept;
// "engine: движок останавливается": wrapped when a sweep or a group ended
// early because the engine's stop signal fired.
extern const Error ErrStopping;

// The stored reason of a permanent rejection: rejections for want of a
// right are marked, so that only they are replayed when rights grow.
std::string rejectionReason(const Error& err);

// The stored reason of an envelope logged unread that the intake filter
// drops once it opens.
inline constexpr std::string_view kRejectedAtFirstRead = "engine: отброшено фильтром входа";

// A sweep item: the logged envelope and its decoded event or decode error.
struct decodedEnvelope {
  storage::RawEnvelope raw;
  std::optional<Event> ev;
  Error err;
};

// Per envelope id, the error of its last attempt in one sweep (empty:
// applied).
using SweepResults = std::map<std::string, Error>;

struct SweepOutcome {
  int applied = 0;
  SweepResults results;
  Error err;
};

// What a parsed tree holds in memory: each value, and the bytes of its
// strings, member names and element arrays.
int64_t parsedBytes(const json::Value& v);
// What an opened event holds in memory, its parsed trees included.
int64_t heldBytes(const Event& ev);

using ChatHook = std::function<void(const std::string& chat)>;
using GroupErrorFunc = std::function<void(const Error&, const storage::RawEnvelope&)>;

class Engine {
 public:
  // Builds the type index from each projection's Types, in list order. The
  // log is not owned and must outlive the engine.
  static std::unique_ptr<Engine> New(storage::EventLog* log, std::shared_ptr<Decoder> decoder,
                                     std::vector<std::shared_ptr<Projection>> projections);
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  // Commits what was handed on ahead and runs its outcomes first: they
  // reach the hooks and the quarantine. Joins the verifiers.
  ~Engine();

  // Installed while the node is built, before any envelope is handled.
  void WithQuarantine(std::shared_ptr<Quarantine> q);
  // The owner's stop signal: once done, sweeps and groups end between two
  // batches instead of running through the whole log.
  void WithStopSignal(Context stop);
  void WithChatJournalHook(ChatHook hook);
  void WithAppliedHook(ChatHook hook);
  void WithEpochMissingHook(ChatHook hook);
  void WithContentBlindHook(ChatHook hook);
  // Asked under the chat's lock before an envelope is logged, on the single
  // and the batch road alike, with the event when it was already opened
  // (null otherwise); true drops it as handled. An envelope logged unread
  // is asked again, opened, when it is first read (refusedOnFirstRead).
  void WithIncomingDrop(std::function<bool(const storage::RawEnvelope&, const Event*)> drop);
  // Asked, under the chat's lock, of an envelope logged unread the first
  // time it opens, before the intake filter: an error refuses it for good
  // (the row is marked rejected with it), as its road would have refused
  // it had it opened on arrival.
  void WithFirstReadRefusal(std::function<Error(const storage::RawEnvelope&, const Event&)> refuse);
  // The wall clock an envelope's wait behind an unread row is measured by.
  // Default: the system clock.
  void WithWallClock(std::function<storage::Time()> now);
  // Told, each time an envelope is held (or found still held) behind an
  // unread row under its id (kHeldBehindUnread), how long it has left to
  // wait: the owner rechecks the chat's quarantine then, which hands the
  // envelope to HandleLive again. Called under the chat's lock, or from
  // the outcome of an envelope handed on ahead; it must take no chat lock
  // and re-enter nothing of the engine on its own thread.
  void WithUnreadRowWaitHook(
      std::function<void(const std::string& chat, std::chrono::nanoseconds left)> hook);

  // Own events, history items and re-plays. Counts as a waiting writer, so
  // that groups and sweeps of busy chats shorten their batches.
  Error Handle(const storage::RawEnvelope& raw);
  // Live relay traffic: envelopes that cannot be opened yet wait in the
  // quarantine instead of the log. One that opens is opened once, and
  // logged, applied and marked in one storage transaction when every
  // projection of its type has the batch form; live envelopes of other
  // chats arriving meanwhile share that transaction (see liveCommits), and
  // the call answers once it committed. Needs a quarantine.
  Error HandleLive(const storage::RawEnvelope& raw);
  // HandleLive of an envelope the caller decoded already: its event is
  // applied as it is, without decoding again; a failed decode is tried
  // afresh under the chat's lock.
  Error HandleLive(const storage::RawEnvelope& raw, const Result<Event>& decoded);
  // HandleLive for a caller that goes on with its next envelope before this
  // one commits, as a chat lane does: an opened envelope of a type that
  // changes nothing the opening of the next one reads (goesAhead) is handed
  // on to the live commit queue, and the call answers before it committed
  // unless the queue's bounds on works ahead are reached or it is closed;
  // done gets its outcome after the commit, on the thread that committed
  // it, and must take no chat lock. The chat's later envelopes
  // queue behind it; anything else that takes the chat's lock waits for it.
  // Every other envelope is handled as HandleLive handles it, and done is
  // called before the call answers.
  void HandleLiveAhead(const storage::RawEnvelope& raw, Result<Event> decoded,
                       std::function<void(const Error&)> done);
  // Whether the envelope was handed on ahead and has not committed yet: a
  // repeat of it is known already, though the log does not show it yet.
  // Asked before the log, it leaves no gap between the two.
  bool handedOnAhead(const std::string& chat, const std::string& envelopeID);
  // Waits until the chat's envelopes handed on ahead committed and their
  // outcomes ran. Called without the chat's lock, never from an outcome.
  void waitForAhead(const std::string& chat);
  // Retries every undelivered envelope of the chat; answers how many were
  // applied.
  Result<int> Sweep(const std::string& chat);
  // Resets the chat's refusals by right as a growth of rights does, and
  // sweeps it: for a growth a stop cut off from its follow-up. Answers how
  // many were applied.
  Result<int> ReplayRejectedByRight(const std::string& chat);
  // Applies envelopes of one chat in list order, runs of batch-safe ones in
  // one storage transaction each; the failure of each envelope goes to
  // onError (which may be empty). Answers the chat's own error: the sweep
  // or replay after the group failed, which leaves every envelope as its
  // onError call said. Envelopes of another chat are refused singly.
  Error HandleGroup(const std::string& chat, const std::vector<storage::RawEnvelope>& envelopes,
                    GroupErrorFunc onError);

  // A received envelope the log holds unread (logged before it could be
  // opened: no type yet) meets the intake filter the first time anything
  // opens it, the sweep or the timeline fill, by what it opened to; true:
  // the filter dropped it and it is marked rejected, so that no reader of
  // the log meets it again. One that opened to a kind the log never keeps
  // is dropped from the log, its id unknown again, and true. raw is the row
  // as the log holds it; the caller holds the chat's lock.
  Result<bool> refusedOnFirstRead(const storage::RawEnvelope& raw, const Event& ev);

  // Takes the chat's lock; releasing the answer releases it.
  std::unique_lock<std::mutex> lock(const std::string& chat);

  // The locked forms; the caller holds the chat's lock. A sweep given the
  // held lock lets a waiting Handle in between two batches.
  Error handleLocked(const storage::RawEnvelope& raw);
  SweepOutcome sweepLocked(const std::string& chat, std::unique_lock<std::mutex>* held = nullptr);

  Decoder& decoder() const { return *decoder_; }
  // Whether the log writes batches: the live commit queue, shared commits,
  // group and sweep batches and the verify pool run only then.
  bool writesBatches() const { return writer_ != nullptr; }
  storage::EventLog& log() const { return *log_; }
  batchSizer& batch() { return batch_; }
  liveCommits& commits() { return commits_; }
  // History groups written by the batch road: transactions and the
  // envelopes they took.
  std::pair<int64_t, int64_t> groupBatches() const {
    return {groupRuns_.load(std::memory_order_relaxed),
            groupBatched_.load(std::memory_order_relaxed)};
  }
  verifyPool& verifiers() { return verifiers_; }
  // The sorted distinct types some projection lists.
  const std::vector<std::string>& profile() const { return profile_; }
  bool inProfile(const std::string& type) const;
  // Whether every projection of the type has the batch form (and it is
  // neither "J" nor "CM").
  bool batchSafe(const std::string& type) const;
  // Whether a live envelope of the type may be handed on ahead: written in
  // one transaction, and neither a membership or key type nor one whose
  // projections signal cascades or grown rights, so that opening the
  // chat's next envelope reads nothing it changes.
  bool goesAhead(const std::string& type) const;

 private:
  struct chatLock {
    std::mutex mu;
    // Handle calls waiting for mu; a group between runs lets them in.
    std::mutex waitMu;
    std::condition_variable waitCv;
    int waiters = 0;
    // Live envelopes handed on ahead and not yet committed (under waitMu;
    // waitCv is notified when it drops), and their ids: no more than
    // liveCommits::kMaxAhead are ahead at once, plus one per chat lane.
    int ahead = 0;
    std::vector<std::string> aheadIDs;
  };
  // A live envelope written in one transaction, as its work and its
  // outcome see it.
  struct liveItem;

  Engine(storage::EventLog* log, std::shared_ptr<Decoder> decoder,
         std::vector<std::shared_ptr<Projection>> projections);

  chatLock& chatEntry(const std::string& chat);
  // The chat's entry if it has one.
  chatLock* knownChat(const std::string& chat);
  // Releases and retakes a held chat lock when a Handle call waits for it;
  // answers whether it did.
  bool yieldToWriters(const std::string& chat, std::unique_lock<std::mutex>& held);
  // With the chat's lock held: waits until its envelopes handed on ahead
  // committed.
  void awaitAhead(chatLock& e);
  Error stopped(const std::string& chat) const;

  // Parks what cannot be opened yet; an envelope it opened is handed on in
  // decoded, so that it is opened and verified once.
  Error gateLive(const storage::RawEnvelope& raw, std::optional<Result<Event>>& decoded);
  Error handleLocked(const storage::RawEnvelope& raw, std::optional<Result<Event>> decoded);
  // Whether a live envelope that opened to ev goes through handleOpened.
  bool writtenInOneTransaction(const Event& ev) const;
  // A live envelope the gate opened whose type every projection writes in
  // a batch: logged, applied and marked in one storage transaction, shared
  // with the live envelopes of other chats that wait for one.
  // Answers nullopt when a projection turned out to have no batch form and
  // nothing was written.
  std::optional<Error> handleOpened(const storage::RawEnvelope& raw, const Event& ev,
                                    storage::BatchWriter* bw);
  liveCommits::Work liveWork(const std::shared_ptr<liveItem>& item);
  // After its transaction ended with err: the hooks of a logged envelope
  // and its outcome; fresh: it was applied now, not before.
  Error afterLiveCommit(const liveItem& item, const Error& err, bool& fresh);
  Error afterApplied(const std::string& chat);
  Error applyAndMarkTyped(const storage::RawEnvelope& raw);
  Error applyDecoded(const Event& ev, const storage::RawEnvelope& raw);
  Error markRejected(const Error& err, const storage::RawEnvelope& raw);
  // An envelope the intake filter dropped whose earlier copy the log holds
  // unread: that copy is refused too, before anything opens it.
  Error forgetUnread(const storage::RawEnvelope& raw);
  // Whether raw, opened, waited kUnreadRowWait in the quarantine behind
  // the unread row under its id since it first met it: it may take the
  // row now.
  Result<bool> waitedOutUnreadRow(const storage::RawEnvelope& raw);
  // Holds raw, opened to ev, behind the unread row under its id (or leaves
  // it held there) and answers ErrQuarantined; refuses it as loggedIDTaken
  // without a quarantine, where nothing can wait.
  Error holdBehindUnread(const storage::RawEnvelope& raw, const Event& ev);
  // A refusal, logging nothing, when the quarantine holds another
  // envelope under the received one's id (Quarantine::HoldsOther).
  Error refuseHeldIDTaken(const storage::RawEnvelope& raw);
  // The refusal of raw when the log holds another envelope under its id.
  static Error loggedIDTaken(const storage::RawEnvelope& raw);
  const std::vector<Projection*>* projectionsOf(const std::string& type) const;

  // Sweeps, cascades and replay.
  Error sweepFor(const storage::RawEnvelope& raw);
  bool takeCascade(const std::string& chat);
  bool takeRightGrowth(const std::string& chat);
  Result<bool> harvest(const Event& ev);
  // Resets the chat's refusals by right (when its rights grew); answers how
  // many were reset.
  Result<int64_t> resetRejectedByRight(const std::string& chat);
  Result<int64_t> resetRejectedIfRightGrew(const std::string& chat);
  Error replayRejectedIfRightGrew(const std::string& chat);

  // Groups and batches.
  bool batchable(const storage::RawEnvelope& raw) const;
  // A run of a group: opened on the verifiers (beginRun, which starts at
  // once and is finished before the run is written), then written in one
  // transaction in the group's order (writeRun). runEnd: where the run
  // starting at i ends.
  struct openedRun;
  std::unique_ptr<openedRun> beginRun(std::span<const storage::RawEnvelope> run);
  size_t runEnd(const std::vector<storage::RawEnvelope>& envelopes, size_t i,
                const std::string& chat);
  // Runs the batch projections' Prepare of an event opened for a batch.
  void prepare(Event& ev) const;
  size_t writeRun(storage::BatchWriter* bw, openedRun& opened, const GroupErrorFunc& onError);
  Error writeBatched(storage::Store& tx, const Event& ev, const storage::RawEnvelope& raw);
  Error markRejectedWith(storage::Store& tx, const Error& err, const storage::RawEnvelope& raw);
  size_t sweepRun(const std::vector<decodedEnvelope>& items, size_t start);
  // Answers (applied, progress): progress also counts marked rejections.
  // recheck: skip envelopes delivered meanwhile (a writer ran in between).
  std::pair<int, int> sweepBatch(const std::vector<decodedEnvelope>& items, size_t start,
                                 size_t n, SweepResults& results, bool recheck);
  // marked: logReceived logged it as delivered already; undone when it
  // cannot be applied after all.
  Error applyDecodedWith(storage::Store& tx, const Event& ev, const storage::RawEnvelope& raw,
                         bool marked = false);
  // How logReceived found a received envelope.
  enum class logged {
    before,  // delivered before: nothing more to do
    marked,  // new, logged as delivered: applied next in the same transaction
    plain,   // logged, not delivered yet
    taken,   // the log holds another envelope under its id: not logged
    unread,  // ... one that never opened (kErrEnvelopeIDUnread): not logged
  };
  // Logs a received envelope (typed: with its decoded type and sender) in
  // tx. A new one whose every projection writes in a batch (whole, as
  // wholeBatch answers for its type) is logged as delivered at once, so
  // that its apply costs the single writer no second statement.
  Result<logged> logReceived(storage::Store& tx, const storage::RawEnvelope& typed,
                             bool whole) const;
  // Whether every projection of the type writes in a batch (none: false).
  bool wholeBatch(const std::string& type) const;

  storage::EventLog* log_;
  storage::BatchWriter* writer_;  // log_ when it writes batches, else null
  // What seals on the log's way in, for rows made ahead; null when nothing.
  const storage::TextSealer* sealer_ = nullptr;
  std::shared_ptr<Decoder> decoder_;
  std::vector<std::shared_ptr<Projection>> projections_;
  std::unordered_map<std::string, std::vector<Projection*>> byType_;
  std::vector<std::string> profile_;
  std::unordered_set<std::string> batchSafe_;
  std::unordered_set<std::string> goesAhead_;
  std::vector<CascadeSignaler*> cascaders_;
  std::vector<RightGrowthSignaler*> growers_;

  std::shared_mutex chatMuMu_;
  std::unordered_map<std::string, std::unique_ptr<chatLock>> chatMu_;

  std::shared_ptr<Quarantine> quarantine_;
  Context stop_;
  batchSizer batch_;
  verifyPool verifiers_;
  std::atomic<int64_t> groupRuns_{0};
  std::atomic<int64_t> groupBatched_{0};
  liveCommits commits_;
  ChatHook onChatJournal_;
  ChatHook onApplied_;
  ChatHook onEpochMissing_;
  ChatHook onContentBlind_;
  std::function<bool(const storage::RawEnvelope&, const Event*)> dropIncoming_;
  std::function<Error(const storage::RawEnvelope&, const Event&)> refuseAtFirstRead_;
  std::function<storage::Time()> now_;
  std::function<void(const std::string&, std::chrono::nanoseconds)> onUnreadRowWait_;
};

}  // namespace vox::engine
