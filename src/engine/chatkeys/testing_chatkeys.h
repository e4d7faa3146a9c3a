// For tests of the chat-key code: an identity with fixed hot keys, key
// bytes made from one seed byte, and stored epoch records.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "crypto/crypto.h"
#include "engine/chatkeys/keysource.h"
#include "engine/ports/models.h"
#include "identity/identity.h"
#include "storage/records.h"
#include "storage/store.h"

namespace vox::engine::testing {

class fixedIdentity final : public ChatKeyIdentity {
 public:
  std::string did;
  std::vector<std::string> privs;  // current first
  std::string pub;
  std::string DID() override { return did; }
  std::vector<std::string> HotPrivateKeys() override { return privs; }
  std::string HotPubSPKIB64() override { return pub; }
};

inline std::shared_ptr<fixedIdentity> identityOf(const identity::Identity& id) {
  auto f = std::make_shared<fixedIdentity>();
  f->did = id.DID;
  f->privs = {id.HotKey.PrivatePKCS8B64};
  f->pub = id.HotKey.PublicSPKIB64;
  return f;
}

// 32 key bytes, all equal to seed.
inline std::string keyBytes(unsigned char seed) { return std::string(32, static_cast<char>(seed)); }

inline std::string jwkOf(const std::string& raw) {
  return json::Marshal(crypto::EncodeAES256AsJWK(raw).value()).value();
}

// Stores raw under (chat, stream, version) with its record identifier; the
// text stored is the raw key's JWK unless text is given.
inline std::string putKey(storage::KeyStore& keys, const std::string& chat,
                          const std::string& stream, int64_t version, const std::string& raw,
                          const std::string& text = "") {
  storage::ChatKey k;
  k.ChatID = chat;
  k.Type = stream;
  k.Version = version;
  k.JWK = text.empty() ? jwkOf(raw) : text;
  k.ID = epochRecordID(chat, stream, version, keyFingerprint(k.JWK));
  k.CreatedAt = storage::Time(std::chrono::seconds(1700000000));
  EXPECT_TRUE(keys.SaveChatKey(k).ok());
  return k.ID;
}

// An exported epoch as a rotation or a chain link carries it.
inline std::string exportOf(const std::string& chat, const std::string& stream, int64_t version,
                            const std::string& raw) {
  json::Value v = json::Value::MakeObject();
  v.Set("id", epochRecordID(chat, stream, version, fingerprintRaw(raw)));
  v.Set("chatId", chat);
  v.Set("key", crypto::EncodeAES256AsJWK(raw).value());
  v.Set("version", version);
  v.Set("keyType", stream);
  return json::Marshal(v).value();
}

inline storage::Introduction seatOf(const std::string& chat, const std::string& did,
                                    const std::string& hotPub, bool active = true) {
  storage::Introduction s;
  s.ChatID = chat;
  s.DID = did;
  s.HotPub = hotPub;
  s.IsActive = active;
  s.Roles = {"member"};
  return s;
}

}  // namespace vox::engine::testing
