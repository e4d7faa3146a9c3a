// Two devices of one account and a third person on the loopback network:
// chats, keys, read positions, pins, pools and hot keys follow the person
// from one device to the other through the storage chat, and the chat
// lifecycle (join, key turn, leaving) speaks to the account's real state.
#include <gtest/gtest.h>

#include "base/timefmt.h"
#include "crypto/crypto.h"
#include "engine/account/testing_account.h"
#include "engine/membership/membership.h"
#include "engine/participation/participation.h"
#include "engine/profile/hot_rotation.h"
#include "engine/rotation/key_rotate.h"
#include "invite/link.h"

namespace vox::engine {
namespace VOX_FILE_LOCAL {

using namespace testing;

int64_t unreadOf(Node& n, const std::string& chat) {
  auto rows = n.Chats();
  if (!rows.ok()) return -1;
  for (const auto& r : *rows) {
    if (r.ID == chat) return r.Unread;
  }
  return -1;
}

bool pinnedOn(Node& n, const std::string& chat) {
  auto rows = n.Chats();
  if (!rows.ok()) return false;
  for (const auto& r : *rows) {
    if (r.ID == chat) return r.Pinned;
  }
  return false;
}

TEST(AccountTwoDevices, ChatsReadPositionsPinsAndPoolsFollowThePerson) {
  // Declared before the devices: B's listener may run until its node closes.
  std::vector<PoolRecord> pools;
  std::mutex poolsMu;
  accountPair p;
  ASSERT_FALSE(p.storage.empty());
  accountDevice& a = p.a;
  accountDevice& b = p.b;
  accountDevice& c = p.c;

  b.account().OnPoolRecord([&](const PoolRecord& r) {
    std::lock_guard lk(poolsMu);
    pools.push_back(r);
  });

  // A makes a group with C and joins C's chat by a link.
  auto group = a.create("group", "basic", "С собеседником");
  VOX_ASSERT_OK(group);
  VOX_ASSERT_OK(c.joinFrom(*a.node, *group));
  auto other = c.create("channel", "basic", "Канал C");
  VOX_ASSERT_OK(other);
  VOX_ASSERT_OK(a.joinFrom(*c.node, *other));
  a.flush();

  // B gets both chats, with their keys and class hints, and reads C's
  // messages in the group.
  auto arrived = [&](const std::string& chat) {
    return b.stores(chat) &&
           !b.store->GetConfig("invite:class-hint:" + chat).value().value_or("").empty();
  };
  ASSERT_TRUE(eventually([&] { return arrived(*group) && arrived(*other); }));
  for (const std::string& chat : {*group, *other}) {
    SCOPED_TRACE(chat);
    for (const char* stream : {"meta", "content"}) {
      auto held = a.store->ListChatKeys(chat, stream).value();
      auto got = b.store->ListChatKeys(chat, stream).value();
      ASSERT_FALSE(held.empty());
      EXPECT_EQ(got.size(), held.size());
    }
    EXPECT_FALSE(b.store->GetConfig("invite:class-hint:" + chat).value().value_or("").empty());
  }
  EXPECT_EQ(b.store->GetConfig("invite:class-hint:" + *group).value().value_or(""),
            "group.basic.open");

  auto said = c.node->SendWith(*group, "привет обоим", "", "", "");
  VOX_ASSERT_OK(said);
  auto lastOn = [&](Node& n) -> int64_t {
    auto items = n.timelineAll(*group);
    if (!items.ok()) return 0;
    for (auto it = items->rbegin(); it != items->rend(); ++it) {
      if (it->Text == "привет обоим") return it->TS - it->Offset;
    }
    return 0;
  };
  ASSERT_TRUE(eventually([&] { return lastOn(*b.node) > 0 && lastOn(*a.node) > 0; }));
  ASSERT_TRUE(eventually([&] { return unreadOf(*b.node, *group) > 0; }));

  // A reads up to C's message: B's read position follows.
  const int64_t upTo = lastOn(*a.node);
  VOX_ASSERT_OK(a.node->MarkRead(*group, upTo));
  a.flush();
  ASSERT_TRUE(eventually([&] {
    auto marks = b.account().readMarks();
    return marks.ok() && marks->count(*group) && marks->at(*group) == upTo;
  }));
  EXPECT_TRUE(eventually([&] { return unreadOf(*b.node, *group) == 0; }));
  // A smaller position from B does not move it back.
  VOX_ASSERT_OK(b.account().publishRead(*group, upTo - 1000));
  EXPECT_EQ(b.account().readMarks().value().at(*group), upTo);

  // A pins the group; B sees the pin.
  VOX_ASSERT_OK(a.account().SetPinned(*group, true));
  a.flush();
  EXPECT_TRUE(eventually([&] { return pinnedOn(*b.node, *group); }));

  // A drops the other chat from the roster: B keeps it.
  VOX_ASSERT_OK(a.account().DropChatMembership(*other));
  a.flush();
  ASSERT_TRUE(eventually([&] { return b.valueOf("chats", "chat:" + *other).empty(); }));
  EXPECT_TRUE(b.stores(*other));

  // A chat B joined before the roster knew of it is announced by B's
  // backfill and appears on A.
  b.setStorageChat("");
  auto late = c.create("group", "basic", "Поздний");
  VOX_ASSERT_OK(late);
  VOX_ASSERT_OK(b.joinFrom(*c.node, *late));
  b.setStorageChat(p.storage);
  EXPECT_FALSE(a.stores(*late));
  b.account().ScheduleChatMembershipBackfill();
  ASSERT_TRUE(eventually([&] {
    b.flush();
    return a.stores(*late);
  }));

  // A pool written on A reaches the listener on B.
  json::Value pool = json::Value::MakeObject();
  pool.Set("sl", "дом");
  pool.Set("url", "wss://relay.example");
  pool.Set("pk", "ключ-пула");
  json::Value ptr = json::Value::MakeObject();
  ptr.Set("y", "account");
  ptr.Set("i", "дом");
  VOX_ASSERT_OK(
      a.node->ports().collections->WriteState(p.storage, a.self.did(), "pools", "дом", ptr, pool));
  a.flush();
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lk(poolsMu);
    return !pools.empty();
  }));
  std::lock_guard lk(poolsMu);
  ASSERT_FALSE(pools.empty());
  EXPECT_EQ(pools.back().Slug, "дом");
  EXPECT_EQ(pools.back().RelayURL, "wss://relay.example");
  EXPECT_EQ(pools.back().Key, "ключ-пула");
  EXPECT_FALSE(pools.back().Removed);
}

