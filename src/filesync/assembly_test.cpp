#include "filesync/assembly.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/reader.h"
#include "file/cipher.h"

namespace vox::filesync {
namespace VOX_FILE_LOCAL {

struct sealed {
  storage::FileRecord rec;
  std::vector<std::string> chunks;
  std::string data;
};

sealed seal(size_t size, int chunkSize, char fill) {
  sealed s;
  s.data.resize(size);
  for (size_t i = 0; i < size; ++i) s.data[i] = static_cast<char>(fill + i % 13);
  StringReader r(s.data);
  auto res = file::EncryptStream(r, static_cast<int64_t>(size), chunkSize,
                                 [&](int64_t, const std::string&, std::string bytes) {
                                   s.chunks.push_back(std::move(bytes));
                                   return Error();
                                 });
  EXPECT_TRUE(res.ok());
  s.rec.FileID = "f_a";
  s.rec.EK = Base64StdEncode(res->FileKey);
  s.rec.IV = Base64StdEncode(res->BaseIV);
  s.rec.Hash = res->PlaintextHash;
  s.rec.Size = static_cast<int64_t>(size);
  s.rec.ChunkSize = chunkSize;
  s.rec.Chunks = res->ChunkHashes;
  return s;
}

// Reads from the chunks of s, counting each read.
struct store {
  const sealed& s;
  std::map<std::string, int> reads;
  ChunkGet get() {
    return [this](const std::string& id) -> std::optional<std::string> {
      ++reads[id];
      for (size_t i = 0; i < s.rec.Chunks.size(); ++i) {
        if (s.rec.Chunks[i] == id) return s.chunks[i];
      }
      return std::nullopt;
    };
  }
};

// Chunks offered out of order wait for their turn; past the bound of
// bytes waiting ahead they are only marked held and read back once, in
// their turn. Nothing offered is read again.
TEST(RunningAssembly, OpensOfferedChunksInTurnWithinTheAheadBound) {
  const int chunk = 1 << 20;
  const sealed s = seal(size_t{36} * chunk + 5, chunk, 'a');
  const size_t n = s.chunks.size();
  ASSERT_EQ(n, 37u);
  store st{s, {}};
  auto a = runningAssembly::New(s.rec, true, s.data.size());
  ASSERT_TRUE(a.ok()) << a.error().text();
  for (size_t i = n - 1; i >= 1; --i) {
    (*a)->offer(s.rec.Chunks[i], s.chunks[i]);
    EXPECT_LE((*a)->TEST_AheadBytes(), kMaxAssembleAhead);
  }
  (*a)->offer("no chunk of this file", s.chunks[0]);
  EXPECT_FALSE((*a)->advance(st.get(), false));
  EXPECT_TRUE(st.reads.empty());  // chunk 0 has not come

  (*a)->offer(s.rec.Chunks[0], s.chunks[0]);
  EXPECT_FALSE((*a)->advance(st.get(), false));
  EXPECT_EQ((*a)->TEST_AheadBytes(), 0);
  // Only the chunks offered once the bound was reached (the last offered:
  // the file's chunks 1, 2, ...) were read back, each once.
  const auto last = static_cast<int64_t>(s.chunks.back().size());
  const size_t keptFull = static_cast<size_t>((kMaxAssembleAhead - last) / (chunk + 16));
  const size_t readBack = n - 2 - keptFull;
  ASSERT_GT(readBack, 0u);
  EXPECT_EQ(st.reads.size(), readBack);
  for (size_t i = 1; i <= readBack; ++i) EXPECT_EQ(st.reads[s.rec.Chunks[i]], 1) << i;

  auto plain = (*a)->finish(st.get(), s.rec);
  ASSERT_TRUE(plain.ok()) << plain.error().text();
  EXPECT_EQ(*plain, s.data);
  EXPECT_EQ((*a)->openedBytes(), s.rec.Size);
}

// A caller with a beacon due pauses opening between chunks: the chunk in
// hand is finished, the rest wait, and the next call goes on from there.
TEST(RunningAssembly, APauseStopsOpeningBetweenChunks) {
  const sealed s = seal(5000, 768, 'p');
  ASSERT_EQ(s.chunks.size(), 7u);
  store st{s, {}};
  auto a = runningAssembly::New(s.rec, true, s.data.size());
  ASSERT_TRUE(a.ok());
  for (size_t i = 0; i < s.chunks.size(); ++i) (*a)->offer(s.rec.Chunks[i], s.chunks[i]);
  int asked = 0;
  auto pauseAfterTwo = [&] { return ++asked > 2; };
  EXPECT_FALSE((*a)->advance(st.get(), false, pauseAfterTwo));
  EXPECT_EQ(asked, 3);
  int64_t rest = 0;
  for (size_t i = 2; i < s.chunks.size(); ++i) rest += static_cast<int64_t>(s.chunks[i].size());
  EXPECT_EQ((*a)->TEST_AheadBytes(), rest);

  EXPECT_FALSE((*a)->advance(st.get(), false, [] { return false; }));
  EXPECT_EQ((*a)->TEST_AheadBytes(), 0);
  auto plain = (*a)->finish(st.get(), s.rec);
  ASSERT_TRUE(plain.ok()) << plain.error().text();
  EXPECT_EQ(*plain, s.data);
  EXPECT_TRUE(st.reads.empty());
}

// A hostile announcer's chunk list may name a chunk sealed under another
// key, and its hash may be wrong: the bytes match their ids, yet nothing
// opened is handed out.
TEST(RunningAssembly, ABrokenFileHandsNothingOut) {
  const sealed s = seal(3000, 768, 'a');
  const sealed other = seal(3000, 768, 'k');
  struct row {
    const char* name;
    bool foreignChunk;
    bool wrongHash;
    bool keep;
  };
  for (const row& r : {row{"foreign chunk", true, false, true}, row{"wrong hash", false, true, true},
                       row{"wrong hash, hash only", false, true, false}}) {
    SCOPED_TRACE(r.name);
    sealed bad = s;
    if (r.foreignChunk) {
      bad.chunks[2] = other.chunks[2];
      bad.rec.Chunks[2] = other.rec.Chunks[2];
    }
    if (r.wrongHash) bad.rec.Hash = std::string(64, '0');
    store st{bad, {}};
    auto a = runningAssembly::New(bad.rec, r.keep, bad.data.size());
    ASSERT_TRUE(a.ok());
    for (size_t i = 0; i < bad.chunks.size(); ++i) (*a)->offer(bad.rec.Chunks[i], bad.chunks[i]);
    EXPECT_FALSE((*a)->advance(st.get(), false));
    EXPECT_EQ(static_cast<bool>((*a)->fault()), r.foreignChunk);
    auto plain = (*a)->finish(st.get(), bad.rec);
    EXPECT_FALSE(plain.ok());
    EXPECT_TRUE((*a)->fault());
    EXPECT_TRUE(st.reads.empty());
  }
}

}  // namespace VOX_FILE_LOCAL
}  // namespace vox::filesync
