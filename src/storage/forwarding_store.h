// A Store layer that passes every operation to the store it wraps. Layers
// derive from it and override only what they change; the wrapped store's
// capabilities stay below, found through Port, and none is offered here (a
// layer that wants one, BatchWriter included, declares it itself).
#pragma once

#include "storage/store.h"

namespace vox::storage {

// Base for layers in a stack of stores. A layer overrides the methods it changes and passes the
// rest on through inner_ or by calling ForwardingStore's version. An override catches calls made
// on the layer, but not calls that the wrapped store makes on itself, because those dispatch on
// the lower object. If Store gains a method with a default body, it needs a forwarder here as
// well, or the default runs on the layer instead of reaching the store below.
class ForwardingStore : public Store, public Unwrapper {
 public:
  // inner is not owned and must outlive the layer.
  explicit ForwardingStore(Store* inner) : inner_(inner) {}
  // With copying deleted and no move declared, a layer can be neither copied nor moved, and the
  // same goes for the implicit copies of derived layers. Hold layers by pointer or reference, so
  // that a store stacked on top keeps a stable address to point at.
  ForwardingStore(const ForwardingStore&) = delete;
  ForwardingStore& operator=(const ForwardingStore&) = delete;

  // Goes down exactly one level. With layer A over layer B over store S, A gives B and B gives S,
  // so reaching S takes two steps. The pointer stays owned by whoever owned it before, and calls
  // made on it skip the overrides of the layer that returned it.
  Store* Unwrap() override { return inner_; }

  // ChatStore
  Result<std::map<std::string, ChatJournalMark>> ChatJournalMarks() override;
  // Takes no chat ID and returns a map of states, so a layer that changes what PutChatState stores
  // has to consider this bulk read too.
  Result<std::map<std::string, ChatState>> ChatStates() override;
  Error DeleteChat(const std::string& chatID) override;
  // The only method here with a non-const reference parameter. An override must pass the caller's
  // erased on, or fill it itself, because the returned Error has no room for that information.
  Error EraseChatBefore(const std::string& chatID, int64_t cutMicros, Erased& erased) override;
  Result<std::optional<Chat>> GetChat(const std::string& chatID) override;
  Result<std::optional<Chat>> GetOwnerChat() override;
  Result<std::optional<ChatParticipation>> GetParticipation(const std::string& chatID) override;
  Result<std::vector<Chat>> ListChats() override;
  Error PutChatState(const ChatState& state) override;
  // An override may wrap keep in a predicate of its own, for example to hold back further event
  // types. The wrapper can be a local object as long as the call to inner_ is finished before it
  // goes out of scope.
  Error RetireChat(const std::string& chatID,
                   const std::function<bool(const std::string& eventType)>& keep) override;
  Error SetChatRead(const std::string& chatID, int64_t mark) override;
  Error SetParticipation(const std::string& chatID, const ChatParticipation& p) override;
  // The override keyword on these declarations guards the forwarding. If a signature in Store
  // changes, the old declaration stops compiling instead of quietly becoming an unrelated method
  // that nobody calls through Store.
  Error UpsertChat(const Chat& chat) override;

