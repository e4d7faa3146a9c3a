// Three nodes on the loopback network with real crypto and the real
// pipeline: an administrator removes a member and pays the rotation the
// removal owes; the remaining member follows the new epoch, the removed
// one cannot; a member who left cannot come back past a newer epoch.
#include <gtest/gtest.h>

#include <thread>

#include "base/test_ok.h"
#include "engine/chats/create.h"
#include "engine/chats/invites.h"
#include "engine/chats/join.h"
#include "engine/participation/participation.h"
#include "engine/participation/returning.h"
#include "engine/participation/testing_participation.h"
#include "engine/rotation/debt.h"
#include "engine/rotation/key_rotate.h"

namespace vox::engine {
namespace {

using namespace testing;

int activeSeats(partNode& n, const std::string& chat) {
  int count = 0;
  const auto seats = n.store->ListIntroductions(chat).value();
  for (const auto& s : seats) count += s.IsActive ? 1 : 0;
  return count;
}

storage::RawEnvelope newestOf(partNode& n, const std::string& chat, const std::string& type) {
  const auto raws = n.store->ListRawEnvelopesOfTypes(chat, {type}).value();
  EXPECT_FALSE(raws.empty());
  storage::RawEnvelope r = raws.empty() ? storage::RawEnvelope{} : raws.back();
  r.Origin = "recv";
  return r;
}

TEST(ThreeNodes, RemovalRotatesAndShutsTheRemovedMemberOut) {
  auto hub = std::make_shared<LoopbackHub>();
  partNode a("A", hub, true), b("B", hub, true), c("C", hub, true);
  auto chat = createChat(*a, "default", "Трое", "three", "group", "basic", "open", "");
  VOX_ASSERT_OK(chat);
  const KeySharingGrant grant{"invite", true};
  VOX_ASSERT_OK(JoinByInvite(*b, CreateInvite(*a, *chat, "https://vox.example", grant).value()));
  VOX_ASSERT_OK(JoinByInvite(*c, CreateInvite(*a, *chat, "https://vox.example", grant).value()));
  ASSERT_TRUE(eventually([&] {
    return activeSeats(a, *chat) == 3 && activeSeats(b, *chat) == 3 && activeSeats(c, *chat) == 3;
  })) << activeSeats(a, *chat) << " " << activeSeats(b, *chat) << " " << activeSeats(c, *chat);
  EXPECT_TRUE(CanRemove(*a, *chat, c.self.did()));
  EXPECT_FALSE(CanRemove(*b, *chat, c.self.did()));

  // The removal applied on A leaves the debt; the follow-up pays it at once.
  VOX_ASSERT_OK(RemoveMember(*a, *chat, c.self.did()));
  const int64_t version = CurrentKeyVersion(*a, *chat).value();
  EXPECT_GT(version, 1);
  EXPECT_EQ(a.cfg(rotationDueKey(*chat)), "");
  EXPECT_EQ(KeyRotationState(*a, *chat), kRotated);

  // B takes the new epoch and reads A's next message.
  ASSERT_TRUE(eventually([&] { return CurrentKeyVersion(*b, *chat).value() == version; }));
  json::Value m = json::Value::MakeObject();
  m.Set("m", "после исключения");
  auto sent = a.node->Publish(*chat, "M", m);
  VOX_ASSERT_OK(sent);
  ASSERT_TRUE(eventually([&] {
    auto d = b.store->IsEnvelopeDelivered(sent->ID);
    return d.ok() && *d;
  }));
  auto onB = b.node->engine().decoder().Decode(b.store->RawEnvelopeByID(sent->ID).value().value());
  VOX_ASSERT_OK(onB);
  EXPECT_EQ(onB->Text, "после исключения");

  // C still opens the rotation's metadata, but not the new keys in it, and
  // not A's next message at all. Being removed does not move C's own state.
  auto ck = c.node->engine().decoder().Decode(newestOf(a, *chat, "CK"));
  VOX_ASSERT_OK(ck);
  EXPECT_EQ(ck->Type, "CK");
  EXPECT_FALSE(ck->Content.has_value() && ck->Content->Find("ke") != nullptr);
  EXPECT_FALSE(c.node->engine().decoder().Decode(newestOf(a, *chat, "M")).ok());
  EXPECT_EQ(CurrentKeyVersion(*c, *chat).value(), 1);
  EXPECT_EQ(c.node->Participation(*chat), "member");

  for (partNode* n : {&a, &b, &c}) {
    SCOPED_TRACE(n->self.id.Name);
    EXPECT_TRUE(eventually([&] { return KeyRotationState(**n, *chat) == kRotated; }));
  }

  // B leaves and comes back inside the week.
  VOX_ASSERT_OK(Leave(*b, *chat));
  EXPECT_EQ(b.node->Participation(*chat), "leaving");
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  VOX_ASSERT_OK(Return(*b, *chat));
  EXPECT_EQ(b.node->Participation(*chat), "member");
  ASSERT_TRUE(eventually([&] { return activeSeats(a, *chat) == 2; }));

  // After a rotation later than B's next leave, the way back is closed.
  VOX_ASSERT_OK(Leave(*b, *chat));
  ASSERT_TRUE(eventually([&] { return activeSeats(a, *chat) == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  VOX_ASSERT_OK(RotateChatKey(*a, *chat, ""));
  const std::string mark = "keys:epoch-at:" + *chat;
  const int64_t leftAt =
      storage::UnixMicro(b.store->GetIntroduction(*chat, b.self.did()).value()->LeftAt);
  ASSERT_TRUE(eventually([&] {
    const std::string v = b.cfg(mark);
    return !v.empty() && std::stoll(v) > leftAt;
  }));
  const Error check = ReturnCheck(*b, *chat);
  const ReturnRefusal* refused = IsReturnRefusal(check);
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(refused->Code(), "key-rotated");
  EXPECT_FALSE(Return(*b, *chat).ok());
  EXPECT_EQ(b.node->Participation(*chat), "leaving");
}

}  // namespace
}  // namespace vox::engine
