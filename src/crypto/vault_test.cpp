/*
 * Checks the vault key derivation, the pool ids and proofs built from the derived pair, and the
 * relay host text. Pairs derived from freshly generated cold keys are compared with each other,
 * while a fixed cold key and a fixed digest pin exact outputs. A proof is checked with the decoded
 * public key text, so the signing and verifying sides meet only through the texts they exchange.
 * The error cases hold the message texts fixed as well as the sentinel.
 */
#include "crypto/vault.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/test_ok.h"
#include "crypto/crypto.h"

namespace vox::crypto {
namespace VOX_FILE_LOCAL {

TEST(VaultTest, PoolIDHashesSlugThenKey) {
  EXPECT_EQ(PoolID("default", "k"),
            "24fc46dacaa796f679783479d8c20ca19e4146487f96f8da3d44331ac286f399");
  // The slug and key are joined with nothing between them.
  EXPECT_EQ(PoolID("de", "faultk"), PoolID("default", "k"));
}

TEST(VaultTest, DerivationIsDeterministicAndProofVerifies) {
  auto cold = GenerateP256KeyPair();
  VOX_ASSERT_OK(cold);
  auto a = DeriveVaultKeyPair(cold->priv);
  // The same cold key given in base64url without fill, as a second device may hold it.
  auto b = DeriveVaultKeyPair(Base64RawURLEncode(*Base64StdDecode(cold->priv)));
  ASSERT_TRUE(a.ok() && b.ok()) << a.error().text();
  EXPECT_EQ(a->pub, b->pub);
  EXPECT_EQ(a->priv, b->priv);
  EXPECT_EQ(VaultSlug(a->pub), VaultSlug(b->pub));
  // Three characters of "__v" and 16 hex digits make 19.
  EXPECT_EQ(VaultSlug(a->pub).size(), 19u);
  EXPECT_EQ(VaultSlug(a->pub).rfind("__v", 0), 0u);
  EXPECT_EQ(VaultSlug(a->pub), "__v" + SHA256Hex(a->pub).substr(0, 16));
  EXPECT_EQ(VaultPoolID(a->pub), "vlt:" + a->pub);
  EXPECT_EQ(a->pub.find('='), std::string::npos);

  auto other = DeriveVaultKeyPair(GenerateP256KeyPair()->priv);
  EXPECT_NE(other->pub, a->pub);

  auto proof = VaultProof("challenge-1", a->priv);
  VOX_ASSERT_OK(proof);
  std::string sig = *Base64RawURLDecode(*proof);
  auto pub = PublicKey::FromSPKI(*Base64RawURLDecode(a->pub));
  VOX_ASSERT_OK(pub);
  // Verify gets the plain challenge, though the signature is over its SHA-256, so the hashing
  // belongs to Verify and a caller must not hash first.
  EXPECT_TRUE(pub->Verify("challenge-1", sig));
  EXPECT_FALSE(pub->Verify("challenge-2", sig));
}

// The vault's key texts are parsed once: a derivation at every start and a
// proof for every relay challenge take the parsed key from the cache.
TEST(VaultTest, KeyTextsAreParsedOnce) {
  auto cold = GenerateP256KeyPair();
  VOX_ASSERT_OK(cold);
  // Taken as a baseline because earlier tests in the same process may already have moved the
  // counter.
  uint64_t before = TEST_PrivateKeyCacheHits();
  auto a = DeriveVaultKeyPair(cold->priv);
  auto b = DeriveVaultKeyPair(cold->priv);
  VOX_ASSERT_OK(a);
  VOX_ASSERT_OK(b);
  // The cold key is new, so the first derivation has to parse it and only the second finds it
  // cached: one hit, not two.
  EXPECT_EQ(TEST_PrivateKeyCacheHits(), before + 1);
  EXPECT_EQ(a->priv, b->priv);

  before = TEST_PrivateKeyCacheHits();
  VOX_ASSERT_OK(VaultProof("challenge-1", a->priv));
  VOX_ASSERT_OK(VaultProof("challenge-2", a->priv));
  // Again one hit for two calls. It also shows that deriving the pair does not put its private
  // text in the cache, or both proofs would have hit.
  EXPECT_EQ(TEST_PrivateKeyCacheHits(), before + 1);
}

// A fixed cold key pins the derivation, so every node and version agrees.
TEST(VaultTest, PinnedDerivation) {
  const char* cold =
      "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgBeXGXdLhOyqFaVPCMtwE61MYz1p9F+xq3Bj57tmj8EKhRAN"
      "CAAQ0CcEbehgc9Ir9pUWQTu3sOJcdCyQ6OFOazr0ZTZoMf/KSdSsMjQxHr/CA0LwQ4bsNh02YVTxkwS2GTDab0WIE";
  auto pair = DeriveVaultKeyPair(cold);
  VOX_ASSERT_OK(pair);
  // Recomputed independently: HKDF-SHA-256(scalar, "jiq/ember-dune/w8",
  // "vault-pool", 48) mod (n-1) + 1.
  auto key = PrivateKey::FromPKCS8(*Base64RawURLDecode(pair->priv));
  // The reduction gives 0 to n-2 and the added 1 shifts that to 1 to n-1, the valid range of a
  // P-256 private scalar, so no derived value has to be rejected and retried.
  VOX_ASSERT_OK(key);
  EXPECT_EQ(HexEncode(key->Scalar()), "ca9fcb5b695abe44a5b89127d8e5f2f6cbcfc7de1970b4011868afcf920e9e7f");
}

TEST(VaultTest, ColdKeyErrors) {
  auto bad = DeriveVaultKeyPair("!!!");
  EXPECT_TRUE(Is(bad.error(), ErrVaultColdKey));
  EXPECT_EQ(bad.error().text().rfind("vault: cold-ключ не разобран: ", 0), 0u);
  const char* p384 =
      "MIG2AgEAMBAGByqGSM49AgEGBSuBBAAiBIGeMIGbAgEBBDCJZ9mgSSd2gWzOtDlBxYdxUCHnLxmi53ACu7iK4QvtcVbMPa"
      "nLr+ZPIMztw8gsxwKhZANiAATampYSQvm0YvKh8Y5vubmRldcIMqFsQka7rdFXpfGCNn5Pq5f2keLmcNwoulPuG2OJxmJQ"
      "olIRljknoKsWxFyoFRGqeQCPBdm8o9RsO/ZIVI/o1neTuWvI7UyPXpAgiw0=";
  // The whole text is compared here, so the refusal must name the curve and not come from a failed
  // parse.
  auto wrong_curve = DeriveVaultKeyPair(p384);
  EXPECT_TRUE(Is(wrong_curve.error(), ErrVaultColdKey));
  EXPECT_EQ(wrong_curve.error().text(), "vault: cold-ключ не разобран: ожидалась P-256");

  // Each text gets one step further: not base64, then base64 of only three bytes that is no
  // PKCS#8, then a key that parses but is of another kind.
  EXPECT_EQ(VaultProof("c", "!!!").error().text().rfind("разбор приватного ключа: ", 0), 0u);
  EXPECT_EQ(VaultProof("c", "AAAA").error().text().rfind("разбор PKCS8: ", 0), 0u);
  EXPECT_EQ(VaultProof("c", "MC4CAQAwBQYDK2VwBCIEIL_HNvLmu8GmNOxbn2kr8YivwIt6ahh3HBHWDDiInL7A")
                .error()
                .text(),
            "ключ не ECDSA");
}

TEST(RelayHostTest, Normalize) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"wss://relay.example.org:443", "relay.example.org"},
      {"relay.example.org", "relay.example.org"},
      {"https://user:pw@Relay.Example.ORG.:443/path?q=1#frag", "relay.example.org"},
      {"relay.example.org:8443", "relay.example.org:8443"},
      {"ws://relay.example.org:80/", "relay.example.org"},
      {"  Relay.Example.org  ", "relay.example.org"},
      {"\xc2\xa0relay.example.org\t\xe2\x80\x83", "relay.example.org"},  // Unicode white space
      {"a://b://c", "b:"},
      {"relay.example.org:80:443", "relay.example.org"},
      {"relay.example.org:443:80", "relay.example.org:443"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(NormalizeRelayHost(c.in), c.want) << c.in;
  // The zero bytes are built with a count because a "\0" literal would convert to an empty string.
  EXPECT_EQ(ClientProofMessage("wss://Relay.example.org:443/ws", "ch"),
            std::string(kClientProofLabel) + std::string(1, '\0') + "relay.example.org" +
                std::string(1, '\0') + "ch");
  EXPECT_EQ(kClientProofLabel.size(), 21u);
}

}  // namespace
}  // namespace vox::crypto
