#include <gtest/gtest.h>

#include <algorithm>
#include <future>

#include "filesync/testing_download.h"

namespace vox::filesync {
namespace VOX_FILE_LOCAL {

using namespace testing;

// 3500 bytes in chunks of 1000: three whole chunks and a short last one.
struct Held {
  explicit Held(const std::string& fid = "f_read", TransferOptions o = {})
      : r(o), f(sealedFile(fid, patterned(3500), 1000)) {
    r.peer->put(f.rec);
    for (size_t i = 0; i < f.sealed.size(); ++i) r.peer->putChunk(f.id(i), f.sealed[i]);
  }
  Rig r;
  SealedFile f;
};

// Reads to the end with a buffer of bufSize: the bytes and every count.
std::pair<std::string, std::vector<size_t>> readAll(fileReader& rd, size_t bufSize) {
  std::string out;
  std::vector<size_t> counts;
  std::string buf(bufSize, '\0');
  for (;;) {
    auto n = rd.Read(buf.data(), buf.size());
    if (!n.ok()) {
      EXPECT_TRUE(Is(n.error(), kErrEOF)) << n.error().text();
      break;
    }
    counts.push_back(*n);
    out.append(buf.data(), *n);
  }
  return {out, counts};
}

TEST(OpenFile, RefusalsOfOpenAndOpenStream) {
  Held h;
  // A second record with a chunk not held, one deleted, one without chunks.
  storage::FileRecord partial = h.f.rec;
  partial.FileID = "f_partial";
  partial.Chunks.back() = std::string(64, 'e');
  storage::FileRecord deleted = h.f.rec;
  deleted.FileID = "f_deleted";
  deleted.Deleted = true;
  storage::FileRecord empty = h.f.rec;
  empty.FileID = "f_empty";
  empty.Chunks.clear();
  // Held whole, but its chunks did not make the file it announced.
  storage::FileRecord broken = h.f.rec;
  broken.FileID = "f_broken";
  broken.Broken = true;
  for (const auto& rec : {partial, deleted, empty, broken}) h.r.peer->put(rec);

  struct Case {
    const char* fid;
    bool stream;
    const char* want;  // "" opens
  };
  const Case cases[] = {
      {"f_none", false, "filesync: вложение f_none неизвестно"},
      {"f_none", true, "filesync: вложение f_none неизвестно"},
      // Missing after every range a caller could want: still refused.
      {"f_partial", false, "filesync: вложение f_partial собрано не целиком"},
      {"f_partial", true, ""},
      {"f_deleted", false, ""},
      {"f_deleted", true, "filesync: вложение f_deleted отозвано"},
      {"f_empty", true, "filesync: вложение f_empty не называет кусков"},
      {"f_broken", false,
       "filesync: вложение f_broken: filesync: файл не сошёлся со своим объявлением"},
      {"f_broken", true,
       "filesync: вложение f_broken: filesync: файл не сошёлся со своим объявлением"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.fid) + (c.stream ? " stream" : " open"));
    auto got = c.stream ? h.r.t.OpenStream(Context::Background(), c.fid, 0s) : h.r.t.Open(c.fid);
    if (*c.want) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().text(), c.want);
    } else {
      ASSERT_TRUE(got.ok()) << got.error().text();
      EXPECT_EQ(got->record.FileID, c.fid);
    }
  }
  // The revoked file reads whole.
  auto rd = h.r.t.Open("f_deleted");
  ASSERT_TRUE(rd.ok());
  EXPECT_EQ(readAll(*rd->reader, 4096).first, h.f.plain);
}

TEST(ReadFile, ChunkByChunkNeverAcrossABoundary) {
  Held h;
  auto rd = h.r.t.Open("f_read");
  ASSERT_TRUE(rd.ok()) << rd.error().text();
  auto [bytes, counts] = readAll(*rd->reader, 4096);
  EXPECT_EQ(bytes, h.f.plain);
  EXPECT_EQ(counts, (std::vector<size_t>{1000, 1000, 1000, 500}));

  // From the middle of a chunk, a small buffer, then reads at offsets that
  // leave the position alone.
  ASSERT_TRUE(rd->reader->Seek(1990, 0).ok());
  auto [tail, tailCounts] = readAll(*rd->reader, 7);
  EXPECT_EQ(tail, h.f.plain.substr(1990));
  EXPECT_EQ(tailCounts.front(), 7u);
  EXPECT_EQ(tailCounts[1], 3u);  // up to the boundary at 2000
  char buf[2000];
  ASSERT_TRUE(rd->reader->Seek(100, 0).ok());
  auto at = rd->reader->ReadAt(buf, sizeof buf, 2500);
  ASSERT_TRUE(at.ok());
  EXPECT_EQ(std::string(buf, *at), h.f.plain.substr(2500, 500));
  EXPECT_EQ(rd->reader->position(), 100);
}

