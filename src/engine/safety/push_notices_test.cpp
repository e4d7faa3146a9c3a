/*
 * Tests the filter and the subject helper as plain functions, then the whole loop against a fake
 * host. The loop and deadline work run on real threads, while question deadlines move only when a
 * test advances the manual executor. A loop test therefore starts the loop, appends updates, polls
 * until the questions are out, passes the deadline and polls for the pushes. The fake's containers
 * are shared with those threads and are read under its mutex.
 */
#include "engine/safety/push_notices.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/test_ok.h"

namespace vox::engine {
namespace VOX_FILE_LOCAL {

using namespace std::chrono_literals;

constexpr const char* kStorage = "storage-chat";

// Builds a decoded item that merits a push if the author is somebody else; the cases below then
// change one property at a time.
Update message(int64_t seq, std::string chat, std::string author, int64_t ts,
               std::string kind = "text") {
  Update u;
  u.Seq = seq;
  u.ChatID = std::move(chat);
  u.Decoded = true;
  u.Item.Kind = std::move(kind);
  u.Item.AuthorID = std::move(author);
  u.Item.TS = ts;
  return u;
}

TEST(PushMoment, WhatMeritsANotice) {
  const std::vector<std::string> own = {"did:me"};
  auto reaction = [](bool on, std::string sender) {
    Update u;
    u.Seq = 1;
    u.ChatID = "c";
    u.Reaction = ReactionEvent{on, "m1", "👍", std::move(sender), "", 5000};
    return u;
  };
  Update offset = message(1, "c", "did:other", 9000);
  offset.Item.Offset = 400;
  Update genesis = message(1, "c", "did:other", 9000);
  genesis.Item.System = "genesis";
  // The item underneath is an ordinary text of somebody else, so an empty result can come only
  // from the call check.
  Update call = message(1, "c", "did:other", 9000);
  call.Call = CallEvent{"offer", "did:other", 9000, "call-1"};
  // Author and kind would pass, which leaves the missing decoding as the sole reason for refusal.
  Update undecoded = message(1, "c", "did:other", 9000);
  undecoded.Decoded = false;

  struct Case {
    std::string name;
    Update u;
    std::optional<PushMomentInfo> want;
  };
  const std::vector<Case> cases = {
      {"a message of somebody else", message(1, "c", "did:other", 9000), PushMomentInfo{9000, 9000, "msg"}},
      {"a file", message(1, "c", "did:other", 9000, "file"), PushMomentInfo{9000, 9000, "msg"}},
      // The order key is the time less the sender's clock offset.
      {"an offset clock", offset, PushMomentInfo{9000, 8600, "msg"}},
      {"genesis: key 0, never above a read position", genesis, PushMomentInfo{9000, 0, "msg"}},
      {"an own message", message(1, "c", "did:me", 9000), std::nullopt},
      {"a system item", message(1, "c", "did:other", 9000, "system"), std::nullopt},
      {"not decoded", undecoded, std::nullopt},
      {"a call", call, std::nullopt},
      {"a reaction set", reaction(true, "did:other"), PushMomentInfo{5000, 5000, "reaction"}},
      {"a reaction removed", reaction(false, "did:other"), std::nullopt},
      {"an own reaction", reaction(true, "did:me"), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PushMoment(c.u, own), c.want);
  }
}

TEST(PushSubject, FromRelayURL) {
  EXPECT_EQ(subjectFromRelay("wss://relay.example/ws"), "https://relay.example");
  // The scheme becomes https even for plain ws, and the port stays.
  EXPECT_EQ(subjectFromRelay("ws://127.0.0.1:8800/"), "https://127.0.0.1:8800");
  // Without a scheme the name does not parse as a host, so there is no origin to give.
  EXPECT_EQ(subjectFromRelay("relay.example"), "");
  EXPECT_EQ(subjectFromRelay("::"), "");
}

// The node as push notices see it, with a journal, collections and a clock
// the test drives. Tasks run on threads of their own, as on the node.
class fakeHost : public pushHost {
 public:
  fakeHost() {
    auto [ctx, cancel] = WithCancel(Context::Background());
    ctx_ = ctx;
    cancel_ = cancel;
  }
  ~fakeHost() override { stop(); }

  // Cancelling first wakes the loop from its wait, without which the join would hang. The threads
  // are swapped out under the lock but joined without it, because they take the same mutex in host
  // calls. TearDown and the destructor both come here; the later call finds no threads left.
  void stop() {
    cancel_();
    exec.stop();
    std::vector<std::thread> ts;
    {
      std::lock_guard lk(mu);
      ts.swap(threads_);
    }
    for (auto& t : ts) t.join();
  }

