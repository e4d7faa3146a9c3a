// The operations this layer leaves to the wrapped store.
#include "store/composite.h"

namespace vox::store {

// Hands each call to inner_, the wrapped store, with its arguments unchanged, and gives back the
// answer or error just as it came, without the "store: " prefix this layer puts on failures of its
// own steps. Nothing here touches a chunk file, a chunk link or the chunk guard, and no state is
// kept between calls. On the layer given to a batch function the calls go to the batch's store, so
// they commit or roll back with it. An operation belongs here only while it neither starts nor
// ends a file's use of a chunk; one that does needs the pinning or clean-up of the chunk
// operations.
Result<std::map<std::string, storage::ChatJournalMark>> Composite::ChatJournalMarks() {
  return inner_->ChatJournalMarks();
}

Result<std::map<std::string, storage::ChatState>> Composite::ChatStates() {
  return inner_->ChatStates();
}

// There are three outcomes to tell apart: a failed Result, a good Result holding an empty
// optional, and a chat. The layer does not turn a missing chat into an error, so callers check
// ok() first and the optional after it.
Result<std::optional<storage::Chat>> Composite::GetChat(const std::string& chatID) {
  return inner_->GetChat(chatID);
}

Result<std::optional<storage::Chat>> Composite::GetOwnerChat() {
  return inner_->GetOwnerChat();
}

Result<std::optional<storage::ChatParticipation>> Composite::GetParticipation(const std::string& chatID) {
  return inner_->GetParticipation(chatID);
}

// A failed listing has to arrive as a failure and not as an empty vector: whoever looks for the
// remaining users of a chunk would read "no chats" as "no users" and let go of chunks still
// needed.
Result<std::vector<storage::Chat>> Composite::ListChats() {
  return inner_->ListChats();
}

Error Composite::PutChatState(const storage::ChatState& state) {
  return inner_->PutChatState(state);
}

Error Composite::SetChatRead(const std::string& chatID, int64_t mark) {
  return inner_->SetChatRead(chatID, mark);
}

Error Composite::SetParticipation(const std::string& chatID, const storage::ChatParticipation& p) {
  return inner_->SetParticipation(chatID, p);
}

// No chunk is linked here. A file record may be saved before its chat has a row, or without one
// ever coming, so the link is made by SaveFile from the record's own ChatID and does not wait for
// this call.
Error Composite::UpsertChat(const storage::Chat& chat) {
  return inner_->UpsertChat(chat);
}

Result<storage::LogMark> Composite::ChatLogMark(const std::string& chatID) {
  return inner_->ChatLogMark(chatID);
}

Result<int64_t> Composite::CountRawEnvelopes(const std::string& chatID) {
  return inner_->CountRawEnvelopes(chatID);
}

// The two strings stand at opposite ends of the list and have the same type, so swapping chatID
// and exceptSender would still compile. The same goes for TimelineCountSince.
Result<int64_t> Composite::CountRawEnvelopesSince(const std::string& chatID, int64_t since, const storage::StringList& types, const std::string& exceptSender) {
  return inner_->CountRawEnvelopesSince(chatID, since, types, exceptSender);
}

Result<bool> Composite::HasRawEnvelope(const std::string& envelopeID) {
  return inner_->HasRawEnvelope(envelopeID);
}

Result<bool> Composite::IsEnvelopeDelivered(const std::string& envelopeID) {
  return inner_->IsEnvelopeDelivered(envelopeID);
}

Result<int64_t> Composite::LatestSeq() {
  return inner_->LatestSeq();
}

Result<std::vector<storage::RawEnvelope>> Composite::ListRawEnvelopes(const std::string& chatID) {
  return inner_->ListRawEnvelopes(chatID);
}

// Takes no chat, unlike the listings around it, and goes by the same kind of number as LatestSeq.
// The limit is not clamped here: 0 or a negative value reaches the wrapped store as it is.
Result<std::vector<storage::RawEnvelope>> Composite::ListRawEnvelopesAfterSeq(int64_t seq, int limit) {
  return inner_->ListRawEnvelopesAfterSeq(seq, limit);
}

// Pages by an envelope id and not by a number, so the anchor cannot be exchanged for the seq that
// ListRawEnvelopesAfterSeq takes.
Result<storage::EnvelopePage> Composite::ListRawEnvelopesBefore(const std::string& chatID, const std::string& anchorID, int limit) {
  return inner_->ListRawEnvelopesBefore(chatID, anchorID, limit);
}

// An empty types list is passed down as well. This layer does not read it as "all types" or "no
// types", whereas HasBlobChunks answers an empty list itself without asking below.
Result<std::vector<storage::RawEnvelope>> Composite::ListRawEnvelopesOfTypes(const std::string& chatID, const storage::StringList& types) {
  return inner_->ListRawEnvelopesOfTypes(chatID, types);
}

Result<std::vector<storage::RawEnvelope>> Composite::ListUndelivered(const std::string& chatID, const storage::StringList& types) {
  return inner_->ListUndelivered(chatID, types);
}

Error Composite::MarkEnvelopeDelivered(const std::string& envelopeID) {
  return inner_->MarkEnvelopeDelivered(envelopeID);
}

Error Composite::MarkEnvelopeRejected(const std::string& envelopeID, const std::string& reason) {
  return inner_->MarkEnvelopeRejected(envelopeID, reason);
}

Result<std::vector<storage::MembershipEnvelope>> Composite::MembershipEnvelopes(const std::string& chatID) {
  return inner_->MembershipEnvelopes(chatID);
}

Result<std::optional<storage::RawEnvelope>> Composite::RawEnvelopeByID(const std::string& envelopeID) {
  return inner_->RawEnvelopeByID(envelopeID);
}

Error Composite::ResetDelivered(const std::string& chatID) {
  return inner_->ResetDelivered(chatID);
}

// Gives a count where ResetDelivered gives only an Error, so a good Result holding 0 is a success
// and must not be taken for a failure.
Result<int64_t> Composite::ResetRejected(const std::string& chatID) {
  return inner_->ResetRejected(chatID);
}

// Saving an envelope pins and links no chunk, whatever the envelope speaks of. A chunk counts as
// used only through a file record, which has to go through SaveFile.
Error Composite::SaveRawEnvelope(const storage::RawEnvelope& env) {
  return inner_->SaveRawEnvelope(env);
}

// Sets off no chunk clean-up, unlike DeleteChat, RetireChat and EraseChatBefore: whether a chunk
// is still used is judged by file records, not by timeline events.
Error Composite::DropTimeline(const std::string& chatID) {
  return inner_->DropTimeline(chatID);
}

// The time is a bare integer in microseconds and is not converted on the way. A value in
// milliseconds would compile just as well and be wrong a thousandfold: one second is 1000000 here,
// not 1000.
Error Composite::MarkTimelineRelayed(const std::string& chatID, const std::string& eventID, int64_t relayedAtMicros) {
  return inner_->MarkTimelineRelayed(chatID, eventID, relayedAtMicros);
}

Error Composite::PutReceipt(const storage::Receipt& r) {
  return inner_->PutReceipt(r);
}

Error Composite::PutTimelineEvent(const storage::TimelineEvent& ev) {
  return inner_->PutTimelineEvent(ev);
}

Result<std::vector<storage::Receipt>> Composite::ReceiptsFor(const std::string& chatID, const storage::StringList& messageIDs) {
  return inner_->ReceiptsFor(chatID, messageIDs);
}

// The last two arguments are both int and come in the order before, after. Swapping them compiles
// and would only show as a window leaning to the wrong side.
Result<std::vector<storage::TimelineEvent>> Composite::TimelineAround(const std::string& chatID, int64_t pos, const std::string& eventID, int before, int after) {
  return inner_->TimelineAround(chatID, pos, eventID, before, after);
}

Result<storage::StringList> Composite::TimelineBlindIDs(const std::string& chatID) {
  return inner_->TimelineBlindIDs(chatID);
}

Result<std::vector<storage::TimelineEvent>> Composite::TimelineByIDs(const std::string& chatID, const storage::StringList& eventIDs) {
  return inner_->TimelineByIDs(chatID, eventIDs);
}

Result<std::vector<storage::TimelineEvent>> Composite::TimelineByRefs(const std::string& chatID, const storage::StringList& refIDs) {
  return inner_->TimelineByRefs(chatID, refIDs);
}

// Two lists of the same type follow each other, targets first and types second; the compiler
// cannot notice an exchange.
Result<std::vector<storage::TimelineEvent>> Composite::TimelineByTargets(const std::string& chatID, const storage::StringList& targets, const storage::StringList& types) {
  return inner_->TimelineByTargets(chatID, targets, types);
}

Result<std::vector<storage::TimelineEvent>> Composite::TimelineByTypes(const std::string& chatID, const storage::StringList& types) {
  return inner_->TimelineByTypes(chatID, types);
}

Result<int64_t> Composite::TimelineCountSince(const std::string& chatID, int64_t pos, const storage::StringList& types, const std::string& exceptSender) {
  return inner_->TimelineCountSince(chatID, pos, types, exceptSender);
}

// Both positions come first and both ids after them, not position and id in pairs. The order
// within each pair is first, then last, and it has to stay the same in the call below.
Result<storage::WindowEdges> Composite::TimelineEdges(const std::string& chatID, int64_t firstPos, int64_t lastPos, const std::string& firstID, const std::string& lastID) {
  return inner_->TimelineEdges(chatID, firstPos, lastPos, firstID, lastID);
}

Result<storage::TimelineMark> Composite::TimelineMarkOf(const std::string& chatID) {
  return inner_->TimelineMarkOf(chatID);
}

Result<std::map<std::string, std::string>> Composite::TimelinePayloads(const std::string& chatID, const storage::StringList& eventIDs) {
  return inner_->TimelinePayloads(chatID, eventIDs);
}

Result<std::optional<storage::TimelinePoint>> Composite::TimelinePosAtTS(const std::string& chatID, int64_t tsMicros) {
  return inner_->TimelinePosAtTS(chatID, tsMicros);
}

// An empty optional means there is no position to give, which differs from position 0. Callers
// therefore test has_value() and never compare the number with 0 to learn whether the event was
// found.
Result<std::optional<int64_t>> Composite::TimelinePosOf(const std::string& chatID, const std::string& eventID) {
  return inner_->TimelinePosOf(chatID, eventID);
}

Result<std::vector<storage::TimelineEvent>> Composite::TimelineRowsNoPayload(const std::string& chatID, const storage::TimelineSelect& sel) {
  return inner_->TimelineRowsNoPayload(chatID, sel);
}

Error Composite::TimelineSetTarget(const std::string& chatID, const std::string& eventID, const std::string& target) {
  return inner_->TimelineSetTarget(chatID, eventID, target);
}

Result<std::vector<storage::TimelineEvent>> Composite::TimelineSincePos(const std::string& chatID, int64_t pos, const std::string& exceptSender) {
  return inner_->TimelineSincePos(chatID, pos, exceptSender);
}

Result<std::vector<storage::TimelineEvent>> Composite::TimelineTail(const std::string& chatID, int n) {
  return inner_->TimelineTail(chatID, n);
}

Result<std::optional<storage::ChatKey>> Composite::GetCurrentChatKey(const std::string& chatID, const storage::ChatKeyType& type) {
  return inner_->GetCurrentChatKey(chatID, type);
}

Result<std::vector<storage::ChatKey>> Composite::ListChatKeys(const std::string& chatID, const storage::ChatKeyType& type) {
  return inner_->ListChatKeys(chatID, type);
}

Error Composite::SaveChatKey(const storage::ChatKey& key) {
  return inner_->SaveChatKey(key);
}

Result<std::optional<std::string>> Composite::GetHotPub(const std::string& chatID, const std::string& did) {
  return inner_->GetHotPub(chatID, did);
}

Result<std::optional<storage::Introduction>> Composite::GetIntroduction(const std::string& chatID, const std::string& did) {
  return inner_->GetIntroduction(chatID, did);
}

Result<std::vector<storage::Introduction>> Composite::ListActiveIntroductions(const std::string& chatID) {
  return inner_->ListActiveIntroductions(chatID);
}

Result<std::vector<storage::Introduction>> Composite::ListIntroductions(const std::string& chatID) {
  return inner_->ListIntroductions(chatID);
}

Result<std::vector<storage::MembershipEvent>> Composite::ListMembershipEvents(const std::string& chatID) {
  return inner_->ListMembershipEvents(chatID);
}

// Here the time is a storage::Time and not a bare integer, so its unit is settled by the type. The
// two strings after it, reason and then removedBy, have no such protection and must keep their
// order.
Error Composite::MarkIntroductionFormer(const std::string& chatID, const std::string& did, storage::Time leftAt, const std::string& reason, const std::string& removedBy) {
  return inner_->MarkIntroductionFormer(chatID, did, leftAt, reason, removedBy);
}

Error Composite::SaveMembershipEvent(const storage::MembershipEvent& ev) {
  return inner_->SaveMembershipEvent(ev);
}

Error Composite::UpsertIntroduction(const storage::Introduction& seat) {
  return inner_->UpsertIntroduction(seat);
}

// A key without a value can be told from a key set to an empty string: the first is an empty
// optional, the second an optional holding "". Reading the value takes two steps, through the
// Result and then through the optional.
Result<std::optional<std::string>> Composite::GetConfig(const std::string& key) {
  return inner_->GetConfig(key);
}

Error Composite::SetConfig(const std::string& key, const std::string& value) {
  return inner_->SetConfig(key, value);
}

Result<int64_t> Composite::CountQuarantine(const std::string& chatID, const std::string& senderDID) {
  return inner_->CountQuarantine(chatID, senderDID);
}

// The bool sits inside the Result: ok() says only that the call worked, and the answer itself is
// the value. Testing the Result alone would take a false for a true.
Result<bool> Composite::DropQuarantine(const std::string& envelopeID) {
  return inner_->DropQuarantine(envelopeID);
}

Error Composite::HoldEnvelope(const storage::QuarantineEntry& entry) {
  return inner_->HoldEnvelope(entry);
}

Result<std::vector<storage::QuarantineEntry>> Composite::ListQuarantine(const std::string& chatID) {
  return inner_->ListQuarantine(chatID);
}

Error Composite::NoteQuarantineAttempt(const std::string& envelopeID, storage::Time at) {
  return inner_->NoteQuarantineAttempt(envelopeID, at);
}

Result<std::vector<storage::QuarantineEntry>> Composite::OldestQuarantine(const std::string& chatID, const std::string& senderDID, int limit) {
  return inner_->OldestQuarantine(chatID, senderDID, limit);
}

Result<storage::StringList> Composite::QuarantineChats() {
  return inner_->QuarantineChats();
}

Result<std::vector<storage::CollectionRecord>> Composite::ChatCollectionRecords(const std::string& chatID) {
  return inner_->ChatCollectionRecords(chatID);
}

Result<std::vector<storage::CollectionDeclaration>> Composite::CollectionDeclarations(const std::string& chatID) {
  return inner_->CollectionDeclarations(chatID);
}

Result<std::vector<storage::CollectionRecord>> Composite::CollectionRecords(const std::string& chatID, const std::string& owner, const std::string& name) {
  return inner_->CollectionRecords(chatID, owner, name);
}

Result<std::vector<storage::CollectionRecord>> Composite::CollectionRecordsByIDs(const std::string& chatID, const storage::StringList& ids) {
  return inner_->CollectionRecordsByIDs(chatID, ids);
}

Result<std::vector<storage::CollectionValue>> Composite::CollectionValues(const std::string& chatID, const std::string& owner, const std::string& name) {
  return inner_->CollectionValues(chatID, owner, name);
}

Error Composite::DeleteCollectionRecords(const std::string& chatID, const storage::StringList& ids) {
  return inner_->DeleteCollectionRecords(chatID, ids);
}

Error Composite::DeleteCollectionValue(const std::string& chatID, const std::string& owner, const std::string& name, const std::string& key) {
  return inner_->DeleteCollectionValue(chatID, owner, name, key);
}

// The boundary goes down unchecked, also when it is 0 or negative. EraseChatBefore differs: with a
// cut of 0 or an empty chat id it answers by itself and leaves the wrapped store alone.
Error Composite::DeleteCollectionValuesBefore(const std::string& chatID, const std::string& owner, const std::string& name, int64_t ts) {
  return inner_->DeleteCollectionValuesBefore(chatID, owner, name, ts);
}

Error Composite::PutCollectionDeclaration(const storage::CollectionDeclaration& d) {
  return inner_->PutCollectionDeclaration(d);
}

Error Composite::PutCollectionRecord(const storage::CollectionRecord& r) {
  return inner_->PutCollectionRecord(r);
}

Error Composite::PutCollectionValue(const storage::CollectionValue& v) {
  return inner_->PutCollectionValue(v);
}

// A record found here says nothing about its chunks being held: SaveFile accepts records that list
// chunks which have not arrived. HasBlobChunks answers that question.
Result<std::optional<storage::FileRecord>> Composite::GetFile(const std::string& fileID) {
  return inner_->GetFile(fileID);
}

// The records come back as stored. Their chunk lists may name the same chunk twice or name chunks
// not held, so code that adds up sizes or counts from them has to allow for both.
Result<std::vector<storage::FileRecord>> Composite::ListFiles(const std::string& chatID) {
  return inner_->ListFiles(chatID);
}

// Changes no use of a chunk: the links were made when the record was saved. So it needs neither
// the pin that SaveFile takes nor the clean-up that follows MarkFileDeleted.
Error Composite::MarkFileDownloaded(const std::string& fileID) {
  return inner_->MarkFileDownloaded(fileID);
}

}  // namespace vox::store
