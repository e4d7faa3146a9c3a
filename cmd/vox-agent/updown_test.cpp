/*
 * Runs the up and down verbs against an in-memory node on a manual clock, then checks how two JSON
 * views become a health record. The fake world's hooks log the service actions and health
 * questions in order, so a test can compare exit code, both outputs and the exact sequence of
 * calls. Probes, health questions and sleeps alone move the clock, which makes the printed seconds
 * exact and lets a 60 s wait pass without real delay.
 */
#include <gtest/gtest.h>

#include <deque>

#include "base/test_ok.h"
#include "health.h"
#include "updown.h"

namespace vox::agent {
namespace VOX_FILE_LOCAL {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

// A node and its service manager in memory, on a manual clock: every probe
// and health question costs 100 ms, sleeps pass at once.
struct fakeWorld {
  // Service calls such as start and install do not advance it, so expected times count probes,
  // questions and pauses alone.
  steady::time_point t{};
  // The flags are positional. As the cases below use them, they mean: service control supported,
  // installed, needs enabling, service manager unreachable.
  serviceState state{true, true, false, false, "u.service is installed (enabled, active)"};
  bool answering = true;       // the facade
  bool answersOnStart = true;  // starting or installing makes it answer
  // Fill this before a run that reaches the health question: front() on an empty deque is
  // undefined behaviour.
  std::deque<Result<health>> healths;  // the last one repeats
  // down() returns startErr from its stop step too, so RunDown puts its stop error there.
  Error enableErr, startErr, installErr;
  // Probes and sleeps are not logged here; they show only in the clock.
  std::vector<std::string> calls;
  std::string out, err;

