/*
 * Checks the base64 and hex conversions in both directions, against hand-written texts and against
 * generated bytes. Short tables pin the exact output and the exact error texts, while generated
 * strings target the places where the coders change path: a pair of quanta, a single quantum, the
 * slow quantum with line breaks or padding, and the edge of the stack block. The tests share no
 * state and can run in any order.
 */
#include "base/encoding.h"

#include <gtest/gtest.h>

namespace vox {
namespace VOX_FILE_LOCAL {

// The last two rows use bytes that tell the alphabets apart. FB FF splits into the six-bit values
// 62, 63 and 60, so the standard form is "+/8=" and the URL form "-_8=".
TEST(Base64, RoundTripAllForms) {
  struct Case {
    std::string bytes, std, raw_std, url, raw_url;
  };
  const Case cases[] = {
      {"", "", "", "", ""},
      {"f", "Zg==", "Zg", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff", "+/8=", "+/8", "-_8=", "-_8"},
      {std::string("\x00\xff\xfe\x3e\x3f", 5), "AP/+Pj8=", "AP/+Pj8", "AP_-Pj8=", "AP_-Pj8"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64StdEncode(c.bytes), c.std);
    EXPECT_EQ(Base64RawStdEncode(c.bytes), c.raw_std);
    EXPECT_EQ(Base64URLEncode(c.bytes), c.url);
    EXPECT_EQ(Base64RawURLEncode(c.bytes), c.raw_url);
    // A failed decode turns into "<err>" here and shows up as an ordinary mismatch; reading it
    // with * would abort the whole test program.
    EXPECT_EQ(Base64StdDecode(c.std).value_or("<err>"), c.bytes) << c.std;
    EXPECT_EQ(Base64RawStdDecode(c.raw_std).value_or("<err>"), c.bytes) << c.raw_std;
    EXPECT_EQ(Base64URLDecode(c.url).value_or("<err>"), c.bytes) << c.url;
    EXPECT_EQ(Base64RawURLDecode(c.raw_url).value_or("<err>"), c.bytes) << c.raw_url;
  }
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  // A step of 37 leaves remainder 1 when divided by 3, so the lengths 0, 37, 74 and so on pass
  // through all three kinds of tail.
  for (size_t n = 0; n <= all.size(); n += 37) {
    std::string b = all.substr(0, n);
    EXPECT_EQ(*Base64StdDecode(Base64StdEncode(b)), b);
    EXPECT_EQ(*Base64RawURLDecode(Base64RawURLEncode(b)), b);
  }
}

// Long texts are encoded in blocks, two quanta at a time while eight bytes
// remain: every length around a block's edge or the input's end gives
// what three-byte pieces encoded one by one give.
TEST(Base64, LongTextsAcrossBlockEdges) {
  // The wide load needs eight readable bytes: at length 7 Encode uses only the three-byte loop, at
  // 8 it makes one wide load, and at 14 it makes a second one at offset 6. A block of 16384
  // characters holds 4096 quanta, which is 12288 input bytes, hence the lengths around that
  // number.
  for (size_t n : {6u, 7u, 8u, 9u, 10u, 11u, 12u, 13u, 14u, 12287u, 12288u, 12289u, 12290u,
                   3u * 12288u + 1u, 100000u}) {
    SCOPED_TRACE(n);
    std::string b(n, '\0');
    // The term i * 131 alone repeats every 256 bytes, and 12288 is 48 times 256, so two blocks
    // would look alike. Adding i / 7 makes them differ, and a repeated or swapped block is
    // noticed.
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<char>(i * 131 + i / 7);
    std::string want, wantURL;
    for (size_t i = 0; i < n; i += 3) {
      // Pieces of at most three bytes never reach the two-quanta loop, which makes them an
      // independent reference. Only the last piece can be short, so padding appears only at the
      // end of the joined text.
      want += Base64StdEncode(b.substr(i, 3));
      wantURL += Base64RawURLEncode(b.substr(i, 3));
    }
    EXPECT_EQ(Base64StdEncode(b), want);
    EXPECT_EQ(Base64RawURLEncode(b), wantURL);
    EXPECT_EQ(*Base64StdDecode(want), b);
  }
}

// Decoding writes through a block too: lengths around its edge, padded or
// not, and line breaks falling on it give the bytes back whole.
TEST(Base64, DecodesAcrossBlockEdges) {
  // Decode fills its block in steps of three bytes and flushes at 16383, the largest multiple of 3
  // that fits in 16384. The length 2 * 16383 + 2 gives two full blocks and a padded tail.
  for (size_t n : {16380u, 16381u, 16382u, 16383u, 16384u, 16385u, 16386u, 2u * 16383u + 2u,
                   1u << 20}) {
    SCOPED_TRACE(n);
    std::string b(n, '\0');
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<char>(i * 37 + i / 11);
    const std::string text = Base64StdEncode(b);
    EXPECT_EQ(Base64StdDecode(text).value_or("<err>"), b);
    EXPECT_EQ(Base64RawURLDecode(Base64RawURLEncode(b)).value_or("<err>"), b);
    std::string wrapped;
    // 76 symbols are 19 whole quanta, so each line has an odd quantum after its pairs, and the CR
    // LF sends the next quantum through DecodeQuantum.
    for (size_t i = 0; i < text.size(); i += 76) wrapped += text.substr(i, 76) + "\r\n";
    EXPECT_EQ(Base64StdDecode(wrapped).value_or("<err>"), b);
    // A bad symbol past the first block is still found at its offset.
    std::string bad = text;
    // Five from the end is the last symbol of the quantum before the final one, so the '!' never
    // lands on padding.
    bad[text.size() - 5] = '!';
    auto r = Base64StdDecode(bad);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(),
              "illegal base64 data at input byte " + std::to_string(text.size() - 5));
  }
}

// Whole quanta are decoded two at a time: a bad symbol or a line break at
// any place of such a pair is found at its offset or skipped, and every
// short length comes back whole.
TEST(Base64, DecodesPairsOfQuanta) {
  std::string b(18, '\0');
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>(i * 53 + 7);
  const std::string text = Base64StdEncode(b);  // 24 symbols
  for (size_t p = 0; p < text.size(); ++p) {
    SCOPED_TRACE(p);
    std::string bad = text;
    // '-' belongs only to the URL alphabet, so the standard decoder must refuse it at each of the
    // 24 places.
    bad[p] = '-';
    auto r = Base64StdDecode(bad);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "illegal base64 data at input byte " + std::to_string(p));
    std::string broken = text;
    // With the break at 5, the first quantum takes the fast path, DecodeQuantum collects the
    // second around the break, and the rest is fast again.
    broken.insert(p, "\n");
    EXPECT_EQ(Base64StdDecode(broken).value_or("<err>"), b);
  }
  for (size_t n = 0; n <= b.size(); ++n) {
    EXPECT_EQ(Base64StdDecode(Base64StdEncode(b.substr(0, n))).value_or("<err>"), b.substr(0, n));
    EXPECT_EQ(Base64RawURLDecode(Base64RawURLEncode(b.substr(0, n))).value_or("<err>"),
              b.substr(0, n));
  }
}

TEST(Base64, LineBreaksAreSkipped) {
  EXPECT_EQ(*Base64StdDecode("Zm9v\r\nYmFy\n"), "foobar");
  // Breaks may fall inside a quantum and even between the two '=' signs.
  EXPECT_EQ(*Base64StdDecode("Zm\n9vYg=\r\n="), "foob");
  EXPECT_EQ(*Base64RawStdDecode("Zm9v\nYg"), "foob");
}

// A bad character is named by its own offset, but a text that ends too early is named by the start
// of the cut quantum: "AAAAAA" has two symbols left at its end, so 6 - 2 gives 4. When the second
// '=' is missing at the end, as in "AA=", the offset is the text's length, 3.
TEST(Base64, CorruptInputOffsets) {
  // -1: valid; otherwise the offset named in the error.
  const std::pair<std::string, int> cases[] = {
      {"", -1},         {"\n", -1},      {"AAA=\n", -1},    {"AAAA\n", -1},   {"!!!!", 0},
      {"====", 0},      {"x===", 1},     {"=AAA", 0},       {"A=AA", 1},      {"AA=A", 2},
      {"AA==A", 4},     {"AAA=AAAA", 4}, {"AAAAA", 4},      {"AAAAAA", 4},    {"A=", 1},
      {"A==", 1},       {"AA=", 3},      {"AA==", -1},      {"AAA=", -1},     {"AAAA", -1},
      {"AAAAAA=", 7},   {"YWJjZA=====", 8}, {"A!\n", 1},    {"A=\n", 1},      {"Zm9v-_8=", 4},
  };
  for (const auto& [text, off] : cases) {
    auto r = Base64StdDecode(text);
    if (off < 0) {
      EXPECT_TRUE(r.ok()) << text << ": " << r.error().text();
    } else {
      ASSERT_FALSE(r.ok()) << text;
      EXPECT_EQ(r.error().text(), "illegal base64 data at input byte " + std::to_string(off))
          << text;
    }
  }
}

TEST(Base64, FormsRefuseEachOther) {
  EXPECT_EQ(Base64RawStdDecode("Zg==").error().text(), "illegal base64 data at input byte 2");
  EXPECT_EQ(Base64StdDecode("Zg").error().text(), "illegal base64 data at input byte 0");
  EXPECT_EQ(Base64URLDecode("+/8=").error().text(), "illegal base64 data at input byte 0");
  EXPECT_EQ(Base64RawURLDecode("-_8=").error().text(), "illegal base64 data at input byte 3");
  // One symbol carries six bits, too few for a byte, so even the raw form refuses it.
  EXPECT_FALSE(Base64RawURLDecode("Z").ok());
}

TEST(Hex, EncodeDecode) {
  EXPECT_EQ(HexEncode(std::string("\x00\x01\xab\xff", 4)), "0001abff");
  EXPECT_EQ(*HexDecode("48656c6C6F"), "Hello");
  EXPECT_EQ(*HexDecode(""), "");
  // "abz" shows the order of checks: the pair "ab" decodes, then the lone 'z' is reported as
  // invalid before the odd length. Byte FF is quoted as its two-byte UTF-8 form C3 BF, while the
  // unprintable 01 gets no quoted part. The literal "\xff" "0" is split because a hex escape would
  // otherwise take in the 0.
  const std::pair<std::string, std::string> bad[] = {
      {"0g", "encoding/hex: invalid byte: U+0067 'g'"},
      {"abc", "encoding/hex: odd length hex string"},
      {"ab0z", "encoding/hex: invalid byte: U+007A 'z'"},
      {"abz", "encoding/hex: invalid byte: U+007A 'z'"},
      {std::string("0\x01", 2), "encoding/hex: invalid byte: U+0001"},
      {"\xff" "0", "encoding/hex: invalid byte: U+00FF '\xc3\xbf'"},
  };
  for (const auto& [text, msg] : bad) {
    auto r = HexDecode(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error().text(), msg);
  }
}

}  // namespace
}  // namespace vox
