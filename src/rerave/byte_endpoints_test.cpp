/*
 * Drives the file endpoint over loopback HTTP and checks the status, headers and body of its
 * answers. The fixture plugs a fake file source into the server, and a test decides which chunks
 * are present, late or missing. A typical test prepares the fake, draws a ticket, sends requests
 * with it and compares the body with a computable byte pattern. The test thread and the reading
 * side meet in the fake's state: a mutex guards the chunk set, and atomics carry what tests poll.
 * The closing grammar test calls the range parser directly.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <set>
#include <thread>

#include "base/format.h"
#include "rerave/byte_tickets.h"
#include "rerave/conn/testing_facade.h"
#include "rerave/ranged.h"
#include "rerave/testclient/http_client.h"

namespace vox::rerave {
namespace VOX_FILE_LOCAL {

using testing::httpAnswer;
using testing::httpAsk;
using testing::httpDo;

// The default file is three of these, 786432 bytes: chunk 0 ends at byte 262143, chunk 1 at 524287
// and chunk 2 at 786431. The numbers in the tests below follow from this.
constexpr int64_t kChunk = 262144;

// 251 does not divide the chunk size, so the pattern is shifted from chunk to chunk: byte 262144
// is 100, not 0. A body built from the wrong chunk therefore fails the comparison.
char byteAt(int64_t i) { return static_cast<char>(i % 251); }
std::string bytes(int64_t from, int64_t n) {
  std::string s;
  for (int64_t i = 0; i < n; ++i) s += byteAt(from + i);
  return s;
}

// One chat file whose chunks arrive when the test says so. A read that
// needs a missing chunk waits for it, and once such a wait ran out the next
// reads fail at once until a chunk arrives.
class fakeFiles : public fileSource {
 public:
  // The plain fields are not guarded by mu_, so a test sets them before it sends the request that
  // reads them.
  int64_t size = 3 * kChunk;
  // Counted in microseconds since the Unix epoch. The Last-Modified and conditional request checks
  // depend on this exact second.
  int64_t ts = 1714558830000000;  // 2024-05-01T10:20:30Z
  std::string mime = "video/mp4";
  std::string name = "clip.mp4";
  // Handed out as it stands by MediaIndexInTail; left empty, the source reports no index in the
  // tail.
  std::optional<int64_t> indexAt;
  // The file's first bytes, when they are not the pattern.
  std::string head;
  // Set when a read's wait ended through its cancellation.
  std::atomic<bool> cancelled{false};
  // Reads that failed at once, without waiting.
  std::atomic<int> fastFails{0};
  // The chunk a read waits for now; -1 when none waits.
  std::atomic<int64_t> awaited{-1};

  // Holds chunk once a read waits for it (a bounded wait).
  void holdWhenAwaited(int64_t chunk) {
    // Gives up after about 10 s (2000 steps of 5 ms) and then holds the chunk anyway, so a helper
    // thread running this ends and can be joined.
    for (int i = 0; i < 2000 && awaited.load() != chunk; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    hold(chunk);
  }

  // Besides adding the chunk, this ends the fail-at-once state and wakes the waiting reads, which
  // then check for their own chunk again.
  void hold(int64_t chunk) {
    std::lock_guard lk(mu_);
    held_.insert(chunk);
    failFast_ = false;
    cv_.notify_all();
  }
  // Leaves failFast_ as it is: whether the next read of this chunk waits or fails at once depends
  // on what happened before.
  void forgetChunk(int64_t chunk) {
    std::lock_guard lk(mu_);
    held_.erase(chunk);
  }
  // Depends on the current size, so size must be set first: 100 bytes need only chunk 0, and an
  // empty file needs none. The lock is taken inside hold, not here, because mu_ is not recursive.
  void holdAll() {
    for (int64_t c = 0; c * kChunk < size; ++c) hold(c);
  }

  // Each stream has its own position, while held chunks and the fail-at-once state are shared
  // through the fake. The stream keeps a bare reference, so the fake must outlive it.
  class stream : public fileStream {
   public:
    stream(fakeFiles& f, Context ctx, std::chrono::nanoseconds wait)
        : f_(f), ctx_(std::move(ctx)), wait_(wait) {}
    // Returns bytes of one chunk at most, so a caller has to loop. At position 500000 with chunk 1
    // held, a 65536-byte request gets 24288 bytes, up to the chunk's end. Zero means end of file.
    Result<size_t> read(char* buf, size_t n) override {
      if (pos_ >= f_.size) return size_t{0};
      int64_t chunk = pos_ / kChunk;
      {
        // The lock covers only the check and the wait; the bytes are computed, not stored, so
        // filling the buffer needs no lock.
        std::unique_lock lk(f_.mu_);
        if (!f_.held_.count(chunk)) {
          if (f_.failFast_) {
            ++f_.fastFails;
            return Errorf("кусок не пришёл");
          }
          auto until = std::chrono::steady_clock::now() + wait_;
          // Published only after the chunk was found missing, so a test that sees the number knows
          // a read has reached the wait.
          f_.awaited = chunk;
          // Resets the mark on both ways out, the chunk's arrival and the error return, so awaited
          // never names a wait that is over.
          struct unmark {
            std::atomic<int64_t>& a;
            ~unmark() { a = -1; }
          } unmarked{f_.awaited};
          // The set is checked again after each wakeup, since a notification may be for another
          // chunk or the wakeup may be spurious.
          while (!f_.held_.count(chunk)) {
            auto now = std::chrono::steady_clock::now();
            if (ctx_.Done()) f_.cancelled = true;
            if (ctx_.Done() || now >= until) {
              // Cancellation and timeout both switch later reads to failing at once; only hold
              // switches that off.
              f_.failFast_ = true;
              return Errorf("кусок не пришёл");
            }
            // Nothing notifies cv_ when the context is cancelled, so the wait is cut into slices
            // of at most 20 ms to notice it.
            f_.cv_.wait_until(lk, std::min(until, now + std::chrono::milliseconds(20)));
          }
        }
      }
      // The last chunk may be shorter than kChunk, hence the bound by the file size.
      int64_t inChunk = std::min<int64_t>((chunk + 1) * kChunk, f_.size) - pos_;
      size_t got = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), inChunk));
      for (size_t i = 0; i < got; ++i) {
        const int64_t at = pos_ + static_cast<int64_t>(i);
        buf[i] = at < static_cast<int64_t>(f_.head.size()) ? f_.head[static_cast<size_t>(at)]
                                                           : byteAt(at);
      }
      pos_ += static_cast<int64_t>(got);
      return got;
    }
    // Accepts an offset at or past the end without an error; the next read then reports end of
    // file.
    Error seek(int64_t offset) override {
      pos_ = offset;
      return {};
    }

   private:
    fakeFiles& f_;
    Context ctx_;
    std::chrono::nanoseconds wait_;
    int64_t pos_ = 0;
  };

  // Only "f1" exists and the chat is ignored. The context and wait given here stay with the stream
  // and govern its later reads.
  Result<std::pair<std::unique_ptr<fileStream>, fileRecord>> OpenFileStream(
      engine::Node&, const Context& ctx, const std::string&, const std::string& fileID,
      std::chrono::nanoseconds wait) override {
    if (fileID != "f1") return Errorf("filesync: вложение %s неизвестно", fileID);
    std::unique_ptr<fileStream> s = std::make_unique<stream>(*this, ctx, wait);
    return std::make_pair(std::move(s), fileRecord{name, mime, size, ts});
  }
  // Gives the last byte, inclusive, of the unbroken run of chunks that starts at offset. With
  // chunks 0 and 1 held, offset 500000 gives 524287; with chunks 0 and 2 held, offset 0 gives
  // 262143, because the gap ends the run.
  std::optional<int64_t> FileAvailableEnd(engine::Node&, const std::string&,
                                          int64_t offset) override {
    std::lock_guard lk(mu_);
    if (offset < 0 || offset >= size || !held_.count(offset / kChunk)) return std::nullopt;
    int64_t c = offset / kChunk;
    while (held_.count(c + 1) && (c + 1) * kChunk < size) ++c;
    // The last chunk is cut at the file size: for 100 bytes the answer is 99, not 262143.
    return std::min((c + 1) * kChunk, size) - 1;
  }
  std::optional<int64_t> MediaIndexInTail(engine::Node&, const std::string&) override {
    return indexAt;
  }

 private:
  // Guards held_ and failFast_, and is the mutex cv_ waits with.
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<int64_t> held_;
  bool failFast_ = false;
};

class ByteEndpointTest : public testing::FacadeTest {
 protected:
  void SetUp() override {
    // One plain handler serves both endpoints: paths starting with "/file/" go to the file handler
    // and the rest to the upload handler. Both are captured by value, so they live as long as the
    // lambda.
    plainFor = [](Server& s) {
      auto files = s.FileHandler();
      auto ups = s.UploadHandler();
      return httpHandler([files, ups](httpRequest& r, httpResponse& w) {
        if (r.path.compare(0, 6, "/file/") == 0) return files(r, w);
        ups(r, w);
      });
    };
    serveInitialised([this](Server& s) {
      s.Files = files;
      // Short, so that tests in which a chunk never arrives finish quickly.
      s.streamWaitFor = std::chrono::milliseconds(300);
    });
    VOX_ASSERT_OK(srv->openNodeWith("Анна", "ru"));
  }
  // A ticket for the fake file: its id and token.
  std::pair<std::string, std::string> ticket() {
    auto t = srv->OpenFileTicket("main:chat", "f1");
    // ASSERT macros work only in void functions, so a failure is recorded here and an empty pair
    // is returned instead.
    EXPECT_TRUE(t.ok()) << (t.ok() ? "" : t.error().text());
    if (!t.ok()) return {};
    // Cuts the six characters of "/file/" off the url, leaving the bare id.
    return {std::string(t->GetString("url")).substr(6), std::string(t->GetString("token"))};
  }
  // A failed exchange is recorded as a test failure and yields a default answer, so callers can go
  // on comparing fields.
  httpAnswer ask(httpAsk a) {
    auto r = httpDo(listener->Port(), a);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text());
    return r.ok() ? *r : httpAnswer{};
  }
  httpAnswer getFile(const std::pair<std::string, std::string>& t, std::string range = {},
                     std::string method = "GET",
                     std::vector<std::pair<std::string, std::string>> more = {}) {
    httpAsk a;
    a.method = std::move(method);
    a.target = "/file/" + t.first;
    a.headers = std::move(more);
    a.headers.push_back({"Authorization", "Bearer " + t.second});
    // An empty range sends no Range header at all, which asks for the whole file.
    if (!range.empty()) a.headers.push_back({"Range", range});
    return ask(a);
  }

  std::shared_ptr<fakeFiles> files = std::make_shared<fakeFiles>();
};

TEST_F(ByteEndpointTest, TicketResultAndUnknownFile) {
  auto t = srv->OpenFileTicket("main:chat", "f1");
  ASSERT_TRUE(t.ok());
  std::string url(t->GetString("url")), token(t->GetString("token"));
  // Six characters of "/file/" plus 16 random bytes in hex; the token is 32 bytes, thus 64 digits.
  EXPECT_EQ(url.size(), 6u + 32u);
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(t->GetString("expiresAt"), "2024-05-01T10:50:30.5Z");
  auto unknown = srv->OpenFileTicket("main:chat", "nope");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().text(), "filesync: вложение nope неизвестно");
}

TEST_F(ByteEndpointTest, TicketLifeAndRefusals) {
  files->holdAll();
  auto t = ticket();
  // Each accepted request renews the ticket. The three steps add up to 87 minutes, yet the ticket
  // lives, while the single gap of 31 minutes below ends it.
  for (int i = 0; i < 3; ++i) {
    clock.Advance(std::chrono::minutes(29));
    EXPECT_EQ(getFile(t, "bytes=0-0").status, 206) << i;
  }
  clock.Advance(std::chrono::minutes(31));
  // A wrong token leaves even an expired ticket in place.
  EXPECT_EQ(getFile({t.first, std::string(64, '0')}).status, 401);
  // The first request with the right token after expiry gets 410 and removes the ticket, so the
  // one after it finds no ticket at all.
  auto gone = getFile(t);
  EXPECT_EQ(gone.status, 410);
  EXPECT_EQ(gone.body, "отдача байтов: срок билета вышел\n");
  EXPECT_EQ(getFile(t).body, "отдача байтов: билета " + t.first + " нет\n");

  // The earlier ticket is gone, so the table needs a fresh one.
  t = ticket();
  struct row {
    std::string method, target, auth;
    int status;
    std::string body;
  };
  // The rows also fix where the token may come from: the t query parameter when the header names
  // none, or a header without the scheme word. A lower-case "bearer " is not stripped, so the
  // whole header value is compared as the token and refused.
  for (const row& r : std::vector<row>{
           {"POST", "/file/" + t.first, "Bearer " + t.second, 405, "отдача байтов: нужен GET\n"},
           {"GET", "/file/", "Bearer " + t.second, 400, "отдача байтов: в адресе нет билета\n"},
           {"GET", "/file/a/b", "Bearer " + t.second, 400, "отдача байтов: в адресе нет билета\n"},
           {"GET", "/file/abc/", "Bearer " + t.second, 404, "отдача байтов: билета abc нет\n"},
           {"GET", "/file/" + t.first, "Bearer ", 401, "отдача байтов: билет не назван\n"},
           {"GET", "/file/" + t.first + "?t=" + t.second, "Bearer ", 200, ""},
           {"GET", "/file/" + t.first, t.second, 200, ""},
           {"GET", "/file/" + t.first, "bearer " + t.second, 401,
            "отдача байтов: билет не подходит\n"},
       }) {
    httpAsk a;
    a.method = r.method;
    a.target = r.target;
    a.headers = {{"Authorization", r.auth}};
    auto got = ask(a);
    EXPECT_EQ(got.status, r.status) << r.method << " " << r.target << " " << r.auth;
    // A 200 carries the whole file, for which the rows give no text, so only refusals have their
    // body compared.
    if (r.status != 200) {
      EXPECT_EQ(got.body, r.body) << r.target;
    }
  }
}

TEST_F(ByteEndpointTest, CrossOriginHeadersOnlyForAcceptedOrigins) {
  httpAsk a;
  a.method = "OPTIONS";
  // No ticket has this id and no token is sent: the preflight has to be answered without either,
  // since browsers send it without the Authorization header.
  a.target = "/file/x";
  a.headers = {{"Origin", "http://127.0.0.1:5173"}};
  auto ok = ask(a);
  EXPECT_EQ(ok.status, 204);
  EXPECT_EQ(ok.header("access-control-allow-origin"), "http://127.0.0.1:5173");
  EXPECT_EQ(ok.header("access-control-expose-headers"),
            "Content-Range, Content-Length, Accept-Ranges");
  a.headers = {{"Origin", "https://evil.example"}};
  auto other = ask(a);
  // A foreign origin gets the same status; the refusal lies in the missing allow header, which
  // makes the browser withhold the answer from the page.
  EXPECT_EQ(other.status, 204);
  EXPECT_EQ(other.header("access-control-allow-origin"), "");
}

TEST_F(ByteEndpointTest, ArrivingFileRanges) {
  files->hold(0);
  files->hold(1);
  auto t = ticket();
  struct row {
    std::string range;
    int status;
    std::string contentRange;
    // A count of -1 marks a refused range, for which the error text is compared instead of file
    // bytes.
    int64_t from, count;
    std::string body;
  };
  // A range reaching into a missing chunk is shortened to what is there: 500000-600000 ends at
  // 524287, which leaves 24288 bytes. Suffix and multiple ranges are refused while chunks are
  // missing, and so is a start equal to the size.
  for (const row& r : std::vector<row>{
           {"bytes=100-199", 206, "bytes 100-199/786432", 100, 100, ""},
           {"bytes=500000-600000", 206, "bytes 500000-524287/786432", 500000, 24288, ""},
           {"bytes=-100", 416, "bytes */786432", 0, -1,
            "отдача байтов: такой диапазон не поддержан у едущего файла\n"},
           {"bytes=0-1,5-9", 416, "bytes */786432", 0, -1,
            "отдача байтов: такой диапазон не поддержан у едущего файла\n"},
           {"bytes=786432-", 416, "bytes */786432", 0, -1, "отдача байтов: место за концом файла\n"},
       }) {
    auto a = getFile(t, r.range);
    EXPECT_EQ(a.status, r.status) << r.range;
    EXPECT_EQ(a.header("content-range"), r.contentRange) << r.range;
    if (r.count >= 0) {
      EXPECT_EQ(a.body, bytes(r.from, r.count)) << r.range;
      EXPECT_FALSE(a.cut);
    } else {
      EXPECT_EQ(a.body, r.body) << r.range;
    }
  }
  // The third chunk never comes: the wait runs out, and the next request
  // fails at once.
  auto waited = getFile(t, "bytes=600000-");
  EXPECT_EQ(waited.status, 503);
  EXPECT_EQ(waited.header("retry-after"), "1");
  EXPECT_EQ(waited.body, "отдача байтов: кусок ещё едет\n");
  // The expired wait above left the fake failing at once, so the same request must raise this
  // counter by exactly one.
  const int fastBefore = files->fastFails.load();
  EXPECT_EQ(getFile(t, "bytes=600000-").status, 503);
  EXPECT_EQ(files->fastFails.load(), fastBefore + 1) << "the second read did not wait";
}

