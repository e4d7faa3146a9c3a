// The push leg of the keeper: a phone P and its keeper K, two devices of one
// account sharing the storage chat, and a third person C on the loopback
// network. K holds the push duty; when P is gone and C writes, K's question
// in the storage chat goes unanswered and K pushes to the address in P's
// device record, at a Web Push receiver over https that checks the token
// and opens the message. When the receiver answers 410, K stops using the
// address.
#include <gtest/gtest.h>

#include <cstdlib>

#include "base/encoding.h"
#include "engine/account/testing_account.h"
#include "engine/guard/node_guard.h"
#include "engine/safety/safety_port.h"
#include "engine/safety/testing_push.h"
#include "testing/site/site.h"
#include "testing/webpush/standin.h"

namespace vox::engine {
namespace VOX_FILE_LOCAL {

using namespace testing;
using namespace std::chrono_literals;

// The node's own safety on a phone that is guarded: it has no vault, so no
// push duty. (The guard itself is tested with its own devices.)
class guardedPhone final : public nodeSafetyPort {
 public:
  std::string guardVault() override { return ""; }
};

int64_t pushedOn(Node& n) {
  keeperGuard* g = guardOf(n);
  if (g == nullptr) return -1;
  auto d = g->guardDutyInfo();
  return d ? d->Pushed : -1;
}

// How long a step may take on a machine busy with other work: each wait
// ends as soon as what it waits for is there.
constexpr std::chrono::seconds kPatience = 120s;

template <class F>
bool within(std::chrono::seconds limit, F f) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (f()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return f();
}

TEST(PushTwoDevices, TheKeeperPushesToTheSleepingPhoneAndDropsAGoneAddress) {
  auto pki = standin::site::TestPKI::Make({"localhost"}, {"127.0.0.1"});
  VOX_ASSERT_OK(pki);
  ::setenv("SSL_CERT_FILE", (*pki)->caFile.c_str(), 1);
  standin::webpush::Options wo;
  wo.certFile = (*pki)->certFile;
  wo.keyFile = (*pki)->keyFile;
  auto stand = standin::webpush::Server::Start(wo);
  VOX_ASSERT_OK(stand);
  auto sub = (*stand)->Subscribe();
  VOX_ASSERT_OK(sub);
  auto vapid = crypto::PrivateKey::Generate();
  VOX_ASSERT_OK(vapid);

  auto hub = std::make_shared<LoopbackHub>();
  kitMember person = newMember("Я");
  accountDevice p(person, hub,
                  [](NodeParts& parts) { parts.ports.safety = std::make_shared<guardedPhone>(); });
  // The keeper: no phone, so its vault is the storage chat.
  accountDevice k(person, hub, [](NodeParts& parts) { parts.ports.safety = NewNodeSafetyPort(); });
  accountDevice c(newMember("Собеседник"), hub);

  auto storage = p.create("group", "basic", "Sync");
  VOX_ASSERT_OK(storage);
  p.setStorageChat(*storage);
  VOX_ASSERT_OK(k.joinFrom(*p.node, *storage));
  k.setStorageChat(*storage);

  auto group = c.create("group", "basic", "С телефоном");
  VOX_ASSERT_OK(group);
  VOX_ASSERT_OK(p.joinFrom(*c.node, *group));
  p.flush();
  ASSERT_TRUE(within(kPatience, [&] { return k.stores(*group); }));

  // P's device record, with the subscription the receiver made and a fresh
  // VAPID key pair.
  VOX_ASSERT_OK(writeWebPushDevice(*p.node, *storage, person.did(), *sub, *vapid));
  p.flush();
  ASSERT_TRUE(within(kPatience, [&] {
    auto rows = k.node->CollectionValues(*storage, person.did(), "devices");
    return rows.ok() && !rows->empty();
  }));

  pushNotices& duty = safetyOf(*k.node)->pushSide();
  k.node->ports().safety->startPushNotify();
  ASSERT_TRUE(duty.LoopUp());
  // The phone has no duty: its vault is not its storage chat.
  p.node->ports().safety->startPushNotify();
  EXPECT_FALSE(safetyOf(*p.node)->pushSide().LoopUp());

  // P goes to sleep; C writes.
  p.net->Stop();
  VOX_ASSERT_OK(c.node->SendWith(*group, "ты спишь?", "", "", ""));
  ASSERT_TRUE((*stand)->WaitMessages(sub->id, 1, kPatience));
  auto got = (*stand)->Messages(sub->id);
  ASSERT_EQ(got.size(), 1u);
  for (const auto& check : got[0].checks) EXPECT_TRUE(check.ok) << check.name << ": " << check.detail;
  auto payload = json::Parse(got[0].plaintext);
  VOX_ASSERT_OK(payload);
  EXPECT_EQ(payload->GetString("t"), "msg");
  EXPECT_EQ(payload->GetString("c"), *group);
  const int64_t ts = payload->Get("ts").AsInt64().value_or(0);
  EXPECT_GT(ts, 0);
  // Counted once the receiver's answer is back.
  EXPECT_TRUE(within(kPatience, [&] { return pushedOn(*k.node) == 1; }));

  // Read up to the pushed message; the next one asks again, and the
  // receiver says the subscription is gone.
  (*stand)->SetStatus(sub->id, 410);
  VOX_ASSERT_OK(k.node->MarkRead(*group, ts));
  k.flush();
  VOX_ASSERT_OK(c.node->SendWith(*group, "ау", "", "", ""));
  ASSERT_TRUE(within(kPatience, [&] { return duty.subscriptionGone(sub->endpoint); }));
  EXPECT_EQ((*stand)->Requests(sub->id), 2);
  EXPECT_EQ(pushedOn(*k.node), 1);
  ::unsetenv("SSL_CERT_FILE");
}

}  // namespace
}  // namespace vox::engine