// What the chat lifecycle tells the account, on the account's own state:
// a chat joined by link starts read at the invite's key on both devices, a
// turned chat key reaches the other device, and leaving takes the pin and
// the roster record away while the other device keeps the chat.
TEST(AccountTwoDevices, JoinKeyTurnAndLeavingReachTheAccount) {
  accountPair p;
  ASSERT_FALSE(p.storage.empty());
  accountDevice& a = p.a;
  accountDevice& b = p.b;
  accountDevice& c = p.c;

  auto chat = c.create("group", "basic", "Чат C");
  VOX_ASSERT_OK(chat);
  auto link = CreateInvite(*c.node, *chat, "https://vox.example", {"invite", true});
  VOX_ASSERT_OK(link);
  auto parsed = invite::Parse(*link);
  VOX_ASSERT_OK(parsed);
  ASSERT_GT(parsed->InvitedAtKey, 0);
  VOX_ASSERT_OK(JoinByInvite(*a.node, *link));
  a.flush();
  // The invite was made before the join: its key is the first position.
  EXPECT_EQ(a.store->GetChat(*chat).value()->ReadAt, parsed->InvitedAtKey);
  ASSERT_TRUE(eventually([&] {
    auto marks = b.account().readMarks();
    return b.stores(*chat) && marks.ok() && marks->count(*chat) &&
           marks->at(*chat) == parsed->InvitedAtKey;
  }));

  // A turns the chat's key: the roster record names the new epoch and B
  // holds it.
  auto versions = [](accountDevice& d, const std::string& chat) {
    std::set<std::string> held;
    for (const char* stream : {"meta", "content"}) {
      auto keys = d.store->ListChatKeys(chat, stream);
      if (!keys.ok()) return std::set<std::string>{"unreadable"};
      for (const auto& k : *keys) held.insert(stream + (" v" + std::to_string(k.Version)));
    }
    return held;
  };
  ASSERT_TRUE(eventually([&] { return versions(b, *chat) == versions(a, *chat); }));
  ASSERT_TRUE(eventually([&] {
    auto seat = a.store->GetIntroduction(*chat, a.self.did());
    return seat.ok() && seat->has_value() && (*seat)->IsActive;
  }));
  const size_t before = versions(a, *chat).size();
  VOX_ASSERT_OK(RotateChatKey(*a.node, *chat, "test"));
  a.flush();
  ASSERT_EQ(versions(a, *chat).size(), before + 2);
  EXPECT_TRUE(eventually([&] { return versions(b, *chat) == versions(a, *chat); }));
  // The roster record B holds names the new version first.
  auto rosterTop = [&](accountDevice& d) -> int64_t {
    auto state = json::Parse(d.valueOf("chats", "chat:" + *chat));
    if (!state.ok()) return 0;
    const json::Value* ks = state->Find("ks");
    if (ks == nullptr || !ks->IsArray() || ks->array().empty()) return 0;
    return ks->array()[0].Get("v").AsInt64().value_or(0);
  };
  const int64_t turned = CurrentKeyVersion(*a.node, *chat).value();
  EXPECT_TRUE(eventually([&] { return rosterTop(b) == turned; })) << rosterTop(b) << " " << turned;

  // A pins the chat and leaves it.
  VOX_ASSERT_OK(a.account().SetPinned(*chat, true));
  a.flush();
  ASSERT_TRUE(eventually([&] { return b.account().pinnedAt().count(*chat) == 1; }));
  ASSERT_FALSE(b.valueOf("chats", "chat:" + *chat).empty());
  VOX_ASSERT_OK(Leave(*a.node, *chat));
  ASSERT_TRUE(eventually([&] {
    a.flush();
    return a.account().pinnedAt().count(*chat) == 0 &&
           a.valueOf("chats", "chat:" + *chat).empty();
  }));
  EXPECT_TRUE(eventually([&] {
    return b.account().pinnedAt().count(*chat) == 0 &&
           b.valueOf("chats", "chat:" + *chat).empty();
  }));
  EXPECT_TRUE(b.stores(*chat));
}

