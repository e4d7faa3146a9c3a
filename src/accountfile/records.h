// The JSON form of the account file's records: writers in field order with
// the empty fields left out, and lenient readers (keys matched without
// regard to case, unknown keys ignored, a field of the wrong type refused).
#pragma once

#include <vector>

#include "accountfile/accountfile.h"
#include "base/json.h"

namespace vox::accountfile {

json::Value fileJSON(const File& f);
json::Value chatKeysJSON(const std::vector<ChatKey>& chats);
json::Value poolsJSON(const std::vector<Pool>& pools);
json::Value vaultPoolJSON(const VaultPoolKeys& v);

Result<File> readFile(const json::Value& v);
Result<std::vector<ChatKey>> readChatKeys(const json::Value& v);
Result<std::vector<Pool>> readPools(const json::Value& v);
Result<VaultPoolKeys> readVaultPool(const json::Value& v);

}  // namespace vox::accountfile
