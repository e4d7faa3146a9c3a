#include "notify/notify.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/encoding.h"
#include "base/test_ok.h"
#include "crypto/primitives.h"
#include "testing/site/site.h"
#include "testing/webpush/standin.h"

namespace vox::notify {
namespace VOX_FILE_LOCAL {

using std::chrono::seconds;

// Time moves only when the test says; due actions run on the test's thread.
class manualClock : public Clock {
 public:
  // Shared by the clock's list and the timer handle, so a Stop through the handle is seen by
  // advance, and the entry outlives whichever side goes first.
  struct entry {
    std::chrono::nanoseconds at;
    std::function<void()> action;
    bool stopped = false;
  };
  class timer : public Timer {
   public:
    explicit timer(std::shared_ptr<entry> e) : e_(std::move(e)) {}
    bool Stop() override {
      // True only while the action is still waiting: advance clears it before running it, so a
      // Stop during or after the run answers false, as does a second Stop.
      const bool was = !e_->stopped && e_->action != nullptr;
      e_->stopped = true;
      return was;
    }

   private:
    std::shared_ptr<entry> e_;
  };

  std::unique_ptr<Timer> AfterFunc(std::chrono::nanoseconds d, std::function<void()> action) override {
    auto e = std::make_shared<entry>(entry{now + d, std::move(action)});
    timers.push_back(e);
    return std::make_unique<timer>(e);
  }
  void advance(std::chrono::nanoseconds d) {
    now += d;
    // Goes by index and reads the size anew each round, because an action may start another timer
    // and make the vector reallocate. A timer added this way also runs in the same pass if it is
    // already due.
    for (size_t i = 0; i < timers.size(); ++i) {
      auto e = timers[i];
      if (e->stopped || !e->action || e->at > now) continue;
      // Taken out and cleared before the call, so the action cannot run twice even if it moves the
      // clock itself. The explicit null is needed because a moved-from std::function has no
      // guaranteed state.
      auto fn = std::move(e->action);
      e->action = nullptr;
      fn();
    }
  }
  // Counts timers neither stopped nor run, which lets tests see that a deadline was cancelled
  // without waiting for it.
  size_t live() const {
    size_t n = 0;
    for (const auto& e : timers) n += (!e->stopped && e->action) ? 1 : 0;
    return n;
  }

  std::chrono::nanoseconds now{0};
  std::vector<std::shared_ptr<entry>> timers;
};

// Records questions and notices and reports success for both, while tests set devices and read
// positions directly, even between an event and its deadline.
class fakePort : public Port {
 public:
  Error Ask(const Question& q) override {
    asked.push_back(q.ID);
    return {};
  }
  std::vector<Device> Devices() override { return devices; }
  Error Push(const Notice& n) override {
    pushed.push_back(n);
    return {};
  }
  std::pair<int64_t, bool> ReadPosition(const std::string& chat) override {
    auto it = read.find(chat);
    // A chat without an entry has no read position, which is different from a position of 0.
    if (it == read.end()) return {0, false};
    return {it->second, true};
  }

  std::vector<std::string> asked;
  std::vector<Notice> pushed;
  std::vector<Device> devices;
  std::map<std::string, int64_t> read;
};

// Empty keys are enough here: the fake port only stores the notice, so nothing is encrypted with
// them.
Device bound(std::string id) {
  return Device{id, "", Binding{"webpush", "https://push.example/" + id, WebPushKeys{}}};
}

std::vector<std::string> idsOf(const std::vector<Device>& ds) {
  std::vector<std::string> out;
  for (const auto& d : ds) out.push_back(d.ID);
  return out;
}

class WatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The laptop has no push address, so it may answer questions but must not appear among the
    // targets.
    port.devices = {bound("phone"), Device{"laptop", "", std::nullopt}, bound("tablet")};
    w = Watcher::New(&port, &clock, kQuestionDeadline);
  }
  fakePort port;
  manualClock clock;
  std::shared_ptr<Watcher> w;
};

