// The engine's top object, one per open account: it joins the identity, the
// store, the pipeline with its projections, the key source, the quarantine,
// the attached relay transport, the three receive work lanes, the change
// notices, the ports of the neighbouring subsystems and the node's
// background tasks. Publishing, receiving and the transport binding are
// parts of their own (publisher, receiver, transportBinding), each with its
// own locks; the node hosts them.
//
// Locks: each narrow lock guards only the fields listed with it, is never
// held across a store, network, port or pipeline call, and no path holds two
// of them. Transport hooks arrive on network threads; work that may block is
// handed to node tasks or lanes.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <atomic>
#include <mutex>
#include <map>
#include <set>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "engine/chatkeys/export.h"
#include "engine/chatlist/chatlist.h"
#include "engine/chores/activity.h"
#include "engine/chores/device.h"
#include "engine/chores/forward.h"
#include "engine/collections/node_collections.h"
#include "engine/core/binding.h"
#include "engine/core/lanes.h"
#include "engine/core/notices.h"
#include "engine/core/publisher.h"
#include "engine/core/receiver.h"
#include "engine/core/tracker.h"
#include "engine/fill/edges.h"
#include "engine/fill/filler.h"
#include "engine/fill/retention.h"
#include "engine/readmodels/members.h"
#include "engine/readmodels/reactions.h"
#include "engine/history/history_aging.h"
#include "engine/history/history_asks.h"
#include "engine/history/history_executor.h"
#include "engine/membership/rebuild.h"
#include "engine/history/loadwindow.h"
#include "engine/history/loadwindow_sampler.h"
#include "engine/history/reconciler.h"
#include "engine/history/relay_tail.h"
#include "engine/history/sync_adapter.h"
#include "engine/pipeline/pipeline.h"
#include "engine/pipeline/services.h"
#include "engine/search/message_search.h"
#include "engine/ports/models.h"
#include "engine/ports/ports.h"
#include "engine/keyexchange/chatkey_ask.h"
#include "engine/profile/hot_rotation.h"
#include "engine/profile/keys.h"
#include "engine/timeline/ready_marks.h"
#include "engine/timeline/timeline.h"
#include "identity/identity.h"
#include "protocol/build.h"
#include "storage/store.h"

namespace vox::filesync {
class Transfer;
}

namespace vox::engine {

// The models and ports other subsystems build for the node. A model left
// empty is made by its factory (or the default one) in Node::New; a
// projection left empty is not registered, except the timeline, which is
// then the node's own; the feature gate is always registered before the
// timeline. Ports left empty get their defaults (the timeline port: the
// node's own, newNodeTimelinePort).
struct NodeParts {
  std::shared_ptr<KeySource> keys;
  ModelFactory<KeySource> makeKeys;  // default: NewDefaultKeySource
  std::shared_ptr<Projection> membership;
  ModelFactory<Projection> makeMembership;  // default: NewDefaultMembership
  std::shared_ptr<Projection> chatKeys;
  ModelFactory<Projection> makeChatKeys;  // default: NewDefaultChatKeys
  // Default: NewDefaultQuarantine over the store's quarantine rows.
  std::shared_ptr<Quarantine> quarantine;
  std::shared_ptr<Projection> files;
  std::shared_ptr<Projection> collections;
  std::shared_ptr<Projection> timeline;
  // Restores older key epochs before a sweep; may be empty.
  std::shared_ptr<ChainRestorer> chainKeys;
  // Timers and delayed work of the node; a thread executor of its own when
  // empty. A given executor is never stopped by the node.
  std::shared_ptr<historyExecutor> executor;
  // The wall clock of participation, returns and key versions, Unix ms;
  // the executor's wall time when empty.
  std::function<int64_t()> nowMS;
  NodePorts ports;
};

class nodeSearch;
class accountState;
class queueKeeper;

class Node final : private publishHost, private receiveHost, private bindingHost {
 public:
  // Builds the node over an open store, which must outlive it. On failure
  // nothing the node started is left running.
  static Result<std::unique_ptr<Node>> New(identity::Identity id, storage::Store* store,
                                           NodeParts parts);
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;
  // Closes when Close was not called.
  ~Node() override;

