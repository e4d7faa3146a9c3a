// The mailbox key's re-announcement and the keeper service's lobby: the
// assignment a keeper presents, and asking the service for a keeper.
#include <gtest/gtest.h>

#include "base/test_ok.h"
#include "crypto/crypto.h"
#include "engine/chats/create.h"
#include "engine/chats/invites.h"
#include "engine/core/testing_network.h"
#include "engine/knocks/testing_knocks.h"
#include "engine/participation/returning.h"

namespace vox::engine {
namespace VOX_FILE_LOCAL {

using namespace testing;

// The keeper service: an identity of its own with a mailbox.
struct service {
  kitMember self = newMember("Служба");
  std::string mailbox = "mb-service";
  BuddyLobby lobby() const {
    auto card = knock::CardOf(&self.id, mailbox).value();
    return BuddyLobby{knock::MailboxChatID(mailbox), card.DID, card.ColdPublicKey,
                      card.HotPublicKey, card.Proof, card.MailboxPublicKey};
  }
  json::Value assignment(const std::string& owner, const std::string& buddy, int64_t tsMS) const {
    knock::BuddyAssignment a;
    a.OwnerDid = owner;
    a.BuddyDid = buddy;
    a.TS = tsMS;
    a.Sig = crypto::SignP256(self.hotPriv(), a.SignedText().value()).value();
    return a.ToJSON();
  }
};

int64_t wallMS(knockNode& n) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             n.node->executor().wallNow().time_since_epoch())
      .count();
}

std::string withAssignment(const json::Value& a) {
  json::Value req = directRequest("default:direct:k", "Хранитель", "");
  req.Set("assignment", a);
  return json::Marshal(req).value();
}

TEST(KeeperAssignment, OnlyTheServicesAssignmentForThisOwnerAndPresenterNowIsTaken) {
  knockNode b("B");
  service svc;
  kitMember keeper = newMember("K");
  const int64_t now = wallMS(b);
  const std::string own = b.self.did();
  struct row {
    const char* name;
    std::string content;
    bool taken;
  };
  const std::vector<row> rows = {
      {"valid", withAssignment(svc.assignment(own, keeper.did(), now)), true},
      {"another owner", withAssignment(svc.assignment(newMember("X").did(), keeper.did(), now)), false},
      {"another presenter", withAssignment(svc.assignment(own, newMember("Y").did(), now)), false},
      {"more than an hour ahead", withAssignment(svc.assignment(own, keeper.did(), now + 3'660'000)), false},
      {"more than an hour old", withAssignment(svc.assignment(own, keeper.did(), now - 3'660'000)), false},
      {"no assignment", json::Marshal(directRequest("c", "", "")).value(), false},
      {"an assignment that is no object", withAssignment(json::Value("x")), false},
      {"not json", "{", false},
  };
  // Without a lobby nothing can be checked.
  EXPECT_FALSE(b.desk().warrantedKeeper(keeper.did(), rows[0].content));
  b.desk().SetBuddyLobby(svc.lobby());
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(b.desk().warrantedKeeper(keeper.did(), r.content), r.taken);
  }
  // A lobby stored without a DID is absent again.
  b.desk().SetBuddyLobby(BuddyLobby{});
  EXPECT_FALSE(b.desk().BuddyLobbyCard().second);
  EXPECT_FALSE(b.desk().warrantedKeeper(keeper.did(), rows[0].content));
}

// B on a hub with the service listening at its mailbox chat.
struct lobbyPair {
  std::shared_ptr<LoopbackHub> hub = std::make_shared<LoopbackHub>();
  knockNode b{"B"};
  service svc;
  std::shared_ptr<LoopbackNetwork> netB = hub->Join();
  lobbyPair() {
    b.desk().SetMailboxPublicKey(b.mailboxKey());
    b.node->AttachTransport(netB);
    netB->Authorise();
  }
  ~lobbyPair() { b.node->Close(); }
};

