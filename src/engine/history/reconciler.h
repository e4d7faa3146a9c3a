// What the node drives of history sync: the reconciler it builds once and
// calls for asks, announces, lost-envelope reports and in-sync questions,
// and the peer interface (with its optional abilities) through which the
// reconciler reaches the node. The reconciler itself lives in the sync
// component; the engine only knows this interface and a factory for it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace vox::engine {

// Number of history envelopes of a chat and the newest envelope time.
struct HistoryMark {
  int64_t Events = 0;
  int64_t LatestTS = 0;  // Unix µs
  bool operator==(const HistoryMark&) const = default;
};

// One envelope handed out for chunked comparison.
class EventForChunking {
 public:
  virtual ~EventForChunking() = default;
  virtual const std::string& GetEnvelopeJSON() const = 0;
  virtual const std::string& GetEventType() const = 0;
  virtual const std::string& GetID() const = 0;
  virtual int64_t GetTSMicros() const = 0;
};

struct SimpleEvent final : EventForChunking {
  std::string ID;
  int64_t TSMicros = 0;
  std::string Envelope;
  std::string EventType;

  const std::string& GetEnvelopeJSON() const override { return Envelope; }
  const std::string& GetEventType() const override { return EventType; }
  const std::string& GetID() const override { return ID; }
  int64_t GetTSMicros() const override { return TSMicros; }
};

// One envelope brought by a sync response.
struct IngestItem {
  std::string EnvelopeJSON;
  std::string EventType;
};

// "member", "leaving", "gone", "unknown", ...
using Participation = std::string;

// An envelope a relay dropped, kept by the reconciler as a tombstone.
struct Lost {
  std::string ID;
  int64_t TS = 0;
  bool operator==(const Lost&) const = default;
};

// The node as the reconciler sees it. Called from receive lane workers and
// history chase tasks, several chats at once.
class Peer {
 public:
  virtual ~Peer() = default;
  virtual std::string DID() = 0;
  virtual std::string Device() = 0;
  virtual Result<std::vector<std::shared_ptr<EventForChunking>>> Events(const std::string& chat) = 0;
  virtual Result<engine::HistoryMark> HistoryMark(const std::string& chat) = 0;
  virtual Error Ingest(const std::string& chat, const std::string& envelopeJSON,
                       const std::string& eventType) = 0;
  virtual int64_t LatestForeignTSMicros(const std::string& chat) = 0;
  virtual bool MayServeHistory(const std::string& chat, const std::string& requester,
                               bool verified) = 0;
  virtual void NoteMissingHistory(const std::string& chat, const std::string& date) = 0;
  virtual engine::Participation Participation(const std::string& chat) = 0;
  // fields is taken by value: the reply route "rt" is taken out of it.
  virtual Error Publish(const std::string& chat, json::Value fields, const std::string& kind) = 0;
  virtual bool QuietUnderGuard(const std::string& chat) = 0;
  virtual Result<int> Sweep(const std::string& chat) = 0;
};

// Optional abilities, found with dynamic_cast.
class GroupIngester {
 public:
  virtual ~GroupIngester() = default;
  virtual Error IngestGroup(const std::string& chat, const std::vector<IngestItem>& items) = 0;
};

class knowingPeer {
 public:
  virtual ~knowingPeer() = default;
  // Which of ids the chat's log holds.
  virtual Result<std::map<std::string, bool>> KnownEnvelopes(
      const std::string& chat, const std::vector<std::string>& ids) = 0;
};

class pacedPeer {
 public:
  virtual ~pacedPeer() = default;
  virtual bool ReconcileBudget() = 0;
};

class taggedPeer {
 public:
  virtual ~taggedPeer() = default;
  virtual std::string SessionTag(const std::string& chat) = 0;
};

class tailPeer {
 public:
  virtual ~tailPeer() = default;
  virtual bool DeferUntilDelivered(const std::string& chat) = 0;
};