  std::string storageChat() override { return storage; }
  std::string guardVault() override {
    std::lock_guard lk(mu);
    return vault;
  }
  std::string ownDID() override { return "did:me"; }
  std::string ownDevice() override { return "device-me"; }
  Result<int64_t> journalHead() override {
    std::lock_guard lk(mu);
    // The last entry counts as the newest, so tests must append in rising sequence order.
    return log.empty() ? 0 : log.back().Seq;
  }
  Result<std::vector<Update>> updatesSince(int64_t after, int limit) override {
    std::lock_guard lk(mu);
    std::vector<Update> out;
    for (const Update& u : log) {
      if (u.Seq > after && static_cast<int>(out.size()) < limit) out.push_back(u);
    }
    // Counts calls, empty pages included, so tests can tell how far the loop has come.
    ++pagesRead;
    return out;
  }
  Signal changes() override { return notices_.Changes(); }
  const Context& context() override { return ctx_; }
  bool goTask(std::function<void()> fn) override {
    std::lock_guard lk(mu);
    ++tasks;
    // A real thread for each task, as the loop blocks in its wait and would otherwise hold up the
    // test. This host does not refuse tasks.
    threads_.emplace_back(std::move(fn));
    return true;
  }
  historyExecutor& executor() override { return exec; }
  Result<std::pair<std::optional<json::Value>, bool>> ownValue(const std::string& chat,
                                                              const std::string& name,
                                                              const std::string& key) override {
    std::lock_guard lk(mu);
    // Checks that the caller looks in the storage chat's "read" collection, whatever the test is
    // about.
    EXPECT_EQ(chat, kStorage);
    EXPECT_EQ(name, "read");
    auto it = read.find(key);
    // A missing key is a successful read with no value, which the port reports as an unknown
    // position.
    if (it == read.end()) return std::pair<std::optional<json::Value>, bool>{std::nullopt, false};
    json::Value v = json::Value::MakeObject();
    v.Set("t", it->second);
    return std::pair<std::optional<json::Value>, bool>{v, true};
  }
  Result<std::vector<CollectionValueRow>> ownValues(const std::string& chat,
                                                    const std::string& name) override {
    EXPECT_EQ(chat, kStorage);
    EXPECT_EQ(name, "devices");
    std::lock_guard lk(mu);
    return devices;
  }
  Error askPresence(const std::string& chat, const std::string& questionID) override {
    std::lock_guard lk(mu);
    asked.push_back({chat, questionID});
    return {};
  }
  std::vector<std::string> relayURLs() override { return relays; }
  void pushAccepted() override { ++accepted; }
  webpush::Outcome sendMessage(const Context&, const notify::Device& d, const notify::Notice& n,
                               const std::string& subject) override {
    std::lock_guard lk(mu);
    sent.push_back({d.ID, n.ChatID, n.Kind, subject});
    webpush::Outcome out;
    out.status = 201;
    // Unlisted devices answer 201, which is accepted. A 404 or 410 marks the subscription gone
    // without an error, and other codes from 300 up, such as 500, become an error.
    if (auto it = answer.find(d.ID); it != answer.end()) out.status = it->second;
    out.gone = out.status == 404 || out.status == 410;
    if (out.status >= 300 && !out.gone) out.err = Error::New("refused");
    return out;
  }

  void append(Update u) {
    {
      std::lock_guard lk(mu);
      log.push_back(std::move(u));
    }
    // Notified after the update is in the log; the other way round, the loop could wake, read an
    // empty page and go back to waiting with the update unseen.
    notices_.notify();
  }
  void setVault(std::string v) {
    std::lock_guard lk(mu);
    vault = std::move(v);
  }
  void addDevice(const std::string& id, const std::string& service = "webpush") {
    // The push address ends in the device id, which is how a test can name one device's
    // subscription.
    json::Value state = *json::Parse(
        R"({"n":"x","push":{"s":")" + service + R"(","a":"https://push.example/)" + id +
        R"(","wp":{"p256dh":"P","auth":"A","vk":"K","vp":"V"}}})");
    std::lock_guard lk(mu);
    devices.push_back(CollectionValueRow{"device:" + id, std::nullopt, state, 0, "", "", ""});
  }
  size_t askedCount() {
    std::lock_guard lk(mu);
    return asked.size();
  }
  size_t sentCount() {
    std::lock_guard lk(mu);
    return sent.size();
  }
  std::vector<std::pair<std::string, std::string>> askedCopy() {
    std::lock_guard lk(mu);
    return asked;
  }

  struct sentMsg {
    std::string device, chat, kind, subject;
  };

