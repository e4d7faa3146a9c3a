// The engine's view of the relay transport: the Network interface the relay
// fleet implements and the optional abilities the engine looks for on it at
// run time. Hooks are called on the transport's own threads, concurrently;
// the engine never blocks an I/O thread in them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "protocol/envelope.h"

namespace vox::engine {

// A pool known to the transport.
struct PoolCreds {
  std::string Slug;
  std::string Key;
  std::string VaultPublicKey;
  std::string VaultPrivateKey;
  bool operator==(const PoolCreds&) const = default;
};

// One relay connection.
struct Status {
  std::string URL;
  bool Connected = false;
  std::vector<std::string> Pools;
  std::string LastError;
  std::vector<std::string> Serving;    // chats subscribed there
  std::vector<std::string> Pending;    // chats waiting for confirmation
  std::vector<std::string> Refused;    // pools the relay refused
  std::vector<std::string> PoolSlugs;  // slugs of the pools it holds
};

struct LostEnvelope {
  std::string Chat;
  std::string ID;
  int64_t TS = 0;
};

struct Evicted {
  std::vector<std::string> Chats;
  std::vector<LostEnvelope> Lost;
  std::map<std::string, int64_t> Folded;
};

struct PresenceSeen {
  std::vector<std::string> DIDs;
  std::chrono::system_clock::time_point At;
};

using EnvelopeHook = std::function<void(const protocol::Envelope&)>;

class Network {
 public:
  virtual ~Network() = default;
  virtual std::vector<PoolCreds> KnownPools() = 0;
  // Local clock minus relay clock, in microseconds, for an envelope time.
  virtual std::optional<int64_t> OffsetFor(int64_t ts) = 0;
  virtual Error Send(const std::string& envelopeJSON) = 0;
  virtual void SetHooks(EnvelopeHook onEnvelope, std::function<void()> onStateChange,
                        std::function<void()> onAuthorised) = 0;
  virtual void SetSelfDID(const std::string& did) = 0;
  virtual std::vector<Status> Statuses() = 0;
  virtual Error Subscribe(const std::string& chat) = 0;
  virtual Error Unsubscribe(const std::string& chat) = 0;
};

// ---- Optional abilities ----

class relayAcker {
 public:
  virtual ~relayAcker() = default;
  virtual void SetAckHook(
      std::function<void(const std::string& chat, const std::string& eventID, int64_t atMicros)>
          hook) = 0;
};

class evictedNotifier {
 public:
  virtual ~evictedNotifier() = default;
  virtual void SetEvictedHook(std::function<void(const Evicted&)> hook) = 0;
};

class tailReporter {
 public:
  virtual ~tailReporter() = default;
  virtual int64_t Backlog() = 0;
  virtual void SetBacklogClearHook(std::function<void()> hook) = 0;
};

class receiveClock {
 public:
  virtual ~receiveClock() = default;
  virtual std::chrono::system_clock::time_point LastReceiveAt() = 0;
};

class presenceWatcher {
 public:
  virtual ~presenceWatcher() = default;
  virtual void OnPresenceSeen(std::function<void(const PresenceSeen&)> hook) = 0;
  virtual void SetPresenceWatch(std::function<std::vector<std::string>()> provider) = 0;
};

class heardHooker {
 public:
  virtual ~heardHooker() = default;
  virtual void SetHeardHook(std::function<void(std::chrono::system_clock::time_point)> hook) = 0;
};

class hearingReporter {
 public:
  virtual ~hearingReporter() = default;
  virtual std::chrono::system_clock::time_point HeardUntil() = 0;
};

class receivePriority {
 public:
  virtual ~receivePriority() = default;
  virtual void SetCallLive(bool live) = 0;
  virtual void SetForegroundChats(const std::vector<std::string>& chats) = 0;
};

class transportStats {
 public:
  virtual ~transportStats() = default;
  virtual std::pair<int64_t, int64_t> BlobStats() = 0;  // depth, peak
  virtual std::map<std::string, int64_t> LaneDepths() = 0;
  virtual int64_t MiscDepth() = 0;
  virtual int64_t QueueDepth() = 0;
};

// Knocks: a mailbox's current terms and the relay's verdict on a knock frame.
struct KnockTerms {
  std::string ChatID;
  int64_t Epoch = 0;
  int Difficulty = 0;         // 0 or less: no proof of work needed
  int64_t EpochEndsAt = 0;    // Unix milliseconds; the terms lapse then
  int EpochSeconds = 0;
  bool operator==(const KnockTerms&) const = default;
};

using KnockOutcome = std::string;
inline const KnockOutcome kKnockAccepted = "accepted";
inline const KnockOutcome kKnockRefused = "refused";
inline const KnockOutcome kKnockUnknown = "unknown";  // the caller stopped waiting

struct KnockVerdict {
  KnockOutcome Outcome;
  std::string Code;  // the relay's code of a refusal
  bool operator==(const KnockVerdict&) const = default;
};

class KnockNetwork {
 public:
  virtual ~KnockNetwork() = default;
  // The relay's terms for a mailbox chat; ctx bounds the wait.
  virtual Result<KnockTerms> AskKnockPrice(const Context& ctx, const std::string& mailbox) = 0;
  // Sends a knock frame whose "id" is frameID and waits for the verdict;
  // the end of ctx answers "unknown" without an error.
  virtual Result<KnockVerdict> SendKnockAwaitingVerdict(const Context& ctx,
                                                        const std::string& frameID,
                                                        const std::string& mailbox,
                                                        const std::string& frame) = 0;
};

}  // namespace vox::engine
