// Two nodes on the loopback network with real crypto and the real
// pipeline: one creates chats and invites, the other joins by every kind of
// link, and both end up holding the same chat.
#include <gtest/gtest.h>

#include "base/test_ok.h"
#include "engine/chats/create.h"
#include "engine/chats/invites.h"
#include "engine/chats/join.h"
#include "engine/chats/seats.h"
#include "engine/chats/testing_chats.h"

namespace vox::engine {
namespace VOX_FILE_LOCAL {

using namespace testing;

constexpr uint32_t kCheapPassword = 1000;
const KeySharingGrant kInvite{"invite", true};

struct seatView {
  std::string did, hotPub, inviter;
  std::vector<std::string> roles;
  bool active = false;
  bool operator==(const seatView&) const = default;
};

std::vector<seatView> seatsOf(chatNode& n, const std::string& chat) {
  std::vector<seatView> out;
  const auto seats = n.store->ListIntroductions(chat).value();
  for (const auto& s : seats) {
    out.push_back({s.DID, s.HotPub, s.InviterDID, s.Roles, s.IsActive});
  }
  return out;
}

std::vector<std::string> keysOf(chatNode& n, const std::string& chat) {
  std::vector<std::string> out;
  for (const std::string stream : {"meta", "content"}) {
    const auto keys = n.store->ListChatKeys(chat, stream).value();
    for (const auto& k : keys) {
      out.push_back(k.ID + "=" + crypto::ExtractAES256Key(k.JWK).value());
    }
  }
  return out;
}

std::string classOf(chatNode& n, const std::string& chat) {
  return n.node->ChatForm(chat) + "." + n.node->ChatMode(chat) + "." + n.node->ChatInviteMode(chat);
}

// What both nodes must agree on in a window: statuses may differ (A reads
// its projection, B folds its journal).
struct itemView {
  std::string id, kind, text, author;
  bool operator==(const itemView&) const = default;
};

std::vector<itemView> newestWindow(chatNode& n, const std::string& chat) {
  std::vector<itemView> out;
  auto page = n.node->TimelineWindow(chat, 50, "", 0, "");
  if (!page.ok()) return out;
  for (const auto& it : page->Items) out.push_back({it.ID, it.Kind, it.Text, it.AuthorID});
  return out;
}

// A creator and a joiner on one hub.
struct pair {
  std::shared_ptr<LoopbackHub> hub = std::make_shared<LoopbackHub>();
  chatNode a{"A"}, b{"B"};
  std::shared_ptr<LoopbackNetwork> netA = hub->Join(), netB = hub->Join();
  pair() {
    a.node->AttachTransport(netA);
    b.node->AttachTransport(netB);
    netA->Authorise();
    netB->Authorise();
  }

  // Both hold the same seats (with the joiner seated), class and keys.
  void expectSameChat(const std::string& chat) {
    ASSERT_TRUE(eventually([&] {
      auto sa = seatsOf(a, chat);
      return sa.size() == 2 && sa == seatsOf(b, chat);
    })) << "seats differ";
    EXPECT_EQ(classOf(b, chat), classOf(a, chat));
    EXPECT_EQ(keysOf(b, chat), keysOf(a, chat));
    auto bs = b.store->GetIntroduction(chat, b.self.did()).value();
    ASSERT_TRUE(bs.has_value());
    EXPECT_TRUE(bs->IsActive);
  }

  // B's message opens on A.
  void expectMessageReaches(const std::string& chat, const std::string& text) {
    json::Value f = json::Value::MakeObject();
    f.Set("m", text);
    auto sent = b.node->Publish(chat, "M", f);
    VOX_ASSERT_OK(sent);
    ASSERT_TRUE(eventually([&] {
      auto d = a.store->IsEnvelopeDelivered(chat, sent->ID);
      return d.ok() && *d;
    }));
    auto raw = a.store->RawEnvelopeByID(chat, sent->ID).value().value();
    auto ev = a.node->engine().decoder().Decode(raw);
    VOX_ASSERT_OK(ev);
    EXPECT_EQ(ev->Text, text);
    EXPECT_EQ(ev->Sender, b.self.did());
  }

