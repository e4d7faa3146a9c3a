#include "nodeprog/site.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "base/atomic_file.h"
#include "base/log.h"
#include "base/test_ok.h"
#include "testing/site/site.h"

namespace vox::nodeprog {
namespace VOX_FILE_LOCAL {

namespace fs = std::filesystem;
namespace site = standin::site;
using std::chrono::seconds;

// Records what the catch-up hands over, in order.
class FakeApplier : public siteApplier {
 public:
  // Joins the values with "|" so that an empty one stays visible: relay and invite base left out
  // give "apply |home|k|".
  void ApplySiteConfig(const std::string& relay, const std::string& pool,
                       const std::string& poolKey, const std::string& inviteBase) override {
    calls.push_back("apply " + relay + "|" + pool + "|" + poolKey + "|" + inviteBase);
  }
  // Records the first two values only; they are enough to tell which lobby came and when.
  void SetBuddyLobby(const std::string& chatID, const std::string& did, const std::string&,
                     const std::string&, const std::string&, const std::string&) override {
    calls.push_back("lobby " + chatID + "|" + did);
  }
  std::vector<std::string> calls;
};

class SiteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the template must be a writable string, and
    // afterwards it holds the real path.
    std::string tmpl = (fs::temp_directory_path() / "vox-nodeprog-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    // Only named here, not created: the first cache write has to make it, which lets the tests
    // check its mode and whether anything was written at all.
    data_ = dir_ + "/data";
    site::Options o;
    o.relay = "ws://relay.test/ws";
    o.pool = "home";
    o.name = "Home";
    o.poolKey = "k";
    auto s = site::Server::Start(o);
    VOX_ASSERT_OK(s);
    site_ = std::move(*s);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A cache as an earlier start left it.
  void cache(const std::string& relay, const std::string& poolURL, const std::string& slug) {
    // Name and slug differ on purpose, so a test can tell which of the two ended up in the pool
    // flag.
    webconfig::Config c{relay, webconfig::Pool{"Old", "old-key", poolURL, slug}, {}};
    VOX_ASSERT_OK(rememberSite(data_, c, "https://old.example/config.js"));
  }
  // Sums both paths, since a fetch may ask for either; an unchanged sum means the site was not
  // contacted.
  int64_t requests() const {
    return site_->Requests("/config.js") + site_->Requests("/config.json");
  }

  std::string dir_, data_;
  std::unique_ptr<site::Server> site_;
  FetchFunc fetch_ = webconfig::FetchSite;
  const Context ctx_;
};

TEST_F(SiteTest, ACacheAnswersWithoutAskingTheSite) {
  struct Case {
    const char* name;
    std::string relay, poolURL;
    bool used;
  };
  // The second case leaves the default relay empty and expects the pool's own relay in the flag.
  // The third has neither, so its file is written without complaint but refused on reading.
  const Case cases[] = {
      {"default relay", "ws://old/ws", "", true},
      {"pool relay only", "", "ws://pool/ws", true},
      {"no relay at all counts as no cache", "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the file left by the previous case, which would otherwise decide this one.
    fs::remove_all(data_);
    cache(c.relay, c.poolURL, "old");
    const int64_t before = requests();
    // The pool and invite base start out filled, so the checks below show that values not given
    // explicitly are overwritten and not merely filled when empty.
    SiteFlags flags{"", "default", "", "https://invite.example"};
    log::CaptureSink capture;
    auto got = applySite(ctx_, site_->URL(), data_, {}, fetch_, &flags);
    VOX_ASSERT_OK(got);
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ((*got)->FromMemory, c.used);
    if (c.used) {
      EXPECT_EQ(requests(), before);
      EXPECT_EQ(flags.relay, c.relay.empty() ? c.poolURL : c.relay);
      EXPECT_EQ(flags.pool, "old");  // the slug, never the name
      EXPECT_EQ(flags.poolKey, "old-key");
      EXPECT_EQ(flags.inviteBase, "https://old.example");
      EXPECT_EQ(capture.Records(),
                std::vector<std::string>{
                    "конфиг взят из памяти (снят с https://old.example/config.js): пул \"old\", "
                    "релей " + flags.relay});
    } else {
      // One request is enough, because "/config.js" answers and "/config.json" is then not needed.
      EXPECT_EQ(requests(), before + 1);
      EXPECT_EQ(flags.relay, "ws://relay.test/ws");
      EXPECT_EQ(capture.Records(), std::vector<std::string>{"конфиг взят из сети " + site_->URL() +
                                                            "/config.js: пул \"home\", релей "
                                                            "ws://relay.test/ws"});
    }
  }
}

TEST_F(SiteTest, ExplicitFlagsWinAndTheAnswerIsCached) {
  SiteFlags flags{"", "default", "mine", "https://invite.example"};
  // Only the names in the set count as explicit. "default" and the invite address are not in it,
  // so they give way to the site, while "mine" and the empty relay stay.
  auto got = applySite(ctx_, site_->URL(), data_, {"relay", "pool-key"}, fetch_, &flags);
  VOX_ASSERT_OK(got);
  ASSERT_TRUE(got->has_value());
  EXPECT_FALSE((*got)->FromMemory);
  EXPECT_EQ(flags.relay, "");  // explicitly empty stays empty
  EXPECT_EQ(flags.pool, "home");
  EXPECT_EQ(flags.poolKey, "mine");
  EXPECT_EQ(flags.inviteBase, site_->URL());

  const std::string path = data_ + "/site-config.json";
  auto cached = readSiteCache(path);
  VOX_ASSERT_OK(cached);
  EXPECT_EQ(cached->From, site_->URL() + "/config.js");
  // The cache holds the site's key "k", not the explicit "mine": flags change what this start
  // uses, not what is remembered.
  EXPECT_EQ(cached->Config.DefaultPool.Key, "k");
  // Replaced whole: no temporary sibling left, the node's modes.
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::mask, fs::perms(0600));
  EXPECT_EQ(fs::status(data_).permissions() & fs::perms::mask, fs::perms(0700));
  // A temporary file left beside the cache would make this 2.
  EXPECT_EQ(std::distance(fs::directory_iterator(data_), fs::directory_iterator()), 1);
  auto text = ReadFile(path);
  VOX_ASSERT_OK(text);
  // Pins the exact bytes of the file, including the order of the fields and the null for an absent
  // lobby, since later starts read this form back.
  EXPECT_EQ(*text, "{\"config\":{\"defaultServerUrl\":\"ws://relay.test/ws\",\"defaultPool\":{"
                   "\"name\":\"Home\",\"key\":\"k\",\"serverUrl\":\"\",\"slug\":\"home\"},"
                   "\"buddyLobby\":null},\"from\":\"" + site_->URL() + "/config.js\"}");
}

TEST_F(SiteTest, ACacheThatCannotBeWrittenDoesNotStopTheStart) {
  // A regular file at the directory's path makes both the cache read and MakeDirs fail, so the
  // start fetches and then cannot store the answer.
  std::ofstream(data_) << "a file where the directory should be";
  SiteFlags flags;
  log::CaptureSink capture;
  auto got = applySite(ctx_, site_->URL(), data_, {}, fetch_, &flags);
  VOX_ASSERT_OK(got);
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ(flags.relay, "ws://relay.test/ws");
  auto lines = capture.Records();
  // The write failure comes first, then the usual line naming the source, which shows that the
  // start went on after the failure.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("конфиг сайта: конфиг сайта не запомнен: ", 0), 0u) << lines[0];
}

TEST_F(SiteTest, WithoutACache) {
  // Unreachable: the node starts without the site's values.
  site_->SetRefuse(true);
  // The relay is preset but not listed as explicit, so its survival below shows that no flag is
  // touched when there is nothing to apply.
  SiteFlags flags{"ws://flag/ws", "default", "", ""};
  log::CaptureSink capture;
  auto got = applySite(ctx_, site_->URL(), data_, {}, fetch_, &flags);
  VOX_ASSERT_OK(got);
  // Success with an empty optional is how a start without the site is told apart from a failed
  // start.
  EXPECT_FALSE(got->has_value());
  EXPECT_EQ(flags.relay, "ws://flag/ws");
  ASSERT_EQ(capture.Records().size(), 1u);
  EXPECT_EQ(capture.Records()[0].rfind(
                "узел поднимается без релея: конфиг сайта не получен, запомненного нет: "
                "webconfig: сайт не ответил: ",
                0),
            0u)
      << capture.Records()[0];

  // An answer without a usable configuration ends the start.
  site_->SetRefuse(false);
  // The site now answers, so the error is no longer kErrUnreachable, and applySite returns it
  // instead of starting without the site.
  site_->SetMissingKey(true);
  got = applySite(ctx_, site_->URL(), data_, {}, fetch_, &flags);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(), "сайт " + site_->URL() + " ответил, но конфига не дал: webconfig: " +
                                    site_->URL() + "/config.js: в конфиге нет defaultPool с name и key");
  // Neither attempt got a usable configuration, so nothing was stored and the data directory was
  // not even created.
  EXPECT_FALSE(fs::exists(data_));
}

TEST_F(SiteTest, CatchUpWaitsLongerWhileTheSiteIsSilent) {
  // Both paths must stay silent for the site to count as unreachable; one that answers ends the
  // loop.
  site_->SetDrop("/config.js", true);
  site_->SetDrop("/config.json", true);
  std::vector<seconds> waits;
  Sleeper sleeper = [&](const Context&, std::chrono::nanoseconds d) {
    waits.push_back(std::chrono::duration_cast<seconds>(d));
    // Brings the site back during the ninth wait, so the tenth attempt is the one that succeeds.
    if (waits.size() == 9) site_->SetDrop("/config.js", false);
    return true;
  };
  FakeApplier applier;
  log::CaptureSink capture;
  // The empty first wait is zero and selects the 5 s default, which is the first value expected
  // below.
  catchUpSite(ctx_, site_->URL(), data_, {}, fetch_, {}, applier, sleeper);
  // Doubling 160 s would give 320 s, so the limit of 300 s takes over from the seventh wait on.
  EXPECT_EQ(waits, (std::vector<seconds>{seconds(5), seconds(10), seconds(20), seconds(40),
                                         seconds(80), seconds(160), seconds(300), seconds(300),
                                         seconds(300)}));
  EXPECT_EQ(site_->Requests("/config.js"), 10);  // the first attempt came at once
  // Each of the nine silent attempts asked for both paths; the tenth was answered at "/config.js"
  // and did not go on.
  EXPECT_EQ(site_->Requests("/config.json"), 9);
  EXPECT_EQ(applier.calls, std::vector<std::string>{"apply ws://relay.test/ws|home|k|" +
                                                    site_->URL()});
  // The silent attempts leave no line of their own; only the success is logged.
  EXPECT_EQ(capture.Records(), std::vector<std::string>{
                                   "конфиг догнал из " + site_->URL() +
                                   "/config.js: пул \"home\", релей ws://relay.test/ws "
                                   "(применится следующим подъёмом узла)"});
  VOX_EXPECT_OK(readSiteCache(data_ + "/site-config.json"));

  // A cancelled task ends in its wait.
  auto [ctx, cancel] = WithCancel(ctx_);
  cancel();
  // The site is made silent again so that the task cannot finish by an early answer.
  site_->SetDrop("/config.js", true);
  FakeApplier idle;
  // No sleeper is passed, so the built-in wait is used and has to notice the cancelled context by
  // itself.
  catchUpSite(ctx, site_->URL(), data_, {}, fetch_, seconds(1), idle);
  EXPECT_TRUE(idle.calls.empty());
}

TEST_F(SiteTest, CatchUpReportsAChangeAndHandsTheValuesOver) {
  struct Case {
    const char* name;
    std::string relay, slug;  // of the cache; "" for none
    std::set<std::string> given;
    std::string change;  // the change line, "" for none
    std::string apply;
  };
  const std::string site = site_->URL();
  // The change line compares the old cache with the fetched configuration, not with the flags: in
  // the last case the relay is given explicitly, yet the line still shows the site's relay on both
  // sides. Explicit values go to the applier as empty strings, which leave those settings alone.
  const std::vector<Case> cases = {
      {"no cache", "", "", {}, "", "apply ws://relay.test/ws|home|k|" + site},
      {"same relay and slug", "ws://relay.test/ws", "home", {}, "",
       "apply ws://relay.test/ws|home|k|" + site},
      {"another relay", "ws://old/ws", "home", {},
       "конфиг сайта изменился (релей ws://old/ws -> ws://relay.test/ws, пул \"home\" -> \"home\"): "
       "применится при следующем запуске узла",
       "apply ws://relay.test/ws|home|k|" + site},
      {"another slug, explicit flags", "ws://relay.test/ws", "old", {"relay", "invite-base"},
       "конфиг сайта изменился (релей ws://relay.test/ws -> ws://relay.test/ws, пул \"old\" -> "
       "\"home\"): применится при следующем запуске узла",
       "apply |home|k|"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data_);
    if (!c.relay.empty()) cache(c.relay, "", c.slug);
    FakeApplier applier;
    log::CaptureSink capture;
    // The server answers the first attempt, so no wait happens and no sleeper is needed.
    catchUpSite(ctx_, site, data_, c.given, fetch_, {}, applier);
    EXPECT_EQ(applier.calls, std::vector<std::string>{c.apply});
    auto lines = capture.Records();
    // The success line is always expected; a change adds one line before it.
    ASSERT_EQ(lines.size(), c.change.empty() ? 1u : 2u);
    if (!c.change.empty()) {
      EXPECT_EQ(lines[0], c.change);
    }
    auto cached = readSiteCache(data_ + "/site-config.json");
    VOX_ASSERT_OK(cached);
    // The fetched configuration replaces the cache in every case, whether or not a change was
    // reported or a flag was explicit.
    EXPECT_EQ(cached->Config.DefaultPool.Slug, "home");
  }
}

TEST_F(SiteTest, CatchUpEndsOnAnUnusableAnswer) {
  site_->SetLeadingBrace(true);
  FakeApplier applier;
  log::CaptureSink capture;
  int waits = 0;
  // The sleeper gives up after 100 waits, so code that wrongly retried would fail the count below
  // instead of hanging the test.
  catchUpSite(ctx_, site_->URL(), data_, {}, fetch_, {}, applier,
              [&](const Context&, std::chrono::nanoseconds) { return ++waits < 100; });
  // An answer that cannot be used ends the task at once: asking the same site again is kept for
  // silence only.
  EXPECT_EQ(waits, 0);
  EXPECT_TRUE(applier.calls.empty());
  ASSERT_EQ(capture.Records().size(), 1u);
  EXPECT_EQ(capture.Records()[0],
            "ВНИМАНИЕ: сайт " + site_->URL() + " ответил, но конфига не дал: webconfig: " +
                site_->URL() + "/config.js: объект конфигурации не закрыт — узел живёт запомненным "
                               "конфигом");
}

// Checks the order of the two calls, with the lobby first. No pool is set in the options, and the
// slug arrives as "default".
TEST_F(SiteTest, TheLobbyGoesOverBeforeTheValues) {
  site::Options o;
  o.relay = "ws://relay.test/ws";
  o.poolKey = "k";
  o.lobbyJSON = R"({"chatId":"lobby:1","did":"did:vox:x","coldPublicKey":"c",)"
                R"("hotPublicKey":"h","proof":"p","mailboxPublicKey":"m"})";
  auto s = site::Server::Start(o);
  VOX_ASSERT_OK(s);
  FakeApplier applier;
  catchUpSite(ctx_, (*s)->URL(), data_, {}, fetch_, {}, applier);
  EXPECT_EQ(applier.calls, (std::vector<std::string>{
                               "lobby lobby:1|did:vox:x",
                               "apply ws://relay.test/ws|default|k|" + (*s)->URL()}));
}

TEST_F(SiteTest, AfterAWipeTheStartConfigurationIsWrittenBack) {
  SiteFlags flags;
  auto started = applySite(ctx_, site_->URL(), data_, {}, fetch_, &flags);
  VOX_ASSERT_OK(started);
  ASSERT_TRUE(started->has_value());
  // The hook copies the start configuration here, before the relay changes below.
  auto hook = rememberSiteHook(data_, **started);

  site_->SetRelay("ws://newer/ws");
  FakeApplier applier;
  catchUpSite(ctx_, site_->URL(), data_, {}, fetch_, {}, applier);
  auto caught = readSiteCache(data_ + "/site-config.json");
  VOX_ASSERT_OK(caught);
  // Shows that the catch-up really replaced the file, so the old relay seen after the hook can
  // only come from the hook's own copy.
  EXPECT_EQ(caught->Config.ServerURL, "ws://newer/ws");

  fs::remove_all(data_);  // the wipe
  // The directory is gone as well, so the hook depends on writeSiteCache creating it again.
  hook();
  auto back = readSiteCache(data_ + "/site-config.json");
  VOX_ASSERT_OK(back);
  EXPECT_EQ(back->Config.ServerURL, "ws://relay.test/ws");
  EXPECT_EQ(back->From, site_->URL() + "/config.js");

  // A failure is logged, not returned.
  fs::remove_all(data_);
  // With a file in the directory's place the write must fail; the hook returns nothing, so the log
  // line is the only trace of it.
  std::ofstream(data_) << "a file where the directory was";
  log::CaptureSink capture;
  hook();
  ASSERT_EQ(capture.Records().size(), 1u);
  EXPECT_EQ(capture.Records()[0].rfind("конфиг сайта после сноса не запомнен: ", 0), 0u);
}

}  // namespace
}  // namespace vox::nodeprog
