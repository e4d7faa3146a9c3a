// The engine's top object, one per open account: it joins the identity, the
// store, the pipeline with its projections, the key source, the quarantine,
// the attached relay transport, the three receive work lanes, the change
// notices and the node's background tasks.
//
// Locks: each narrow lock below guards only the fields listed with it, is
// never held across a store, network or pipeline call, and no path holds two
// of them. Transport hooks arrive on network threads; work that may block is
// handed to node tasks or lanes.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "engine/chores/activity.h"
#include "engine/ports/calls.h"
#include "engine/chores/device.h"
#include "engine/chores/forward.h"
#include "engine/history/history_aging.h"
#include "engine/history/history_asks.h"
#include "engine/history/history_executor.h"
#include "engine/core/hook_gate.h"
#include "engine/core/lanes.h"
#include "engine/history/loadwindow.h"
#include "engine/history/loadwindow_sampler.h"
#include "engine/core/network.h"
#include "engine/core/notices.h"
#include "engine/pipeline/pipeline.h"
#include "engine/core/publish.h"
#include "engine/history/reconciler.h"
#include "engine/history/relay_tail.h"
#include "engine/core/receive.h"
#include "engine/pipeline/services.h"
#include "engine/history/sync_adapter.h"
#include "engine/core/tracker.h"
#include "identity/identity.h"
#include "protocol/build.h"
#include "storage/store.h"

namespace vox::engine {

// The node's file exchange (made on first use): handles file-exchange
// frames on the file lane and is stopped at close.
class fileExchange {
 public:
  virtual ~fileExchange() = default;
  virtual Error Handle(const std::string& chat, const json::Value& fields,
                       const std::string& blob) = 0;
  virtual void Stop() = 0;
};

// The parts other subsystems build for the node. Projections left empty are
// not registered; the feature gate is always registered before the timeline.
struct NodeParts {
  std::shared_ptr<KeySource> keys;         // required
  std::shared_ptr<Quarantine> quarantine;  // required: live envelopes park there
  std::shared_ptr<Projection> membership;
  std::shared_ptr<Projection> chatKeys;
  std::shared_ptr<Projection> files;
  std::shared_ptr<Projection> collections;
  std::shared_ptr<Projection> timeline;
  // Restores older key epochs before a sweep; may be empty.
  std::shared_ptr<ChainRestorer> chainKeys;
  // Start-up checks of the read models, run in order before participation
  // is evaluated; the first error ends NewNode.
  std::vector<std::function<Error()>> startupChecks;
  // Makes the file exchange on first use; may be empty.
  std::function<std::shared_ptr<fileExchange>()> makeTransfer;
  // Timers and delayed work of the node; a thread executor when empty.
  std::shared_ptr<historyExecutor> executor;

  // What received frames are handed to, owned by the subsystems that handle
  // them; each may be empty (the frame is then only routed).
  std::function<Result<int>(const std::string& chat)> askChatKey;
  std::function<Error(const std::string& chat, const json::Value& fields)> reconcile;
  std::function<void(const Event&, const storage::RawEnvelope&)> stateValue;
  std::function<void(const Event&)> presence;
  std::function<void(const Event&)> forward;
  std::function<void(const std::string& chat, const Event&)> typing;

  // What activity, the device settings and forwarding use (device.h).
  peripheryParts periphery;

  // History sync: the reconciler and what it needs of other subsystems
  // (sync_adapter.h).
  historyParts history;
};

// One relay as the facade shows it.
struct RelayInfo {
  std::string URL;
  std::string State;  // "online", "failed", "connecting", "offline"
  std::vector<std::string> Pools;
  std::vector<std::string> Refused;
  std::string Error;
  bool operator==(const RelayInfo&) const = default;
};

struct ChatRoute {
  std::string Chat;
  std::vector<std::string> Serving;
  std::vector<std::string> Pending;
  std::string Reason;  // "", "guarded", "no-server", "no-pool"
  bool operator==(const ChatRoute&) const = default;
};

class Node {
 public:
  // Builds the node over an open store, which must outlive it. On failure
  // nothing the node started is left running.
  static Result<std::unique_ptr<Node>> New(identity::Identity id, storage::Store* store,
                                           NodeParts parts);
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;
  // Closes when Close was not called.
  ~Node();

  // Flushes, cancels, stops file exchange, waits for every task, then
  // issues one general notice. Once; later calls do nothing. Waits for the
  // transport hooks in flight, so it must not be called from one of them.
  void Close();

  const std::string& DID() const { return did_; }
  std::string Name() const;
  // (current hot private key, current hot public key).
  std::pair<std::string, std::string> hotKey() const;
  bool knowsHotKey(const std::string& pub) const;

