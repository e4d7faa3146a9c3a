/*
 * Checks the chunk cipher against fixed hex answers, round trips and exact error texts. The fixed
 * answers pin the nonce derivation, the chunk id and the file hash, so a change of format shows
 * even when sealing and opening still agree with each other. EncryptStream draws its own key and
 * base vector, so its output is judged through DecryptFile, the chunk sizes and the plaintext hash
 * instead of literal bytes. A small reader records how far a source was read and can be told to
 * fail.
 */
#include "file/cipher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/test_ok.h"
#include "crypto/crypto.h"

namespace vox::file {
namespace VOX_FILE_LOCAL {

const std::string kZeroKey(32, '\0');
const std::string kZeroIV(12, '\0');
// The bytes 0 to 11. They are pushed one at a time because the first is NUL, where a string made
// from a plain literal would end.
std::string countingIV() {
  std::string iv;
  for (char c = 0; c < 12; ++c) iv.push_back(c);
  return iv;
}
std::string unhex(std::string_view h) { return HexDecode(h).value(); }

// Every value below was computed apart from this code.
const std::string kABCHash = "dfe7a23fefeea519e9bbfdd1a6be94c4b2e4529dd6b7cbea83f9959c2621b13c";
const std::string kEmptyFileHash =
    "cd372fb85148700fa88095e3492d3f9f5beb43e555e5ff26d95f5a6adc36f8e6";
const std::string kABCDEFIn3Hash =
    "c4e66df524678be2ce0ac784f9cd63c1f9f888f802808b4881114855783812a5";

// Counts what it was asked to read, and fails once it has given out limit
// bytes (limit < 0: never).
class countingReader final : public Reader {
 public:
  countingReader(std::string data, int64_t limit = -1) : data_(std::move(data)), limit_(limit) {}
  Result<size_t> Read(char* buf, size_t n) override {
    // Tested before the end of data, so an empty source with limit 0 reports "source broke" and
    // not EOF. The limit is looked at only when a call begins; one large read may pass it.
    if (limit_ >= 0 && static_cast<int64_t>(pos_) >= limit_) return Error::New("source broke");
    if (pos_ == data_.size()) return kErrEOF;
    const size_t take = std::min(n, data_.size() - pos_);
    data_.copy(buf, take, pos_);
    pos_ += take;
    return take;
  }
  size_t consumed() const { return pos_; }

