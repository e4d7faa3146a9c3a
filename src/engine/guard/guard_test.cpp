#include "engine/guard/guard.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <utility>

#include "base/log.h"
#include "engine/history/history_executor.h"
#include "engine/pipeline/decoder.h"

namespace vox::engine {
namespace VOX_FILE_LOCAL {

using std::chrono::seconds;
using Calls = std::vector<std::string>;

// The node as the guard sees it, in maps; timers on a manual executor.
class fakeHost : public guardHost {
 public:
  std::string kind = "android", background, storage = "store", mailbox = "mbox";
  bool charging = false, screen = false, connected = true;
  std::set<std::string> serving, unlogged;
  std::vector<std::string> chats{"store", "mbox"};
  std::map<std::pair<std::string, std::string>, bool> seats;  // (chat, did) → active
  Error listErr, seatsErr, askErr, buildErr;
  Calls asked, published, received, unsubscribed, subscribed, chased;
  int notices = 0, wakes = 0;
  manualExecutor exec;

  void seat(const std::string& chat, const std::string& did, bool active = true) {
    seats[{chat, did}] = active;
    if (std::find(chats.begin(), chats.end(), chat) == chats.end()) chats.push_back(chat);
  }
  guardTime now() { return exec.wallNow(); }

  std::string ownDID() override { return "did:me"; }
  std::string clientKind() override { return kind; }
  bool deviceCharging() override { return charging; }
  bool screenOn() override { return screen; }
  bool servingHeld(const std::string& chat) override { return serving.contains(chat); }
  std::string backgroundMode() override { return background; }
  std::string storageChat() override { return storage; }
  std::string mailboxChat() override { return mailbox; }
  bool online() override { return connected; }
  guardTime wallNow() override { return exec.wallNow(); }
  Error askPresence(const std::string& chat, const std::string& id) override {
    asked.push_back(chat + " " + std::to_string(id.size()));
    return askErr;
  }
  Result<std::string> buildEnvelope(const std::string& chat, json::Value fields) override {
    if (buildErr) return buildErr;
    fields.Set("c", chat);
    return json::Marshal(fields);
  }
  void publish(const std::string& chat, const std::string& text) override {
    published.push_back(chat + " " + text);
  }
  void receiveForwarded(const std::string& text) override { received.push_back(text); }
  bool inLog(const std::string&, const std::string& id) override { return !unlogged.contains(id); }
  Result<std::vector<storage::Chat>> listChats() override {
    if (listErr) return listErr;
    std::vector<storage::Chat> out;
    for (const auto& id : chats) {
      storage::Chat c;
      c.ID = id;
      out.push_back(c);
    }
    return out;
  }
  Result<std::optional<storage::Introduction>> introduction(const std::string& chat,
                                                           const std::string& did) override {
    auto it = seats.find({chat, did});
    if (it == seats.end()) return std::optional<storage::Introduction>();
    storage::Introduction in;
    in.ChatID = chat;
    in.DID = did;
    in.IsActive = it->second;
    return std::optional<storage::Introduction>(in);
  }
  Result<std::vector<storage::Introduction>> introductions(const std::string& chat) override {
    if (seatsErr) return seatsErr;
    std::vector<storage::Introduction> out;
    for (const auto& [k, active] : seats) {
      if (k.first != chat) continue;
      storage::Introduction in;
      in.ChatID = chat;
      in.DID = k.second;
      out.push_back(in);
    }
    return out;
  }
  Error unsubscribe(const std::string& chat) override {
    // The hook's calls land first: they model a release on another task
    // that got to the relay before this unsubscribe did.
    if (auto hook = std::exchange(onUnsubscribe, nullptr)) hook();
    unsubscribed.push_back(chat);
    lastCall[chat] = "unsubscribe";
    return {};
  }
  void subscribe(const std::string& chat) override {
    subscribed.push_back(chat);
    lastCall[chat] = "subscribe";
  }
  std::function<void()> onUnsubscribe;  // runs once, at the next unsubscribe
  std::map<std::string, std::string> lastCall;
  void chaseHistory(const std::string& chat) override { chased.push_back(chat); }
  void notifyConnection() override { ++notices; }
  Cancel after(std::chrono::nanoseconds d, std::function<void()> fn) override {
    return exec.after(d, std::move(fn));
  }
  void wakeLoop(const std::string&) override { ++wakes; }
  bool closing() override { return false; }
};

struct guardKit {
  fakeHost host;
  std::shared_ptr<keeperGuard> g = keeperGuard::New(host);
  // A keeper's duty answer taken now.
  void answer(const std::string& keeper) { g->noteGuardAnswer("store", keeper, host.now()); }
  void clear() {
    host.asked.clear();
    host.published.clear();
    host.unsubscribed.clear();
    host.subscribed.clear();
    host.chased.clear();
    host.notices = 0;
  }
};

TEST(GuardRolesTest, WantedOnlyOnBatteryPhonesWithoutBackgroundMode) {
  struct row {
    const char* kind;
    bool charging;
    const char* background;
    bool wanted;
  } rows[] = {
      {"android", false, "", true},
      {"ios", false, "", true},
      {"ios", true, "", false},
      {"android", false, "temporary", false},
      {"desktop", false, "", false},
      {"", false, "", false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.kind) + " " + std::to_string(r.charging) + " " + r.background);
    guardKit k;
    k.host.kind = r.kind;
    k.host.charging = r.charging;
    k.host.background = r.background;
    EXPECT_EQ(k.g->guardWanted(), r.wanted);
    EXPECT_EQ(k.g->guardVault(), r.wanted ? "" : "store");
    // Only a node with a vault shows duty figures.
    EXPECT_EQ(k.g->guardDutyInfo().has_value(), !r.wanted);
    k.g->startGuardWatch();
    EXPECT_EQ(k.host.asked.size(), r.wanted ? 1u : 0u);
    EXPECT_EQ(k.g->loopRunning(), r.wanted);
  }
}

TEST(GuardWatchTest, StateFollowsTheFreshestAnswer) {
  guardKit k;
  EXPECT_EQ(k.g->Guard().State, "direct");
  EXPECT_EQ(k.g->Guard().Reason, "none");
  k.answer("did:k");
  const guardTime at = k.host.now();
  GuardStatus st = k.g->Guard();
  EXPECT_EQ(st.State, "guarded");
  EXPECT_EQ(st.Reason, "");
  EXPECT_EQ(st.Keeper, "did:k");
  EXPECT_EQ(st.Answered, at);
  EXPECT_FALSE(st.Duty.has_value());
  k.host.exec.advance(seconds(330));  // inclusive
  EXPECT_EQ(k.g->Guard().State, "guarded");
  k.host.exec.advance(seconds(1));
  st = k.g->Guard();
  EXPECT_EQ(st.State, "direct");
  EXPECT_EQ(st.Reason, "silent");
  EXPECT_EQ(st.Keeper, "did:k");
  k.host.connected = false;
  EXPECT_EQ(k.g->Guard().State, "offline");
  EXPECT_EQ(k.g->Guard().Reason, "");
}

TEST(GuardWatchTest, BackgroundModeOverridesKeepers) {
  guardKit k;
  k.answer("did:k");
  k.host.background = "permanent";
  GuardStatus st = k.g->Guard();
  EXPECT_EQ(st.State, "direct");
  EXPECT_EQ(st.Reason, "chosen");
  EXPECT_EQ(st.Keeper, "");
  EXPECT_EQ(st.Background, "permanent");
  // No guard wanted, so the node has a vault.
  ASSERT_TRUE(st.Duty.has_value());
  EXPECT_EQ(st.Duty->Vault, "store");
  k.host.connected = false;
  st = k.g->Guard();
  EXPECT_EQ(st.State, "offline");
  EXPECT_EQ(st.Reason, "");
}

TEST(GuardWatchTest, AnswersAreTakenOnceAndPruned) {
  guardWatch w;
  const guardTime t0{seconds(1000000)};
  EXPECT_TRUE(w.noteAnswer("b", t0));
  EXPECT_FALSE(w.noteAnswer("b", t0));  // same time
  EXPECT_FALSE(w.noteAnswer("b", t0 - seconds(1)));
  EXPECT_TRUE(w.noteAnswer("a", t0 + seconds(660)));
  EXPECT_EQ(w.live(t0 + seconds(660)), (Calls{"a"}));
  EXPECT_EQ(w.freshest().first, "a");
  // b is kept at 660 s and dropped at 661 s.
  EXPECT_TRUE(w.noteAnswer("a", t0 + seconds(661)));
  EXPECT_EQ(w.live(t0 + seconds(661)), (Calls{"a"}));
  EXPECT_TRUE(w.noteAnswer("b", t0 + seconds(1)));  // b was forgotten, so any time counts
  EXPECT_EQ(w.live(t0 + seconds(331)), (Calls{"a", "b"}));
}

TEST(GuardWatchTest, AnswersOutsideTheStorageChatOrRepeatedDoNothing) {
  guardKit k;
  k.host.seat("c1", "did:k");
  k.g->noteGuardAnswer("c1", "did:k", k.host.now());
  k.g->noteGuardAnswer("", "did:k", k.host.now());
  EXPECT_EQ(k.g->Guard().Reason, "none");
  EXPECT_EQ(k.host.notices, 0);
  k.answer("did:k");
  EXPECT_EQ(k.host.unsubscribed, (Calls{"c1"}));
  k.clear();
  log::CaptureSink logs;
  k.answer("did:k");  // same time: no log, notice or pass
  EXPECT_EQ(k.host.notices, 0);
  EXPECT_TRUE(logs.Lines().empty());
}

TEST(GuardLoopTest, AsksEveryPeriodOnceAndStopsWhenNoLongerWanted) {
  guardKit k;
  k.g->startGuardWatch();
  k.g->startGuardWatch();  // already running: no second question
  EXPECT_EQ(k.host.asked, (Calls{"store 32"}));
  k.host.exec.advance(seconds(299));
  EXPECT_EQ(k.host.asked.size(), 1u);
  k.host.exec.advance(seconds(1));
  EXPECT_EQ(k.host.asked.size(), 2u);
  EXPECT_EQ(k.host.wakes, 1);
  // Offline or without a storage chat the loop ticks without asking.
  k.host.connected = false;
  k.host.exec.advance(seconds(300));
  EXPECT_EQ(k.host.asked.size(), 2u);
  EXPECT_EQ(k.host.wakes, 2);
  k.host.connected = true;
  k.host.charging = true;
  k.host.exec.advance(seconds(300));
  EXPECT_FALSE(k.g->loopRunning());
  EXPECT_EQ(k.host.exec.pending(), 0u);
  k.host.charging = false;
  k.g->startGuardWatch();
  EXPECT_TRUE(k.g->loopRunning());
  EXPECT_EQ(k.host.asked.size(), 3u);
  // A failed question is logged and the loop goes on.
  k.host.askErr = Error::New("net down");
  k.host.exec.advance(seconds(300));
  EXPECT_TRUE(k.g->loopRunning());
}

// ---- Duty and forwarding ----

TEST(GuardDutyTest, WindowStartMovesOnlyAfterAGap) {
  guardDuty d;
  const guardTime t{seconds(5000)};
  EXPECT_FALSE(d.onDuty(t));
  d.noteAsked(t);
  d.noteAsked(t + seconds(200));
  EXPECT_EQ(d.dutySince(t + seconds(530)), std::optional<guardTime>(t));
  EXPECT_FALSE(d.onDuty(t + seconds(531)));
  d.noteAsked(t + seconds(531));  // after a silent gap
  EXPECT_EQ(d.dutySince(t + seconds(531)), std::optional<guardTime>(t + seconds(531)));
  d.noteAsked(t + seconds(100));  // late: the latest question stays
  EXPECT_EQ(d.askedAt(), t + seconds(531));
}

// A chat envelope with that id, as JSON text.
std::string envText(const std::string& id) {
  return R"({"v":3,"id":")" + id + R"(","c":"c1","ts":1})";
}

TEST(GuardForwardTest, ForwardsOnDutyOnlyAndNeverTheVault) {
  guardKit k;
  k.host.kind = "desktop";
  k.g->forwardToVault("c1", envText("e0"));  // never asked: off duty
  k.g->noteGuardAsked("c1", k.host.now());      // not the vault
  k.g->forwardToVault("c1", envText("e0"));
  EXPECT_TRUE(k.host.published.empty());

  k.g->noteGuardAsked("store", k.host.now());
  k.host.exec.advance(seconds(330));
  k.g->forwardToVault("c1", envText("e1"));
  k.g->forwardToVault("store", envText("e2"));
  k.host.exec.advance(seconds(1));
  k.g->forwardToVault("c1", envText("e3"));
  ASSERT_EQ(k.host.published.size(), 1u);
  ASSERT_EQ(k.host.published[0].substr(0, 6), "store ");
  json::Value fw = json::Parse(k.host.published[0].substr(6)).value();
  EXPECT_EQ(fw.Find("T")->str(), "FW");
  EXPECT_EQ(fw.Find("S")->str(), "did:me");
  EXPECT_EQ(fw.Find("env")->str(), envText("e1"));
  EXPECT_EQ(fw.Find("c")->str(), "store");
  EXPECT_EQ(k.g->guardDutyInfo()->Forwarded, 1);
  EXPECT_EQ(k.host.notices, 1);

  // A frame that cannot be built is not counted.
  k.g->noteGuardAsked("store", k.host.now());
  k.host.buildErr = Error::New("no key");
  k.g->forwardToVault("c1", envText("e4"));
  EXPECT_EQ(k.g->guardDutyInfo()->Forwarded, 1);
  EXPECT_EQ(k.g->guardDutyInfo()->Asked, k.host.now());

  // Held, refused or dropped, an envelope never reached the log: it is not
  // handed on, nor is a text that is no envelope.
  k.host.buildErr = {};
  k.host.unlogged.insert("e5");
  k.g->forwardToVault("c1", envText("e5"));
  k.g->forwardToVault("c1", "{]");
  EXPECT_EQ(k.g->guardDutyInfo()->Forwarded, 1);
  k.g->forwardToVault("c1", envText("e6"));
  EXPECT_EQ(k.g->guardDutyInfo()->Forwarded, 2);
}

TEST(GuardForwardTest, BuildRefusesEmptyVaultAndEnvelope) {
  guardKit k;
  EXPECT_EQ(k.g->buildForward("", "x").error().text(), "пересылка: не назван служебный чат");
  EXPECT_EQ(k.g->buildForward("v", "").error().text(), "пересылка: нечего пересылать");
  k.host.buildErr = Error::New("boom");
  EXPECT_EQ(k.g->buildForward("v", "x").error().text(), "пересылка: сборка: boom");
}

TEST(GuardForwardTest, HistoryGoesByRankThenTimeFromTheDutyStart) {
  guardKit k;
  k.host.kind = "desktop";
  const int64_t start =
      std::chrono::duration_cast<std::chrono::microseconds>(k.host.now().time_since_epoch())
          .count();
  k.g->noteGuardAsked("store", k.host.now());
  auto env = [](std::string id, std::string type, int64_t ts) {
    storage::RawEnvelope e;
    e.EnvelopeID = id;
    e.ChatID = "c1";
    e.TS = ts;
    e.JSON = envText(id);
    e.EventType = type;
    return e;
  };
  std::vector<storage::RawEnvelope> envs{
      env("m1", "M", start + 5),  env("old", "M", start - 1), env("k", "K", start + 4),
      env("j", "J", start + 3),   env("cm", "CM", start + 9), env("g", "G", start + 10),
      env("m0", "M", start + 1),  env("bad", "M", start + 2),
  };
  k.g->forwardFromHistory(envs, {{"bad", true}, {"m0", false}});
  Calls order;
  for (const std::string& p : k.host.published) {
    const std::string env = json::Parse(p.substr(6)).value().Find("env")->str();
    order.push_back(json::Parse(env).value().Find("id")->str());
  }
  EXPECT_EQ(order, (Calls{"g", "cm", "j", "k", "m0", "m1"}));
}

// ---- Forwards taken in ----

Event fwFrame(const std::string& chat, const std::string& sender, std::optional<json::Value> c) {
  Event ev;
  ev.ChatID = chat;
  ev.Sender = sender;
  ev.Type = "FW";
  ev.Content = std::move(c);
  return ev;
}

json::Value envField(json::Value v) {
  json::Value o = json::Value::MakeObject();
  o.Set("env", std::move(v));
  return o;
}

TEST(GuardReceiveTest, TakesOnlyWellFormedForwardsOfSeatedKeepers) {
  const std::string good = R"({"v":3,"id":"e1","c":"c9","m":"x"})";
  struct row {
    const char* name;
    Event ev;
    bool taken;
  } rows[] = {
      {"other chat", fwFrame("c1", "did:k", envField(json::Value(good))), false},
      {"no seat", fwFrame("store", "did:x", envField(json::Value(good))), false},
      {"left seat", fwFrame("store", "did:gone", envField(json::Value(good))), false},
      {"no content", fwFrame("store", "did:k", std::nullopt), false},
      {"no env", fwFrame("store", "did:k", json::Value::MakeObject()), false},
      {"env not text", fwFrame("store", "did:k", envField(json::Value(int64_t{3}))), false},
      {"empty env", fwFrame("store", "did:k", envField(json::Value(""))), false},
      {"env not an envelope", fwFrame("store", "did:k", envField(json::Value("{]"))), false},
      {"good", fwFrame("store", "did:k", envField(json::Value(good))), true},
  };
  for (row& r : rows) {
    SCOPED_TRACE(r.name);
    guardKit k;
    k.host.seat("store", "did:k");
    k.host.seat("store", "did:gone", false);
    k.g->receiveForward(r.ev);
    EXPECT_EQ(k.host.received, r.taken ? Calls{good} : Calls{});
  }
}

TEST(GuardReceiveTest, ANodeThatHoldsTheVaultTakesNoForwards) {
  // Another keeper's forward reaches every device in the storage chat; a
  // keeper taking it in would forward it back on its own duty.
  const std::string good = R"({"v":3,"id":"e1","c":"c9","m":"x"})";
  for (const char* kind : {"desktop", "tui"}) {
    SCOPED_TRACE(kind);
    guardKit k;
    k.host.kind = kind;
    k.host.seat("store", "did:k");
    k.g->receiveForward(fwFrame("store", "did:k", envField(json::Value(good))));
    EXPECT_TRUE(k.host.received.empty());
  }
}

// ---- Silence ----

TEST(GuardSilenceTest, AReleaseWhileAPassUnsubscribesLeavesTheChatSubscribed) {
  // The screen comes on while a pass is telling the relay: the release
  // subscribes the chat before the pass's unsubscribe lands.
  for (const char* road : {"pass", "membership"}) {
    SCOPED_TRACE(road);
    guardKit k;
    k.host.seat("store", "did:k");
    k.host.seat("a", "did:k");
    k.host.onUnsubscribe = [&] {
      k.host.screen = true;
      k.g->ReleaseGuardSilence();
    };
    if (std::string(road) == "pass") {
      k.answer("did:k");
    } else {
      k.host.onUnsubscribe = nullptr;
      k.answer("did:k");
      k.g->ReleaseGuardSilence();
      k.host.onUnsubscribe = [&] { k.g->ReleaseGuardSilence(); };
      k.g->silenceChatIfGuarded("a");
    }
    EXPECT_FALSE(k.g->guardSilenced("a"));
    EXPECT_EQ(k.host.lastCall["a"], "subscribe");
  }
}

TEST(GuardSilenceTest, APassSilencesChatsALiveKeeperSits) {
  guardKit k;
  k.host.seat("store", "did:k");
  k.host.seat("mbox", "did:k");
  k.host.seat("a", "did:k");
  k.host.seat("b", "did:other");
  k.host.seat("served", "did:k");
  k.host.seat("gone", "did:k", false);
  k.host.serving.insert("served");
  k.answer("did:k");
  EXPECT_EQ(k.g->SilencedChats(), (Calls{"a"}));
  EXPECT_EQ(k.host.unsubscribed, (Calls{"a"}));
  EXPECT_EQ(k.host.notices, 2);  // the answer and the silence
  EXPECT_TRUE(k.g->guardSilenced("a"));
  EXPECT_FALSE(k.g->guardSilenced(""));
  EXPECT_TRUE(k.g->quietUnderGuard("store"));
  EXPECT_FALSE(k.g->quietUnderGuard("a"));

  // The next answer re-silences nothing new.
  k.clear();
  k.host.exec.advance(seconds(100));
  k.answer("did:k");
  EXPECT_TRUE(k.host.unsubscribed.empty());
  EXPECT_EQ(k.host.notices, 1);

  // The re-check 330 s after the last pass still finds that answer live
  // (the window is inclusive) and looks again; the next one releases.
  k.clear();
  k.host.exec.advance(seconds(330));
  EXPECT_EQ(k.g->SilencedChats(), (Calls{"a"}));
  EXPECT_TRUE(k.host.subscribed.empty());
  k.host.exec.advance(seconds(330));
  EXPECT_TRUE(k.g->SilencedChats().empty());
  EXPECT_EQ(k.host.subscribed, (Calls{"a"}));
  EXPECT_EQ(k.host.chased, (Calls{"a"}));
  EXPECT_EQ(k.host.exec.pending(), 0u);
}

TEST(GuardSilenceTest, ScreenOnOnlyReleasesAndAnEmptyReleaseIsQuiet) {
  guardKit k;
  k.host.seat("a", "did:k");
  k.host.screen = true;
  k.answer("did:k");
  EXPECT_TRUE(k.g->SilencedChats().empty());
  EXPECT_TRUE(k.host.unsubscribed.empty());
  k.clear();
  log::CaptureSink logs;
  k.g->ReleaseGuardSilence();
  EXPECT_EQ(k.host.notices, 0);
  EXPECT_TRUE(logs.Lines().empty());

  // A later screen-on release returns every silenced and held chat.
  k.host.screen = false;
  k.host.exec.advance(seconds(1));
  k.answer("did:k");
  k.host.chats.push_back("new");
  EXPECT_TRUE(k.g->guardHoldsSubscription("new"));  // no members yet: held
  k.clear();
  k.host.screen = true;
  k.g->ReleaseGuardSilence();
  EXPECT_EQ(k.host.subscribed, (Calls{"a", "new"}));
  EXPECT_EQ(k.host.chased, (Calls{"a", "new"}));
  EXPECT_EQ(k.host.notices, 1);
  EXPECT_FALSE(k.g->guardHoldsSubscription("new"));
}

TEST(GuardSilenceTest, NewChatsAreJudgedOncePerPass) {
  guardKit k;
  k.host.seat("a", "did:k");
  // Before any pass proved the silence, nothing is held back.
  EXPECT_FALSE(k.g->guardHoldsSubscription("x"));
  k.answer("did:k");
  k.host.seat("kept", "did:k");
  k.host.seat("plain", "did:other");
  k.host.chats.push_back("empty1");
  k.host.chats.push_back("empty2");
  k.clear();
  EXPECT_TRUE(k.g->guardHoldsSubscription("kept"));  // a keeper sits there
  EXPECT_TRUE(k.g->guardSilenced("kept"));
  EXPECT_EQ(k.host.notices, 1);
  EXPECT_FALSE(k.g->guardHoldsSubscription("plain"));
  EXPECT_FALSE(k.g->guardHoldsSubscription("store"));
  EXPECT_TRUE(k.g->guardHoldsSubscription("empty1"));
  EXPECT_TRUE(k.g->guardHoldsSubscription("empty1"));  // held stays held
  EXPECT_FALSE(k.g->guardHoldsSubscription("plain"));  // judged already

  // The held chats' first membership events decide.
  k.host.seat("empty1", "did:k");
  k.g->silenceChatIfGuarded("empty1");
  EXPECT_TRUE(k.g->guardSilenced("empty1"));
  EXPECT_EQ(k.host.unsubscribed, (Calls{"empty1"}));
  k.host.seat("empty2", "did:other");
  k.host.seatsErr = Error::New("unreadable");
  EXPECT_FALSE(k.g->guardHoldsSubscription("empty2"));  // roster unreadable: subscribe
  k.host.seatsErr = Error{};
  k.host.exec.advance(seconds(1));
  k.answer("did:k");  // a pass forgets the judgements
  k.host.seats.erase({"empty2", "did:other"});
  EXPECT_TRUE(k.g->guardHoldsSubscription("empty2"));
  k.host.seat("empty2", "did:other");
  k.g->silenceChatIfGuarded("empty2");
  EXPECT_EQ(k.host.subscribed, (Calls{"empty2"}));
  EXPECT_FALSE(k.g->guardHoldsSubscription("empty2"));
}

TEST(GuardSilenceTest, AChatLeftByItsKeeperIsSubscribedAgain) {
  guardKit k;
  k.host.seat("x", "did:k1");
  k.host.seat("y", "did:k2");
  k.answer("did:k1");
  k.answer("did:k2");
  EXPECT_EQ(k.g->SilencedChats(), (Calls{"x", "y"}));
  k.clear();
  k.host.seat("x", "did:k1", false);  // k1 left x; k2 stays live
  k.host.exec.advance(seconds(10));
  k.answer("did:k2");
  EXPECT_EQ(k.g->SilencedChats(), (Calls{"y"}));
  EXPECT_EQ(k.host.subscribed, (Calls{"x"}));
  EXPECT_EQ(k.host.chased, (Calls{"x"}));
  EXPECT_GE(k.host.notices, 2);
}

TEST(GuardSilenceTest, UnreadableChatListSilencesNothingButStillRechecks) {
  guardKit k;
  k.host.seat("a", "did:k");
  k.host.listErr = Error::New("disk");
  k.answer("did:k");
  EXPECT_TRUE(k.g->SilencedChats().empty());
  EXPECT_EQ(k.host.exec.pending(), 1u);
}

TEST(GuardSilenceTest, SetReportsAddedInOrderAndLeftSorted) {
  guardSilence s;
  EXPECT_EQ(s.set({"b", "a"}), (Calls{"b", "a"}));
  EXPECT_TRUE(s.firstAsk("q"));
  EXPECT_FALSE(s.firstAsk("q"));
  Calls left;
  EXPECT_EQ(s.set({"c", "a"}, &left), (Calls{"c"}));
  EXPECT_EQ(left, (Calls{"b"}));
  EXPECT_TRUE(s.firstAsk("q"));  // set forgot the judgement
  s.markProven();
  EXPECT_TRUE(s.hold("h"));
  EXPECT_FALSE(s.hold("h"));
  EXPECT_EQ(s.take(), (Calls{"a", "c"}));
  EXPECT_FALSE(s.confirmed());
  EXPECT_EQ(s.takeHeld(), (Calls{"h"}));
  EXPECT_FALSE(s.wasHeld("h"));
}

}  // namespace
}  // namespace vox::engine
