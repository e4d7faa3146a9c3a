/*
 * Drives uploads end to end over real sockets. A sealed "upload.begin" command stages an upload of
 * a named size and answers its id, url and token; an HTTP PUT or POST to that url, with the token
 * as a Bearer header, then brings the bytes, which land in a file under incoming/ in the data
 * directory. The fixture stages with `begin` and delivers with `send`, while the test of refusals
 * and the raw-socket test build requests that `send` cannot. The manual clock expires tickets
 * without waiting, and the server's own upload store is asked directly where a test needs to take
 * or forget an upload.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "base/format.h"
#include "rerave/byte_tickets.h"
#include "rerave/conn/testing_facade.h"
#include "rerave/testclient/http_client.h"

namespace vox::rerave {
namespace VOX_FILE_LOCAL {

using testing::httpAnswer;
using testing::httpAsk;
using testing::httpDo;

// One staged upload. The node answers id and token; path is worked out here from the data
// directory and the id, so the tests can look at the file itself.
struct begun {
  std::string id, token, path;
};

class UploadTest : public testing::FacadeTest {
 protected:
  void SetUp() override {
    plainFor = [](Server& s) { return s.UploadHandler(); };
    serveInitialised();
    VOX_ASSERT_OK(srv->openNodeWith("Анна", "ru"));
    client = opened(first);
    // Stops before the test body runs, since `beginWith` uses client without checking it.
    ASSERT_NE(client, nullptr);
  }
  // Answers the whole reply, refusals included, so a caller has to look for "result" itself. A
  // null size leaves the field out altogether, which is how a test sends a command without one.
  Result<json::Value> beginWith(json::Value size) {
    json::Value a = json::Value::MakeObject();
    a.Set("name", "a.bin");
    a.Set("mime", "application/octet-stream");
    if (!size.IsNull()) a.Set("size", std::move(size));
    return client->Do("upload.begin", std::move(a));
  }
  // For tests that need the upload staged: a refusal is recorded as a failure and gives empty
  // strings, because a fatal assertion cannot be used in a function that returns a value.
  begun begin(json::Value size) {
    auto r = beginWith(std::move(size));
    EXPECT_TRUE(r.ok() && r->Find("result") != nullptr);
    if (!r.ok() || r->Find("result") == nullptr) return {};
    const json::Value& res = r->Get("result");
    std::string id(res.GetString("id"));
    EXPECT_EQ(res.GetString("url"), "/upload/" + id);
    return {id, std::string(res.GetString("token")), dir.data() + "/incoming/" + id};
  }
  httpAnswer send(const begun& b, std::string body, httpAsk a = {}) {
    // "GET" is taken to mean that the caller chose no method, so a real GET cannot be sent through
    // here; `RequestRefusals` calls httpDo itself for that.
    a.method = a.method == "GET" ? "PUT" : a.method;
    a.target = "/upload/" + b.id;
    a.headers.push_back({"Authorization", "Bearer " + b.token});
    a.body = std::move(body);
    auto r = httpDo(listener->Port(), a);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text());
    return r.ok() ? *r : httpAnswer{};
  }
  std::unique_ptr<testing::TestClient> client;
};

// The limit is inclusive: 45097156608 bytes (42 GiB) is staged and one byte more is refused. Zero,
// a negative number, a missing size and a number written as a string all get the same message.
TEST_F(UploadTest, BeginChecksTheSize) {
  struct row {
    json::Value size;
    std::string message;
  };
  for (const row& r : std::vector<row>{
           {json::Value(0), "размер вложения не назван"},
           {json::Value(-5), "размер вложения не назван"},
           {json::Value(nullptr), "размер вложения не назван"},
           {json::Value("10"), "размер вложения не назван"},
           {json::Value(int64_t{45097156609}),
            "вложение 45097156609 байт больше предела 45097156608"},
           {json::Value(int64_t{45097156608}), ""},
       }) {
    // A refused command still brings a reply frame, so this holds for the bad rows too; the
    // refusal is read from the frame below.
    auto got = beginWith(r.size);
    ASSERT_TRUE(got.ok());
    if (r.message.empty()) {
      EXPECT_NE(got->Find("result"), nullptr);
      continue;
    }
    EXPECT_EQ(testing::codeOf(*got), "bad_request");
    EXPECT_EQ(testing::messageOf(*got), r.message);
  }
}

TEST_F(UploadTest, ExactLengthOnceThenConflict) {
  auto b = begin(json::Value(10.9));  // stages 10 bytes
  auto ok = send(b, "0123456789");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "");
  struct stat st {};
  ASSERT_EQ(::stat(b.path.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: the owner alone may read and
  // write the file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 10);
  // The id is still known here, so a repeat is a conflict; once the upload is taken and forgotten,
  // the same request ends in 404.
  auto again = send(b, "0123456789");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body, "приём байтов: байты по этому билету уже приняты\n");
  // "file.send" takes it and removes its file on the way out.
  auto taken = srv->uploadStore().take(b.id);
  ASSERT_TRUE(taken.ok());
  EXPECT_EQ(taken->size, 10);
  srv->uploadStore().forget(*taken);
  EXPECT_FALSE(std::filesystem::exists(b.path));
  srv->uploadStore().forget(*taken);  // already gone: no error
  EXPECT_EQ(send(b, "0123456789").status, 404);
}

TEST_F(UploadTest, WrongLengthsAndLateBodies) {
  auto b = begin(json::Value(10));
  // One byte too many ends the upload: its file is removed, and even a correct body finds no such
  // id afterwards.
  auto over = send(b, "0123456789A");
  EXPECT_EQ(over.status, 400);
  EXPECT_EQ(over.body, "приём байтов: принято 11 байт, заявлено 10\n");
  EXPECT_EQ(send(b, "0123456789").status, 404);
  EXPECT_FALSE(std::filesystem::exists(b.path));

  b = begin(json::Value(10));
  // This request is complete in itself, with a body of 5 bytes, so it is judged by length. A
  // connection that breaks off midway is answered differently, see
  // `BrokenBodyLeavesTheUploadRetryable`.
  auto under = send(b, "01234");
  EXPECT_EQ(under.body, "приём байтов: принято 5 байт, заявлено 10\n");

  b = begin(json::Value(10));
  // Taking too early fails but leaves the upload in place, which is why the late body below is
  // told 410 and not 404.
  auto early = srv->uploadStore().take(b.id);
  ASSERT_FALSE(early.ok());
  EXPECT_EQ(early.error().text(), "байты по удостоверению " + b.id + " ещё не приняты");
  clock.Advance(std::chrono::minutes(11));
  auto late = send(b, "0123456789");
  EXPECT_EQ(late.status, 410);
  EXPECT_EQ(late.body, "приём байтов: срок билета вышел\n");
  // The first late body dropped the expired upload, so the second finds nothing.
  EXPECT_EQ(send(b, "0123456789").status, 404);
}

// None of these requests may use up the upload: after all five refusals the right one still
// succeeds. The third row shows that a token in the query does not count, only one in the header.
TEST_F(UploadTest, RequestRefusals) {
  auto b = begin(json::Value(3));
  struct row {
    std::string method, target, auth;
    int status;
    std::string body;
  };
  for (const row& r : std::vector<row>{
           {"GET", "/upload/" + b.id, "Bearer " + b.token, 405, "приём байтов: нужен POST\n"},
           {"POST", "/upload/", "Bearer " + b.token, 400,
            "приём байтов: в адресе нет удостоверения\n"},
           {"POST", "/upload/" + b.id + "?t=" + b.token, "", 401, "приём байтов: билет не назван\n"},
           {"POST", "/upload/" + b.id, "Bearer x", 401, "приём байтов: билет не подходит\n"},
           {"POST", "/upload/nope", "Bearer " + b.token, 404, "приём байтов: удостоверения nope нет\n"},
       }) {
    httpAsk a;
    a.method = r.method;
    a.target = r.target;
    if (!r.auth.empty()) a.headers = {{"Authorization", r.auth}};
    a.body = "abc";
    auto got = httpDo(listener->Port(), a);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->status, r.status) << r.method << " " << r.target;
    EXPECT_EQ(got->body, r.body) << r.target;
  }
  EXPECT_EQ(send(b, "abc").status, 200);
}

TEST_F(UploadTest, BrokenBodyLeavesTheUploadRetryable) {
  auto b = begin(json::Value(10));
  httpAsk a;
  // Ten bytes are declared and five sent, then the sending side is closed. The other direction
  // stays open, so the answer can still be read.
  a.declared = 10;
  a.halfClose = true;
  auto broken = send(b, "01234", a);
  EXPECT_EQ(broken.status, 500);
  EXPECT_EQ(broken.body.rfind("приём байтов: приём оборвался: ", 0), 0u) << broken.body;
  // Needs all ten bytes again: the five received before the break are not counted towards the new
  // body.
  EXPECT_EQ(send(b, "0123456789").status, 200);
}

// A raw connection that declares a body and sends only part of it, so a
// second body for the same upload arrives while the first is received.
int startBody(uint16_t port, const begun& b, std::string_view part) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return -1;
  // The declared length is fixed at 10, so the upload must be staged with that size and part must
  // be shorter. The caller sends the rest on the returned descriptor and closes it.
  std::string req = Sprintf(
      "PUT /upload/%s HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer %s\r\nContent-Length: 10\r\n\r\n",
      b.id, b.token);
  req += part;
  if (::write(fd, req.data(), req.size()) != static_cast<ssize_t>(req.size())) return -1;
  return fd;
}

// The first body holds the upload with 5 of its 10 bytes while a complete second one arrives. The
// second gets 409 and must not disturb the first, which then sends its other five bytes and gets
// 200.
TEST_F(UploadTest, SecondConcurrentBodyIsRefused) {
  auto b = begin(json::Value(10));
  int fd = startBody(listener->Port(), b, "01234");
  ASSERT_GE(fd, 0);
  // The first body is being received once its file exists.
  for (int i = 0; i < 500 && !std::filesystem::exists(b.path); ++i) {
    // Waits at most 500 times 10 ms, 5 seconds in all.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto second = send(b, "0123456789");
  EXPECT_EQ(second.status, 409);
  ASSERT_EQ(::write(fd, "56789", 5), 5);
  std::string answer(256, '\0');
  ssize_t n = ::read(fd, answer.data(), answer.size());
  ::close(fd);
  ASSERT_GT(n, 0);
  EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
  std::ifstream in(b.path, std::ios::binary);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "0123456789");
}

TEST_F(UploadTest, CurlPutsAFile) {
  // Large enough that curl asks for leave to send it; it would wait past its
  // time limit for a leave that never came.
  const std::string content(100000, 'x');
  auto b = begin(json::Value(static_cast<int64_t>(content.size())));
  std::string src = dir.root() + "/src.bin";
  std::ofstream(src, std::ios::binary) << content;
  auto run = [&](const std::string& file) {
    // The doubled percent sign leaves a single one for curl, which then prints just the status.
    // Waiting 30 seconds for leave exceeds the 10 seconds for the whole transfer, so a missing
    // "100 Continue" fails the test instead of being passed over.
    std::string cmd = Sprintf(
        "curl -s -o /dev/null -w '%%{http_code}' --expect100-timeout 30 --max-time 10 "
        "-X PUT -H 'Authorization: Bearer %s' "
        "--data-binary @%s http://127.0.0.1:%d/upload/%s",
        b.token, file, static_cast<int>(listener->Port()), b.id);
    FILE* p = ::popen(cmd.c_str(), "r");
    std::string out(16, '\0');
    size_t n = p ? fread(out.data(), 1, out.size(), p) : 0;
    if (p) ::pclose(p);
    // Empty when curl could not be started, which matches neither expected status.
    return out.substr(0, n);
  };
  EXPECT_EQ(run(src), "200");
  EXPECT_EQ(run(src), "409");
  // Read after the refused repeat, so this also shows that the repeat left the stored bytes alone.
  std::ifstream in(b.path, std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()),
            content);
}

}  // namespace
}  // namespace vox::rerave
