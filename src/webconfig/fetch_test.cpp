#include <gtest/gtest.h>
#include <stdlib.h>

#include "base/test_ok.h"
#include "httpclient/httpclient.h"
#include "testing/site/site.h"
#include "webconfig/webconfig.h"

namespace vox::webconfig {
namespace VOX_FILE_LOCAL {

namespace site = standin::site;

// Without a certificate and key the site speaks plain http. A failed start is recorded and gives
// nullptr, so callers that use the result assume the start worked.
std::unique_ptr<site::Server> startSite(site::Form form = site::Form::kJS,
                                        std::string cert = "", std::string key = "") {
  site::Options o;
  o.relay = "ws://relay.test/ws";
  o.pool = "home";
  o.name = "Home";
  o.poolKey = "k";
  o.form = form;
  o.certFile = std::move(cert);
  o.keyFile = std::move(key);
  auto s = site::Server::Start(o);
  EXPECT_TRUE(s.ok()) << s.error().text();
  return s.ok() ? std::move(*s) : nullptr;
}

// An address where nothing listens.
std::string deadOrigin() {
  // Starting and then stopping a real site yields an address with a valid port and no listener;
  // the URL is copied before the stop.
  auto s = startSite();
  const std::string url = s->URL();
  s->Stop();
  return url;
}

TEST(FetchTest, ABareHostTriesConfigJSThenConfigJSON) {
  struct Case {
    site::Form form;
    int64_t jsRequests, jsonRequests;
    std::string from;
  };
  // The script form is found at the first candidate, so config.json is never asked. The JSON form
  // costs one request to each path, which shows the order and that the first failure does not end
  // the search.
  for (const Case& c : {Case{site::Form::kJS, 1, 0, "/config.js"},
                        Case{site::Form::kJSON, 1, 1, "/config.json"}}) {
    SCOPED_TRACE(c.from);
    auto s = startSite(c.form);
    // The trailing slash must count as no path, or only the root URL would be asked.
    auto got = FetchSite(Context(), s->URL() + "/");
    VOX_ASSERT_OK(got);
    EXPECT_EQ(got->URL, s->URL() + c.from);
    EXPECT_EQ(got->Config.ServerURL, "ws://relay.test/ws");
    EXPECT_EQ(got->Config.DefaultPool, (Pool{"Home", "k", "", "home"}));
    EXPECT_EQ(s->Requests("/config.js"), c.jsRequests);
    EXPECT_EQ(s->Requests("/config.json"), c.jsonRequests);
  }
}

TEST(FetchTest, ASiteWithAPathIsAskedThereOnce) {
  auto s = startSite();
  // The query has to survive, because a site with a path is asked with its text unchanged.
  auto got = FetchSite(Context(), s->URL() + "/config.js?v=2");
  VOX_ASSERT_OK(got);
  EXPECT_EQ(got->URL, s->URL() + "/config.js?v=2");

  // This 500 acts as a trap: if FetchSite asked the path without its final slash, the error would
  // say HTTP 500 instead of 404.
  s->SetStatus("/config.js", 500);
  auto failed = FetchSite(Context(), s->URL() + "/config.js/");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text(), "webconfig: fetch " + s->URL() + "/config.js/: HTTP 404");
  // This one request comes from the successful fetch above; the failed one went to the path with
  // the slash and did not fall back to config.json.
  EXPECT_EQ(s->Requests("/config.js"), 1);
  EXPECT_EQ(s->Requests("/config.js/"), 1);
  EXPECT_EQ(s->Requests("/config.json"), 0);
}

TEST(FetchTest, WhichFailureIsReturned) {
  auto s = startSite();
  // 404, then silence: the answer that was no silence wins.
  s->SetStatus("/config.js", 404);
  s->SetDrop("/config.json", true);
  auto got = FetchSite(Context(), s->URL());
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(), "webconfig: fetch " + s->URL() + "/config.js: HTTP 404");
  EXPECT_FALSE(Is(got.error(), kErrUnreachable));
  // The second candidate was still tried after the 404, so the 404 was chosen over the later
  // silence and not merely met first.
  EXPECT_EQ(s->Requests("/config.json"), 1);

  // Both silent: the last, which wraps the fixed failure.
  const std::string dead = deadOrigin();
  got = FetchSite(Context(), dead);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(Is(got.error(), kErrUnreachable));
  EXPECT_EQ(got.error().text().rfind("webconfig: сайт не ответил: " + dead + "/config.json: ", 0),
            0u)
      << got.error().text();

