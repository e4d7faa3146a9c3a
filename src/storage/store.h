// The storage interface of the node: everything it keeps durably is reached
// through Store. The groups are narrower views of their own so that a caller
// can hold only what it needs; work that only some stores can do is offered
// through the optional capabilities, found with Port.
//
// Every operation may be called from any thread at any time. A row that does
// not exist is never an error: single reads answer std::nullopt (or a found
// flag), lists answer empty. An error means the database itself failed.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "storage/records.h"

namespace vox::storage {

using StringList = std::vector<std::string>;

// Leads the reason of a rejection for want of a right, which is undone
// when rights grow (ResetRejectedByRight); other rejections stay.
inline constexpr std::string_view kRejectedByRight = "by-right: ";

class ChatStore {
 public:
  virtual ~ChatStore() = default;
  virtual Result<std::map<std::string, ChatJournalMark>> ChatJournalMarks() = 0;
  virtual Result<std::map<std::string, ChatState>> ChatStates() = 0;
  virtual Error DeleteChat(const std::string& chatID) = 0;
  // Fills erased also on failure: the counts gathered before the failing
  // step, none of which is in effect.
  virtual Error EraseChatBefore(const std::string& chatID, int64_t cutMicros, Erased& erased) = 0;
  virtual Result<std::optional<Chat>> GetChat(const std::string& chatID) = 0;
  virtual Result<std::optional<Chat>> GetOwnerChat() = 0;
  virtual Result<std::optional<ChatParticipation>> GetParticipation(const std::string& chatID) = 0;
  virtual Result<std::vector<Chat>> ListChats() = 0;
  virtual Error PutChatState(const ChatState& state) = 0;
  virtual Error RetireChat(const std::string& chatID,
                           const std::function<bool(const std::string& eventType)>& keep) = 0;
  virtual Error SetChatRead(const std::string& chatID, int64_t mark) = 0;
  virtual Error SetParticipation(const std::string& chatID, const ChatParticipation& p) = 0;
  virtual Error UpsertChat(const Chat& chat) = 0;
};

// A write of a received envelope under an id its chat's log holds for
// another envelope (other sealed halves): ids are their senders' to draw,
// so the row stays as it is and the newcomer is not logged. A received
// row refused gives way instead to one that opened. The log is keyed by
// chat and id: what one chat holds under an id keeps nothing of another
// chat out.
inline const Error kErrEnvelopeIDTaken =
    Error::New("storage: под этим id в логе другой конверт — не пишем");
// The same for a received row that never opened, met by a newcomer that
// opened: the row may be the real envelope waiting for its epoch, or a
// plant that never opens. The store decides neither: the newcomer is not
// logged, and its caller may drop the unread row (DropUnreadEnvelope) and
// write again once it judged the row a plant.
inline const Error kErrEnvelopeIDUnread =
    Error::New("storage: под этим id в логе непрочитанный конверт — не пишем");

// A store that keeps no history days (EventLog::HistoryDays).
inline const Error kErrNoHistoryDays = Error::New("storage: дни истории не ведутся");

// The UTC day of a time in µs, as days since the epoch (floored).
inline int64_t HistoryDayOf(int64_t ts) {
  constexpr int64_t kDay = 86400LL * 1000000;
  return ts / kDay - ((ts % kDay != 0) && (ts < 0));
}

// A row of the log is named by its chat and id together, since ids are
// drawn by senders: every member that reads or marks one row takes both,
// the chat first.
class EventLog {
 public:
  virtual ~EventLog() = default;
  virtual Result<LogMark> ChatLogMark(const std::string& chatID) = 0;
  virtual Result<int64_t> CountRawEnvelopes(const std::string& chatID) = 0;
  virtual Result<int64_t> CountRawEnvelopesSince(const std::string& chatID, int64_t since,
                                                 const StringList& types,
                                                 const std::string& exceptSender) = 0;
  virtual Result<bool> HasRawEnvelope(const std::string& chatID, const std::string& envelopeID) = 0;
  virtual Result<bool> IsEnvelopeDelivered(const std::string& chatID,
                                           const std::string& envelopeID) = 0;
  virtual Result<int64_t> LatestSeq() = 0;
  virtual Result<std::vector<RawEnvelope>> ListRawEnvelopes(const std::string& chatID) = 0;
  // The newest history envelopes this node wrote itself (any origin but
  // "recv"), at most limit, oldest first: what a resumed subscription sends
  // again. A store with an index of those rows reads them alone, so that a
  // restart's work does not grow with what the chat received; this default
  // reads the whole log, for stores that keep little.
  virtual Result<std::vector<RawEnvelope>> NewestOwnEnvelopes(const std::string& chatID,
                                                              int limit);
  // The days of the chat's history, oldest first, with the summaries kept
  // of them (see HistoryDay), so that a reader of the whole history reads
  // again only the days that changed. A store that keeps no days answers
  // kErrNoHistoryDays, and the reader lists the whole log instead.
  virtual Result<std::vector<HistoryDay>> HistoryDays(const std::string& chatID);
  // Keeps summary for the day as seen at gen; a summary seen at a later
  // gen stays. Nothing when the day is not listed.
  virtual Error KeepHistoryDaySummary(const std::string& chatID, int64_t day, int64_t gen,
                                      const std::string& summary);
  // The history rows of one UTC day (days since the epoch), oldest first,
  // read rows only (a type known); with texts false the envelope texts stay
  // empty.
  virtual Result<std::vector<RawEnvelope>> HistoryOfDay(const std::string& chatID, int64_t day,
                                                        bool texts);
  // The read history rows from fromTS (µs) on, oldest first, at most limit.
  virtual Result<std::vector<RawEnvelope>> HistoryFrom(const std::string& chatID, int64_t fromTS,
                                                       int limit);
  virtual Result<std::vector<RawEnvelope>> ListRawEnvelopesAfterSeq(int64_t seq, int limit) = 0;
  virtual Result<EnvelopePage> ListRawEnvelopesBefore(const std::string& chatID,
                                                      const std::string& anchorID, int limit) = 0;
  virtual Result<std::vector<RawEnvelope>> ListRawEnvelopesOfTypes(const std::string& chatID,
                                                                   const StringList& types) = 0;
  virtual Result<std::vector<RawEnvelope>> ListUndelivered(const std::string& chatID,
                                                           const StringList& types) = 0;
  // The newest history time of each listed type that sender wrote in the
  // chat; types it never wrote are absent. For the membership types "J" and
  // "L" it reads the sender's rows only; other types are looked up among
  // the chat's rows.
  virtual Result<std::map<std::string, int64_t>> NewestTimesOfTypesBy(
      const std::string& chatID, const std::string& sender, const StringList& types) = 0;
  virtual Error MarkEnvelopeDelivered(const std::string& chatID, const std::string& envelopeID) = 0;
  virtual Error MarkEnvelopeRejected(const std::string& chatID, const std::string& envelopeID,
                                     const std::string& reason) = 0;
  virtual Result<std::vector<MembershipEnvelope>> MembershipEnvelopes(const std::string& chatID) = 0;
  virtual Result<std::optional<RawEnvelope>> RawEnvelopeByID(const std::string& chatID,
                                                             const std::string& envelopeID) = 0;
  // The row under the id whatever became of it, a refused one too: what
  // holds the id in the log.
  virtual Result<std::optional<RawEnvelope>> AnyEnvelopeByID(const std::string& chatID,
                                                             const std::string& envelopeID) {
    return RawEnvelopeByID(chatID, envelopeID);
  }
  virtual Error ResetDelivered(const std::string& chatID) = 0;
  virtual Result<int64_t> ResetRejected(const std::string& chatID) = 0;
  // ResetRejected for the rejections whose reason starts with
  // kRejectedByRight.
  virtual Result<int64_t> ResetRejectedByRight(const std::string& chatID) = 0;
  // Logs env, or, when its id is logged already in its chat as the same
  // envelope, fills the row's type and sender where env names them. Under
  // an id the chat's log holds for another envelope it fails with
  // kErrEnvelopeIDTaken, unless that row was received and refused, and env
  // opened: env then takes its place. A received row never opened, met by
  // an env that opened, fails it with kErrEnvelopeIDUnread.
  virtual Error SaveRawEnvelope(const RawEnvelope& env) = 0;
  // SaveRawEnvelope, then whether the envelope was delivered already (as
  // IsEnvelopeDelivered): what every write of a received envelope asks
  // next. A store may answer both with one statement.
  virtual Result<bool> SaveRawEnvelopeDelivered(const RawEnvelope& env) {
    if (Error err = SaveRawEnvelope(env)) return err;
    return IsEnvelopeDelivered(env.ChatID, env.EnvelopeID);
  }
  // A received envelope logged for the first time, as delivered already,
  // for a writer that applies it in the same transaction: one statement
  // where SaveRawEnvelopeDelivered and MarkEnvelopeDelivered took two.
  // Answers false and writes nothing when the id is logged already, or
  // when the store cannot do it; the writer then takes those two.
  virtual Result<bool> SaveNewEnvelopeDelivered(const RawEnvelope&) { return false; }
  // Undoes SaveNewEnvelopeDelivered's mark when the envelope could not be
  // applied after all (in the same transaction).
  virtual Error MarkEnvelopeUndelivered(const std::string&, const std::string&) {
    return Error::New("storage: хранилище не снимает отметку доставки");
  }
  // Removes a received row that never opened and was never delivered, so
  // that its id is not known any more: one that opened at last to a kind
  // the log never keeps, or a plant an opened envelope under its id waited
  // out (kErrEnvelopeIDUnread). Anything else under the id stays.
  virtual Error DropUnreadEnvelope(const std::string&, const std::string&) {
    return Error::New("storage: хранилище не убирает неразобранные конверты");
  }
};

class TimelineStore {
 public:
  virtual ~TimelineStore() = default;
  virtual Error DropTimeline(const std::string& chatID) = 0;
  virtual Error MarkTimelineRelayed(const std::string& chatID, const std::string& eventID,
                                    int64_t relayedAtMicros) = 0;
  virtual Error PutReceipt(const Receipt& r) = 0;
  virtual Error PutTimelineEvent(const TimelineEvent& ev) = 0;
  virtual Result<std::vector<Receipt>> ReceiptsFor(const std::string& chatID,
                                                   const StringList& messageIDs) = 0;
  virtual Result<std::vector<TimelineEvent>> TimelineAround(const std::string& chatID, int64_t pos,
                                                            const std::string& eventID, int before,
                                                            int after) = 0;
  virtual Result<StringList> TimelineBlindIDs(const std::string& chatID) = 0;
  virtual Result<std::vector<TimelineEvent>> TimelineByIDs(const std::string& chatID,
                                                           const StringList& eventIDs) = 0;
  virtual Result<std::vector<TimelineEvent>> TimelineByRefs(const std::string& chatID,
                                                            const StringList& refIDs) = 0;
  virtual Result<std::vector<TimelineEvent>> TimelineByTargets(const std::string& chatID,
                                                               const StringList& targets,
                                                               const StringList& types) = 0;
  virtual Result<std::vector<TimelineEvent>> TimelineByTypes(const std::string& chatID,
                                                             const StringList& types) = 0;
  virtual Result<int64_t> TimelineCountSince(const std::string& chatID, int64_t pos,
                                             const StringList& types,
                                             const std::string& exceptSender) = 0;
  virtual Result<WindowEdges> TimelineEdges(const std::string& chatID, int64_t firstPos,
                                            int64_t lastPos, const std::string& firstID,
                                            const std::string& lastID) = 0;
  virtual Result<TimelineMark> TimelineMarkOf(const std::string& chatID) = 0;
  virtual Result<std::map<std::string, std::string>> TimelinePayloads(
      const std::string& chatID, const StringList& eventIDs) = 0;
  virtual Result<std::optional<TimelinePoint>> TimelinePosAtTS(const std::string& chatID,
                                                               int64_t tsMicros) = 0;
  virtual Result<std::optional<int64_t>> TimelinePosOf(const std::string& chatID,
                                                       const std::string& eventID) = 0;
  virtual Result<std::vector<TimelineEvent>> TimelineRowsNoPayload(const std::string& chatID,
                                                                   const TimelineSelect& sel) = 0;
  virtual Error TimelineSetTarget(const std::string& chatID, const std::string& eventID,
                                  const std::string& target) = 0;
  virtual Result<std::vector<TimelineEvent>> TimelineSincePos(const std::string& chatID,
                                                              int64_t pos,
                                                              const std::string& exceptSender) = 0;
  virtual Result<std::vector<TimelineEvent>> TimelineTail(const std::string& chatID, int n) = 0;
};

class KeyStore {
 public:
  virtual ~KeyStore() = default;
  virtual Result<std::optional<ChatKey>> GetCurrentChatKey(const std::string& chatID,
                                                           const ChatKeyType& type) = 0;
  virtual Result<std::vector<ChatKey>> ListChatKeys(const std::string& chatID,
                                                    const ChatKeyType& type) = 0;
  virtual Error SaveChatKey(const ChatKey& key) = 0;
};

class IntroductionStore {
 public:
  virtual ~IntroductionStore() = default;
  virtual Result<std::optional<std::string>> GetHotPub(const std::string& chatID,
                                                       const std::string& did) = 0;
  virtual Result<std::optional<Introduction>> GetIntroduction(const std::string& chatID,
                                                              const std::string& did) = 0;
  virtual Result<std::vector<Introduction>> ListActiveIntroductions(const std::string& chatID) = 0;
  virtual Result<std::vector<Introduction>> ListIntroductions(const std::string& chatID) = 0;
  virtual Result<std::vector<MembershipEvent>> ListMembershipEvents(const std::string& chatID) = 0;
  // The events of a chat that bear on one DID's seat: those it sent, those
  // about it, and the genesis; by time stamp, then id.
  virtual Result<std::vector<MembershipEvent>> MembershipEventsOf(const std::string& chatID,
                                                                  const std::string& did) = 0;
  virtual Error MarkIntroductionFormer(const std::string& chatID, const std::string& did,
                                       Time leftAt, const std::string& reason,
                                       const std::string& removedBy) = 0;
  virtual Error SaveMembershipEvent(const MembershipEvent& ev) = 0;
  virtual Error UpsertIntroduction(const Introduction& seat) = 0;
};

class ConfigStore {
 public:
  virtual ~ConfigStore() = default;
  virtual Result<std::optional<std::string>> GetConfig(const std::string& key) = 0;
  virtual Error SetConfig(const std::string& key, const std::string& value) = 0;
};

// The storage view of waiting envelopes.
class Quarantine {
 public:
  virtual ~Quarantine() = default;
  virtual Result<int64_t> CountQuarantine(const std::string& chatID,
                                          const std::string& senderDID) = 0;
  // An entry is named by its chat and id together: ids are drawn by
  // senders, and one chat's entry under an id is nothing of another's.
  virtual Result<bool> DropQuarantine(const std::string& chatID, const std::string& envelopeID) = 0;
  virtual Error HoldEnvelope(const QuarantineEntry& entry) = 0;
  virtual Result<std::vector<QuarantineEntry>> ListQuarantine(const std::string& chatID) = 0;
  virtual Error NoteQuarantineAttempt(const std::string& chatID, const std::string& envelopeID,
                                      Time at) = 0;
  virtual Result<std::vector<QuarantineEntry>> OldestQuarantine(const std::string& chatID,
                                                                const std::string& senderDID,
                                                                int limit) = 0;
  virtual Result<StringList> QuarantineChats() = 0;
};

// Everything the node keeps durably. The collection and file operations have
// no narrower view.
class Store : public ChatStore,
              public EventLog,
              public TimelineStore,
              public KeyStore,
              public IntroductionStore,
              public ConfigStore,
              public Quarantine {
 public:
  ~Store() override = default;

  // Collections.
  virtual Result<std::vector<CollectionRecord>> ChatCollectionRecords(const std::string& chatID) = 0;
  virtual Result<std::vector<CollectionDeclaration>> CollectionDeclarations(
      const std::string& chatID) = 0;
  virtual Result<std::vector<CollectionRecord>> CollectionRecords(const std::string& chatID,
                                                                  const std::string& owner,
                                                                  const std::string& name) = 0;
  virtual Result<std::vector<CollectionRecord>> CollectionRecordsByIDs(const std::string& chatID,
                                                                       const StringList& ids) = 0;
  virtual Result<std::vector<CollectionValue>> CollectionValues(const std::string& chatID,
                                                                const std::string& owner,
                                                                const std::string& name) = 0;
  virtual Error DeleteCollectionRecords(const std::string& chatID, const StringList& ids) = 0;
  virtual Error DeleteCollectionValue(const std::string& chatID, const std::string& owner,
                                      const std::string& name, const std::string& key) = 0;
  virtual Error DeleteCollectionValuesBefore(const std::string& chatID, const std::string& owner,
                                             const std::string& name, int64_t ts) = 0;
  virtual Error PutCollectionDeclaration(const CollectionDeclaration& d) = 0;
  virtual Error PutCollectionRecord(const CollectionRecord& r) = 0;
  virtual Error PutCollectionValue(const CollectionValue& v) = 0;
  // The reads below leave Envelope empty: they serve the checks of one
  // apply and the summaries of history sync, which never read it, so that
  // neither costs the bytes of every envelope it passes.
  // The records of one key, by time stamp, then id.
  virtual Result<std::vector<CollectionRecord>> CollectionKeyRecords(const std::string& chatID,
                                                                     const std::string& owner,
                                                                     const std::string& name,
                                                                     const std::string& key) = 0;
  // The records of one chunk of a collection, by time stamp, then id.
  virtual Result<std::vector<CollectionRecord>> CollectionChunkRecords(const std::string& chatID,
                                                                       const std::string& owner,
                                                                       const std::string& name,
                                                                       int64_t chunk) = 0;
  // Every record of a chat, by time stamp, then id.
  virtual Result<std::vector<CollectionRecord>> ChatCollectionRecordHeads(
      const std::string& chatID) = 0;
  // The current value of one key; nullopt when it has none.
  virtual Result<std::optional<CollectionValue>> GetCollectionValue(const std::string& chatID,
                                                                    const std::string& owner,
                                                                    const std::string& name,
                                                                    const std::string& key) = 0;
  // How many declarations a chat holds and its largest id: stored rows are
  // never changed, so a cache of them is current while this is unchanged.
  virtual Result<std::pair<int64_t, std::string>> CollectionDeclarationsMark(
      const std::string& chatID) = 0;
  // Counts the envelope bytes of an author's waiting records (chunk -1) in
  // a chat; when they pass bound, deletes the oldest until the newest left
  // hold at most keep bytes. Answers how many went and the bytes left.
  virtual Result<std::pair<int64_t, int64_t>> TrimWaitingCollectionRecords(
      const std::string& chatID, const std::string& author, int64_t bound, int64_t keep) = 0;

  // Files and chunks.
  virtual Result<std::optional<std::string>> GetBlobChunk(const std::string& chunkID) = 0;
  virtual Result<std::optional<FileRecord>> GetFile(const std::string& fileID) = 0;
  virtual Result<std::map<std::string, bool>> HasBlobChunks(const StringList& chunkIDs) = 0;
  virtual Result<std::vector<FileRecord>> ListFiles(const std::string& chatID) = 0;
  virtual Error MarkFileDeleted(const std::string& fileID, int64_t deletedTS) = 0;
  virtual Error MarkFileDownloaded(const std::string& fileID) = 0;
  // Sets the broken mark only, as MarkFileDownloaded sets its own.
  virtual Error MarkFileBroken(const std::string& fileID) = 0;
  virtual Error SaveBlobChunk(const std::string& chunkID, const std::string& data) = 0;
  virtual Error SaveFile(const FileRecord& f) = 0;
};

// ---- Capabilities -------------------------------------------------------

// Runs several writes in one transaction. The store handed to fn is bound to
// that transaction; only fn uses it, and only during the call. Never found
// through Port: see DirectBatchWriter.
class BatchWriter {
 public:
  virtual ~BatchWriter() = default;
  virtual Error RunBatch(const std::function<Error(Store&)>& fn) = 0;
};

// Runs the reads and writes of one step in one transaction, the caller
// going on through the store it holds: every operation this thread sends to
// the store below while fn runs, through whatever layers lie above it,
// joins the transaction, which commits when fn succeeds and rolls back when
// it fails. The layers above still do their own work on each operation
// (sealing among it), so it is found through Port.
//
// Meant for rows no layer tracks beyond the call (collection rows, reads):
// a layer that acts after a write as if it were committed (dropping chunk
// files, unpinning envelopes) is not told that the write may roll back.
// fn must not start a batch, nor wait for store work of another thread; a
// write through another connection is refused at once. Called inside a
// batch or another such step, it runs fn as it stands.
class OneTransaction {
 public:
  virtual ~OneTransaction() = default;
  virtual Error RunInOneTransaction(const std::function<Error()>& fn) = 0;
};

// A stamp of the rows a chat's collection state is read from: records,
// declarations, and the seats and membership events they are checked
// against. It moves once a transaction that changed any of them ends, when
// every reader can see the change; what was read after a stamp was taken
// holds while the stamp stands. None when the store cannot tell, or on a
// thread inside a transaction or batch of its own (it may read rows not
// committed yet).
class CollectionStamps {
 public:
  virtual ~CollectionStamps() = default;
  virtual std::optional<uint64_t> CollectionStateStamp() = 0;
  // The same of the declarations alone.
  virtual std::optional<uint64_t> CollectionDeclarationsStamp() = 0;
};

// Forgets a chat's seats and its membership journal, so that its
// membership can be built again from the log; meant to run in the same
// transaction as that rebuild (OneTransaction).
class MembershipReset {
 public:
  virtual ~MembershipReset() = default;
  virtual Error ForgetChatMembership(const std::string& chatID) = 0;
};

// Forgets a chat's collection declarations by id: those a rebuild found
// made by events it now refuses. Rows of other chats stay.
class CollectionDeclarationReset {
 public:
  virtual ~CollectionDeclarationReset() = default;
  virtual Error DeleteCollectionDeclarations(const std::string& chatID, const StringList& ids) = 0;
};

// Collection records a newer record of their key superseded in their
// chunk, kept aside: never announced, listed nor served, and read only
// when the records that superseded them are refused later (signed with a
// key their author had given up), so that the key's value comes back from
// this device's own rows. Rows keep the record's fields and envelope; the
// rank is not kept.
class SupersededCollectionRecords {
 public:
  virtual ~SupersededCollectionRecords() = default;
  // Moves the chat's records of ids out of collection_records and keeps
  // them aside; then, for each key moved, keeps at most keepPerKey of the
  // key's rows aside, the newest by time stamp, then id. Answers how many
  // older rows went.
  virtual Result<int64_t> SetAsideCollectionRecords(const std::string& chatID,
                                                    const StringList& ids, int64_t keepPerKey) = 0;
  // The rows of one key kept aside, by time stamp, then id, with envelopes.
  virtual Result<std::vector<CollectionRecord>> SetAsideCollectionKeyRecords(
      const std::string& chatID, const std::string& owner, const std::string& name,
      const std::string& key) = 0;
  // The rows kept aside under ids, without envelopes.
  virtual Result<std::vector<CollectionRecord>> SetAsideCollectionRecordsByIDs(
      const std::string& chatID, const StringList& ids) = 0;
  virtual Error DeleteSetAsideCollectionRecords(const std::string& chatID,
                                                const StringList& ids) = 0;
  // Moves each row of one collection kept aside into the chunk chunkOf
  // gives for its time stamp (the collection was re-chunked).
  virtual Error RechunkSetAsideCollectionRecords(
      const std::string& chatID, const std::string& owner, const std::string& name,
      const std::function<int64_t(int64_t)>& chunkOf) = 0;
  // The rows of one collection kept aside whose time stamp is before ts.
  virtual Error DeleteSetAsideCollectionRecordsBefore(const std::string& chatID,
                                                      const std::string& owner,
                                                      const std::string& name, int64_t ts) = 0;
};

class ConfigPrefixStore {
 public:
  virtual ~ConfigPrefixStore() = default;
  virtual Result<std::map<std::string, std::string>> ConfigByPrefix(const std::string& prefix) = 0;
};

class TimelineTermStore {
 public:
  virtual ~TimelineTermStore() = default;
  virtual Error DeleteTimelineTerms(const std::string& chatID, const std::string& eventID) = 0;
  virtual Error DeleteTimelineTermsOfUnit(const std::string& chatID, const std::string& unitID) = 0;
  virtual Error ForgetTimelineTerms(const std::string& chatID) = 0;
  virtual Error PutTimelineTerms(const TimelineTerms& terms) = 0;
  virtual Result<std::vector<TermHit>> SearchTermEvents(const std::string& chatID,
                                                        const StringList& terms, int limit) = 0;
  virtual Result<StringList> TimelineTermsOf(const std::string& chatID,
                                             const std::string& eventID) = 0;
};

// Turns a search term into the form the term index keeps and looks up. A
// layer that keeps nothing readable on disk offers it; the term index of
// the layers below then holds only what this answers.
class TermFingerprinter {
 public:
  virtual ~TermFingerprinter() = default;
  // Deterministic for one store, and reveals nothing of the term.
  virtual std::string TermFingerprint(const std::string& term) const = 0;
};

class FolderLinkStore {
 public:
  virtual ~FolderLinkStore() = default;
  virtual Error DeleteFolderLink(const std::string& linkID) = 0;
  virtual Result<std::vector<FolderLink>> FolderLinks() = 0;
  virtual Result<FolderSeenSets> FolderSeen(const std::string& linkID) = 0;
  virtual Result<int64_t> ForgetFolderSeeded(const std::string& linkID) = 0;
  virtual Error MarkFolderSeen(const std::string& linkID, const std::string& key,
                               const std::string& hash) = 0;
  virtual Error SaveFolderLink(const FolderLink& link) = 0;
};

class ChunkPlaceStore {
 public:
  virtual ~ChunkPlaceStore() = default;
  virtual Result<std::optional<storage::ChunkPlace>> ChunkPlace(const std::string& chunkID) = 0;
  virtual Result<std::optional<storage::ChunkSource>> ChunkSourceOf(const std::string& fileID) = 0;
  virtual Result<int64_t> CountChunkPlaces() = 0;
  virtual Error DropChunkPlace(const std::string& chunkID) = 0;
  virtual Result<int64_t> DropChunkPlaces(const std::string& fileID) = 0;
  virtual Error SaveChunkPlaces(const std::vector<storage::ChunkPlace>& places) = 0;
  virtual Error SaveChunkSource(const storage::ChunkSource& src) = 0;
};

// The chunk list of one file row, as the scans for unused chunks need it.
struct FileChunks {
  std::string FileID;
  std::string ChatID;
  int64_t TS = 0;
  bool Deleted = false;
  StringList Chunks;
};

// Every file row of the store, of every chat, also of chats that have no
// chat row: a chunk is unused only when no row at all lists it.
class FileChunkScan {
 public:
  virtual ~FileChunkScan() = default;
  virtual Result<std::vector<FileChunks>> AllFileChunks() = 0;
};

// A reader of file records whose key and base vector are already opened.
class FileKeyReader {
 public:
  virtual ~FileKeyReader() = default;
  virtual Result<std::optional<FileRecord>> GetFile(const std::string& fileID) = 0;
};

// Lets an outer layer hand the SQL store a reader of opened file keys. The
// reader is not owned; a layer that goes before the store takes itself back
// with ClearFileKeyReader, which leaves a reader handed in since untouched.
class ChunkPlaceKeys {
 public:
  virtual ~ChunkPlaceKeys() = default;
  virtual void SetFileKeyReader(FileKeyReader* reader) = 0;
  virtual void ClearFileKeyReader(FileKeyReader* reader) = 0;
};

class PendingSendStore {
 public:
  virtual ~PendingSendStore() = default;
  virtual Error DeletePendingSend(const std::string& id) = 0;
  virtual Result<std::vector<PendingSend>> ListPendingSends(const std::string& chatID) = 0;
  virtual Result<StringList> PendingSendChats() = 0;
  virtual Error PutPendingSend(const PendingSend& p) = 0;
};

class BlobSpaceStore {
 public:
  virtual ~BlobSpaceStore() = default;
  virtual Result<int64_t> BlobFreeBytes() = 0;
  virtual Result<std::map<std::string, int64_t>> BlobSizes(const StringList& chunkIDs) = 0;
  virtual Result<storage::BlobUsage> BlobUsage() = 0;
  virtual Result<int64_t> DropBlobChunks(const StringList& chunkIDs) = 0;
};

class BlobAgeStore {
 public:
  virtual ~BlobAgeStore() = default;
  virtual Result<std::map<std::string, Time>> BlobStoredAt(const StringList& chunkIDs) = 0;
};

// Reads plaintext ranges of a user's source file.
class PlaceSource {
 public:
  virtual ~PlaceSource() = default;
  virtual Result<std::string> ReadRange(const std::string& source, int64_t offset,
                                        int64_t length) = 0;
  virtual Result<SourceWitness> Witness(const std::string& source) = 0;
};

// A file's key and base vector, decoded from a record's EK and IV.
struct FileKeys {
  std::string Key;  // 32 bytes
  std::string IV;   // 12 bytes
};

// Wrapped by every failure showing that a chunk's place no longer yields the
// chunk (the source changed, is gone or shorter, or the bytes have another
// id): such a place is stale and dropped, while other failures keep it.
inline const Error kErrSourceChanged = Error::New("inplace: исходный файл изменился");

// The chunk cipher of files served in place, given by file transfer: it
// decodes a record's key and vector and recomputes one sealed chunk from its
// place, checking the source's witness and the chunk id.
class PlaceChunkCipher {
 public:
  virtual ~PlaceChunkCipher() = default;
  virtual Result<FileKeys> KeysOf(const FileRecord& f) = 0;
  // src may be null: the cipher then fails, having nothing to read with.
  virtual Result<std::string> Recompute(PlaceSource* src, const ChunkPlace& place,
                                        const ChunkSource& source, const FileKeys& keys) = 0;
};

// A wrapper layer names the store that it wraps.
class Unwrapper {
 public:
  virtual ~Unwrapper() = default;
  virtual Store* Unwrap() = 0;
};

// Moving chunks from the old database table to chunk files. Declared here,
// not beside the composite store, so that the SQL store can offer it without
// depending on the layer that wraps it.
class LegacyChunks {
 public:
  virtual ~LegacyChunks() = default;
  virtual Error DeleteBlobChunk(const std::string& chunkID) = 0;
  virtual Result<StringList> ListBlobChunkHashes(int limit) = 0;
};

// ---- Finding capabilities ----------------------------------------------

// Finds capability C on store or, through Unwrap, on a layer below it: the
// outermost layer that has C wins; a layer that neither has C nor unwraps
// ends the walk. Null when not found.
template <class C>
C* Port(Store* store) {
  static_assert(!std::is_same_v<C, BatchWriter>,
                "a batch writer is taken only from the held store: use DirectBatchWriter");
  Store* cur = store;
  while (cur != nullptr) {
    if (auto* c = dynamic_cast<C*>(cur)) return c;
    auto* u = dynamic_cast<Unwrapper*>(cur);
    if (u == nullptr) return nullptr;
    cur = u->Unwrap();
  }
  return nullptr;
}

// The batch writer of the held store itself, never of a layer below: under a
// sealing layer, a batch below it would write in clear.
inline BatchWriter* DirectBatchWriter(Store* store) {
  return dynamic_cast<BatchWriter*>(store);
}

// The event types that retention keeps, in order: the whole membership
// stream. A device that joins or syncs after the horizon still needs the
// class declarations, access changes and key-chain links below it, or it
// never assembles the chat's membership nor opens older epochs.
inline constexpr std::string_view kRetentionKeptTypes[] = {"G", "J", "L", "R", "K",
                                                           "I", "SC", "CM", "AC", "CK"};

// True when retention keeps events of this type: the empty type and the
// kept types.
bool RetentionKeeps(std::string_view eventType);

}  // namespace vox::storage