  // EventLog
  Result<LogMark> ChatLogMark(const std::string& chatID) override;
  Result<int64_t> CountRawEnvelopes(const std::string& chatID) override;
  // since and the types list narrow the count, whereas CountRawEnvelopes takes the chat alone. A
  // layer that alters counting has to override both, as neither is built on the other here.
  Result<int64_t> CountRawEnvelopesSince(const std::string& chatID, int64_t since,
                                         const StringList& types,
                                         const std::string& exceptSender) override;
  Result<bool> HasRawEnvelope(const std::string& chatID, const std::string& envelopeID) override;
  Result<bool> IsEnvelopeDelivered(const std::string& chatID,
                                   const std::string& envelopeID) override;
  // Has no chat parameter, like ListRawEnvelopesAfterSeq. A layer that hides envelopes from that
  // list does not thereby lower this number, so a reader may see a latest sequence whose row it is
  // not given.
  Result<int64_t> LatestSeq() override;
  Result<std::vector<RawEnvelope>> ListRawEnvelopes(const std::string& chatID) override;
  Result<std::vector<RawEnvelope>> NewestOwnEnvelopes(const std::string& chatID,
                                                      int limit) override;
  Result<std::vector<HistoryDay>> HistoryDays(const std::string& chatID) override;
  Error KeepHistoryDaySummary(const std::string& chatID, int64_t day, int64_t gen,
                              const std::string& summary) override;
  Result<std::vector<RawEnvelope>> HistoryOfDay(const std::string& chatID, int64_t day,
                                                bool texts) override;
  Result<std::vector<RawEnvelope>> HistoryFrom(const std::string& chatID, int64_t fromTS,
                                               int limit) override;
  // A layer that drops rows from this batch should keep in mind that a caller may continue from
  // the seq of the last row it received. If a whole batch is dropped, the caller gets no row to
  // advance from.
  Result<std::vector<RawEnvelope>> ListRawEnvelopesAfterSeq(int64_t seq, int limit) override;
  Result<EnvelopePage> ListRawEnvelopesBefore(const std::string& chatID,
                                              const std::string& anchorID, int limit) override;
  Result<std::vector<RawEnvelope>> ListRawEnvelopesOfTypes(const std::string& chatID,
                                                           const StringList& types) override;
  // Delivery state can be changed through several methods of this group: the mark, reset and
  // save-delivered calls. A layer that keeps its own view of undelivered envelopes must follow all
  // of them to stay in step.
  Result<std::vector<RawEnvelope>> ListUndelivered(const std::string& chatID,
                                                   const StringList& types) override;
  Result<std::map<std::string, int64_t>> NewestTimesOfTypesBy(const std::string& chatID,
                                                              const std::string& sender,
                                                              const StringList& types) override;
  // The same two string IDs, chat first and envelope second, are used across the delivery methods.
  // An envelope is addressed by both together, so an override that caches by envelope ID alone
  // would mix up equal IDs from different chats.
  Error MarkEnvelopeDelivered(const std::string& chatID, const std::string& envelopeID) override;
  Error MarkEnvelopeRejected(const std::string& chatID, const std::string& envelopeID,
                             const std::string& reason) override;
  Result<std::vector<MembershipEnvelope>> MembershipEnvelopes(const std::string& chatID) override;
  Result<std::optional<RawEnvelope>> RawEnvelopeByID(const std::string& chatID,
                                                     const std::string& envelopeID) override;
  Result<std::optional<RawEnvelope>> AnyEnvelopeByID(const std::string& chatID,
                                                     const std::string& envelopeID) override;
  Error ResetDelivered(const std::string& chatID) override;
  Result<int64_t> ResetRejected(const std::string& chatID) override;
  Result<int64_t> ResetRejectedByRight(const std::string& chatID) override;
  // Returns a plain Error, so unlike the two save methods below it can report failure but not a
  // yes or no about what happened.
  Error SaveRawEnvelope(const RawEnvelope& env) override;
  // Passed down whole, so that the store below answers with its one
  // statement. A layer that changes SaveRawEnvelope must change this too
  // (Store::SaveRawEnvelopeDelivered writes through its own SaveRawEnvelope).
  Result<bool> SaveRawEnvelopeDelivered(const RawEnvelope& env) override;
  // The same holds for these two.
  Result<bool> SaveNewEnvelopeDelivered(const RawEnvelope& env) override;
  Error MarkEnvelopeUndelivered(const std::string& chatID, const std::string& envelopeID) override;
  Error DropUnreadEnvelope(const std::string& chatID, const std::string& envelopeID) override;

