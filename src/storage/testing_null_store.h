// For tests: a Store whose every operation fails with kErrNullStore. Test
// doubles derive from it and override only what they exercise.
#pragma once

#include "storage/store.h"

namespace vox::storage::testing {

// An inline variable is one object across all translation units that include the header, where a
// plain namespace-scope const would give each its own. Tests can tell it from another failure with
// SameAs, or with Is once a caller has wrapped it through Errorf and %w.
inline const Error kErrNullStore = Error::New("storage: null store");

// Holds no state, and no method calls another, so overriding one leaves the rest failing: a double
// that overrides SaveFile still fails in GetFile until it overrides that too. Parameters are
// unnamed because none is read. The override keyword makes a signature that drifts from Store's
// fail to compile instead of quietly adding a new method.
class NullStore : public Store {
 public:
  // The constant converts implicitly to the Result, which then carries the error and no map. A
  // caller sees a failure, not an empty set of marks, so a test of the nothing-stored case has to
  // return an empty map itself.
  Result<std::map<std::string, ChatJournalMark>> ChatJournalMarks() override { return kErrNullStore; }
  Result<std::map<std::string, ChatState>> ChatStates() override { return kErrNullStore; }
  // A Composite with a blob store calls ListFiles before this, so a double that overrides only
  // DeleteChat still fails there. If ListFiles gives an empty list, chatOnlyChunks returns before
  // it needs ListChats, and overriding these two is enough for the inner store's part.
  Error DeleteChat(const std::string&) override { return kErrNullStore; }
  // The Erased argument stays as the caller passed it. Composite::EraseChatBefore resets it first
  // and returns success for an empty chat or a cut of zero or less, so a call with cutMicros 0
  // succeeds over this store without reaching it.
  Error EraseChatBefore(const std::string&, int64_t, Erased&) override { return kErrNullStore; }
  // An optional lookup has three outcomes: an error, an ok result without a value, and a value.
  // This gives the first, so a double that stands for an absent chat must return std::nullopt.
  Result<std::optional<Chat>> GetChat(const std::string&) override { return kErrNullStore; }
  Result<std::optional<Chat>> GetOwnerChat() override { return kErrNullStore; }
  Result<std::optional<ChatParticipation>> GetParticipation(const std::string&) override { return kErrNullStore; }
  // AllFiles in Composite walks this list when Port finds no FileChunkScan, and wraps the failure
  // with %w. A double for removals that compare chunks across chats therefore needs both ListChats
  // and ListFiles.
  Result<std::vector<Chat>> ListChats() override { return kErrNullStore; }
  Error PutChatState(const ChatState&) override { return kErrNullStore; }
  // The predicate is never called, so a test cannot learn from it which event types were asked
  // about. ListFiles comes first here as it does for DeleteChat.
  Error RetireChat(const std::string&, const std::function<bool(const std::string& eventType)>&) override { return kErrNullStore; }
  Error SetChatRead(const std::string&, int64_t) override { return kErrNullStore; }
  Error SetParticipation(const std::string&, const ChatParticipation&) override { return kErrNullStore; }
  Error UpsertChat(const Chat&) override { return kErrNullStore; }
  Result<LogMark> ChatLogMark(const std::string&) override { return kErrNullStore; }
  // The failure is not a count of zero: the Result holds no number, and a caller must check ok()
  // before it reads one.
  Result<int64_t> CountRawEnvelopes(const std::string&) override { return kErrNullStore; }
  Result<int64_t> CountRawEnvelopesSince(const std::string&, int64_t, const StringList&, const std::string&) override { return kErrNullStore; }
  Result<bool> HasRawEnvelope(const std::string&, const std::string&) override { return kErrNullStore; }
  // Neither true nor false is given. Code that treats a failed check as not delivered takes a
  // different path from code that passes the error on, and this store lets a test tell the two
  // apart.
  Result<bool> IsEnvelopeDelivered(const std::string&, const std::string&) override { return kErrNullStore; }
  Result<int64_t> LatestSeq() override { return kErrNullStore; }
  Result<std::vector<RawEnvelope>> ListRawEnvelopes(const std::string&) override { return kErrNullStore; }
  Result<std::vector<RawEnvelope>> ListRawEnvelopesAfterSeq(int64_t, int) override { return kErrNullStore; }
  Result<EnvelopePage> ListRawEnvelopesBefore(const std::string&, const std::string&, int) override { return kErrNullStore; }
  Result<std::vector<RawEnvelope>> ListRawEnvelopesOfTypes(const std::string&, const StringList&) override { return kErrNullStore; }
  Result<std::map<std::string, int64_t>> NewestTimesOfTypesBy(const std::string&, const std::string&, const StringList&) override { return kErrNullStore; }
  Result<std::vector<RawEnvelope>> ListUndelivered(const std::string&, const StringList&) override { return kErrNullStore; }
  Error MarkEnvelopeDelivered(const std::string&, const std::string&) override { return kErrNullStore; }
  Error MarkEnvelopeRejected(const std::string&, const std::string&, const std::string&) override { return kErrNullStore; }
  Result<std::vector<MembershipEnvelope>> MembershipEnvelopes(const std::string&) override { return kErrNullStore; }
  Result<std::optional<RawEnvelope>> RawEnvelopeByID(const std::string&, const std::string&) override { return kErrNullStore; }
  Error ResetDelivered(const std::string&) override { return kErrNullStore; }
  Result<int64_t> ResetRejected(const std::string&) override { return kErrNullStore; }
  Result<int64_t> ResetRejectedByRight(const std::string&) override { return kErrNullStore; }
  Error SaveRawEnvelope(const RawEnvelope&) override { return kErrNullStore; }
  Error DropTimeline(const std::string&) override { return kErrNullStore; }
  Error MarkTimelineRelayed(const std::string&, const std::string&, int64_t) override { return kErrNullStore; }
  Error PutReceipt(const Receipt&) override { return kErrNullStore; }
  Error PutTimelineEvent(const TimelineEvent&) override { return kErrNullStore; }
  Result<std::vector<Receipt>> ReceiptsFor(const std::string&, const StringList&) override { return kErrNullStore; }
  Result<std::vector<TimelineEvent>> TimelineAround(const std::string&, int64_t, const std::string&, int, int) override { return kErrNullStore; }
  Result<StringList> TimelineBlindIDs(const std::string&) override { return kErrNullStore; }
  Result<std::vector<TimelineEvent>> TimelineByIDs(const std::string&, const StringList&) override { return kErrNullStore; }
  Result<std::vector<TimelineEvent>> TimelineByRefs(const std::string&, const StringList&) override { return kErrNullStore; }
  Result<std::vector<TimelineEvent>> TimelineByTargets(const std::string&, const StringList&, const StringList&) override { return kErrNullStore; }
  Result<std::vector<TimelineEvent>> TimelineByTypes(const std::string&, const StringList&) override { return kErrNullStore; }
  Result<int64_t> TimelineCountSince(const std::string&, int64_t, const StringList&, const std::string&) override { return kErrNullStore; }
  Result<WindowEdges> TimelineEdges(const std::string&, int64_t, int64_t, const std::string&, const std::string&) override { return kErrNullStore; }
  Result<TimelineMark> TimelineMarkOf(const std::string&) override { return kErrNullStore; }
  Result<std::map<std::string, std::string>> TimelinePayloads(const std::string&, const StringList&) override { return kErrNullStore; }
  Result<std::optional<TimelinePoint>> TimelinePosAtTS(const std::string&, int64_t) override { return kErrNullStore; }
  // Position 0 is a value, distinct from an ok result holding nullopt, and both are distinct from
  // the error given here.
  Result<std::optional<int64_t>> TimelinePosOf(const std::string&, const std::string&) override { return kErrNullStore; }
  Result<std::vector<TimelineEvent>> TimelineRowsNoPayload(const std::string&, const TimelineSelect&) override { return kErrNullStore; }
  Error TimelineSetTarget(const std::string&, const std::string&, const std::string&) override { return kErrNullStore; }
  Result<std::vector<TimelineEvent>> TimelineSincePos(const std::string&, int64_t, const std::string&) override { return kErrNullStore; }
  Result<std::vector<TimelineEvent>> TimelineTail(const std::string&, int) override { return kErrNullStore; }
  Result<std::optional<ChatKey>> GetCurrentChatKey(const std::string&, const ChatKeyType&) override { return kErrNullStore; }
  Result<std::vector<ChatKey>> ListChatKeys(const std::string&, const ChatKeyType&) override { return kErrNullStore; }
  Error SaveChatKey(const ChatKey&) override { return kErrNullStore; }
  Result<std::optional<std::string>> GetHotPub(const std::string&, const std::string&) override { return kErrNullStore; }
  Result<std::optional<Introduction>> GetIntroduction(const std::string&, const std::string&) override { return kErrNullStore; }
  Result<std::vector<Introduction>> ListActiveIntroductions(const std::string&) override { return kErrNullStore; }
  Result<std::vector<Introduction>> ListIntroductions(const std::string&) override { return kErrNullStore; }
  Result<std::vector<MembershipEvent>> ListMembershipEvents(const std::string&) override { return kErrNullStore; }
  Result<std::vector<MembershipEvent>> MembershipEventsOf(const std::string&, const std::string&) override { return kErrNullStore; }
  Error MarkIntroductionFormer(const std::string&, const std::string&, Time, const std::string&, const std::string&) override { return kErrNullStore; }
  Error SaveMembershipEvent(const MembershipEvent&) override { return kErrNullStore; }
  Error UpsertIntroduction(const Introduction&) override { return kErrNullStore; }
  Result<std::optional<std::string>> GetConfig(const std::string&) override { return kErrNullStore; }
  // Nothing is kept, so a double that needs a setting to survive a write and a read has to
  // override GetConfig as well.
  Error SetConfig(const std::string&, const std::string&) override { return kErrNullStore; }
  Result<int64_t> CountQuarantine(const std::string&, const std::string&) override { return kErrNullStore; }
  Result<bool> DropQuarantine(const std::string&, const std::string&) override { return kErrNullStore; }
  Error HoldEnvelope(const QuarantineEntry&) override { return kErrNullStore; }
  Result<std::vector<QuarantineEntry>> ListQuarantine(const std::string&) override { return kErrNullStore; }
  Error NoteQuarantineAttempt(const std::string&, const std::string&, Time) override { return kErrNullStore; }
  Result<std::vector<QuarantineEntry>> OldestQuarantine(const std::string&, const std::string&, int) override { return kErrNullStore; }
  Result<StringList> QuarantineChats() override { return kErrNullStore; }
  Result<std::vector<CollectionRecord>> ChatCollectionRecords(const std::string&) override { return kErrNullStore; }
  Result<std::vector<CollectionDeclaration>> CollectionDeclarations(const std::string&) override { return kErrNullStore; }
  Result<std::vector<CollectionRecord>> CollectionRecords(const std::string&, const std::string&, const std::string&) override { return kErrNullStore; }
  Result<std::vector<CollectionRecord>> CollectionRecordsByIDs(const std::string&, const StringList&) override { return kErrNullStore; }
  Result<std::vector<CollectionValue>> CollectionValues(const std::string&, const std::string&, const std::string&) override { return kErrNullStore; }
  Error DeleteCollectionRecords(const std::string&, const StringList&) override { return kErrNullStore; }
  Error DeleteCollectionValue(const std::string&, const std::string&, const std::string&, const std::string&) override { return kErrNullStore; }
  Error DeleteCollectionValuesBefore(const std::string&, const std::string&, const std::string&, int64_t) override { return kErrNullStore; }
  Error PutCollectionDeclaration(const CollectionDeclaration&) override { return kErrNullStore; }
  Error PutCollectionRecord(const CollectionRecord&) override { return kErrNullStore; }
  Error PutCollectionValue(const CollectionValue&) override { return kErrNullStore; }
  Result<std::vector<CollectionRecord>> CollectionKeyRecords(const std::string&, const std::string&, const std::string&, const std::string&) override { return kErrNullStore; }
  Result<std::vector<CollectionRecord>> CollectionChunkRecords(const std::string&, const std::string&, const std::string&, int64_t) override { return kErrNullStore; }
  Result<std::vector<CollectionRecord>> ChatCollectionRecordHeads(const std::string&) override { return kErrNullStore; }
  Result<std::optional<CollectionValue>> GetCollectionValue(const std::string&, const std::string&, const std::string&, const std::string&) override { return kErrNullStore; }
  Result<std::pair<int64_t, std::string>> CollectionDeclarationsMark(const std::string&) override { return kErrNullStore; }
  Result<std::pair<int64_t, int64_t>> TrimWaitingCollectionRecords(const std::string&, const std::string&, int64_t, int64_t) override { return kErrNullStore; }
  // Composite::GetBlobChunk comes here only when it has no blob store or that store reports
  // kErrMissing. A chunk held on disk is thus readable over this store, and a missing one gives
  // kErrNullStore instead of an empty optional.
  Result<std::optional<std::string>> GetBlobChunk(const std::string&) override { return kErrNullStore; }
  // Composite::MarkFileDeleted, when it has a blob store, reads the record before marking it. A
  // failure here ends the call early, so a double's own MarkFileDeleted is not reached.
  Result<std::optional<FileRecord>> GetFile(const std::string&) override { return kErrNullStore; }
  // Composite passes down only the ids its blob store lacks. Asked for a and b with a on disk, it
  // calls this with b alone, and the failure discards the answer for a too; with both on disk this
  // is not called.
  Result<std::map<std::string, bool>> HasBlobChunks(const StringList&) override { return kErrNullStore; }
  Result<std::vector<FileRecord>> ListFiles(const std::string&) override { return kErrNullStore; }
  Error MarkFileDeleted(const std::string&, int64_t) override { return kErrNullStore; }
  Error MarkFileDownloaded(const std::string&) override { return kErrNullStore; }
  Error MarkFileBroken(const std::string&) override { return kErrNullStore; }
  // Composite::SaveBlobChunk writes to its blob store and does not forward, so overriding this has
  // no effect on a test that saves through a Composite.
  Error SaveBlobChunk(const std::string&, const std::string&) override { return kErrNullStore; }
  // When this fails, Composite::SaveFile skips LinkAll, so a record that was not saved adds no
  // link between its chunks and the chat.
  Error SaveFile(const FileRecord&) override { return kErrNullStore; }
};

}  // namespace vox::storage::testing
