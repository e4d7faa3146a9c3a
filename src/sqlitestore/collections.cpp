// Collection rows.
#include "sqlitestore/store.h"

namespace vox::sqlitestore {

Result<std::vector<storage::CollectionRecord>> Store::ChatCollectionRecords(const std::string&) { return kErrNotImplemented; }
Result<std::vector<storage::CollectionDeclaration>> Store::CollectionDeclarations(const std::string&) { return kErrNotImplemented; }
Result<std::vector<storage::CollectionRecord>> Store::CollectionRecords(const std::string&, const std::string&, const std::string&) { return kErrNotImplemented; }
Result<std::vector<storage::CollectionRecord>> Store::CollectionRecordsByIDs(const std::string&, const storage::StringList&) { return kErrNotImplemented; }
Result<std::vector<storage::CollectionValue>> Store::CollectionValues(const std::string&, const std::string&, const std::string&) { return kErrNotImplemented; }
Error Store::DeleteCollectionRecords(const std::string&, const storage::StringList&) { return kErrNotImplemented; }
Error Store::DeleteCollectionValue(const std::string&, const std::string&, const std::string&, const std::string&) { return kErrNotImplemented; }
Error Store::DeleteCollectionValuesBefore(const std::string&, const std::string&, const std::string&, int64_t) { return kErrNotImplemented; }
Error Store::PutCollectionDeclaration(const storage::CollectionDeclaration&) { return kErrNotImplemented; }
Error Store::PutCollectionRecord(const storage::CollectionRecord&) { return kErrNotImplemented; }
Error Store::PutCollectionValue(const storage::CollectionValue&) { return kErrNotImplemented; }

}  // namespace vox::sqlitestore