 private:
  std::string data_;
  int64_t limit_;
  size_t pos_ = 0;
};

// Index 10 is the telling case: it shows that the index enters the derivation as decimal text and
// not as a single digit or a raw byte.
TEST(ComputeChunkIV, DerivesFromBaseIVAndDecimalIndex) {
  struct Case {
    std::string base;
    int64_t index;
    const char* want;
  };
  const Case cases[] = {
      {kZeroIV, 0, "c3cd31280ae16d1e3eb3dbe2"},
      {kZeroIV, 1, "b5f40133dcfc884239f5fae5"},
      {kZeroIV, 10, "78cdfa50aa97470546ef8224"},  // info ends in the two characters "10"
      {countingIV(), 0, "d8fe87c3d47d3144e669da80"},
      {countingIV(), 1, "39c580263c40a16cc1eee42a"},
      {countingIV(), 10, "5e41ecc65d304c5c5fc0dfc8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index);
    auto iv = ComputeChunkIV(c.base, c.index);
    VOX_ASSERT_OK(iv);
    EXPECT_EQ(HexEncode(*iv), c.want);
    // A second call must agree with the first, since opening derives the nonce again instead of
    // storing it with the chunk.
    EXPECT_EQ(*ComputeChunkIV(c.base, c.index), *iv);
  }
}

// The sealed "abc" is 19 bytes, 3 of text and 16 of tag, and the empty file is the 16-byte tag
// alone. Fixed input is needed here because EncryptStream cannot be given a key.
TEST(DecryptFile, OpensKnownSealedChunks) {
  struct Case {
    const char* name;
    std::string sealedHex, chunkID, fileHash, plain;
  };
  const Case cases[] = {
      {"abc", "4cbee30dc3eaf75bca36fed4c938060b600fc8",
       "00721a8e4cc5f43105d7d7182f645444835ad3659116137968cf684ac8b355c7", kABCHash, "abc"},
      {"empty file: the tag alone", "c1eb71f969b4a394a5b404940690df4f",
       "39713e0468bd253372bffcf222d3fdad79eaa03c0b190971270022738910ecae", kEmptyFileHash, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string sealed = unhex(c.sealedHex);
    // The id covers the sealed bytes, while the file hash passed to DecryptFile below covers the
    // plaintext, so the two expected values are unrelated.
    EXPECT_EQ(HashEncrypted(sealed), c.chunkID);
    auto plain = DecryptFile({sealed}, kZeroKey, kZeroIV, c.fileHash);
    VOX_ASSERT_OK(plain);
    EXPECT_EQ(*plain, c.plain);
  }
}

// Runs each content through both ways of getting the file hash, PlaintextHashStream and
// EncryptStream, and expects the same fixed value from both. The chunk size is passed explicitly
// because the defaults of the two functions differ.
TEST(FileHash, DependsOnContentAndChunkSize) {
  struct Case {
    std::string content;
    int chunkSize;
    std::string want;
  };
  const Case cases[] = {
      {"abc", 262144, kABCHash},
      {"", 262144, kEmptyFileHash},
      {"abcdef", 3, kABCDEFIn3Hash},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    StringReader hashSrc(c.content);
    auto hashed = PlaintextHashStream(&hashSrc, static_cast<int64_t>(c.content.size()), c.chunkSize);
    VOX_ASSERT_OK(hashed);
    EXPECT_EQ(*hashed, c.want);

    // Hashing has used up the first reader, so encryption gets one of its own.
    StringReader encSrc(c.content);
    std::vector<std::string> sealed;
    auto enc = EncryptStream(encSrc, static_cast<int64_t>(c.content.size()), c.chunkSize,
                             [&](int64_t, const std::string&, std::string s) {
                               sealed.push_back(std::move(s));
                               return Error();
                             });
    VOX_ASSERT_OK(enc);
    // Holds although the key is random, because the file hash is taken over plaintext only.
    EXPECT_EQ(enc->PlaintextHash, c.want);
    auto back = DecryptFile(sealed, enc->FileKey, enc->BaseIV, c.want);
    VOX_ASSERT_OK(back);
    EXPECT_EQ(*back, c.content);
  }
  // The same bytes in one chunk hash differently.
  StringReader whole("abcdef");
  // Cut by 6, "abcdef" gives one chunk hash to hash again; cut by 3 it gives two, so the outer
  // input differs.
  EXPECT_NE(PlaintextHashStream(&whole, 6, 6).value(), kABCDEFIn3Hash);
}

// Takes each limit and the value one above it, so an off-by-one in either comparison shows, and
// ends with the largest size that is accepted.
TEST(SelectChunkSize, Boundaries) {
  const std::pair<int64_t, int> cases[] = {
      {0, 262144},          {10485760, 262144},   {10485761, 1048576},
      {104857600, 1048576}, {104857601, 2097152}, {kMaxFileSize, 2097152},
  };
  for (auto [size, want] : cases) EXPECT_EQ(SelectChunkSize(size), want) << size;
}

// The first two cases break two rules at once, a bad size and an empty sink, and the text shows
// which check ran first: the size. Callers see these texts, so they are compared whole.
TEST(EncryptStream, ChecksArgumentsInOrder) {
  const ChunkSink none;
  const ChunkSink keep = [](int64_t, const std::string&, std::string) { return Error(); };
  struct Case {
    const char* name;
    int64_t size;
    const ChunkSink* sink;
    const char* want;
  };
  const Case cases[] = {
      {"negative before the missing callback", -1, &none,
       "file size must not be negative, got -1"},
      {"too large before the missing callback", kMaxFileSize + 1, &none,
       "file too large: 45097156609 bytes > 45097156608"},
      {"no callback", 3, &none, "onChunk is required: encrypted chunks have nowhere to go"},
      {"too large", kMaxFileSize + 1, &keep, "file too large: 45097156609 bytes > 45097156608"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    countingReader src("abc");
    auto r = EncryptStream(src, c.size, 0, *c.sink);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), c.want);
    // A refused call must leave the source untouched, so that the caller can still use it.
    EXPECT_EQ(src.consumed(), 0u);
  }
  // The largest size is taken: the first chunk is read (and fails here).
  countingReader broken("", 0);
  // A declared size of 42 GiB costs little here: the buffer is one default chunk of 262144 bytes,
  // and the first read fails.
  auto r = EncryptStream(broken, kMaxFileSize, 0, keep);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "read chunk 0: source broke");
  StringReader nothing("");
  auto h = PlaintextHashStream(&nothing, kMaxFileSize, 0);
  ASSERT_FALSE(h.ok());
  EXPECT_EQ(h.error().text(), "read chunk 0: EOF");
  // The added "read chunk 0" text wraps the cause, so Is can still find the EOF.
  EXPECT_TRUE(Is(h.error(), kErrEOF));
}

// Each sealed size is the plaintext size plus a 16-byte tag. Size 7 in chunks of 3 is cut into 3,
// 3 and 1, which gives 19, 19 and 17; size 0 still gives one chunk of 16.
TEST(EncryptStream, CutsIntoChunksAndReadsNoFurther) {
  constexpr int64_t C = 262144;
  struct Case {
    int64_t size;
    int chunkSize;
    std::vector<size_t> sealedSizes;
  };
  const Case cases[] = {
      {0, 0, {16}},
      {2 * C, 0, {C + 16, C + 16}},  // k full chunks, 0 = the default size
      {2 * C + 1, 0, {C + 16, C + 16, 17}},
      {7, 3, {19, 19, 17}},
      // A chunk size far past the file: one chunk, and a buffer no larger
      // than the file.
      {3, std::numeric_limits<int>::max(), {19}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    // The 100 bytes past the declared size are there to be left alone: reading too far would raise
    // consumed() above c.size.
    std::string content(static_cast<size_t>(c.size) + 100, 'x');  // more than declared
    // Neighbouring bytes differ, so a lost, doubled or shifted byte would show when the result is
    // compared at the end.
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
    countingReader src(content);
    std::vector<int64_t> indexes;
    std::vector<std::string> sealed;
    auto r = EncryptStream(src, c.size, c.chunkSize,
                           [&](int64_t i, const std::string& id, std::string s) {
                             indexes.push_back(i);
                             // The id is checked while s still holds the bytes, before they are
                             // moved into sealed.
                             EXPECT_EQ(id, HashEncrypted(s));
                             sealed.push_back(std::move(s));
                             return Error();
                           });
    VOX_ASSERT_OK(r);
    EXPECT_EQ(src.consumed(), static_cast<size_t>(c.size));
    std::vector<size_t> sizes;
    for (const auto& s : sealed) sizes.push_back(s.size());
    EXPECT_EQ(sizes, c.sealedSizes);
    ASSERT_EQ(indexes.size(), sealed.size());
    // The sink must see 0, 1, 2 and so on without gaps, because the order of the chunks decides
    // the nonce each one is opened with.
    for (size_t i = 0; i < indexes.size(); ++i) EXPECT_EQ(indexes[i], static_cast<int64_t>(i));
    EXPECT_EQ(r->ChunkHashes.size(), sealed.size());
    // The result carries the size really used, so a request of 0 comes back as 262144.
    EXPECT_EQ(r->ChunkSize, c.chunkSize > 0 ? c.chunkSize : C);
    EXPECT_EQ(r->PlainSize, c.size);
    EXPECT_EQ(r->FileKey.size(), 32u);
    EXPECT_EQ(r->BaseIV.size(), 12u);
    auto back = DecryptFile(sealed, r->FileKey, r->BaseIV, r->PlaintextHash);
    VOX_ASSERT_OK(back);
    EXPECT_EQ(*back, content.substr(0, static_cast<size_t>(c.size)));
  }
}

// Every case declares 9 bytes in chunks of 3. With 5 bytes, chunk 1 gets 2 of its 3 and the error
// is an unexpected EOF; with 6, chunk 2 gets nothing and it is a plain EOF.
TEST(EncryptStream, FailsOnShortSourceOrRefusingSink) {
  const Error full = Error::New("disk full");
  struct Case {
    const char* name;
    size_t have;      // bytes the source holds
    int failAt;       // the sink fails at this index (-1: never)
    const char* want;
    Error cause;
  };
  const Case cases[] = {
      {"cut inside chunk 1", 5, -1, "read chunk 1: unexpected EOF", kErrUnexpectedEOF},
      {"ends where chunk 2 begins", 6, -1, "read chunk 2: EOF", kErrEOF},
      {"sink refuses chunk 1", 9, 1, "store chunk 1: disk full", full},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int64_t> handed;
    auto sink = [&](int64_t i, const std::string&, std::string) {
      if (i == c.failAt) return full;
      handed.push_back(i);
      return Error();
    };
    const std::string data(c.have, 'a');  // the reader only views it
    StringReader src(data);
    auto r = EncryptStream(src, 9, 3, sink);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), c.want);
    // The cause must survive the wrapping, whether it came from the reader or from the sink.
    EXPECT_TRUE(Is(r.error(), c.cause));
    // Only the failures of the source are repeated for PlaintextHashStream, which has no sink.
    // Both functions must give the same text, since they read through the same loop.
    if (c.failAt < 0) {
      StringReader again(data);
      auto h = PlaintextHashStream(&again, 9, 3);
      ASSERT_FALSE(h.ok());
      EXPECT_EQ(h.error().text(), c.want);
    }
  }
  // Size 0 would need no read at all, yet a null source is still refused.
  auto none = PlaintextHashStream(nullptr, 0, 0);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().text(), "plaintext hash: no source to read");
}

