// Two devices of one account and a third person on the loopback network:
// chats, keys, read positions, pins and pools follow the person from one
// device to the other through the storage chat.
#include <gtest/gtest.h>

#include "engine/account/testing_account.h"

namespace vox::engine {
namespace {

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
  accountPair p;
  ASSERT_FALSE(p.storage.empty());
  accountDevice& a = p.a;
  accountDevice& b = p.b;
  accountDevice& c = p.c;

  std::vector<PoolRecord> pools;
  std::mutex poolsMu;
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

}  // namespace
}  // namespace vox::engine
