// The node's one history-sync object. The engine builds it once (through
// Factory) and hands it every received sync frame; it announces a chat's
// chunk state, asks for history, compares announces from other devices and
// asks for what they hold that this node lacks, serves what other devices
// ask for, takes their answers into the node's log, carries collection
// state, keeps tombstones of envelopes a relay lost, and keeps the marks
// that pace all of it: named pauses, caught-up, in-sync and last-announce
// times, the marks of peers that had nothing to give, the answer windows,
// the state pairs already asked about and the requests already served. It
// reaches the node only through engine::Peer and the optional abilities
// the peer may also offer, looked up where they are used.
//
// Every entry point may be called from any thread, several for one chat at
// once; only taking answers is serialised per chat. All marks live in
// memory only.
//
// Locks: mu_ guards every mark map; the lost-envelope ledger has its own
// lock. Each is held only for a map access or a short loop over one chat,
// never across a peer call, and the two are never held together. Taking an
// answer holds the chat's own lock (chatLock) across the peer calls it
// makes, the node's ingest and sweep included: it comes before mu_, the
// ledger's lock and the pipeline's per-chat lock, never after any of them.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "engine/history/reconciler.h"
#include "sync/chat_history.h"
#include "sync/chunk.h"
#include "sync/frames.h"
#include "sync/limits.h"
#include "sync/lost.h"

namespace vox::sync {

using TimePoint = std::chrono::system_clock::time_point;
using Clock = std::function<TimePoint()>;

// Drops the entries heard from longest ago (their "at") until at most cap
// are left.
template <class Map>
void keepNewest(Map& m, size_t cap) {
  while (m.size() > cap) {
    auto oldest = m.begin();
    for (auto it = m.begin(); it != m.end(); ++it) {
      if (it->second.at < oldest->second.at) oldest = it;
    }
    m.erase(oldest);
  }
}

class Reconciler final : public engine::Reconciler {
 public:
  // cfg.peer must be set and outlive the reconciler. An empty clock reads
  // the system clock.
  explicit Reconciler(const engine::ReconcilerConfig& cfg, Clock now = {});

  // Askers and announcers kept in each map of per-peer marks; a newcomer
  // past it pushes out the one heard from longest ago.
  static constexpr size_t kPeerMarksKept = 1024;
  // Re-announces a chat sends at most within kReannounceGap, its one for
  // the chat included, when announcers lack days older than all they hold.
  static constexpr size_t kReannouncesPerGap = 4;
  // Record ids kept per chat to be asked for after the first batch; a
  // listing that shows more leaves the rest to the next listing.
  static constexpr size_t kStateIDsQueued = 100000;
  // Chats whose remaining ids are kept; the one asked longest ago goes.
  static constexpr size_t kStateAskChats = 64;
  // Requests for record ids whose answers are let in (the newest kept): a
  // state answer's records are taken only in answer to one of them, within
  // kStateAnswerPatience of asking.
  static constexpr size_t kStateRequestsKept = 256;
  // How long the answer to a batch of record ids is waited for before a
  // listing may start the asking over: as long as an untagged answer is
  // let in at all.
  static constexpr std::chrono::seconds kStateAnswerPatience = kAnswerWindow;
  // History requests whose refusals are heard (the newest kept), within
  // kAnswerWindow of asking. A refusal names a pause or a nothing mark for
  // this node's asking of the chat: only one that answers a request this
  // node sent may set either, and an older request's refusal passed over
  // costs no more than the request it would have saved. The request goes
  // to the whole chat, so a refusal is one member's word: it is held with
  // its request until the answer window closes, and goes when any member's
  // answer to the request carries events. A request holds at most one
  // pause and one nothing mark, so this bound is also the bound on what
  // refusals leave held.
  static constexpr size_t kHistoryRequestsKept = 256;
  // How long the same chunk listing (the same keys) is not listed for one
  // asker again, nor asked for again in one chat. A catch-up takes one
  // listing and asks for its ids batch by batch; a listing per announce
  // cost the lister a read of every record listed, and a peer announcing
  // faster than a slow machine could list buried the answers it waited for
  // under minutes of listings.
  static constexpr std::chrono::seconds kStateListingRepeat = kStateAnswerPatience;
  // Requests for missing history planned ahead of the one sent, per chat;
  // what an announce shows missing beyond them waits for a fresh look at
  // the log once their answers are in.
  static constexpr size_t kPlansQueued = 256;
  // Chats whose grouped log is kept between the requests and announces
  // that read it, and for how long after it was read: a peer catching up
  // asks one part after another of a log that does not change meanwhile.
  static constexpr size_t kGroupsKept = 2;
  static constexpr std::chrono::seconds kGroupsFresh{10};
  // An announce drills down into the newest days of each stream only,
  // where a device that was away differs; older days go by their chunk
  // state alone, and one that differs is listed by ids when asked for.
  static constexpr size_t kDrillDownDays = 2;

