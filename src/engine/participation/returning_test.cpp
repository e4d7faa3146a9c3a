#include "engine/participation/returning.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/test_ok.h"
#include "crypto/crypto.h"
#include "engine/chats/create.h"
#include "engine/participation/participation.h"
#include "engine/participation/testing_participation.h"

namespace vox::engine {
namespace VOX_FILE_LOCAL {

using namespace testing;

// code and reason of a refusal; "" for none.
std::pair<std::string, std::string> refusalOf(const Error& err) {
  if (err.ok()) return {"", ""};
  const ReturnRefusal* r = IsReturnRefusal(err);
  if (r == nullptr) return {"?", err.text()};
  return {r->Code(), r->Reason()};
}

int64_t ownLeaveMicros(partNode& n, const std::string& chat) {
  return storage::UnixMicro(n.store->GetIntroduction(chat, n.self.did()).value()->LeftAt);
}

TEST(Return, RefusalsInOrder) {
  auto hub = std::make_shared<LoopbackHub>();
  partNode a("A", hub);
  auto chat = createChat(*a, "default", "k", "k", "group", "basic", "open", "");
  VOX_ASSERT_OK(chat);
  const std::pair<std::string, std::string> notWaiting{"not-left", "чат не в неделе ожидания"};
  EXPECT_EQ(refusalOf(ReturnCheck(*a, *chat)), notWaiting);

  // "leaving" while the own seat is still active: not ended by a leave.
  const int64_t now = a.clock->load();
  VOX_ASSERT_OK(a.store->SetParticipation(*chat, {"leaving", now, now}));
  EXPECT_EQ(refusalOf(ReturnCheck(*a, *chat)),
            (std::pair<std::string, std::string>{"not-left", "место снято не своим выходом"}));
  VOX_ASSERT_OK(a.store->SetParticipation(*chat, {"member", now, 0}));

  VOX_ASSERT_OK(Leave(*a, *chat));
  const int64_t left = ownLeaveMicros(a, *chat);
  const std::string mark = "keys:epoch-at:" + *chat;
  // An epoch applied one microsecond after the leave refuses; one at the
  // leave itself does not.
  VOX_ASSERT_OK(a.store->SetConfig(mark, std::to_string(left + 1)));
  EXPECT_EQ(refusalOf(ReturnCheck(*a, *chat)),
            (std::pair<std::string, std::string>{"key-rotated",
                                                 "после выхода выпущена новая эпоха ключа"}));
  VOX_ASSERT_OK(a.store->SetConfig(mark, std::to_string(left)));
  VOX_EXPECT_OK(ReturnCheck(*a, *chat));
  EXPECT_EQ(ReturnCheck(*a, *chat).ok(), true);

  // A refused return publishes nothing.
  VOX_ASSERT_OK(a.store->SetConfig(mark, std::to_string(left + 1)));
  const auto before = a.loggedTypes(*chat);
  Error refused = Return(*a, *chat);
  EXPECT_EQ(refused.text(),
            "возврат в чат: key-rotated (после выхода выпущена новая эпоха ключа)");
  EXPECT_EQ(a.loggedTypes(*chat), before);

  // "departed" is past the week.
  VOX_ASSERT_OK(a.store->SetParticipation(*chat, {"departed", now, now}));
  EXPECT_EQ(refusalOf(ReturnCheck(*a, *chat)), notWaiting);
}

TEST(Return, UnencryptedChatNeedsNoKey) {
  auto hub = std::make_shared<LoopbackHub>();
  partNode a("A", hub);
  auto chat = createChat(*a, "default", "Вести", "news", "channel", "none", "open", "");
  VOX_ASSERT_OK(chat);
  VOX_ASSERT_OK(Leave(*a, *chat));
  ASSERT_EQ(a.node->Participation(*chat), "leaving");
  EXPECT_FALSE(a.node->keys().MetaKey(*chat).has_value());
  VOX_EXPECT_OK(ReturnCheck(*a, *chat));
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  VOX_EXPECT_OK(Return(*a, *chat));
  EXPECT_EQ(a.node->Participation(*chat), "member");
}

// The re-issue mark follows a logged "J" only: a join that could not go
// out (the own seat names a hot key this node lacks) leaves it unwritten,
// so the next resumption tries again.
TEST(Return, ReissueMarkOnlyAfterTheJoinWentOut) {
  auto hub = std::make_shared<LoopbackHub>();
  partNode a("A", hub);
  auto chat = createChat(*a, "default", "k", "k", "group", "basic", "open", "");
  VOX_ASSERT_OK(chat);
  a.node->aging().noteHistoryCaughtUp(*chat);
  // A new hot key the chat holds no proof of.
  const auto fresh = crypto::GenerateP256KeyPair().value();
  a.node->updateIdentity([&](identity::Identity& id) {
    id.HotHistory.push_back(id.HotKey);
    id.HotKey = {fresh.priv, fresh.pub};
  });
  // The seat names a key the node does not hold.
  auto seat = a.store->GetIntroduction(*chat, a.self.did()).value().value();
  seat.HotPub = crypto::GenerateP256KeyPair().value().pub;
  VOX_ASSERT_OK(a.store->UpsertIntroduction(seat));
  const auto before = a.loggedTypes(*chat);

  EXPECT_FALSE(ReissueJoinProof(*a, *chat).ok());
  EXPECT_EQ(a.cfg(joinReissuedKey(*chat)), "");
  EXPECT_EQ(a.loggedTypes(*chat), before);

  // Back on the proven key: the mark is written with no join at all.
  const identity::Identity original = a.self.id;
  a.node->updateIdentity([&](identity::Identity& id) { id = original; });
  VOX_ASSERT_OK(ReissueJoinProof(*a, *chat));
  EXPECT_EQ(a.cfg(joinReissuedKey(*chat)), "1");
  EXPECT_EQ(a.loggedTypes(*chat), before);
}

TEST(Return, ReissueWaitsForHistory) {
  auto hub = std::make_shared<LoopbackHub>();
  partNode a("A", hub);
  auto chat = createChat(*a, "default", "k", "k", "group", "basic", "open", "");
  VOX_ASSERT_OK(chat);
  const auto fresh = crypto::GenerateP256KeyPair().value();
  a.node->updateIdentity([&](identity::Identity& id) {
    id.HotHistory.push_back(id.HotKey);
    id.HotKey = {fresh.priv, fresh.pub};
  });
  const auto before = a.loggedTypes(*chat);
  VOX_ASSERT_OK(ReissueJoinProof(*a, *chat));
  EXPECT_EQ(a.cfg(joinReissuedKey(*chat)), "");
  EXPECT_EQ(a.loggedTypes(*chat), before);
}

}  // namespace
}  // namespace vox::engine
