// Receiving: the node's single entry for one received envelope, the three
// receive work lanes, the receive priority and statistics, and the chat
// sweep. One received envelope is sorted, in a fixed order, into knocks,
// chats the node left, envelopes already logged, history-sync frames, the
// file, ephemeral and call lanes, and the pipeline.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "engine/core/lanes.h"
#include "engine/core/network.h"
#include "engine/core/notices.h"
#include "engine/core/origin.h"
#include "engine/core/receive.h"
#include "engine/history/reconciler.h"
#include "engine/pipeline/pipeline.h"
#include "engine/pipeline/services.h"
#include "engine/ports/ports.h"

namespace vox::engine {

// The event types after which a chat's seats are looked at again: "I",
// "J", "K", "L", "R".
bool isSeatType(const std::string& t);

// What receiving needs of the node. Called with no lock of the receiver
// held.
class receiveHost {
 public:
  virtual ~receiveHost() = default;
  virtual void wakeLoad() = 0;
  virtual bool dropsSyncFrame(const std::string& chat, std::string_view cls,
                              const std::string& replyRoute) = 0;
  // The evaluated participation; a failed read is answered as such.
  virtual Result<std::string> verdictOf(const std::string& chat) = 0;
  virtual std::string evaluateParticipation(const std::string& chat) = 0;
  virtual void afterMembershipChange(const std::string& chat, const std::string& type) = 0;
  virtual void askChatKeyAsync(const std::string& chat, const char* failMsg) = 0;
  // The epochs that opened a history request sent under the reply route.
  virtual void noteAskerEpoch(const std::string& chat, const std::string& route,
                              const EpochKey& meta, const EpochKey& content) = 0;
  // Null while no reconciler can be made.
  virtual Reconciler* reconciler() = 0;
  // History sync's part of a live envelope: its tombstone closes once it
  // reached the log; a membership change announces the chat's state.
  virtual void noteLiveHandled(const storage::RawEnvelope& raw, const Error& handled) = 0;
  virtual void announceStateAsync(const std::string& chat) = 0;
  virtual void noteTyping(const std::string& chat, const Event& ev) = 0;
  // Releases the history deferred for the chats now on screen.
  virtual void releaseOpened(const std::vector<std::string>& chats) = 0;
  virtual std::shared_ptr<Network> transport() const = 0;
  // (history asks in flight, history asks deferred so far).
  virtual std::pair<int64_t, int64_t> historyAskStats() = 0;
  virtual std::pair<bool, double> ReceiveLoad() const = 0;
  // What the decline of a node without a call engine needs: the own DID
  // and device, the node's wall clock (Unix ms) and its publishing step.
  virtual std::string ownDID() const = 0;
  virtual std::string ownDevice() = 0;
  virtual int64_t wallMS() const = 0;
  virtual Error publishCallFrame(const std::string& chat, const std::string& type,
                                 const json::Value& fields) = 0;
};

struct receiverDeps {
  storage::Store* store = nullptr;
  std::shared_ptr<KeySource> keys;
  Quarantine* quarantine = nullptr;
  Engine* engine = nullptr;
  ChainRestorer* chainKeys = nullptr;  // may be null
  notices* changes = nullptr;
  const NodePorts* ports = nullptr;
  // The node's lanes.
  receiveLane* callLane = nullptr;
  receiveLane* ephemeralLane = nullptr;
  receiveLane* fileLane = nullptr;
};

// The field table a call engine reads: the metadata, then the content (a
// content field wins), then "T" and "S"; "st" from the envelope time when
// the sender gave none.
json::Value callFrameFrom(const Event& ev);

// How far an offer's envelope time may lie from now, either way, for a node
// without a call engine to decline it; also how long a declined id is kept.
inline constexpr int64_t kUnsupportedDeclineWindowMS = 60'000;
// Declines within one window at most: each costs two published frames, one
// of them logged, so a member flooding offers is answered only so often.
inline constexpr size_t kMaxDeclinedOffers = 64;

// The offers a node without a call engine declined, by call id.
class declinedOffers {
 public:
  // Whether cid is to be declined now: new, and room left in the window.
  // Entries older than the window are dropped first.
  bool mark(const std::string& cid, int64_t nowMS);
  size_t size() const { return at_.size(); }

