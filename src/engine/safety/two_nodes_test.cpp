// Safety between two nodes on the loopback network: a message that came
// before its sender's join waits in the quarantine until the join, a
// blocked person's content stays out of the log while their leave gets in,
// and a presence question is answered across the hub.
#include <gtest/gtest.h>

#include "base/test_ok.h"
#include "engine/account/testing_account.h"
#include "engine/participation/participation.h"
#include "engine/safety/blocking.h"
#include "engine/safety/safety_port.h"

namespace vox::engine {
namespace VOX_FILE_LOCAL {

using namespace testing;
using namespace std::chrono_literals;

void ownSafety(NodeParts& p) { p.ports.safety = nullptr; }

bool seated(accountDevice& at, const std::string& chat, const std::string& did) {
  auto seat = at.store->GetIntroduction(chat, did);
  return seat.ok() && seat->has_value() && (*seat)->IsActive;
}

// The envelope of the type the device logged for its own DID in the chat.
std::string ownEnvelope(accountDevice& d, const std::string& chat, const std::string& type) {
  for (const auto& raw : d.store->ListRawEnvelopes(chat).value_or({})) {
    if (raw.EventType == type && raw.Sender == d.self.did()) return raw.JSON;
  }
  return "";
}

bool inTimeline(accountDevice& d, const std::string& chat, const std::string& text) {
  for (const auto& item : d.node->timelineAll(chat).value_or({})) {
    if (item.Text == text) return true;
  }
  return false;
}

TEST(SafetyTwoNodes, AMessageBeforeItsSendersJoinIsReleasedWhenTheJoinApplies) {
  auto hub = std::make_shared<LoopbackHub>();
  accountDevice a{newMember("А"), hub, ownSafety};
  accountDevice b{newMember("Б"), hub, ownSafety};
  const std::string chat = a.create().value();
  ASSERT_TRUE(eventually([&] { return a.net->subscribed(chat); }));
  // A hears nothing of the chat while B joins and writes.
  VOX_ASSERT_OK(a.net->Unsubscribe(chat));
  VOX_ASSERT_OK(b.joinFrom(*a.node, chat));
  ASSERT_TRUE(b.node->SendWith(chat, "до входа", "", "", "").ok());
  const std::string join = ownEnvelope(b, chat, "J"), msg = ownEnvelope(b, chat, "M");
  ASSERT_FALSE(join.empty());
  ASSERT_FALSE(msg.empty());

  EXPECT_EQ(a.node->Receive(msg), kEndIntake);
  auto held = a.store->ListQuarantine(chat).value();
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].Reason, "unknown-sender");
  EXPECT_EQ(a.node->Receive(join), kEndIntake);
  EXPECT_TRUE(a.store->ListQuarantine(chat).value().empty());
  EXPECT_TRUE(eventually([&] { return inTimeline(a, chat, "до входа"); }));
}

TEST(SafetyTwoNodes, ABlockedPersonsContentStaysOutWhileTheirLeaveGetsIn) {
  auto hub = std::make_shared<LoopbackHub>();
  accountDevice a{newMember("А"), hub, ownSafety};
  accountDevice b{newMember("Б"), hub, ownSafety};
  const std::string storage = a.create("group", "basic", "Sync").value();
  a.setStorageChat(storage);
  const std::string chat = a.create().value();
  VOX_ASSERT_OK(b.joinFrom(*a.node, chat));
  ASSERT_TRUE(eventually([&] { return seated(a, chat, b.self.did()); }));
  const std::string first = b.node->SendWith(chat, "до блока", "", "", "").value();
  ASSERT_TRUE(eventually([&] { return inTimeline(a, chat, "до блока"); }));
  // A serves no history to a person it blocks, so B reads the chat's
  // genesis (which its reaction needs) before the block.
  ASSERT_TRUE(eventually([&] {
    auto creator = b.store->GetConfig("membership:creator:" + chat);
    return creator.ok() && creator->has_value() && !(*creator)->empty();
  }));

  VOX_ASSERT_OK(SetPersonBlocked(*a.node, b.self.did(), true));
  const std::string later = b.node->SendWith(chat, "после блока", "", "", "").value();
  VOX_ASSERT_OK(b.node->React(chat, first, "👍"));
  VOX_ASSERT_OK(engine::Leave(*b.node, chat));
  ASSERT_TRUE(eventually([&] { return !seated(a, chat, b.self.did()); }));
  // The leave came after the message and the reaction on one ordered lane.
  EXPECT_FALSE(a.store->HasRawEnvelope(chat, later).value());
  EXPECT_FALSE(inTimeline(a, chat, "после блока"));
  const auto logged = a.store->ListRawEnvelopes(chat).value();
  for (const auto& raw : logged) {
    EXPECT_FALSE(raw.Sender == b.self.did() && raw.EventType == "RC") << raw.EnvelopeID;
  }
}

