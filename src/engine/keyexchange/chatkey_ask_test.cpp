// Two nodes that ask each other for chat keys through their mailboxes:
// a member that missed a rotation reads the messages waiting for it once
// it asked; one that holds only the new meta epoch re-reads its blind rows;
// and gives that must not be taken leave nothing behind.
#include <gtest/gtest.h>

#include "base/test_ok.h"
#include "engine/chats/create.h"
#include "engine/chats/invites.h"
#include "engine/chatkeys/keysource.h"
#include "engine/chats/join.h"
#include "engine/keyexchange/chatkey_ask.h"
#include "engine/keyexchange/testing_mailbox.h"
#include "engine/core/node.h"
#include "engine/rotation/key_rotate.h"

namespace vox::engine {
namespace VOX_FILE_LOCAL {

using namespace testing;

int64_t nowMS() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A creator and a member of one basic group on one hub.
struct exchangePair {
  std::shared_ptr<LoopbackHub> hub = std::make_shared<LoopbackHub>();
  std::shared_ptr<mailboxDesk> desk = std::make_shared<mailboxDesk>();
  deskNode a{"A", desk}, b{"B", desk};
  std::shared_ptr<LoopbackNetwork> netA = hub->Join(), netB = hub->Join();
  std::string chat;

  ~exchangePair() {
    // Neither node may reach the other once one is gone.
    a.node->Close();
    b.node->Close();
  }

  exchangePair() {
    a.node->AttachTransport(netA);
    b.node->AttachTransport(netB);
    netA->Authorise();
    netB->Authorise();
    chat = createChat(*a, "default", "Обмен", "", "group", "basic", "open", "").value();
    auto link = CreateInvite(*a, chat, "https://vox.example", KeySharingGrant{"invite", true});
    EXPECT_TRUE(link.ok());
    EXPECT_TRUE(JoinByInvite(*b, *link).ok());
    // Both know both seats, each with its mailbox.
    EXPECT_TRUE(eventually([&] {
      for (deskNode* n : {&a, &b}) {
        for (deskNode* m : {&a, &b}) {
          auto s = n->store->GetIntroduction(chat, m->self.did());
          if (!s.ok() || !*s || !(*s)->IsActive || (*s)->Mailbox.empty()) return false;
        }
      }
      return true;
    }));
  }

  // A rotates while B hears nothing of the chat.
  void rotateBehindB() {
    ASSERT_TRUE(netB->Unsubscribe(chat).ok());
    VOX_ASSERT_OK(RotateChatKey(*a, chat, ""));
    ASSERT_TRUE(netB->Subscribe(chat).ok());
  }

  std::string say(const std::string& text) {
    json::Value f = json::Value::MakeObject();
    f.Set("m", text);
    auto sent = a.node->Publish(chat, "M", f);
    EXPECT_TRUE(sent.ok());
    return sent.ok() ? sent->ID : "";
  }