TEST(KeeperRequest, RefusalsComeInOrderAndSendNothing) {
  lobbyPair p;
  BuddyLobby noKey = p.svc.lobby();
  noKey.MailboxPublicKey.clear();
  BuddyLobby forged = p.svc.lobby();
  forged.Proof = newMember("Z").id.ProveDIDOwnership().value().Signature;
  BuddyLobby elsewhere = p.svc.lobby();
  elsewhere.ChatID = "__vother:knock:000000000000";
  struct row {
    const char* name;
    std::optional<BuddyLobby> lobby;
    std::string want;
  };
  const std::vector<row> rows = {
      {"no lobby", std::nullopt, "хранитель: визитка службы не названа"},
      {"no mailbox key", noKey,
       "хранитель: визитка службы не названа: визитка службы без ключа ящика — конфиг сайта ещё не догнан"},
      {"a card that does not hold", forged, "хранитель: визитка службы не сходится: "},
      {"a chat id not from the key", elsewhere,
       "хранитель: адрес ящика службы \"__vother:knock:000000000000\" не выводится из её ключа"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    p.b.desk().SetBuddyLobby(r.lobby.value_or(BuddyLobby{}));
    auto got = p.b.desk().RequestBuddy();
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text().rfind(r.want, 0), 0u) << got.error().text();
  }
  p.b.desk().SetBuddyLobby(p.svc.lobby());
  VOX_ASSERT_OK(p.b.st().SetConfig("storage:chat", ""));
  auto noStorage = p.b.desk().RequestBuddy();
  ASSERT_FALSE(noStorage.ok());
  EXPECT_EQ(noStorage.error().text(), "закрепление: хранилище учётки не известно");
  EXPECT_TRUE(p.netB->knocksSent().empty());
}

TEST(KeeperRequest, ReachesTheServicesMailboxWithTheOwnCard) {
  lobbyPair p;
  p.b.desk().SetBuddyLobby(p.svc.lobby());
  auto storage = p.b.desk().RequestBuddy();
  VOX_ASSERT_OK(storage);
  EXPECT_EQ(*storage, "default:storage:x");
  ASSERT_EQ(p.netB->knocksSent().size(), 1u);
  auto frame = knock::Transport::Parse(p.netB->knocksSent()[0]).value();
  EXPECT_EQ(frame.C, knock::MailboxChatID(p.svc.mailbox));
  auto env = knock::OpenSealed(&frame, p.svc.self.hotPriv(), frame.C, p.svc.self.hotPub(), 0, 0);
  VOX_ASSERT_OK(env);
  EXPECT_EQ(env->S, p.b.self.did());
  auto content = json::Parse(env->M).value();
  EXPECT_EQ(content.GetString("kind"), "buddy.request");
  auto card = knock::ParticipantCard::FromJSON(content.Get("card")).value();
  // The proof is signed afresh for each card: the rest is the own card.
  const auto own = p.b.desk().OwnCard().value();
  EXPECT_EQ(card.DID, own.DID);
  EXPECT_EQ(card.ColdPublicKey, own.ColdPublicKey);
  EXPECT_EQ(card.HotPublicKey, own.HotPublicKey);
  EXPECT_EQ(card.MailboxPublicKey, p.b.mailboxKey());
  VOX_EXPECT_OK(knock::VerifyCard(card));
}

TEST(KeeperRequest, AWarrantedKeeperIsLetInWithoutAsking) {
  lobbyPair p;
  p.b.desk().SetBuddyLobby(p.svc.lobby());
  // The keeper: a node that offers B a direct chat with the service's
  // assignment.
  knockNode k("K");
  auto netK = p.hub->Join();
  k.node->AttachTransport(netK);
  netK->Authorise();
  const std::string chat = CreateDirect(*k.node, "default", "B", p.b.self.did()).value();
  auto parts = InviteParts(*k.node, chat, KeySharingGrant{"knock", true}).value();
  knock::DirectInvite inv{parts.ChatID, parts.ChatName, parts.MetaKey, parts.ContentKey,
                          parts.InviteToken, ""};
  json::Value req = knock::BuildDirectRequestTo(inv, "K", "", "").ToJSON();
  req.Set("assignment", p.svc.assignment(p.b.self.did(), k.self.did(), wallMS(p.b)));
  VOX_ASSERT_OK(k.desk().sealToMailbox(*netK, p.b.mailboxKey(), p.b.self.hotPub(), req));
  EXPECT_TRUE(eventually([&] { return p.b.node->Participation(chat) == "member"; }));
  EXPECT_TRUE(p.b.desk().Knocks().empty());
  k.node->Close();
}