// The later events join the question opened at 0 s and do not move its deadline: 3 + 6 = 9 s is
// still quiet, and one more second reaches the 10 s limit.
TEST_F(WatcherTest, EventsWithinTheDeadlineMakeOneQuestionAndOneNotice) {
  w->OnEvent("c", 1000, 900, "msg");
  clock.advance(seconds(3));
  w->OnEvent("c", 3000, 2900, "msg");
  w->OnEvent("c", 2000, 1900, "msg");  // older than what is pending: the newest stays
  ASSERT_EQ(port.asked.size(), 1u);
  EXPECT_EQ(port.asked[0].size(), 16u);
  EXPECT_EQ(port.asked[0].find_first_not_of("0123456789abcdef"), std::string::npos);
  clock.advance(seconds(6));
  EXPECT_TRUE(port.pushed.empty());  // 9 s: still asking
  clock.advance(seconds(1));
  ASSERT_EQ(port.pushed.size(), 1u);
  EXPECT_EQ(port.pushed[0].ChatID, "c");
  // The newest time wins regardless of arrival order: 1000, 3000, 2000 leaves 3000.
  EXPECT_EQ(port.pushed[0].TS, 3000);
  EXPECT_EQ(port.pushed[0].Kind, "msg");
  EXPECT_EQ(idsOf(port.pushed[0].Targets), (std::vector<std::string>{"phone", "tablet"}));
  EXPECT_EQ(w->Pending(), 0u);
}

TEST_F(WatcherTest, KindOfTheNotice) {
  struct Case {
    std::string name;
    std::vector<std::string> kinds;
    std::string want;
  };
  // One message makes the whole notice a message, whichever came first; only reactions alone give
  // "reaction".
  const std::vector<Case> cases = {
      {"a reaction alone", {"reaction"}, "reaction"},
      {"reaction then message", {"reaction", "msg"}, "msg"},
      {"message then reaction", {"msg", "reaction"}, "msg"},
      {"two reactions", {"reaction", "reaction"}, "reaction"},
  };
  // Keys keep growing across the cases, and each case has its own chat, so the silence after one
  // push cannot reach the next.
  int64_t key = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string chat = "chat-" + c.name;
    for (const auto& k : c.kinds) w->OnEvent(chat, key, key, k), ++key;
    clock.advance(kQuestionDeadline);
    ASSERT_FALSE(port.pushed.empty());
    EXPECT_EQ(port.pushed.back().ChatID, chat);
    EXPECT_EQ(port.pushed.back().Kind, c.want);
  }
}

// Follows one chat through the whole cycle: an event at 40 lies below the read position 50 and
// asks nothing, the event at 100 is pushed, and the chat then stays quiet until the position
// reaches 100.
TEST_F(WatcherTest, SilentAfterAPushUntilReadUpToThePushedKey) {
  port.read["c"] = 50;
  w->OnEvent("c", 40, 40, "msg");  // already read: nothing at all
  EXPECT_TRUE(port.asked.empty());

  w->OnEvent("c", 100, 100, "msg");
  clock.advance(kQuestionDeadline);
  ASSERT_EQ(port.pushed.size(), 1u);

  w->OnEvent("c", 200, 200, "msg");  // not opened since the push
  // One below the pushed key, which is still not enough to end the silence.
  port.read["c"] = 99;
  w->OnEvent("c", 300, 300, "msg");
  EXPECT_EQ(port.asked.size(), 1u);

  port.read["c"] = 100;  // read up to the pushed key: asking again
  w->OnEvent("c", 400, 400, "msg");
  EXPECT_EQ(port.asked.size(), 2u);
  clock.advance(kQuestionDeadline);
  // The second push shows that the chat is back to normal, not just asking again.
  EXPECT_EQ(port.pushed.size(), 2u);
}

TEST_F(WatcherTest, ReadDuringTheQuestionSendsNothing) {
  w->OnEvent("c", 100, 100, "msg");
  // The position is looked at again when the deadline passes, so reading in the meantime cancels
  // the notice without any device having answered.
  port.read["c"] = 100;
  clock.advance(kQuestionDeadline);
  EXPECT_TRUE(port.pushed.empty());
  // Nothing was pushed, so the next event asks at once.
  w->OnEvent("c", 200, 200, "msg");
  EXPECT_EQ(port.asked.size(), 2u);
}