  // TimelineStore
  Error DropTimeline(const std::string& chatID) override;
  Error MarkTimelineRelayed(const std::string& chatID, const std::string& eventID,
                            int64_t relayedAtMicros) override;
  Error PutReceipt(const Receipt& r) override;
  Error PutTimelineEvent(const TimelineEvent& ev) override;
  // Receipts are asked for by a list of message IDs in one call. A layer that needs to add its own
  // should extend the returned vector, since the ones from below arrive in the same Result.
  Result<std::vector<Receipt>> ReceiptsFor(const std::string& chatID,
                                           const StringList& messageIDs) override;
  // Several of the reads in this group return TimelineEvent rows, and each is forwarded on its
  // own. A layer that edits or hides events must override every read that its callers use;
  // changing this window alone leaves the tail, the lookups by ID and the other lists as they
  // were.
  Result<std::vector<TimelineEvent>> TimelineAround(const std::string& chatID, int64_t pos,
                                                    const std::string& eventID, int before,
                                                    int after) override;
  Result<StringList> TimelineBlindIDs(const std::string& chatID) override;
  Result<std::vector<TimelineEvent>> TimelineByIDs(const std::string& chatID,
                                                   const StringList& eventIDs) override;
  Result<std::vector<TimelineEvent>> TimelineByRefs(const std::string& chatID,
                                                    const StringList& refIDs) override;
  Result<std::vector<TimelineEvent>> TimelineByTargets(const std::string& chatID,
                                                       const StringList& targets,
                                                       const StringList& types) override;
  Result<std::vector<TimelineEvent>> TimelineByTypes(const std::string& chatID,
                                                     const StringList& types) override;
  // Returns a number rather than rows, so an override that excludes certain events cannot correct
  // the result afterwards without a further query. It has to change the arguments or count the
  // rows itself.
  Result<int64_t> TimelineCountSince(const std::string& chatID, int64_t pos,
                                     const StringList& types,
                                     const std::string& exceptSender) override;
  Result<WindowEdges> TimelineEdges(const std::string& chatID, int64_t firstPos, int64_t lastPos,
                                    const std::string& firstID, const std::string& lastID) override;
  Result<TimelineMark> TimelineMarkOf(const std::string& chatID) override;
  Result<std::map<std::string, std::string>> TimelinePayloads(const std::string& chatID,
                                                              const StringList& eventIDs) override;
  // Returns a TimelinePoint for a time, while TimelinePosOf returns a bare position for an event
  // ID. In both, an empty optional is a successful answer, so an override must not turn it into an
  // error.
  Result<std::optional<TimelinePoint>> TimelinePosAtTS(const std::string& chatID,
                                                       int64_t tsMicros) override;
  Result<std::optional<int64_t>> TimelinePosOf(const std::string& chatID,
                                               const std::string& eventID) override;
  // sel is const, so a layer that narrows the selection has to copy it, change the copy and pass
  // that down.
  Result<std::vector<TimelineEvent>> TimelineRowsNoPayload(const std::string& chatID,
                                                           const TimelineSelect& sel) override;
  // Changes an event already in the timeline, so a layer that caches TimelineEvent rows has to
  // refresh on this call as well as on PutTimelineEvent and MarkTimelineRelayed.
  Error TimelineSetTarget(const std::string& chatID, const std::string& eventID,
                          const std::string& target) override;
  Result<std::vector<TimelineEvent>> TimelineSincePos(const std::string& chatID, int64_t pos,
                                                      const std::string& exceptSender) override;
  Result<std::vector<TimelineEvent>> TimelineTail(const std::string& chatID, int n) override;

  // KeyStore
  Result<std::optional<ChatKey>> GetCurrentChatKey(const std::string& chatID,
                                                   const ChatKeyType& type) override;
  Result<std::vector<ChatKey>> ListChatKeys(const std::string& chatID,
                                            const ChatKeyType& type) override;
  // Takes the key whole, with no chat or type argument beside it. An override that treats key
  // types differently has to read the type from key, whereas both reads above receive it as a
  // parameter.
  Error SaveChatKey(const ChatKey& key) override;

  // IntroductionStore
  Result<std::optional<std::string>> GetHotPub(const std::string& chatID,
                                               const std::string& did) override;
  Result<std::optional<Introduction>> GetIntroduction(const std::string& chatID,
                                                      const std::string& did) override;
  Result<std::vector<Introduction>> ListActiveIntroductions(const std::string& chatID) override;
  Result<std::vector<Introduction>> ListIntroductions(const std::string& chatID) override;
  // Takes the whole chat, while MembershipEventsOf also takes a did. The narrower call is not
  // derived from this one, so an override of one does not carry over to the other.
  Result<std::vector<MembershipEvent>> ListMembershipEvents(const std::string& chatID) override;
  Result<std::vector<MembershipEvent>> MembershipEventsOf(const std::string& chatID,
                                                          const std::string& did) override;
  Error MarkIntroductionFormer(const std::string& chatID, const std::string& did, Time leftAt,
                               const std::string& reason, const std::string& removedBy) override;
  Error SaveMembershipEvent(const MembershipEvent& ev) override;
  Error UpsertIntroduction(const Introduction& seat) override;

  // ConfigStore
  Result<std::optional<std::string>> GetConfig(const std::string& key) override;
  // A layer that caches configuration must update its cache here, and should do so after the call
  // to inner_ has succeeded. Updating first would leave the cache holding a value that the store
  // refused.
  Error SetConfig(const std::string& key, const std::string& value) override;

