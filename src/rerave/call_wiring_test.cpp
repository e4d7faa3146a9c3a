// The facade's call wiring: the call view's keys per phase, playback files
// per spot, the early STUN/TURN fetch on a manual clock, the servers of one
// call, and a node opened and closed with its call engine in place.
#include "rerave/call_wiring.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "call/testing_clock.h"
#include "call/testing_stack.h"
#include "rerave/testing_server.h"

namespace vox::rerave {
namespace VOX_FILE_LOCAL {

using namespace std::chrono_literals;

// Keys sorted, so the cases read alike whatever order they were set in.
std::string text(const json::Value& v) {
  // A failed write gives an empty text, which equals none of the expected ones.
  std::string out;
  json::WriteOptions o;
  o.sort_keys = true;
  return json::Write(v, &out, o).ok() ? out : "";
}

// The id with "#1" added goes into the first field, so the test can notice a spot that leaks into
// the view.
call::Participant row(std::string id, std::string state, bool self = false, bool muted = false,
                      bool listen = false) {
  return call::Participant{id + "#1", id, std::move(state), self, muted, listen};
}

// Whole texts are compared, so a key too many fails a case just as a missing one does.
TEST(CallState, KeysPresentExactlyWhenTheyMean) {
  // Only did:a has a name. For other DIDs the empty answer must leave "callerName" out.
  auto names = [](const std::string& did) { return did == "did:a" ? "Анна" : ""; };
  struct Case {
    const char* name;
    call::CallView v;
    const char* want;
  };
  auto view = [](std::string phase) {
    call::CallView v;
    v.ChatID = "c";
    // The value is a marker: the loop below searches each result for "cid" to prove that the
    // call's id stays inside.
    v.CallID = "cid-never-shown";
    v.Phase = std::move(phase);
    return v;
  };
  std::vector<Case> cases;
  cases.push_back({"idle, nothing recorded", view("idle"), R"({"participants":[],"phase":"idle"})"});
  {
    auto v = view("idle");
    v.Unavailable = "crashed";
    v.Live = true;  // never shown outside ringing_in and elsewhere
    cases.push_back({"idle with a reason", v,
                     R"({"participants":[],"phase":"idle","unavailable":"crashed"})"});
  }
  {
    auto v = view("ringing_in");
    v.Caller = "did:a";
    v.Start = 1700000000000;
    // False must still show up as "live":false, since in this phase it tells that the call is not
    // heard.
    v.Live = false;
    cases.push_back({"ringing_in with a named caller, not heard", v,
                     R"({"caller":"did:a","callerName":"Анна","live":false,"participants":[],)"
                     R"("phase":"ringing_in","startedAt":1700000000000})"});
  }
  {
    auto v = view("ringing_in");
    v.Caller = "did:b";
    v.Live = true;
    cases.push_back({"caller without a name", v,
                     R"({"caller":"did:b","live":true,"participants":[],"phase":"ringing_in"})"});
  }
  {
    auto v = view("elsewhere");
    v.Joinable = true;
    v.Live = true;
    v.Start = 5;
    v.Caller = "did:a";  // the caller is not part of this phase
    cases.push_back({"elsewhere, joinable", v,
                     R"({"joinable":true,"live":true,"participants":[],"phase":"elsewhere",)"
                     R"("startedAt":5})"});
  }
  {
    auto v = view("ringing_out");
    // There is no caller in this phase; the progress alone is added, as "since" and "waitingFor".
    v.AnsweringProgress = call::Answering{42, "mic"};
    cases.push_back({"dialling", v,
                     R"({"answering":{"since":42,"waitingFor":"mic"},"participants":[],)"
                     R"("phase":"ringing_out"})"});
  }
  {
    auto v = view("answering");
    v.Caller = "did:a";
    v.AnsweringProgress = call::Answering{43, "mesh"};
    v.ListenOnly = true;
    cases.push_back({"answering listen-only", v,
                     R"({"answering":{"since":43,"waitingFor":"mesh"},"caller":"did:a",)"
                     R"("callerName":"Анна","listenOnly":true,"participants":[],)"
                     R"("phase":"answering"})"});
  }
  {
    auto v = view("active");
    v.Start = 7;
    v.Muted = true;
    // The own row comes first even when the engine lists it later; it is
    // always "connected".
    v.Participants = {row("did:b", "connecting", false, true, true), row("did:a", "new", true, true)};
    cases.push_back({"active, muted, peers", v,
                     R"({"muted":true,"participants":[{"id":"did:a","muted":true,"self":true,)"
                     R"("state":"connected"},{"id":"did:b","listenOnly":true,"muted":true,)"
                     R"("state":"connecting"}],"phase":"active","startedAt":7})"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = text(callState(names, c.v));
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(got.find("cid"), std::string::npos);
    EXPECT_EQ(got.find("#1"), std::string::npos);  // no spots
  }
}

TEST(MediaOptions, CaptureAndPlaybackPerSpot) {
  // The temporary directory exists, so "wav:" with it takes the branch that builds a file name.
  // The missing one below must come back as it was given.
  const std::string dir = std::filesystem::temp_directory_path();
  const std::string missing = dir + "/vox-no-such-dir-for-wav";
  struct Case {
    std::string playback, spot, want;
  };
  // In "did:x#../../etc/passwd" the seven characters "#../../" turn into seven dashes and the last
  // slash into one more, which leaves a single file name inside the directory. Values without a
  // usable directory return unchanged whatever the spot is.
  const Case cases[] = {
      {"", "did:vox:a#1", "device"},
      {"null", "did:vox:a#1", "null"},
      {"wav:" + dir, "did:vox:avatar-AbC#device-0f",
       "wav:" + dir + "/did-vox-avatar-AbC-device-0f.wav"},
      // A spot cannot reach outside the directory.
      {"wav:" + dir, "did:x#../../etc/passwd", "wav:" + dir + "/did-x-------etc-passwd.wav"},
      {"wav:" + dir, "did:я#1", "wav:" + dir + "/did---1.wav"},
      {"wav:" + missing, "did:vox:a#1", "wav:" + missing},
      {"wav:", "did:vox:a#1", "wav:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.playback + " " + c.spot);
    MediaOptions m;
    m.Playback = c.playback;
    EXPECT_EQ(m.playbackFor(c.spot), c.want);
  }
  MediaOptions m;
  EXPECT_EQ(m.capture(), "device");
  m.Capture = "tone:440";
  EXPECT_EQ(m.capture(), "tone:440");
}

// A fleet whose home relay answers from a script.
class fakeFleet final : public relayFleet {
 public:
  std::shared_ptr<engine::Network> network() override { return nullptr; }
  void Run(const Context&) override {}
  void Wait() override {}
  void Apply(const poolPlan&) override {}
  // Gives both kinds of "nothing" that iceServers tells apart: an empty optional without a home
  // relay, and whatever servers holds, an error included.
  std::optional<Result<std::vector<call::ICEServer>>> homeICEServers(const Context&) override {
    ++asked;
    if (!home) return std::nullopt;
    return servers;
  }
  // The count rises before home is checked, so attempts without a home relay are counted as well.
  // With warmAt 3 the calls answer false, false, true.
  std::optional<bool> warmHomeICE(const Context&) override {
    ++warms;
    if (!home) return std::nullopt;
    return warmAt > 0 && warms >= warmAt;
  }
  bool home = true;
  int warmAt = 0;  // the attempt that succeeds; 0: none
  // Atomic because the first attempt runs on another thread than the checks that read the counts.
  std::atomic<int> warms{0}, asked{0};
  Result<std::vector<call::ICEServer>> servers = std::vector<call::ICEServer>{};
};

// Generous: a loaded machine may keep the attempt's thread off a core for
// seconds, and a condition that holds ends the wait at once.
template <class F>
bool eventually(F cond) {
  // The steady clock keeps the limit independent of changes to the system time.
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (!cond() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
  // Asked once more after the loop, so a condition that came true during the last sleep still
  // counts.
  return cond();
}

TEST(WarmICE, AttemptsOnTheClockUntilOneSucceedsOrTen) {
  struct Case {
    const char* name;
    bool fleet, home;
    int warmAt;
    int wantAttempts, wantAsked;
    bool wantWarm;
  };
  // wantAttempts is the warmer's own count and wantAsked the fleet's. They differ only without a
  // fleet, where ten attempts are made and nobody is asked. With warmAt 3 the first attempt and
  // two ticks are used, and the remaining ticks change nothing.
  const Case cases[] = {
      {"no fleet: ten attempts, none asks", false, true, 0, 10, 0, false},
      {"no home relay: ten attempts", true, false, 0, 10, 10, false},
      {"home fails always: ten attempts", true, true, 0, 10, 10, false},
      {"third succeeds: no more", true, true, 3, 3, 3, true},
      {"first succeeds", true, true, 1, 1, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto clock = std::make_shared<call::testing::ManualClock>();
    auto fleet = std::make_shared<fakeFleet>();
    fleet->home = c.home;
    fleet->warmAt = c.warmAt;
    // The getter refers to locals of this round. The warmer is declared after them and so
    // destroyed first, which ends its attempts while they still exist.
    iceWarmer w(clock, [&]() -> std::shared_ptr<relayFleet> {
      return c.fleet ? fleet : nullptr;
    });
    w.Start();
    // The first attempt runs on its own thread: the clock moves once it is over.
    const bool firstWarms = c.fleet && c.home && c.warmAt == 1;
    // The wait covers the result as well as the count. In the case where the first attempt
    // succeeds, a tick that came before warmed_ was set would start a second attempt and spoil the
    // expected 1.
    ASSERT_TRUE(eventually([&] {
      return w.attempts() == 1 && fleet->warms.load() == (c.fleet ? 1 : 0) && w.warmed() == firstWarms;
    }));
    // Twenty periods are twice the limit, so an eleventh attempt would show.
    for (int i = 0; i < 20; ++i) clock->Advance(kWarmApart);
    EXPECT_EQ(w.attempts(), c.wantAttempts);
    // An attempt is counted when it starts; its ask to the fleet may still be running.
    EXPECT_TRUE(eventually([&] { return fleet->warms.load() == c.wantAsked && w.warmed() == c.wantWarm; }))
        << "warms " << fleet->warms.load() << ", warmed " << w.warmed();
    w.Stop();
  }
  // Stopped before its time: no attempt after.
  auto clock = std::make_shared<call::testing::ManualClock>();
  // Without a fleet an attempt is counted and ends at once, which is enough to watch the count.
  iceWarmer w(clock, [] { return nullptr; });
  w.Start();
  ASSERT_TRUE(eventually([&] { return w.attempts() == 1; }));
  w.Stop();
  // Three periods would bring three more attempts if the ticker had outlived Stop.
  clock->Advance(kWarmApart * 3);
  EXPECT_EQ(w.attempts(), 1);
}

TEST(ICEServersOfACall, HomeRelayOnlyEntriesWithURLs) {
  auto fleet = std::make_shared<fakeFleet>();
  // The function itself is set but returns null, so this covers the null fleet and not the empty
  // getter.
  fleetNow none = [] { return nullptr; };
  fleetNow have = [&] { return fleet; };
  EXPECT_TRUE(iceServers(none, "c").empty());
  fleet->home = false;
  EXPECT_TRUE(iceServers(have, "c").empty());
  fleet->home = true;
  // Of the three entries the middle one has no URL. The TURN entry therefore moves up to index 1,
  // where its user name and credential are checked.
  fleet->servers = std::vector<call::ICEServer>{
      {{"stun:relay.example:3478"}, "", ""},
      {{}, "u", "p"},  // no URL: skipped
      {{"turn:relay.example:3478?transport=udp"}, "u", "p"},
  };
  auto got = iceServers(have, "c");
  // Asserted, not just expected, because the next lines index the second entry.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].Username, "u");
  EXPECT_EQ(got[1].Credential, "p");
  // A failed ask must look to the call like having no servers.
  fleet->servers = Errorf("relay: ice_request: timeout");
  EXPECT_TRUE(iceServers(have, "c").empty());
}

class CallWiringServer : public testing::ServerTest {
 protected:
  std::shared_ptr<call::testing::FakeStack> stack =
      std::make_shared<call::testing::FakeStack>("node");
  void tune(serverParts& p) {
    // Each server opened gets new call steps, while the stack is the fixture's own and is shared
    // between the rounds. The manual clock is not advanced here, so the warmer makes no attempt
    // beyond its first.
    p.calls = std::make_shared<nodeCallSteps>([this] { return stack; },
                                              std::make_shared<call::testing::ManualClock>());
  }
};

// Opening runs the call steps under the facade's lock: a node opened and
// closed twice with calls on neither deadlocks nor leaves the engine behind.
TEST_F(CallWiringServer, OpensTwiceWithCallsAndPassesRefusalsOn) {
  // The second round opens after the first has closed, so something left behind by the first would
  // get in its way.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto s = openHome(round == 0, [&](serverParts& p) { tune(p); });
    ASSERT_TRUE(s);
    std::shared_ptr<callEngine> calls = s->Calls();
    ASSERT_TRUE(calls);
    EXPECT_EQ(calls->View("c").Phase, "idle");
    EXPECT_EQ(calls->LiveChat(), "");
    struct Case {
      const char* command;
      const char* want;
    };
    // There is no call in chat "c", so the commands that need one must return the refusal text
    // unchanged. Leaving succeeds, and a success reads as an empty text.
    const Case cases[] = {
        {"call.accept", "в чате c звонка нет"},
        {"call.decline", "в чате c звонка нет"},
        {"call.leave", ""},  // leaving nothing is no failure
        {"call.mute", "в чате c разговора нет"},
        {"call.ring", "команда call.ring неизвестна"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.command);
      Error err = s->callCommand(c.command, "c", true, false);
      EXPECT_EQ(err.text(), c.want);
    }
    s->Close();
    // The local pointer still holds the engine here, so this checks that the facade has let go of
    // it, not that the object is gone.
    EXPECT_FALSE(s->Calls());
  }
}

// A transport that records what the receive priority tells it.
class priorityNet final : public engine::Network, public engine::receivePriority {
 public:
  std::vector<engine::PoolCreds> KnownPools() override { return {}; }
  std::optional<int64_t> OffsetFor(int64_t) override { return std::nullopt; }
  Error Send(const std::string&) override { return {}; }
  void SetHooks(engine::EnvelopeHook, std::function<void()>, std::function<void()>) override {}
  void SetSelfDID(const std::string&) override {}
  std::vector<engine::Status> Statuses() override { return {}; }
  Error Subscribe(const std::string&) override { return {}; }
  Error Unsubscribe(const std::string&) override { return {}; }
  void SetCallLive(bool live) override {
    // The setters may run on a thread other than the test's, so they and the test's reads share
    // mu.
    std::lock_guard lk(mu);
    callLive = live;
  }
  void SetForegroundChats(const std::vector<std::string>& c) override {
    std::lock_guard lk(mu);
    chats = c;
  }
  std::mutex mu;
  bool callLive = false;
  std::vector<std::string> chats;
};

// An engine whose own call is live in one chat.
class liveCalls final : public callSteps {
 public:
  std::shared_ptr<callEngine> startCalls(const std::shared_ptr<engine::Node>&,
                                         const MediaOptions&, callHooks) override {
    // Only Close and LiveChat are replaced; the rest keeps the bodies that callEngine gives.
    struct eng : callEngine {
      void Close() override {}
      std::string LiveChat() override { return live; }
      std::string live;
    };
    auto e = std::make_shared<eng>();
    e->live = live;
    return e;
  }
  std::string live;
};

TEST_F(CallWiringServer, ForegroundHoldsTheLiveCallsChat) {
  // The empty text stands for no live call: callLive must then be false and the chat list empty.
  // With "chat-live" it must be true and the list hold just that chat.
  for (const std::string live : {"chat-live", ""}) {
    SCOPED_TRACE(live);
    auto steps = std::make_shared<liveCalls>();
    steps->live = live;
    auto s = openHome(live == "chat-live", [&](serverParts& p) { p.calls = steps; });
    ASSERT_TRUE(s);
    auto net = std::make_shared<priorityNet>();
    s->Node()->AttachTransport(net);
    // The transport is attached after opening, so the priority is pushed to it explicitly before
    // the checks.
    s->refreshPriority();
    {
      // The block frees mu before Close, so a setter called while closing could still take it.
      std::lock_guard lk(net->mu);
      EXPECT_EQ(net->callLive, !live.empty());
      EXPECT_EQ(net->chats, live.empty() ? std::vector<std::string>{}
                                         : std::vector<std::string>{live});
    }
    s->Close();
  }
}

}  // namespace
}  // namespace vox::rerave
