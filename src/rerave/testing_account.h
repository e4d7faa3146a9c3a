// Test helpers for account import and export: account files built at the
// lowest count a reader accepts, so that a test pays a sixth of a real
// derivation per part.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "accountfile/accountfile.h"
#include "engine/chatkeys/testing_chatkeys.h"
#include "identity/identity.h"

namespace vox::rerave::testing {

struct accountContents {
  std::vector<accountfile::ChatKey> chats;
  std::vector<accountfile::Pool> pools;
  std::optional<accountfile::VaultPoolKeys> vault;
};

inline std::string fastAccountFile(const identity::Identity& id, std::string_view password,
                                   const accountContents& want = {}) {
  accountfile::Parts p;
  p.DID = id.DID;
  p.Name = id.Name;
  p.Language = id.Lang;
  p.ColdPublic = id.ColdKey.PublicSPKIB64;
  p.ColdPrivate = id.ColdKey.PrivatePKCS8B64;
  p.HotPublic = id.HotKey.PublicSPKIB64;
  p.HotPrivate = id.HotKey.PrivatePKCS8B64;
  p.Chats = want.chats;
  p.Pools = want.pools;
  p.Vault = want.vault;
  accountfile::buildSeams fast;
  fast.iterations = accountfile::kMinIterations;
  auto built = accountfile::TEST_BuildWith(password, p, fast);
  EXPECT_TRUE(built.ok()) << built.error().text();
  return built.value_or("");
}

// A chat record with a meta key of seed and, when contentSeed is not 0, a
// content key of contentSeed, both at version.
inline accountfile::ChatKey chatRecord(const std::string& chat, unsigned char seed,
                                       int64_t version = 1700000000000,
                                       unsigned char contentSeed = 0) {
  using engine::testing::exportOf;
  using engine::testing::keyBytes;
  accountfile::ChatKey c;
  c.ChatID = chat;
  c.EncryptionMode = "basic";
  c.MetaKey = exportOf(chat, "meta", version, keyBytes(seed));
  if (contentSeed != 0) c.ContentKey = exportOf(chat, "content", version, keyBytes(contentSeed));
  return c;
}

}  // namespace vox::rerave::testing
