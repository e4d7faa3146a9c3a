// Chat keys handed to something outside the chat's own traffic: the JSON Web
// Key text every record holds, the exported epoch with its validity time,
// the fallback key parameter, and the gate that refuses some exports until
// a person confirmed them when the account asks for that.
#pragma once

#include <string>

#include "base/error.h"
#include "engine/ports/ports.h"
#include "storage/store.h"

namespace vox::engine {

// "узел: ключа чата нет"
extern const Error ErrNoChatKey;
// "выдача ключа чата не подтверждена человеком: настройка askBeforeKeySharing"
extern const Error ErrKeySharingUnconfirmed;

// What an export is for: "knock", "invite" and "bot-api" ask a person when
// the account says so; every other purpose ("own-copy") never asks.
using KeySharingPurpose = std::string;

struct KeySharingGrant {
  KeySharingPurpose Purpose;
  bool Confirmed = false;  // a person confirmed this export
};

// The JWK text of 32 key bytes.
Result<std::string> aesJWK(std::string_view raw);

// {"id": chat-name-v1, "chatId", "key": the JWK of raw}.
std::string jwkParam(const std::string& chat, const std::string& name, std::string_view raw);

// The gate alone. An "askBeforeKeySharing" that cannot be read counts as
// set: keys never leave unconfirmed because the account was unreadable.
Error allowKeySharing(CollectionsPort& account, const KeySharingPurpose& purpose, bool confirmed);

// The current record of the stream as an exported epoch with "validFrom";
// a withdrawn epoch (withdrawn.h) is never current here.
Result<std::string> exportChatKey(storage::KeyStore& keys, storage::ConfigStore& cfg,
                                  const std::string& chat, const std::string& stream);

// The gate, then the export; a refusal reads no storage.
Result<std::string> ExportChatKeyRecord(CollectionsPort& account, storage::KeyStore& keys,
                                        storage::ConfigStore& cfg, const std::string& chat,
                                        const std::string& stream, const KeySharingGrant& grant);

// The export when it succeeds, else jwkParam of the raw bytes the caller
// holds; no gate, never fails.
std::string exportedKeyOrRaw(storage::KeyStore& keys, storage::ConfigStore& cfg,
                             const std::string& chat, const std::string& stream,
                             const std::string& name, std::string_view raw);

}  // namespace vox::engine
