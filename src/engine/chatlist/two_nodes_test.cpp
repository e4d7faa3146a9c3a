// Two nodes on the loopback network: what B does shows up in A's chat list
// and A's change stream.
#include <gtest/gtest.h>

#include "base/test_ok.h"
#include "engine/chats/create.h"
#include "engine/chats/invites.h"
#include "engine/chats/join.h"
#include "engine/chats/testing_chats.h"

namespace vox::engine {
namespace VOX_FILE_LOCAL {

using namespace testing;

// Node A creates an open "group.basic" chat and B joins by invite, then B sends a file message,
// its attachment and a reaction as three separate envelopes. They reach A in their own time, so
// the checks on arrival poll through eventually.
TEST(ChatListTwoNodes, BsMessageAndReactionReachAsListAndChangeStream) {
  auto hub = std::make_shared<LoopbackHub>();
  chatNode a{"A"}, b{"B"};
  auto netA = hub->Join(), netB = hub->Join();
  a.node->AttachTransport(netA);
  b.node->AttachTransport(netB);
  netA->Authorise();
  netB->Authorise();
  auto chat = createChat(*a, "default", "Общий", "", "group", "basic", "open", "");
  VOX_ASSERT_OK(chat);
  VOX_ASSERT_OK(JoinByInvite(*b, CreateInvite(*a, *chat, "https://vox.example", {"invite", true}).value()));
  // B's seat must be active in A's store first, so that what B posts next comes from a member A
  // already knows.
  ASSERT_TRUE(eventually([&] {
    auto s = a.store->GetIntroduction(*chat, b.self.did());
    return s.ok() && s->has_value() && (*s)->IsActive;
  }));
  // A read mark of 1 lies far below the time of a message sent now, so B's message still counts as
  // unread.
  VOX_ASSERT_OK(a.node->MarkRead(*chat, 1));
  // Taken before B posts, so UpdatesSince(head, 0) below starts just behind this point.
  int64_t head = a.store->LatestSeq().value();

  json::Value m = json::Value::MakeObject();
  // The text is empty on purpose: the list then has to take its last text from the file's name.
  m.Set("m", "");
  json::Value refs = json::Value::MakeArray();
  refs.Append("file-1");
  m.Set("fr", refs);
  auto sent = b.node->Publish(*chat, "M", m);
  VOX_ASSERT_OK(sent);
  json::Value fa = json::Value::MakeObject();
  json::Value file = json::Value::MakeObject();
  // The same id as in the message's "fr" array; this is what ties the attachment to the message.
  file.Set("id", "file-1");
  file.Set("name", "отчёт.pdf");
  file.Set("mime", "application/pdf");
  file.Set("size", 42);
  file.Set("chunkSize", 262144);
  json::Value chunks = json::Value::MakeArray();
  // A size of 42 fits into one chunk of 262144, hence a single entry.
  chunks.Append(std::string(64, 'a'));
  file.Set("chunks", chunks);  // the file's transfer keeps only files with chunks
  fa.Set("f", file);
  VOX_ASSERT_OK(b.node->Publish(*chat, "FA", fa));
  json::Value rc = json::Value::MakeObject();
  rc.Set("t", sent->ID);
  rc.Set("em", "👍");
  auto reacted = b.node->Publish(*chat, "RC", rc);
  VOX_ASSERT_OK(reacted);

  // A failed listing or a missing chat gives an empty ChatInfo, so a poll that comes too early
  // simply tries again.
  auto rowOf = [&](chatNode& n) {
    auto rows = n.node->Chats();
    ChatInfo out;
    if (!rows.ok()) return out;
    for (const auto& r : *rows) {
      if (r.ID == *chat) out = r;
    }
    return out;
  };
  ChatInfo row;
  // Both conditions are needed, because the message can be counted before its file arrives. The
  // row lives outside the lambda for the failure text and for LastTS below.
  EXPECT_TRUE(eventually([&] {
    row = rowOf(a);
    return row.Unread == 1 && row.LastText == "отчёт.pdf";
  })) << row.Unread << " " << row.LastText;
  EXPECT_EQ(row.Title, "Общий");
  EXPECT_EQ(row.LastAuthor, "B");

  // The list can show the file before B's reaction, sent after it, arrives.
  std::vector<Update> ups;
  const Update* msg = nullptr;
  const Update* reaction = nullptr;
  EXPECT_TRUE(eventually([&] {
    auto got = a.node->UpdatesSince(head, 0);
    if (!got.ok()) return false;
    ups = std::move(*got);
    // Both pointers point into ups, which this poll has just replaced, so those of the previous
    // poll must be dropped.
    msg = reaction = nullptr;
    for (const auto& u : ups) {
      if (u.Item.ID == sent->ID) msg = &u;
      if (u.Reaction) reaction = &u;
    }
    return msg != nullptr && reaction != nullptr;
  }));
  ASSERT_NE(msg, nullptr);
  // The attachment has to appear inside the message's own item.
  ASSERT_EQ(msg->Item.Files.size(), 1u);
  EXPECT_EQ(msg->Item.Files[0].Name, "отчёт.pdf");
  ASSERT_NE(reaction, nullptr);
  EXPECT_EQ(reaction->Reaction->MessageID, sent->ID);
  EXPECT_EQ(reaction->Reaction->Emoji, "👍");
  EXPECT_EQ(reaction->Reaction->SenderDID, b.self.did());

  // Reading up to the row's last time must clear the counter, and the mark must read back as the
  // same value.
  VOX_ASSERT_OK(a.node->MarkRead(*chat, row.LastTS));
  EXPECT_TRUE(eventually([&] { return rowOf(a).Unread == 0; }));
  EXPECT_EQ(a.node->ChatReadAt(*chat), row.LastTS);
}

}  // namespace
}  // namespace vox::engine
