// Chat keys, seats, membership events and configuration.
#include "sqlitestore/store.h"

namespace vox::sqlitestore {

Result<std::optional<storage::ChatKey>> Store::GetCurrentChatKey(const std::string&, const storage::ChatKeyType&) { return kErrNotImplemented; }
Result<std::vector<storage::ChatKey>> Store::ListChatKeys(const std::string&, const storage::ChatKeyType&) { return kErrNotImplemented; }
Error Store::SaveChatKey(const storage::ChatKey&) { return kErrNotImplemented; }
Result<std::optional<std::string>> Store::GetHotPub(const std::string&, const std::string&) { return kErrNotImplemented; }
Result<std::optional<storage::Introduction>> Store::GetIntroduction(const std::string&, const std::string&) { return kErrNotImplemented; }
Result<std::vector<storage::Introduction>> Store::ListActiveIntroductions(const std::string&) { return kErrNotImplemented; }
Result<std::vector<storage::Introduction>> Store::ListIntroductions(const std::string&) { return kErrNotImplemented; }
Result<std::vector<storage::MembershipEvent>> Store::ListMembershipEvents(const std::string&) { return kErrNotImplemented; }
Error Store::MarkIntroductionFormer(const std::string&, const std::string&, storage::Time, const std::string&, const std::string&) { return kErrNotImplemented; }
Error Store::SaveMembershipEvent(const storage::MembershipEvent&) { return kErrNotImplemented; }
Error Store::UpsertIntroduction(const storage::Introduction&) { return kErrNotImplemented; }
Result<std::optional<std::string>> Store::GetConfig(const std::string&) { return kErrNotImplemented; }
Error Store::SetConfig(const std::string&, const std::string&) { return kErrNotImplemented; }
Result<std::map<std::string, std::string>> Store::ConfigByPrefix(const std::string&) { return kErrNotImplemented; }

}  // namespace vox::sqlitestore
