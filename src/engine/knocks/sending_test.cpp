// Knock sending: the price question's pacing on a test clock, the proof of
// work and the verdict, finding a person's mailbox and direct chat, and
// knocks between nodes on the loopback network.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "base/test_ok.h"
#include "base/encoding.h"
#include "base/utf8.h"
#include "crypto/pow.h"
#include "crypto/primitives.h"
#include "engine/chats/create.h"
#include "engine/chats/invites.h"
#include "engine/chats/join.h"
#include "engine/core/testing_network.h"
#include "engine/knocks/testing_knocks.h"

namespace vox::engine {
namespace VOX_FILE_LOCAL {

using namespace testing;
using std::chrono::seconds;

const KeySharingGrant kKnockGrant{"knock", true};

json::Value someContent() {
  json::Value c = json::Value::MakeObject();
  c.Set("kind", "buddy.request");
  c.Set("v", 2);
  return c;
}

// One node on a test clock, alone on a hub, sending to a mailbox nobody
// reads.
struct clockedSender {
  std::shared_ptr<manualExecutor> exec = std::make_shared<manualExecutor>();
  std::shared_ptr<LoopbackHub> hub = std::make_shared<LoopbackHub>();
  std::shared_ptr<LoopbackNetwork> net = hub->Join();
  kitMember peer = newMember("P");
  std::unique_ptr<knockNode> a;
  std::mutex mu;
  std::vector<int64_t> askedAt;  // seconds on the test clock