  // Flushes collection writes, cancels, stops the workers and the file
  // exchange, waits for every task, then issues one general notice. Once;
  // later calls do nothing. Waits for the transport hooks in flight, so it
  // must not be called from one of them.
  void Close();

  const std::string& DID() const { return did_; }
  std::string Name() const override;
  std::string Language() const;
  // (current hot private key, current hot public key).
  std::pair<std::string, std::string> hotKey() const override;
  std::pair<std::string, std::string> hotKeyFor(const std::string& seatKey) const override;
  bool knowsHotKey(const std::string& pub) const override;
  // Changes the identity (name, language, hot keys) under the identity
  // lock; the models see the new hot keys at their next question.
  void updateIdentity(const std::function<void(identity::Identity&)>& change);
  // A copy of the identity as it stands now.
  identity::Identity IdentitySnapshot() const;

  // ---- Change notices ----
  Signal Changes() const { return notices_.Changes(); }
  Signal UrgentChanges() const { return notices_.UrgentChanges(); }
  std::pair<uint64_t, uint64_t> Revision(const std::string& view, const std::string& chat) const {
    return notices_.Revision(view, chat);
  }
  void notify() override { notices_.notify(); }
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
  std::string evaluateParticipation(const std::string& chat) override;
  Error evaluateAllParticipation();
  void afterMembershipChange(const std::string& chat, const std::string& type) override;

  // ---- Receiving (receiver.h) ----
  // A frame as the relay delivered it (the live road).
  ReceiveEnd Receive(const std::string& envelopeJSON) {
    return recv_->Receive(envelopeJSON, ReceiveOrigin::Live());
  }
  // An envelope that came by the origin's road, which decides what it may
  // be (origin.h).
  ReceiveEnd Receive(const std::string& envelopeJSON, const ReceiveOrigin& origin) {
    return recv_->Receive(envelopeJSON, origin);
  }
  // An envelope already parsed, as the transport's chat lanes hand it on:
  // may answer before it committed (receiver::ReceiveAhead).
  ReceiveEnd ReceiveAhead(const protocol::Envelope& env) override {
    return recv_->ReceiveAhead(env);
  }
  std::array<int64_t, 6> ReceiveLanes() const { return recv_->ReceiveLanes(); }
  void SetReceivePriority(const std::vector<std::string>& onScreen, bool callLive) {
    recv_->SetReceivePriority(onScreen, callLive);
  }
  ReceiveStatsRecord ReceiveStats() { return recv_->ReceiveStats(); }
  Result<int> Sweep(const std::string& chat) override { return recv_->Sweep(chat); }
  std::pair<bool, double> ReceiveLoad() const override;
  // Null puts the node's default sink back.
  void SetCallSink(std::shared_ptr<CallSink> sink) { recv_->SetCallSink(std::move(sink)); }

  // ---- Network binding (binding.h) ----
  void AttachTransport(std::shared_ptr<Network> net) { bind_->AttachTransport(std::move(net)); }
  void ResumeChats(bool reset) { bind_->ResumeChats(reset); }
  std::pair<bool, std::vector<RelayInfo>> Connection() { return bind_->Connection(); }
  ChatRoute Route(const std::string& chat) { return bind_->Route(chat); }
  void ensureSubscribed(const std::string& chat) { bind_->ensureSubscribed(chat); }
  // Forgets the chat's subscription and asks the transport to drop it; the
  // subscription and transport locks are taken one after the other, and the
  // transport is called under neither. Answers the transport's refusal.
  Error unsubscribe(const std::string& chat);
  void TEST_ensureSubscribed(const std::string& chat) { bind_->ensureSubscribed(chat); }