  // The hooks capture this, so the returned deps must not outlive the world they came from.
  upDeps deps() {
    upDeps d;
    d.shell = [](const std::string&, const std::vector<std::string>&) { return shellRun{}; };
    d.state = [this](const shellFn&) {
      calls.push_back("state");
      return state;
    };
    d.start = [this](const shellFn&) {
      calls.push_back("start");
      // A failed start leaves the facade silent, as does a successful one when answersOnStart is
      // false; the latter drives the timeout test.
      if (!startErr && answersOnStart) answering = true;
      return startErr;
    };
    d.enable = [this](const shellFn&) {
      calls.push_back("enable");
      return enableErr;
    };
    d.install = [this] {
      calls.push_back("install");
      if (!installErr && answersOnStart) answering = true;
      return installErr;
    };
    d.probe = [this]() -> Error {
      // Time is charged before the answer is chosen, so a refused probe costs as much as a good
      // one.
      t += 100ms;
      if (answering) return {};
      return Error::New("the node at ws://127.0.0.1:1/rerave does not answer: refused");
    };
    d.health = [this]() -> Result<health> {
      t += 100ms;
      calls.push_back("health");
      // The answer is copied before the pop, and the last entry is never popped. With {error,
      // offline, online} the third and later questions all get online.
      Result<health> h = healths.front();
      if (healths.size() > 1) healths.pop_front();
      return h;
    };
    d.now = [this] { return t; };
    // The clock's own tick may be coarser than a nanosecond, and that conversion needs an explicit
    // cast.
    d.sleep = [this](std::chrono::nanoseconds n) { t += std::chrono::duration_cast<steady::duration>(n); };
    return d;
  }
  int up(bool install) {
    return runUp(install, deps(),
                 console{[this](std::string_view s) { out += s; },
                         [this](std::string_view s) { err += s; }});
  }
  int down() {
    upDeps d = deps();
    return runDown(
        d.shell, d.state,
        [this](const shellFn&) {
          calls.push_back("stop");
          return startErr;
        },
        console{[this](std::string_view s) { out += s; },
                [this](std::string_view s) { err += s; }});
  }
};

health online() {
  health h;
  h.online = true;
  h.relays = 1;
  h.nodeVersion = "0.1";
  h.profile = true;
  return h;
}
// An unset profile means unknown, which differs from false: false ends the wait at once, while
// true lets it go on.
health offline(std::optional<bool> profile) {
  health h;
  h.profile = profile;
  return h;
}

// Shared by the up and down tables, whose unreachable cases must print the same words. The part in
// parentheses is the detail text of the service state.
const std::string kUnreachable =
    "[vox-agent] systemd --user is unreachable (Failed to connect to bus: No medium found); the "
    "service state is unknown, nothing was changed. Run from a login session or set "
    "XDG_RUNTIME_DIR=/run/user/$(id -u); for the service to outlive the session: loginctl "
    "enable-linger $USER\n";

TEST(RunUp, RunningAndOnlineTouchesNothing) {
  fakeWorld w;
  w.healths = {online()};
  EXPECT_EQ(w.up(false), 0);
  // 0.2 s is one probe plus one health question at 0.1 s each.
  EXPECT_EQ(w.out,
            "{\"seconds\":0.2,\"did\":\"nothing\",\"node\":{\"online\":true,\"relays\":1,"
            "\"nodeVersion\":\"0.1\",\"chats\":0,\"unread\":0,\"profile\":true}}\n");
  EXPECT_EQ(w.err, "");
  // The service state is read even though the facade already answers; that is how a running but
  // disabled service is noticed.
  EXPECT_EQ(w.calls, (std::vector<std::string>{"state", "health"}));
}

TEST(RunUp, RunningButDisabledIsEnabled) {
  fakeWorld w;
  w.state.needsEnabling = true;
  w.healths = {online()};
  EXPECT_EQ(w.up(false), 0);
  EXPECT_NE(w.out.find("\"did\":\"nothing\",\"enabled\":true,\"node\""), std::string::npos);
  EXPECT_EQ(w.calls, (std::vector<std::string>{"state", "enable", "health"}));

  // A failed enable ends the run before any health question, with code 1 and no result line,
  // although the node itself answers.
  fakeWorld f;
  f.state.needsEnabling = true;
  f.enableErr = Error::New("systemctl --user enable u.service: exit status 1");
  f.healths = {online()};
  EXPECT_EQ(f.up(false), 1);
  EXPECT_EQ(f.err, "[vox-agent] systemctl --user enable u.service: exit status 1\n");
  EXPECT_EQ(f.out, "");
}

TEST(RunUp, NoProfileEndsAfterTheFirstAnswer) {
  fakeWorld w;
  w.healths = {offline(false)};
  // Code 3 means the node answers but is not online. The result line is still printed, next to the
  // message.
  EXPECT_EQ(w.up(false), 3);
  EXPECT_EQ(w.err,
            "[vox-agent] the node is up but has no profile yet, so it does not go to the relay "
            "(0.2s); create one: vox-agent [flags] profile <name>\n");
  EXPECT_EQ(w.out,
            "{\"seconds\":0.2,\"did\":\"nothing\",\"node\":{\"online\":false,\"relays\":0,"
            "\"chats\":0,\"unread\":0,\"profile\":false}}\n");
  EXPECT_EQ(w.calls, (std::vector<std::string>{"state", "health"}));
}

TEST(RunUp, NoRelayLinkWaitsOutTheBudget) {
  fakeWorld w;
  w.healths = {offline(true)};
  // Question n ends at 0.2 + 0.4 * (n - 1) s. The 150th ends at 59.8, inside the budget, so one
  // more pause leads to 60.1 and the 151st question ends at 60.2.
  EXPECT_EQ(w.up(false), 3);
  // A 0.1 s probe, then 0.1 s per question and 0.3 s per pause, until 60 s.
  EXPECT_EQ(w.err, "[vox-agent] the node is up but has no relay link after 60.2s\n");
  // rfind with position 0 matches only at the start, so this is a prefix check.
  EXPECT_EQ(w.out.rfind("{\"seconds\":60.2,\"did\":\"nothing\",\"node\":{\"online\":false", 0),
            0u)
      << w.out;
}

TEST(RunUp, StartsAnInstalledServiceAndWaitsForTheRelay) {
  fakeWorld w;
  w.answering = false;
  w.state = {true, true, true, false, "disabled"};
  w.healths = {Error::New("the node refused (not_ready)"), offline(true), online()};
  EXPECT_EQ(w.up(false), 0);
  // Enabling comes before starting. The first health answer is an error, and the run keeps asking
  // instead of giving up.
  EXPECT_EQ(w.calls, (std::vector<std::string>{"state", "enable", "start", "health", "health",
                                                "health"}));
  // probe, probe, probe once more, three questions and two pauses.
  EXPECT_EQ(w.out.rfind("{\"seconds\":1.2,\"did\":\"started\",\"enabled\":true,\"node\":{", 0),
            0u)
      << w.out;
}

// Each case ends before the first health question. Code 4 is an unreachable service manager, 2 a
// missing node without leave to install, 1 the remaining failures.
TEST(RunUp, FailuresAndRefusalsBeforeTheWait) {
  struct tc {
    const char* what;
    serviceState state;
    bool install;
    Error startErr, installErr;
    int code;
    std::string err;
    std::vector<std::string> calls;
  };
  const std::string hint = "fetch https://vox.invalid/updates/node/install.sh, check it and run it "
                           "with sh";
  const tc cases[] = {
      {"unreachable", {true, false, false, true, "Failed to connect to bus: No medium found"},
       true, {}, {}, 4, kUnreachable, {"state"}},
      {"not supported", {false, false, false, false, "service control is not implemented for x"},
       true, {}, {}, 1,
       "[vox-agent] service control is not implemented for x; start the node yourself: " + hint +
           "\n",
       {"state"}},
      {"not installed, no installing", {true, false, false, false, "u is not installed"}, false,
       {}, {}, 2,
       "[vox-agent] the node is not installed; run it yourself or repeat with -install:\n  " +
           hint + "\n",
       {"state"}},
      {"start fails", {true, true, false, false, "installed"}, false,
       Error::New("systemctl --user start u: exit status 1"), {}, 1,
       "[vox-agent] systemctl --user start u: exit status 1\n", {"state", "start"}},
      {"install fails", {true, false, false, false, "u is not installed"}, true, {},
       Error::New("installer failed: nope ()"), 1, "[vox-agent] installer failed: nope ()\n",
       {"state", "install"}},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.what);
    fakeWorld w;
    w.answering = false;
    w.state = c.state;
    w.startErr = c.startErr;
    w.installErr = c.installErr;
    // A good answer is ready on purpose: a run that wrongly went on would show up as an extra
    // "health" call and a result line.
    w.healths = {online()};
    EXPECT_EQ(w.up(c.install), c.code);
    EXPECT_EQ(w.err, c.err);
    EXPECT_EQ(w.out, "");
    EXPECT_EQ(w.calls, c.calls);
  }
}

TEST(RunUp, InstallsWhenAllowed) {
  fakeWorld w;
  w.answering = false;
  w.state = {true, false, false, false, "u is not installed"};
  w.healths = {online()};
  EXPECT_EQ(w.up(true), 0);
  EXPECT_NE(w.out.find("\"did\":\"installed\""), std::string::npos);
  // After an install there is no separate enable or start call.
  EXPECT_EQ(w.calls, (std::vector<std::string>{"state", "install", "health"}));
}

TEST(RunUp, AFacadeThatNeverAnswers) {
  fakeWorld w;
  w.answering = false;
  w.answersOnStart = false;
  w.state = {true, true, false, false, "installed"};
  w.healths = {online()};
  EXPECT_EQ(w.up(false), 1);
  EXPECT_EQ(w.err,
            "[vox-agent] the node did not answer within 1m0s: the node at "
            "ws://127.0.0.1:1/rerave does not answer: refused\n");
  // The wait must use up the whole budget yet overshoot by less than a second, which leaves room
  // for a last pause and probe.
  EXPECT_GE(w.t - steady::time_point{}, 60s);
  EXPECT_LT(w.t - steady::time_point{}, 61s);
  EXPECT_EQ(w.calls, (std::vector<std::string>{"state", "start"}));
}

// Health errors are retried until the budget is gone, and then the error itself is reported
// without a result line.
TEST(RunUp, HealthFailingAtTheEnd) {
  fakeWorld w;
  w.healths = {Error::New("the node refused (internal): x")};
  EXPECT_EQ(w.up(false), 1);
  EXPECT_EQ(w.err, "[vox-agent] the node refused (internal): x\n");
  EXPECT_EQ(w.out, "");
  EXPECT_GE(w.t - steady::time_point{}, 60s);
}

TEST(RunDown, Table) {
  struct tc {
    const char* what;
    serviceState state;
    Error stopErr;
    int code;
    std::string out, err;
  };
  const tc cases[] = {
      {"absent", {true, false, false, false, "not installed"}, {}, 0,
       "{\"down\":true,\"was\":\"absent\"}\n", ""},
      {"installed", {true, true, false, false, "installed"}, {}, 0,
       "{\"down\":true,\"was\":\"installed\",\"kept\":\"data and binaries\"}\n", ""},
      {"stop fails", {true, true, false, false, "installed"}, Error::New("stop: exit status 1"), 1,
       "", "[vox-agent] stop: exit status 1\n"},
      {"unreachable", {true, false, false, true, "Failed to connect to bus: No medium found"}, {},
       4, "", kUnreachable},
      {"not supported",
       {false, false, false, false, "service control is not implemented for darwin"}, {}, 1, "",
       "[vox-agent] service control is not implemented for darwin\n"},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.what);
    fakeWorld w;
    w.state = c.state;
    w.startErr = c.stopErr;
    EXPECT_EQ(w.down(), c.code);
    EXPECT_EQ(w.out, c.out);
    EXPECT_EQ(w.err, c.err);
    // Stop is called exactly once when the service is installed, even if it fails, and not at all
    // otherwise.
    EXPECT_EQ(std::count(w.calls.begin(), w.calls.end(), "stop"), c.state.installed ? 1 : 0);
  }
}

