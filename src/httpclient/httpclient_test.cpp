/*
 * Checks URL parsing and the client's Get and Do calls against servers started inside the test
 * process. Each fixture case gets a fresh site server, over plain HTTP in ClientTest and over TLS
 * in TLSTest, while a canned server supplies raw answers where exact bytes matter. A case sets the
 * server up first, sends a request, then compares the response with what the server holds or
 * recorded. The resolver and SSL_CERT_FILE belong to the whole process, so TearDown puts them back
 * and cases must not run side by side in one process.
 */
#include "httpclient/httpclient.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <thread>

#include "base/test_ok.h"
#include "httpclient/testing_canned_server.h"
#include "testing/site/site.h"

namespace vox::httpclient {
namespace VOX_FILE_LOCAL {

namespace site = standin::site;
using std::chrono::milliseconds;

// The sample address has every part present. Only the scheme's case changes on the way through, so
// String() must give the input back with "https" in lower case. The host keeps brackets and port,
// while hostname drops both.
TEST(URLTest, ParseAndResolve) {
  auto u = ParseURL("HTTPS://user@[::1]:8443/a/b?q=1#frag");
  VOX_ASSERT_OK(u);
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->userinfo, "user");
  EXPECT_EQ(u->host, "[::1]:8443");
  EXPECT_EQ(u->hostname, "::1");
  EXPECT_EQ(u->port, "8443");
  EXPECT_EQ(u->path, "/a/b");
  EXPECT_EQ(u->query, "q=1");
  EXPECT_EQ(u->fragment, "frag");
  EXPECT_EQ(u->String(), "https://user@[::1]:8443/a/b?q=1#frag");
  EXPECT_FALSE(ParseURL("http://a b/").ok());

  struct Case {
    const char* ref;
    const char* want;
  };
  const Case cases[] = {
      {"/x?y", "http://h:1/x?y"},
      {"c", "http://h:1/a/c"},
      {"//other/z", "http://other/z"},
      {"https://s/t", "https://s/t"},
      {"?q", "http://h:1/a/b?q"},
  };
  auto base = ParseURL("http://h:1/a/b");
  VOX_ASSERT_OK(base);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ref);
    auto r = ResolveURL(*base, c.ref);
    VOX_ASSERT_OK(r);
    EXPECT_EQ(r->String(), c.want);
  }
}

// Starts a new site server for each case, so padding, delays and redirects set in one case cannot
// leak into the next.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    site::Options o;
    o.relay = "ws://relay.test/ws";
    o.poolKey = "k";
    auto s = site::Server::Start(o);
    VOX_ASSERT_OK(s);
    site_ = std::move(*s);
  }
  // An installed resolver outlives the case, and one of them captures a local vector by reference.
  // The empty function brings the system lookup back before another case can call it.
  void TearDown() override { SetResolver({}); }

  std::unique_ptr<site::Server> site_;
};

TEST_F(ClientTest, GetsABodyAndCutsItAtTheCap) {
  auto r = Get(Context(), site_->URL() + "/config.js", {});
  VOX_ASSERT_OK(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, site_->Body());
  EXPECT_EQ(r->HeaderValue("content-type"), "application/javascript");
  EXPECT_FALSE(r->truncated);

  // Padding of 3 << 20 (3145728) against a cap of 1 << 20 (1048576) forces a cut, and the body
  // must then be exactly as long as the cap.
  site_->SetPadding(3 << 20, false);
  Options capped;
  capped.maxBody = 1 << 20;
  r = Get(Context(), site_->URL() + "/config.js", capped);
  VOX_ASSERT_OK(r);
  EXPECT_EQ(r->body.size(), size_t{1} << 20);
  EXPECT_TRUE(r->truncated);
  // Reaching the cap is reported by truncated alone; bodyError is for a body that failed on its
  // way.
  VOX_EXPECT_OK(r->bodyError);

  r = Get(Context(), site_->URL() + "/nothing", {});
  VOX_ASSERT_OK(r);  // a status is an answer
  EXPECT_EQ(r->status, 404);
}

TEST_F(ClientTest, HostNamesGoThroughTheInstalledResolver) {
  std::vector<std::string> asked;
  SetResolver([&](const Context&, const std::string& host) -> Result<std::vector<std::string>> {
    asked.push_back(host);
    if (host == "site.test") return std::vector<std::string>{"127.0.0.1"};
    return Error::New("no such host");
  });
  // The resolver returns addresses without a port, so the port has to travel in the URL.
  const std::string port = std::to_string(site_->Port());
  auto r = Get(Context(), "http://site.test:" + port + "/config.js", {});
  VOX_ASSERT_OK(r);
  EXPECT_EQ(r->status, 200);
  auto bad = Get(Context(), "http://elsewhere.test:" + port + "/", {});
  ASSERT_FALSE(bad.ok());
  // Pins the whole text: method and URL go in front of the resolver's own message.
  EXPECT_EQ(bad.error().text(),
            "httpclient: GET http://elsewhere.test:" + port + "/: no such host");
  // Addresses are not looked up.
  VOX_EXPECT_OK(Get(Context(), site_->URL() + "/config.js", {}));
  // Two entries after three requests: one lookup for each name, in order, and none for the numeric
  // address.
  EXPECT_EQ(asked, (std::vector<std::string>{"site.test", "elsewhere.test"}));
}

