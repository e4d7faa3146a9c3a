// Timeline rows and receipts.
#include "sqlitestore/store.h"

namespace vox::sqlitestore {

Error Store::DropTimeline(const std::string&) { return kErrNotImplemented; }
Error Store::MarkTimelineRelayed(const std::string&, const std::string&, int64_t) { return kErrNotImplemented; }
Error Store::PutReceipt(const storage::Receipt&) { return kErrNotImplemented; }
Error Store::PutTimelineEvent(const storage::TimelineEvent&) { return kErrNotImplemented; }
Result<std::vector<storage::Receipt>> Store::ReceiptsFor(const std::string&, const storage::StringList&) { return kErrNotImplemented; }
Result<std::vector<storage::TimelineEvent>> Store::TimelineAround(const std::string&, int64_t, const std::string&, int, int) { return kErrNotImplemented; }
Result<storage::StringList> Store::TimelineBlindIDs(const std::string&) { return kErrNotImplemented; }
Result<std::vector<storage::TimelineEvent>> Store::TimelineByIDs(const std::string&, const storage::StringList&) { return kErrNotImplemented; }
Result<std::vector<storage::TimelineEvent>> Store::TimelineByRefs(const std::string&, const storage::StringList&) { return kErrNotImplemented; }
Result<std::vector<storage::TimelineEvent>> Store::TimelineByTargets(const std::string&, const storage::StringList&, const storage::StringList&) { return kErrNotImplemented; }
Result<std::vector<storage::TimelineEvent>> Store::TimelineByTypes(const std::string&, const storage::StringList&) { return kErrNotImplemented; }
Result<int64_t> Store::TimelineCountSince(const std::string&, int64_t, const storage::StringList&, const std::string&) { return kErrNotImplemented; }
Result<storage::WindowEdges> Store::TimelineEdges(const std::string&, int64_t, int64_t, const std::string&, const std::string&) { return kErrNotImplemented; }
Result<storage::TimelineMark> Store::TimelineMarkOf(const std::string&) { return kErrNotImplemented; }
Result<std::map<std::string, std::string>> Store::TimelinePayloads(const std::string&, const storage::StringList&) { return kErrNotImplemented; }
Result<std::optional<storage::TimelinePoint>> Store::TimelinePosAtTS(const std::string&, int64_t) { return kErrNotImplemented; }
Result<std::optional<int64_t>> Store::TimelinePosOf(const std::string&, const std::string&) { return kErrNotImplemented; }
Result<std::vector<storage::TimelineEvent>> Store::TimelineRowsNoPayload(const std::string&, const storage::TimelineSelect&) { return kErrNotImplemented; }
Error Store::TimelineSetTarget(const std::string&, const std::string&, const std::string&) { return kErrNotImplemented; }
Result<std::vector<storage::TimelineEvent>> Store::TimelineSincePos(const std::string&, int64_t, const std::string&) { return kErrNotImplemented; }
Result<std::vector<storage::TimelineEvent>> Store::TimelineTail(const std::string&, int) { return kErrNotImplemented; }

}  // namespace vox::sqlitestore