TEST_F(ByteEndpointTest, ArrivingFileWithoutRangePromisesTheWholeAndIsCutWhenBytesNeverCome) {
  files->hold(0);
  files->hold(1);
  auto t = ticket();
  // The last chunk arrives while the body is sent: the body completes.
  std::thread later([f = files] { f->holdWhenAwaited(2); });
  auto whole = getFile(t);
  // Joined before the checks; destroying a thread that is still joinable would end the whole
  // process.
  later.join();
  EXPECT_EQ(whole.status, 200);
  EXPECT_FALSE(whole.cut);
  EXPECT_EQ(whole.body, bytes(0, 786432));

  // Holding chunk 2 earlier cleared the fail-at-once state, so the GET below waits its 300 ms
  // before it is cut.
  files->forgetChunk(2);
  // HEAD sends no body, so the full length is answered even though the last chunk is missing.
  auto head = getFile(t, {}, "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-length"), "786432");
  // It never comes: the whole length is promised and the connection cut.
  auto a = getFile(t);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.header("content-length"), "786432");
  EXPECT_TRUE(a.cut);
  // Exactly the two held chunks, 2 * 262144 bytes, arrive before the cut.
  EXPECT_EQ(a.body, bytes(0, 524288));
}

TEST_F(ByteEndpointTest, ClientGoingAwayEndsTheWait) {
  // Made long so that the timeout cannot be what ends the read within the 5 s this test polls for.
  srv->streamWaitFor = std::chrono::seconds(20);
  files->hold(0);
  auto t = ticket();
  // A raw socket lets the test close the connection in the middle of a request, before any answer
  // is read.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(listener->Port());
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  std::string req = "GET /file/" + t.first + " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                    t.second + "\r\nRange: bytes=600000-\r\n\r\n";
  ASSERT_EQ(::write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  for (int i = 0; i < 1000 && files->awaited.load() != 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Byte 600000 lies in chunk 2 (524288 to 786431). Closing the socket before the read waits would
  // not test the cancellation of a wait.
  ASSERT_EQ(files->awaited.load(), 2) << "the request waits for the missing chunk";
  ::close(fd);  // the client gives up
  // Far shorter than the 20 s wait: only the client's going ends it.
  for (int i = 0; i < 500 && !files->cancelled; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(files->cancelled);
}

TEST_F(ByteEndpointTest, IndexInTailServesTheFullLengthAsChunksArrive) {
  files->hold(0);
  files->hold(1);
  // Lies inside the missing chunk 2. With an index there, the open range is promised to the file's
  // end at once, and the body waits for the chunk.
  files->indexAt = 700000;
  auto t = ticket();
  std::thread later([f = files] { f->holdWhenAwaited(2); });
  auto a = getFile(t, "bytes=0-");
  later.join();
  EXPECT_EQ(a.status, 206);
  EXPECT_EQ(a.header("content-range"), "bytes 0-786431/786432");
  EXPECT_EQ(a.header("content-length"), "786432");
  EXPECT_EQ(a.body, bytes(0, 786432));
}

TEST_F(ByteEndpointTest, CompleteFileThroughTheRangedResponder) {
  files->holdAll();
  auto t = ticket();
  // The suffix and multiple ranges refused for an arriving file are served once all chunks are
  // held. The last 100 of 786432 bytes start at 786332.
  auto suffix = getFile(t, "bytes=-100");
  EXPECT_EQ(suffix.status, 206);
  EXPECT_EQ(suffix.header("content-range"), "bytes 786332-786431/786432");
  EXPECT_EQ(suffix.body, bytes(786332, 100));
  EXPECT_EQ(suffix.header("last-modified"), "Wed, 01 May 2024 10:20:30 GMT");

  auto multi = getFile(t, "bytes=0-1,5-9");
  EXPECT_EQ(multi.status, 206);
  std::string type = multi.header("content-type");
  ASSERT_EQ(type.rfind("multipart/byteranges; boundary=", 0), 0u) << type;
  // The boundary is not known in advance, so it is taken from the header and used to build the
  // expected body.
  std::string b = type.substr(type.find('=') + 1);
  EXPECT_EQ(multi.body, "\r\n--" + b + "\r\nContent-Range: bytes 0-1/786432\r\nContent-Type: video/mp4\r\n\r\n" +
                            bytes(0, 2) + "\r\n--" + b +
                            "\r\nContent-Range: bytes 5-9/786432\r\nContent-Type: video/mp4\r\n\r\n" +
                            bytes(5, 5) + "\r\n--" + b + "--\r\n");
  EXPECT_EQ(multi.header("content-length"), std::to_string(multi.body.size()));

  // An equal date counts as unmodified and gives 304. One second earlier the file counts as newer:
  // If-Modified-Since then gives 200 and If-Unmodified-Since 412.
  EXPECT_EQ(getFile(t, {}, "GET", {{"If-Modified-Since", "Wed, 01 May 2024 10:20:30 GMT"}}).status,
            304);
  EXPECT_EQ(getFile(t, {}, "GET", {{"If-Modified-Since", "Wed, 01 May 2024 10:20:29 GMT"}}).status,
            200);
  EXPECT_EQ(getFile(t, {}, "GET", {{"If-Unmodified-Since", "Wed, 01 May 2024 10:20:29 GMT"}}).status,
            412);
  // A range under a stale If-Range is the whole file.
  auto stale = getFile(t, "bytes=0-9", "GET", {{"If-Range", "Wed, 01 May 2024 10:00:00 GMT"}});
  EXPECT_EQ(stale.status, 200);
  EXPECT_EQ(stale.body.size(), 786432u);
  EXPECT_EQ(getFile(t, "bytes=786432-").status, 416);
}

// A member's page or script is saved, never shown on the node's origin;
// media plays inline. Every answer forbids sniffing and runs nothing.
TEST_F(ByteEndpointTest, ActiveTypesAreServedAsAttachments) {
  // Set before holdAll, which works out from the size which chunks to hold.
  files->size = 100;
  files->holdAll();
  struct Case {
    std::string mime, name;
    bool attachment;
  };
  // The type is judged without regard to case or parameters, and a given type outweighs the name:
  // image/png stays inline even when the name is page.html.
  const Case cases[] = {
      {"text/html", "page.html", true},
      {"Text/HTML; charset=utf-8", "page.bin", true},
      {"image/svg+xml", "pic.svg", true},
      {"application/javascript", "a.js", true},
      {"application/atom+xml", "feed", true},
      {"", "page.htm", true},  // the type the name gives
      {"video/mp4", "clip.mp4", false},
      {"image/png", "page.html", false},
      {"text/plain", "notes.txt", false},
      // No type and no name that gives one: the type comes from the bytes,
      // and is judged as it will be served.
      {"", "page", true},
      {"", "notes", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mime + " " + c.name);
    files->mime = c.mime;
    files->name = c.name;
    // Only the nameless-type case "page" gets markup. The other attachments carry plain words, so
    // their verdict must come from the type or the name.
    files->head = c.name == "page" ? "<html><script>alert(1)</script>" : "plain words";
    auto a = getFile(ticket());
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.header("x-content-type-options"), "nosniff");
    EXPECT_EQ(a.header("content-security-policy"), "default-src 'none'; sandbox");
    EXPECT_EQ(a.header("content-disposition"), c.attachment ? "attachment" : "");
  }
}

// A member's type goes into the answer's head only when a header can carry
// it as it stands; anything else is served as plain data.
TEST_F(ByteEndpointTest, AMembersTypeThatNoHeaderCarriesIsPlainData) {
  files->size = 100;
  files->holdAll();
  files->name = "notes.txt";
  // The refused types hold an escape character, a line break that would start another header, a
  // non-ASCII byte, no slash, or 305 characters. The last row shows that a parameter alone does
  // not spoil a type.
  const std::pair<std::string, std::string> cases[] = {
      {"text/plain\x1b[31m", "application/octet-stream"},
      {"text/plain\r\nSet-Cookie: a=b", "application/octet-stream"},
      {"text/pl\xC3\xA4in", "application/octet-stream"},
      {"plain", "application/octet-stream"},
      {"text/" + std::string(300, 'x'), "application/octet-stream"},
      {"text/plain; charset=utf-8", "text/plain; charset=utf-8"},
  };
  for (const auto& [mime, served] : cases) {
    SCOPED_TRACE(mime);
    files->mime = mime;
    auto a = getFile(ticket());
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.header("content-type"), served);
  }
}

TEST_F(ByteEndpointTest, EmptyFileIsComplete) {
  // No chunk is held, yet nothing waits: the position is already at the size, so a read reports
  // the end before it looks for a chunk.
  files->size = 0;
  auto t = ticket();
  auto a = getFile(t);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.header("content-length"), "0");
  EXPECT_FALSE(a.cut);
}