TEST(ReadFile, Seeks) {
  Held h;
  auto rd = h.r.t.Open("f_read");
  ASSERT_TRUE(rd.ok());
  fileReader& r = *rd->reader;
  struct Case {
    int64_t offset;
    int whence;
    int64_t want;  // -1: fails
    const char* err;
  };
  const Case cases[] = {
      {10, 0, 10, ""},
      {5, 1, 15, ""},
      {-3, 1, 12, ""},
      {0, 2, 3500, ""},
      {-500, 2, 3000, ""},
      {9000, 0, 9000, ""},  // past the end is kept
      {-1, 0, -1, "filesync: место до начала файла"},
      {-3501, 2, -1, "filesync: место до начала файла"},
      {0, 3, -1, "filesync: неизвестная точка отсчёта 3"},
      {INT64_MAX, 2, -1, "filesync: место за пределами файла"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.offset) + " from " + std::to_string(c.whence));
    const int64_t before = r.position();
    auto got = r.Seek(c.offset, c.whence);
    if (c.want < 0) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().text(), c.err);
      EXPECT_EQ(r.position(), before);
    } else {
      ASSERT_TRUE(got.ok()) << got.error().text();
      EXPECT_EQ(*got, c.want);
    }
  }
  // At Size and past it: the end of the data.
  char buf[16];
  for (int64_t at : {int64_t{3500}, int64_t{9000}}) {
    ASSERT_TRUE(r.Seek(at).ok());
    auto n = r.Read(buf, sizeof buf);
    ASSERT_FALSE(n.ok());
    EXPECT_TRUE(Is(n.error(), kErrEOF));
  }
}

TEST(ReadFile, ChunkSizeRule) {
  struct Case {
    int64_t chunkSize, size, want;
  };
  const Case cases[] = {
      {1000, 50, 1000},
      {0, 10485760, 262144},
      {0, 10485761, 1048576},
      {-5, 104857600, 1048576},
      {0, 104857601, 2097152},
  };
  for (const auto& c : cases) {
    storage::FileRecord rec;
    rec.ChunkSize = c.chunkSize;
    rec.Size = c.size;
    EXPECT_EQ(readerChunkSize(rec), c.want) << c.chunkSize << " " << c.size;
  }
  // A reader without a chunk size cuts its positions by that rule: a
  // 10 MiB + 1 file's second chunk starts at 1 MiB.
  Rig r;
  storage::FileRecord rec;
  rec.FileID = "f_big";
  rec.Size = 10485761;
  rec.Chunks = {"c0", "c1"};
  r.peer->put(rec);
  r.peer->putChunk("c0", std::string(1048576, 'x'));
  r.peer->putChunk("c1", "y");
  auto rd = r.t.Open("f_big");
  ASSERT_TRUE(rd.ok());
  EXPECT_EQ(rd->reader->chunkSize(), 1048576);
  char c = 0;
  ASSERT_TRUE(rd->reader->Seek(1048576).ok());
  ASSERT_TRUE(rd->reader->Read(&c, 1).ok());
  EXPECT_EQ(c, 'y');
}

TEST(ReadFile, PlainStoredChunks) {
  Rig r;
  storage::FileRecord rec;
  rec.FileID = "f_plain";
  rec.Size = 10;
  rec.ChunkSize = 4;
  rec.Chunks = {"p0", "p1", "p2"};
  r.peer->put(rec);
  r.peer->putChunk("p0", "abcd");
  r.peer->putChunk("p1", "efgh");
  r.peer->putChunk("p2", "ij");
  auto rd = r.t.Open("f_plain");
  ASSERT_TRUE(rd.ok());
  EXPECT_EQ(readAll(*rd->reader, 100).first, "abcdefghij");
}