  std::mutex mu;
  std::string storage = kStorage;
  std::string vault = kStorage;
  std::vector<Update> log;
  std::map<std::string, int64_t> read;
  std::vector<CollectionValueRow> devices;
  std::vector<std::pair<std::string, std::string>> asked;
  std::vector<sentMsg> sent;
  std::map<std::string, int> answer;
  // The first entry has no host, so a correct subject proves that the search moves on to the
  // second and keeps its port.
  std::vector<std::string> relays = {"not a url", "wss://relay.example:8443/ws"};
  std::atomic<int> accepted{0};
  std::atomic<int> pagesRead{0};
  std::atomic<int> tasks{0};
  manualExecutor exec;

 private:
  Context ctx_;
  std::function<void()> cancel_;
  notices notices_;
  std::vector<std::thread> threads_;
};

// A bounded poll on a condition.
bool eventually(const std::function<bool()>& cond) {
  // 2000 rounds of 5 ms give a condition at least 10 s before the test fails, while a met
  // condition returns at once.
  for (int i = 0; i < 2000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return cond();
}

class PushLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host.addDevice("device-me");  // this node's own record: never a target
    host.addDevice("phone");
    // A service other than Web Push, so this device is listed but gets no message.
    host.addDevice("apple", "apns");
    host.addDevice("tablet");
    push = std::make_unique<pushNotices>(host);
  }
  void TearDown() override {
    // Stopping joins the loop and deadline threads, so none of them still uses the push object
    // when the fixture is destroyed.
    host.stop();
    EXPECT_TRUE(eventually([&] { return !push->LoopUp(); }));
  }
  // Starts the loop and waits until it read past the journal's head, so
  // that what the test appends next is new to it.
  void start() {
    push->StartPushNotify();
    // The first page is read after the head was taken, so one counted read shows that the starting
    // point is fixed.
    ASSERT_TRUE(eventually([&] { return host.pagesRead >= 1; }));
  }
  // Passes the question deadline and waits for the pushes it leads to.
  void expire(size_t sentAfter) {
    host.exec.advance(notify::kQuestionDeadline);
    // The deadline's work runs on its own thread, hence the poll. The number is the total since
    // the fixture was set up, not the increase: a test that expects two pushes and then one more
    // passes 2 and then 3.
    EXPECT_TRUE(eventually([&] { return host.sentCount() >= sentAfter; })) << host.sentCount();
  }

  // Declared before push, so it is destroyed after the object that holds a reference to it.
  fakeHost host;
  std::unique_ptr<pushNotices> push;
};

TEST_F(PushLoopTest, AMessageOfSomebodyElseIsAskedAboutThenPushed) {
  host.append(message(1, "old", "did:other", 100));  // logged before the start: never notified
  push->StartPushNotify();
  push->StartPushNotify();  // at most once
  ASSERT_TRUE(eventually([&] { return host.pagesRead >= 1; }));
  host.append(message(2, kStorage, "did:other", 200));  // the storage chat itself
  host.append(message(3, "c", "did:me", 300));          // own
  host.append(message(4, "c", "did:other", 400));
  // Updates are handled in sequence, so once number 4 has led to a question, 2 and 3 have already
  // been passed over.
  ASSERT_TRUE(eventually([&] { return host.askedCount() == 1; }));
  EXPECT_EQ(host.askedCopy()[0].first, kStorage);
  // Checked before the deadline, which starts a task of its own; until then a second task would
  // mean a second loop.
  EXPECT_EQ(host.tasks.load(), 1);

  expire(2);
  std::lock_guard lk(host.mu);
  ASSERT_EQ(host.sent.size(), 2u);
  EXPECT_EQ(host.sent[0].device, "phone");
  EXPECT_EQ(host.sent[1].device, "tablet");  // apns is skipped, the others still go
  EXPECT_EQ(host.sent[0].chat, "c");
  EXPECT_EQ(host.sent[0].kind, "msg");
  EXPECT_EQ(host.sent[0].subject, "https://relay.example:8443");
  EXPECT_EQ(host.accepted.load(), 2);
}