// A hot key turned on A goes through the account's "hotkeys" collection;
// B takes it as its own and persists it.
TEST(AccountTwoDevices, AHotKeyTurnedOnOneDeviceIsTakenByTheOther) {
  // Declared before the devices: their sinks may run until the nodes close.
  std::mutex mu;
  std::map<accountDevice*, std::vector<identity::Identity>> persisted;
  accountPair p;
  ASSERT_FALSE(p.storage.empty());
  for (accountDevice* d : {&p.a, &p.b}) {
    d->node->hotRotation().SetIdentitySink([&mu, &persisted, d](identity::Identity id) {
      std::lock_guard lk(mu);
      persisted[d].push_back(std::move(id));
      return Error{};
    });
  }
  const std::string old = p.person.hotPub();
  HotKeyRotation out;
  VOX_ASSERT_OK(p.a.node->hotRotation().RotateHotKey(out));
  EXPECT_EQ(out.Published, std::vector<std::string>{p.storage});
  const std::string turned = p.a.node->hotKey().second;
  ASSERT_NE(turned, old);
  p.a.flush();

  ASSERT_TRUE(eventually([&] { return p.b.node->hotKey().second == turned; }));
  const identity::Identity onB = p.b.node->IdentitySnapshot();
  EXPECT_EQ(onB.HotKey, p.a.node->IdentitySnapshot().HotKey);
  ASSERT_EQ(onB.HotHistory.size(), 1u);
  EXPECT_EQ(onB.HotHistory[0].PublicSPKIB64, old);
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lk(mu);
    return !persisted[&p.b].empty() && persisted[&p.b].back().HotKey.PublicSPKIB64 == turned;
  }));
}

