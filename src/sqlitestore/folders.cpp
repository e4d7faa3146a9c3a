// Folder links and pending sends.
#include "sqlitestore/store.h"

namespace vox::sqlitestore {

Error Store::DeleteFolderLink(const std::string&) { return kErrNotImplemented; }
Result<std::vector<storage::FolderLink>> Store::FolderLinks() { return kErrNotImplemented; }
Result<storage::FolderSeenSets> Store::FolderSeen(const std::string&) { return kErrNotImplemented; }
Result<int64_t> Store::ForgetFolderSeeded(const std::string&) { return kErrNotImplemented; }
Error Store::MarkFolderSeen(const std::string&, const std::string&, const std::string&) { return kErrNotImplemented; }
Error Store::SaveFolderLink(const storage::FolderLink&) { return kErrNotImplemented; }
Error Store::DeletePendingSend(const std::string&) { return kErrNotImplemented; }
Result<std::vector<storage::PendingSend>> Store::ListPendingSends(const std::string&) { return kErrNotImplemented; }
Result<storage::StringList> Store::PendingSendChats() { return kErrNotImplemented; }
Error Store::PutPendingSend(const storage::PendingSend&) { return kErrNotImplemented; }

}  // namespace vox::sqlitestore
