/*
 * Exercises sealing and opening of personal invites with freshly generated keys. Round trips cover
 * the tagged form that SealPersonal writes and the untagged one, which SealUntagged builds by hand
 * because the library code has no writer for it. The error test feeds damaged blobs and keys, and
 * tells the failing stage by the error's text or identity.
 */
#include "invite/personal.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "crypto/crypto.h"
#include "crypto/primitives.h"

namespace vox::invite {
namespace VOX_FILE_LOCAL {

struct Keys {
  std::string priv, pub;
};

Keys NewKeys() {
  auto kp = crypto::GenerateP256KeyPair();
  EXPECT_TRUE(kp.ok());
  return {kp->priv, kp->pub};
}

// The older untagged form, sealed the way earlier nodes did: point, nonce,
// ciphertext, keyed by the raw ECDH X coordinate.
std::string SealUntagged(std::string_view plaintext, const std::string& pub) {
  auto peer = crypto::ParseP256Public(pub);
  auto eph = crypto::PrivateKey::Generate();
  auto secret = eph->ECDH(*peer);
  // A fixed nonce is enough here, since the opener takes it from the blob; 12 is the length the
  // opener cuts out.
  std::string nonce(12, '\x07');
  auto sealed = crypto::SealAESGCM(*secret, nonce, plaintext);
  return Base64StdEncode(eph->Public().Point() + nonce + *sealed);
}

TEST(PersonalTest, TaggedRoundTrip) {
  Keys cold = NewKeys(), other = NewKeys();
  auto blob = SealPersonal("content-key", cold.pub);
  ASSERT_TRUE(blob.ok()) << blob.error().text();
  std::string raw = *Base64StdDecode(*blob);
  // Tag byte, point, nonce, the 11 bytes of "content-key" and the 16-byte GCM tag: 105 in all.
  ASSERT_EQ(raw.size(), 1u + 65u + 12u + 11u + 16u);
  EXPECT_EQ(raw[0], '\x01');
  EXPECT_EQ(raw[1], '\x04');
  EXPECT_EQ(*PersonalBlobFormat(*blob), 0);
  EXPECT_EQ(*OpenPersonal(*blob, cold.priv), "content-key");
  // Sealing the same text twice must differ, as each call draws a new key pair and nonce.
  EXPECT_NE(*SealPersonal("content-key", cold.pub), *blob);

  auto wrong = OpenPersonal(*blob, other.priv);
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().text(), "invite: личное приглашение не раскрывается этим ключом");
}

TEST(PersonalTest, UntaggedFormOpens) {
  Keys hot = NewKeys();
  std::string blob = SealUntagged("K", hot.pub);
  EXPECT_EQ(*PersonalBlobFormat(blob), 1);
  EXPECT_EQ(*OpenPersonal(blob, hot.priv), "K");
}

TEST(PersonalTest, ContentKeyForms) {
  Keys k = NewKeys();
  // A JSON object comes back as an object with readable members; the plain text below, which is
  // not JSON, comes back as a string value.
  auto jwk = OpenPersonalContentKey(*SealPersonal(R"({"kty":"oct","k":"AA"})", k.pub), k.priv);
  ASSERT_TRUE(jwk.ok());
  EXPECT_EQ(jwk->GetString("kty"), "oct");
  auto text = OpenPersonalContentKey(*SealPersonal("c2VjcmV0", k.pub), k.priv);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, json::Value("c2VjcmV0"));
}

TEST(PersonalTest, Errors) {
  Keys k = NewKeys();
  std::string point = crypto::PrivateKey::Generate()->Public().Point();

  // At 100 bytes the blob is long enough for either form, so the first byte alone causes the
  // refusal.
  auto bad_first = OpenPersonal(Base64StdEncode(std::string(100, '\x02')), k.priv);
  ASSERT_FALSE(bad_first.ok());
  EXPECT_TRUE(Is(bad_first.error(), ErrPersonalFormat));
  EXPECT_EQ(bad_first.error().text(),
            "invite: личное приглашение неизвестного образца: первый байт 0x2");
  // A single byte suffices to show that the form is checked before the length.
  EXPECT_TRUE(Is(PersonalBlobFormat(Base64StdEncode("\x05")).error(), ErrPersonalFormat));

  // 78 bytes: too short when tagged, long enough (but unopenable) untagged.
  std::string tagged78 = "\x01" + point + std::string(12, 'n');
  ASSERT_EQ(tagged78.size(), 78u);
  EXPECT_EQ(OpenPersonal(Base64StdEncode(tagged78), k.priv).error().text(),
            "invite: личное приглашение короче своей оболочки");
  // 65 bytes of point and 12 of nonce leave one byte of ciphertext. That passes the length check
  // but cannot hold a GCM tag, so the failure comes from decryption.
  std::string untagged78 = point + std::string(13, 'n');
  EXPECT_EQ(OpenPersonal(Base64StdEncode(untagged78), k.priv).error().text(),
            "invite: личное приглашение не раскрывается этим ключом");

  EXPECT_EQ(OpenPersonal("", k.priv).error().text(), "invite: пустое личное приглашение");
  EXPECT_TRUE(OpenPersonal("%%%", k.priv).error().text().starts_with("invite: личное приглашение не base64: "));
  // The lengths are right (1 + 65 + 40 = 106 bytes), so parsing gets as far as the point and fails
  // there.
  std::string not_on_curve = "\x01\x04" + std::string(64, '\x01') + std::string(40, 'n');
  EXPECT_TRUE(OpenPersonal(Base64StdEncode(not_on_curve), k.priv)
                  .error()
                  .text()
                  .starts_with("invite: эфемерный ключ приглашения: "));
  // The blob must be a real one: the private key is parsed after the form and length checks, which
  // would otherwise fail first.
  EXPECT_TRUE(OpenPersonal(*SealPersonal("x", k.pub), "bogus").error().text().starts_with(
      "invite: свой ключ: "));
  EXPECT_TRUE(SealPersonal("x", "bogus").error().text().starts_with("invite: ключ адресата: "));
}

}  // namespace
}  // namespace vox::invite
