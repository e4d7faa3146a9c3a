// Removing and trimming chats.
#include "sqlitestore/store.h"

namespace vox::sqlitestore {

Error Store::DeleteChat(const std::string&) { return kErrNotImplemented; }
Error Store::EraseChatBefore(const std::string&, int64_t, storage::Erased&) { return kErrNotImplemented; }
Error Store::RetireChat(const std::string&, const std::function<bool(const std::string&)>&) { return kErrNotImplemented; }

}  // namespace vox::sqlitestore