TEST_F(WatcherTest, Answers) {
  w->OnEvent("a", 100, 100, "msg");
  w->OnEvent("b", 100, 100, "msg");
  // Questions are asked in the order of the events, so the first id belongs to chat "a" and the
  // second to "b".
  const std::string qa = port.asked[0], qb = port.asked[1];
  w->OnAnswer("0000000000000000", "phone", true);  // not a question of ours
  w->OnAnswer(qa, "phone", false);                 // awake but in the background
  w->OnAnswer(qb, "laptop", false);
  w->OnAnswer(qb, "tablet", true);  // the owner is looking: nobody is pushed
  // The foreground answer stopped the deadline of "b" at once, leaving only that of "a".
  EXPECT_EQ(clock.live(), 1u);
  w->OnAnswer(qb, "phone", true);  // too late to matter
  clock.advance(kQuestionDeadline);
  ASSERT_EQ(port.pushed.size(), 1u);
  EXPECT_EQ(port.pushed[0].ChatID, "a");
  // The phone is left out although it was only in the background, since any answer means it is
  // awake; the laptop has no address, so the tablet remains.
  EXPECT_EQ(idsOf(port.pushed[0].Targets), std::vector<std::string>{"tablet"});
}

// Covers two ways to end without targets: every device with an address has answered, or no device
// has one.
TEST_F(WatcherTest, NobodyToPush) {
  w->OnEvent("a", 100, 100, "msg");
  w->OnAnswer(port.asked[0], "phone", false);
  w->OnAnswer(port.asked[0], "tablet", false);
  clock.advance(kQuestionDeadline);
  EXPECT_TRUE(port.pushed.empty());
  port.devices = {Device{"laptop", "", std::nullopt}};
  w->OnEvent("b", 100, 100, "msg");
  clock.advance(kQuestionDeadline);
  EXPECT_TRUE(port.pushed.empty());
  // Nothing was pushed, so nothing keeps the chat silent.
  w->OnEvent("a", 200, 200, "msg");
  // Three questions in all: "a", "b" and "a" again.
  EXPECT_EQ(port.asked.size(), 3u);
}

TEST_F(WatcherTest, StopEndsEveryDeadline) {
  w->OnEvent("a", 100, 100, "msg");
  w->OnEvent("b", 100, 100, "msg");
  w->Stop();
  EXPECT_EQ(clock.live(), 0u);
  EXPECT_EQ(w->Pending(), 0u);
  // Moving past the old deadline shows that the stopped actions do not run later.
  clock.advance(kQuestionDeadline);
  EXPECT_TRUE(port.pushed.empty());
}

TEST_F(WatcherTest, TimersHoldTheWatcherOnlyWeakly) {
  w->OnEvent("a", 100, 100, "msg");
  // Drops the only strong reference while the clock still holds the action. The fake timer's
  // destructor does not stop its entry, so the action does run below and must cope with the
  // watcher being gone.
  w.reset();
  clock.advance(kQuestionDeadline);
  EXPECT_TRUE(port.pushed.empty());
}

