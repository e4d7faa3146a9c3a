// Timeline search terms.
#include "sqlitestore/store.h"

namespace vox::sqlitestore {

Error Store::DeleteTimelineTerms(const std::string&, const std::string&) { return kErrNotImplemented; }
Error Store::DeleteTimelineTermsOfUnit(const std::string&, const std::string&) { return kErrNotImplemented; }
Error Store::ForgetTimelineTerms(const std::string&) { return kErrNotImplemented; }
Error Store::PutTimelineTerms(const storage::TimelineTerms&) { return kErrNotImplemented; }
Result<std::vector<storage::TermHit>> Store::SearchTermEvents(const std::string&, const storage::StringList&, int) { return kErrNotImplemented; }
Result<storage::StringList> Store::TimelineTermsOf(const std::string&, const std::string&) { return kErrNotImplemented; }

}  // namespace vox::sqlitestore
