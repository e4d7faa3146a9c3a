// A phone P and its keeper K, two devices of one account sharing the
// storage chat, and a third person C, on one loopback network whose hub,
// like a relay, sends a chat's frames only to the nodes subscribed to it.
#include <gtest/gtest.h>

#include <atomic>

#include "engine/account/testing_account.h"
#include "engine/core/origin.h"
#include "engine/files/node_runtimes.h"
#include "engine/guard/node_guard.h"
#include "engine/safety/safety_port.h"

namespace vox::engine::testing {
namespace VOX_FILE_LOCAL {

void ownSafety(NodeParts& p) { p.ports.safety = NewNodeSafetyPort(); }

struct guardedAccount {
  std::shared_ptr<LoopbackHub> hub = std::make_shared<LoopbackHub>();
  kitMember person = newMember("Я");
  accountDevice p{person, hub, ownSafety};
  accountDevice k{person, hub, ownSafety};
  accountDevice c{newMember("Собеседник"), hub, ownSafety};
  std::string storage;

  guardedAccount() {
    auto chat = p.create("group", "basic", "Sync");
    EXPECT_TRUE(chat.ok()) << chat.error().text();
    if (!chat.ok()) return;
    storage = *chat;
    p.setStorageChat(storage);
    VOX_EXPECT_OK(k.joinFrom(*p.node, storage));
    k.setStorageChat(storage);
  }
};

bool shows(accountDevice& d, const std::string& chat, const std::string& text) {
  auto page = d.node->TimelineWindow(chat, 100, "", 0, "");
  if (!page.ok()) return false;
  for (const auto& it : page->Items) {
    if (it.Text == text) return true;
  }
  return false;
}

TEST(GuardDevices, APhoneHearsASilencedChatThroughItsKeeperUntilTheScreenComesOn) {
  guardedAccount a;
  ASSERT_FALSE(a.storage.empty());
  auto chat = a.p.create("group", "basic", "С собеседником");
  VOX_ASSERT_OK(chat);
  const std::string x = *chat;
  VOX_ASSERT_OK(a.c.joinFrom(*a.p.node, x));
  a.p.flush();
  // K, a device of the same person, learns the chat and its keys.
  ASSERT_TRUE(eventually([&] {
    return a.k.stores(x) && !a.k.store->ListChatKeys(x, "content").value().empty();
  }));

  LoopbackNetwork* pnet = a.p.net.get();
  keeperGuard& pg = *guardOf(*a.p.node);
  keeperGuard& kg = *guardOf(*a.k.node);
  EXPECT_EQ(kg.guardVault(), a.storage);
  // P names itself an android phone on battery: its first question goes
  // out at once, K answers with the duty flag, and P silences the chat.
  presenceOf(*a.p.node)->SetClientIdentity("android", "1.0", "test");
  EXPECT_TRUE(pg.loopRunning());
  EXPECT_EQ(pg.guardVault(), "");
  ASSERT_TRUE(eventually([&] { return pg.Guard().State == "guarded"; }));
  ASSERT_TRUE(eventually([&] { return pg.guardSilenced(x); }));
  // The chat is marked silenced before the relay is told.
  EXPECT_TRUE(eventually([&] { return !pnet->subscribed(x); }));
  EXPECT_EQ(pg.SilencedChats(), (std::vector<std::string>{x}));
  EXPECT_NE(kg.duty().askedAt(), guardTime{});

  // C writes; P gets it only as K's forward.
  VOX_ASSERT_OK(a.c.node->SendWith(x, "через сторожа", "", "", ""));
  ASSERT_TRUE(eventually([&] { return shows(a.p, x, "через сторожа"); }));
  // K counts a forward once it has gone out, which may be after P shows it.
  EXPECT_TRUE(eventually([&] { return kg.guardDutyInfo()->Forwarded >= 1; }));
  EXPECT_FALSE(pnet->subscribed(x));

  // The screen comes on: P subscribes again.
  folderRuntime& power = fileRuntimesOf(*a.p.node)->power();
  power.SetDeviceSleeps(true);
  power.SetDeviceAwake(true);
  EXPECT_TRUE(pg.SilencedChats().empty());
  EXPECT_TRUE(pnet->subscribed(x));
  VOX_ASSERT_OK(a.c.node->SendWith(x, "напрямую", "", "", ""));
  ASSERT_TRUE(eventually([&] { return shows(a.p, x, "напрямую"); }));
}

ReceiveEnd receiveForwarded(Node& n, const std::string& envelopeJSON) {
  return n.Receive(envelopeJSON, ReceiveOrigin::Forwarded());
}

// The logged envelope with that id, as the device holds it.
std::string loggedEnvelope(accountDevice& d, const std::string& chat, const std::string& id) {
  for (const auto& raw : d.store->ListRawEnvelopes(chat).value_or({})) {
    if (raw.EnvelopeID == id) return raw.JSON;
  }
  return "";
}

// The same envelope under another id with one character of its content
// changed: it opens nowhere and never reaches a log.
std::string tampered(const std::string& envelopeJSON) {
  json::Value v = json::Parse(envelopeJSON).value();
  std::string p(v.Find("p")->str());
  char& c = p[p.size() / 2];
  c = c == 'A' ? 'B' : 'A';
  v.Set("p", p);
  v.Set("id", std::string(32, 'f'));
  return json::Marshal(v).value();
}

TEST(GuardDevices, TwoKeepersForwardEachEnvelopeOnceAndNothingThatMissedTheLog) {
  auto hub = std::make_shared<LoopbackHub>();
  kitMember person = newMember("Я");
  accountDevice p{person, hub, ownSafety}, k1{person, hub, ownSafety}, k2{person, hub, ownSafety};
  accountDevice c{newMember("Собеседник"), hub, ownSafety};
  const std::string storage = p.create("group", "basic", "Sync").value();
  p.setStorageChat(storage);
  for (accountDevice* k : {&k1, &k2}) {
    VOX_ASSERT_OK(k->joinFrom(*p.node, storage));
    k->setStorageChat(storage);
  }
  const std::string x = p.create("group", "basic", "С собеседником").value();
  VOX_ASSERT_OK(c.joinFrom(*p.node, x));
  p.flush();
  for (accountDevice* k : {&k1, &k2}) {
    ASSERT_TRUE(eventually([&] {
      return k->stores(x) && !k->store->ListChatKeys(x, "content").value().empty();
    }));
  }
  keeperGuard& pg = *guardOf(*p.node);
  keeperGuard& g1 = *guardOf(*k1.node);
  keeperGuard& g2 = *guardOf(*k2.node);
  presenceOf(*p.node)->SetClientIdentity("android", "1.0", "test");
  ASSERT_TRUE(eventually([&] { return pg.guardSilenced(x); }));
  ASSERT_TRUE(eventually([&] {
    return g1.duty().askedAt() != guardTime{} && g2.duty().askedAt() != guardTime{};
  }));

  const std::string first = c.node->SendWith(x, "первое", "", "", "").value();
  ASSERT_TRUE(eventually([&] { return shows(p, x, "первое"); }));
  ASSERT_TRUE(eventually([&] { return g1.forwardedCount() == 1 && g2.forwardedCount() == 1; }));

  // C's envelope, tampered, handed to K1 alone: it is refused or held,
  // never logged, so no keeper hands it on, and a forward that reaches the
  // other keeper is not taken in there.
  const std::string bad = tampered(loggedEnvelope(c, x, first));
  EXPECT_EQ(k1.node->Receive(bad), kEndIntake);
  EXPECT_FALSE(k1.store->HasRawEnvelope(x, std::string(32, 'f')).value());
  VOX_ASSERT_OK(c.node->SendWith(x, "второе", "", "", ""));
  ASSERT_TRUE(eventually([&] { return shows(p, x, "второе"); }));
  ASSERT_TRUE(eventually([&] { return g1.forwardedCount() >= 2 && g2.forwardedCount() >= 2; }));
  EXPECT_EQ(g1.forwardedCount(), 2);
  EXPECT_EQ(g2.forwardedCount(), 2);
  EXPECT_TRUE(shows(p, x, "первое"));
}

TEST(GuardDevices, AForwardCarriesChatEnvelopesOnly) {
  auto hub = std::make_shared<LoopbackHub>();
  kitMember person = newMember("Я");
  accountDevice p{person, hub, ownSafety}, k{person, hub, ownSafety};
  const std::string storage = p.create("group", "basic", "Sync").value();
  p.setStorageChat(storage);
  VOX_ASSERT_OK(k.joinFrom(*p.node, storage));
  k.setStorageChat(storage);
  const std::string x = k.create("group", "basic", "Своя").value();
  const std::string msg = k.node->SendWith(x, "своё", "", "", "").value();
  const std::string text = loggedEnvelope(k, x, msg);
  ASSERT_FALSE(text.empty());

  // A forward inside a forward, and a knock inside one, are refused.
  keeperGuard& g = *guardOf(*k.node);
  const std::string fw = g.buildForward(storage, text).value();
  EXPECT_EQ(k.node->Receive(fw), kEndForward);
  EXPECT_EQ(receiveForwarded(*k.node, fw), kEndForwardRefused);
  json::Value knockFrame = json::Parse(text).value();
  knockFrame.Set("route", "knock");
  knockFrame.Set("id", std::string(32, 'e'));
  EXPECT_EQ(receiveForwarded(*k.node, json::Marshal(knockFrame).value()), kEndForwardRefused);
}

// A files port whose device answers the test sets.
class settableDevice final : public FilesPort {
 public:
  std::atomic<bool> charging{false}, screen{false};
  bool deviceCharging() override { return charging; }
  bool screenOn() override { return screen; }
};

TEST(GuardDevices, TheGuardReadsTheDeviceThroughTheFilesPort) {
  auto device = std::make_shared<settableDevice>();
  soloAccount fake([&](NodeParts& p) {
    ownSafety(p);
    p.ports.files = device;
  });
  ASSERT_FALSE(fake.storage.empty());
  keeperGuard& g = *guardOf(*fake.d.node);
  presenceOf(*fake.d.node)->SetClientIdentity("ios", "1.0", "test");
  EXPECT_TRUE(g.guardWanted());
  device->charging = true;
  EXPECT_FALSE(g.guardWanted());
  EXPECT_EQ(g.guardVault(), fake.storage);

  // The shipped node answers from its real power state.
  soloAccount real(ownSafety);
  ASSERT_FALSE(real.storage.empty());
  keeperGuard& rg = *guardOf(*real.d.node);
  presenceOf(*real.d.node)->SetClientIdentity("android", "1.0", "test");
  EXPECT_TRUE(rg.guardWanted());
  fileRuntimesOf(*real.d.node)->power().SetDevicePower(true, false);
  EXPECT_FALSE(rg.guardWanted());
  EXPECT_EQ(rg.guardDutyInfo()->Vault, real.storage);
}

}  // namespace
}  // namespace vox::engine::testing
