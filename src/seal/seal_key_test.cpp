/*
 * Checks sealing from outside: the length and round trip of sealed texts, the pass-through of
 * plain ones, and the refusal of bad keys and damaged values. Most tests use fixed keys from
 * fixedKey, so only the nonces differ between runs.
 */
#include "seal/seal_key.h"

#include <gtest/gtest.h>

#include "base/encoding.h"

namespace vox::seal {
namespace VOX_FILE_LOCAL {

Key fixedKey(char fill = 'k', size_t n = kKeySize) { return Key(std::string(n, fill)); }

TEST(SealKey, NewKeyIsRandom32Bytes) {
  auto a = NewKey();
  auto b = NewKey();
  ASSERT_TRUE(a.ok()) << a.error().text();
  ASSERT_TRUE(b.ok()) << b.error().text();
  EXPECT_EQ(a->size(), 32u);
  EXPECT_FALSE(*a == *b);
}

TEST(SealKey, SealOpenRoundTrip) {
  const Key key = fixedKey();
  struct Case {
    std::string plain;
    size_t sealed_len;
  };
  // The length is the 9-byte prefix plus padded base64 of nonce, text and tag. An empty text gives
  // 12 + 16 = 28 bytes, so 40 characters and 49 in all; 32 bytes give 60, so 80 and 89. The last
  // case passes its length explicitly, because the zero byte inside would otherwise end the
  // string.
  const Case cases[] = {
      {"", 49},
      {std::string(32, '\x01'), 89},
      {std::string("bin\0ary\xff", 8), 9 + 4 * ((8 + 28 + 2) / 3)},
  };
  for (const Case& c : cases) {
    auto sealed = key.Seal(c.plain);
    ASSERT_TRUE(sealed.ok()) << sealed.error().text();
    EXPECT_EQ(sealed->size(), c.sealed_len);
    EXPECT_TRUE(IsSealed(*sealed));
    auto opened = key.Open(*sealed);
    ASSERT_TRUE(opened.ok()) << opened.error().text();
    EXPECT_EQ(*opened, c.plain);
  }
  // A fresh nonce every time.
  EXPECT_NE(*key.Seal("same"), *key.Seal("same"));
}

TEST(SealKey, PlaintextPassesThroughWhateverTheKey) {
  for (const Key& key : {Key(), fixedKey('x', 31), fixedKey()}) {
    // Three of these are near misses of the prefix: the last colon missing, a capital letter,
    // another version number.
    for (std::string_view text : {"hello", "", "sealed:1", "Sealed:1:AAAA", "sealed:2:AAAA"}) {
      auto opened = key.Open(text);
      ASSERT_TRUE(opened.ok()) << opened.error().text();
      EXPECT_EQ(*opened, text);
    }
  }
}

TEST(SealKey, IsSealedIsThePrefixTest) {
  EXPECT_TRUE(IsSealed("sealed:1:"));
  EXPECT_TRUE(IsSealed("sealed:1:anything"));
  EXPECT_FALSE(IsSealed("sealed:1"));
  EXPECT_FALSE(IsSealed(" sealed:1:x"));
  EXPECT_FALSE(IsSealed(""));
}

TEST(SealKey, KeyOfWrongLengthIsRefused) {
  // Sealed with a good key, so Open gets past the format checks and fails on the key's length.
  const std::string sealed = *fixedKey().Seal("secret");
  for (size_t n : {31u, 33u, 0u}) {
    const Key key = fixedKey('k', n);
    const std::string want = "seal: ключ печати " + std::to_string(n) + " байт, нужно 32";
    auto s = key.Seal("secret");
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().text(), want);
    auto o = key.Open(sealed);
    ASSERT_FALSE(o.ok());
    EXPECT_EQ(o.error().text(), want);
  }
}

TEST(SealKey, OpenRefusesDamagedValues) {
  const Key key = fixedKey();
  std::string body = *Base64StdDecode(key.Seal("secret")->substr(kSealedPrefix.size()));
  // Flips one bit in the last byte, which belongs to the authentication tag, so the text still
  // decodes but no longer authenticates.
  body[body.size() - 1] ^= 0x01;
  const std::string tampered = std::string(kSealedPrefix) + Base64StdEncode(body);
  struct Case {
    std::string text;
    std::string prefix;
  };
  // Bodies of 0 and 12 bytes have nothing after the nonce and fail the size check. Those of 13 and
  // 27 bytes pass it but are shorter than nonce and tag together, 28, so they fail in decryption.
  const Case cases[] = {
      {"sealed:1:", "seal: запечатанное значение короче собственного вектора"},
      {"sealed:1:" + Base64StdEncode(std::string(12, 'n')),
       "seal: запечатанное значение короче собственного вектора"},
      {"sealed:1:not base64!", "seal: запечатанное значение не разбирается: "},
      {"sealed:1:" + Base64StdEncode(std::string(13, 'n')),
       "seal: значение не открылось этим ключом печати: "},
      {"sealed:1:" + Base64StdEncode(std::string(27, 'n')),
       "seal: значение не открылось этим ключом печати: "},
      {tampered, "seal: значение не открылось этим ключом печати: "},
      {*fixedKey('o').Seal("secret"), "seal: значение не открылось этим ключом печати: "},
  };
  for (const Case& c : cases) {
    auto r = key.Open(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_TRUE(r.error().text().starts_with(c.prefix)) << c.text << " → " << r.error().text();
  }
}

}  // namespace
}  // namespace vox::seal
