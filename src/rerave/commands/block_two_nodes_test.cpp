// Blocking over the facade while two nodes talk: the Server's node (A)
// blocks B through "block.add" from a client, B's later content stays out of
// every chat of A while B's leave gets in, the "blocked" view lists B, and
// "block.remove" takes B off it. Refusals change nothing.
#include <gtest/gtest.h>

#include "engine/chats/testing_chats.h"
#include "engine/participation/participation.h"
#include "engine/safety/blocking.h"
#include "rerave/conn/testing_facade.h"
#include "rerave/testing_loopback.h"

namespace vox::rerave::testing {
namespace VOX_FILE_LOCAL {

using engine::testing::eventually;

std::string text(const json::Value& v) { return json::Marshal(v).value(); }

class BlockTwoNodesTest : public OpenNodeTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(openNode("Анна", pair.fleet));
    ASSERT_FALSE(srv->storageChatID().empty()) << "blocks live in the storage chat";
    ASSERT_NO_FATAL_FAILURE(pair.shareChat(*node, *b, "Общий", &chat));
    ASSERT_TRUE(eventually([&] { return seatedAtA(); })) << "A never seated B";
  }
  bool seatedAtA() {
    auto seat = srv->nodeStore()->GetIntroduction(chat, b.self.did());
    return seat.ok() && seat->has_value() && (*seat)->IsActive;
  }
  bool loggedAtA(const std::string& id) {
    auto has = srv->nodeStore()->HasRawEnvelope(chat, id);
    return has.ok() && *has;
  }
  // B's envelopes of the type in any chat of A.
  std::vector<std::string> fromBAtA(const std::string& type) {
    std::vector<std::string> out;
    auto store = srv->nodeStore();
    const auto chats = store->ListChats().value();
    for (const auto& c : chats) {
      const auto logged = store->ListRawEnvelopes(c.ID).value();
      for (const auto& raw : logged) {
        if (raw.Sender == b.self.did() && raw.EventType == type) out.push_back(raw.EnvelopeID);
      }
    }
    return out;
  }
  // The rows of the "blocked" view drawn whole for a fresh watch.
  json::Array blockedRows() {
    const int64_t tag = ++watches;
    client->SendSealed(json::Parse(R"({"watch":"blocked","tag":)" + std::to_string(tag) + "}").value());
    json::Array rows;
    for (int i = 0; i < 20; ++i) {
      auto f = client->Next(std::chrono::seconds(20));
      if (!f.ok()) {
        ADD_FAILURE() << "no blocked view: " << f.error().text();
        break;
      }
      const json::Value* v = f->Find("view");
      if (v == nullptr || v->AsInt64().value_or(-1) != tag) continue;
      rows = f->Get("state").Get("blocked").array();
      break;
    }
    client->SendSealed(json::Parse(R"({"unwatch":)" + std::to_string(tag) + "}").value());
    return rows;
  }

  loopbackPair pair;
  engine::testing::chatNode b{"Борис"};
  std::string chat;
  int64_t watches = 0;
};

TEST_F(BlockTwoNodesTest, BlockAddKeepsThePersonsContentOutAndBlockRemoveLiftsIt) {
  const std::string first = b.node->SendWith(chat, "до блока", "", "", "").value();
  ASSERT_TRUE(eventually([&] { return loggedAtA(first); }));
  // B's reaction needs the chat's genesis, which A serves no longer once it
  // blocks B.
  ASSERT_TRUE(eventually([&] { return !b.cfg("membership:creator:" + chat).empty(); }));

  EXPECT_TRUE(blockedRows().empty());

  json::Value args = json::Value::MakeObject();
  args.Set("did", b.self.did());
  auto added = client->Do("block.add", args);
  ASSERT_TRUE(added.ok()) << added.error().text();
  ASSERT_TRUE(added->Find("ok")) << text(*added);
  const json::Array rows = blockedRows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].GetString("did"), b.self.did());

  const std::string later = b.node->SendWith(chat, "после блока", "", "", "").value();
  VOX_ASSERT_OK(b.node->React(chat, first, "👍"));
  VOX_ASSERT_OK(engine::Leave(*b.node, chat));
  // The leave travels behind the message and the reaction on the chat's
  // ordered lane: once it applied, both were seen and dropped.
  ASSERT_TRUE(eventually([&] { return !seatedAtA(); })) << "B's leave never reached A";
  EXPECT_FALSE(loggedAtA(later));
  EXPECT_EQ(fromBAtA("M"), std::vector<std::string>{first});
  EXPECT_TRUE(fromBAtA("RC").empty());
  EXPECT_EQ(fromBAtA("L").size(), 1u);

  auto removed = client->Do("block.remove", args);
  ASSERT_TRUE(removed.ok()) << removed.error().text();
  ASSERT_TRUE(removed->Find("ok")) << text(*removed);
  EXPECT_TRUE(blockedRows().empty());
  EXPECT_FALSE(engine::IsPersonBlocked(*node, b.self.did()));
}

TEST_F(BlockTwoNodesTest, RefusedBlockCommandsChangeNothing) {
  struct refusal {
    std::string frame, code, message;
  } cases[] = {
      {R"({"did":"D","chat":"C"})", "bad_request", "block.add: chat и did вместе — непонятно, что блокировать"},
      {R"({})", "bad_request", "block.add: нужен chat или did"},
      {R"({"did":"D","chat":"C"})", "bad_request", "block.remove: chat и did вместе — непонятно, что снимать"},
      {R"({})", "bad_request", "block.remove: нужен chat или did"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    std::string frame = c.frame;
    if (auto at = frame.find("\"D\""); at != std::string::npos) frame.replace(at, 3, "\"" + b.self.did() + "\"");
    if (auto at = frame.find("\"C\""); at != std::string::npos) frame.replace(at, 3, "\"" + chat + "\"");
    const std::string name = c.message.substr(0, c.message.find(':'));
    auto r = client->Do(name, json::Parse(frame).value());
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(codeOf(*r), c.code) << text(*r);
    EXPECT_EQ(messageOf(*r), c.message) << text(*r);
    EXPECT_FALSE(engine::IsPersonBlocked(*node, b.self.did()));
    EXPECT_FALSE(engine::IsBlocked(*node, chat));
    EXPECT_TRUE(seatedAtA());
  }
}

}  // namespace
}  // namespace vox::rerave::testing
