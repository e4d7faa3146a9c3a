/*
 * Relays store calls one level down: apart from the namespace lines, the code here is a run of
 * method bodies that each make one call to the same-named method on inner_ and return its answer.
 * Arguments go down in the order they came, and no body checks, logs, locks, caches or retries, so
 * errors and ordering are those of the wrapped store. The calls are virtual, so when inner_ is
 * itself a layer, its overrides run next and the call goes on until a real store answers. The one
 * piece of shared state is the inner_ pointer, which must be valid before the first call.
 */
#include "storage/forwarding_store.h"

namespace vox::storage {

// Both sides have the same return type, so the Result is built straight in the caller's storage
// (C++17 elision). A large map or vector is therefore not copied again for each layer it passes
// through.
Result<std::map<std::string, ChatJournalMark>> ForwardingStore::ChatJournalMarks() {
  return inner_->ChatJournalMarks();
}

Result<std::map<std::string, ChatState>> ForwardingStore::ChatStates() {
  return inner_->ChatStates();
}

// Nothing is cleaned up in the layer itself. A derived layer that keeps its own data per chat has
// to override this, and likewise RetireChat, EraseChatBefore and DropTimeline, or its data
// outlives what the store below has removed.
Error ForwardingStore::DeleteChat(const std::string& chatID) { return inner_->DeleteChat(chatID); }

// erased is the caller's own object, handed down by reference. It is neither reset before the call
// nor touched after it, so what it holds when an Error comes back is decided by the wrapped store.
Error ForwardingStore::EraseChatBefore(const std::string& chatID, int64_t cutMicros,
                                       Erased& erased) {
  return inner_->EraseChatBefore(chatID, cutMicros, erased);
}

// Three outcomes pass through unmerged: a failed Result, a good Result with an empty optional, and
// a good Result with a Chat. Callers must test for the error first, because an empty optional is
// not a failure.
Result<std::optional<Chat>> ForwardingStore::GetChat(const std::string& chatID) {
  return inner_->GetChat(chatID);
}

Result<std::optional<Chat>> ForwardingStore::GetOwnerChat() { return inner_->GetOwnerChat(); }

Result<std::optional<ChatParticipation>> ForwardingStore::GetParticipation(
    const std::string& chatID) {
  return inner_->GetParticipation(chatID);
}

Result<std::vector<Chat>> ForwardingStore::ListChats() { return inner_->ListChats(); }

// There is no separate chat argument as in SetChatRead, so a layer that treats some chats
// differently has to look inside state.
Error ForwardingStore::PutChatState(const ChatState& state) { return inner_->PutChatState(state); }

// keep goes down by reference and is not called here. It runs inside the wrapped store's call, so
// whatever it captures must stay alive until RetireChat returns; this layer holds no copy of it
// afterwards.
Error ForwardingStore::RetireChat(const std::string& chatID,
                                  const std::function<bool(const std::string& eventType)>& keep) {
  return inner_->RetireChat(chatID, keep);
}

// The new mark is not compared with an earlier one. If a caller sends 50 and then 40, both calls
// go down in that order, and whether 40 replaces 50 is up to the wrapped store.
Error ForwardingStore::SetChatRead(const std::string& chatID, int64_t mark) {
  return inner_->SetChatRead(chatID, mark);
}

Error ForwardingStore::SetParticipation(const std::string& chatID, const ChatParticipation& p) {
  return inner_->SetParticipation(chatID, p);
}

Error ForwardingStore::UpsertChat(const Chat& chat) { return inner_->UpsertChat(chat); }

Result<LogMark> ForwardingStore::ChatLogMark(const std::string& chatID) {
  return inner_->ChatLogMark(chatID);
}

// The count is asked for directly and is not the size of ListRawEnvelopes. A layer that hides rows
// from the list must adjust this too: with 10 stored envelopes and 2 hidden, the list would give 8
// while this still answers 10.
Result<int64_t> ForwardingStore::CountRawEnvelopes(const std::string& chatID) {
  return inner_->CountRawEnvelopes(chatID);
}

// An empty types list or an empty exceptSender gets no special treatment here; both reach the
// wrapped store as they are, and it gives them their meaning.
Result<int64_t> ForwardingStore::CountRawEnvelopesSince(const std::string& chatID, int64_t since,
                                                        const StringList& types,
                                                        const std::string& exceptSender) {
  return inner_->CountRawEnvelopesSince(chatID, since, types, exceptSender);
}

// This goes to the store's own check and does not go through RawEnvelopeByID, so a layer that
// changes which envelopes can be found by ID has to override both to keep the answers in step.
Result<bool> ForwardingStore::HasRawEnvelope(const std::string& chatID,
                                             const std::string& envelopeID) {
  return inner_->HasRawEnvelope(chatID, envelopeID);
}

// The bool can only be read once the Result is known to be good. Taking a failed lookup for "not
// delivered" could make a caller process the same envelope twice.
Result<bool> ForwardingStore::IsEnvelopeDelivered(const std::string& chatID,
                                                  const std::string& envelopeID) {
  return inner_->IsEnvelopeDelivered(chatID, envelopeID);
}

// The number is fetched anew on each call and not remembered here, so it can be out of date as
// soon as another writer adds to the log.
Result<int64_t> ForwardingStore::LatestSeq() { return inner_->LatestSeq(); }

Result<std::vector<RawEnvelope>> ForwardingStore::ListRawEnvelopes(const std::string& chatID) {
  return inner_->ListRawEnvelopes(chatID);
}

// limit is not clamped. Zero or a negative number reaches the wrapped store unchanged, as it does
// in the other methods here that take a limit.
Result<std::vector<RawEnvelope>> ForwardingStore::NewestOwnEnvelopes(const std::string& chatID,
                                                                    int limit) {
  return inner_->NewestOwnEnvelopes(chatID, limit);
}

Result<std::vector<HistoryDay>> ForwardingStore::HistoryDays(const std::string& chatID) {
  return inner_->HistoryDays(chatID);
}

// day and gen are both int64_t and stand side by side, so swapping them would still compile. Keep
// them in this order when editing the call.
Error ForwardingStore::KeepHistoryDaySummary(const std::string& chatID, int64_t day, int64_t gen,
                                             const std::string& summary) {
  return inner_->KeepHistoryDaySummary(chatID, day, gen, summary);
}

// texts travels as a bare bool next to an int64_t, and C++ converts silently between the two.
// Swapping day and texts would compile and turn any nonzero day into true.
Result<std::vector<RawEnvelope>> ForwardingStore::HistoryOfDay(const std::string& chatID,
                                                               int64_t day, bool texts) {
  return inner_->HistoryOfDay(chatID, day, texts);
}

Result<std::vector<RawEnvelope>> ForwardingStore::HistoryFrom(const std::string& chatID,
                                                              int64_t fromTS, int limit) {
  return inner_->HistoryFrom(chatID, fromTS, limit);
}

// There is no chat argument, so a layer that filters by chat must inspect the returned rows.
// Filtering happens after limit was applied below: of 100 rows asked for and 30 dropped, 70 come
// back, and a caller that takes a short batch as the end of the log would stop too early.
Result<std::vector<RawEnvelope>> ForwardingStore::ListRawEnvelopesAfterSeq(int64_t seq, int limit) {
  return inner_->ListRawEnvelopesAfterSeq(seq, limit);
}

// Paging keeps no cursor in this layer. The position is carried wholly by anchorID, so each page
// is an independent call and several callers can page through the same chat without disturbing
// each other here.
Result<EnvelopePage> ForwardingStore::ListRawEnvelopesBefore(const std::string& chatID,
                                                             const std::string& anchorID,
                                                             int limit) {
  return inner_->ListRawEnvelopesBefore(chatID, anchorID, limit);
}

Result<std::vector<RawEnvelope>> ForwardingStore::ListRawEnvelopesOfTypes(const std::string& chatID,
                                                                          const StringList& types) {
  return inner_->ListRawEnvelopesOfTypes(chatID, types);
}

// The map comes back as the store built it. No entry is added for a requested type that has no
// result, so callers should use find and not assume a key for each entry in types.
Result<std::map<std::string, int64_t>> ForwardingStore::NewestTimesOfTypesBy(
    const std::string& chatID, const std::string& sender, const StringList& types) {
  return inner_->NewestTimesOfTypesBy(chatID, sender, types);
}

Result<std::vector<RawEnvelope>> ForwardingStore::ListUndelivered(const std::string& chatID,
                                                                  const StringList& types) {
  return inner_->ListUndelivered(chatID, types);
}

// A layer that overrides this to watch deliveries does not see the ones made through
// SaveRawEnvelopeDelivered or SaveNewEnvelopeDelivered. Those are forwarded on their own and do
// not come back up through this method.
Error ForwardingStore::MarkEnvelopeDelivered(const std::string& chatID,
                                             const std::string& envelopeID) {
  return inner_->MarkEnvelopeDelivered(chatID, envelopeID);
}

// All three arguments are strings, so the compiler cannot catch a mix-up between envelopeID and
// reason.
Error ForwardingStore::MarkEnvelopeRejected(const std::string& chatID,
                                            const std::string& envelopeID,
                                            const std::string& reason) {
  return inner_->MarkEnvelopeRejected(chatID, envelopeID, reason);
}

Result<std::vector<MembershipEnvelope>> ForwardingStore::MembershipEnvelopes(
    const std::string& chatID) {
  return inner_->MembershipEnvelopes(chatID);
}

// AnyEnvelopeByID below has the same parameters and return type. Pointing either one at the
// other's counterpart would compile, so check the name after the arrow whenever these bodies are
// edited.
Result<std::optional<RawEnvelope>> ForwardingStore::RawEnvelopeByID(const std::string& chatID,
                                                                    const std::string& envelopeID) {
  return inner_->RawEnvelopeByID(chatID, envelopeID);
}

Result<std::optional<RawEnvelope>> ForwardingStore::AnyEnvelopeByID(const std::string& chatID,
                                                                    const std::string& envelopeID) {
  return inner_->AnyEnvelopeByID(chatID, envelopeID);
}

Error ForwardingStore::ResetDelivered(const std::string& chatID) {
  return inner_->ResetDelivered(chatID);
}

// The int64_t result is handed back untouched, and so is that of ResetRejectedByRight. The two
// share one signature but reach different operations below, and ResetDelivered differs from both
// in reporting no number.
Result<int64_t> ForwardingStore::ResetRejected(const std::string& chatID) {
  return inner_->ResetRejected(chatID);
}

Result<int64_t> ForwardingStore::ResetRejectedByRight(const std::string& chatID) {
  return inner_->ResetRejectedByRight(chatID);
}

// Overriding this method alone does not catch all writes of envelopes. The two Delivered variants
// that follow go straight to inner_ and do not pass through here.
Error ForwardingStore::SaveRawEnvelope(const RawEnvelope& env) {
  return inner_->SaveRawEnvelope(env);
}

Result<bool> ForwardingStore::SaveRawEnvelopeDelivered(const RawEnvelope& env) {
  return inner_->SaveRawEnvelopeDelivered(env);
}

// The bool is the wrapped store's answer and is separate from failure: a good Result holding false
// is a completed call, while a failed Result holds no answer at all.
Result<bool> ForwardingStore::SaveNewEnvelopeDelivered(const RawEnvelope& env) {
  return inner_->SaveNewEnvelopeDelivered(env);
}

Error ForwardingStore::MarkEnvelopeUndelivered(const std::string& chatID,
                                               const std::string& envelopeID) {
  return inner_->MarkEnvelopeUndelivered(chatID, envelopeID);
}

Error ForwardingStore::DropUnreadEnvelope(const std::string& chatID,
                                          const std::string& envelopeID) {
  return inner_->DropUnreadEnvelope(chatID, envelopeID);
}

Error ForwardingStore::DropTimeline(const std::string& chatID) {
  return inner_->DropTimeline(chatID);
}

// The time comes from the caller and no clock is read here, so repeating the call with the same
// arguments sends the same timestamp down again.
Error ForwardingStore::MarkTimelineRelayed(const std::string& chatID, const std::string& eventID,
                                           int64_t relayedAtMicros) {
  return inner_->MarkTimelineRelayed(chatID, eventID, relayedAtMicros);
}

Error ForwardingStore::PutReceipt(const Receipt& r) { return inner_->PutReceipt(r); }

// Writing a timeline event and saving a raw envelope are separate calls, and nothing here ties
// them together. If the second of two such writes fails, this layer does not undo the first.
Error ForwardingStore::PutTimelineEvent(const TimelineEvent& ev) {
  return inner_->PutTimelineEvent(ev);
}

Result<std::vector<Receipt>> ForwardingStore::ReceiptsFor(const std::string& chatID,
                                                          const StringList& messageIDs) {
  return inner_->ReceiptsFor(chatID, messageIDs);
}

// before and after are both int and differ only by position: with before 5 and after 20, a swap
// would ask for 20 and 5 without any compile error.
Result<std::vector<TimelineEvent>> ForwardingStore::TimelineAround(const std::string& chatID,
                                                                   int64_t pos,
                                                                   const std::string& eventID,
                                                                   int before, int after) {
  return inner_->TimelineAround(chatID, pos, eventID, before, after);
}

Result<StringList> ForwardingStore::TimelineBlindIDs(const std::string& chatID) {
  return inner_->TimelineBlindIDs(chatID);
}

// The list is not matched against eventIDs here. A caller should pair rows with requests by ID
// rather than by index, since this layer does not fill gaps or restore the order asked for.
Result<std::vector<TimelineEvent>> ForwardingStore::TimelineByIDs(const std::string& chatID,
                                                                  const StringList& eventIDs) {
  return inner_->TimelineByIDs(chatID, eventIDs);
}

Result<std::vector<TimelineEvent>> ForwardingStore::TimelineByRefs(const std::string& chatID,
                                                                   const StringList& refIDs) {
  return inner_->TimelineByRefs(chatID, refIDs);
}

// targets and types have the same StringList type, so their order is held by this line alone. The
// sibling TimelineByTypes takes only the second of them.
Result<std::vector<TimelineEvent>> ForwardingStore::TimelineByTargets(const std::string& chatID,
                                                                      const StringList& targets,
                                                                      const StringList& types) {
  return inner_->TimelineByTargets(chatID, targets, types);
}

Result<std::vector<TimelineEvent>> ForwardingStore::TimelineByTypes(const std::string& chatID,
                                                                    const StringList& types) {
  return inner_->TimelineByTypes(chatID, types);
}

// This shares its pos and exceptSender arguments with TimelineSincePos but is answered separately.
// A layer that hides events from one has to treat the other alike, or a count will disagree with
// the rows shown.
Result<int64_t> ForwardingStore::TimelineCountSince(const std::string& chatID, int64_t pos,
                                                    const StringList& types,
                                                    const std::string& exceptSender) {
  return inner_->TimelineCountSince(chatID, pos, types, exceptSender);
}

// The two positions come first and the two IDs after them, not position and ID in pairs. An event
// "a" at 10 and an event "b" at 20 are passed as 10, 20, "a", "b".
Result<WindowEdges> ForwardingStore::TimelineEdges(const std::string& chatID, int64_t firstPos,
                                                   int64_t lastPos, const std::string& firstID,
                                                   const std::string& lastID) {
  return inner_->TimelineEdges(chatID, firstPos, lastPos, firstID, lastID);
}

Result<TimelineMark> ForwardingStore::TimelineMarkOf(const std::string& chatID) {
  return inner_->TimelineMarkOf(chatID);
}

// Payloads leave the store here as plain strings, outside any TimelineEvent. A layer that rewrites
// payloads in the event lists must do the same in this map, or the two routes will give different
// text.
Result<std::map<std::string, std::string>> ForwardingStore::TimelinePayloads(
    const std::string& chatID, const StringList& eventIDs) {
  return inner_->TimelinePayloads(chatID, eventIDs);
}

Result<std::optional<TimelinePoint>> ForwardingStore::TimelinePosAtTS(const std::string& chatID,
                                                                      int64_t tsMicros) {
  return inner_->TimelinePosAtTS(chatID, tsMicros);
}

// Test the optional for presence and not its number: a position of 0 is a value and differs from
// an empty optional, which means that no position was returned.
Result<std::optional<int64_t>> ForwardingStore::TimelinePosOf(const std::string& chatID,
                                                              const std::string& eventID) {
  return inner_->TimelinePosOf(chatID, eventID);
}

Result<std::vector<TimelineEvent>> ForwardingStore::TimelineRowsNoPayload(
    const std::string& chatID, const TimelineSelect& sel) {
  return inner_->TimelineRowsNoPayload(chatID, sel);
}

Error ForwardingStore::TimelineSetTarget(const std::string& chatID, const std::string& eventID,
                                         const std::string& target) {
  return inner_->TimelineSetTarget(chatID, eventID, target);
}

Result<std::vector<TimelineEvent>> ForwardingStore::TimelineSincePos(
    const std::string& chatID, int64_t pos, const std::string& exceptSender) {
  return inner_->TimelineSincePos(chatID, pos, exceptSender);
}

// n goes down as given, so this layer sets no upper bound on how many events may come back.
Result<std::vector<TimelineEvent>> ForwardingStore::TimelineTail(const std::string& chatID, int n) {
  return inner_->TimelineTail(chatID, n);
}

// The key found below is returned as it is. A layer that transforms keys in SaveChatKey must
// reverse that both here and in ListChatKeys, since the two reads are forwarded independently.
Result<std::optional<ChatKey>> ForwardingStore::GetCurrentChatKey(const std::string& chatID,
                                                                  const ChatKeyType& type) {
  return inner_->GetCurrentChatKey(chatID, type);
}

Result<std::vector<ChatKey>> ForwardingStore::ListChatKeys(const std::string& chatID,
                                                           const ChatKeyType& type) {
  return inner_->ListChatKeys(chatID, type);
}

Error ForwardingStore::SaveChatKey(const ChatKey& key) { return inner_->SaveChatKey(key); }

Result<std::optional<std::string>> ForwardingStore::GetHotPub(const std::string& chatID,
                                                              const std::string& did) {
  return inner_->GetHotPub(chatID, did);
}

Result<std::optional<Introduction>> ForwardingStore::GetIntroduction(const std::string& chatID,
                                                                     const std::string& did) {
  return inner_->GetIntroduction(chatID, did);
}

// The active subset is chosen below and not by filtering ListIntroductions here, so changing the
// result of one method leaves the other as it was.
Result<std::vector<Introduction>> ForwardingStore::ListActiveIntroductions(
    const std::string& chatID) {
  return inner_->ListActiveIntroductions(chatID);
}

Result<std::vector<Introduction>> ForwardingStore::ListIntroductions(const std::string& chatID) {
  return inner_->ListIntroductions(chatID);
}

Result<std::vector<MembershipEvent>> ForwardingStore::ListMembershipEvents(
    const std::string& chatID) {
  return inner_->ListMembershipEvents(chatID);
}

Result<std::vector<MembershipEvent>> ForwardingStore::MembershipEventsOf(const std::string& chatID,
                                                                         const std::string& did) {
  return inner_->MembershipEventsOf(chatID, did);
}

// leftAt is supplied by the caller, and reason and removedBy are neighbouring strings that would
// compile if swapped. No membership event is written here as a side step; that takes its own
// SaveMembershipEvent call.
Error ForwardingStore::MarkIntroductionFormer(const std::string& chatID, const std::string& did,
                                              Time leftAt, const std::string& reason,
                                              const std::string& removedBy) {
  return inner_->MarkIntroductionFormer(chatID, did, leftAt, reason, removedBy);
}

Error ForwardingStore::SaveMembershipEvent(const MembershipEvent& ev) {
  return inner_->SaveMembershipEvent(ev);
}

Error ForwardingStore::UpsertIntroduction(const Introduction& seat) {
  return inner_->UpsertIntroduction(seat);
}

// A key that is stored with an empty value and a key that is missing can be told apart, since the
// first is an optional holding "" and the second an empty optional. Using value_or("") would merge
// the two.
Result<std::optional<std::string>> ForwardingStore::GetConfig(const std::string& key) {
  return inner_->GetConfig(key);
}

Error ForwardingStore::SetConfig(const std::string& key, const std::string& value) {
  return inner_->SetConfig(key, value);
}

// The chat comes first and the sender second, both as strings. OldestQuarantine uses the same
// order, so a count and a listing for one sender take the same leading arguments.
Result<int64_t> ForwardingStore::CountQuarantine(const std::string& chatID,
                                                 const std::string& senderDID) {
  return inner_->CountQuarantine(chatID, senderDID);
}

// False and a failed Result are different answers and both go up unchanged, so a caller that only
// checks for an error does not learn what the bool says.
Result<bool> ForwardingStore::DropQuarantine(const std::string& chatID,
                                             const std::string& envelopeID) {
  return inner_->DropQuarantine(chatID, envelopeID);
}

Error ForwardingStore::HoldEnvelope(const QuarantineEntry& entry) {
  return inner_->HoldEnvelope(entry);
}

Result<std::vector<QuarantineEntry>> ForwardingStore::ListQuarantine(const std::string& chatID) {
  return inner_->ListQuarantine(chatID);
}

// at is chosen by the caller. The layer keeps no attempt count or retry timer of its own.
Error ForwardingStore::NoteQuarantineAttempt(const std::string& chatID,
                                             const std::string& envelopeID, Time at) {
  return inner_->NoteQuarantineAttempt(chatID, envelopeID, at);
}

Result<std::vector<QuarantineEntry>> ForwardingStore::OldestQuarantine(const std::string& chatID,
                                                                       const std::string& senderDID,
                                                                       int limit) {
  return inner_->OldestQuarantine(chatID, senderDID, limit);
}

Result<StringList> ForwardingStore::QuarantineChats() { return inner_->QuarantineChats(); }

// ChatCollectionRecordHeads has this same signature and forwards to a different operation. The
// shared element type means that the compiler will not tell the two apart.
Result<std::vector<CollectionRecord>> ForwardingStore::ChatCollectionRecords(
    const std::string& chatID) {
  return inner_->ChatCollectionRecords(chatID);
}

Result<std::vector<CollectionDeclaration>> ForwardingStore::CollectionDeclarations(
    const std::string& chatID) {
  return inner_->CollectionDeclarations(chatID);
}

Result<std::vector<CollectionRecord>> ForwardingStore::CollectionRecords(const std::string& chatID,
                                                                         const std::string& owner,
                                                                         const std::string& name) {
  return inner_->CollectionRecords(chatID, owner, name);
}

Result<std::vector<CollectionRecord>> ForwardingStore::CollectionRecordsByIDs(
    const std::string& chatID, const StringList& ids) {
  return inner_->CollectionRecordsByIDs(chatID, ids);
}

// Values and records are separate families with their own reads, writes and deletes. A change made
// through PutCollectionValue is not mirrored into PutCollectionRecord here, nor the other way
// round.
Result<std::vector<CollectionValue>> ForwardingStore::CollectionValues(const std::string& chatID,
                                                                       const std::string& owner,
                                                                       const std::string& name) {
  return inner_->CollectionValues(chatID, owner, name);
}

Error ForwardingStore::DeleteCollectionRecords(const std::string& chatID, const StringList& ids) {
  return inner_->DeleteCollectionRecords(chatID, ids);
}

// Four strings in a row, ordered chat, owner, name, key. GetCollectionValue and
// CollectionKeyRecords use the same order, so a changed order here would address another entry
// than those reads do.
Error ForwardingStore::DeleteCollectionValue(const std::string& chatID, const std::string& owner,
                                             const std::string& name, const std::string& key) {
  return inner_->DeleteCollectionValue(chatID, owner, name, key);
}

// ts is handed down without a unit or range check, and whether a value exactly at ts is removed is
// settled by the wrapped store.
Error ForwardingStore::DeleteCollectionValuesBefore(const std::string& chatID,
                                                    const std::string& owner,
                                                    const std::string& name, int64_t ts) {
  return inner_->DeleteCollectionValuesBefore(chatID, owner, name, ts);
}

Error ForwardingStore::PutCollectionDeclaration(const CollectionDeclaration& d) {
  return inner_->PutCollectionDeclaration(d);
}

Error ForwardingStore::PutCollectionRecord(const CollectionRecord& r) {
  return inner_->PutCollectionRecord(r);
}

Error ForwardingStore::PutCollectionValue(const CollectionValue& v) {
  return inner_->PutCollectionValue(v);
}

Result<std::vector<CollectionRecord>> ForwardingStore::CollectionKeyRecords(
    const std::string& chatID, const std::string& owner, const std::string& name,
    const std::string& key) {
  return inner_->CollectionKeyRecords(chatID, owner, name, key);
}

// This differs from CollectionKeyRecords only in its last argument, an int64_t chunk in place of a
// string key, so the other three must stay in the same order in both.
Result<std::vector<CollectionRecord>> ForwardingStore::CollectionChunkRecords(
    const std::string& chatID, const std::string& owner, const std::string& name,
    int64_t chunk) {
  return inner_->CollectionChunkRecords(chatID, owner, name, chunk);
}

Result<std::vector<CollectionRecord>> ForwardingStore::ChatCollectionRecordHeads(
    const std::string& chatID) {
  return inner_->ChatCollectionRecordHeads(chatID);
}

Result<std::optional<CollectionValue>> ForwardingStore::GetCollectionValue(
    const std::string& chatID, const std::string& owner, const std::string& name,
    const std::string& key) {
  return inner_->GetCollectionValue(chatID, owner, name, key);
}

Result<std::pair<int64_t, std::string>> ForwardingStore::CollectionDeclarationsMark(
    const std::string& chatID) {
  return inner_->CollectionDeclarationsMark(chatID);
}

// bound and keep are adjacent int64_t values, and so are the two halves of the returned pair.
// Neither the arguments nor first and second are named by the types, so their order must be kept
// exactly.
Result<std::pair<int64_t, int64_t>> ForwardingStore::TrimWaitingCollectionRecords(
    const std::string& chatID, const std::string& author, int64_t bound, int64_t keep) {
  return inner_->TrimWaitingCollectionRecords(chatID, author, bound, keep);
}

Result<std::optional<std::string>> ForwardingStore::GetBlobChunk(const std::string& chunkID) {
  return inner_->GetBlobChunk(chunkID);
}

Result<std::optional<FileRecord>> ForwardingStore::GetFile(const std::string& fileID) {
  return inner_->GetFile(fileID);
}

// The map is not completed for IDs that the store left out. Reading it with operator[] would
// insert a missing ID as false, so use find where "absent" and "false" must stay distinct.
Result<std::map<std::string, bool>> ForwardingStore::HasBlobChunks(const StringList& chunkIDs) {
  return inner_->HasBlobChunks(chunkIDs);
}

Result<std::vector<FileRecord>> ForwardingStore::ListFiles(const std::string& chatID) {
  return inner_->ListFiles(chatID);
}

Error ForwardingStore::MarkFileDeleted(const std::string& fileID, int64_t deletedTS) {
  return inner_->MarkFileDeleted(fileID, deletedTS);
}

// This and MarkFileBroken have the same signature and record different outcomes, so the name after
// the arrow is what keeps them apart.
Error ForwardingStore::MarkFileDownloaded(const std::string& fileID) {
  return inner_->MarkFileDownloaded(fileID);
}

Error ForwardingStore::MarkFileBroken(const std::string& fileID) {
  return inner_->MarkFileBroken(fileID);
}

// data is a std::string that carries its own length, so chunk bytes with embedded zeros go down
// whole. Nothing here checks that data belongs to chunkID.
Error ForwardingStore::SaveBlobChunk(const std::string& chunkID, const std::string& data) {
  return inner_->SaveBlobChunk(chunkID, data);
}

Error ForwardingStore::SaveFile(const FileRecord& f) { return inner_->SaveFile(f); }

}  // namespace vox::storage