  // ---- Publishing (publisher.h) ----
  Result<Published> Publish(const std::string& chat, const std::string& type,
                            const json::Value& fields) {
    return pub_->publishAt(chat, type, fields, 0);
  }
  Result<Published> publishAt(const std::string& chat, const std::string& type,
                              const json::Value& fields, int64_t ts) {
    return pub_->publishAt(chat, type, fields, ts);
  }
  Result<protocol::BuildParams> envelopeArgs(const std::string& chat, json::Value fields,
                                             int64_t ts) {
    return pub_->envelopeArgs(chat, std::move(fields), ts);
  }
  Error ingestAndPublish(const std::string& chat, const protocol::Envelope& env,
                         const std::string& type) {
    return pub_->ingestAndPublish(chat, env, type);
  }
  Result<std::vector<protocol::Recipient>> recipientsFor(const std::string& chat) {
    return pub_->recipientsFor(chat);
  }
  Result<std::string> SendWith(const std::string& chat, const std::string& text,
                               const std::string& replyTo, const std::string& format,
                               const std::string& quote) {
    return pub_->SendWith(chat, text, replyTo, format, quote);
  }
  Error EditMessage(const std::string& chat, const std::string& messageID,
                    const std::string& text, const std::string& format) {
    return pub_->EditMessage(chat, messageID, text, format);
  }
  Error DeleteMessage(const std::string& chat, const std::string& messageID) {
    return pub_->DeleteMessage(chat, messageID);
  }
  std::string ChatMode(const std::string& chat) { return pub_->ChatMode(chat); }
  std::vector<std::string> ChatsSigningWithEarlierKey() {
    return pub_->ChatsSigningWithEarlierKey();
  }
  std::string ChatForm(const std::string& chat) { return pub_->ChatForm(chat); }
  std::string ChatInviteMode(const std::string& chat) { return pub_->ChatInviteMode(chat); }
  bool ChatClassKnown(const std::string& chat);
  std::string sendMode(const std::string& chat) { return pub_->sendMode(chat); }
  // The relay clock of a durable event; none for an ephemeral one.
  protocol::ClockOffset* clockFor(const json::Value& fields) { return pub_->clockFor(fields); }
  // Whether the own seat in the chat names a hot key this node lacks.
  bool hotKeyPending(const std::string& chat);
  // Other people's cold keys (profile/keys.h).
  coldKeyBook& coldKeys() { return *coldKeys_; }
  // Asking and giving chat keys (keyexchange/chatkey_ask.h).
  chatKeyExchange& keyExchange() { return *keyExchange_; }
  // The account's hot key: rotation, following, the identity sink
  // (profile/hot_rotation.h).
  hotKeys& hotRotation() { return *hotKeys_; }

  // ---- Held sends (held.cpp) ----
  std::vector<storage::PendingSend> pendingSends(const std::string& chat);
  void flushPendingSends(const std::string& chat);
  // Chats where an own "J" went out before the mailbox key was known (a
  // restatement at start): a member keeps the mailbox it had for the seat,
  // which may be one a thief stated. Answers and forgets whether chat is one.
  void noteJoinWithoutMailbox(const std::string& chat);
  bool takeJoinWithoutMailbox(const std::string& chat);
  void SchedulePendingSendFlush();
  // The chat's held sends as "pending" items.
  std::vector<TimelineItem> pendingTimelineItems(const std::string& chat);
  // Adds the held sends to a window that reaches the chat's newest item.
  TimelinePage withPendingSends(const std::string& chat, TimelinePage page);
  // Overlays each chat's newest held send on its row's last message.
  void applyPendingPreview(std::vector<ChatInfo>& rows);