TEST(ReadFile, RecordsWhoseKeyOrVectorDoNotDecode) {
  Held h;
  struct Case {
    const char* name;
    std::string ek, iv;
    const char* prefix;
  };
  const Case cases[] = {
      {"key not base64", "%%%", h.f.rec.IV, "filesync: ключ файла: "},
      {"vector not base64", h.f.rec.EK, "!", "filesync: вектор файла: "},
      {"key of 7 bytes", Base64StdEncode("1234567"), h.f.rec.IV, "filesync: шифр файла: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    storage::FileRecord rec = h.f.rec;
    rec.EK = c.ek;
    rec.IV = c.iv;
    auto rd = h.r.t.reader(rec, nullptr);
    ASSERT_FALSE(rd.ok());
    EXPECT_EQ(rd.error().text().rfind(c.prefix, 0), 0u) << rd.error().text();
  }
}

// A chunk that does not open fails with its index, is not kept, and the
// position stays for a retry that then succeeds.
TEST(ReadFile, ChunkThatDoesNotAuthenticate) {
  Held h;
  // Checked whole once; a chunk torn since.
  h.f.rec.Downloaded = true;
  h.r.peer->put(h.f.rec);
  std::string bad = h.f.sealed[1];
  bad[10] ^= 1;
  h.r.peer->putChunk(h.f.id(1), bad);
  auto rd = h.r.t.Open("f_read");
  ASSERT_TRUE(rd.ok());
  fileReader& r = *rd->reader;
  ASSERT_TRUE(r.Seek(1500).ok());
  char buf[100];
  auto n = r.Read(buf, sizeof buf);
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().text().rfind("filesync: кусок 1 не расшифровался: ", 0), 0u)
      << n.error().text();
  EXPECT_EQ(r.position(), 1500);
  h.r.peer->putChunk(h.f.id(1), h.f.sealed[1]);
  n = r.Read(buf, sizeof buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buf, *n), h.f.plain.substr(1500, 100));
}

TEST(ReadFile, MissingChunkWithoutWaiting) {
  Held h;
  Rig bare;
  bare.peer->put(h.f.rec);
  for (size_t i : {0u, 1u, 3u}) bare.peer->putChunk(h.f.id(i), h.f.sealed[i]);
  auto gap = bare.t.reader(h.f.rec, nullptr);
  ASSERT_TRUE(gap.ok());
  ASSERT_TRUE(gap->reader->Seek(2000).ok());
  char buf[10];
  auto n = gap->reader->Read(buf, sizeof buf);
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().text(), "filesync: пропал кусок " + h.f.id(2));
  EXPECT_EQ(gap->reader->position(), 2000);
}

// ---- Streams: reads that wait for chunks still arriving -------------------

// The file of Held with the chunks of the given indices not held.
struct Arriving {
  Arriving(std::initializer_list<size_t> missing, TransferOptions o = {})
      : r(o), f(sealedFile("f_arriving", patterned(3500), 1000)) {
    r.peer->put(f.rec);
    for (size_t i = 0; i < f.sealed.size(); ++i) {
      if (std::find(missing.begin(), missing.end(), i) != missing.end()) {
        gone.push_back(f.id(i));
      } else {
        r.peer->putChunk(f.id(i), f.sealed[i]);
      }
    }
  }
  Transfer& t() { return r.t; }
  steadyclock::Manual& clock() { return *r.clock; }
  // Delivers chunk i as a holder's chunk-data frame.
  void deliver(size_t i) {
    ASSERT_FALSE(t().handleBRS(kChat, brs(f.rec.FileID, "did:key:zHolder", "h1", {f.chunk(i)}), ""));
  }
  Rig r;
  SealedFile f;
  std::vector<std::string> gone;
};

// Reads up to n bytes at off on a task of its own.
std::future<Result<std::string>> readAsync(fileReader& rd, int64_t off, size_t n) {
  return std::async(std::launch::async, [&rd, off, n]() -> Result<std::string> {
    if (Error err = rd.Seek(off)) return err;
    std::string buf(n, '\0');
    auto got = rd.Read(buf.data(), n);
    if (!got.ok()) return got.take_error();
    buf.resize(*got);
    return buf;
  });
}

bool ready(const std::future<Result<std::string>>& f) {
  return f.wait_for(0s) == std::future_status::ready;
}

std::string inTransitText(const std::string& chunkID) {
  return "filesync: кусок ещё едет (" + chunkID.substr(0, 12) + "\u2026)";
}

TEST(Stream, ZeroWaitFailsAtOnceAndSpendsTheBudget) {
  Arriving a({1});
  auto rd = a.t().OpenStream(Context::Background(), "f_arriving", 0s);
  ASSERT_TRUE(rd.ok()) << rd.error().text();
  // The head is no media file and the last chunk is held: no tail hint.
  EXPECT_TRUE(a.t().AwaitedChunks().empty());
  ASSERT_TRUE(rd->reader->Seek(1000).ok());
  char buf[10];
  auto n = rd->reader->Read(buf, sizeof buf);
  ASSERT_FALSE(n.ok());
  EXPECT_TRUE(Is(n.error(), ErrChunkInTransit));
  EXPECT_EQ(n.error().text(), inTransitText(a.gone[0]));
  EXPECT_EQ(rd->reader->position(), 1000);
  EXPECT_FALSE(a.t().mayWait("f_arriving"));
  // The reader's own count is gone; the hint that followed holds the chunk.
  EXPECT_EQ(a.t().AwaitedChunks(), std::vector<std::string>{a.gone[0]});
  EXPECT_EQ(a.t().TEST_HintedChunks(), 1u);
}