  explicit clockedSender(std::function<Result<KnockTerms>(int try_)> answer) {
    NodeParts parts = kitNodeParts();
    parts.executor = exec;
    a = std::make_unique<knockNode>("A", false, std::move(parts));
    a->node->AttachTransport(net);
    const auto start = exec->now();
    net->SetKnockPrice([this, start, answer](const Context&, const std::string&) {
      int n;
      {
        std::lock_guard lk(mu);
        askedAt.push_back(std::chrono::duration_cast<seconds>(exec->now() - start).count());
        n = static_cast<int>(askedAt.size());
      }
      return answer(n);
    });
  }
  std::future<Error> send() {
    return std::async(std::launch::async, [this] {
      return a->desk().sealToMailbox(*net, "mb-peer", peer.hotPub(), someContent());
    });
  }
  // Moves the clock through each pause once the sender waits in it.
  void pauses(const std::vector<int>& secs) {
    for (size_t i = 0; i < secs.size(); ++i) {
      ASSERT_TRUE(eventually([&] { return a->desk().TEST_pausesScheduled() == static_cast<int>(i + 1); }));
      exec->advance(seconds(secs[i]));
    }
  }
  std::vector<int64_t> asked() {
    std::lock_guard lk(mu);
    return askedAt;
  }
};

Result<KnockTerms> terms(int difficulty) {
  KnockTerms t;
  t.Epoch = 7;
  t.Difficulty = difficulty;
  return t;
}

TEST(KnockPrice, AnsweredOnTheThirdTry) {
  clockedSender s([](int n) -> Result<KnockTerms> {
    if (n < 3) return Error::New("нет ответа");
    return terms(0);
  });
  auto sent = s.send();
  s.pauses({2, 4});
  VOX_EXPECT_OK(sent.get());
  EXPECT_EQ(s.asked(), (std::vector<int64_t>{0, 2, 6}));
  EXPECT_EQ(s.net->knocksSent().size(), 1u);
}

TEST(KnockPrice, NeverAnsweredEndsAtTheDeadlineWithDoublingPauses) {
  clockedSender s([](int) -> Result<KnockTerms> { return Error::New("реле молчит"); });
  auto sent = s.send();
  s.pauses({2, 4, 8, 16, 30, 30, 30});
  const Error err = sent.get();
  EXPECT_EQ(err.text(), "ящик: цена кадра: реле не назвало цену за 2m0s (8 попыток): реле молчит");
  EXPECT_EQ(s.asked(), (std::vector<int64_t>{0, 2, 6, 14, 30, 60, 90, 120}));
  EXPECT_TRUE(s.net->knocksSent().empty());
}

TEST(KnockPrice, NodeCloseEndsTheWait) {
  clockedSender s([](int) -> Result<KnockTerms> { return Error::New("реле молчит"); });
  auto sent = s.send();
  ASSERT_TRUE(eventually([&] { return s.a->desk().TEST_pausesScheduled() == 1; }));
  s.a->node->Close();
  const Error err = sent.get();
  EXPECT_TRUE(Is(err, kErrCanceled)) << err.text();
}

TEST(KnockFrame, ProofOfWorkFollowsTheDifficulty) {
  struct row {
    const char* name;
    int difficulty;
    bool pow;
    const char* failure;  // prefix; empty for success
  };
  const std::vector<row> rows = {
      {"difficulty 0", 0, false, ""},
      {"difficulty 8", 8, true, ""},
      {"above the cap", crypto::kMaxProofOfWorkBits + 1, false, "ящик: сборка кадра: "},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    clockedSender s([&](int) { return terms(r.difficulty); });
    const Error err = s.send().get();
    if (*r.failure != 0) {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.text().rfind(r.failure, 0), 0u) << err.text();
      EXPECT_TRUE(s.net->knocksSent().empty());
      continue;
    }
    VOX_ASSERT_OK(err);
    ASSERT_EQ(s.net->knocksSent().size(), 1u);
    auto frame = knock::Transport::Parse(s.net->knocksSent()[0]).value();
    EXPECT_EQ(frame.ID.size(), 6u + 16u);
    EXPECT_EQ(frame.ID.rfind("knock-", 0), 0u);
    EXPECT_EQ(frame.pow.has_value(), r.pow);
    if (frame.pow) {
      EXPECT_EQ(frame.pow->Epoch, 7);
      const std::string payload = crypto::KnockPowPayload(
          frame.C, 7, HexEncode(crypto::SHA256(frame.E)));
      EXPECT_GE(crypto::ProofOfWorkBits(kKnockPowLabel, payload, frame.pow->Nonce), 8);
    }
  }
}

TEST(KnockFrame, VerdictsOfTheRelay) {
  // No verdict within the wait counts as sent.
  clockedSender s([](int) { return terms(0); });
  s.net->SetKnockVerdict([](const Context& ctx, const std::string&) -> Result<KnockVerdict> {
    ctx.Wait();
    return KnockVerdict{kKnockUnknown, ""};
  });
  auto sent = s.send();
  ASSERT_TRUE(eventually([&] { return s.net->knocksSent().size() == 1; }));
  s.exec->advance(kKnockVerdictWait);
  VOX_EXPECT_OK(sent.get());

  // A refusal comes back as itself, with the relay's code.
  s.net->SetKnockVerdict([](const Context&, const std::string&) -> Result<KnockVerdict> {
    return KnockVerdict{kKnockRefused, "knock_underpaid"};
  });
  const Error err = s.send().get();
  const auto* refused = As<ErrKnockRefused>(err);
  ASSERT_NE(refused, nullptr) << err.text();
  EXPECT_EQ(refused->Code, "knock_underpaid");
  EXPECT_EQ(err.text(), "стук отвергнут релеем: knock_underpaid");
}

// ---- Finding people

void seat(knockNode& n, const std::string& chat, const kitMember& who, const std::string& hot,
          const std::string& mailbox, bool active) {
  storage::Chat c;
  c.ID = chat;
  ASSERT_TRUE(n.store->UpsertChat(c).ok());
  storage::Introduction s;
  s.ChatID = chat;
  s.DID = who.did();
  s.HotPub = hot;
  s.Mailbox = mailbox;
  s.IsActive = active;
  ASSERT_TRUE(n.store->UpsertIntroduction(s).ok());
}

TEST(KnockPeople, MailboxAndHotKeyMayComeFromDifferentChats) {
  knockNode a("A");
  kitMember p = newMember("P");
  seat(a, "default:group:1", p, "", "mb-p", false);
  seat(a, "default:group:2", p, p.hotPub(), "", true);
  EXPECT_EQ(a.desk().peerMailbox(p.did()), std::make_pair(std::string("mb-p"), p.hotPub()));
  EXPECT_EQ(a.desk().peerMailbox(newMember("Q").did()), std::make_pair(std::string(), std::string()));

  // sealToReturn names what is missing, the fallback standing in for the
  // mailbox.
  kitMember q = newMember("Q");
  seat(a, "default:group:1", q, "", "mb-q", true);
  EXPECT_EQ(a.desk().sealToReturn(q.did(), "", someContent()).text(),
            "ящик: неизвестен ключ печати " + q.did());
  EXPECT_EQ(a.desk().sealToReturn("", "", someContent()).text(), "ящик: не назван адресат");
  kitMember r = newMember("R");
  EXPECT_EQ(a.desk().sealToReturn(r.did(), "", someContent()).text(),
            "ящик: у " + r.did() + " нет личного ящика");
  seat(a, "default:group:2", r, r.hotPub(), "", true);
  EXPECT_EQ(a.desk().sealToReturn(r.did(), "mb-fallback", someContent()).text(),
            "ящик: нет связи с релеем");
}

TEST(KnockPeople, DirectChatChoice) {
  knockNode a("A");
  auto hub = std::make_shared<LoopbackHub>();
  auto net = hub->Join();
  a.node->AttachTransport(net);
  net->Authorise();
  kitMember p = newMember("P");
  const std::string older = CreateDirect(*a.node, "default", "P", p.did()).value();
  const std::string newer = CreateDirect(*a.node, "default", "P", p.did()).value();
  (void)CreateDirect(*a.node, "default", "Q", newMember("Q").did()).value();
  // Neither holds P's seat yet: the newer last message wins.
  VOX_ASSERT_OK(a.node->SendWith(newer, "свежее", "", "", ""));
  ASSERT_TRUE(eventually([&] { return a.desk().directWith(p.did()) == newer; }));
  // A chat with P's seat beats one without.
  seat(a, older, p, p.hotPub(), "", true);
  EXPECT_EQ(a.desk().directWith(p.did()), older);
  // A chat P left is never chosen.
  seat(a, older, p, p.hotPub(), "", false);
  EXPECT_EQ(a.desk().directWith(p.did()), newer);
  seat(a, newer, p, p.hotPub(), "", false);
  EXPECT_EQ(a.desk().directWith(p.did()), "");
}

// ---- Between nodes

// A and B met in a group; C shares no chat with either. All hold mailbox
// keys, and the relay asks no proof of work.
struct knockTrio {
  std::shared_ptr<LoopbackHub> hub = std::make_shared<LoopbackHub>();
  knockNode a{"A"}, b{"B"}, c{"C"};
  std::shared_ptr<LoopbackNetwork> netA = hub->Join(), netB = hub->Join(), netC = hub->Join();
  std::string group;