  // ---- Chat list, read marks, recounts and the change stream (chatlist/) ----
  Result<std::vector<ChatInfo>> Chats() { return chatList_->chatList(false); }
  Result<std::vector<ChatInfo>> chatList(bool departed) { return chatList_->chatList(departed); }
  Error MarkRead(const std::string& chat, int64_t at) { return chatList_->MarkRead(chat, at); }
  int64_t ChatReadAt(const std::string& chat) { return chatList_->ChatReadAt(chat); }
  Error UpdateChatMeta(const std::string& chat, const std::optional<std::string>& title,
                       const std::optional<std::string>& avatar) {
    return chatList_->UpdateChatMeta(chat, title, avatar);
  }
  Error UpdateChatPicture(const std::string& chat, const std::optional<std::string>& pictureFile) {
    return chatList_->UpdateChatPicture(chat, pictureFile);
  }
  Result<std::vector<Update>> UpdatesSince(int64_t after, int limit) {
    return chatList_->UpdatesSince(after, limit);
  }
  chatListBook& chatlist() { return *chatList_; }

  // ---- Activity, sync tags and assembly chase (activity.cpp) ----
  Error AnnounceActivity(const std::string& chat, const std::string& kind, bool on);
  void NoteActivity(const std::string& chat, const std::string& did, const std::string& kind,
                    bool on);
  std::vector<ActivityRow> Activity(const std::string& chat);
  std::string SessionTag(const std::string& chat);
  // A call is live or the receive load is high: foreign sync waits.
  bool defersForeignSync();
  std::string assemblyMissing(const std::string& chat, const std::string& creator);

  // ---- Device, background mode, sync switch, chores (device.cpp) ----
  std::string Device();
  std::string BackgroundMode();
  Error SetBackgroundMode(const std::string& mode);
  bool SyncEnabled();
  Error SetSyncEnabled(bool on);
  std::string storageChat();
  // (value, found) of an account setting; unreadable counts as unset.
  std::pair<bool, bool> AccountSettingBool(const std::string& name);
  std::pair<std::string, bool> AccountSettingString(const std::string& name);
  // The account state over the storage chat: roster, read marks, pins,
  // settings, pool records, storage merge (account/account_state.h).
  accountState& account() { return *account_; }
  void noteWipeFailed(const Error& err, storage::Time at);
  void noteRetireFailed();
  choreCounts ChoreStats() const;

  // ---- Chat keys handed out (chatkeys/node_keys.cpp) ----
  // The key-sharing gate, then the stream's current record as an export.
  Result<std::string> ExportChatKeyRecord(const std::string& chat, const std::string& stream,
                                          const KeySharingGrant& grant);
  Error allowKeySharing(const KeySharingPurpose& purpose, bool confirmed);
  // The export, else the key parameter of the raw bytes the caller holds.
  std::string exportedKeyOrRaw(const std::string& chat, const std::string& stream,
                               const std::string& name, std::string_view raw);

  // ---- Ready marks of the timeline and the term index (timeline/ready_marks.h) ----
  bool timelineReady(const std::string& chat) { return marks_.timelineReady(chat); }
  std::pair<bool, uint64_t> readTimelineReady(const std::string& chat) {
    return marks_.readTimelineReady(chat);
  }
  bool commitTimelineReady(const std::string& chat, uint64_t counter) {
    return marks_.commitTimelineReady(chat, counter);
  }
  Error markTimelineReady(const std::string& chat) { return marks_.markTimelineReady(chat); }
  void rememberTimelineReady(const std::string& chat) { marks_.rememberTimelineReady(chat); }
  Error clearTimelineReady(const std::string& chat) { return marks_.clearTimelineReady(chat); }
  bool searchIndexUsable(storage::ConfigStore& st, const std::string& chat) {
    return marks_.searchIndexUsable(st, chat);
  }
  bool searchIndexMissing(const std::string& chat) { return marks_.searchIndexMissing(chat); }
  bool searchIndexWritable(storage::ConfigStore& st, const std::string& chat) {
    return marks_.searchIndexWritable(st, chat);
  }
  void rememberSearchIndex(const std::string& chat, bool ready) {
    marks_.rememberSearchIndex(chat, ready);
  }
  Error markSearchIndexReady(const std::string& chat) { return marks_.markSearchIndexReady(chat); }
  Error forgetSearchIndex(const std::string& chat) { return marks_.forgetSearchIndex(chat); }
  termBuild* termBuildOf(const std::string& chat) { return marks_.termBuildOf(chat); }
  void dropTermBuild(const std::string& chat) { marks_.dropTermBuild(chat); }
  bool chatHasEvents(const std::string& chat) { return vox::engine::chatHasEvents(*store_, chat); }