// 1000 bytes in chunks of 300 make four chunks, the last of 100. Two runs differ in key, base
// vector and chunk ids but share the file hash, so equal files can be told by the file hash and
// not by their chunk ids.
TEST(EncryptStream, SamePlaintextTwiceSealsApartHashesAlike) {
  const std::string content(1000, 'q');
  auto run = [&] {
    StringReader src(content);
    return EncryptStream(src, 1000, 300, [](int64_t, const std::string&, std::string) {
      return Error();
    }).value();
  };
  const StreamResult a = run(), b = run();
  EXPECT_NE(a.FileKey, b.FileKey);
  EXPECT_NE(a.BaseIV, b.BaseIV);
  EXPECT_NE(a.ChunkHashes, b.ChunkHashes);
  EXPECT_EQ(a.PlaintextHash, b.PlaintextHash);
  StringReader src(content);
  EXPECT_EQ(PlaintextHashStream(&src, 1000, 300).value(), a.PlaintextHash);
}

// The chunks are "abc", "def" and "gh". Each case changes one thing about a set that would open,
// apart from the first, which spoils the key and the base vector to show that the key is checked
// first.
TEST(DecryptFile, RefusesBadKeysSwapsAndOtherHashes) {
  // Three chunks of "abcdefgh" in chunks of 3 under a known key.
  StringReader src("abcdefgh");
  std::vector<std::string> sealed;
  auto enc = EncryptStream(src, 8, 3, [&](int64_t, const std::string&, std::string s) {
    sealed.push_back(std::move(s));
    return Error();
  });
  VOX_ASSERT_OK(enc);
  const std::string key = enc->FileKey, iv = enc->BaseIV, hash = enc->PlaintextHash;
  std::string upper = hash;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  // Position 1 now holds the chunk sealed as number 2. It is opened with the nonce for 1, so its
  // tag does not match and the error names chunk 1.
  const std::vector<std::string> swapped = {sealed[0], sealed[2], sealed[1]};

  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::string key, iv, hash;
    std::string want;  // the whole text, or its start when it ends in "…"
  };
  // In the last case both remaining chunks open without error, as nothing in them tells how many
  // there were; only the file hash reveals the loss.
  const Case cases[] = {
      {"a 31-byte key comes before a bad IV", sealed, key.substr(1), "short", hash,
       "file key must be 32 bytes"},
      {"an 11-byte IV", sealed, key, iv.substr(1), hash, "base IV must be 12 bytes"},
      {"swapped chunks fail on the first swapped one, not on the hash", swapped, key, iv, hash,
       "decrypt chunk 1: …"},
      {"the hash is compared exactly", sealed, key, iv, upper,
       "merkle hash mismatch: got " + hash + " want " + upper},
      {"a lost last chunk", {sealed[0], sealed[1]}, key, iv, hash, "merkle hash mismatch: …"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = DecryptFile(c.chunks, c.key, c.iv, c.hash);
    ASSERT_FALSE(r.ok());
    if (c.want.ends_with("…")) {
      // The "…" takes three bytes in UTF-8, so cutting 3 from the size leaves just the expected
      // start.
      EXPECT_TRUE(r.error().text().starts_with(c.want.substr(0, c.want.size() - 3)))
          << r.error().text();
    } else {
      EXPECT_EQ(r.error().text(), c.want);
    }
  }
  // No chunks at all: the hash of empty input, and nothing to give.
  auto empty = DecryptFile({}, key, iv, crypto::SHA256Hex(""));
  VOX_ASSERT_OK(empty);
  EXPECT_EQ(*empty, "");
}

}  // namespace
}  // namespace vox::file