  knockTrio() {
    for (auto [n, net] : {std::pair{&a, netA}, std::pair{&b, netB}, std::pair{&c, netC}}) {
      n->desk().SetMailboxPublicKey(n->mailboxKey());
      n->node->AttachTransport(net);
      net->Authorise();
    }
    group = createChat(*a.node, "default", "Встреча", "", "group", "basic", "open", "").value();
    auto link = CreateInvite(*a.node, group, "https://vox.example", KeySharingGrant{"invite", true});
    EXPECT_TRUE(link.ok());
    EXPECT_TRUE(JoinByInvite(*b.node, *link).ok());
    EXPECT_TRUE(eventually([&] {
      auto s = a.store->GetIntroduction(group, b.self.did());
      return s.ok() && *s && (*s)->IsActive && !(*s)->Mailbox.empty() && !(*s)->HotPub.empty();
    }));
    // B knows A from the group too, so A is no stranger at B's door: on a
    // loaded machine A's introduction may reach B after B's own reached A.
    EXPECT_TRUE(eventually([&] {
      auto s = b.store->GetIntroduction(group, a.self.did());
      return s.ok() && *s && (*s)->IsActive;
    }));
  }
  ~knockTrio() {
    for (knockNode* n : {&a, &b, &c}) n->node->Close();
  }
};

bool timelineHolds(knockNode& n, const std::string& chat, const std::string& text) {
  auto items = n.node->timelineAll(chat);
  if (!items.ok()) return false;
  for (const auto& it : *items) {
    if (it.Text == text) return true;
  }
  return false;
}

TEST(KnockBetweenNodes, AcceptedKnockEndsInOneEnhancedDirectChatWithTheNote) {
  knockTrio t;
  std::string note;
  for (int i = 0; i < 300; ++i) note += (i % 2 == 0) ? "ж" : "z";
  auto chat = t.a.desk().KnockTo("default", "", t.b.self.did(), "", note, kKnockGrant);
  VOX_ASSERT_OK(chat);
  ASSERT_TRUE(eventually([&] { return t.b.desk().Knocks().size() == 1; }));
  const PendingKnock k = t.b.desk().Knocks()[0];
  EXPECT_EQ(k.From, t.a.self.did());
  EXPECT_EQ(k.Name, "A");
  EXPECT_EQ(k.Text, std::string(CutRunes(note, 280)));
  EXPECT_EQ(k.Invite.ChatID, *chat);
  EXPECT_EQ(k.Invite.EncryptionMode, "enhanced");

  auto joined = t.b.desk().AcceptKnock(k.ID);
  VOX_ASSERT_OK(joined);
  EXPECT_EQ(*joined, *chat);
  EXPECT_TRUE(t.b.desk().Knocks().empty());
  // The invite's mode is on the chat record from the join on, before any
  // genesis arrives.
  auto rec = t.b.store->GetChat(*chat);
  VOX_ASSERT_OK(rec);
  ASSERT_TRUE(rec->has_value());
  EXPECT_EQ((*rec)->EncryptionMode, "enhanced");
  EXPECT_TRUE(eventually([&] { return t.b.node->ChatMode(*chat) == "enhanced"; }));
  EXPECT_TRUE(eventually([&] { return timelineHolds(t.a, *chat, note) && timelineHolds(t.b, *chat, note); }));

  // A second knock to B reuses the direct chat; a note of exactly 280
  // characters goes whole.
  const std::string exact(280, 'x');
  auto again = t.a.desk().KnockTo("default", "", t.b.self.did(), "", exact, kKnockGrant);
  VOX_ASSERT_OK(again);
  EXPECT_EQ(*again, *chat);
  ASSERT_TRUE(eventually([&] { return t.b.desk().Knocks().size() == 1; }));
  EXPECT_EQ(t.b.desk().Knocks()[0].Text, exact);
}

TEST(KnockBetweenNodes, StrangersAreDroppedWhenThePersonSaysSo) {
  knockTrio t;
  t.b.settings->set("strangersMayKnock", false);
  auto card = t.b.desk().OwnCard();
  VOX_ASSERT_OK(card);
  EXPECT_TRUE(card->Name.empty() || card->Name == "B");
  card->Name.clear();
  // C knows B only by the card: a direct chat titled with B's DID.
  auto fromC = t.c.desk().KnockToCard("default", "", "", *card, kKnockGrant);
  VOX_ASSERT_OK(fromC);
  EXPECT_EQ(t.c.node->genesisChatName(*fromC), t.b.self.did());
  VOX_ASSERT_OK(t.a.desk().KnockTo("default", "", t.b.self.did(), "", "", kKnockGrant));
  ASSERT_TRUE(eventually([&] { return t.b.desk().Knocks().size() == 1; }));
  EXPECT_EQ(t.b.desk().Knocks()[0].From, t.a.self.did());
  // A forged card is refused before anything is made or sent.
  const size_t sent = t.netC->knocksSent().size();
  card->HotPublicKey = t.c.self.hotPub();
  auto forged = t.c.desk().KnockToCard("default", "", "", *card, kKnockGrant);
  ASSERT_FALSE(forged.ok());
  EXPECT_EQ(forged.error().text().rfind("стук: визитка не годна — ", 0), 0u);
  EXPECT_EQ(t.netC->knocksSent().size(), sent);
}

TEST(KnockBetweenNodes, KnockToNamesWhatIsMissing) {
  knockTrio t;
  struct row {
    std::string did, want;
  };
  const std::vector<row> rows = {
      {"", "стук: не назван собеседник"},
      {t.c.self.did(), "стук: у " + t.c.self.did() + " нет личного ящика — зовите ссылкой"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.want);
    auto got = t.a.desk().KnockTo("default", "", r.did, "", "", kKnockGrant);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text(), r.want);
  }
  EXPECT_TRUE(t.netA->knocksSent().empty());
}

}  // namespace
}  // namespace vox::engine