  // ---- Timeline (timeline/timeline.h; the rest through timelines()) ----
  // The window with the chat's held sends added when it reaches the newest
  // item.
  Result<TimelinePage> TimelineWindow(const std::string& chat, int limit,
                                      const std::string& around, int64_t aroundTS,
                                      const std::string& before);
  Result<std::vector<TimelineItem>> timeline(const std::string& chat, int limit,
                                             const eventHook& hook) {
    return timeline_->timeline(chat, limit, hook);
  }
  Result<std::vector<TimelineItem>> timelineAll(const std::string& chat) {
    return timeline_->timelineAll(chat);
  }
  Result<std::optional<TimelineItem>> timelineItemByID(const std::string& chat,
                                                       const std::string& id) {
    return timeline_->timelineItemByID(chat, id);
  }
  Error putIndexedRow(storage::Store& st, const Event& ev) { return timeline_->putIndexedRow(st, ev); }
  Error forgetTimeline(const std::string& chat) { return timeline_->forgetTimeline(chat); }
  Error forgetTimelineLocked(const std::string& chat) {
    return timeline_->forgetTimelineLocked(chat);
  }
  // After a transaction that forgot the chat's timeline has ended.
  void settleTimelineClears(const std::string& chat) { marks_.settleClears(chat); }
  timelineBook& timelines() { return *timeline_; }

  // ---- Message search and its term index (search/node_search.cpp) ----
  Result<SearchResult> SearchMessagesContext(const Context& ctx, const SearchQuery& q);
  searchIndex& termIndex();

  // ---- Timeline fill, edges, growth and retention (fill/) ----
  timelineFiller& filler() { return *filler_; }
  timelineEdges& edges() { return *edges_; }
  retentionBook& retention() { return *retention_; }
  Result<std::optional<TimelinePage>> TimelineGrow(const std::string& chat,
                                                   const std::string& border, int count) {
    return edges_->TimelineGrow(chat, border, count);
  }
  std::pair<int, Error> MaterializeBefore(const std::string& chat, const std::string& before,
                                          int count) {
    return edges_->MaterializeBefore(chat, before, count);
  }
  Error SetChatRetention(const std::string& chat, bool forever, int days, int horizon) {
    return retention_->SetChatRetention(chat, forever, days, horizon);
  }
  retentionRule ChatRetention(const std::string& chat) { return retention_->ChatRetention(chat); }

  // ---- Titles (chores/titles.h) ----
  // The seat's display name; "" when unknown.
  std::string ParticipantName(const std::string& chat, const std::string& did);
  std::string directTitle(const std::string& chat, const std::string& genesisTarget,
                          const std::string& creator);
  std::string displayTitle(const std::string& chat);