  Error Handle(const std::string& chat, const json::Value& fields) override;
  Error RequestHistory(const std::string& chat) override;
  Error Announce(const std::string& chat) override;
  bool NothingToFetch(const std::string& chat) override;
  void ForgetServedNothing(const std::string& chat) override;
  TimePoint InSyncSince(const std::string& chat) override;
  int64_t Brought(const std::string& chat) override;
  bool HasOpenRequest(const std::string& chat) override;
  void NoteLost(const std::string& chat, const std::vector<engine::Lost>& lost,
                int64_t foldedTS) override;
  void CloseLost(const std::string& chat, const std::vector<std::string>& ids,
                 const std::string& road) override;

  // ---- Marks that taking an answer sets ----

  // A "cool" refusal that stands: no history request for the chat for
  // span, unless something new is logged for it first. A refusal of one of
  // this node's requests stands once its answer window closed with no
  // member serving it (settleRefusals); these set the mark at once.
  void noteCooldown(const std::string& chat, std::chrono::milliseconds span);
  // A "nothing" refusal that stands: nothing to fetch until the chat's log
  // changes.
  void noteServedNothing(const std::string& chat);
  // Raised to the newest time among an answer's events that the log holds;
  // later "since" requests start there. Never past the clock.
  void noteCaughtUp(const std::string& chat, const std::vector<SyncRawEvent>& events);
  int64_t caughtUpTo(const std::string& chat);
  // The first answer frame of a request, for the chat's tombstones; carried
  // names the envelopes the frame brings.
  void noteLostAnswer(const std::string& chat, const std::string& rid, const std::string& why,
                      const std::set<std::string>& carried = {});

  // ---- The asking side's bookkeeping ----

  // Opens (or moves the end of) the chat's answer window.
  void noteOpenRequest(const std::string& chat);
  // The fingerprint of a pair of states: local and remote newest times (ms)
  // and every chunk entry of each side.
  static std::string statePairFingerprint(const ChatChunkState& local, int64_t localMS,
                                          const ChatChunkState& remote, int64_t remoteMS);

  // ---- The serving and taking sides ----

  // The fingerprint of a request at a history mark, for the repeat
  // cooldown: the mark, the chunk ids, "since" and the drill-downs.
  static std::string serveFingerprint(const engine::HistoryMark& mark, const ChunkRequest& crq);
  // The events the log lacks, in order, and those it holds. Without the
  // ability to ask the log, or when asking fails, every event is new.
  struct knownSplit {
    std::vector<SyncRawEvent> fresh;
    std::vector<SyncRawEvent> known;
  };
  knownSplit unknownOnly(const std::string& chat, const std::vector<SyncRawEvent>& events);

  lostLedger& TEST_lost() { return lost_; }
  size_t TEST_groupsKept() {
    std::lock_guard lk(mu_);
    return grouped_.size();
  }
  size_t TEST_reannounceMarks() {
    std::lock_guard lk(mu_);
    return reannouncedTo_.size();
  }
  size_t TEST_servedMarks() {
    std::lock_guard lk(mu_);
    return servedAt_.size();
  }
  // Kept history requests that hold a refusal.
  size_t TEST_heldRefusals() {
    std::lock_guard lk(mu_);
    return static_cast<size_t>(std::count_if(
        historyRequests_.begin(), historyRequests_.end(),
        [](const auto& kv) { return kv.second.cool || kv.second.nothing; }));
  }
  size_t TEST_askedMarks() {
    std::lock_guard lk(mu_);
    return askedAt_.size();
  }
  // Record ids a chat still has to ask for; chats with such a queue.
  size_t TEST_stateQueued(const std::string& chat) {
    std::lock_guard lk(mu_);
    auto it = stateAsks_.find(chat);
    return it == stateAsks_.end() ? 0 : it->second.ids.size();
  }
  size_t TEST_stateAskChats() {
    std::lock_guard lk(mu_);
    return stateAsks_.size();
  }