TEST(ArrivingRange, Grammar) {
  struct row {
    std::string v;
    bool ok;
    int64_t start = 0, end = 0;
    bool ranged = false, open = false;
  };
  // All rows are parsed against a size of 1000, so an open end or an end of 2000 becomes 999. The
  // unit must be lower-case "bytes", while blanks around the value and the numbers are accepted.
  for (const row& r : std::vector<row>{
           {"", true, 0, 999, false, false},
           {" bytes=5-10 ", true, 5, 10, true, false},
           {"bytes= 5 - 2000", true, 5, 999, true, false},
           {"bytes=5-", true, 5, 999, true, true},
           {"bytes=-5", false},
           {"bytes=1-2,3-4", false},
           {"Bytes=1-2", false},
           {"bytes=9-3", false},
           {"bytes=a-3", false},
           {"items=1-2", false},
       }) {
    auto got = parseByteRange(r.v, 1000);
    // Must be an ASSERT, because got is dereferenced below when the row expects a range.
    ASSERT_EQ(got.has_value(), r.ok) << r.v;
    if (!got) continue;
    EXPECT_EQ(got->start, r.start) << r.v;
    EXPECT_EQ(got->end, r.end) << r.v;
    EXPECT_EQ(got->ranged, r.ranged) << r.v;
    EXPECT_EQ(got->openEnded, r.open) << r.v;
  }
}

}  // namespace
}  // namespace vox::rerave
