// Two member nodes on the loopback network with the real reconciler: what A
// writes reaches B through the write window, and what B missed comes back
// with history sync.
#include <gtest/gtest.h>

#include "engine/chats/invites.h"
#include "engine/chats/join.h"
#include "engine/collections/testing_collections.h"

namespace vox::engine {
namespace {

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

  auto write = [&](const std::string& key, const std::string& o) {
    json::Value ptr = parsed(R"({"y":"chat","i":"c"})");
    json::Value state = json::Value::MakeObject();
    state.Set("o", o);
    auto id = a.node->ports().collections->WriteState(chat, owner, "x.notes", key, ptr, state);
    EXPECT_TRUE(id.ok()) << id.error().text();
  };
  const size_t sentBefore = a.net->sent().size();
  write("k1", "1");
  write("k2", "1");
  write("k1", "2");  // replaces the first k1 in the window
  write("k3", "1");
  a.coll->FlushCollectionWrites();
  EXPECT_EQ(a.net->sent().size() - sentBefore, 3u);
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

}  // namespace
}  // namespace vox::engine
