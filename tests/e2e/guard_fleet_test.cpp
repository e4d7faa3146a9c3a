// A phone P and its keeper K, two devices of one account sharing the
// storage chat, and a third person C, each a real node whose network is a
// relay fleet on one stand-in relay process. P runs on a manual clock and
// asks its keepers every 300 s of it; K answers with the duty flag, so P
// drops its direct subscription of the chat K is seated in and hears C
// only through K's "FW" forwards. When P loses its network, K's question
// after C's next message goes unanswered and K pushes a notice to the
// address in P's device record, at a Web Push receiver over https that
// checks the token and opens the message; once the receiver says the
// subscription is gone, K stops using it. Back online with the screen on,
// P subscribes directly again and catches up.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/encoding.h"
#include "base/log.h"
#include "base/test_ok.h"
#include "engine/chats/create.h"
#include "engine/chats/invites.h"
#include "engine/chats/join.h"
#include "engine/chats/testing_chats.h"
#include "engine/files/node_runtimes.h"
#include "engine/guard/node_guard.h"
#include "engine/history/history_executor.h"
#include "engine/safety/presence.h"
#include "engine/safety/push_notices.h"
#include "engine/safety/safety_port.h"
#include "engine/safety/testing_push.h"
#include "sqlitestore/testing_fixture.h"
#include "testing/site/site.h"
#include "testing/webpush/standin.h"
#include "tests/e2e/member_device.h"
#include "tests/e2e/node_process.h"
#include "transport/fleet.h"

namespace vox::engine {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using e2e::Process;

constexpr const char* kRelay = VOX_RELAY_PROGRAM;

transport::ClientOptions fastReconnect() {
  transport::ClientOptions o;
  o.BackoffMin = 50ms;
  o.BackoffMax = 300ms;
  o.RefusalRetryMin = 50ms;
  o.RefusalRetryMax = 300ms;
  return o;
}

// A device of one person: a node with the node's own safety port over a
// store of its own, whose network is a fleet on the relay. The fleet can be
// taken away and a fresh one attached, as a phone loses and finds its
// network.
struct fleetDevice {
  kitMember self;
  sqlitestore::testing::TempStore store;
  std::unique_ptr<Node> node;
  std::shared_ptr<transport::Fleet> fleet;
  Context ctx;
  std::function<void()> cancel;

  fleetDevice(kitMember who, std::shared_ptr<historyExecutor> clock = nullptr)
      : self(std::move(who)) {
    NodeParts parts = kitNodeParts();
    parts.ports.safety = NewNodeSafetyPort();
    if (clock) parts.executor = std::move(clock);
    auto n = Node::New(self.id, &store.store(), std::move(parts));
    EXPECT_TRUE(n.ok()) << n.error().text();
    if (n.ok()) node = std::move(n).value();
  }
  ~fleetDevice() {
    // The fleet ends first, while its hooks still have a node to call.
    disconnect();
    if (node) node->Close();
  }

  void connect(const std::string& url) {
    auto [c, stop] = WithCancel(Context::Background());
    ctx = c;
    cancel = stop;
    fleet = std::make_shared<transport::Fleet>(fastReconnect());
    node->AttachTransport(fleet);
    fleet->Apply({{kDevicePool, ""}}, url);
    fleet->Run(ctx);
  }
  void disconnect() {
    if (!fleet) return;
    if (cancel) cancel();
    fleet->Stop();
    fleet->Wait();
  }
  bool online() {
    auto st = fleet->Statuses();
    return !st.empty() && st[0].Connected;
  }
  bool serving(const std::string& chat) {
    for (const auto& s : fleet->Statuses()) {
      if (s.Connected && std::find(s.Serving.begin(), s.Serving.end(), chat) != s.Serving.end()) {
        return true;
      }
    }
    return false;
  }
  Error joinFrom(Node& inviter, const std::string& chat) {
    return joinThroughLink(*node, inviter, chat);
  }
  bool stores(const std::string& chat) { return storesChat(*node, chat); }
  bool shows(const std::string& chat, const std::string& text) {
    auto page = node->TimelineWindow(chat, 100, "", 0, "");
    if (!page.ok()) return false;
    return std::any_of(page->Items.begin(), page->Items.end(),
                       [&](const auto& it) { return it.Text == text; });
  }
  void flush() { node->ports().collections->FlushCollectionWrites(); }
};

class GuardFleet : public ::testing::Test {
 protected:
  void SetUp() override {
    was_ = log::GetLevel();
    log::SetLevel(getenv("VOX_TEST_LOG") ? log::Level::kInfo : log::Level::kWarn);
    relay_ = std::make_unique<Process>(
        kRelay, std::vector<std::string>{"-listen", "127.0.0.1:0", "-pool", "default:k",
                                         "-replay", "200"});
    ASSERT_TRUE(relay_->started());
    auto line = relay_->WaitLine("RELAY ", 10s);
    ASSERT_TRUE(line.has_value()) << relay_->Output();
    url_ = line->substr(line->find("ws://"));

    auto pki = standin::site::TestPKI::Make({"localhost"}, {"127.0.0.1"});
    VOX_ASSERT_OK(pki);
    pki_ = std::move(*pki);
    ::setenv("SSL_CERT_FILE", pki_->caFile.c_str(), 1);
    standin::webpush::Options wo;
    wo.certFile = pki_->certFile;
    wo.keyFile = pki_->keyFile;
    auto stand = standin::webpush::Server::Start(wo);
    VOX_ASSERT_OK(stand);
    push_ = std::move(*stand);
  }
  void TearDown() override {
    ::unsetenv("SSL_CERT_FILE");
    if (relay_ && relay_->started()) {
      relay_->Signal(SIGTERM);
      (void)relay_->Wait(10s);
    }
    log::SetLevel(was_);
  }