// A node on a loopback network of its own, with a group it made before its
// mailbox key was set.
struct groupNode : knockNode {
  std::shared_ptr<LoopbackNetwork> net = std::make_shared<LoopbackHub>()->Join();
  std::string group;
  groupNode() : knockNode("A") {
    node->AttachTransport(net);
    net->Authorise();
    group = createChat(*node, "default", "Группа", "", "group", "basic", "open", "").value();
  }
};

TEST(MailboxKey, ActiveSeatsAreAnnouncedAgainAndFormerOnesLeftAlone) {
  groupNode a;
  auto& net = a.net;
  const std::string& group = a.group;
  auto ownSeat = [&](const std::string& chat) {
    return a.store->GetIntroduction(chat, a.self.did()).value().value_or(storage::Introduction{});
  };
  ASSERT_EQ(ownSeat(group).Mailbox, "");
  // A chat the node left, whose seat still names an old mailbox.
  const std::string left = "default:group:left";
  storage::Chat c;
  c.ID = left;
  VOX_ASSERT_OK(a.store->UpsertChat(c));
  storage::Introduction former;
  former.ChatID = left;
  former.DID = a.self.did();
  former.Mailbox = "mb-old";
  VOX_ASSERT_OK(a.store->UpsertIntroduction(former));

  a.desk().SetMailboxPublicKey(a.mailboxKey());
  EXPECT_TRUE(net->subscribed(a.desk().MailboxChatID()));
  // A node given no safety port answers for its mailbox through its own.
  EXPECT_EQ(a.node->ports().safety->MailboxPublicKey(), a.mailboxKey());
  EXPECT_EQ(a.node->ports().safety->MailboxChatID(), knock::MailboxChatID(a.mailboxKey()));
  EXPECT_TRUE(eventually([&] { return ownSeat(group).Mailbox == a.mailboxKey(); }));
  EXPECT_EQ(ownSeat(left).Mailbox, "mb-old");
  EXPECT_EQ(a.store->CountRawEnvelopes(left).value(), 0);
  // Nothing is left to announce.
  EXPECT_EQ(a.desk().announceMailboxWhereMissing(), 0);
}

// A "J" of the node's own that went out before the mailbox key was known
// (a restatement at start) left every member the mailbox it had for the
// seat, which may be one a thief stated; the node's own seat still names
// its key. Once the key is known, the chat is announced again.
TEST(MailboxKey, AChatWhoseJoinWentWithoutTheMailboxIsAnnouncedAgain) {
  groupNode a;
  const std::string& group = a.group;
  auto joins = [&] {
    return a.store->ListRawEnvelopesOfTypes(group, {"J"}).value().size();
  };
  a.desk().SetMailboxPublicKey(a.mailboxKey());
  ASSERT_TRUE(eventually([&] {
    auto seat = a.store->GetIntroduction(group, a.self.did()).value();
    return seat && seat->Mailbox == a.mailboxKey();
  }));
  EXPECT_EQ(a.desk().announceMailboxWhereMissing(), 0);

  a.desk().SetMailboxPublicKey("");
  VOX_ASSERT_OK(AnnounceSelf(*a.node, group));
  const size_t before = joins();
  a.desk().SetMailboxPublicKey(a.mailboxKey());
  EXPECT_TRUE(eventually([&] { return joins() == before + 1; }));
  // Once.
  EXPECT_EQ(a.desk().announceMailboxWhereMissing(), 0);
}

}  // namespace
}  // namespace vox::engine