TEST(DeviceOf, Records) {
  struct Case {
    std::string name, key, state;
    Device want;
  };
  // Bad fields cost as little as possible: a numeric name becomes empty, a numeric key leaves the
  // other keys in place, and only an empty address or a push value that is not an object removes
  // the binding.
  const std::vector<Case> cases = {
      {"full", "device:d1",
       R"({"n":"Phone","push":{"s":"webpush","a":"https://p/x","wp":{"p256dh":"P","auth":"A","vk":"K","vp":"V"}}})",
       Device{"d1", "Phone", Binding{"webpush", "https://p/x", WebPushKeys{"P", "A", "K", "V"}}}},
      {"key without prefix", "d2", R"({"n":"Laptop"})", Device{"d2", "Laptop", std::nullopt}},
      {"no address", "device:d3", R"({"push":{"s":"webpush","a":""}})", Device{"d3", "", std::nullopt}},
      {"other service, no keys", "device:d4", R"({"n":5,"push":{"s":"apns","a":"tok"}})",
       Device{"d4", "", Binding{"apns", "tok", std::nullopt}}},
      {"keys of the wrong type", "device:d5",
       R"({"push":{"s":"webpush","a":"u","wp":{"p256dh":1,"auth":"A"}}})",
       Device{"d5", "", Binding{"webpush", "u", WebPushKeys{"", "A", "", ""}}}},
      {"push not an object", "device:d6", R"({"push":"x"})", Device{"d6", "", std::nullopt}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto state = json::Parse(c.state);
    VOX_ASSERT_OK(state);
    Device d = DeviceOf(c.key, *state);
    EXPECT_EQ(d.ID, c.want.ID);
    EXPECT_EQ(d.Name, c.want.Name);
    // Both sides must agree on having a binding before either is dereferenced; the same holds for
    // the keys further down.
    ASSERT_EQ(d.Push.has_value(), c.want.Push.has_value());
    if (!d.Push) continue;
    EXPECT_EQ(d.Push->Service, c.want.Push->Service);
    EXPECT_EQ(d.Push->Address, c.want.Push->Address);
    ASSERT_EQ(d.Push->WebPush.has_value(), c.want.Push->WebPush.has_value());
    if (!d.Push->WebPush) continue;
    const auto &g = *d.Push->WebPush, &w = *c.want.Push->WebPush;
    EXPECT_EQ(std::tie(g.P256dh, g.Auth, g.VAPIDPrivate, g.VAPIDPublic),
              std::tie(w.P256dh, w.Auth, w.VAPIDPrivate, w.VAPIDPublic));
  }
}

TEST(MessagePayload, KindIsMsgOrReaction) {
  EXPECT_EQ(*MessagePayload({"c1", 5, "reaction", {}}), R"({"t":"reaction","c":"c1","ts":5})");
  EXPECT_EQ(*MessagePayload({"c1", 5, "msg", {}}), R"({"t":"msg","c":"c1","ts":5})");
  // A kind the payload does not know falls back to "msg".
  EXPECT_EQ(*MessagePayload({"c1", 5, "other", {}}), R"({"t":"msg","c":"c1","ts":5})");
}

TEST(SendMessage, RefusalsAndADeliveredNotice) {
  auto pki = standin::site::TestPKI::Make({"localhost"}, {"127.0.0.1"});
  VOX_ASSERT_OK(pki);
  ::setenv("SSL_CERT_FILE", (*pki)->caFile.c_str(), 1);
  standin::webpush::Options o;
  o.certFile = (*pki)->certFile;
  o.keyFile = (*pki)->keyFile;
  auto stand = standin::webpush::Server::Start(o);
  VOX_ASSERT_OK(stand);
  auto sub = (*stand)->Subscribe();
  VOX_ASSERT_OK(sub);
  auto vapid = crypto::PrivateKey::Generate();
  VOX_ASSERT_OK(vapid);
  Device phone{"phone", "", Binding{"webpush", sub->endpoint,
                                    WebPushKeys{sub->p256dh, sub->auth, Base64RawURLEncode(vapid->Scalar()),
                                                Base64RawURLEncode(vapid->Public().Point())}}};
  const Notice n{"chat-1", 1'700'000'000'000'000, "msg", {}};
  httpclient::Options client;
  client.timeout = seconds(15);

  struct Case {
    std::string name, subject;
    Device device;
    std::string want;
  };
  // A copy, so removing the keys leaves the phone itself complete for the delivery at the end.
  Device keyless = phone;
  keyless.Push->WebPush.reset();
  // Each case lacks exactly one thing, in the order in which SendMessage checks them, so each
  // message names its own cause.
  const std::vector<Case> cases = {
      {"no subject", "", phone, "веб-пуши выключены: не назван адрес приложения (sub)"},
      {"no binding", "https://relay.example", Device{"d9", "", std::nullopt},
       "устройство d9 пушей не принимает"},
      {"no keys", "https://relay.example", keyless, "устройство phone: нет ключей веб-пуша"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = SendMessage(Context::Background(), client, c.device, n, c.subject);
    EXPECT_EQ(out.err.text(), c.want);
  }
  // The refusals were decided locally: no request reached the subscription.
  EXPECT_EQ((*stand)->Requests(sub->id), 0);

  auto out = SendMessage(Context::Background(), client, phone, n, "https://relay.example");
  VOX_EXPECT_OK(out.err);
  auto got = (*stand)->Messages(sub->id);
  ASSERT_EQ(got.size(), 1u);
  // The time goes out as a whole number of microseconds, with all 16 digits kept.
  EXPECT_EQ(got[0].plaintext, R"({"t":"msg","c":"chat-1","ts":1700000000000000})");
  for (const auto& [name, value] : got[0].headers) {
    if (name == "Topic") {
      EXPECT_EQ(value, webpush::TopicFor("chat-1"));
    } else if (name == "TTL") {
      EXPECT_EQ(value, "86400");
    } else if (name == "Urgency") {
      EXPECT_EQ(value, "high");
    }
  }
  ::unsetenv("SSL_CERT_FILE");
}

}  // namespace
}  // namespace vox::notify
