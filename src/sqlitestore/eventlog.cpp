// The envelope log and the quarantine rows.
#include "sqlitestore/store.h"

namespace vox::sqlitestore {

Result<storage::LogMark> Store::ChatLogMark(const std::string&) { return kErrNotImplemented; }
Result<int64_t> Store::CountRawEnvelopes(const std::string&) { return kErrNotImplemented; }
Result<int64_t> Store::CountRawEnvelopesSince(const std::string&, int64_t, const storage::StringList&, const std::string&) { return kErrNotImplemented; }
Result<bool> Store::HasRawEnvelope(const std::string&) { return kErrNotImplemented; }
Result<bool> Store::IsEnvelopeDelivered(const std::string&) { return kErrNotImplemented; }
Result<int64_t> Store::LatestSeq() { return kErrNotImplemented; }
Result<std::vector<storage::RawEnvelope>> Store::ListRawEnvelopes(const std::string&) { return kErrNotImplemented; }
Result<std::vector<storage::RawEnvelope>> Store::ListRawEnvelopesAfterSeq(int64_t, int) { return kErrNotImplemented; }
Result<storage::EnvelopePage> Store::ListRawEnvelopesBefore(const std::string&, const std::string&, int) { return kErrNotImplemented; }
Result<std::vector<storage::RawEnvelope>> Store::ListRawEnvelopesOfTypes(const std::string&, const storage::StringList&) { return kErrNotImplemented; }
Result<std::vector<storage::RawEnvelope>> Store::ListUndelivered(const std::string&, const storage::StringList&) { return kErrNotImplemented; }
Error Store::MarkEnvelopeDelivered(const std::string&) { return kErrNotImplemented; }
Error Store::MarkEnvelopeRejected(const std::string&, const std::string&) { return kErrNotImplemented; }
Result<std::vector<storage::MembershipEnvelope>> Store::MembershipEnvelopes(const std::string&) { return kErrNotImplemented; }
Result<std::optional<storage::RawEnvelope>> Store::RawEnvelopeByID(const std::string&) { return kErrNotImplemented; }
Error Store::ResetDelivered(const std::string&) { return kErrNotImplemented; }
Result<int64_t> Store::ResetRejected(const std::string&) { return kErrNotImplemented; }
Error Store::SaveRawEnvelope(const storage::RawEnvelope&) { return kErrNotImplemented; }
Result<int64_t> Store::CountQuarantine(const std::string&, const std::string&) { return kErrNotImplemented; }
Result<bool> Store::DropQuarantine(const std::string&) { return kErrNotImplemented; }
Error Store::HoldEnvelope(const storage::QuarantineEntry&) { return kErrNotImplemented; }
Result<std::vector<storage::QuarantineEntry>> Store::ListQuarantine(const std::string&) { return kErrNotImplemented; }
Error Store::NoteQuarantineAttempt(const std::string&, storage::Time) { return kErrNotImplemented; }
Result<std::vector<storage::QuarantineEntry>> Store::OldestQuarantine(const std::string&, const std::string&, int) { return kErrNotImplemented; }
Result<storage::StringList> Store::QuarantineChats() { return kErrNotImplemented; }

}  // namespace vox::sqlitestore