 private:
  struct coolMark {
    TimePoint until;
    engine::HistoryMark mark;
  };
  // The last thing served to one asker in one chat, of one kind.
  struct servedMark {
    std::string print;
    TimePoint at;
    int repeats = 0;
    bool told = false;  // a "cool" refusal went out since the last serve
  };

  // reconciler.cpp
  TimePoint now() const { return now_(); }
  // The "since" of the chat's last history request while its answer is
  // still to come; 0 when none.
  int64_t sinceAsked(const std::string& chat);
  // The chat's logged events grouped by stream and day, read afresh when
  // the history mark moved or the last read is older than kGroupsFresh;
  // mark, when given, is the one just read.
  Result<std::shared_ptr<const ChatHistory>> grouped(const std::string& chat,
                                                     const engine::HistoryMark* mark = nullptr);
  // Lets go of grouped logs older than kGroupsFresh.
  void dropStaleGroups();
  int64_t horizonMS(const std::string& chat) const;
  int eventBudget() const;
  bool isOwnFrame(const json::Value& fields);
  bool mayReconcile();
  Error announce(const std::string& chat);
  void markAnnounced(const std::string& chat);
  // At most once per kReannounceGap for the chat; with perAnnouncer (the
  // announcer lacks days its own "since" does not bring) at most once per
  // kReannounceGap for each announcer: one that came online just after
  // this node's last announce has not seen it, and would stay without the
  // state it has to ask for those days by.
  bool shouldReannounce(const std::string& chat, const std::string& announcer, bool perAnnouncer);
  // The remaining pause and true while a named pause runs for the chat.
  std::pair<std::chrono::nanoseconds, bool> coolingOff(const std::string& chat);
  // The chat's history mark a pause or a nothing mark is kept with; none
  // (said in the log) when it does not read, and the refusal is not kept.
  std::optional<engine::HistoryMark> markForPause(const std::string& chat);
  std::optional<engine::HistoryMark> markForNothing(const std::string& chat);
  // Sets the pauses and nothing marks held by the chat's requests whose
  // answer window closed with no member's answer carrying events, in the
  // order the requests went out. Called by the readers of those marks.
  void settleRefusals(const std::string& chat);
  void forgetCooldown(const std::string& chat, const coolMark& seen);
  void noteInSync(const std::string& chat);

  // request.cpp
  // A "CRQ" from this node with a fresh request id and nothing asked yet.
  Result<ChunkRequest> newRequest();
  // Whether rid names a history request for the chat this node sent less
  // than kAnswerWindow ago (of the kHistoryRequestsKept newest): the only
  // requests a refusal may answer.
  bool historyAsked(const std::string& chat, const std::string& rid);
  Error sendCRQWithRid(const std::string& chat, std::vector<std::string> chunkIDs,
                       std::vector<ChunkDrillDownRequest> requests, int64_t sinceMS,
                       const std::function<void(const std::string& rid)>& onRid);