TEST(SafetyTwoNodes, APresenceQuestionIsAnsweredAcrossTheHub) {
  auto hub = std::make_shared<LoopbackHub>();
  auto clock = std::make_shared<manualExecutor>(std::chrono::system_clock::now());
  accountDevice a{newMember("А"), hub, [&](NodeParts& p) {
                    ownSafety(p);
                    p.executor = clock;
                  }};
  accountDevice b{newMember("Б"), hub, ownSafety};
  const std::string chat = a.create().value();
  VOX_ASSERT_OK(b.joinFrom(*a.node, chat));
  ASSERT_TRUE(eventually([&] { return seated(a, chat, b.self.did()); }));
  ASSERT_TRUE(eventually([&] { return seated(b, chat, a.self.did()); }));
  // B's node answers only in direct chats: it records this one as such.
  VOX_ASSERT_OK(b.store->SetConfig("membership:genesis-form:" + chat, "direct"));
  presenceOf(*b.node)->SetClientIdentity("tui", "1.0", "linux");
  presenceOf(*b.node)->SetPresenceVisible([] { return true; });

  presenceBook& p = *presenceOf(*a.node);
  auto rowOfB = [&]() -> PresenceRow {
    for (const auto& r : p.Presence(chat)) {
      if (r.DID == b.self.did()) return r;
    }
    return {};
  };
  EXPECT_EQ(rowOfB().State, "unknown");
  VOX_ASSERT_OK(p.AskPresenceIn(chat));
  ASSERT_TRUE(eventually([&] { return rowOfB().State == "here"; }));
  EXPECT_EQ(rowOfB().Client, (PresenceClient{"tui", "1.0", "linux"}));
  EXPECT_EQ(rowOfB().Via, "chat");
  const auto before = a.node->Revision("presence", chat).first;
  clock->advance(kPresenceSweepDelay);
  EXPECT_EQ(rowOfB().State, "away");
  EXPECT_GT(a.node->Revision("presence", chat).first, before);
}

// A member of the storage chat (an admin that re-declared the account's
// collections) stores "devices" and "read" values in the account's name:
// push notices read none of them, so the member gets no notices encrypted
// to its key and no chat falls silent under a planted read mark.
TEST(SafetyPushReaders, ValuesAnotherDIDWroteInTheAccountsNameAreNotRead) {
  soloAccount s(ownSafety);
  ASSERT_FALSE(s.storage.empty());
  accountDevice& d = s.d;
  const std::string own = d.self.did(), admin = newMember("Админ").did();
  auto plant = [&](const std::string& name, const std::string& key, const std::string& state,
                   const std::string& author) {
    storage::CollectionValue v;
    v.ChatID = s.storage;
    v.Owner = own;
    v.Name = name;
    v.Key = key;
    v.State = state;
    v.TS = 1;
    v.Author = author;
    VOX_ASSERT_OK(d.store->PutCollectionValue(v));
  };
  const std::string record =
      R"({"n":"x","push":{"s":"webpush","a":"https://evil.example/p","wp":{"p256dh":"k","auth":"a"}}})";
  plant("devices", "device:planted", record, admin);
  plant("devices", "device:mine", record, own);
  plant("read", "chat:default:x", R"({"t":9000000000000000})", admin);
  plant("read", "chat:default:y", R"({"t":5})", own);

  notify::Port& port = safetyOf(*d.node)->pushSide().port();
  std::vector<std::string> ids;
  for (const auto& dev : port.Devices()) ids.push_back(dev.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"mine"}));
  EXPECT_EQ(port.ReadPosition("default:x"), std::make_pair(int64_t{0}, false));
  EXPECT_EQ(port.ReadPosition("default:y"), std::make_pair(int64_t{5}, true));
  // The node's own collection readers answer the same.
  EXPECT_EQ(d.node->CollectionValues(s.storage, own, "devices").value().size(), 1u);
  EXPECT_FALSE(d.node->CollectionValue(s.storage, own, "read", "chat:default:x").value().second);
}

}  // namespace
}  // namespace vox::engine
