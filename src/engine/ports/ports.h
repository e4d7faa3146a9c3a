// The seams through which the node reaches the subsystems around it: one
// abstract class per neighbouring subsystem. Every member has a default that
// does what a node without that subsystem does (nothing, "not found", or a
// refusal), so a node given no ports runs on its own. A subsystem derives
// from its port and overrides what it owns; the node calls the port at the
// step that needs the work and never tests a port for null: Node::New fills
// every empty port with its default once (NodePorts::resolveDefaults).
//
// Every call is made with no lock of the node held, from whichever thread
// runs the step (facade tasks, transport threads, lanes, node tasks), often
// several at once: ports lock for themselves.
//
// Where the loose hooks of the node went (hook → port member):
//   NodeParts::askChatKey                 → MembershipPort::askChatKey
//   NodeParts::reconcile                  → HistorySyncPort::reconcile
//   NodeParts::stateValue                 → CollectionsPort::stateValue
//   NodeParts::presence                   → SafetyPort::presence
//   NodeParts::forward                    → SafetyPort::forward
//   NodeParts::typing                     → the node's own activity (no port)
//   NodeParts::makeTransfer               → TransferPort::makeTransfer
//   NodeParts::startupChecks              → SafetyPort::ensureProfileVersion,
//                                           TimelinePort::ensureTimelineSetVersion,
//                                           TimelinePort::ensureSearchTermsVersion
//   peripheryParts::accountSettingBool    → CollectionsPort::accountSettingBool
//   peripheryParts::startPushNotify       → SafetyPort::startPushNotify
//   peripheryParts::releaseGuardSilence   → SafetyPort::releaseGuardSilence
//   peripheryParts::startGuardWatch       → SafetyPort::startGuardWatch
//   peripheryParts::wakeLoop              → RelayPort::wakeLoop
//   peripheryParts::forwardTimeline       → TimelinePort::forwardTimeline
//   peripheryParts::files                 → TransferPort::{newFileID, Reannounce, complete},
//                                           FilesPort::{publishAnnouncement,
//                                           fileHasAllChunks, ensureFetching}
//   peripheryParts::requestHistoryAsync,
//     wakeChase, hasOpenRequest           → the node's own history asks (no port)
//   historyParts::makeReconciler          → HistorySyncPort::makeReconciler
//   historyParts::guardSilenced           → SafetyPort::guardSilenced
//   historyParts::quietUnderGuard         → SafetyPort::quietUnderGuard
//   historyParts::isPersonBlocked         → SafetyPort::isPersonBlocked
//   historyParts::horizonMS               → TimelinePort::horizonMS
//   historyParts::noteMissingHistory      → TimelinePort::noteMissingHistory
//   historyParts::forwardFromHistory      → SafetyPort::forwardFromHistory
//   historyParts::stateAnnounce,
//     stateEnvelopes, statePartitions     → CollectionsPort::(same names)
//   Node::SetCallSink / the call sink     → NodePorts::calls (CallSink)
// The relay transport itself is the Network attached with AttachTransport
// (core/network.h) and its optional abilities.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "engine/chores/forward.h"
#include "engine/core/network.h"
#include "engine/core/origin.h"
#include "engine/files/file_item.h"
#include "engine/history/reconciler.h"
#include "engine/pipeline/decoder.h"
#include "engine/ports/calls.h"
#include "engine/timeline/items.h"
#include "storage/records.h"