  // Both show the same items, the message last.
  void expectSameWindow(const std::string& chat, const std::string& lastText) {
    std::vector<itemView> wa, wb;
    bool same = eventually([&] {
      wa = newestWindow(a, chat);
      wb = newestWindow(b, chat);
      return !wa.empty() && wa == wb && wa.back().text == lastText;
    });
    EXPECT_TRUE(same) << "A has " << wa.size() << " items, B " << wb.size();
    // The genesis, both joins and the message at least.
    EXPECT_GE(wa.size(), 4u);
    // B answers from its journal until its start-up fill makes its
    // projection ready, which a slow (sanitizer) run reaches first: the
    // windows must match either way.
    EXPECT_TRUE(a.node->timelineReady(chat));
  }
};

TEST(TwoNodes, JoinByPlainAndPasswordLinksThenTalk) {
  pair p;
  auto chat = createChat(*p.a, "default", "Общий", "", "group", "basic", "open", "");
  VOX_ASSERT_OK(chat);
  auto link = CreateInvite(*p.a, *chat, "https://vox.example", kInvite);
  VOX_ASSERT_OK(link);
  auto joined = JoinByInvite(*p.b, *link);
  VOX_ASSERT_OK(joined);
  EXPECT_EQ(*joined, *chat);
  p.expectSameChat(*chat);
  EXPECT_EQ(p.b.cfg("chat:title:" + *chat), "Общий");
  p.expectMessageReaches(*chat, "привет от B");
  p.expectSameWindow(*chat, "привет от B");

  auto second = createChat(*p.a, "default", "Под паролем", "", "group", "basic", "open", "");
  VOX_ASSERT_OK(second);
  auto locked =
      CreatePasswordInvite(*p.a, *second, "https://vox.example", "секрет", kInvite, kCheapPassword);
  VOX_ASSERT_OK(locked);
  auto viaPassword = JoinByPasswordInvite(*p.b, *locked, "секрет", kCheapPassword);
  VOX_ASSERT_OK(viaPassword);
  EXPECT_EQ(*viaPassword, *second);
  p.expectSameChat(*second);
  p.expectMessageReaches(*second, "по паролю");
  p.expectSameWindow(*second, "по паролю");
}

// The joins of one member in the chat as a node logged them.
int joinsOf(chatNode& n, const std::string& chat, const std::string& did) {
  int count = 0;
  const auto raws = n.store->ListRawEnvelopesOfTypes(chat, {"J"}).value();
  for (const auto& r : raws) {
    auto ev = n.node->engine().decoder().Decode(r);
    if (ev.ok() && ev->Sender == did) ++count;
  }
  return count;
}

TEST(TwoNodes, ClosedGroupByPersonalLinkAfterTheInvite) {
  pair p;
  // B's join in an open group lets A learn B's cold key.
  auto open = createChat(*p.a, "default", "open", "", "group", "basic", "open", "");
  VOX_ASSERT_OK(open);
  VOX_ASSERT_OK(JoinByInvite(*p.b, CreateInvite(*p.a, *open, "https://vox.example", kInvite).value()));
  ASSERT_TRUE(eventually([&] { return !p.a.node->coldKeys().ColdPubOf(p.b.self.did()).empty(); }));

  auto closed = createChat(*p.a, "default", "closed", "", "group", "basic", "closed", "");
  VOX_ASSERT_OK(closed);
  EXPECT_NE(CreateInvite(*p.a, *closed, "https://vox.example", kInvite).error().text().find("только личная"),
            std::string::npos);
  auto link = CreatePersonalInvite(*p.a, *closed, p.b.self.did(), "Би", "https://vox.example", kInvite);
  VOX_ASSERT_OK(link);
  // The invitee is seated by the "I" before the link is handed out.
  auto seat = p.a.store->GetIntroduction(*closed, p.b.self.did()).value();
  ASSERT_TRUE(seat.has_value());
  EXPECT_EQ(seat->InviterDID, p.a.self.did());
  EXPECT_EQ(seat->Name, "Би");

  VOX_ASSERT_OK(JoinByInvite(*p.b, *link));
  p.expectSameChat(*closed);
  p.expectMessageReaches(*closed, "в закрытом");
  p.expectSameWindow(*closed, "в закрытом");
}

TEST(TwoNodes, OpenChannelIsFollowedWithoutKeyOrJoin) {
  pair p;
  auto chat = createChat(*p.a, "default", "Вести", "news", "channel", "none", "open", "");
  VOX_ASSERT_OK(chat);
  auto link = CreateInvite(*p.a, *chat, "https://vox.example", kInvite);
  VOX_ASSERT_OK(link);
  VOX_ASSERT_OK(JoinByInvite(*p.b, *link));
  ASSERT_TRUE(eventually([&] { return classOf(p.b, *chat) == "channel.none.open"; }));
  EXPECT_TRUE(keysOf(p.b, *chat).empty());
  EXPECT_EQ(joinsOf(p.b, *chat, p.b.self.did()), 0);

  // Following by id alone is the same, and subscribes the chat.
  chatNode c{"C"};
  auto netC = p.hub->Join();
  c.node->AttachTransport(netC);
  netC->Authorise();
  VOX_ASSERT_OK(FollowChannel(*c, *chat, "Вести"));
  EXPECT_TRUE(netC->subscribed(*chat));
  ASSERT_TRUE(eventually([&] { return classOf(c, *chat) == "channel.none.open"; }));
  EXPECT_TRUE(keysOf(c, *chat).empty());
  EXPECT_EQ(joinsOf(c, *chat, c.self.did()), 0);
}

TEST(TwoNodes, ChannelSeatGrantedByTheAuthorIsClaimedOnce) {
  pair p;
  auto chat = createChat(*p.a, "default", "Канал", "chan", "channel", "basic", "open", "");
  VOX_ASSERT_OK(chat);
  VOX_ASSERT_OK(JoinByInvite(*p.b, CreateInvite(*p.a, *chat, "https://vox.example", kInvite).value()));
  ASSERT_TRUE(eventually([&] { return classOf(p.b, *chat) == "channel.basic.open"; }));
  EXPECT_EQ(joinsOf(p.b, *chat, p.b.self.did()), 0);

  VOX_ASSERT_OK(GrantSeat(*p.a, *chat, p.b.self.did(), "Би", "member"));
  ASSERT_TRUE(eventually([&] { return joinsOf(p.a, *chat, p.b.self.did()) == 1; }));
  p.expectSameChat(*chat);
  // Later triggers for the same seat send nothing more.
  p.b.node->ports().membership->claimChannelSeats();
  VOX_ASSERT_OK(p.b.node->Sweep(*chat));
  p.b.node->ports().membership->claimChannelSeat(*chat);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(joinsOf(p.b, *chat, p.b.self.did()), 1);
  EXPECT_EQ(joinsOf(p.a, *chat, p.b.self.did()), 1);
  auto seat = p.b.store->GetIntroduction(*chat, p.b.self.did()).value().value();
  EXPECT_EQ(p.b.cfg(seatClaimKey(*chat)), std::to_string(storage::UnixMicro(seat.IntroducedAt)));
}

// A link anyone could make for a chat A created: a stranger's token, two
// fresh keys an hour ahead. A holds its seat, so the link changes nothing
// and A's next message still opens on B.
TEST(TwoNodes, AForgedLinkForAHeldChatChangesNothing) {
  pair p;
  auto chat = createChat(*p.a, "default", "Свой", "", "group", "basic", "open", "");
  VOX_ASSERT_OK(chat);
  VOX_ASSERT_OK(JoinByInvite(*p.b, CreateInvite(*p.a, *chat, "https://vox.example", kInvite).value()));
  p.expectSameChat(*chat);

  kitMember stranger = newMember("M");
  const int64_t ahead = p.a.node->nowMS() + 3'600'000;
  auto exported = [&](const std::string& stream) {
    json::Value v = json::Value::MakeObject();
    v.Set("key", crypto::EncodeAES256AsJWK(crypto::GenerateAES256Key().value()).value());
    v.Set("version", ahead);
    v.Set("keyType", stream);
    return json::Marshal(v).value();
  };
  inviteParts forged;
  forged.ChatID = *chat;
  forged.MetaKey = exported("meta");
  forged.ContentKey = exported("content");
  forged.InviteToken = makeToken(*chat, stranger).value();
  forged.CreatedBy = stranger.did();
  forged.ChatName = "Чужое";
  forged.ClassHint = "group.basic.open";

  const auto keysBefore = keysOf(p.a, *chat);
  const storage::Chat recBefore = p.a.store->GetChat(*chat).value().value();
  auto joined = JoinByInvite(*p.a, inviteURLOf("https://vox.example", forged));
  VOX_ASSERT_OK(joined);
  EXPECT_EQ(*joined, *chat);
  EXPECT_EQ(keysOf(p.a, *chat), keysBefore);
  const storage::Chat rec = p.a.store->GetChat(*chat).value().value();
  EXPECT_EQ(rec.InviteToken, recBefore.InviteToken);
  EXPECT_EQ(rec.InviterDID, recBefore.InviterDID);
  EXPECT_TRUE(rec.IsOwner);
  EXPECT_EQ(p.a.cfg("chat:title:" + *chat), "Свой");

  json::Value f = json::Value::MakeObject();
  f.Set("m", "после ссылки");
  auto sent = p.a.node->Publish(*chat, "M", f);
  VOX_ASSERT_OK(sent);
  ASSERT_TRUE(eventually([&] {
    auto d = p.b.store->IsEnvelopeDelivered(*chat, sent->ID);
    return d.ok() && *d;
  }));
  auto ev = p.b.node->engine().decoder().Decode(p.b.store->RawEnvelopeByID(*chat, sent->ID).value().value());
  VOX_ASSERT_OK(ev);
  EXPECT_EQ(ev->Text, "после ссылки");
}

}  // namespace
}  // namespace vox::engine