 private:
  std::map<std::string, int64_t> at_;  // call id → Unix ms
  bool fullLogged_ = false;
};

class receiver {
 public:
  receiver(receiveHost& host, receiverDeps d);
  receiver(const receiver&) = delete;
  receiver& operator=(const receiver&) = delete;

  // Answers once a logged envelope committed and its outcome ran, as the
  // node's own callers (history, the guard, collections) expect. The
  // origin's road decides what the envelope may be (origin.h).
  ReceiveEnd Receive(const std::string& envelopeJSON, const ReceiveOrigin& origin);
  // For the transport's chat lanes only, which go on with their next frame
  // meanwhile: a message may be handed on ahead (Engine::HandleLiveAhead),
  // and the call then answers before its envelope committed; its outcome
  // runs after the commit, on the committing thread. That early answer
  // tells nobody outside the process anything (the node sends a relay no
  // receipt), so a stop in that window loses nothing a peer was told, and
  // history sync brings the envelope again. A caller that needs the
  // envelope committed calls Receive. The envelope's text is written back
  // only on the paths that keep or pass it on.
  ReceiveEnd ReceiveAhead(const protocol::Envelope& env);
  // Call, ephemeral and file lane: depth and peak each.
  std::array<int64_t, 6> ReceiveLanes() const;
  void SetReceivePriority(const std::vector<std::string>& onScreen, bool callLive);
  ReceiveStatsRecord ReceiveStats();
  Result<int> Sweep(const std::string& chat);
  void SetCallSink(std::shared_ptr<CallSink> sink);
  bool callLive();

  // The file exchange, made on first use; none once stopped.
  std::shared_ptr<fileExchange> files();
  void stopFiles();

 private:
  // envelopeJSON is null when the caller has only the parsed envelope;
  // ahead: the caller goes on before the envelope commits.
  ReceiveEnd receive(const protocol::Envelope& env, const std::string* envelopeJSON, bool ahead,
                     const ReceiveOrigin& origin);
  // What follows a live envelope's outcome: tombstones, refusals, change
  // notices, the guard's copy (live: it came from the relay). raw is the
  // envelope as handed to the engine.
  void afterIntake(const storage::RawEnvelope& raw, const Error& handled, bool live);
  // Frees a held copy of this very envelope (raw.JSON), none other.
  void releaseHeld(const storage::RawEnvelope& raw);
  // Whether a live or forwarded event is signed with a key given up, or
  // joins by a token so signed, long before it arrived; logs the refusal.
  bool refusesLate(const Event& ev, const protocol::Envelope& env, const ReceiveOrigin& origin);
  // Whether this very envelope was refused late on a live road before.
  bool refusedLateBefore(const protocol::Envelope& env);
  void receiveCallFrame(const Event& ev);
  void declineUnsupported(const Event& ev);
  // The call id of an offer a node without a call engine declines, if any.
  std::optional<std::string> offerNeedingDecline(const Event& ev, const std::string& self,
                                                 int64_t nowMS) const;
  bool markDeclined(const std::string& cid, int64_t nowMS);

  receiveHost& host_;
  const receiverDeps d_;

  std::mutex busyMu_;  // guards callLive_ only
  bool callLive_ = false;
  std::mutex callMu_;  // guards callSink_ and declined_ only
  // None: no call engine is registered.
  std::shared_ptr<CallSink> callSink_;
  declinedOffers declined_;
  std::mutex filesMu_;  // guards transfer_ and filesStopped_ only
  std::shared_ptr<fileExchange> transfer_;
  bool filesStopped_ = false;
};

}  // namespace vox::engine
