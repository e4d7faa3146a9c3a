// The node as history sync sees it: nodePeer answers the reconciler's Peer
// and every optional peer ability from the node's stores, or forwards to the
// node. It holds no state and no lock of its own; what it forwards to locks
// itself. Also the history gate that decides whether another device may be
// served a chat's history.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "engine/history/asker_epochs.h"
#include "engine/pipeline/keysource.h"
#include "engine/core/notices.h"
#include "engine/pipeline/pipeline.h"
#include "engine/history/reconciler.h"
#include "protocol/build.h"
#include "storage/store.h"

namespace vox::engine {

// What nodePeer needs of the node. The node implements it; every operation
// may be called from several threads at once.
class syncHost {
 public:
  virtual ~syncHost() = default;
  virtual storage::Store& store() = 0;
  virtual Engine& engine() = 0;
  // Change notices for brought envelopes.
  virtual void notifyEvent(const std::string& chat, const std::string& type) = 0;
  virtual void notifyEvents(const std::string& chat, const std::vector<std::string>& types) = 0;
  virtual std::shared_ptr<KeySource> keySource() = 0;

  virtual std::string selfDID() = 0;
  virtual std::string device() = 0;
  virtual Participation participation(const std::string& chat) = 0;
  // The arguments of an own event of the chat from its fields (keys,
  // route, recipients).
  virtual Result<protocol::BuildParams> envelopeArgs(const std::string& chat,
                                                     const json::Value& fields) = 0;
  // Sends envelope JSON of the chat to the network (nothing without one).
  virtual void publish(const std::string& chat, const std::string& envelopeJSON) = 0;
  virtual bool quietUnderGuard(const std::string& chat) = 0;
  virtual Result<int> sweep(const std::string& chat) = 0;
  virtual void noteMissingHistory(const std::string& chat, const std::string& date) = 0;
  virtual void afterMembershipChange(const std::string& chat, const std::string& type) = 0;
  // The keeper's forwarding of history envelopes; rejected marks the ids
  // refused for good.
  virtual void forwardFromHistory(const std::vector<storage::RawEnvelope>& envelopes,
                                  const std::map<std::string, bool>& rejected) = 0;
  virtual bool reconcileBudget() = 0;
  virtual std::string sessionTag(const std::string& chat) = 0;
  virtual bool deferUntilDelivered(const std::string& chat) = 0;
  virtual std::map<std::string, std::string> stateAnnounce(const std::string& chat) = 0;
  virtual std::vector<std::string> stateEnvelopes(const std::string& chat,
                                                  const std::vector<std::string>& ids) = 0;
  virtual std::map<int, std::vector<std::string>> statePartitions(const std::string& chat,
                                                                  const std::string& chunk) = 0;
  // The receive path for the records of a state answer of the chat, in
  // their order: only that chat's "SV" records pass. Answers how many
  // reached the apply.
  virtual size_t receiveState(const std::string& chat,
                              const std::vector<std::string>& envelopes) = 0;
  virtual bool isPersonBlocked(const std::string& did) = 0;
  // "none", "basic", "enhanced" or "".
  virtual std::string chatMode(const std::string& chat) = 0;
  virtual std::string chatInviteMode(const std::string& chat) = 0;
  // This node's wall clock, Unix ms.
  virtual int64_t wallMS() = 0;
};

// The envelope class of a sync frame kind: "csa" "a", "crq" "q", "crs" "r";
// any other kind "".
std::string syncFrameClass(const std::string& kind);

// Frames above this are logged as large (and sent all the same).
inline constexpr size_t kLargeSyncFrame = 1048576;

// The history gate: "serve" or the reason for refusing.
std::string historyClaimOf(syncHost& node, const std::string& chat, const std::string& requester,
                           bool verified);

class nodePeer final : public Peer,
                       public GroupIngester,
                       public knowingPeer,
                       public pacedPeer,
                       public taggedPeer,
                       public tailPeer,
                       public StatePeer,
                       public dayKeptPeer {
 public:
  explicit nodePeer(syncHost& node) : node_(node) {}

  std::string DID() override;
  std::string Device() override;
  Result<std::vector<std::shared_ptr<EventForChunking>>> Events(const std::string& chat) override;
  Result<engine::HistoryMark> HistoryMark(const std::string& chat) override;
  Error Ingest(const std::string& chat, const std::string& envelopeJSON,
               const std::string& eventType) override;
  int64_t LatestForeignTSMicros(const std::string& chat) override;
  bool MayServeHistory(const std::string& chat, const std::string& requester,
                       bool verified) override;
  void NoteMissingHistory(const std::string& chat, const std::string& date) override;
  engine::Participation Participation(const std::string& chat) override;
  Error Publish(const std::string& chat, json::Value fields, const std::string& kind) override;
  bool QuietUnderGuard(const std::string& chat) override;
  Result<int> Sweep(const std::string& chat) override;

  Error IngestGroup(const std::string& chat, const std::vector<IngestItem>& items) override;
  Result<std::map<std::string, bool>> KnownEnvelopes(const std::string& chat,
                                                     const std::vector<std::string>& ids) override;
  bool ReconcileBudget() override;
  std::string SessionTag(const std::string& chat) override;
  bool DeferUntilDelivered(const std::string& chat) override;
  std::map<std::string, std::string> StateAnnounce(const std::string& chat) override;
  std::vector<std::string> StateEnvelopes(const std::string& chat,
                                          const std::vector<std::string>& ids) override;
  std::map<int, std::vector<std::string>> StatePartitions(const std::string& chat,
                                                          const std::string& chunk) override;
  size_t StateReceive(const std::string& chat, const std::vector<std::string>& records) override;

  Result<std::vector<DaySummary>> HistoryDays(const std::string& chat) override;
  void KeepDaySummary(const std::string& chat, int64_t day, int64_t gen,
                      const std::string& summary) override;
  Result<std::vector<std::shared_ptr<EventForChunking>>> DayEvents(const std::string& chat,
                                                                   int64_t day) override;
  Result<std::vector<std::shared_ptr<EventForChunking>>> EventsFrom(const std::string& chat,
                                                                    int64_t fromMicros,
                                                                    int limit) override;
  Result<std::map<std::string, std::string>> EnvelopeTexts(
      const std::string& chat, const std::vector<std::string>& ids) override;

  // Notes the epochs that opened a history request sent under the reply
  // route; the answers to it are sealed under them while they are held.
  void noteAskerEpoch(const std::string& chat, const std::string& route, const EpochKey& meta,
                      const EpochKey& content) {
    askers_.note(chat, route, meta, content);
  }
  askerEpochs& askers() { return askers_; }

 private:
  // Seals the answer under the asker's epoch when one is noted for the
  // route, still held and older than the chat's newest.
  void sealForAsker(const std::string& chat, const std::string& route,
                    protocol::BuildParams& p);
  void noteRefusedCKs(const std::vector<storage::RawEnvelope>& raws,
                      const std::vector<std::string>& openedTypes);

  syncHost& node_;
  askerEpochs askers_;
};

}  // namespace vox::engine
