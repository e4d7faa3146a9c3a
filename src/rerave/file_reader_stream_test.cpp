/*
 * Reads a file whose middle chunks are missing through fileStreamOf, both directly and by way of
 * serveContent. One test delivers each missing chunk while the serving thread waits for it; the
 * other opens with no wait, so a missing chunk fails the read. The fake request and response keep
 * everything in memory for the checks.
 */
#include "rerave/file_reader_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>

#include "filesync/testing_download.h"
#include "rerave/http_handler.h"
#include "rerave/ranged.h"

namespace vox::rerave {
namespace VOX_FILE_LOCAL {

using namespace filesync::testing;

class fakeRequest : public httpRequest {
 public:
  std::optional<uint64_t> contentLength() const override { return 0; }
  Result<size_t> readBody(char*, size_t) override { return size_t{0}; }
  void setBodyLimit(uint64_t) override {}
};

// Keeps what was written even after abort(), so a test can see how much went out before the cut.
// Header names are matched by exact case.
class fakeResponse : public httpResponse {
 public:
  void setHeader(std::string_view name, std::string_view value) override {
    headers[std::string(name)] = std::string(value);
  }
  std::string header(std::string_view name) const override {
    auto it = headers.find(std::string(name));
    return it == headers.end() ? "" : it->second;
  }
  Error writeHead(int s, std::optional<uint64_t> length) override {
    status = s;
    declared = length;
    sent = true;
    return {};
  }
  Error write(std::string_view bytes) override {
    body.append(bytes);
    return {};
  }
  void abort() override { aborted = true; }
  bool headSent() const override { return sent; }

  std::map<std::string, std::string> headers;
  int status = 0;
  std::optional<uint64_t> declared;
  std::string body;
  bool aborted = false;
  bool sent = false;
};

// 3500 bytes in chunks of 1000, the middle two not held yet.
struct Arriving {
  // Chunk 0 holds bytes 0-999, chunk 1 1000-1999, chunk 2 2000-2999 and chunk 3 the last 500.
  Arriving() : f(sealedFile("f_range", patterned(3500), 1000)) {
    r.peer->put(f.rec);
    for (size_t i : {0u, 3u}) r.peer->putChunk(f.id(i), f.sealed[i]);
  }
  std::unique_ptr<fileStream> open(std::chrono::nanoseconds wait) {
    auto opened = r.t.OpenStream(Context::Background(), "f_range", wait);
    // EXPECT, because ASSERT only works in functions that return void.
    EXPECT_TRUE(opened.ok()) << opened.error().text();
    return fileStreamOf(std::move(opened->reader));
  }
  void deliver(size_t i) {
    ASSERT_FALSE(r.t.handleBRS(kChat, brs("f_range", "did:key:zHolder", "", {f.chunk(i)}), ""));
  }
  Rig r;
  SealedFile f;
};

TEST(FileReaderStream, RangeOfAnArrivingFile) {
  Arriving a;
  auto stream = a.open(std::chrono::seconds(30));
  fakeRequest req;
  req.method = "GET";
  req.headers = {{"Range", "bytes=1500-2600"}};
  fakeResponse w;
  // Served on another thread because its reads block until this one delivers the chunks.
  auto served = std::async(std::launch::async, [&] {
    serveContent(req, w, "movie.bin", std::nullopt, a.f.rec.Size, *stream);
  });
  // The copy waits on chunk 1, then on chunk 2; each arrives while it is
  // awaited (no download runs, so only awaited chunks are taken).
  for (size_t i : {1u, 2u}) {
    ASSERT_TRUE(eventually([&] {
      // This w is the list of awaited chunks and hides the response of the same name.
      auto w = a.r.t.AwaitedChunks();
      return std::find(w.begin(), w.end(), a.f.id(i)) != w.end();
    }));
    a.deliver(i);
  }
  // Ends the serving thread's work, so the response can be read without a lock.
  served.get();
  EXPECT_EQ(w.status, 206);
  EXPECT_EQ(w.header("Content-Range"), "bytes 1500-2600/3500");
  // 500 bytes from chunk 1 and 601 from chunk 2, both ends of the range included.
  EXPECT_EQ(w.body, a.f.plain.substr(1500, 1101));
  EXPECT_FALSE(w.aborted);
}

// The end of the data is 0; a chunk that did not come is an error that
// cuts the answer, never a short body that looks whole.
TEST(FileReaderStream, EndAndFailures) {
  Arriving a;
  auto stream = a.open(std::chrono::nanoseconds(0));
  char buf[600];
  // The start of the last chunk: 500 bytes remain, so the 600-byte buffer is filled only in part
  // and the next read gives 0.
  ASSERT_FALSE(stream->seek(3000));
  auto n = stream->read(buf, sizeof buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 500u);
  n = stream->read(buf, sizeof buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 0u);
  // An Error that tests true is a failure: a position before the start is refused.
  EXPECT_TRUE(stream->seek(-1));

  // Inside chunk 1, which is not held. The seek still succeeds; the read is what fails.
  ASSERT_FALSE(stream->seek(1200));
  n = stream->read(buf, sizeof buf);
  ASSERT_FALSE(n.ok());
  EXPECT_TRUE(Is(n.error(), filesync::ErrChunkInTransit));

  fakeRequest req;
  req.method = "GET";
  req.headers = {{"Range", "bytes=500-1500"}};
  fakeResponse w;
  auto fresh = a.open(std::chrono::nanoseconds(0));  // the endpoint's streams start at 0
  serveContent(req, w, "movie.bin", std::nullopt, a.f.rec.Size, *fresh);
  EXPECT_EQ(w.status, 206);
  // The head promises 1500 - 500 + 1 bytes before the gap is met. Only 500-999 can follow, and
  // with the status already sent, cutting the connection is how the client learns of it.
  EXPECT_EQ(w.declared, 1001u);
  EXPECT_EQ(w.body, a.f.plain.substr(500, 500));
  EXPECT_TRUE(w.aborted);
}

}  // namespace
}  // namespace vox::rerave
