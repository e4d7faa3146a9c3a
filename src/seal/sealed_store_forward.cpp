// The operations of the sealed store that carry nothing sealed: they go to
// the wrapped store unchanged.
#include "seal/sealed_store.h"

namespace vox::seal {

// The map or the error comes back as inner_ returns it, with no copy kept in this layer, so two
// calls in a row ask the wrapped store twice.
Result<std::map<std::string, storage::ChatJournalMark>> Store::ChatJournalMarks() {
  return inner_->ChatJournalMarks();
}

Error Store::DeleteChat(const std::string& chatID) { return inner_->DeleteChat(chatID); }

// erased is the caller's object, passed on by reference: what it holds on return, after a failure
// too, is what the wrapped store left in it. cutMicros goes down as given, so whether the cut
// itself is included is decided there.
Error Store::EraseChatBefore(const std::string& chatID, int64_t cutMicros,
                             storage::Erased& erased) {
  return inner_->EraseChatBefore(chatID, cutMicros, erased);
}

// Failure and absence are separate here: the Result carries an error, the optional inside it an
// absent chat. Both pass through unchanged, so a caller has to check ok() before has_value().
Result<std::optional<storage::Chat>> Store::GetChat(const std::string& chatID) {
  return inner_->GetChat(chatID);
}

Result<std::optional<storage::Chat>> Store::GetOwnerChat() { return inner_->GetOwnerChat(); }

Result<std::optional<storage::ChatParticipation>> Store::GetParticipation(
    const std::string& chatID) {
  return inner_->GetParticipation(chatID);
}

Result<std::vector<storage::Chat>> Store::ListChats() { return inner_->ListChats(); }

// keep is not called here; it goes by reference to the wrapped store. It is given an event type
// and nothing else of the row, so no payload has to be opened for it.
Error Store::RetireChat(const std::string& chatID,
                        const std::function<bool(const std::string& eventType)>& keep) {
  return inner_->RetireChat(chatID, keep);
}

Error Store::SetChatRead(const std::string& chatID, int64_t mark) {
  return inner_->SetChatRead(chatID, mark);
}

Error Store::SetParticipation(const std::string& chatID, const storage::ChatParticipation& p) {
  return inner_->SetParticipation(chatID, p);
}

// Writes the chat record as given. The texts of a chat's last line go another way, through
// PutChatState, which does seal; a field with such text added to storage::Chat would pass here in
// the clear.
Error Store::UpsertChat(const storage::Chat& chat) { return inner_->UpsertChat(chat); }

Result<storage::LogMark> Store::ChatLogMark(const std::string& chatID) {
  return inner_->ChatLogMark(chatID);
}

Result<int64_t> Store::CountRawEnvelopes(const std::string& chatID) {
  return inner_->CountRawEnvelopes(chatID);
}

// since, types and exceptSender go down in the declared order; how the lower bound and an empty
// type list are treated is settled by the wrapped store. TimelineCountSince has the same shape but
// takes a timeline position.
Result<int64_t> Store::CountRawEnvelopesSince(const std::string& chatID, int64_t since,
                                              const storage::StringList& types,
                                              const std::string& exceptSender) {
  return inner_->CountRawEnvelopesSince(chatID, since, types, exceptSender);
}

Result<bool> Store::HasRawEnvelope(const std::string& envelopeID) {
  return inner_->HasRawEnvelope(envelopeID);
}

// Delivery state lives below: this answer, MarkEnvelopeDelivered and ResetDelivered meet in the
// wrapped store, and these calls keep no flag in the layer that could fall out of step.
Result<bool> Store::IsEnvelopeDelivered(const std::string& envelopeID) {
  return inner_->IsEnvelopeDelivered(envelopeID);
}

Result<int64_t> Store::LatestSeq() { return inner_->LatestSeq(); }

Result<std::vector<storage::RawEnvelope>> Store::ListRawEnvelopes(const std::string& chatID) {
  return inner_->ListRawEnvelopes(chatID);
}

// Takes no chat, like LatestSeq, so a reader can follow the log by sequence number alone. limit is
// not clamped here; zero and negative values reach the wrapped store.
Result<std::vector<storage::RawEnvelope>> Store::ListRawEnvelopesAfterSeq(int64_t seq, int limit) {
  return inner_->ListRawEnvelopesAfterSeq(seq, limit);
}

// chatID and anchorID are both strings, so swapping them would still compile; the call below has
// to keep this order.
Result<storage::EnvelopePage> Store::ListRawEnvelopesBefore(const std::string& chatID,
                                                            const std::string& anchorID,
                                                            int limit) {
  return inner_->ListRawEnvelopesBefore(chatID, anchorID, limit);
}

Result<std::vector<storage::RawEnvelope>> Store::ListRawEnvelopesOfTypes(
    const std::string& chatID, const storage::StringList& types) {
  return inner_->ListRawEnvelopesOfTypes(chatID, types);
}

Result<std::vector<storage::RawEnvelope>> Store::ListUndelivered(const std::string& chatID,
                                                                 const storage::StringList& types) {
  return inner_->ListUndelivered(chatID, types);
}

Error Store::MarkEnvelopeDelivered(const std::string& envelopeID) {
  return inner_->MarkEnvelopeDelivered(envelopeID);
}

Error Store::MarkEnvelopeRejected(const std::string& envelopeID, const std::string& reason) {
  return inner_->MarkEnvelopeRejected(envelopeID, reason);
}

Result<std::vector<storage::MembershipEnvelope>> Store::MembershipEnvelopes(
    const std::string& chatID) {
  return inner_->MembershipEnvelopes(chatID);
}

Result<std::optional<storage::RawEnvelope>> Store::RawEnvelopeByID(const std::string& envelopeID) {
  return inner_->RawEnvelopeByID(envelopeID);
}

Error Store::ResetDelivered(const std::string& chatID) { return inner_->ResetDelivered(chatID); }

Result<int64_t> Store::ResetRejected(const std::string& chatID) {
  return inner_->ResetRejected(chatID);
}

// Envelopes go down in the form the caller gives them, and RawEnvelopeByID, ListUndelivered and
// the ListRawEnvelopes calls hand them back unopened. Sealing a field here would mean opening it
// in each of those readers too, or they would return sealed text.
Error Store::SaveRawEnvelope(const storage::RawEnvelope& env) {
  return inner_->SaveRawEnvelope(env);
}

Error Store::DropTimeline(const std::string& chatID) { return inner_->DropTimeline(chatID); }

// No payload is among the arguments, so there is nothing to seal on the way down; the event is
// named by its ID and the time is in microseconds.
Error Store::MarkTimelineRelayed(const std::string& chatID, const std::string& eventID,
                                 int64_t relayedAtMicros) {
  return inner_->MarkTimelineRelayed(chatID, eventID, relayedAtMicros);
}

Error Store::PutReceipt(const storage::Receipt& r) { return inner_->PutReceipt(r); }

Result<std::vector<storage::Receipt>> Store::ReceiptsFor(const std::string& chatID,
                                                         const storage::StringList& messageIDs) {
  return inner_->ReceiptsFor(chatID, messageIDs);
}

Result<storage::StringList> Store::TimelineBlindIDs(const std::string& chatID) {
  return inner_->TimelineBlindIDs(chatID);
}

Result<int64_t> Store::TimelineCountSince(const std::string& chatID, int64_t pos,
                                          const storage::StringList& types,
                                          const std::string& exceptSender) {
  return inner_->TimelineCountSince(chatID, pos, types, exceptSender);
}

// Two positions are followed by two IDs, each pair in the order first, last. The compiler would
// accept either pair swapped, so the order has to match the declaration.
Result<storage::WindowEdges> Store::TimelineEdges(const std::string& chatID, int64_t firstPos,
                                                  int64_t lastPos, const std::string& firstID,
                                                  const std::string& lastID) {
  return inner_->TimelineEdges(chatID, firstPos, lastPos, firstID, lastID);
}

Result<storage::TimelineMark> Store::TimelineMarkOf(const std::string& chatID) {
  return inner_->TimelineMarkOf(chatID);
}

Result<std::optional<storage::TimelinePoint>> Store::TimelinePosAtTS(const std::string& chatID,
                                                                     int64_t tsMicros) {
  return inner_->TimelinePosAtTS(chatID, tsMicros);
}

Result<std::optional<int64_t>> Store::TimelinePosOf(const std::string& chatID,
                                                    const std::string& eventID) {
  return inner_->TimelinePosOf(chatID, eventID);
}

// Can be forwarded because its rows are asked for without payloads. Reads that do carry payloads,
// such as TimelineTail, TimelineByIDs and TimelinePayloads, have to open them and so cannot be
// passed on this way. A wrapped store that filled Payload here would hand sealed text to the
// caller.
Result<std::vector<storage::TimelineEvent>> Store::TimelineRowsNoPayload(
    const std::string& chatID, const storage::TimelineSelect& sel) {
  return inner_->TimelineRowsNoPayload(chatID, sel);
}

Error Store::TimelineSetTarget(const std::string& chatID, const std::string& eventID,
                               const std::string& target) {
  return inner_->TimelineSetTarget(chatID, eventID, target);
}

Result<std::optional<std::string>> Store::GetHotPub(const std::string& chatID,
                                                    const std::string& did) {
  return inner_->GetHotPub(chatID, did);
}

Result<std::optional<storage::Introduction>> Store::GetIntroduction(const std::string& chatID,
                                                                    const std::string& did) {
  return inner_->GetIntroduction(chatID, did);
}

Result<std::vector<storage::Introduction>> Store::ListActiveIntroductions(
    const std::string& chatID) {
  return inner_->ListActiveIntroductions(chatID);
}

Result<std::vector<storage::Introduction>> Store::ListIntroductions(const std::string& chatID) {
  return inner_->ListIntroductions(chatID);
}

Result<std::vector<storage::MembershipEvent>> Store::ListMembershipEvents(
    const std::string& chatID) {
  return inner_->ListMembershipEvents(chatID);
}

// reason and removedBy are neighbouring strings and would swap without a compile error, as would
// chatID and did.
Error Store::MarkIntroductionFormer(const std::string& chatID, const std::string& did,
                                    storage::Time leftAt, const std::string& reason,
                                    const std::string& removedBy) {
  return inner_->MarkIntroductionFormer(chatID, did, leftAt, reason, removedBy);
}

Error Store::SaveMembershipEvent(const storage::MembershipEvent& ev) {
  return inner_->SaveMembershipEvent(ev);
}

Error Store::UpsertIntroduction(const storage::Introduction& seat) {
  return inner_->UpsertIntroduction(seat);
}

Result<std::optional<std::string>> Store::GetConfig(const std::string& key) {
  return inner_->GetConfig(key);
}

// The value is stored as given and GetConfig returns it the same way. A caller that wants it
// sealed has to seal before this call and open after GetConfig.
Error Store::SetConfig(const std::string& key, const std::string& value) {
  return inner_->SetConfig(key, value);
}

Result<int64_t> Store::CountQuarantine(const std::string& chatID, const std::string& senderDID) {
  return inner_->CountQuarantine(chatID, senderDID);
}

Result<bool> Store::DropQuarantine(const std::string& envelopeID) {
  return inner_->DropQuarantine(envelopeID);
}

// The entry goes down whole and comes back the same way through ListQuarantine and
// OldestQuarantine; this layer seals none of its fields in between.
Error Store::HoldEnvelope(const storage::QuarantineEntry& entry) {
  return inner_->HoldEnvelope(entry);
}

Result<std::vector<storage::QuarantineEntry>> Store::ListQuarantine(const std::string& chatID) {
  return inner_->ListQuarantine(chatID);
}

Error Store::NoteQuarantineAttempt(const std::string& envelopeID, storage::Time at) {
  return inner_->NoteQuarantineAttempt(envelopeID, at);
}

Result<std::vector<storage::QuarantineEntry>> Store::OldestQuarantine(const std::string& chatID,
                                                                      const std::string& senderDID,
                                                                      int limit) {
  return inner_->OldestQuarantine(chatID, senderDID, limit);
}

Result<storage::StringList> Store::QuarantineChats() { return inner_->QuarantineChats(); }

Result<std::vector<storage::CollectionRecord>> Store::ChatCollectionRecords(
    const std::string& chatID) {
  return inner_->ChatCollectionRecords(chatID);
}

Result<std::vector<storage::CollectionDeclaration>> Store::CollectionDeclarations(
    const std::string& chatID) {
  return inner_->CollectionDeclarations(chatID);
}

Result<std::vector<storage::CollectionRecord>> Store::CollectionRecords(const std::string& chatID,
                                                                        const std::string& owner,
                                                                        const std::string& name) {
  return inner_->CollectionRecords(chatID, owner, name);
}

Result<std::vector<storage::CollectionRecord>> Store::CollectionRecordsByIDs(
    const std::string& chatID, const storage::StringList& ids) {
  return inner_->CollectionRecordsByIDs(chatID, ids);
}

Result<std::vector<storage::CollectionValue>> Store::CollectionValues(const std::string& chatID,
                                                                      const std::string& owner,
                                                                      const std::string& name) {
  return inner_->CollectionValues(chatID, owner, name);
}

Error Store::DeleteCollectionRecords(const std::string& chatID, const storage::StringList& ids) {
  return inner_->DeleteCollectionRecords(chatID, ids);
}

Error Store::DeleteCollectionValue(const std::string& chatID, const std::string& owner,
                                   const std::string& name, const std::string& key) {
  return inner_->DeleteCollectionValue(chatID, owner, name, key);
}

Error Store::DeleteCollectionValuesBefore(const std::string& chatID, const std::string& owner,
                                          const std::string& name, int64_t ts) {
  return inner_->DeleteCollectionValuesBefore(chatID, owner, name, ts);
}

Error Store::PutCollectionDeclaration(const storage::CollectionDeclaration& d) {
  return inner_->PutCollectionDeclaration(d);
}

Error Store::PutCollectionRecord(const storage::CollectionRecord& r) {
  return inner_->PutCollectionRecord(r);
}

// Values are written as given, and CollectionValues returns them unopened; the two have to change
// together if a value is ever to be sealed.
Error Store::PutCollectionValue(const storage::CollectionValue& v) {
  return inner_->PutCollectionValue(v);
}

Result<std::optional<std::string>> Store::GetBlobChunk(const std::string& chunkID) {
  return inner_->GetBlobChunk(chunkID);
}

Result<std::map<std::string, bool>> Store::HasBlobChunks(const storage::StringList& chunkIDs) {
  return inner_->HasBlobChunks(chunkIDs);
}

// Carries a file ID and a time but not the record, so this layer neither opens the sealed EK and
// IV nor writes them again.
Error Store::MarkFileDeleted(const std::string& fileID, int64_t deletedTS) {
  return inner_->MarkFileDeleted(fileID, deletedTS);
}

Error Store::MarkFileDownloaded(const std::string& fileID) {
  return inner_->MarkFileDownloaded(fileID);
}

// data is a std::string used as bytes: it passes by reference with its length, so zero bytes
// inside it survive this call. The chunk itself is not sealed here; in a file's record the layer
// seals EK and IV.
Error Store::SaveBlobChunk(const std::string& chunkID, const std::string& data) {
  return inner_->SaveBlobChunk(chunkID, data);
}

}  // namespace vox::seal
