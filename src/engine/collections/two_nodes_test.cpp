// Two member nodes on the loopback network with the real reconciler: what A
// writes reaches B through the write window, and what B missed comes back
// with history sync.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

#include "engine/account/testing_account.h"
#include "engine/chats/invites.h"
#include "engine/chats/join.h"
#include "engine/collections/testing_collections.h"
#include "engine/membership/membership.h"
#include "protocol/envelope.h"

namespace vox::engine {
namespace VOX_FILE_LOCAL {

using namespace testing;

std::map<std::string, std::string> valueMap(collNode& n, const std::string& owner) {
  std::map<std::string, std::string> out;
  for (const auto& v : n.values(owner, "x.notes")) out[v.Key] = v.State;
  return out;
}

// A creates a group chat and B joins it through A's invite.
void joinChat(collNode& a, collNode& b) {
  a.net->Authorise();
  b.net->Authorise();
  a.createChat("group", "basic");
  b.chat = a.chat;
  auto link = CreateInvite(*a.node, a.chat, "https://vox.example", {"invite", true});
  VOX_ASSERT_OK(link);
  VOX_ASSERT_OK(JoinByInvite(*b.node, *link));
  ASSERT_TRUE(eventually([&] {
    auto s = a.store->GetIntroduction(a.chat, b.self.did());
    return s.ok() && s->has_value() && (*s)->IsActive;
  }));
}

TEST(CollectionsTwoNodes, WritesArriveAndSyncRepairsWhatWasMissed) {
  auto hub = std::make_shared<LoopbackHub>();
  collNode a("A", hub, false), b("B", hub, false);
  ASSERT_NO_FATAL_FAILURE(joinChat(a, b));
  const std::string chat = a.chat;
  const std::string owner = a.self.did();

  json::Value decl = json::Value::MakeObject();
  decl.Set("co", owner);
  decl.Set("cc", "x.notes");
  decl.Set("cd", collections::DescriptionJSON(notesDesc()));
  VOX_ASSERT_OK(a.node->Publish(chat, "SC", decl));
  ASSERT_TRUE(eventually([&] {
    auto f = collectionFold(b.store.store(), chat, owner, "x.notes");
    return f.ok() && f->Exists;
  }));

  auto write = [&](const std::string& key, const std::string& o) -> std::string {
    json::Value ptr = parsed(R"({"y":"chat","i":"c"})");
    json::Value state = json::Value::MakeObject();
    state.Set("o", o);
    auto id = a.node->ports().collections->WriteState(chat, owner, "x.notes", key, ptr, state);
    EXPECT_TRUE(id.ok()) << id.error().text();
    return id.ok() ? *id : "";
  };
  const size_t sentBefore = a.net->sent().size();
  const std::string k1 = write("k1", "1");
  const std::set<std::string> kept{write("k2", "1"),
                                   write("k1", "2"),  // replaces the first k1 in the window
                                   write("k3", "1")};
  a.coll->FlushCollectionWrites();
  // Only the records count: the node's own sync frames may go out meanwhile.
  std::set<std::string> records;
  const auto sent = a.net->sent();
  for (size_t i = sentBefore; i < sent.size(); ++i) {
    auto env = protocol::UnmarshalEnvelope(sent[i]);
    if (env.ok() && (kept.count(env->ID) || env->ID == k1)) records.insert(env->ID);
  }
  EXPECT_EQ(records, kept);
  EXPECT_TRUE(eventually([&] { return valueMap(b, owner) == valueMap(a, owner); }));
  EXPECT_EQ(valueMap(b, owner).at("k1"), R"({"o":"2"})");

  // The next batch never reaches B: the network drops B's copies.
  VOX_ASSERT_OK(b.net->Unsubscribe(chat));
  write("k2", "2");
  write("k4", "1");
  a.coll->FlushCollectionWrites();
  EXPECT_NE(valueMap(b, owner), valueMap(a, owner));
  VOX_ASSERT_OK(b.net->Subscribe(chat));
  EXPECT_TRUE(eventually([&] {
    if (valueMap(b, owner) == valueMap(a, owner)) return true;
    if (Reconciler* r = a.node->reconciler()) r->Announce(chat).Ignore();
    if (Reconciler* r = b.node->reconciler()) r->Announce(chat).Ignore();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return false;
  }));
  EXPECT_EQ(a.coll->StateAnnounce(chat), b.coll->StateAnnounce(chat));
  EXPECT_FALSE(a.coll->StateAnnounce(chat).empty());
}

// Two devices of one account: B was away while A set 20,000 read marks,
// so history sync alone brings them, 500 records an answer, each answer
// asking for the next batch. The catch-up is waited for as long as it
// moves: under a sanitizer on a loaded machine it took over ten minutes
// (a batch answered late waits for the next listing), so what fails is a
// catch-up that brings no record for kStall.
TEST(CollectionsTwoDevices, TwentyThousandReadMarksCatchUpThroughHistorySync) {
  constexpr int kMarks = 20000;
  constexpr auto kStall = std::chrono::minutes(3);
  accountPair p;
  ASSERT_FALSE(p.storage.empty());
  const std::string chat = p.storage;
  const std::string owner = p.person.did();
  auto readCount = [&](accountDevice& d) {
    auto v = d.store->CollectionValues(chat, owner, "read");
    return v.ok() ? v->size() : size_t{0};
  };

  // B holds the chat's keys and its genesis before it goes away, or
  // nothing it is given later opens: its records would wait in quarantine
  // for the chat's class until history sync brought the genesis.
  ASSERT_TRUE(eventually([&] {
    auto mode = p.b.store->GetConfig(genesisModeKey(chat));
    if (!mode.ok() || !mode->has_value()) return false;
    for (const char* stream : {"meta", "content"}) {
      auto held = p.a.store->ListChatKeys(chat, stream);
      auto got = p.b.store->ListChatKeys(chat, stream);
      if (!held.ok() || !got.ok() || held->empty() || got->size() != held->size()) return false;
    }
    return true;
  }));
  VOX_ASSERT_OK(p.b.net->Unsubscribe(chat));
  for (int i = 0; i < kMarks; ++i) {
    json::Value ptr = json::Value::MakeObject();
    ptr.Set("y", "chat");
    ptr.Set("i", "default:chat:" + std::to_string(i));
    json::Value state = json::Value::MakeObject();
    state.Set("t", int64_t{1000} + i);
    auto id = p.a.node->ports().collections->WriteState(
        chat, owner, "read", "chat:default:chat:" + std::to_string(i), ptr, state);
    ASSERT_TRUE(id.ok()) << id.error().text();
  }
  p.a.flush();
  ASSERT_EQ(readCount(p.a), static_cast<size_t>(kMarks));
  ASSERT_EQ(readCount(p.b), 0u);

  VOX_ASSERT_OK(p.b.net->Subscribe(chat));
  size_t brought = 0;
  auto moved = std::chrono::steady_clock::now();
  while (brought < static_cast<size_t>(kMarks) &&
         std::chrono::steady_clock::now() - moved < kStall) {
    // An announce now and then starts (or restarts) the asking; the
    // answers carry it on.
    if (Reconciler* r = p.b.node->reconciler()) r->Announce(chat).Ignore();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    if (const size_t now = readCount(p.b); now > brought) {
      brought = now;
      moved = std::chrono::steady_clock::now();
    }
  }
  ASSERT_EQ(readCount(p.b), static_cast<size_t>(kMarks));
  EXPECT_EQ(p.b.valueOf("read", "chat:default:chat:19999"), R"({"t":20999})");
  EXPECT_EQ(p.a.collections().StateAnnounce(chat), p.b.collections().StateAnnounce(chat));
}

}  // namespace
}  // namespace vox::engine