  // csa.cpp
  Error handleCSA(const std::string& chat, const json::Value& fields);
  std::vector<ShortChunkRef> withinHorizon(const std::string& chat,
                                           const std::vector<ShortChunkRef>& refs);
  // What one request asks of an announce: chunks and drill-downs within
  // one answer's event budget (the announce's counts tell their size), the
  // parts they name ("stream:day", or "stream:day/hour" for an hour), and
  // whether further parts are left for a later request.
  struct missingPlan {
    std::vector<std::string> chunkIDs;
    std::vector<ChunkDrillDownRequest> requests;
    std::set<std::string> parts;
    int64_t events = 0;  // as the announce counts them; hours asked as ids count none
    bool rest = false;
    bool skipped = false;  // a wanted part was left out as already in flight
  };
  // Everything the announce holds that this node lacks, as the requests
  // that ask for it one answer's budget at a time, in order; never empty
  // (the first may ask for nothing).
  Result<std::vector<missingPlan>> planMissing(const std::string& chat, const ChatHistory& groups,
                                       const std::vector<ShortChunkRef>& differs,
                                       const ChunkStateAnnounce& csa,
                                       const std::set<std::string>& inFlight);
  // Sends the request for what the announce holds that this node lacks;
  // *sent tells whether it went out (the pacing budget may hold it back).
  Error requestMissing(const std::string& chat, const ChatHistory& groups,
                       const std::vector<ShortChunkRef>& differs, const ChunkStateAnnounce& csa,
                       bool* sent);
  // Sends the first of the planned requests and keeps the others for the
  // answers to ask on with. paced: the request waits for the node's
  // pacing budget; a continuation set off by an answer does not, as one
  // answer lets only one request out.
  Error sendPlan(const std::string& chat, std::vector<missingPlan> plans, bool* sent,
                 bool paced = true);
  // The parts the chat's last request for missing history named, while
  // the rest of its answer may still come.
  std::set<std::string> inFlight(const std::string& chat);
  // Whether the chat's plan for missing history is being answered: its
  // last request went out within the answer window, and its answer is not
  // all in or more requests are planned. A history request then only
  // reads the log and announces for nothing: the answers ask on.
  bool planUnderWay(const std::string& chat);
  // Whether an answer frame is the first of the answer to the chat's last
  // request for missing history, and that request left parts for a later
  // one.
  bool continuesPlan(const std::string& chat, const std::string& rid);
  // Counts a frame of that answer once it is taken: until the whole answer
  // is in, its parts are not asked again.
  void countPlanFrame(const std::string& chat, const ChunkResponse& crs);
  // Asks for the next part of what the announce last asked against holds
  // that this node lacks: the next planned request when one is left, else
  // what a fresh look at the log finds still missing. The announce the
  // responder gets back from a cut answer shows only the groups this node
  // already has, so the groups it lacks entirely would otherwise wait for
  // the responder's own re-announce, which nothing may bring. The chat
  // stays "cut" (and NothingToFetch false) until nothing is left to ask. A
  // repeat (from the chase, not from an answer) skips a state pair already
  // asked about, so it only sends what the pacing budget held back.
  Error askRest(const std::string& chat, bool repeat = false);
  // The "since" a history request asks from: the newest of what others
  // sent that the log holds and what answers brought (Unix ms, at least 1).
  int64_t sinceHeld(const std::string& chat);

  // asking.cpp
  // Chat, NUL, DID, NUL, device: the key of marks kept per peer device.
  static std::string deviceKey(const std::string& chat, const std::string& did,
                               const std::string& device);
  bool alreadyAsked(const std::string& key, const std::string& print);
  void rememberAsked(const std::string& key, const std::string& print);
  // Chat, NUL, verified sender DID, NUL, kind: the key serving paces by.
  // A device id is the sender's own word, so a fresh one per frame must
  // not buy a fresh answer.
  static std::string askerKey(const std::string& chat, const std::string& did,
                              std::string_view kind);

  // Whether the history gate lets the sender of a frame have the chat's
  // history; "verified" is read from the frame.
  bool mayServe(const std::string& chat, const std::string& asker, const json::Value& fields);

  // serving.cpp
  Error handleCRQ(const std::string& chat, const json::Value& fields);
  // Sends the events of the announce's drill-downs that the announcer
  // lacks; answers whether it sent anything.
  Result<bool> answerDrillDown(const std::string& chat, const ChatHistory& groups,
                               const ChunkStateAnnounce& csa);
  // Packs an answer into frames within the frame budget and publishes them;
  // tag, when set, goes out as every frame's reply route.
  Error respondMore(const std::string& chat, const std::string& rid, const std::string& tag,
                    std::vector<ChunkData> chunks, bool more,
                    std::vector<ChunkDrillDownResponse> answers, std::vector<SyncRawEvent> loose);
  // The wait left and true while the same print under the same key waits
  // out its cooldown step; otherwise the serve is counted.
  std::pair<std::chrono::nanoseconds, bool> pace(const std::string& key, std::string print);
  // The wait left and true while the same request at the same history
  // waits out its cooldown step.
  std::pair<std::chrono::nanoseconds, bool> coolingDown(const std::string& chat,
                                                        const engine::HistoryMark& mark,
                                                        const ChunkRequest& crq);
  // Whether the "cool" refusal of this cooling period is still to be sent.
  bool tellCooling(const std::string& chat, const engine::HistoryMark& mark,
                   const ChunkRequest& crq);
  Error refuse(const std::string& chat, std::string_view why, std::chrono::nanoseconds wait,
               const ChunkRequest& crq);