// The first read waits its full wait and spends the file's budget; the
// next fails at once; a stored chunk that was awaited restores the budget,
// and a read of another missing chunk then waits again and is woken by
// its chunk arriving.
TEST(Stream, BudgetSpentThenRestored) {
  Arriving a({1, 2});
  auto rd = a.t().OpenStream(Context::Background(), "f_arriving", 5s);
  ASSERT_TRUE(rd.ok());
  auto first = readAsync(*rd->reader, 1000, 10);
  ASSERT_TRUE(a.clock().AwaitSleepers(1));
  EXPECT_FALSE(ready(first));
  a.clock().Advance(5s);
  auto r1 = first.get();
  ASSERT_FALSE(r1.ok());
  EXPECT_EQ(r1.error().text(), inTransitText(a.gone[0]));
  EXPECT_FALSE(a.t().mayWait("f_arriving"));

  ASSERT_TRUE(a.clock().AwaitSleepers(1));  // the hint's timer
  const uint64_t parks = a.clock().Parks();
  auto r2 = readAsync(*rd->reader, 1000, 10).get();  // no clock move needed
  ASSERT_FALSE(r2.ok());
  EXPECT_TRUE(Is(r2.error(), ErrChunkInTransit));
  EXPECT_EQ(a.clock().Parks(), parks);  // it never slept

  a.deliver(1);  // hinted by the failed reads, so taken without a download
  EXPECT_TRUE(a.t().mayWait("f_arriving"));
  auto third = readAsync(*rd->reader, 2000, 1000);
  ASSERT_TRUE(eventually([&] { return a.clock().Parks() > parks && a.clock().Sleepers() >= 2; }));
  EXPECT_FALSE(ready(third));
  a.deliver(2);
  auto r3 = third.get();
  ASSERT_TRUE(r3.ok()) << r3.error().text();
  EXPECT_EQ(*r3, a.f.plain.substr(2000, 1000));
  // Only the hint of the first chunk still holds a count.
  EXPECT_EQ(a.t().AwaitedChunks(), std::vector<std::string>{a.gone[0]});
}

TEST(Stream, CancelledWaitEndsWithTheContextsError) {
  Arriving a({1});
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto rd = a.t().OpenStream(ctx, "f_arriving", 60s);
  ASSERT_TRUE(rd.ok());
  auto read = readAsync(*rd->reader, 1500, 10);
  ASSERT_TRUE(a.clock().AwaitSleepers(1));
  EXPECT_EQ(a.t().AwaitedChunks(), std::vector<std::string>{a.gone[0]});
  cancel();
  auto got = read.get();
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(Is(got.error(), kErrCanceled));
  EXPECT_TRUE(a.t().AwaitedChunks().empty());
  EXPECT_TRUE(a.t().mayWait("f_arriving"));
  EXPECT_EQ(rd->reader->position(), 1500);
}

TEST(Stream, StopEndsAWait) {
  Arriving a({1});
  auto rd = a.t().OpenStream(Context::Background(), "f_arriving", 60s);
  ASSERT_TRUE(rd.ok());
  auto read = readAsync(*rd->reader, 1000, 10);
  ASSERT_TRUE(a.clock().AwaitSleepers(1));
  a.t().Stop();
  auto got = read.get();
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(Is(got.error(), ErrTransferStopped));
}

// Not a media file and the last chunk missing: the last chunk is hinted
// for the hint duration, then released by its timer.
TEST(Stream, TailHintFallsBackToTheLastChunk) {
  Arriving a({3});
  ASSERT_TRUE(a.t().OpenStream(Context::Background(), "f_arriving", 0s).ok());
  EXPECT_EQ(a.t().AwaitedChunks(), std::vector<std::string>{a.gone[0]});
  ASSERT_TRUE(a.clock().AwaitSleepers(1));  // the hint's timer
  a.clock().Advance(29s);
  EXPECT_EQ(a.t().AwaitedChunks().size(), 1u);
  a.clock().Advance(1s);
  EXPECT_TRUE(eventually([&] { return a.t().AwaitedChunks().empty(); }));
  EXPECT_EQ(a.t().TEST_HintedChunks(), 0u);
}

// Hints come from whatever the facade's readers ask for: the book holds
// a bounded number of chunks, and a chunk hinted twice is held once.
TEST(Stream, HintsAreBounded) {
  Rig r;
  for (size_t i = 0; i < kMaxHintedChunks + 10; ++i) {
    r.t.hintChunk("f_x", "c" + std::to_string(i), 30s);
  }
  r.t.hintChunk("f_x", "c0", 60s);
  EXPECT_EQ(r.t.TEST_HintedChunks(), kMaxHintedChunks);
  EXPECT_EQ(r.t.AwaitedChunks().size(), kMaxHintedChunks);
}

}  // namespace
}  // namespace vox::filesync
