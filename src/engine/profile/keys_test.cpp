#include "engine/profile/keys.h"

#include <gtest/gtest.h>

#include "base/test_ok.h"
#include "engine/chats/testing_chats.h"
#include "engine/membership/membership.h"

namespace vox::engine {
namespace VOX_FILE_LOCAL {

using namespace testing;

storage::CollectionValue contact(const std::string& key, const std::string& cold) {
  storage::CollectionValue v;
  v.Key = key;
  v.State = R"({"c":")" + cold + R"("})";
  return v;
}

const std::string& coldOf(const kitMember& m) { return m.id.ColdKey.PublicSPKIB64; }

// The book answers from its entries, else reads the account's contacts once
// per run (again only after a contact was applied), and keeps only keys a
// DID derives from.
TEST(ColdKeyBook, EntriesThenContactsOncePerRun) {
  kitMember b = newMember("B"), d = newMember("D"), e = newMember("E"), f = newMember("F");
  chatNode n{"N", false};
  n.account->storageChat = "default:sync:1";
  n.account->contacts = {
      contact("contact:" + b.did(), coldOf(b)),
      contact(d.did(), coldOf(d)),                  // the prefix is optional
      contact("contact:" + e.did(), coldOf(b)),     // not E's key: ignored
  };
  n.start();
  coldKeyBook& book = n.node->coldKeys();
  EXPECT_EQ(book.ColdPubOf(""), "");
  EXPECT_EQ(book.ColdPubOf(n.self.did()), coldOf(n.self));
  // Without a storage chat the contacts are not read.
  EXPECT_EQ(book.ColdPubOf(b.did()), "");
  EXPECT_EQ(n.account->valueReads, 0);

  VOX_ASSERT_OK(n.store->SetConfig("storage:chat", "default:sync:1"));
  EXPECT_EQ(book.ColdPubOf(b.did()), coldOf(b));
  EXPECT_EQ(n.account->valueReads, 1);
  EXPECT_EQ(book.ColdPubOf(d.did()), coldOf(d));  // remembered by that read
  EXPECT_EQ(book.ColdPubOf(e.did()), "");
  EXPECT_EQ(n.cfg(coldPubKey(e.did())), "");
  EXPECT_EQ(n.account->valueReads, 1);

  // An applied contact is remembered, and the next miss reads again.
  book.rememberContact("contact:" + e.did(), json::Parse(R"({"c":")" + coldOf(e) + R"("})").value());
  EXPECT_EQ(book.ColdPubOf(e.did()), coldOf(e));
  EXPECT_EQ(book.ColdPubOf(f.did()), "");
  EXPECT_EQ(n.account->valueReads, 2);

  EXPECT_EQ(book.requireAddressable(f.did()).error().text(),
            "личное приглашение: холодный ключ " + f.did() +
                " узлу не встречался — от него не было события с доказательством владения");
  EXPECT_EQ(book.requireAddressable(b.did()).value(), coldOf(b));
}

TEST(HotPubOf, LatestActiveSeatAcrossChats) {
  chatNode n;
  kitMember p = newMember("P");
  const std::string k1 = newMember("k1").hotPub(), k2 = newMember("k2").hotPub();
  auto seat = [&](const std::string& chat, int64_t joinedMS, int64_t at, const std::string& key,
                  bool active) {
    storage::Chat c;
    c.ID = chat;
    c.JoinedAt = storage::FromUnixMilli(joinedMS);
    ASSERT_TRUE(n.store->UpsertChat(c).ok());
    storage::Introduction s;
    s.ChatID = chat;
    s.DID = p.did();
    s.HotPub = key;
    s.IsActive = active;
    s.IntroducedAt = storage::FromUnixMicro(at);
    ASSERT_TRUE(n.store->UpsertIntroduction(s).ok());
  };
  EXPECT_EQ(hotPubOf(n.store.store(), p.did()), "");
  seat("c:1", 1, 100, k1, true);
  seat("c:2", 2, 200, k2, false);
  EXPECT_EQ(hotPubOf(n.store.store(), p.did()), k1);  // the later seat is not active
  seat("c:2", 2, 200, k2, true);
  EXPECT_EQ(hotPubOf(n.store.store(), p.did()), k2);
  seat("c:2", 2, 100, k2, true);
  EXPECT_EQ(hotPubOf(n.store.store(), p.did()), k1);  // a tie: the first chat
  EXPECT_EQ(hotPubOf(n.store.store(), ""), "");
}

TEST(HotKeyPending, OnlyASeatKeyTheNodeLacks) {
  chatNode n;
  const std::string chat = "c:1";
  EXPECT_FALSE(n.node->hotKeyPending(chat));
  storage::Introduction s;
  s.ChatID = chat;
  s.DID = n.self.did();
  s.IsActive = true;
  for (const auto& [key, pending] : {std::pair<std::string, bool>{"", false},
                                     {n.self.hotPub(), false},
                                     {newMember("x").hotPub(), true}}) {
    s.HotPub = key;
    VOX_ASSERT_OK(n.store->UpsertIntroduction(s));
    EXPECT_EQ(n.node->hotKeyPending(chat), pending) << key;
  }
}

}  // namespace
}  // namespace vox::engine
