// A person who joins after the chat's key was rotated holds only the
// newest epoch from the link, while the chat's start and early members are
// sealed under the first one: the newcomer must still reach them.
#include <gtest/gtest.h>

#include "base/test_ok.h"
#include "engine/chats/create.h"
#include "engine/chats/invites.h"
#include "engine/chats/join.h"
#include "engine/participation/testing_participation.h"
#include "engine/rotation/key_rotate.h"

namespace vox::engine {
namespace VOX_FILE_LOCAL {

using namespace testing;

// Counts the rows with IsActive set, so a seat that has ended does not count even while its row is
// still listed.
int activeSeats(partNode& n, const std::string& chat) {
  int count = 0;
  const auto seats = n.store->ListIntroductions(chat).value();
  for (const auto& s : seats) count += s.IsActive ? 1 : 0;
  return count;
}

// The parameter is how many times the key is rotated before the newcomer joins.
class NewcomerAfterRotation : public ::testing::TestWithParam<int> {};

TEST_P(NewcomerAfterRotation, SeesTheMembersAndCanSend) {
  const int rotations = GetParam();
  auto hub = std::make_shared<LoopbackHub>();
  partNode a("A", hub, true), b("B", hub, true), d("D", hub, true);
  auto chat = createChat(*a, "default", "Поздние", "late", "group", "basic", "open", "");
  VOX_ASSERT_OK(chat);
  const KeySharingGrant grant{"invite", true};
  VOX_ASSERT_OK(JoinByInvite(*b, CreateInvite(*a, *chat, "https://vox.example", grant).value()));
  // A must hold B's seat before it rotates: each "CK" is wrapped for the seats A knows at that
  // moment, and B has to follow the new epochs below.
  ASSERT_TRUE(eventually([&] { return activeSeats(a, *chat) == 2 && activeSeats(b, *chat) == 2; }));
  json::Value early = json::Value::MakeObject();
  early.Set("m", "до ротации");
  VOX_ASSERT_OK(b.node->Publish(*chat, "M", early));
  for (int i = 0; i < rotations; ++i) {
    const int64_t before = CurrentKeyVersion(*a, *chat).value();
    // At an unmoved clock nextEpochVersion would give the previous version + 1, so the strict
    // growth checked below holds either way.
    a.advance(5);
    VOX_ASSERT_OK(RotateChatKey(*a, *chat, ""));
    ASSERT_GT(CurrentKeyVersion(*a, *chat).value(), before);
  }
  const int64_t version = CurrentKeyVersion(*a, *chat).value();
  ASSERT_TRUE(eventually([&] { return CurrentKeyVersion(*b, *chat).value() == version; }));

  VOX_ASSERT_OK(JoinByInvite(*d, CreateInvite(*a, *chat, "https://vox.example", grant).value()));
  EXPECT_TRUE(eventually([&] { return d.cfg("membership:genesis-mode:" + *chat) == "basic"; }));
  // The three seats are A, B and D. B joined under the first epoch, so D counts it only after
  // getting back to that history from the newest key.
  EXPECT_TRUE(eventually([&] { return activeSeats(d, *chat) == 3; })) << activeSeats(d, *chat);
  EXPECT_TRUE(eventually([&] { return activeSeats(a, *chat) == 3; })) << activeSeats(a, *chat);

  json::Value m = json::Value::MakeObject();
  m.Set("m", "новичок пишет");
  auto sent = d.node->Publish(*chat, "M", m);
  VOX_ASSERT_OK(sent);
  // A failed store read counts as not delivered yet, so the wait goes on instead of aborting.
  ASSERT_TRUE(eventually([&] { return a.store->IsEnvelopeDelivered(*chat, sent->ID).value_or(false); }));
  auto onA = a.node->engine().decoder().Decode(a.store->RawEnvelopeByID(*chat, sent->ID).value().value());
  VOX_ASSERT_OK(onA);
  EXPECT_EQ(onA->Text, "новичок пишет");
}

// One rotation leaves a single link back to the first epoch; three make D follow a chain, each
// "CK" holding only the epoch before it.
INSTANTIATE_TEST_SUITE_P(Rotations, NewcomerAfterRotation, ::testing::Values(1, 3));

}  // namespace
}  // namespace vox::engine