  // ---- Members, reactions and receipts (readmodels/) ----
  Result<std::vector<Member>> Members(const std::string& chat);
  Result<Periods> MembershipPeriods(const std::string& chat);
  std::map<std::string, std::string> participantNames(const std::string& chat);
  // Publish "RC" / "RX"; the message is not looked up.
  Error React(const std::string& chat, const std::string& messageID, const std::string& emoji);
  Error Unreact(const std::string& chat, const std::string& messageID, const std::string& emoji);
  Error reactionsAllowed(const std::string& chat);
  Result<std::vector<reactionEvent>> reactionEvents(const std::string& chat);
  Result<std::vector<ReactionRow>> Reactions(const std::string& chat);
  // The window's arguments are TimelineWindow's. Every reaction of the chat
  // while its rows or their targets are incomplete.
  Result<std::vector<ReactionRow>> ReactionsWindow(const std::string& chat, int limit,
                                                   const std::string& around, int64_t aroundTS,
                                                   const std::string& before);
  Result<std::vector<ReceiptRow>> Receipts(const std::string& chat);
  Result<std::vector<ReceiptRow>> ReceiptsWindow(const std::string& chat, int limit,
                                                 const std::string& around, int64_t aroundTS,
                                                 const std::string& before);
  // One "RR" for the named messages this node has not receipted yet.
  Error SendReceipts(const std::string& chat, const std::vector<std::string>& messageIDs);
  Result<std::set<std::string>> ownReceipted(const std::string& chat,
                                             const std::vector<std::string>& ids);

  // ---- Forwarding and title repair (forward.cpp, titles.cpp) ----
  Result<std::string> ForwardMessage(const std::string& source, const std::string& messageID,
                                     const std::string& target);
  void fetchHeldInBackground(const std::string& source, const std::string& fileID,
                             const storage::FileRecord& rec, const std::string& target,
                             const std::string& newID);
  void sayHeldComplete(const std::string& fileID);
  std::string genesisChatName(const std::string& chat);

  // ---- Collections (collections/read.cpp) ----
  Result<std::vector<CollectionRow>> Collections(const std::string& chat);
  Result<std::vector<CollectionValueRow>> CollectionValues(const std::string& chat,
                                                           const std::string& owner,
                                                           const std::string& name);
  // (state, found): found is false for an absent key and a null state.
  Result<std::pair<std::optional<json::Value>, bool>> CollectionValue(const std::string& chat,
                                                                      const std::string& owner,
                                                                      const std::string& name,
                                                                      const std::string& key);
  // Sends an envelope already built and applied here to the chat's relay.
  void publishEnvelope(const std::string& chat, const std::string& envelopeJSON) {
    bind_->publish(chat, envelopeJSON);
  }

  // ---- Files (files/node_files.cpp) ----
  // The node's one file transfer, built on first use and stopped at close;
  // never null. Lock order: the receiver's files lock, then filesMu_.
  std::shared_ptr<filesync::Transfer> files();

  // ---- Play queue (playlists/queue.h) ----
  // The node's one play queue, built on first use.
  queueKeeper& queue();

  // ---- History sync (history_node.cpp) ----
  // Null while no reconciler can be made.
  Reconciler* reconciler() override;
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
  // The membership projection the engine applies (a stand-in in some tests).
  Projection* membershipProjection() const { return membership_.get(); }
  // Rebuilds the membership of the chats a key learnt given up late
  // reaches (membership/rebuild.h): soon, once for a burst of rotations,
  // and no sooner than the pause the last passes that rebuilt a chat set.
  void scheduleMembershipRebuilds();
  // The same now, on the caller's thread; one run at a time. Answers the
  // chats rebuilt.
  Result<int> rebuildDueMemberships();
  // Chats rebuilt since the node started.
  int64_t membershipRebuilds() const { return membershipRebuilds_.load(); }
  KeySource& keys() const { return *keys_; }
  const NodePorts& ports() const { return ports_; }
  historyExecutor& executor() const { return *exec_; }
  const Context& context() const { return ctx_; }
  // Unix ms on the node's participation clock (NodeParts::nowMS).
  int64_t nowMS() const { return nowMS_(); }
  // One new epoch of a chat at a time: two made at once would read the
  // same newest epoch and publish one version under two keys. Stripes by
  // chat id; held across a rotation's publish, never with a chat's lock.
  static constexpr size_t kRotationLockStripes = 16;
  std::unique_lock<std::mutex> lockRotation(const std::string& chat) {
    return std::unique_lock(rotationLocks_[std::hash<std::string>{}(chat) % kRotationLockStripes]);
  }
  // Starts fn as a node task counted until it returns; false (and fn does
  // not run) once the node is closing.
  bool goTask(std::function<void()> fn) override;
  // The attached transport, or none.
  std::shared_ptr<Network> transport() const override { return bind_->transport(); }

