/*
 * Checks the text forms from end to end: round trips of sealed text, signatures and chat keys,
 * known digests and Base58 values, and the errors that bad input gives. Errors are compared by
 * whole text or by prefix, so rewording a message breaks these tests. The tests share only the
 * constant key texts below and do not depend on each other's order.
 */
#include "crypto/crypto.h"

#include <gtest/gtest.h>

#include "base/encoding.h"

namespace vox::crypto {
namespace VOX_FILE_LOCAL {

// Keys of the wrong kind for the "not P-256" and "not an ecdsa" paths.
constexpr char kP384Private[] =
    "MIG2AgEAMBAGByqGSM49AgEGBSuBBAAiBIGeMIGbAgEBBDCJZ9mgSSd2gWzOtDlBxYdxUCHnLxmi53ACu7iK4QvtcVbMPa"
    "nLr+ZPIMztw8gsxwKhZANiAATampYSQvm0YvKh8Y5vubmRldcIMqFsQka7rdFXpfGCNn5Pq5f2keLmcNwoulPuG2OJxmJQ"
    "olIRljknoKsWxFyoFRGqeQCPBdm8o9RsO/ZIVI/o1neTuWvI7UyPXpAgiw0=";
// Well-formed base64 and key structure, so the parser gets as far as the curve before it refuses.
constexpr char kP384Public[] =
    "MHYwEAYHKoZIzj0CAQYFK4EEACIDYgAE2pqWEkL5tGLyofGOb7m5kZXXCDKhbEJGu63RV6XxgjZ+T6uX9pHi5nDcKLpT7h"
    "tjicZiUKJSEZY5J6CrFsRcqBURqnkAjwXZvKPUbDv2SFSP6NZ3k7lryO1Mj16QIIsN";
// Well-formed too, but of another key type, so the expected error speaks of the kind of key and
// not of the curve.
constexpr char kEd25519Private[] = "MC4CAQAwBQYDK2VwBCIEIL/HNvLmu8GmNOxbn2kr8YivwIt6ahh3HBHWDDiInL7A";
constexpr char kEd25519Public[] = "MCowBQYDK2VwAyEAk0bsoqQpnHH9bOWhMtdnsVjTxxEqsPcEK8lyFivDkaY=";

TEST(AESGCMTextTest, RoundTripAndErrors) {
  std::string key(32, '\x01');
  auto a = EncryptAESGCM("hello", key);
  // The same input a second time: the random nonce must make the two texts differ.
  auto b = EncryptAESGCM("hello", key);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(*a, *b);
  EXPECT_EQ(*DecryptAESGCM(*a, key), "hello");

  EXPECT_EQ(EncryptAESGCM("x", std::string(31, 'k')).error().text(),
            "aes-256 key must be 32 bytes, got 31");
  // The key is checked before the text is decoded.
  EXPECT_EQ(DecryptAESGCM("!!!", std::string(31, 'k')).error().text(),
            "aes-256 key must be 32 bytes, got 31");
  EXPECT_EQ(DecryptAESGCM("!!!", key).error().text().rfind("base64 decode: ", 0), 0u);
  EXPECT_EQ(DecryptAESGCM(Base64StdEncode(std::string(11, 'x')), key).error().text(),
            "packed payload too short for IV");
  // These sizes hold the nonce but not the 16 bytes of a whole tag after it (12 + 16 = 28), so the
  // error has to come from OpenAESGCM and not from the size check.
  for (size_t n : {12u, 20u, 27u}) {
    auto err = DecryptAESGCM(Base64StdEncode(std::string(n, 'x')), key).error();
    EXPECT_EQ(err.text().rfind("gcm open: ", 0), 0u) << n << " " << err.text();
  }
  std::string wrong(32, '\x02');
  EXPECT_EQ(DecryptAESGCM(*a, wrong).error().text(),
            "gcm open: cipher: message authentication failed");
  EXPECT_EQ(GenerateAES256Key()->size(), 32u);
}

// Takes a new pair through signing and verifying, then changes one thing at a time: the message,
// the signature's length, its base64.
TEST(KeyTextTest, GenerateSignVerify) {
  auto pair = GenerateP256KeyPair();
  ASSERT_TRUE(pair.ok());
  // 26 bytes of header and the 65-byte uncompressed point, which is 0x04 followed by x and y of 32
  // bytes each.
  EXPECT_EQ(Base64StdDecode(pair->pub)->size(), 91u);
  EXPECT_EQ(pair->pub.rfind("MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAE", 0), 0u);
  auto sig = SignP256(pair->priv, "text");
  ASSERT_TRUE(sig.ok());
  EXPECT_EQ(Base64StdDecode(*sig)->size(), 64u);
  // Each signature uses a fresh random number, so signing one text twice must give two different
  // texts.
  EXPECT_NE(*sig, *SignP256(pair->priv, "text"));
  EXPECT_TRUE(*VerifyP256(pair->pub, "text", *sig));
  auto other = VerifyP256(pair->pub, "other text", *sig);
  ASSERT_TRUE(other.ok());
  EXPECT_FALSE(*other);

  // Decoded, cut and encoded again, so the base64 stays valid and only the length check can
  // object.
  std::string short_sig = Base64StdEncode(Base64StdDecode(*sig)->substr(0, 63));
  EXPECT_EQ(VerifyP256(pair->pub, "text", short_sig).error().text(),
            "invalid signature length 63 (want 64)");
  EXPECT_EQ(VerifyP256(pair->pub, "text", "%%%").error().text().rfind("decode sig: ", 0), 0u);
}

TEST(KeyTextTest, ParseErrors) {
  struct Case {
    const char* text;
    bool is_private;
    std::string want_prefix;
  };
  // Each pair of rows gives both readers the same sort of bad input. "AAAA" is valid base64 for
  // three zero bytes, so it passes the decoder and fails as DER.
  const Case cases[] = {
      {kP384Private, true, "not P-256"},
      {kP384Public, false, "not P-256"},
      {kEd25519Private, true, "not an ecdsa private key"},
      {kEd25519Public, false, "not an ecdsa public key"},
      {"not base64!", true, "base64 decode: "},
      {"not base64!", false, "base64 decode: "},
      {"AAAA", true, "parse pkcs8"},
      {"AAAA", false, "parse spki"},
  };
  for (const Case& c : cases) {
    Error err = c.is_private ? ParseP256Private(c.text).error() : ParseP256Public(c.text).error();
    EXPECT_EQ(err.text().rfind(c.want_prefix, 0), 0u) << c.text << ": " << err.text();
  }
  EXPECT_TRUE(Is(ParseP256Public(kP384Public).error(), ErrNotP256));
  EXPECT_EQ(SignP256(kP384Private, "x").error().text(), "not P-256");
  // The key is parsed before the signature is looked at, so the empty signature plays no part in
  // this error.
  EXPECT_EQ(VerifyP256(kEd25519Public, "x", "").error().text(), "not an ecdsa public key");
}

TEST(EncodingTest, Base58AndRawSignatureAndDigests) {
  // The length is passed because the literal contains zero bytes. The two leading zeros become
  // "11", and the value 1 is the digit "2".
  EXPECT_EQ(Base58Encode(std::string("\0\0\x01", 3)), "112");
  EXPECT_EQ(Base58Encode(std::string(1, '\0')), "1");
  EXPECT_EQ(Base58Encode(std::string(3, '\0')), "111");
  EXPECT_EQ(Base58Encode(""), "");
  EXPECT_EQ(Base58Encode("hello world"), "StV1DL6CwTryKyV");
  // 255 = 4 * 58 + 23; digits 4 and 23 are "5" and "Q", after the "1" for the zero byte.
  EXPECT_EQ(Base58Encode(std::string("\0\xff", 2)), "15Q");

  EXPECT_EQ(encodeRawSignature("\x01", "\x02"),
            std::string(31, '\0') + "\x01" + std::string(31, '\0') + "\x02");
  // 33 bytes with a zero in front shrink to 32. The 33 bytes of the next check have no zero to
  // drop and give an empty string.
  EXPECT_EQ(encodeRawSignature(std::string(1, '\0') + std::string(32, 'r'), std::string(32, 's')),
            std::string(32, 'r') + std::string(32, 's'));
  EXPECT_EQ(encodeRawSignature(std::string(33, 'r'), "s"), "");

  EXPECT_EQ(SHA256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(HMACSHA256Hex("key", "The quick brown fox jumps over the lazy dog"),
            "f7bc83f430538424b13298e6aa6fb143ef4d59a14946175997479dbc2d1a3cd8");
  auto id = OpaqueID();
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(id->size(), 32u);
  EXPECT_EQ(id->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*id, *OpaqueID());
}

TEST(ExtractAES256KeyTest, Shapes) {
  std::string key;
  // Bytes f0 to ff, twice over. Some of their 6-bit groups are 63, which is "/" in one alphabet
  // and "_" in the other.
  for (int i = 0; i < 32; i++) key.push_back(static_cast<char>(0xf0 + (i % 16)));
  std::string url = Base64RawURLEncode(key);  // 43 characters
  std::string std_fill = Base64StdEncode(key);  // 44 characters
  ASSERT_EQ(url.size(), 43u);
  ASSERT_NE(url, Base64RawStdEncode(key));  // the alphabets differ for this key

  // The shape {"key":{"k":...}}, read first as a value and then as its JSON text.
  json::Value nested = json::Value::MakeObject();
  json::Value jwk = json::Value::MakeObject();
  jwk.Set("k", url);
  nested.Set("key", jwk);
  EXPECT_EQ(*ExtractAES256Key(nested), key);
  EXPECT_EQ(*ExtractAES256Key(*json::Marshal(nested)), key);
  EXPECT_EQ(*ExtractAES256Key(std_fill), key);
  EXPECT_EQ(*ExtractAES256Key(json::Value(std_fill)), key);
  EXPECT_EQ(*ExtractAES256Key(Base64RawStdEncode(key)), key);
  EXPECT_EQ(*ExtractAES256Key(url), key);
  json::Value text_under_key = json::Value::MakeObject();
  text_under_key.Set("key", std_fill);
  EXPECT_EQ(*ExtractAES256Key(text_under_key), key);
  // A JWK whose k is in the standard alphabet with fill is read by the last try.
  json::Value std_jwk = json::Value::MakeObject();
  std_jwk.Set("k", std_fill);
  EXPECT_EQ(*ExtractAES256Key(std_jwk), key);

  struct Case {
    json::Value v;
    std::string want;
  };
  json::Value kty = json::Value::MakeObject();
  kty.Set("kty", "oct");
  json::Value k_number = json::Value::MakeObject();
  k_number.Set("k", 5);
  json::Value null_key = json::Value::MakeObject();
  // A null under "key" must end in "nil key", not in a search for "k".
  null_key.Set("key", nullptr);
  json::Value bad_k = json::Value::MakeObject();
  bad_k.Set("k", "!!!");
  const Case cases[] = {
      {json::Value(), "nil key"},
      {null_key, "nil key"},
      {kty, "jwk missing 'k' field"},
      {k_number, "jwk missing 'k' field"},
      {json::Value(Base64StdEncode(std::string(16, 'x'))), "aes key must be 32 bytes, got 16"},
      {json::Value(""), "aes key must be 32 bytes, got 0"},
      {json::Value("!!!"), "decode raw key: not valid base64"},
      {bad_k, "decode jwk k: not valid base64url or base64"},
      // Written as JSON, 12 reads as base64 without fill: one byte.
      {json::Value(12), "aes key must be 32 bytes, got 1"},
  };
  for (const Case& c : cases) {
    auto got = ExtractAES256Key(c.v);
    ASSERT_FALSE(got.ok()) << c.want;
    EXPECT_EQ(got.error().text(), c.want);
  }
  // The opening brace commits the text to JSON, so the error is not about base64.
  EXPECT_EQ(ExtractAES256Key("{not json").error().text().rfind("parse json key: ", 0), 0u);
  EXPECT_EQ(ExtractAES256Key(R"({"kty":"oct"})").error().text(), "jwk missing 'k' field");
}

TEST(ExtractAES256KeyTest, JWKRoundTrip) {
  std::string key(32, '\xab');
  auto jwk = EncodeAES256AsJWK(key);
  ASSERT_TRUE(jwk.ok());
  EXPECT_EQ(*json::Marshal(*jwk),
            R"({"alg":"A256GCM","ext":true,"k":")" + Base64RawURLEncode(key) +
                R"(","key_ops":["encrypt","decrypt"],"kty":"oct"})");
  EXPECT_EQ(*ExtractAES256Key(*jwk), key);
  EXPECT_EQ(EncodeAES256AsJWK("short").error().text(), "aes-256 key must be 32 bytes, got 5");
}

TEST(KeyEpochTest, Shapes) {
  struct Case {
    const char* json;
    int64_t want;
  };
  // Strings "12" and "+4" count, while zero, negatives, booleans and overflow fall back to 1. 2.9
  // is cut to 2, and 0.5 to 0, hence 1. The last row is 2^53 + 1, which a double cannot hold, so
  // it fails if integers are read through one.
  const Case cases[] = {
      {R"({"version":7})", 7},   {R"({"version":0})", 1},          {R"({"version":-3})", 1},
      {R"({"version":"x"})", 1}, {R"({"version":"12"})", 12},      {R"({"version":"+4"})", 4},
      {R"({"version":"-4"})", 1}, {R"({"version":2.9})", 2},       {R"({"version":0.5})", 1},
      {R"({"version":1e30})", 1}, {R"({"version":true})", 1},      {R"({"k":"abc"})", 1},
      {R"({"version":"99999999999999999999"})", 1},
      {R"({"version":9007199254740993})", 9007199254740993},
  };
  // Each case goes in as bare text, as a parsed object and as a JSON string holding the text, and
  // the three must agree.
  for (const Case& c : cases) {
    EXPECT_EQ(KeyEpoch(std::string_view(c.json)), c.want) << c.json;
    EXPECT_EQ(KeyEpoch(*json::Parse(c.json)), c.want) << c.json;
    EXPECT_EQ(KeyEpoch(json::Value(std::string(c.json))), c.want) << c.json;
  }
  EXPECT_EQ(KeyEpoch(std::string_view("abc")), 1);
  EXPECT_EQ(KeyEpoch(std::string_view("{broken")), 1);
  EXPECT_EQ(KeyEpoch(json::Value()), 1);
  EXPECT_EQ(KeyEpoch(json::Value(5)), 1);
  json::Value typed = json::Value::MakeObject();
  typed.Set("version", int64_t{3});
  EXPECT_EQ(KeyEpoch(typed), 3);
}

TEST(KeyFingerprintTest, Forms) {
  EXPECT_EQ(KeyFingerprint(""), "нет");
  std::string zero = KeyFingerprint("00");
  // "00" is read as hex and "AA==" as base64; both are one zero byte, so the fingerprints match.
  // Text that is neither is hashed as it stands.
  EXPECT_EQ(zero, SHA256Hex(std::string(1, '\0')).substr(0, 12));
  EXPECT_EQ(KeyFingerprint("AA=="), zero);
  EXPECT_EQ(KeyFingerprint("not a key!"), SHA256Hex("not a key!").substr(0, 12));
  EXPECT_EQ(zero.size(), 12u);
}

}  // namespace
}  // namespace vox::crypto