TEST_F(PushLoopTest, AnswersInTheStorageChatSettleTheQuestion) {
  start();
  host.append(message(1, "a", "did:other", 100));
  host.append(message(2, "b", "did:other", 100));
  // Two chats give two questions, in the order of the updates: the first belongs to a, the second
  // to b.
  ASSERT_TRUE(eventually([&] { return host.askedCount() == 2; }));
  auto asked = host.askedCopy();
  // Answers elsewhere, or without an id, are not ours.
  push->notePushAnswer("other-chat", "phone", true, asked[0].second);
  push->notePushAnswer(kStorage, "phone", true, "");
  push->notePushAnswer(kStorage, "phone", false, asked[0].second);  // background: left out
  push->notePushAnswer(kStorage, "tablet", true, asked[1].second);  // looking: nothing for b
  // One push in total: the phone's answer takes it off the targets for a, leaving the tablet, and
  // the tablet in the foreground settles b.
  expire(1);
  host.exec.advance(1s);
  std::lock_guard lk(host.mu);
  ASSERT_EQ(host.sent.size(), 1u);
  EXPECT_EQ(host.sent[0].chat, "a");
  EXPECT_EQ(host.sent[0].device, "tablet");
}

TEST_F(PushLoopTest, ReadPositionKeepsItQuiet) {
  {
    std::lock_guard lk(host.mu);
    // The message for c has key 400, below the read position 500, so it raises no question. Chat d
    // has no position and is asked about.
    host.read["chat:c"] = 500;
  }
  start();
  host.append(message(1, "c", "did:other", 400));  // already read
  host.append(message(2, "d", "did:other", 400));
  ASSERT_TRUE(eventually([&] { return host.askedCount() == 1; }));
  // Two pushes, to the phone and the tablet, both for d.
  expire(2);
  std::lock_guard lk(host.mu);
  for (const auto& s : host.sent) EXPECT_EQ(s.chat, "d");
}

TEST_F(PushLoopTest, GoneAddressesAreNotWokenAgain) {
  {
    std::lock_guard lk(host.mu);
    // One device of each failing kind: 410 retires the phone's address, while 500 is a plain error
    // that leaves the tablet's in use.
    host.answer["phone"] = 410;
    host.answer["tablet"] = 500;
  }
  start();
  host.append(message(1, "c", "did:other", 100));
  ASSERT_TRUE(eventually([&] { return host.askedCount() == 1; }));
  // The count covers attempts, refused ones too. The phone comes before the tablet, so when the
  // tablet's attempt is recorded the phone's address has been noted as gone.
  expire(2);
  EXPECT_TRUE(push->subscriptionGone("https://push.example/phone"));
  EXPECT_FALSE(push->subscriptionGone("https://push.example/tablet"));
  EXPECT_EQ(host.accepted.load(), 0);

  {
    std::lock_guard lk(host.mu);
    host.read["chat:c"] = 100;  // read: the chat asks again
  }
  host.append(message(2, "c", "did:other", 200));
  ASSERT_TRUE(eventually([&] { return host.askedCount() == 2; }));
  // Two earlier attempts plus one: the phone is skipped before any request is made, so the third
  // goes to the tablet.
  expire(3);
  host.exec.advance(1s);
  std::lock_guard lk(host.mu);
  ASSERT_EQ(host.sent.size(), 3u);
  EXPECT_EQ(host.sent[2].device, "tablet");
}

TEST_F(PushLoopTest, DutyDecidesStartAndConsidering) {
  host.setVault("");  // a guarded phone: no duty
  push->StartPushNotify();
  // No polling is needed, because the duty check returns before the flag is set or a task is
  // started.
  EXPECT_FALSE(push->LoopUp());
  EXPECT_EQ(host.tasks.load(), 0);

  host.setVault(kStorage);
  push->StartPushNotify();
  ASSERT_TRUE(push->LoopUp());
  ASSERT_TRUE(eventually([&] { return host.pagesRead >= 1; }));
  host.setVault("");  // duty lost while running: the cursor moves, nothing is asked
  host.append(message(1, "c", "did:other", 100));
  // One read came from the start, the second returns the update and the third finds nothing more.
  // The third call shows that the update was handled while the vault was still empty, so restoring
  // the duty cannot affect it.
  ASSERT_TRUE(eventually([&] { return host.pagesRead >= 3; }));
  host.setVault(kStorage);  // back: the skipped update is not gone over again
  host.append(message(2, "d", "did:other", 200));
  ASSERT_TRUE(eventually([&] { return host.askedCount() == 1; }));
  expire(1);
  std::lock_guard lk(host.mu);
  for (const auto& s : host.sent) EXPECT_EQ(s.chat, "d");
}

TEST_F(PushLoopTest, LoopEndsWithTheNode) {
  push->StartPushNotify();
  ASSERT_TRUE(push->LoopUp());
  // Ends the host's context while the loop waits for a change; the wait then fails and the loop
  // clears its flag on the way out.
  host.stop();
  EXPECT_TRUE(eventually([&] { return !push->LoopUp(); }));
}

}  // namespace
}  // namespace vox::engine
