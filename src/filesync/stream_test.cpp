// Streams over a file still arriving while its download runs: the download
// loop on a task of its own, a holder scripted by the test that answers
// with chunk-data frames, and readers on tasks of their own.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>

#include "filesync/testing_download.h"

namespace vox::filesync {
namespace VOX_FILE_LOCAL {

using namespace testing;

constexpr char kHolder[] = "did:key:zHolder";

struct Running {
  Running(std::string plain, int chunkSize)
      : f(sealedFile("f_live", std::move(plain), chunkSize)),
        known((r.peer->put(f.rec), true)),
        loop(r, "f_live", [this] { return r.t.Fetch(kChat, "f_live", 600s); }) {}
  ~Running() { r.t.Stop(); }
  void deliver(size_t i) {
    ASSERT_FALSE(r.t.Handle(kChat, brs("f_live", kHolder, "h1", {f.chunk(i)}), ""));
  }
  bool awaited(size_t i) {
    auto w = r.t.AwaitedChunks();
    return std::find(w.begin(), w.end(), f.id(i)) != w.end();
  }
  Rig r;
  SealedFile f;
  bool known;  // the record is stored before the download starts
  Loop<Error> loop;
};

std::future<Result<std::string>> readAt(fileReader& rd, int64_t off, size_t n) {
  return std::async(std::launch::async, [&rd, off, n]() -> Result<std::string> {
    if (Error err = rd.Seek(off)) return err;
    std::string buf(n, '\0');
    auto got = rd.Read(buf.data(), n);
    if (!got.ok()) return got.take_error();
    buf.resize(*got);
    return buf;
  });
}

// A read of a later chunk waits; the reader's wish goes out as a beacon at
// once, with that chunk first among the ones not hinted; the chunk arrives
// and the read answers its bytes.
TEST(StreamOnTheBus, ReadWaitsForItsChunkWhileTheDownloadRuns) {
  Running run(patterned(5000), 1000);
  ASSERT_TRUE(run.loop.settle(0));
  ASSERT_EQ(run.r.framesOf(kFrameRequest).size(), 1u);
  auto opened = run.r.t.OpenStream(Context::Background(), "f_live", 60s);
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  EXPECT_TRUE(run.awaited(4));  // no media file: the last chunk is hinted

  const size_t beaconsBefore = run.r.framesOf(kFrameBeacon).size();
  std::future<Result<std::string>> read;
  ASSERT_TRUE(run.loop.act([&] { read = readAt(*opened->reader, 2100, 500); }));
  ASSERT_TRUE(eventually([&] { return run.r.framesOf(kFrameBeacon).size() > beaconsBefore; }));
  ASSERT_TRUE(eventually([&] {
    for (const auto& b : run.r.framesOf(kFrameBeacon)) {
      auto need = needOf(b.frame);
      auto at = std::find(need.begin(), need.end(), run.f.id(2));
      if (at != need.end() && at - need.begin() < 2) return true;
    }
    return false;
  }));
  EXPECT_EQ(read.wait_for(0s), std::future_status::timeout);

  run.deliver(2);
  auto got = read.get();
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(*got, run.f.plain.substr(2100, 500));
}

// Eight readers of one file at once, each from the start while the holder
// sends the chunks in order: each reads the whole plaintext.
TEST(StreamOnTheBus, EightReadersReadTheWholeFile) {
  Running run(patterned(6500), 1000);
  ASSERT_TRUE(run.loop.settle(0));
  std::vector<std::future<std::string>> readers;
  std::vector<OpenedFile> opened;
  for (int i = 0; i < 8; ++i) {
    auto o = run.r.t.OpenStream(Context::Background(), "f_live", 600s);
    ASSERT_TRUE(o.ok()) << o.error().text();
    opened.push_back(std::move(*o));
  }
  for (auto& o : opened) {
    readers.push_back(std::async(std::launch::async, [rd = o.reader.get()] {
      std::string out;
      char buf[700];
      for (;;) {
        auto n = rd->Read(buf, sizeof buf);
        if (!n.ok()) {
          if (!Is(n.error(), kErrEOF)) out += "<" + n.error().text() + ">";
          return out;
        }
        out.append(buf, *n);
      }
    }));
  }
  for (size_t i = 0; i < run.f.sealed.size(); ++i) {
    // Each chunk is sent once every reader waits for it, or after the
    // last was stored (the hinted last chunk may come out of turn).
    if (i > 0) {
      ASSERT_TRUE(eventually([&] { return run.awaited(i); }));
    }
    run.deliver(i);
  }
  for (auto& rd : readers) EXPECT_EQ(rd.get(), run.f.plain);
  EXPECT_FALSE(run.loop.get());
}

// An MP4 made here with "moov" after "mdat": handling the first chunk-data
// frame places the index and hints the tail's chunks.
TEST(StreamOnTheBus, FirstChunkDataHintsTheMediaIndexInTheTail) {
  auto be32 = [](uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 8), static_cast<char>(v)};
  };
  std::string movie = be32(24) + "ftypisom" + be32(0x200) + "isomiso2";
  movie += be32(8) + "free" + be32(4000) + "mdat";
  movie.resize(4032, 'm');
  movie += be32(4500 - 4032) + "moov";
  movie.resize(4500, 'i');
  Running run(movie, 1024);
  ASSERT_TRUE(run.loop.settle(0));
  EXPECT_FALSE(run.awaited(3));
  ASSERT_TRUE(run.loop.act([&] { run.deliver(0); }));
  EXPECT_TRUE(run.awaited(3));
  EXPECT_TRUE(run.awaited(4));
  EXPECT_FALSE(run.awaited(1));
  EXPECT_EQ(run.r.t.IndexInTail("f_live"), std::make_pair(int64_t{4032}, true));
  DownloadPtr dl = run.r.t.download("f_live");
  ASSERT_NE(dl, nullptr);
  std::lock_guard<std::mutex> g(dl->mu);
  EXPECT_TRUE(dl->tailHinted);
}

}  // namespace
}  // namespace vox::filesync
