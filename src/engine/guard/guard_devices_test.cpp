// A phone P and its keeper K, two devices of one account sharing the
// storage chat, and a third person C, on one loopback network whose hub,
// like a relay, sends a chat's frames only to the nodes subscribed to it.
#include <gtest/gtest.h>

#include <atomic>

#include "engine/account/testing_account.h"
#include "engine/files/node_runtimes.h"
#include "engine/guard/node_guard.h"
#include "engine/safety/safety_port.h"

namespace vox::engine::testing {
namespace {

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
  EXPECT_GE(kg.guardDutyInfo()->Forwarded, 1);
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