  std::vector<std::string> marks(deskNode& n, const std::string& stream) {
    std::vector<std::string> out;
    const auto recs = n.store->ListChatKeys(chat, stream).value();
    for (const auto& r : recs) out.push_back(r.ID);
    return out;
  }
};

TEST(ChatKeyExchange, MissedRotationIsAskedForAndTheHeldMessageOpens) {
  exchangePair p;
  p.rotateBehindB();
  const std::string id = p.say("после ротации");
  ASSERT_TRUE(eventually([&] {
    auto d = p.b.store->IsEnvelopeDelivered(p.chat, id);
    return d.ok() && *d;
  }));
  auto raw = p.b.store->RawEnvelopeByID(p.chat, id).value().value();
  auto ev = p.b.node->engine().decoder().Decode(raw);
  VOX_ASSERT_OK(ev);
  EXPECT_EQ(ev->Text, "после ротации");
  EXPECT_EQ(p.marks(p.b, "meta"), p.marks(p.a, "meta"));
  const auto log = p.desk->log();
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[0], (mailboxDesk::handed{"chatkey.ask", p.b.self.did(), p.a.self.did()}));
  EXPECT_EQ(log[1], (mailboxDesk::handed{"chatkey.give", p.a.self.did(), p.b.self.did()}));
}

// A node that knows no member of the chat yet (a newcomer whose history
// has not opened) asks nobody, and that costs it no step of the back-off:
// once the seats are known, it asks at once.
TEST(ChatKeyExchange, AnAskToNobodySpendsNoWait) {
  auto desk = std::make_shared<mailboxDesk>();
  deskNode a{"A", desk}, x{"X", desk};
  auto hub = std::make_shared<LoopbackHub>();
  auto net = hub->Join();
  a.node->AttachTransport(net);
  net->Authorise();
  const std::string chat =
      createChat(*a, "default", "Спросить", "", "group", "basic", "open", "").value();
  auto link = CreateInvite(*a, chat, "https://vox.example", KeySharingGrant{"invite", true});
  VOX_ASSERT_OK(link);
  (void)JoinByInvite(*x, *link);
  ASSERT_TRUE(x.store->ListIntroductions(chat).value().empty());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(x.node->keyExchange().AskChatKey(chat).value(), 0);
  auto netX = hub->Join();
  x.node->AttachTransport(netX);

  for (const auto& raw : a.store->ListRawEnvelopesOfTypes(chat, {"G", "J"}).value()) {
    storage::RawEnvelope r = raw;
    r.Origin = "recv";
    (void)x.node->engine().Handle(r);
  }
  ASSERT_TRUE(eventually([&] {
    auto s = x.store->GetIntroduction(chat, a.self.did());
    return s.ok() && *s && (*s)->IsActive && !(*s)->Mailbox.empty();
  }));
  EXPECT_EQ(x.node->keyExchange().AskChatKey(chat).value(), 1);
  // From there on the back-off holds.
  EXPECT_EQ(x.node->keyExchange().AskChatKey(chat).value(), 0);
  a.node->Close();
  x.node->Close();
}

TEST(ChatKeyExchange, BlindRowsAreReadAgainOnceTheContentEpochArrives) {
  exchangePair p;
  p.rotateBehindB();
  // B learns the new meta epoch only: the next message opens, its content
  // does not.
  auto meta = p.a.store->GetCurrentChatKey(p.chat, "meta").value().value();
  VOX_ASSERT_OK(p.b.store->SaveChatKey(meta));
  const std::string id = p.say("слепое");
  ASSERT_TRUE(eventually([&] {
    auto items = p.b.node->timelineAll(p.chat);
    if (!items.ok()) return false;
    for (const auto& it : *items) {
      if (it.ID == id && it.Text == "слепое") return true;
    }
    return false;
  }));
  EXPECT_TRUE(eventually([&] { return p.b.store->TimelineBlindIDs(p.chat).value().empty(); }));
  EXPECT_EQ(p.marks(p.b, "content"), p.marks(p.a, "content"));
}

TEST(ChatKeyExchange, GivesThatAreNotTakenStoreNothing) {
  exchangePair p;
  const auto raw = crypto::RandomBytes(32).value();
  const auto raw2 = crypto::RandomBytes(32).value();
  const int64_t v = nowMS();
  auto exported = [&](std::string_view key, int64_t version, const std::string& stream) {
    return epochExport(p.chat, key, version, stream).value();
  };
  auto give = [&](const std::string& meta, const std::string& content) {
    return json::Marshal(knock::BuildChatKeyGive(p.chat, meta, content).ToJSON()).value();
  };
  const std::string stranger = newMember("C").did();
  struct row {
    const char* name;
    std::string from, content;
  };
  const std::vector<row> rows = {
      {"content epoch two days ahead", p.a.self.did(),
       give(exported(raw, v, "meta"), exported(raw2, v + 2 * 86'400'000, "content"))},
      {"a content epoch in the meta slot", p.a.self.did(),
       give(exported(raw, v, "content"), exported(raw2, v, "content"))},
      {"a meta epoch in the content slot", p.a.self.did(),
       give(exported(raw, v, "meta"), exported(raw2, v, "meta"))},
      {"version 0", p.a.self.did(), give(exported(raw, 0, "meta"), exported(raw2, 0, "content"))},
      {"from someone without a seat", stranger,
       give(exported(raw, v, "meta"), exported(raw2, v, "content"))},
      {"not a give", p.a.self.did(), R"({"kind":"chatkey.give","v":1,"chatId":"x"})"},
  };
  const auto metaBefore = p.marks(p.b, "meta");
  const auto contentBefore = p.marks(p.b, "content");
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    p.b.node->keyExchange().handleChatKeyGive(r.from, r.content);
    EXPECT_EQ(p.marks(p.b, "meta"), metaBefore);
    EXPECT_EQ(p.marks(p.b, "content"), contentBefore);
  }
  // The same give from the member, well formed, is taken whole.
  p.b.node->keyExchange().handleChatKeyGive(
      p.a.self.did(), give(exported(raw, v, "meta"), exported(raw2, v, "content")));
  EXPECT_EQ(p.marks(p.b, "meta").size(), metaBefore.size() + 1);
  EXPECT_EQ(p.marks(p.b, "content").size(), contentBefore.size() + 1);
}

TEST(ChatKeyExchange, AsksFromOutsideTheChatOrWithNothingLackingGetNoGive) {
  exchangePair p;
  p.desk->clear();
  auto ask = [&](std::vector<std::string> have) {
    return json::Marshal(knock::BuildChatKeyAsk(p.chat, have, {}, "").ToJSON()).value();
  };
  p.a.node->keyExchange().handleChatKeyAsk(newMember("C").did(), ask({}));
  EXPECT_TRUE(p.desk->log().empty());
  // B holds the current pair already.
  std::vector<std::string> held;
  for (const char* stream : {"meta", "content"}) {
    const auto recs = p.a.store->ListChatKeys(p.chat, stream).value();
    for (const auto& r : recs) held.push_back(keyFingerprint(r.JWK));
  }
  p.a.node->keyExchange().handleChatKeyAsk(p.b.self.did(), ask(held));
  EXPECT_TRUE(p.desk->log().empty());
  // Lacking the content material only: one give of the current pair.
  held.pop_back();
  p.a.node->keyExchange().handleChatKeyAsk(p.b.self.did(), ask(held));
  const auto log = p.desk->log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].kind, "chatkey.give");
}

}  // namespace
}  // namespace vox::engine
