/*
 * Tests wrapping and unwrapping against a shared fixture entry. The round trip checks the blob
 * layout and the recovered key, and a table of damaged or mismatched inputs checks which step
 * refuses each one.
 */
#include "crypto/wrap.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "crypto/crypto.h"

namespace vox::crypto {
namespace VOX_FILE_LOCAL {

// Wraps one key anew before each test, for a fixed DID and envelope id. A fatal failure in SetUp
// keeps the test body from running on an empty entry.
class WrapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pair = GenerateP256KeyPair();
    ASSERT_TRUE(pair.ok());
    keys_ = *pair;
    key_ = std::string(32, '\x5a');
    auto rk = WrapKeyForRecipient(key_, "did:vox:avatar-A", keys_.pub, "env-1");
    ASSERT_TRUE(rk.ok()) << rk.error().text();
    rk_ = *rk;
  }
  P256KeyPair keys_;
  std::string key_;
  RecipientKey rk_;
};

TEST_F(WrapTest, RoundTripAndLayout) {
  EXPECT_EQ(rk_.D, BlindKid("did:vox:avatar-A", "env-1"));
  EXPECT_EQ(rk_.D, SHA256Hex("did:vox:avatar-Aenv-1").substr(56));
  std::string blob = *Base64StdDecode(rk_.K);
  // 65 bytes of point, 12 of nonce, 32 of sealed key and 16 of GCM tag.
  EXPECT_EQ(blob.size(), 125u);
  // An uncompressed point starts with 0x04.
  EXPECT_EQ(blob[0], '\x04');
  auto got = UnwrapKeyForRecipient(rk_.D, rk_.K, "did:vox:avatar-A", keys_.priv, "env-1");
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(*got, key_);
}

TEST_F(WrapTest, Failures) {
  std::string blob = *Base64StdDecode(rk_.K);
  std::string altered = blob;
  // Byte 100 lies in the sealed key, which fills 77 to 108, so the point still parses and only the
  // GCM tag check can notice.
  altered[100] ^= 1;
  auto other = GenerateP256KeyPair();
  struct Case {
    std::string d, k, did, priv, env;
    std::string want;  // prefix of the error text
  };
  // The row of 76 bytes is one short of the smallest accepted blob. Another person's private key
  // parses and completes ECDH, so it fails only at "unwrap: ", through the different wrapping key.
  const Case cases[] = {
      // Another envelope: refused by the blind id before anything is decoded.
      {rk_.D, "%%%", "did:vox:avatar-A", keys_.priv, "env-2", "blind kid mismatch: запись не наша"},
      {rk_.D, "%%%", "did:vox:avatar-A", keys_.priv, "env-1", "decode k: "},
      {rk_.D, Base64StdEncode(blob.substr(0, 76)), "did:vox:avatar-A", keys_.priv, "env-1",
       "k blob too short: 76"},
      {rk_.D, Base64StdEncode(altered), "did:vox:avatar-A", keys_.priv, "env-1", "unwrap: "},
      {rk_.D, Base64StdEncode(std::string(1, '\x05') + blob.substr(1)), "did:vox:avatar-A",
       keys_.priv, "env-1", "ephemeral pub: "},
      {rk_.D, rk_.K, "did:vox:avatar-A", "bad", "env-1", "own hot key: "},
      {rk_.D, rk_.K, "did:vox:avatar-A", other->priv, "env-1", "unwrap: "},
  };
  for (const Case& c : cases) {
    auto got = UnwrapKeyForRecipient(c.d, c.k, c.did, c.priv, c.env);
    ASSERT_FALSE(got.ok()) << c.want;
    EXPECT_EQ(got.error().text().rfind(c.want, 0), 0u) << got.error().text();
  }
  EXPECT_EQ(WrapKeyForRecipient("short", "d", keys_.pub, "e").error().text(),
            "key must be 32 bytes, got 5");
  EXPECT_EQ(WrapKeyForRecipient(key_, "d", "AAAA", "e").error().text().rfind("recipient hot key: ", 0),
            0u);
}

}  // namespace
}  // namespace vox::crypto