  // taking.cpp
  Error handleCRS(const std::string& chat, const json::Value& fields);
  // Keeps a refusal of the chat's request rid with the request, unless a
  // member's answer to it already carried events.
  void holdRefusal(const std::string& chat, const ChunkResponse& crs);
  // A member's answer to the chat's request rid carried events: the
  // refusals of it held so far, and any that come later, are dropped.
  void noteServed(const std::string& chat, const std::string& rid);
  // The events of an answer, from ordering to the follow-ups; the chat's
  // lock is held.
  // askedSince is the "since" of this node's request a cut answer is to,
  // while no other answer to it asked on; 0 otherwise.
  void takeEvents(const std::string& chat, const ChunkResponse& crs, int64_t askedSince);
  // Ingests new events; answers those the node says it took.
  std::vector<SyncRawEvent> ingest(const std::string& chat, const std::vector<SyncRawEvent>& fresh);
  // The new events the log holds after the ingest, when the log can be
  // asked; else those the ingest took.
  std::vector<SyncRawEvent> landed(const std::string& chat, const std::vector<SyncRawEvent>& fresh,
                                   std::vector<SyncRawEvent> taken);
  Error requestListed(const std::string& chat, const std::vector<ChunkDrillDownResponse>& answers);
  // The events of held with the times the log holds for them; the first
  // known of them were held before the answer, the rest landed with it.
  std::vector<SyncRawEvent> asLogged(const std::string& chat, const std::vector<SyncRawEvent>& held,
                                     size_t known);
  // Counts events an answer brought into the log.
  void noteBrought(const std::string& chat, const std::vector<SyncRawEvent>& taken);
  std::mutex& chatLock(const std::string& chat);

  // state.cpp: collection state. An announce is compared with the local
  // summary read once for both the pull and the offer: each read walks
  // every record of the chat.
  // Answers whether the two summaries differ.
  bool compareState(const std::string& chat, const json::Value& fields,
                    const ChunkStateAnnounce& csa);
  Error pullState(const std::string& chat, const std::map<std::string, std::string>& local,
                  const std::map<std::string, std::string>& sst);
  Error offerState(const std::string& chat, const std::map<std::string, std::string>& local,
                   const json::Value& fields, const ChunkStateAnnounce& csa);
  // offered: unasked, set off by an announce; offers and requests of one
  // asker are paced apart, so a request is answered though an offer went
  // out that the asker, with no request open, dropped.
  Error serveState(const std::string& chat, const ChunkRequest& crq, bool offered = false);
  // Whether an asker's chunk listing of keys is due: at most one per asker
  // and chat within kStateListingInterval, and the same keys not within
  // kStateListingRepeat; counts the one it allows.
  bool stateListingDue(const std::string& chat, const std::string& asker,
                       const std::set<std::string>& keys, bool offered);
  // Whether a listing of keys may be asked for in the chat: the same keys
  // not within kStateListingRepeat; counts the one it allows.
  bool statePullDue(const std::string& chat, const std::vector<std::string>& keys);
  Error acceptState(const std::string& chat, const ChunkResponse& crs);
  // Whether rid names a request for records of the chat this node sent
  // less than kStateAnswerPatience ago.
  bool stateRecordsAsked(const std::string& chat, const std::string& rid);
  // The ids of the chat's batch in flight when rid is its request, else
  // none.
  std::set<std::string> stateFlightOf(const std::string& chat, const std::string& rid);
  // Whether the answer to the chat's batch in flight is still due (asked
  // less than kStateAnswerPatience ago).
  bool stateAskDue(const std::string& chat);
  // The first batch of ids a listing shows missing; the rest are kept to
  // be asked for as answers come (stateAsks_).
  std::vector<std::string> startStateAsk(const std::string& chat, std::vector<std::string> wanted);
  // What an answer to a batch of record ids did for it: records of the
  // batch taken, none of the batch taken (none brought, all refused by the
  // roads, or only records outside it), or records of the batch refused.
  enum class stateAnswer { taken, empty, refused };
  // The batch to ask next when rid is the batch in flight, else none (an
  // answer to an older batch, or another device's answer to the same
  // one): after records of the batch were taken, the next one; after its
  // records came refused (past its patience, or its request no longer
  // kept), the same one again. An empty answer is one member's: the others
  // may still bring the batch, and only the time ends the asking.
  std::vector<std::string> continueStateAsk(const std::string& chat, const std::string& rid,
                                            stateAnswer answer);
  // A state request; ids of a batch make its request id the one in flight.
  Error sendStateCRQ(const std::string& chat, std::vector<std::string> keys,
                     std::vector<std::string> ids);

  engine::Peer* peer_;
  int64_t maxFrameBytes_;
  std::function<int64_t(const std::string& chat)> horizon_;
  int maxEventsPerResponse_;
  Clock now_;

  lostLedger lost_;