TEST(Health, FromViews) {
  auto parse = [](const char* s) { return *json::Parse(s); };
  // The clock stands at 10 s after the epoch, in the same microseconds as the ts values below.
  const auto now = std::chrono::system_clock::time_point(std::chrono::microseconds(10'000'000));
  auto h = healthFrom(
      parse(R"({"view":1,"state":{"online":true,"relays":[{},{}],"node":{"version":"1.2"}}})"),
      parse(R"({"view":2,"state":{"chats":[{"unread":2.0},{"unread":3.9,"last":{"ts":4000000}},
               {"last":{"ts":7500500}},"junk"]}})"),
      now);
  VOX_ASSERT_OK(h);
  EXPECT_TRUE(h->online);
  EXPECT_EQ(h->relays, 2);
  EXPECT_EQ(h->nodeVersion, "1.2");
  // The "junk" entry counts as a chat but adds nothing to unread.
  EXPECT_EQ(h->chats, 4);
  // Fractions are cut per chat: 2.0 gives 2 and 3.9 gives 3, so 5 in all.
  EXPECT_EQ(h->unread, 5);
  // The newest line counts: 10000000 - 7500500 = 2499500 microseconds, cut to 2499 ms.
  EXPECT_EQ(h->lastLineAgeMs, 2499);

  // A value of the wrong type reads as absent: "yes" is not true. Version, profile and line age
  // are left out of the JSON when unknown.
  auto bare = healthFrom(parse(R"({"state":{"online":"yes"}})"),
                         parse(R"({"state":{"chats":[{"unread":1}]}})"), now);
  VOX_ASSERT_OK(bare);
  EXPECT_EQ(json::Marshal(bare->toJSON()).value(),
            R"({"online":false,"relays":0,"chats":1,"unread":1})");

  auto noConn = healthFrom(parse(R"({"state":null})"), parse(R"({"state":{}})"), now);
  ASSERT_FALSE(noConn.ok());
  EXPECT_TRUE(Is(noConn.error(), ErrNoConnectionState));
  EXPECT_EQ(noConn.error().text(), "the node gave no connection state");
  // An empty object is enough for the connection state, but the chat view needs a chat list in its
  // state.
  auto noChats = healthFrom(parse(R"({"state":{}})"), parse(R"({"state":[]})"), now);
  ASSERT_FALSE(noChats.ok());
  EXPECT_TRUE(Is(noChats.error(), ErrNoChatList));
  EXPECT_EQ(noChats.error().text(), "the node gave no chat list");
}

}  // namespace
}  // namespace vox::agent
