// The facade hands the node its mailbox key and the keeper lobby, and
// draws the node's card and knocks, with no parts given: the real steps
// are the default.
#include <gtest/gtest.h>

#include "base/test_ok.h"
#include "engine/knocks/knocks.h"
#include "rerave/testing_server.h"
#include "rerave/views/side_views.h"
#include "rerave/views/view_builders.h"

namespace vox::rerave::testing {
namespace VOX_FILE_LOCAL {

TEST_F(ServerTest, TheNodesKnockSideIsTheDefault) {
  auto s = initialised();
  ASSERT_TRUE(s);
  auto node = s->Node();
  ASSERT_TRUE(node);

  const BuddyLobby lobby{"__vx:knock:1", "did:lobby", "cold", "hot", "proof", "mb-lobby"};
  s->SetBuddyLobby(lobby);
  engine::knockDesk* desk = engine::deskOf(*node);
  ASSERT_NE(desk, nullptr);
  auto [held, known] = desk->BuddyLobbyCard();
  EXPECT_TRUE(known);
  EXPECT_EQ(held.MailboxPublicKey, "mb-lobby");

  desk->SetMailboxPublicKey("mb-test");
  json::Value card = s->profileState().Get("card");
  EXPECT_EQ(card.GetString("did"), node->DID());
  EXPECT_EQ(card.GetString("mailboxPublicKey"), "mb-test");

  engine::PendingKnock k;
  k.ID = "knock-1";
  k.From = "did:a";
  k.At = Time::FromUnixNano(1'000'000'000);
  VOX_ASSERT_OK(desk->rememberKnock(k));
  ASSERT_TRUE(hasViewBuilder("knocks"));
  subscription sub;
  sub.view = "knocks";
  auto state = sideViewBuilder("knocks")(*s, *node, sub);
  VOX_ASSERT_OK(state);
  EXPECT_EQ(json::Marshal(*state).value(),
            R"({"knocks":[{"id":"knock-1","from":{"id":"did:a","name":""},"at":"1970-01-01T00:00:01Z"}]})");
  s->Close();
}

}  // namespace
}  // namespace vox::rerave::testing
