/*
 * Turns a stored chat key into the JSON that is handed out. ExportChatKeyRecord passes the gate
 * first and only then lets exportChatKey look up and check the current record; exportedKeyOrRaw
 * goes around the gate and falls back to the bytes its caller holds. The gate and the lookup wrap
 * the two shared error values, so callers can match them with Is although the text also names a
 * purpose or a stream.
 */
#include "engine/chatkeys/export.h"

#include "base/json.h"
#include "base/log.h"
#include "base/timefmt.h"
#include "crypto/crypto.h"
#include "engine/chatkeys/withdrawn.h"

namespace vox::engine {

const Error ErrNoChatKey = Error::New("узел: ключа чата нет");
const Error ErrKeySharingUnconfirmed =
    Error::New("выдача ключа чата не подтверждена человеком: настройка askBeforeKeySharing");

namespace {

// The match is exact and an unlisted purpose passes without a question, so a new purpose that has
// to ask must be added here.
bool asksHuman(const KeySharingPurpose& p) {
  return p == "knock" || p == "invite" || p == "bot-api";
}

// The key text as a JSON value: the object it holds, else the text itself.
json::Value keyValue(const std::string& text) {
  // Text that begins with a brace but does not parse is kept as a plain string and raises no
  // error.
  if (!text.empty() && text.front() == '{') {
    auto v = json::Parse(text);
    if (v.ok()) return std::move(v).value();
  }
  return json::Value(text);
}

}  // namespace

Result<std::string> aesJWK(std::string_view raw) {
  VOX_ASSIGN_OR_RETURN(json::Value jwk, crypto::EncodeAES256AsJWK(raw));
  return json::Marshal(jwk);
}

std::string jwkParam(const std::string& chat, const std::string& name, std::string_view raw) {
  json::Value v = json::Value::MakeObject();
  v.Set("id", chat + "-" + name + "-v1");
  v.Set("chatId", chat);
  auto jwk = crypto::EncodeAES256AsJWK(raw);
  // There is no error to return here: bytes that cannot be encoded give a null "key".
  v.Set("key", jwk.ok() ? std::move(jwk).value() : json::Value());
  return json::Marshal(v).value_or("");
}

Error allowKeySharing(CollectionsPort& account, const KeySharingPurpose& purpose, bool confirmed) {
  // Decided before the setting is read, so an unreadable account does not hold up a confirmed
  // export or a purpose that never asks.
  if (!asksHuman(purpose) || confirmed) return {};
  auto ask = account.accountSettingBool("askBeforeKeySharing");
  if (!ask.ok()) {
    log::Warn("настройка askBeforeKeySharing не прочитана: выдача ключа ждёт подтверждения",
              {{"цель", purpose}, {"err", ask.error().text()}});
    return Errorf("%w (цель %s)", ErrKeySharingUnconfirmed, purpose);
  }
  // An absent setting counts as off.
  if (ask->value_or(false)) return Errorf("%w (цель %s)", ErrKeySharingUnconfirmed, purpose);
  return {};
}

Result<std::string> exportChatKey(storage::KeyStore& keys, storage::ConfigStore& cfg,
                                  const std::string& chat, const std::string& stream) {
  VOX_ASSIGN_OR_RETURN(std::optional<storage::ChatKey> rec,
                       currentServedKey(keys, cfg, chat, stream));
  if (!rec) return Errorf("%w: %s для %s", ErrNoChatKey, stream, chat);
  // The extracted bytes serve only as a check; what goes out is the stored key text.
  if (auto raw = crypto::ExtractAES256Key(rec->JWK); !raw.ok()) {
    return Errorf("узел: ключ %s непригоден: %w", stream, raw.error());
  }
  json::Value v = json::Value::MakeObject();
  v.Set("id", rec->ID);
  v.Set("chatId", chat);
  v.Set("key", keyValue(rec->JWK));
  v.Set("version", rec->Version);
  // Any stream other than "content" is labelled "meta".
  v.Set("keyType", stream == "content" ? "content" : "meta");
  v.Set("validFrom", FormatRFC3339UTC(vox::Time::FromSystem(rec->CreatedAt)));
  return json::Marshal(v);
}

Result<std::string> ExportChatKeyRecord(CollectionsPort& account, storage::KeyStore& keys,
                                        storage::ConfigStore& cfg, const std::string& chat,
                                        const std::string& stream, const KeySharingGrant& grant) {
  VOX_RETURN_IF_ERROR(allowKeySharing(account, grant.Purpose, grant.Confirmed));
  return exportChatKey(keys, cfg, chat, stream);
}

std::string exportedKeyOrRaw(storage::KeyStore& keys, storage::ConfigStore& cfg,
                             const std::string& chat, const std::string& stream,
                             const std::string& name, std::string_view raw) {
  auto out = exportChatKey(keys, cfg, chat, stream);
  // The reason for a failure is dropped: a storage error leads to the fallback just as a missing
  // key does.
  if (out.ok()) return std::move(out).value();
  return jwkParam(chat, name, raw);
}

}  // namespace vox::engine