  std::mutex mu_;
  // All below guarded by mu_.
  std::map<std::string, TimePoint> lastAnnounce_;
  struct reannounceMark {
    TimePoint at;
  };
  // askerKey of the announcer → the last re-announce its announce set off.
  std::map<std::string, reannounceMark> reannouncedTo_;
  std::map<std::string, int64_t> caughtUp_;  // Unix µs
  std::map<std::string, TimePoint> openUntil_;
  // Chat, NUL, announcer DID, NUL, announcer device → fingerprint.
  struct askedMark {
    std::string print;
    TimePoint at;
  };
  std::map<std::string, askedMark> askedAt_;
  std::map<std::string, TimePoint> inSyncAt_;
  std::map<std::string, engine::HistoryMark> nothingMark_;
  std::map<std::string, int64_t> brought_;
  std::map<std::string, coolMark> coolUntil_;
  struct groupsMark {
    engine::HistoryMark mark;
    TimePoint at;  // when the log was read
    std::shared_ptr<const ChatHistory> groups;
  };
  std::map<std::string, groupsMark> grouped_;
  struct sinceMark {
    int64_t sinceMS = 0;
    std::string rid;
    TimePoint at;
  };
  // Per chat: the last history request that asked "since", until an answer
  // to it comes or the answer window closes.
  std::map<std::string, sinceMark> sinceAsked_;
  // Per chat: the last "since" request whose answer began to come, until
  // a frame of it that says "more" (an answer's last) and brought new
  // history asks on.
  std::map<std::string, sinceMark> sinceAnswering_;
  // Per chat: the last announce a request for missing history was sent
  // against, and whether a cut answer left part of it unasked.
  std::map<std::string, ChunkStateAnnounce> askedAgainst_;
  std::map<std::string, bool> cutPending_;
  // Per chat: the last request for missing history. Its answer goes out in
  // one or two frames; the first one that arrives sends the next request,
  // which leaves out what this one named, so that the responder works on
  // the next part while this node takes the last.
  struct planMark {
    std::string rid;
    std::set<std::string> parts;
    int64_t expected = 0;  // events the answer should bring
    int64_t received = 0;
    bool rest = false;
    bool continued = false;
    TimePoint at;
    // The requests planned after this one, asked one per answer: planned
    // once from the log, so that an answer does not cost a read of it.
    std::vector<missingPlan> queued;
  };
  std::map<std::string, planMark> plans_;
  // askerKey → the last request, drill-down answer or re-announce served.
  std::map<std::string, servedMark> servedAt_;
  // Per chat: the record ids the last chunk listing showed missing, asked
  // for one answer's worth at a time. The first answer to the batch in
  // flight asks for the next, so a catch-up goes on at the pace of answers
  // rather than of announces; an answer that brings nothing ends it, and a
  // new listing starts it over once the batch in flight is no longer due
  // (kStateAnswerPatience). Kept until the last batch is answered.
  struct stateAskMark {
    std::vector<std::string> ids;     // still to ask, in order
    std::string rid;                  // of the batch in flight
    TimePoint at;                     // when the batch in flight was asked
    std::vector<std::string> flight;  // the batch in flight
  };
  std::map<std::string, stateAskMark> stateAsks_;
  // Request id → the chat and time of a request this node sent.
  struct requestMark {
    std::string chat;
    TimePoint at;
  };
  // Requests for records (kStateRequestsKept kept).
  std::map<std::string, requestMark> stateRequests_;
  // A history request and the refusals of it held until its window closes.
  struct historyRequest {
    std::string chat;
    TimePoint at;
    // A member's answer to it carried events: its refusals are dropped.
    bool served = false;
    // The last "cool" (until: its arrival plus the pause it named) and a
    // "nothing", each with the chat's history mark when it came.
    std::optional<coolMark> cool;
    std::optional<engine::HistoryMark> nothing;
  };
  // History requests, the ones a refusal may answer (kHistoryRequestsKept
  // kept).
  std::map<std::string, historyRequest> historyRequests_;
  // Per chat: the keys of the last listing asked for (kStateAskChats kept).
  std::map<std::string, askedMark> statePulled_;
  // Made on first use, never removed, so a reference stays valid.
  std::map<std::string, std::unique_ptr<std::mutex>> chatLocks_;
};

// Builds the reconciler the engine asks for; an empty clock reads the
// system clock.
engine::ReconcilerFactory Factory(Clock now = {});

}  // namespace vox::sync
