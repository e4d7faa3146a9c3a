// Two nodes on the loopback network: the read models of one chat agree on
// the node that reads its projection and on the one that folds its journal.
#include <gtest/gtest.h>

#include "base/test_ok.h"
#include "engine/chats/create.h"
#include "engine/chats/invites.h"
#include "engine/chats/join.h"
#include "engine/chats/testing_chats.h"

namespace vox::engine {
namespace VOX_FILE_LOCAL {

using namespace testing;

// The chat is driven only through the nodes' public calls, and events cross between them
// asynchronously, so each step that depends on the other node's data polls with eventually.
TEST(ReadModelsTwoNodes, ReactionsReceiptsMembersAndTitlesAgree) {
  auto hub = std::make_shared<LoopbackHub>();
  chatNode a{"A"}, b{"B"};
  auto netA = hub->Join(), netB = hub->Join();
  a.node->AttachTransport(netA);
  b.node->AttachTransport(netB);
  netA->Authorise();
  netB->Authorise();

  auto chat = createChat(*a, "default", "Общий", "", "group", "basic", "open", "");
  VOX_ASSERT_OK(chat);
  auto link = CreateInvite(*a, *chat, "https://vox.example", KeySharingGrant{"invite", true});
  VOX_ASSERT_OK(link);
  VOX_ASSERT_OK(JoinByInvite(*b, *link));
  // Nothing is published until A itself counts both members, so the join has reached the inviting
  // side.
  ASSERT_TRUE(eventually([&] {
    auto ma = a.node->Members(*chat);
    return ma.ok() && ma->size() == 2;
  }));

  // B posts, reacts to its message and A's, takes one back and receipts.
  json::Value f = json::Value::MakeObject();
  f.Set("m", "от A");
  auto fromA = a.node->Publish(*chat, "M", f);
  VOX_ASSERT_OK(fromA);
  f.Set("m", "от B");
  auto fromB = b.node->Publish(*chat, "M", f);
  VOX_ASSERT_OK(fromB);
  // B reacts to A's message and receipts it below, so the test first waits until B has it marked
  // as delivered.
  ASSERT_TRUE(eventually([&] {
    auto d = b.store->IsEnvelopeDelivered(*chat, fromA->ID);
    return d.ok() && *d;
  }));
  VOX_ASSERT_OK(b.node->React(*chat, fromA->ID, "👍"));
  VOX_ASSERT_OK(b.node->React(*chat, fromB->ID, "🔥"));
  VOX_ASSERT_OK(b.node->Unreact(*chat, fromB->ID, "🔥"));
  VOX_ASSERT_OK(a.node->React(*chat, fromB->ID, "🙂"));
  VOX_ASSERT_OK(b.node->SendReceipts(*chat, {fromA->ID}));
  // A names its own message as well, in the same envelope as B's. That makes three receipt rows in
  // the end: one from B and two from A.
  VOX_ASSERT_OK(a.node->SendReceipts(*chat, {fromB->ID, fromA->ID}));
  // Receipted already: nothing more goes out.
  VOX_ASSERT_OK(b.node->SendReceipts(*chat, {fromA->ID}));

  std::vector<ReactionRow> ra, rb;
  std::vector<ReceiptRow> qa, qb;
  // Sizes are checked along with equality, because two nodes that both lack the last events would
  // also agree. Two reactions are due, since B's 🔥 was taken back. The last good reads are kept
  // outside for the failure text and the checks after it.
  const bool same = eventually([&] {
    auto x = a.node->ReactionsWindow(*chat, 50, "", 0, "");
    auto y = b.node->ReactionsWindow(*chat, 50, "", 0, "");
    auto u = a.node->ReceiptsWindow(*chat, 50, "", 0, "");
    auto v = b.node->ReceiptsWindow(*chat, 50, "", 0, "");
    if (!x.ok() || !y.ok() || !u.ok() || !v.ok()) return false;
    ra = *x, rb = *y, qa = *u, qb = *v;
    return ra.size() == 2 && ra == rb && qa.size() == 3 && qa == qb;
  });
  ASSERT_TRUE(same) << "reactions " << ra.size() << "/" << rb.size() << ", receipts " << qa.size()
                    << "/" << qb.size();
  // Rows run by event time, and B reacted before A did, so B's 👍 on A's message comes first.
  EXPECT_EQ(ra[0].MessageID, fromA->ID);
  EXPECT_EQ(ra[0].SenderName, "B");
  EXPECT_EQ(ra[1].Emoji, "🙂");
  EXPECT_EQ(ra[1].SenderName, "A");
  // Envelopes are counted here, not rows: one from each node. A third would mean B's repeated call
  // was published.
  EXPECT_EQ(b.store->ListRawEnvelopesOfTypes(*chat, {"RR"})->size(), 2u);

  auto pa = a.node->MembershipPeriods(*chat);
  auto pb = b.node->MembershipPeriods(*chat);
  VOX_ASSERT_OK(pa);
  VOX_ASSERT_OK(pb);
  ASSERT_EQ(pa->size(), 2u);
  ASSERT_EQ(pb->size(), 2u);
  // The elements are pointers, so both sides are dereferenced to compare the periods themselves
  // rather than addresses, which differ between nodes.
  for (size_t i = 0; i < pa->size(); ++i) EXPECT_EQ(*(*pa)[i], *(*pb)[i]);
  EXPECT_EQ(a.node->displayTitle(*chat), "Общий");
  EXPECT_EQ(b.node->displayTitle(*chat), "Общий");
}

}  // namespace
}  // namespace vox::engine