  // A site that cannot be parsed as a URL.
  got = FetchSite(Context(), "http://a b");
  ASSERT_FALSE(got.ok());
  // The parse error returns before any candidate is built, so nothing was asked and the site
  // cannot be called silent.
  EXPECT_FALSE(Is(got.error(), kErrUnreachable));
}

TEST(FetchTest, TheBodyIsCutAtOneMebibyte) {
  auto s = startSite();
  s->SetPadding(2 << 20, false);  // the object closes before the cut
  VOX_EXPECT_OK(Fetch(Context(), s->URL() + "/config.js"));
  // Both bodies carry 2 MiB of padding against a limit of 1 MiB. Here the padding sits inside the
  // object, so the closing brace is lost and the parser reports an unclosed object. The cut itself
  // is not an error.
  s->SetPadding(2 << 20, true);
  auto cut = Fetch(Context(), s->URL() + "/config.js");
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().text(),
            "webconfig: " + s->URL() + "/config.js: объект конфигурации не закрыт");
}

TEST(FetchTest, RedirectsAreFollowedTenTimesAtMost) {
  auto s = startSite();
  // Hops 1 to 10 each lead to the next and hop 11 leads to the file. Starting at hop 2 follows 2
  // to 11, ten redirects; starting at hop 1 makes eleven.
  for (int i = 1; i <= 10; ++i) {
    s->SetRedirect("/hop/" + std::to_string(i), "/hop/" + std::to_string(i + 1));
  }
  s->SetRedirect("/hop/11", "/config.js");
  VOX_EXPECT_OK(Fetch(Context(), s->URL() + "/hop/2"));  // ten redirects
  auto refused = Fetch(Context(), s->URL() + "/hop/1");  // eleven
  ASSERT_FALSE(refused.ok());
  EXPECT_FALSE(Is(refused.error(), kErrUnreachable));
  EXPECT_TRUE(Is(refused.error(), httpclient::kErrRedirect));
  EXPECT_EQ(refused.error().text().rfind("webconfig: fetch " + s->URL() + "/hop/1: ", 0), 0u);
}

class FetchTLSTest : public ::testing::Test {
 protected:
  // The certificate variable and the resolver are both process-wide, so TearDown has to reset them
  // or later tests would inherit them. Any host but site.test fails to resolve, which keeps these
  // tests off the network.
  void SetUp() override {
    auto pki = site::TestPKI::Make({"site.test"}, {});
    VOX_ASSERT_OK(pki);
    pki_ = std::move(*pki);
    ::setenv("SSL_CERT_FILE", pki_->caFile.c_str(), 1);
    httpclient::SetResolver([](const Context&, const std::string& host)
                                -> Result<std::vector<std::string>> {
      if (host == "site.test") return std::vector<std::string>{"127.0.0.1"};
      return Error::New("no such host");
    });
  }
  void TearDown() override {
    httpclient::SetResolver({});
    ::unsetenv("SSL_CERT_FILE");
  }
  std::unique_ptr<site::TestPKI> pki_;
};

TEST_F(FetchTLSTest, HttpsWithHostNameVerificationAndNoWayBackToHttp) {
  auto s = startSite(site::Form::kJS, pki_->certFile, pki_->keyFile);
  const std::string origin = "https://site.test:" + std::to_string(s->Port());
  // No scheme is given, so success here also shows that https is the default.
  auto got = FetchSite(Context(), "site.test:" + std::to_string(s->Port()));
  VOX_ASSERT_OK(got);
  EXPECT_EQ(got->URL, origin + "/config.js");

  // The certificate does not name 127.0.0.1: the site did not answer.
  auto wrongName = Fetch(Context(), s->URL() + "/config.js");
  ASSERT_FALSE(wrongName.ok());
  EXPECT_TRUE(Is(wrongName.error(), kErrUnreachable));

  auto plain = startSite();
  s->SetRedirect("/config.js", plain->URL() + "/config.js");
  auto refused = Fetch(Context(), origin + "/config.js");
  ASSERT_FALSE(refused.ok());
  EXPECT_FALSE(Is(refused.error(), kErrUnreachable)) << refused.error().text();
  // Zero requests show that the redirect to http was refused before the plain site was contacted.
  EXPECT_EQ(plain->Requests("/config.js"), 0);
  // http to https stays allowed.
  s->SetRedirect("/config.js", "");
  plain->SetRedirect("/go", origin + "/config.js");
  VOX_EXPECT_OK(Fetch(Context(), plain->URL() + "/go").error());
}

}  // namespace
}  // namespace vox::webconfig