  // ---- Change notices ----
  Signal Changes() const { return notices_.Changes(); }
  Signal UrgentChanges() const { return notices_.UrgentChanges(); }
  std::pair<uint64_t, uint64_t> Revision(const std::string& view, const std::string& chat) const {
    return notices_.Revision(view, chat);
  }
  void notify() { notices_.notify(); }
  void notifyScoped(const std::vector<ViewScope>& s) { notices_.notifyScoped(s); }
  void notifyOwn(const std::vector<ViewScope>& s) { notices_.notifyOwn(s); }
  void notifyEvent(const std::string& chat, const std::string& type) {
    notices_.notifyEvent(chat, type);
  }
  void notifyOwnEvent(const std::string& chat, const std::string& type) {
    notices_.notifyOwnEvent(chat, type);
  }
  void notifyEvents(const std::string& chat, const std::vector<std::string>& types) {
    notices_.notifyEvents(chat, types);
  }

  // ---- Participation ----
  // The stored participation text; "gone" without a record, "unknown"
  // when it cannot be read.
  std::string Participation(const std::string& chat);
  std::string evaluateParticipation(const std::string& chat);
  Error evaluateAllParticipation();
  void afterMembershipChange(const std::string& chat, const std::string& type);

  // ---- Receiving (receive.cpp) ----
  ReceiveEnd Receive(const std::string& envelopeJSON);
  // Call, ephemeral and file lane: depth and peak each.
  std::array<int64_t, 6> ReceiveLanes() const;
  void SetReceivePriority(const std::vector<std::string>& onScreen, bool callLive);
  ReceiveStatsRecord ReceiveStats();
  Result<int> Sweep(const std::string& chat);
  std::pair<bool, double> ReceiveLoad() const;
  void SetCallSink(std::shared_ptr<CallSink> sink);

  // ---- Network binding (network.cpp) ----
  void AttachTransport(std::shared_ptr<Network> net);
  void ResumeChats(bool reset);
  std::pair<bool, std::vector<RelayInfo>> Connection();
  ChatRoute Route(const std::string& chat);
  void subscribeChat(const std::string& chat);
  void ensureSubscribed(const std::string& chat);
  void rebroadcastChat(const std::string& chat);
  void publish(const std::string& chat, const std::string& envelopeJSON);

  // ---- Publishing (publish.cpp) ----
  Result<Published> Publish(const std::string& chat, const std::string& type,
                            const json::Value& fields);
  Result<Published> publishAt(const std::string& chat, const std::string& type,
                              const json::Value& fields, int64_t ts);
  Result<protocol::BuildParams> envelopeArgs(const std::string& chat, json::Value fields,
                                             int64_t ts);
  Error ingestAndPublish(const std::string& chat, const protocol::Envelope& env,
                         const std::string& type);
  Result<std::vector<protocol::Recipient>> recipientsFor(const std::string& chat);
  Result<std::string> SendWith(const std::string& chat, const std::string& text,
                               const std::string& replyTo, const std::string& format,
                               const std::string& quote);
  std::string ChatMode(const std::string& chat);
  std::string ChatForm(const std::string& chat);
  std::string ChatInviteMode(const std::string& chat);
  bool ChatClassKnown(const std::string& chat);
  std::string sendMode(const std::string& chat);

  // ---- Held sends (held.cpp) ----
  Result<std::string> holdSend(const std::string& chat, const std::string& text,
                               const std::string& replyTo, const std::string& format,
                               const std::string& quote);
  std::vector<storage::PendingSend> pendingSends(const std::string& chat);
  void flushPendingSends(const std::string& chat);
  void SchedulePendingSendFlush();
  void flushAllPendingSends();

  // ---- Activity, sync tags and assembly chase (activity.cpp) ----
  Error AnnounceActivity(const std::string& chat, const std::string& kind, bool on);
  void NoteActivity(const std::string& chat, const std::string& did, const std::string& kind,
                    bool on);
  std::vector<ActivityRow> Activity(const std::string& chat);
  std::string SessionTag(const std::string& chat);
  void forgetSessionTags();
  bool dropsSyncFrame(const std::string& chat, std::string_view cls,
                      const std::string& replyRoute);
  bool awaitsAnswer(const std::string& chat);
  bool defersForeignSync();
  void startAssemblyChase();
  int askUnassembledChats();
  std::string assemblyMissing(const std::string& chat, const std::string& creator);

  // ---- Device, background mode, sync switch, chores (device.cpp) ----
  std::string Device();
  std::string BackgroundMode();
  Error SetBackgroundMode(const std::string& mode);
  bool SyncEnabled();
  Error SetSyncEnabled(bool on);
  bool syncPullBlocked(const std::string& chat);
  std::string storageChat();
  std::pair<bool, bool> AccountSettingBool(const std::string& name);
  void noteWipeFailed(const Error& err, storage::Time at);
  void noteRetireFailed();
  choreCounts ChoreStats() const;

  // ---- Forwarding and title repair (forward.cpp, titles.cpp) ----
  Result<std::string> ForwardMessage(const std::string& source, const std::string& messageID,
                                     const std::string& target);
  void fetchHeldInBackground(const std::string& source, const std::string& fileID,
                             const storage::FileRecord& rec, const std::string& target,
                             const std::string& newID);
  void sayHeldComplete(const std::string& fileID);
  void repairChatTitles();
  std::string genesisChatName(const std::string& chat);

