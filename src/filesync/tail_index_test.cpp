#include <gtest/gtest.h>

#include <algorithm>

#include "filesync/testing_download.h"

namespace vox::filesync {
namespace VOX_FILE_LOCAL {

using namespace testing;

std::string be32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

// An ISO base media file of size bytes: "ftyp" (24 bytes) and "free" (8),
// then "mdat" of 4000 bytes with the index after it, or "moov" first.
std::string mp4(size_t size, bool moovFirst = false) {
  std::string out = be32(24) + "ftypisom" + be32(0x200) + "isomiso2";
  if (moovFirst) {
    out += be32(8) + "moov" + be32(4000) + "mdat";
  } else {
    out += be32(8) + "free" + be32(4000) + "mdat";
  }
  out.resize(4032, 'm');
  out += be32(static_cast<uint32_t>(size - 4032)) + "moov";
  out.resize(size, 'i');
  return out;
}

// A file in chunks of 1024 with only the chunks of the given indices held.
struct Tail {
  Tail(std::string plain, std::initializer_list<size_t> held, TransferOptions o = {})
      : r(o), f(sealedFile("f_movie", std::move(plain), 1024)) {
    r.peer->put(f.rec);
    for (size_t i : held) r.peer->putChunk(f.id(i), f.sealed.at(i));
  }
  std::vector<std::string> ids(std::initializer_list<size_t> idx) const {
    std::vector<std::string> out;
    for (size_t i : idx) out.push_back(f.id(i));
    return out;
  }
  std::vector<std::string> awaited() {
    auto a = r.t.AwaitedChunks();
    std::vector<std::string> out;
    for (size_t i = 0; i < f.rec.Chunks.size(); ++i) {
      if (std::count(a.begin(), a.end(), f.id(i))) out.push_back(f.id(i));
    }
    return out;  // in file order
  }
  // One chunk-data frame from a holder with chunk i.
  void deliver(size_t i) {
    ASSERT_FALSE(r.t.handleBRS(kChat, brs("f_movie", "did:key:zHolder", "", {f.chunk(i)}), ""));
  }
  static bool hinted(const DownloadPtr& dl) {
    std::lock_guard<std::mutex> g(dl->mu);
    return dl->tailHinted;
  }
  Rig r;
  SealedFile f;
};

TEST(TailIndex, IndexAfterTheMediaDataHintsTheTailsMissingChunks) {
  Tail tl(mp4(4500), {0});
  const auto at = tl.r.t.tailIndexStart(tl.f.rec);
  EXPECT_EQ(at.kind, file::IndexPlace::kTail);
  EXPECT_EQ(at.offset, 4032);
  EXPECT_EQ(tl.r.t.tailIndexChunks(tl.f.rec, 4032), tl.ids({3, 4}));
  EXPECT_EQ(tl.r.t.IndexInTail("f_movie"), std::make_pair(int64_t{4032}, true));

  EXPECT_TRUE(tl.r.t.hintTailIndex(tl.f.rec));
  EXPECT_EQ(tl.awaited(), tl.ids({3, 4}));
  // A held tail chunk is not listed.
  tl.r.peer->putChunk(tl.f.id(4), tl.f.sealed[4]);
  EXPECT_EQ(tl.r.t.tailIndexChunks(tl.f.rec, 4032), tl.ids({3}));
}

TEST(TailIndex, IndexAtTheHeadHintsNothing) {
  Tail tl(mp4(4500, true), {0});
  EXPECT_EQ(tl.r.t.tailIndexStart(tl.f.rec).kind, file::IndexPlace::kHead);
  EXPECT_TRUE(tl.r.t.hintTailIndex(tl.f.rec));
  EXPECT_TRUE(tl.awaited().empty());
  EXPECT_EQ(tl.r.t.IndexInTail("f_movie"), std::make_pair(int64_t{0}, false));
  // A stream over it hints neither the index nor the last chunk.
  ASSERT_TRUE(tl.r.t.OpenStream(Context::Background(), "f_movie", 0s).ok());
  EXPECT_TRUE(tl.awaited().empty());
}

TEST(TailIndex, TheLimitBoundsWhatIsFetchedEarly) {
  TransferOptions o;
  o.TailIndexLimit = 2048;
  Tail tl(mp4(10000), {0}, o);
  EXPECT_EQ(tl.r.t.tailIndexChunks(tl.f.rec, 4032), tl.ids({3, 4, 5}));  // bytes 4032 to 6079
  EXPECT_TRUE(tl.r.t.hintTailIndex(tl.f.rec));
  EXPECT_EQ(tl.awaited(), tl.ids({3, 4, 5}));
}

TEST(TailIndex, Unplaced) {
  Tail noHead(mp4(4500), {1, 2, 3, 4});
  EXPECT_EQ(noHead.r.t.tailIndexStart(noHead.f.rec).kind, file::IndexPlace::kUnplaced);
  EXPECT_FALSE(noHead.r.t.hintTailIndex(noHead.f.rec));
  EXPECT_TRUE(noHead.awaited().empty());

  Tail plain(patterned(4500), {0});
  EXPECT_FALSE(plain.r.t.hintTailIndex(plain.f.rec));
  // A stream falls back to the last chunk.
  ASSERT_TRUE(plain.r.t.OpenStream(Context::Background(), "f_movie", 0s).ok());
  EXPECT_EQ(plain.awaited(), plain.ids({4}));

  Tail bad(mp4(4500), {});
  std::string broken = bad.f.sealed[0];
  broken[0] ^= 1;
  bad.r.peer->putChunk(bad.f.id(0), broken);  // does not open
  EXPECT_EQ(bad.r.t.tailIndexStart(bad.f.rec).kind, file::IndexPlace::kUnplaced);

  storage::FileRecord none = bad.f.rec;
  none.Size = 0;
  EXPECT_EQ(bad.r.t.tailIndexStart(none).kind, file::IndexPlace::kUnplaced);
  EXPECT_EQ(bad.r.t.tailIndexStart(std::nullopt).kind, file::IndexPlace::kUnplaced);
  storage::FileRecord noSize = bad.f.rec;
  noSize.ChunkSize = 0;
  EXPECT_TRUE(bad.r.t.tailIndexChunks(noSize, 4032).empty());
  EXPECT_EQ(bad.r.t.IndexInTail("f_unknown"), std::make_pair(int64_t{0}, false));
}

// While the head is missing every chunk-data frame looks again; once the
// index is placed, the download never reads the head again.
TEST(TailIndex, OncePerDownloadAsSoonAsTheHeadIsHeld) {
  Tail tl(mp4(4500), {});
  DownloadPtr dl = tl.r.t.openDownload(kChat, "f_movie", tl.f.rec.Chunks);
  auto deliver = [&](size_t i) { tl.deliver(i); };
  auto hinted = [&] { return Tail::hinted(dl); };
  deliver(2);
  EXPECT_FALSE(hinted());
  EXPECT_TRUE(tl.awaited().empty());
  deliver(0);
  EXPECT_TRUE(hinted());
  EXPECT_EQ(tl.awaited(), tl.ids({3, 4}));
  // The hints run out; the next frame does not hint again.
  tl.r.clock->Advance(30s);
  ASSERT_TRUE(eventually([&] { return tl.awaited().empty(); }));
  deliver(1);
  EXPECT_TRUE(tl.awaited().empty());
  tl.r.t.closeDownload("f_movie");
}

// A file that is not media gets its verdict from the head as well: once
// the first chunk is held, later frames do not open it again.
TEST(TailIndex, AHeldHeadThatIsNotMediaIsReadOnce) {
  Tail tl(patterned(4500), {});
  DownloadPtr dl = tl.r.t.openDownload(kChat, "f_movie", tl.f.rec.Chunks);
  auto deliver = [&](size_t i) { tl.deliver(i); };
  auto hinted = [&] { return Tail::hinted(dl); };
  deliver(1);
  EXPECT_FALSE(hinted());
  deliver(0);
  EXPECT_TRUE(hinted());
  EXPECT_TRUE(tl.awaited().empty());
  tl.r.t.closeDownload("f_movie");
}

}  // namespace
}  // namespace vox::filesync