  log::Level was_ = log::Level::kInfo;
  std::unique_ptr<Process> relay_;
  std::string url_;
  std::unique_ptr<standin::site::TestPKI> pki_;
  std::unique_ptr<standin::webpush::Server> push_;
};

TEST_F(GuardFleet, APhoneGuardedThroughTheRelayHearsItsKeeperAndIsPushedWhenAway) {
  auto clock = std::make_shared<manualExecutor>(std::chrono::system_clock::now());
  kitMember person = newMember("Я");
  fleetDevice p(person, clock), k(person), c(newMember("Собеседник"));
  ASSERT_TRUE(p.node && k.node && c.node);
  for (fleetDevice* d : {&p, &k, &c}) d->connect(url_);
  // P's posted and due work runs only when the test turns its clock.
  auto until = [&](auto cond, std::chrono::milliseconds bound = 15s) {
    return waitFor(
        [&] {
          clock->runDue();
          return cond();
        },
        bound);
  };
  ASSERT_TRUE(until([&] { return p.online() && k.online() && c.online(); }));

  // The account's storage chat, made on P and joined by K.
  auto storage = createChat(*p.node, "default", "Sync", "", "group", "basic", "open", "");
  VOX_ASSERT_OK(storage);
  VOX_ASSERT_OK(p.store->SetConfig("storage:chat", *storage));
  ASSERT_TRUE(until([&] { return p.serving(*storage); }));
  VOX_ASSERT_OK(k.joinFrom(*p.node, *storage));
  VOX_ASSERT_OK(k.store->SetConfig("storage:chat", *storage));

  // P's chat with C; K learns it through the account.
  auto chat = createChat(*p.node, "default", "С собеседником", "", "group", "basic", "open", "");
  VOX_ASSERT_OK(chat);
  const std::string x = *chat;
  ASSERT_TRUE(until([&] { return p.serving(x); }));
  VOX_ASSERT_OK(c.joinFrom(*p.node, x));
  p.flush();
  ASSERT_TRUE(until(
      [&] { return k.stores(x) && !k.store->ListChatKeys(x, "content").value().empty(); }, 30s))
      << "K never learned P's chat";
  ASSERT_TRUE(until([&] { return k.serving(x); }));

  // P's device record: a subscription the receiver made, a fresh VAPID pair.
  auto sub = push_->Subscribe();
  VOX_ASSERT_OK(sub);
  auto vapid = crypto::PrivateKey::Generate();
  VOX_ASSERT_OK(vapid);
  VOX_ASSERT_OK(writeWebPushDevice(*p.node, *storage, person.did(), *sub, *vapid));
  p.flush();
  ASSERT_TRUE(until([&] {
    auto rows = k.node->CollectionValues(*storage, person.did(), "devices");
    return rows.ok() && !rows->empty();
  }, 30s)) << "K never saw P's device record";

  keeperGuard& pg = *guardOf(*p.node);
  keeperGuard& kg = *guardOf(*k.node);
  EXPECT_EQ(kg.guardVault(), *storage);
  pushNotices& duty = safetyOf(*k.node)->pushSide();
  k.node->ports().safety->startPushNotify();
  ASSERT_TRUE(duty.LoopUp());

  // P names itself an android phone on battery: its first question goes out
  // at once, K answers with the duty flag, and P silences the chat.
  presenceOf(*p.node)->SetClientIdentity("android", "1.0", "test");
  EXPECT_EQ(pg.guardVault(), "");
  ASSERT_TRUE(until([&] { return pg.Guard().State == "guarded"; })) << pg.Guard().State;
  ASSERT_TRUE(until([&] { return pg.guardSilenced(x); }));
  EXPECT_EQ(pg.SilencedChats(), (std::vector<std::string>{x}));
  ASSERT_TRUE(until([&] { return !p.serving(x); })) << "the relay still serves P the chat";
  ASSERT_TRUE(until([&] { return kg.duty().askedAt() != guardTime{}; }));

  // 300 s later on P's clock the loop asks again, and the answer keeps it
  // guarded.
  const guardTime firstAsk = kg.duty().askedAt();
  clock->advance(300s);
  ASSERT_TRUE(until([&] { return kg.duty().askedAt() > firstAsk; }))
      << "P's loop did not ask again after 300 s";
  EXPECT_EQ(pg.Guard().State, "guarded");
  EXPECT_TRUE(pg.guardSilenced(x));

  // C writes; P gets it only as K's forward.
  const int64_t forwardedBefore = kg.forwardedCount();
  VOX_ASSERT_OK(c.node->SendWith(x, "через сторожа", "", "", ""));
  ASSERT_TRUE(until([&] { return p.shows(x, "через сторожа"); }, 30s))
      << "P never showed C's message";
  EXPECT_GT(kg.forwardedCount(), forwardedBefore);
  EXPECT_FALSE(p.serving(x));
  // K asked the account's devices about the message too; P answered, so
  // once the question's 10 s are up nothing was pushed.
  ASSERT_TRUE(until([&] { return duty.pendingQuestions() == 0; }, 30s));
  EXPECT_EQ(push_->Requests(sub->id), 0) << "P answered K's question, yet K pushed";

  // P loses its network; C writes again; K's question goes unanswered and
  // K pushes to P's address.
  p.disconnect();
  VOX_ASSERT_OK(c.node->SendWith(x, "ты спишь?", "", "", ""));
  ASSERT_TRUE(push_->WaitMessages(sub->id, 1, 40s)) << "no push reached the receiver";
  auto got = push_->Messages(sub->id);
  ASSERT_EQ(got.size(), 1u);
  for (const auto& check : got[0].checks) {
    EXPECT_TRUE(check.ok) << check.name << ": " << check.detail;
  }
  auto payload = json::Parse(got[0].plaintext);
  VOX_ASSERT_OK(payload);
  EXPECT_EQ(payload->GetString("t"), "msg");
  EXPECT_EQ(payload->GetString("c"), x);
  const int64_t ts = payload->Get("ts").AsInt64().value_or(0);
  EXPECT_GT(ts, 0);
  EXPECT_TRUE(waitFor([&] { return kg.guardDutyInfo()->Pushed == 1; }, 10s));

  // The receiver now says the subscription is gone: K drops the address.
  push_->SetStatus(sub->id, 410);
  // Read up to the pushed message, at its place in the timeline (its time
  // corrected by the relay's clock offset), as a client marks it.
  int64_t readTo = 0;
  auto page = k.node->TimelineWindow(x, 100, "", 0, "");
  VOX_ASSERT_OK(page);
  for (const auto& it : page->Items) {
    if (it.Text == "ты спишь?") readTo = it.TS - it.Offset;
  }
  ASSERT_NE(readTo, 0);
  VOX_ASSERT_OK(k.node->MarkRead(x, readTo));
  k.flush();
  VOX_ASSERT_OK(c.node->SendWith(x, "ау", "", "", ""));
  ASSERT_TRUE(waitFor([&] { return duty.subscriptionGone(sub->endpoint); }, 40s))
      << "K kept the gone address";
  EXPECT_EQ(push_->Requests(sub->id), 2);
  EXPECT_EQ(kg.guardDutyInfo()->Pushed, 1);

  // P finds its network with the screen on: it releases the silence,
  // subscribes directly and catches up on what it missed.
  folderRuntime& power = fileRuntimesOf(*p.node)->power();
  power.SetDeviceSleeps(true);
  power.SetDeviceAwake(true);
  EXPECT_TRUE(pg.SilencedChats().empty());
  p.connect(url_);
  ASSERT_TRUE(until([&] { return p.serving(x); }, 30s)) << "P did not subscribe again";
  EXPECT_TRUE(until([&] { return p.shows(x, "ты спишь?") && p.shows(x, "ау"); }, 30s))
      << "P never caught up on what C wrote while it was away";
  // Answers while the screen is on silence nothing.
  clock->advance(300s);
  VOX_ASSERT_OK(c.node->SendWith(x, "напрямую", "", "", ""));
  EXPECT_TRUE(until([&] { return p.shows(x, "напрямую"); }, 30s));
  EXPECT_TRUE(pg.SilencedChats().empty());
  EXPECT_TRUE(p.serving(x));
}

}  // namespace
}  // namespace vox::engine