// Between taking another device's key and switching to it, a device's
// writes are signed with the key its seat declares, which the other device
// checks them against; a write signed with the replaced key is refused.
TEST(AccountTwoDevices, WritesBetweenTakingAKeyAndSwitchingToItAreSignedWithTheSeatsKey) {
  accountPair p;
  ASSERT_FALSE(p.storage.empty());
  const std::string did = p.person.did();
  ASSERT_TRUE(eventually([&] {
    for (accountDevice* d : {&p.a, &p.b}) {
      auto seat = d->store->GetIntroduction(p.storage, did);
      if (!seat.ok() || !seat->has_value() || !(*seat)->IsActive) return false;
    }
    return true;
  }));
  auto turned = crypto::GenerateP256KeyPair();
  VOX_ASSERT_OK(turned);
  // Both devices hold the new key and their seats declare it, as after a
  // "K"; neither has switched. The seat changes under the chat's lock, and
  // its key time lies ahead, so that a join still being applied does not
  // take it back.
  const int64_t ahead = NowUnixMilli() * 1000 + int64_t{365} * 24 * 3600 * 1000000;
  auto declare = [&](accountDevice& d, const std::string& pub) {
    auto held = d.node->engine().lock(p.storage);
    auto seat = d.store->GetIntroduction(p.storage, did);
    ASSERT_TRUE(seat.ok() && seat->has_value());
    storage::Introduction s = **seat;
    s.HotPub = pub;
    VOX_ASSERT_OK(d.store->SetConfig(hotPubAtKey(p.storage, did), std::to_string(ahead) + "|b"));
    VOX_ASSERT_OK(d.store->UpsertIntroduction(s));
  };
  for (accountDevice* d : {&p.a, &p.b}) {
    d->node->updateIdentity([&](identity::Identity& id) {
      ASSERT_TRUE(id.AdoptHotKey(turned->priv, turned->pub).ok());
    });
    declare(*d, turned->pub);
  }
  ASSERT_NE(p.b.node->hotKey().second, turned->pub);

  auto write = [&](const std::string& key) {
    SCOPED_TRACE(key);
    json::Value ptr = json::Value::MakeObject();
    ptr.Set("y", "account");
    ptr.Set("i", key);
    json::Value state = json::Value::MakeObject();
    state.Set("v", true);
    VOX_ASSERT_OK(p.b.node->ports().collections->WriteState(p.storage, did, "settings", key, ptr,
                                                             state));
    p.b.flush();
  };
  // B's own store says its seat still has the replaced key: that write is
  // signed with it. The next is signed with the new key again.
  declare(p.b, p.person.hotPub());
  write("set:stale");
  declare(p.b, turned->pub);
  write("set:fresh");
  ASSERT_TRUE(eventually([&] { return !p.a.valueOf("settings", "set:fresh").empty(); }));
  // Delivery is in order: the stale write came first, and was refused.
  EXPECT_TRUE(p.a.valueOf("settings", "set:stale").empty());
}

// "askBeforeKeySharing" set on A holds back B's unconfirmed links until A
// turns it off; a confirmed link passes throughout.
TEST(AccountTwoDevices, TheKeySharingSettingOfOneDeviceGatesTheOthersLinks) {
  accountPair p;
  ASSERT_FALSE(p.storage.empty());
  auto chat = p.b.create("group", "basic", "Чат B");
  VOX_ASSERT_OK(chat);
  const KeySharingGrant unconfirmed{"invite", false}, confirmed{"invite", true};
  VOX_ASSERT_OK(CreateInvite(*p.b.node, *chat, "https://vox.example", unconfirmed));

  auto setAsk = [&](bool on) {
    json::Value ptr = json::Value::MakeObject();
    ptr.Set("y", "account");
    ptr.Set("i", "askBeforeKeySharing");
    json::Value state = json::Value::MakeObject();
    state.Set("v", on);
    VOX_ASSERT_OK(p.a.node->ports().collections->WriteState(
        p.storage, p.a.self.did(), "settings", "set:askBeforeKeySharing", ptr, state));
    p.a.flush();
  };
  setAsk(true);
  ASSERT_TRUE(eventually([&] {
    return p.b.node->AccountSettingBool("askBeforeKeySharing") == std::make_pair(true, true);
  }));
  auto held = CreateInvite(*p.b.node, *chat, "https://vox.example", unconfirmed);
  ASSERT_FALSE(held.ok());
  EXPECT_TRUE(Is(held.error(), ErrKeySharingUnconfirmed)) << held.error().text();
  VOX_EXPECT_OK(CreateInvite(*p.b.node, *chat, "https://vox.example", confirmed));

  setAsk(false);
  ASSERT_TRUE(eventually([&] {
    return p.b.node->AccountSettingBool("askBeforeKeySharing") == std::make_pair(false, true);
  }));
  VOX_EXPECT_OK(CreateInvite(*p.b.node, *chat, "https://vox.example", unconfirmed));
}

}  // namespace
}  // namespace vox::engine