 private:
  class nodeIdentity;

  Node(identity::Identity id, storage::Store* store);

  // Construction steps (node.cpp).
  void shutdown(bool flush);
  Error makeModels(NodeParts& parts);
  void startWorker(std::unique_ptr<Worker> w);
  void installPipelineHooks();
  Error runStartupChecks();
  void runStartupRepairs();

  // publishHost, receiveHost, bindingHost
  Result<std::string> verdictOf(const std::string& chat) override;
  Result<std::string> holdSend(const std::string& chat, const std::string& text,
                               const std::string& replyTo, const std::string& format,
                               const std::string& quote) override;
  void publish(const std::string& chat, const std::string& envelopeJSON) override {
    bind_->publish(chat, envelopeJSON);
  }
  std::optional<int64_t> relayOffset(int64_t ts) override;
  void wakeLoad() override;
  bool dropsSyncFrame(const std::string& chat, std::string_view cls,
                      const std::string& replyRoute) override;
  void askChatKeyAsync(const std::string& chat, const char* failMsg) override;
  // Sweeps the chat on a task of its own: at most one waits per chat, and
  // an epoch stored while it runs starts one more.
  void sweepWaitingAsync(const std::string& chat);
  // Rechecks the chat's quarantine once left has passed, for an envelope
  // waiting behind an unread row: one timer per chat, the earliest asked
  // for; an envelope still waiting when it fires asks again.
  void recheckQuarantineIn(const std::string& chat, std::chrono::nanoseconds left);
  void noteAskerEpoch(const std::string& chat, const std::string& route, const EpochKey& meta,
                      const EpochKey& content) override;
  void noteLiveHandled(const storage::RawEnvelope& raw, const Error& handled) override;
  void announceStateAsync(const std::string& chat) override;
  void noteTyping(const std::string& chat, const Event& ev) override;
  std::string ownDID() const override { return did_; }
  std::string ownDevice() override { return Device(); }
  int64_t wallMS() const override { return nowMS_(); }
  Error publishCallFrame(const std::string& chat, const std::string& type,
                         const json::Value& fields) override {
    return publishAt(chat, type, fields, 0).error();
  }
  void releaseOpened(const std::vector<std::string>& chats) override;
  std::pair<int64_t, int64_t> historyAskStats() override;
  void listenHearing(Network* net, const std::shared_ptr<hookGate>& gate) override;
  void attachTail(Network* net, const std::shared_ptr<hookGate>& gate) override;
  void noteAuthorisedHearing() override;
  void forgetSessionTags() override;
  bool syncPullBlocked(const std::string& chat) override;
  std::vector<std::string> chatsByFreshness(const std::vector<std::string>& ids) override;
  void resumeHistory(const std::string& chat) override;

  // History sync (history_node.cpp).
  void initHistory();
  // Stops the transfer, and any built later (files/node_files.cpp).
  void stopTransfer();

  Result<std::string> participationOf(const std::string& chat);
  void flushPendingSendsOnce(const std::string& chat);
  void flushAllPendingSends();
  void startAssemblyChase();
  void repairChatTitles();

  // identity (langMu_)
  mutable std::shared_mutex langMu_;
  identity::Identity id_;
  const std::string did_;
  std::shared_ptr<nodeIdentity> self_;