namespace vox::engine {

// A long-running or one-shot piece of work a port hands the node to run as
// one of its counted tasks. Run returns when its work is done or ctx ends;
// Stop asks it to return soon (called at close, in reverse start order,
// after the node's context was cancelled).
class Worker {
 public:
  virtual ~Worker() = default;
  virtual void Run(const Context& ctx) = 0;
  virtual void Stop() {}
};

// The denial of a right: its text is the denial code itself.
class RightDenied : public ErrorNode {
 public:
  explicit RightDenied(std::string deny) : ErrorNode(deny, {}), Deny(std::move(deny)) {}
  std::string Deny;
};
Error NewRightDenied(const std::string& code);
// The Deny of the first RightDenied in the chain, or "".
std::string DenialOf(const Error& err);

// Whether a built-in role in the list grants the permission ("msg:edit_own",
// "msg:delete_own", "msg:delete_any"); unknown role names grant nothing.
bool RolesPermit(const std::vector<std::string>& roles, std::string_view permission);

// "узел: обмена файлами нет": what file operations answer without a file
// transfer.
extern const Error ErrNoFileTransfer;

// ---- Chats, membership and chat keys ----
class MembershipPort {
 public:
  virtual ~MembershipPort() = default;
  // The participation after applying the chat's next action (purge, retire,
  // clear...); stored is the stored text. Default: the stored text.
  virtual std::string evaluateParticipation(const std::string& chat, const std::string& stored);
  // Asks the chat's members for its key; answers how many were asked.
  // Default: nobody is asked.
  virtual Result<int> askChatKey(const std::string& chat);
  // Asks the content key when a meta epoch is newer than every content one.
  virtual void askIfMetaOutrunsContent(const std::string& /*chat*/) {}
  virtual Error ReissueJoinProof(const std::string& /*chat*/) { return {}; }
  // Deletes a chat the node left; refuses (wrapping ErrChatNotLeft) while it
  // is a member. Default: nothing to delete.
  virtual Error PurgeChat(const std::string& /*chat*/) { return {}; }
  virtual void claimChannelSeat(const std::string& /*chat*/) {}
  virtual void claimChannelSeats() {}
  virtual void FlushDueKeyRotations() {}
  // At start: the refusals by right of every chat whose rights grew in an
  // apply a stop cut off from its replay are judged again. Default: none
  // kept.
  virtual void ReplayGrownRights() {}
  // After a "K" in the chat: follow the seat's hot key; a seat of the
  // node's own taken by a token of a key given up goes.
  virtual void followHotKey(const std::string& /*chat*/) {}
  // Runs the chat's rotation that a membership change made due.
  virtual void settleRotationDebt(const std::string& /*chat*/) {}
  // After a "J" or "K" in the chat: the node's own seat last stated under
  // a key the person gave up, showing other values than the profile, is
  // restated once for that state.
  virtual void restateOwnSeat(const std::string& /*chat*/) {}
  // The denial code of deleting a message, "" when allowed. Default: the
  // built-in role table.
  virtual std::string ResolveMessageDeleteRight(const std::string& actor,
                                                const std::vector<std::string>& roles,
                                                bool member, const std::string& author,
                                                bool deleted);
};

// "узел: из чата не выходили"
extern const Error ErrChatNotLeft;

// ---- Timeline, read models and search ----
class TimelinePort {
 public:
  virtual ~TimelinePort() = default;
  // The chat's retention horizon, Unix ms; 0 keeps everything.
  virtual int64_t horizonMS(const std::string& /*chat*/) { return 0; }
  virtual bool dropsOlderThanHorizon(const storage::RawEnvelope& /*raw*/) { return false; }
  virtual void noteMissingHistory(const std::string& /*chat*/, const std::string& /*date*/) {}
  // The chat's whole timeline as forwarding reads it. Default: refused.
  virtual Result<std::vector<forwardItem>> forwardTimeline(const std::string& chat);
  // One item of the chat's timeline, none when absent. Default: refused.
  virtual Result<std::optional<forwardItem>> timelineItemByID(const std::string& chat,
                                                             const std::string& id);
  // The read-model workers' queues. A timeline fill push of priority 1 is
  // urgent: a reader waits for the chat.
  virtual void pushChatState(const std::string& /*chat*/) {}
  virtual void pushTimelineFill(const std::string& /*chat*/, int /*priority*/) {}
  // The timeline fill worker as timeline reads see it. fillProgress answers
  // none when no fill worker runs, else (filled, total) with total 0 when
  // it knows none. timelineRowsReach: while the chat is not ready, the
  // oldest envelope time down to which its rows are known whole from its
  // newest logged envelope (the walks of the fill worker; INT64_MIN once
  // one reached the log's start); none when nothing is known.
  virtual std::optional<std::pair<int64_t, int64_t>> fillProgress(const std::string& /*chat*/) {
    return std::nullopt;
  }
  virtual std::optional<int64_t> timelineRowsReach(const std::string& /*chat*/) {
    return std::nullopt;
  }
  // Drops the fill worker's incomplete and unread notes of the chat.
  virtual void clearIncomplete(const std::string& /*chat*/) {}
  // The envelopes the fill found unreadable in the chat, oldest first, and
  // forgetting them once new key material came.
  virtual std::vector<std::string> blindOf(const std::string& /*chat*/) { return {}; }
  virtual void forgetBlind(const std::string& /*chat*/) {}
  // Names a window's older edge and counts the chat's unreadable envelopes.
  virtual void nameTimelineEdges(const std::string& /*chat*/, TimelinePage& /*page*/) {}
  // Indexes an event's search terms right after its timeline row was
  // written through st (a batch's store in a batch); its error fails the
  // event.
  virtual Error indexEventTerms(storage::Store& /*st*/, const Event& /*ev*/) { return {}; }
  virtual void queueAllChatStates() {}
  // Start-up checks; an error ends Node::New.
  virtual Error ensureTimelineSetVersion() { return {}; }
  virtual Error ensureSearchTermsVersion() { return {}; }
  // Workers started by Node::New; none by default.
  virtual std::unique_ptr<Worker> chatStatesWorker() { return nullptr; }
  virtual std::unique_ptr<Worker> timelineFillWorker() { return nullptr; }
  virtual std::unique_ptr<Worker> fillPastNames() { return nullptr; }
  virtual std::unique_ptr<Worker> backfillBlindRows() { return nullptr; }
  virtual std::unique_ptr<Worker> retentionLoop() { return nullptr; }
};

// ---- Relay transport: the wake book of periodic loops ----
class RelayPort {
 public:
  virtual ~RelayPort() = default;
  // Counts one wake of a periodic loop. Default: the process's wake book.
  virtual void wakeLoop(std::string_view loop, std::chrono::nanoseconds period,
                        const std::string& reason);
};

// ---- History sync ----
class HistorySyncPort {
 public:
  virtual ~HistorySyncPort() = default;
  // Builds the node's reconciler on first use; none means no history asks.
  // Default: the history reconciler of the sync component.
  virtual std::unique_ptr<Reconciler> makeReconciler(const ReconcilerConfig& cfg);
  // Hands a sync frame to history sync. Default: the node's reconciler
  // (rec, null while none could be made).
  virtual Error reconcile(Reconciler* rec, const std::string& chat, const json::Value& fields);
};

struct BlockedChat {
  std::string Chat;
  int64_t TS = 0;  // Unix µs of the mark
  bool operator==(const BlockedChat&) const = default;
};

// ---- Knocks, presence, guard and safety ----
class SafetyPort {
 public:
  virtual ~SafetyPort() = default;
  // The guard's silence and subscriptions.
  virtual bool guardSilenced(const std::string& /*chat*/) { return false; }
  virtual bool guardHoldsSubscription(const std::string& /*chat*/) { return false; }
  virtual bool quietUnderGuard(const std::string& /*chat*/) { return false; }
  virtual void releaseGuardSilence() {}
  virtual void askGuard() {}
  // The guard vault chat, "" without one; a keeper's duty answer, a
  // question seen, and an answer handed to push notices.
  virtual std::string guardVault() { return ""; }
  virtual void noteGuardAnswer(const std::string& /*chat*/, const std::string& /*keeper*/,
                               std::chrono::system_clock::time_point /*at*/) {}
  virtual void noteGuardAsked(const std::string& /*chat*/,
                              std::chrono::system_clock::time_point /*at*/) {}
  virtual void notePushAnswer(const std::string& /*chat*/, const std::string& /*device*/,
                              bool /*front*/, const std::string& /*questionID*/) {}
  virtual void startGuardWatch() {}
  virtual void startPushNotify() {}
  // Silences a chat the guard watches, after a membership change.
  virtual void silenceIfGuarded(const std::string& /*chat*/) {}
  // Blocked people and chats.
  virtual bool isPersonBlocked(const std::string& /*did*/) { return false; }
  // The chat is on the account's list of blocked chats.
  virtual bool IsBlocked(const std::string& /*chat*/) { return false; }
  // opened: the envelope as the pipeline already opened it, or null.
  virtual bool dropsBlockedContent(const storage::RawEnvelope& /*raw*/,
                                   const Event* /*opened*/ = nullptr) {
    return false;
  }
  virtual Result<std::vector<BlockedChat>> BlockedChats() {
    return std::vector<BlockedChat>{};
  }
  // The keeper's forwarding to the vault.
  virtual void forwardToVault(const std::string& /*chat*/, const std::string& /*envelopeJSON*/) {}
  virtual void forwardFromHistory(const std::vector<storage::RawEnvelope>& /*envelopes*/,
                                  const std::map<std::string, bool>& /*rejected*/) {}
  // Ephemeral signals, run on the ephemeral lane.
  virtual void presence(const Event& /*ev*/) {}
  virtual void forward(const Event& /*ev*/) {}
  // Presence watching on a transport that offers it.
  virtual std::vector<std::string> presenceWatchList() { return {}; }
  virtual void presenceSeen(const PresenceSeen& /*seen*/) {}
  // The mailbox: its chat id ("" without one), handling a knock sent to
  // it, and the hook a waiting operation registered for another mailbox
  // chat (empty when none).
  virtual std::string MailboxChatID() { return ""; }
  // The own personal mailbox's public key; "" without one.
  virtual std::string MailboxPublicKey() { return ""; }
  virtual void handleKnock(const std::string& /*envelopeJSON*/) {}
  // Seals the knock content to the person's personal mailbox (the one a
  // shared seat names, else fallbackMailbox) and sends it. Default: no
  // mailbox can be reached.
  virtual Error sealToReturn(const std::string& did, const std::string& fallbackMailbox,
                             const json::Value& content);
  virtual std::function<void(const std::string& envelopeJSON)> heldMailbox(
      const std::string& /*chat*/) {
    return {};
  }
  // The quarantine's rechecks and the start-up steps of safety.
  virtual void recheckQuarantine(const std::string& /*chat*/) {}
  // Rechecks the chat's quarantine and waits for that check to end.
  // Default: recheckQuarantine.
  virtual void recheckQuarantineNow(const std::string& chat) { recheckQuarantine(chat); }
  virtual void recheckQuarantineAll() {}
  virtual Result<int> RecheckAfterRulesChange() { return 0; }
  virtual void loadLastSeen() {}
  virtual Error ensureProfileVersion() { return {}; }
  virtual void stampMaterializationProfile() {}
};

// ---- Collections and account state ----
class CollectionsPort {
 public:
  virtual ~CollectionsPort() = default;
  // A boolean account setting: its value, none when it is absent, an error
  // when it could not be read (readers that must fail closed tell the two
  // apart); asked only while a storage chat is known.
  virtual Result<std::optional<bool>> accountSettingBool(const std::string& /*name*/) {
    return std::optional<bool>();
  }
  // An "SV" the receive path took; origin is its road, which may name a
  // batch to hold it for or a local apply waiting for its outcome.
  virtual void stateValue(const Event& /*ev*/, const storage::RawEnvelope& /*raw*/,
                          const ReceiveOrigin& /*origin*/) {}
  // Runs receive once, on this thread: the caller's pass of state records
  // that arrived together through the node's receive path, each handed on
  // with the state answer's origin naming the batch given (none: each
  // record applies at once). The port may hold those back and apply them
  // together before it returns; it starts no receive of its own.
  virtual void receiveStateBatch(const std::function<void(stateBatch*)>& receive) {
    receive(nullptr);
  }
  virtual std::map<std::string, std::string> stateAnnounce(const std::string& /*chat*/) { return {}; }
  virtual std::vector<std::string> stateEnvelopes(const std::string& /*chat*/,
                                                  const std::vector<std::string>& /*ids*/) {
    return {};
  }
  virtual std::map<int, std::vector<std::string>> statePartitions(const std::string& /*chat*/,
                                                                  const std::string& /*chunk*/) {
    return {};
  }
  // The first step of closing the node.
  virtual void FlushCollectionWrites() {}
  // Writes one replicated state record (pointer {"y", "i"}) after the
  // collection's write checks; answers the record id. Default: refused,
  // there are no collections.
  virtual Result<std::string> WriteState(const std::string& chat, const std::string& owner,
                                         const std::string& collection, const std::string& key,
                                         const json::Value& pointer, const json::Value& fields);
  // A collection's values ordered by record key. Default: none.
  virtual Result<std::vector<storage::CollectionValue>> CollectionValues(
      const std::string& /*chat*/, const std::string& /*owner*/, const std::string& /*name*/) {
    return std::vector<storage::CollectionValue>{};
  }
  // Records the chat in the account's chat roster; failures are the port's
  // to log.
  virtual void announceMembership(const std::string& /*chat*/) {}
  // Drops a left chat from the account's chat roster, and unpins it;
  // failures are the port's to log.
  virtual void dropMembership(const std::string& /*chat*/) {}
  virtual void unpinLeft(const std::string& /*chat*/) {}
  // Marks a newly joined chat read up to the join, or up to invitedAtKey
  // (Unix µs) when that is positive and earlier; only when the chat has no
  // read mark yet. Failures are the port's to log.
  virtual void markFirstJoinRead(const std::string& /*chat*/, int64_t /*invitedAtKey*/) {}
  // The own avatar for the chat as a file reference: none when there is no
  // avatar, "" when it was removed, an error when the reference could not
  // be made.
  virtual Result<std::optional<std::string>> avatarImageRef(const std::string& /*chat*/) {
    return std::optional<std::string>();
  }
  // The own avatar as inline image data; none without one.
  virtual std::optional<std::string> avatarImageField() { return std::nullopt; }
  // The account's pinned chats: chat id → pin time (Unix µs). Never fails.
  virtual std::map<std::string, int64_t> pinnedAt() { return {}; }
  // The account's read marks: chat id → read position (Unix µs, above 0).
  // Default: none, as without a storage chat.
  virtual Result<std::map<std::string, int64_t>> readMarks() {
    return std::map<std::string, int64_t>{};
  }
  // One chat's position of readMarks(); 0 for none. Each recount of a chat
  // asks for it: a port with many marks answers it without reading them all.
  virtual Result<int64_t> readMark(const std::string& chat) {
    VOX_ASSIGN_OR_RETURN(auto marks, readMarks());
    auto it = marks.find(chat);
    return it == marks.end() ? int64_t{0} : it->second;
  }
  // Moves the chat's account read mark forward to position.
  virtual Error publishRead(const std::string& /*chat*/, int64_t /*position*/) { return {}; }
};

// The node's file exchange (made on first use): handles file-exchange
// frames on the file lane and is stopped at close. more: further frames
// wait on the lane behind this one, so its work may wait to be done with
// theirs; the last frame of a run comes with more false.
class fileExchange {
 public:
  virtual ~fileExchange() = default;
  virtual Error Handle(const std::string& chat, const json::Value& fields,
                       const std::string& blob, bool more) = 0;
  virtual void Stop() = 0;
};

// ---- File transfer ----
class TransferPort {
 public:
  virtual ~TransferPort() = default;
  // Makes the file exchange on first use; none means file frames are only
  // routed.
  virtual std::shared_ptr<fileExchange> makeTransfer() { return nullptr; }
  // "f_" and 16 hex digits of 8 random bytes.
  virtual std::string newFileID();
  virtual Result<fileAnnouncement> Reannounce(const std::string& /*target*/,
                                              const storage::FileRecord& /*rec*/,
                                              const reannounceOptions& /*opts*/) {
    return ErrNoFileTransfer;
  }
  // Publishes the completion frame of a file in a chat.
  virtual void complete(const std::string& /*chat*/, const std::string& /*fileID*/) {}
  // Tells the automatic-download queue the chats open on clients and wakes
  // it.
  virtual void SetOpen(const std::vector<std::string>& /*chats*/) {}
};

// ---- Files, folders and space ----
class FilesPort {
 public:
  virtual ~FilesPort() = default;
  virtual Error publishAnnouncement(const std::string& /*chat*/, const fileAnnouncement& /*a*/) {
    return ErrNoFileTransfer;
  }
  virtual bool fileHasAllChunks(const std::string& /*fileID*/) { return false; }
  virtual void ensureFetching(const std::string& /*chat*/, const std::string& /*fileID*/) {}
  virtual void wakeStalledOnExchange(const std::string& /*chat*/, const json::Value& /*fields*/) {}
  virtual void wakeAllStalled() {}
  // Offers a newly announced file to automatic download (announced at
  // atMicros, Unix µs).
  virtual void offerFileForDownload(const std::string& /*chat*/, const std::string& /*fileID*/,
                                    int64_t /*atMicros*/) {}
  // Forgets the stalled fetch of a file marked deleted.
  virtual void forgetStalledFile(const std::string& /*fileID*/) {}
  // People a relay saw online (returned: those back after a while): stalled
  // fetches in their chats start again.
  virtual void wakeStalledFor(const std::vector<std::string>& /*dids*/,
                              const std::vector<std::string>& /*returned*/) {}
  // The client is a phone that has not reported its power yet.
  virtual void assumeUnheardPhone() {}
  // The device's reported power and screen, and a chat's serving hold, as
  // the keeper guard reads them. Defaults: false.
  virtual bool deviceCharging() { return false; }
  virtual bool screenOn() { return false; }
  virtual bool servingHeld(const std::string& /*chat*/) { return false; }
  virtual Error DeleteFile(const std::string& /*chat*/, const std::string& /*fileID*/) { return {}; }
  // The reading side of a chat's files (the node's own: files/file_port.h).
  // Defaults: refused with ErrNoFileTransfer, or nothing held.
  virtual Result<std::vector<FileItem>> Files(const std::string& chat);
  virtual Result<std::vector<storage::FileRecord>> PendingFiles(const std::string& chat);
  virtual Error ensureFileKnown(const std::string& /*chat*/, const std::string& /*fileID*/) {
    return {};
  }
  virtual Result<std::string> DownloadFile(const std::string& chat, const std::string& fileID,
                                           std::chrono::nanoseconds limit);
  // Fetches the file's missing chunks, waiting at most limit without
  // progress and no longer than stop lasts.
  virtual Error KeepFile(const std::string& chat, const std::string& fileID,
                         std::chrono::nanoseconds limit, const Context& stop);
  // Fetches the file at the head of the automatic-download queue and waits
  // at most wait (and while ctx lasts) for it; at once when it is complete.
  // Default: refused.
  virtual Error DownloadNow(const Context& /*ctx*/, const std::string& /*chat*/,
                            const std::string& /*fileID*/, std::chrono::milliseconds /*wait*/) {
    return ErrNoFileTransfer;
  }
  // The last byte held without a gap from the chunk holding offset.
  virtual std::optional<int64_t> FileAvailableEnd(const std::string& /*fileID*/,
                                                  int64_t /*offset*/) {
    return std::nullopt;
  }
  // Where the media index begins when it lies in the file's tail.
  virtual std::optional<int64_t> MediaIndexInTail(const std::string& /*fileID*/) {
    return std::nullopt;
  }
  // The id of the first timeline message carrying the file; none when no
  // message does.
  virtual Result<std::optional<std::string>> FileMessage(const std::string& chat,
                                                         const std::string& fileID);
  // Publishes "FI" with the info (JSON text of any value).
  virtual Error EditFileInfo(const std::string& chat, const std::string& fileID,
                             const std::string& info);
  // Announces a file the node holds (announced in source as heldID) in
  // chat under newID, and publishes it. Default: refused.
  virtual Error announceHeld(const std::string& /*chat*/, const std::string& /*newID*/,
                             const std::string& /*source*/, const std::string& /*heldID*/) {
    return ErrNoFileTransfer;
  }
  virtual std::unique_ptr<Worker> folderLoop() { return nullptr; }
  virtual std::unique_ptr<Worker> downloadLoop() { return nullptr; }
};

// The ports a node is given; each may be left empty.
struct NodePorts {
  std::shared_ptr<MembershipPort> membership;
  std::shared_ptr<TimelinePort> timeline;
  std::shared_ptr<RelayPort> relay;
  std::shared_ptr<HistorySyncPort> history;
  std::shared_ptr<SafetyPort> safety;
  std::shared_ptr<CollectionsPort> collections;
  std::shared_ptr<TransferPort> transfer;
  std::shared_ptr<FilesPort> files;
  // The call sink; none means no call engine, and the node itself declines
  // fresh offers of others as unsupported. Node::SetCallSink replaces it.
  std::shared_ptr<CallSink> calls;

  // Fills every empty port with its default.
  void resolveDefaults();
};

}  // namespace vox::engine