class StatePeer {
 public:
  virtual ~StatePeer() = default;
  virtual std::map<std::string, std::string> StateAnnounce(const std::string& chat) = 0;
  virtual std::vector<std::string> StateEnvelopes(const std::string& chat,
                                                  const std::vector<std::string>& ids) = 0;
  virtual std::map<int, std::vector<std::string>> StatePartitions(const std::string& chat,
                                                                  const std::string& chunk) = 0;
  // Hands the records of a state answer on to be applied; answers how many
  // reached the apply, past the roads' rules (one refused there brought
  // nothing).
  virtual size_t StateReceive(const std::string& chat, const std::vector<std::string>& records) = 0;
};

// One UTC day of a chat's history as a day-kept log holds it: the day
// (days since the epoch), the count of its changes (Gen), and the summary
// the reconciler kept of it with the Gen it saw then (stale while the two
// differ).
struct DaySummary {
  int64_t Day = 0;
  int64_t Gen = 0;
  int64_t SummaryGen = 0;
  std::string Summary;
};

// A peer whose log keeps its history by UTC day with a summary of each day
// beside it: announces and asks then read the days that changed and the
// envelopes they send, never the whole log. An error from HistoryDays
// means the log keeps no days: the reconciler lists it whole (Events).
class dayKeptPeer {
 public:
  virtual ~dayKeptPeer() = default;
  virtual Result<std::vector<DaySummary>> HistoryDays(const std::string& chat) = 0;
  // Kept unless a summary seen at a later gen is; an empty summary lets
  // the day go when it did not change meanwhile. Failures only cost a read
  // of the day next time.
  virtual void KeepDaySummary(const std::string& chat, int64_t day, int64_t gen,
                              const std::string& summary) = 0;
  // The history envelopes of the day, oldest first, without their texts.
  virtual Result<std::vector<std::shared_ptr<EventForChunking>>> DayEvents(const std::string& chat,
                                                                           int64_t day) = 0;
  // The history envelopes from fromMicros on, oldest first, with their
  // texts, at most limit.
  virtual Result<std::vector<std::shared_ptr<EventForChunking>>> EventsFrom(
      const std::string& chat, int64_t fromMicros, int limit) = 0;
  // The texts of history envelopes of the chat by id; an id the log no
  // longer holds as history is absent.
  virtual Result<std::map<std::string, std::string>> EnvelopeTexts(
      const std::string& chat, const std::vector<std::string>& ids) = 0;
};

// The history reconciler. Every operation may be called from any thread.
class Reconciler {
 public:
  virtual ~Reconciler() = default;
  // A received sync frame: fields with "T", "S" and optional "rt".
  virtual Error Handle(const std::string& chat, const json::Value& fields) = 0;
  virtual Error RequestHistory(const std::string& chat) = 0;
  virtual Error Announce(const std::string& chat) = 0;
  virtual bool NothingToFetch(const std::string& chat) = 0;
  virtual void ForgetServedNothing(const std::string& chat) = 0;
  // When this node received the latest answer of a peer that confirmed
  // the chat in sync, read from the node's own wall clock; the epoch when
  // none did. Never a time the responder wrote: a chase compares it with
  // its own start to tell whether it caught up, and a peer's clock ahead
  // or behind would end chases early or never.
  virtual std::chrono::system_clock::time_point InSyncSince(const std::string& chat) = 0;
  virtual int64_t Brought(const std::string& chat) = 0;
  virtual bool HasOpenRequest(const std::string& chat) = 0;
  virtual void NoteLost(const std::string& chat, const std::vector<Lost>& lost,
                        int64_t foldedTS) = 0;
  virtual void CloseLost(const std::string& chat, const std::vector<std::string>& ids,
                         const std::string& reason) = 0;
};

// What the node hands the reconciler when it builds it.
struct ReconcilerConfig {
  Peer* peer = nullptr;  // the node's adapter; outlives the reconciler
  int64_t MaxFrameBytes = 0;
  // Retention horizon of a chat, Unix ms; 0 keeps everything.
  std::function<int64_t(const std::string& chat)> Horizon;
  int MaxEventsPerResponse = 0;  // 0: the reconciler's own default
};

using ReconcilerFactory = std::function<std::unique_ptr<Reconciler>(const ReconcilerConfig&)>;

}  // namespace vox::engine