  storage::Store* store_;
  NodePorts ports_;
  std::shared_ptr<ChainRestorer> chainKeys_;
  std::shared_ptr<KeySource> keys_;
  std::shared_ptr<Quarantine> quarantine_;
  std::shared_ptr<Projection> membership_, chatKeys_;
  std::atomic<bool> rebuildScheduled_{false};
  std::mutex rebuildRunMu_;  // one rebuild run at a time; held across it, taken under no lock
  std::array<std::mutex, kRotationLockStripes> rotationLocks_;
  std::atomic<int64_t> membershipRebuilds_{0};
  // The pace of rebuild passes (membership/rebuild.h); rebuildPaceMu_ is
  // taken under no lock and held only around these.
  std::mutex rebuildPaceMu_;
  rebuildPace rebuildPace_;
  std::unique_ptr<Engine> engine_;
  std::unique_ptr<SendingTracker> sending_;

  notices notices_;

  // receive lanes and load
  receiveLane callLane_{"звонки"};
  receiveLane ephemeralLane_{"эфемерное"};
  receiveLane fileLane_{"обмен файлами"};
  loadWindow load_;
  std::unique_ptr<loadSampler> sampler_;

  // chats with a key ask task in flight: a sweep or a burst of frames
  // that cannot be opened starts one task per chat, not one per frame
  std::mutex askingMu_;
  std::set<std::string> asking_;
  // chats with a sweep task waiting to start
  std::mutex sweepingMu_;
  std::set<std::string> sweeping_;
  // chats with a quarantine recheck armed for an envelope waiting behind
  // an unread row, and when it fires
  std::mutex unreadWaitMu_;
  std::map<std::string, std::chrono::steady_clock::time_point> unreadWaits_;

  // held-send flushes in flight per chat, and chats asked again meanwhile
  std::mutex flushMu_;
  std::set<std::string> flushing_;
  std::set<std::string> flushAgain_;

  // one entry per own chat at most (noteJoinWithoutMailbox)
  std::mutex mailboxLessMu_;
  std::set<std::string> mailboxLessJoins_;

  // lifecycle: exec_ is the node's own view of the executor; ownedExec_ the
  // executor the node made, stopped at close
  Context ctx_;
  CancelFunc cancel_;
  std::shared_ptr<historyExecutor> ownedExec_;
  std::shared_ptr<historyExecutor> exec_;
  std::function<int64_t()> nowMS_;
  TaskGroup bg_;
  std::once_flag closeOnce_;
  std::mutex workersMu_;  // guards workers_ only
  std::vector<std::shared_ptr<Worker>> workers_;

  // publishing, receiving and the transport binding
  std::unique_ptr<publisher> pub_;
  std::unique_ptr<receiver> recv_;
  std::unique_ptr<transportBinding> bind_;

  // activity, sync tags, device, chores and forwarding; after exec_, so
  // that their timers are dropped before the executor goes
  std::unique_ptr<nodePeriphery> periphery_;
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
  readyMarks marks_{store_};
  std::unique_ptr<timelineBook> timeline_;
  std::unique_ptr<nodeSearch> search_;
  std::unique_ptr<coldKeyBook> coldKeys_;
  std::unique_ptr<timelineFiller> filler_;
  std::unique_ptr<timelineEdges> edges_;
  std::unique_ptr<retentionBook> retention_;
  std::unique_ptr<chatKeyExchange> keyExchange_;
  std::unique_ptr<hotKeys> hotKeys_;
  std::unique_ptr<chatListBook> chatList_;
  std::shared_ptr<accountState> account_;
  // the file transfer (filesMu_ guards transfer_ and filesClosed_ only)
  std::mutex filesMu_;
  std::shared_ptr<filesync::Transfer> transfer_;
  bool filesClosed_ = false;
  // the play queue, built once under queueOnce_
  std::once_flag queueOnce_;
  std::shared_ptr<queueKeeper> queueState_;
};

// The node's own timeline port: forwarding and message edits read the
// node's timeline, and the start-up check is the node's.
std::shared_ptr<TimelinePort> newNodeTimelinePort(Node* n);

}  // namespace vox::engine