  // Quarantine
  Result<int64_t> CountQuarantine(const std::string& chatID, const std::string& senderDID) override;
  Result<bool> DropQuarantine(const std::string& chatID, const std::string& envelopeID) override;
  // Holding an entry takes the whole QuarantineEntry, while the later steps of counting, noting an
  // attempt and dropping work from IDs. An override that changes those IDs on the way in must
  // apply the same change in the other methods.
  Error HoldEnvelope(const QuarantineEntry& entry) override;
  Result<std::vector<QuarantineEntry>> ListQuarantine(const std::string& chatID) override;
  Error NoteQuarantineAttempt(const std::string& chatID, const std::string& envelopeID,
                              Time at) override;
  Result<std::vector<QuarantineEntry>> OldestQuarantine(const std::string& chatID,
                                                        const std::string& senderDID,
                                                        int limit) override;
  // Returns a plain list of strings with no counts, so a layer that hides entries in
  // ListQuarantine may still have their chat listed here unless it overrides both.
  Result<StringList> QuarantineChats() override;

  // Collections
  Result<std::vector<CollectionRecord>> ChatCollectionRecords(const std::string& chatID) override;
  Result<std::vector<CollectionDeclaration>> CollectionDeclarations(
      const std::string& chatID) override;
  Result<std::vector<CollectionRecord>> CollectionRecords(const std::string& chatID,
                                                          const std::string& owner,
                                                          const std::string& name) override;
  Result<std::vector<CollectionRecord>> CollectionRecordsByIDs(const std::string& chatID,
                                                               const StringList& ids) override;
  Result<std::vector<CollectionValue>> CollectionValues(const std::string& chatID,
                                                        const std::string& owner,
                                                        const std::string& name) override;
  Error DeleteCollectionRecords(const std::string& chatID, const StringList& ids) override;
  Error DeleteCollectionValue(const std::string& chatID, const std::string& owner,
                              const std::string& name, const std::string& key) override;
  // Removes by time rather than by key, so a layer that caches collection values cannot drop
  // entries by key alone on this call; it has to compare times or discard what it holds for that
  // owner and name.
  Error DeleteCollectionValuesBefore(const std::string& chatID, const std::string& owner,
                                     const std::string& name, int64_t ts) override;
  Error PutCollectionDeclaration(const CollectionDeclaration& d) override;
  Error PutCollectionRecord(const CollectionRecord& r) override;
  Error PutCollectionValue(const CollectionValue& v) override;
  Result<std::vector<CollectionRecord>> CollectionKeyRecords(const std::string& chatID,
                                                             const std::string& owner,
                                                             const std::string& name,
                                                             const std::string& key) override;
  Result<std::vector<CollectionRecord>> CollectionChunkRecords(const std::string& chatID,
                                                               const std::string& owner,
                                                               const std::string& name,
                                                               int64_t chunk) override;
  Result<std::vector<CollectionRecord>> ChatCollectionRecordHeads(
      const std::string& chatID) override;
  Result<std::optional<CollectionValue>> GetCollectionValue(const std::string& chatID,
                                                            const std::string& owner,
                                                            const std::string& name,
                                                            const std::string& key) override;
  // A layer that changes the result of CollectionDeclarations has to think of this mark too: a
  // caller that compares marks to decide whether to reload would not notice a change made only in
  // the layer.
  Result<std::pair<int64_t, std::string>> CollectionDeclarationsMark(
      const std::string& chatID) override;
  // first and second of the result are both int64_t. An override that adds figures of its own must
  // add them to the matching half, since a swap would not be caught at compile time.
  Result<std::pair<int64_t, int64_t>> TrimWaitingCollectionRecords(const std::string& chatID,
                                                                   const std::string& author,
                                                                   int64_t bound,
                                                                   int64_t keep) override;

  // Files and chunks
  Result<std::optional<std::string>> GetBlobChunk(const std::string& chunkID) override;
  Result<std::optional<FileRecord>> GetFile(const std::string& fileID) override;
  // Answers for many chunks in one call. An override that serves some chunks itself can ask below
  // for the remaining IDs and merge both sets into one map.
  Result<std::map<std::string, bool>> HasBlobChunks(const StringList& chunkIDs) override;
  Result<std::vector<FileRecord>> ListFiles(const std::string& chatID) override;
  // Takes the deletion time as a number from the caller, unlike the two marks after it, which
  // carry the file ID alone.
  Error MarkFileDeleted(const std::string& fileID, int64_t deletedTS) override;
  Error MarkFileDownloaded(const std::string& fileID) override;
  Error MarkFileBroken(const std::string& fileID) override;
  Error SaveBlobChunk(const std::string& chunkID, const std::string& data) override;
  Error SaveFile(const FileRecord& f) override;

 protected:
  // The pointer is const but the store behind it is not: a layer cannot be pointed at another
  // store after construction, yet it can forward writes. It is protected so that overrides can
  // call the level below. There is no null check on the way, so the constructor argument must
  // point to a live store.
  Store* const inner_;
};

}  // namespace vox::storage