  // ---- History sync (history_node.cpp) ----
  // Null while no reconciler can be made.
  Reconciler* reconciler();
  Error RequestHistory(const std::string& chat);
  void requestHistoryAsync(const std::string& chat);
  void WakeChat(const std::string& chat);
  bool historyCaughtUp(const std::string& chat);
  historyAsks& history() { return *history_; }
  historyAging& aging() { return aging_; }
  relayTail& tail() { return *tail_; }
  // The node as the reconciler sees it.
  Peer& syncPeer();

  // ---- Shared with the node's other parts ----
  SendingTracker& sending() { return *sending_; }
  storage::Store* store() const { return store_; }
  Engine& engine() const { return *engine_; }
  KeySource& keys() const { return *keys_; }
  historyExecutor& executor() const { return *exec_; }
  const Context& context() const { return ctx_; }
  // Starts fn as a node task counted until it returns; false (and fn does
  // not run) once the node is closing.
  bool goTask(std::function<void()> fn);
  // The attached transport, or none.
  std::shared_ptr<Network> transport() const;

 private:
  // The attached transport as the clock offset source of own envelopes.
  class transportClock final : public protocol::ClockOffset {
   public:
    explicit transportClock(Node* n) : n_(n) {}
    std::optional<int64_t> OffsetFor(int64_t ts) override;

   private:
    Node* n_;
  };

  Node(identity::Identity id, storage::Store* store);

  // History sync (history_node.cpp).
  friend class nodeSyncHost;
  void initHistory();
  void attachHistory(Network* net, const std::shared_ptr<hookGate>& gate);
  void noteAuthorisedHearing();
  void beginResumeHistory();
  void resumeHistory(const std::string& chat);

  Result<std::string> participationOf(const std::string& chat);
  void askChatKeyAsync(const std::string& chat, const char* failMsg);
  void onAuthorised();
  void receiveCallFrame(const Event& ev);
  std::shared_ptr<fileExchange> files();
  void flushPendingSendsOnce(const std::string& chat);

  // identity (langMu_)
  mutable std::shared_mutex langMu_;
  identity::Identity id_;
  const std::string did_;

  storage::Store* store_;
  NodeParts parts_;
  std::shared_ptr<KeySource> keys_;
  std::shared_ptr<Quarantine> quarantine_;
  std::unique_ptr<Engine> engine_;
  std::unique_ptr<SendingTracker> sending_;

  notices notices_;

  // transport binding; every hook handed to a transport goes through
  // hooks_, closed at close
  std::shared_ptr<hookGate> hooks_ = std::make_shared<hookGate>();
  mutable std::mutex transportMu_;
  std::shared_ptr<Network> transport_;
  std::mutex subscribedMu_;
  std::set<std::string> subscribed_;
  std::set<std::string> resent_;
  // coalesced resumes after authorisation (resumeMu_)
  std::mutex resumeMu_;
  bool resumeRunning_ = false;
  bool resumeAgain_ = false;

  // receive lanes and load
  receiveLane callLane_{"звонки"};
  receiveLane ephemeralLane_{"эфемерное"};
  receiveLane fileLane_{"обмен файлами"};
  loadWindow load_;
  std::unique_ptr<loadSampler> sampler_;
  std::mutex busyMu_;
  bool callLive_ = false;

  // publishing
  transportClock clock_{this};
  std::mutex sigLogMu_;
  std::set<std::string> sigLog_;

  // held-send flushes in flight per chat, and chats asked again meanwhile
  std::mutex flushMu_;
  std::set<std::string> flushing_;
  std::set<std::string> flushAgain_;

  // calls
  std::mutex callMu_;
  std::shared_ptr<CallSink> callSink_;

  // files
  std::mutex filesMu_;
  std::shared_ptr<fileExchange> transfer_;

  // lifecycle
  Context ctx_;
  CancelFunc cancel_;
  std::shared_ptr<historyExecutor> exec_;
  TaskGroup bg_;
  std::once_flag closeOnce_;

  // activity, sync tags, device, chores and forwarding; after exec_, so
  // that their timers are dropped before the executor goes
  friend class nodePeriphery;
  nodePeriphery periphery_{*this};
  std::unique_ptr<activityState> activity_;
  std::unique_ptr<assemblyChase> assembly_;
  sessionTags sessionTags_;
  // history sync; its timers run on exec_
  historyAging aging_{store_, store_};
  std::unique_ptr<syncHost> syncHost_;
  std::unique_ptr<nodePeer> peer_;
  std::unique_ptr<relayTail> tail_;
  std::unique_ptr<historyAsks> history_;
  deviceBook devices_{store_};
  choreBook chores_;
  heldRelaysMap heldRelays_;
};

}  // namespace vox::engine