TEST_F(ClientTest, DeadlineAndCancellationEndTheExchange) {
  // The delay is far longer than either 100 ms limit below, so an early return can only come from
  // the deadline or the cancellation.
  site_->SetDelay(milliseconds(5000));
  Options quick;
  quick.timeout = milliseconds(100);
  const auto start = std::chrono::steady_clock::now();
  auto r = Get(Context(), site_->URL() + "/config.js", quick);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), kErrDeadlineExceeded)) << r.error().text();

  auto [ctx, cancel] = WithCancel(Context());
  // The init capture gives the thread its own copy of cancel.
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(milliseconds(100));
    cancel();
  });
  r = Get(ctx, site_->URL() + "/config.js", {});
  // Joined before the next ASSERT, which returns on failure: destroying a joinable std::thread
  // would end the whole process.
  canceller.join();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), kErrCanceled)) << r.error().text();
  // Covers both requests, about 200 ms together. The bound is below a single 5000 ms delay, so
  // waiting out either answer fails here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(3000));
}

TEST_F(ClientTest, RedirectsChangeTheMethodAndKeepCredentialsAtHome) {
  auto other = site::Server::Start(site::Options{});
  VOX_ASSERT_OK(other);
  // The same machine under another name: a port alone makes no other host.
  SetResolver([](const Context&, const std::string&) -> Result<std::vector<std::string>> {
    return std::vector<std::string>{"127.0.0.1"};
  });
  const std::string otherURL = "http://other.test:" + std::to_string((*other)->Port());
  struct Case {
    int status;
    bool elsewhere;    // the redirect leads to another host name
    std::string head;  // the request line that arrives
    bool body, auth;   // whether the body and the credentials arrive too
  };
  // 302 and 303 turn the POST into a GET without a body; 307 and 308 repeat method and body.
  // Credentials depend on the host name alone: {308, true} delivers "payload" to other.test but
  // not "Bearer secret".
  const std::vector<Case> cases = {
      {302, false, "GET /end HTTP/1.1", false, true},
      {303, false, "GET /end HTTP/1.1", false, true},
      {307, false, "POST /end HTTP/1.1", true, true},
      {308, true, "POST /end HTTP/1.1", true, false},
      {307, true, "POST /end HTTP/1.1", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    // The first star opens the Result, the second the unique_ptr inside it.
    site::Server& target = c.elsewhere ? **other : *site_;
    const std::string end = (c.elsewhere ? otherURL : site_->URL()) + "/end";
    site_->SetRedirect("/start", end, c.status);
    Request req;
    req.method = "POST";
    req.url = site_->URL() + "/start";
    req.headers = {{"Authorization", "Bearer secret"}, {"Content-Type", "text/plain"}};
    req.body = "payload";
    auto r = Do(Context(), req, {});
    VOX_ASSERT_OK(r);
    // The response names the address that answered last, not the one asked for.
    EXPECT_EQ(r->url, end);
    const std::string seen = target.LastRequest("/end");
    // The request line ends at the first '\r', which leaves for example "GET /end HTTP/1.1".
    EXPECT_EQ(seen.substr(0, seen.find('\r')), c.head);
    EXPECT_EQ(seen.find("payload") != std::string::npos, c.body) << seen;
    EXPECT_EQ(seen.find("Bearer secret") != std::string::npos, c.auth) << seen;
  }
}

// What a body sink saw: the status of each call it got and the bytes.
struct SinkLog {
  std::vector<int> heads;  // the status of every call with no bytes
  std::string body;
  // Counts only calls that carry bytes; more than one shows that the body came in parts.
  int pieces = 0;

  BodySink Sink() {
    // The function holds a pointer to this log, so the log must stay in place and outlive the
    // options that carry the sink. Returning an empty Error lets the transfer go on.
    return [this](const Response& head, std::string_view bytes) -> Error {
      if (bytes.empty()) {
        heads.push_back(head.status);
      } else {
        body.append(bytes);
        ++pieces;
      }
      return {};
    };
  }
};

TEST_F(ClientTest, ABodySinkTakesTheFinalBodyPieceByPiece) {
  site_->SetPadding(3 << 20, false);  // far more than one read brings
  auto canned = testing::CannedServer::Start("");
  VOX_ASSERT_OK(canned);
  // Chunk sizes are hexadecimal byte counts: 5 for "hello", 6 for " world" with its leading space,
  // and 0 to end the body.
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                              "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n";
  struct Case {
    const char* name;
    std::string answer;  // "" asks the site for its configuration
    std::string body;    // what the sink must get; "*" for the site's body
    bool broken;         // the body breaks off
  };
  // The broken rows end early in two ways: cutting before "6\r\n" leaves one whole chunk and no
  // final 0 chunk, and Content-Length promises 10 bytes where "half" has 4. The server then closes
  // the connection.
  const std::vector<Case> cases = {
      {"content-length", "", "*", false},
      {"chunked", chunked, "hello world", false},
      {"chunked, broken off", chunked.substr(0, chunked.find("6\r\n")), "hello", true},
      {"content-length, broken off", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhalf", "half",
       true},
      // The redirect's own body never reaches the sink.
      {"redirect with a body",
       "HTTP/1.1 302 Found\r\nLocation: " + site_->URL() +
           "/config.js\r\nContent-Length: 9\r\n\r\nmoved off",
       "*", false},
      {"an error status is a body too", "HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\ngone",
       "gone", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (*canned)->SetAnswer(c.answer);
    SinkLog log;
    Options o;
    o.bodySink = log.Sink();
    auto r = Get(Context(), c.answer.empty() ? site_->URL() + "/config.js" : (*canned)->URL(), o);
    // This must hold for the broken rows too: once the head has arrived the call succeeds, and the
    // break shows only in bodyError.
    VOX_ASSERT_OK(r);
    // Exactly one head call, with the final status. A 302 in the list would mean that the
    // redirect's head had reached the sink.
    EXPECT_EQ(log.heads, std::vector<int>{r->status});
    EXPECT_TRUE(r->body.empty());
    if (c.body == "*") {
      EXPECT_EQ(log.body, site_->Body());
      EXPECT_GT(log.pieces, 1);
    } else {
      EXPECT_EQ(log.body, c.body);
    }
    EXPECT_EQ(static_cast<bool>(r->bodyError), c.broken) << r->bodyError.text();
  }
}

TEST_F(ClientTest, ASinkThatRefusesStopsTheTransfer) {
  site_->SetPadding(3 << 20, false);
  const Error full = Error::New("disk full");
  struct Case {
    const char* name;
    int refuseAt;  // the call that refuses: 0 is the head
  };
  // Calls count from 0 and the head is call 0, so refusing at 2 accepts the head and one piece and
  // refuses the second piece.
  for (const Case& c : {Case{"at the head", 0}, Case{"after the first piece", 2}}) {
    SCOPED_TRACE(c.name);
    int calls = 0;
    size_t got = 0;
    Options o;
    o.bodySink = [&](const Response&, std::string_view bytes) -> Error {
      got += bytes.size();
      // Compares the old count and then advances it, so calls ends at refuseAt + 1: 1 for the head
      // row, 3 for the other.
      return calls++ == c.refuseAt ? full : Error();
    };
    const std::string url = site_->URL() + "/config.js";
    auto r = Get(Context(), url, o);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(Is(r.error(), full));
    EXPECT_EQ(r.error().text(), "httpclient: GET " + url + ": тело не принято: disk full");
    EXPECT_EQ(calls, c.refuseAt + 1);  // nothing more after the refusal
    // The refused piece is counted as well, yet the sum must stay below the full body, which shows
    // that the transfer stopped early.
    EXPECT_LT(got, site_->Body().size());
  }
}

// A CA of the test's own, trusted through SSL_CERT_FILE for this process.
class TLSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The certificate covers one name and one address, so the cases can tell a matching host from
    // a foreign one.
    auto pki = site::TestPKI::Make({"localhost"}, {"127.0.0.1"});
    VOX_ASSERT_OK(pki);
    pki_ = std::move(*pki);
    site::Options o;
    o.poolKey = "k";
    o.certFile = pki_->certFile;
    o.keyFile = pki_->keyFile;
    auto s = site::Server::Start(o);
    VOX_ASSERT_OK(s);
    site_ = std::move(*s);
    ::setenv("SSL_CERT_FILE", pki_->caFile.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("SSL_CERT_FILE");
    SetResolver({});
  }

  // Declared before site_ and so destroyed after it, because the server was started from this
  // object's file paths.
  std::unique_ptr<site::TestPKI> pki_;
  std::unique_ptr<site::Server> site_;
};

TEST_F(TLSTest, VerifiesThePeerAndItsName) {
  // Every name leads to the same server, so other.test can connect and only the check of its name
  // can turn it down.
  SetResolver([](const Context&, const std::string&) -> Result<std::vector<std::string>> {
    return std::vector<std::string>{"127.0.0.1"};
  });
  const std::string port = std::to_string(site_->Port());
  struct Case {
    std::string url;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"https://127.0.0.1:" + port + "/config.js", true},  // IP in the certificate
      {"https://localhost:" + port + "/config.js", true},  // name in the certificate
      {"https://other.test:" + port + "/config.js", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = Get(Context(), c.url, {});
    EXPECT_EQ(r.ok(), c.ok) << (r.ok() ? "" : r.error().text());
    if (r.ok()) {
      EXPECT_EQ(r->status, 200);
    }
  }
  ::setenv("SSL_CERT_FILE", pki_->certFile.c_str(), 1);  // not the issuer
  // The same URL succeeded in the table above. Its name still matches, so the missing issuer must
  // be what fails it, and the client has to notice that SSL_CERT_FILE changed between requests.
  EXPECT_FALSE(Get(Context(), "https://localhost:" + port + "/config.js", {}).ok());
}

}  // namespace
}  // namespace vox::httpclient
