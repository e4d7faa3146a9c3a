// The knock inbox: frames through the node's receive path, the request
// rules, the pending record and its accept and decline.
#include <gtest/gtest.h>

#include "base/test_ok.h"
#include "engine/chatkeys/keysource.h"
#include "engine/core/receive.h"
#include "engine/knocks/limits.h"
#include "engine/knocks/testing_knocks.h"

namespace vox::engine {
namespace VOX_FILE_LOCAL {

using namespace testing;
using knock::kMaxFrameIDBytes;

PendingKnock entry(const std::string& id, const std::string& from, int64_t atSec,
                   const std::string& refusal = "") {
  PendingKnock k;
  k.ID = id;
  k.From = from;
  k.Name = "имя " + from;
  k.At = Time::FromUnixNano(atSec * 1'000'000'000);
  k.Invite.ChatID = refusal.empty() ? "default:direct:" + id : "";
  // Key text no join can read.
  k.Invite.MetaKey = refusal.empty() ? "не ключ" : "";
  k.Refusal = refusal;
  return k;
}

std::vector<std::string> storedIDs(knockNode& b) {
  std::vector<std::string> out;
  const auto list = b.desk().loadKnocks();
  EXPECT_TRUE(list.ok()) << list.error().text();
  if (!list.ok()) return out;
  for (const auto& k : *list) out.push_back(k.ID);
  return out;
}

std::vector<std::string> listedIDs(knockNode& b) {
  std::vector<std::string> out;
  for (const auto& k : b.desk().Knocks()) out.push_back(k.ID);
  return out;
}

TEST(KnockRecord, EntriesAreWrittenInTheirFieldOrderWithTheOptionalOnesLeftOut) {
  PendingKnock k = entry("knock-1", "did:a", 0);
  k.At = Time::FromUnixNano(1'700'000'000'120'000'000);
  EXPECT_EQ(json::Marshal(k.ToJSON()).value(),
            R"({"id":"knock-1","from":"did:a","name":"имя did:a","at":"2023-11-14T22:13:20.12Z",)"
            R"("invite":{"chatId":"default:direct:knock-1","chatName":"","metaKey":"не ключ","contentKey":"",)"
            R"("inviteToken":"","encryptionMode":""}})");
  k.Text = "привет";
  k.Refusal = "занят";
  auto back = PendingKnock::FromJSON(k.ToJSON());
  VOX_ASSERT_OK(back);
  EXPECT_EQ(json::Marshal(back->ToJSON()).value(), json::Marshal(k.ToJSON()).value());
}

TEST(KnockRecord, WritesKeepOneEntryPerSenderAndNeverTwoOfOneFrame) {
  struct step {
    const char* what;
    std::function<Error(knockDesk&)> write;
    std::vector<std::string> stored;  // in insertion order
  };
  const std::vector<step> steps = {
      {"a request", [](knockDesk& d) { return d.rememberKnock(entry("k1", "A", 10)); }, {"k1"}},
      {"another sender", [](knockDesk& d) { return d.rememberKnock(entry("k2", "C", 11)); }, {"k1", "k2"}},
      {"A again replaces A", [](knockDesk& d) { return d.rememberKnock(entry("k3", "A", 12)); }, {"k2", "k3"}},
      {"a refusal of A replaces the request",
       [](knockDesk& d) { return d.rememberKnock(entry("k4", "A", 13, "занят")); }, {"k2", "k4"}},
      {"a stored frame id changes nothing",
       [](knockDesk& d) { return d.rememberKnock(entry("k2", "D", 14)); }, {"k2", "k4"}},
      {"a later request replaces the refusal",
       [](knockDesk& d) { return d.rememberKnock(entry("k5", "A", 15)); }, {"k2", "k5"}},
      {"forgetting an unknown id", [](knockDesk& d) { return d.forgetKnock("nope"); }, {"k2", "k5"}},
      {"forgetting a sender", [](knockDesk& d) { return d.forgetKnocksFrom("C"); }, {"k5"}},
  };
  knockNode b;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    VOX_ASSERT_OK(s.write(b.desk()));
    EXPECT_EQ(storedIDs(b), s.stored);
  }
}

TEST(KnockRecord, AFloodOfSendersKeepsTheNewestEntriesOnly) {
  knockNode b;
  const size_t flood = kMaxPendingKnocks + 3;
  for (size_t i = 0; i < flood; ++i) {
    VOX_ASSERT_OK(b.desk().rememberKnock(
        entry("k" + std::to_string(i), "did:" + std::to_string(i), static_cast<int64_t>(i))));
  }
  const auto stored = storedIDs(b);
  ASSERT_EQ(stored.size(), kMaxPendingKnocks);
  EXPECT_EQ(stored.front(), "k3");
  EXPECT_EQ(stored.back(), "k" + std::to_string(flood - 1));
}

TEST(KnockRecord, RefusalsAreBoundedApartAndNeverPushARequestOut) {
  knockNode b;
  VOX_ASSERT_OK(b.desk().rememberKnock(entry("req-0", "did:req-0", 0)));
  const size_t flood = kMaxPendingRefusals + 5;
  for (size_t i = 0; i < flood; ++i) {
    const std::string n = std::to_string(i);
    VOX_ASSERT_OK(b.desk().rememberKnock(entry("ref-" + n, "did:ref-" + n, 1, "занят")));
  }
  VOX_ASSERT_OK(b.desk().rememberKnock(entry("req-1", "did:req-1", 2)));
  const auto stored = storedIDs(b);
  ASSERT_EQ(stored.size(), kMaxPendingRefusals + 2);
  EXPECT_EQ(stored.front(), "req-0");
  EXPECT_EQ(stored[1], "ref-5");
  EXPECT_EQ(stored.back(), "req-1");
}

TEST(KnockRecord, ListIsNewestFirstWithOneEntryPerSender) {
  knockNode b;
  // Written past the writers, as an older version might have left it.
  json::Value arr = json::Value::MakeArray();
  for (const auto& k : {entry("old-a", "A", 1), entry("c", "C", 5), entry("new-a", "A", 9)}) {
    arr.Append(k.ToJSON());
  }
  VOX_ASSERT_OK(b.store->SetConfig(kPendingKnocksKey, json::Marshal(arr).value()));
  EXPECT_EQ(listedIDs(b), (std::vector<std::string>{"new-a", "c"}));
  VOX_ASSERT_OK(b.store->SetConfig(kPendingKnocksKey, "null"));
  EXPECT_TRUE(listedIDs(b).empty());
}

TEST(KnockRecord, AcceptAndDecline) {
  knockNode b;
  VOX_ASSERT_OK(b.desk().rememberKnock(entry("req", "A", 1)));
  VOX_ASSERT_OK(b.desk().rememberKnock(entry("ref", "C", 2, "не пишите")));

  auto refused = b.desk().AcceptKnock("ref");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "стук ref — отказ (не пишите), принимать нечего");
  auto unknown = b.desk().AcceptKnock("nope");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().text(), "стук nope не найден");
  // The invite names no chat this node can join: the entry stays for
  // another try.
  auto failed = b.desk().AcceptKnock("req");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text().rfind("стук: вступление не удалось: ", 0), 0u)
      << failed.error().text();
  EXPECT_EQ(storedIDs(b), (std::vector<std::string>{"req", "ref"}));

  // A refusal can be declined; an unknown id declines into the same record.
  VOX_ASSERT_OK(b.desk().DeclineKnock("ref"));
  EXPECT_EQ(storedIDs(b), (std::vector<std::string>{"req"}));
  const std::string before = b.record();
  VOX_ASSERT_OK(b.desk().DeclineKnock("nope"));
  EXPECT_EQ(b.record(), before);
}

// Frames through the node's receive path, under the request rules.
struct inbox : knockNode {
  kitMember stranger = newMember("Чужой"), former = newMember("Бывший");
  inbox() {
    desk().SetMailboxPublicKey(mailboxKey());
    // The former member held a seat once.
    storage::Chat c;
    c.ID = "default:group:old";
    EXPECT_TRUE(store->UpsertChat(c).ok());
    storage::Introduction seat;
    seat.ChatID = c.ID;
    seat.DID = former.did();
    seat.HotPub = former.hotPub();
    seat.IsActive = false;
    EXPECT_TRUE(store->UpsertIntroduction(seat).ok());
  }
  ReceiveEnd send(const kitMember& from, const json::Value& content, const std::string& id) {
    return node->Receive(frameFrom(from, content, id));
  }
};

TEST(KnockInbox, RequestsQueueUnderTheStrangerRule) {
  struct row {
    const char* name;
    std::optional<bool> strangersMayKnock;
    bool fromFormer;
    bool queued;
  };
  const std::vector<row> rows = {
      {"setting absent, stranger", std::nullopt, false, true},
      {"setting true, stranger", true, false, true},
      {"setting false, stranger", false, false, false},
      {"setting false, former seat holder", false, true, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    inbox b;
    if (r.strangersMayKnock) b.settings->set("strangersMayKnock", *r.strangersMayKnock);
    const kitMember& from = r.fromFormer ? b.former : b.stranger;
    EXPECT_EQ(b.send(from, directRequest("default:direct:x", "Гость", "привет"), "knock-1"), kEndKnock);
    auto list = b.desk().Knocks();
    ASSERT_EQ(list.size(), r.queued ? 1u : 0u);
    if (!r.queued) continue;
    EXPECT_EQ(list[0].From, from.did());
    EXPECT_EQ(list[0].Name, "Гость");
    EXPECT_EQ(list[0].Text, "привет");
    EXPECT_EQ(list[0].Invite.InviteToken, "token-secret");
  }
}

// A knock signed with a key its sender gave up (a rotation this node saw
// in any chat) comes from whoever holds the stolen key: nothing is queued.
TEST(KnockInbox, AKnockSignedWithAGivenUpKeyIsRefused) {
  inbox b;
  VOX_ASSERT_OK(noteGivenUpHotPub(b.store.store(), b.former.did(), b.former.hotPub(), 1));
  EXPECT_EQ(b.send(b.former, directRequest("default:direct:x", "Вор", "впусти"), "knock-1"),
            kEndKnock);
  EXPECT_TRUE(b.desk().Knocks().empty());
  EXPECT_EQ(b.send(b.stranger, directRequest("default:direct:y", "Гость", "привет"), "knock-2"),
            kEndKnock);
  EXPECT_EQ(b.desk().Knocks().size(), 1u);
}

TEST(KnockInbox, AStrangersOversizedNameAndNoteAreCut) {
  inbox b;
  json::Value req = directRequest("default:direct:x", "", "");
  req.Set("name", std::string(1000, 'n'));
  req.Set("note", std::string(1000, 't'));
  EXPECT_EQ(b.send(b.stranger, req, "knock-1"), kEndKnock);
  ASSERT_EQ(b.desk().Knocks().size(), 1u);
  EXPECT_EQ(b.desk().Knocks()[0].Name, std::string(kMaxKnockNameRunes, 'n'));
  EXPECT_EQ(b.desk().Knocks()[0].Text, std::string(knock::kMaxNoteRunes, 't'));
}

TEST(KnockInbox, AnOversizedInviteFieldRefusesTheKnockWhole) {
  // One stranger's knock made a record every later knock re-reads and
  // rewrites whole: a field past its bound stores nothing at all.
  for (const char* field : {"chatId", "chatName", "metaKey", "contentKey", "inviteToken"}) {
    SCOPED_TRACE(field);
    inbox b;
    json::Value req = directRequest("default:direct:x", "Гость", "");
    json::Value inv = *req.Find("invite");
    inv.Set(field, std::string(4 << 20, 'x'));
    req.Set("invite", inv);
    EXPECT_EQ(b.send(b.stranger, req, "knock-big"), kEndKnock);
    EXPECT_TRUE(b.record().empty());
    EXPECT_EQ(b.send(b.stranger, directRequest("default:direct:x", "Гость", ""), "knock-1"),
              kEndKnock);
    EXPECT_EQ(listedIDs(b), (std::vector<std::string>{"knock-1"}));
  }
}

// The frame id is not signed and every later knock rewrote the record a
// 2 MiB one made: refused before the frame is opened, nothing stored.
TEST(KnockInbox, AnOversizedFrameIdStoresNothing) {
  inbox b;
  const json::Value req = directRequest("default:direct:x", "Гость", "");
  EXPECT_EQ(b.send(b.stranger, req, "knock-" + std::string(2 << 20, 'f')), kEndKnock);
  EXPECT_TRUE(b.record().empty());
  const std::string atBound(kMaxFrameIDBytes, 'f');
  EXPECT_EQ(b.send(b.stranger, req, atBound), kEndKnock);
  EXPECT_EQ(listedIDs(b), (std::vector<std::string>{atBound}));
}

TEST(KnockInbox, FramesThatAreNotQueued) {
  inbox b;
  const json::Value req = directRequest("default:direct:x", "Гость", "");
  json::Value buddy = json::Value::MakeObject();
  buddy.Set("kind", "buddy.request");
  buddy.Set("v", 2);
  json::Value broken = json::Value::MakeObject();
  broken.Set("kind", "direct.request");
  broken.Set("v", 1);
  broken.Set("invite", "не объект");
  for (const auto& [name, content] : std::vector<std::pair<const char*, json::Value>>{
           {"buddy.request is only logged", buddy}, {"an unparsable request", broken}}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(b.send(b.stranger, content, std::string("knock-") + name), kEndKnock);
    EXPECT_TRUE(b.record().empty());
  }

  // A replay of an accepted frame is dropped even after its entry left.
  const std::string frame = b.frameFrom(b.stranger, req, "knock-r");
  EXPECT_EQ(b.node->Receive(frame), kEndKnock);
  VOX_ASSERT_OK(b.desk().DeclineKnock("knock-r"));
  EXPECT_EQ(b.node->Receive(frame), kEndKnock);
  EXPECT_TRUE(b.desk().Knocks().empty());
  // A change of mailbox key makes a new opener, which has seen nothing.
  b.desk().SetMailboxPublicKey("mb-other");
  ASSERT_NE(b.desk().mailbox(), nullptr);
  b.desk().SetMailboxPublicKey(b.mailboxKey());
  EXPECT_EQ(b.node->Receive(frame), kEndKnock);
  EXPECT_EQ(listedIDs(b), (std::vector<std::string>{"knock-r"}));
}

TEST(KnockInbox, WithoutAMailboxKeyEveryKnockIsIgnored) {
  knockNode b;
  kitMember a = newMember("A");
  const std::string frame = b.frameFrom(a, directRequest("default:direct:x", "", ""), "knock-1");
  b.desk().handleKnock(frame);
  EXPECT_EQ(b.desk().MailboxChatID(), "");
  EXPECT_TRUE(b.record().empty());
}

TEST(KnockInbox, AnUnreadableRecordIsSetAsideAndTheNextKnockQueued) {
  inbox b;
  VOX_ASSERT_OK(b.store->SetConfig(kPendingKnocksKey, "{не json"));
  EXPECT_TRUE(b.desk().Knocks().empty());
  auto accept = b.desk().AcceptKnock("x");
  ASSERT_FALSE(accept.ok());
  EXPECT_TRUE(Is(accept.error(), ErrKnocksUnreadable));
  EXPECT_EQ(b.send(b.stranger, directRequest("default:direct:x", "", ""), "knock-1"), kEndKnock);
  EXPECT_EQ(listedIDs(b), (std::vector<std::string>{"knock-1"}));
  EXPECT_EQ(b.store->GetConfig(kUnreadableKnocksKey).value().value_or(""), "{не json");
  // A second unreadable record is kept beside the first, not over it.
  VOX_ASSERT_OK(b.store->SetConfig(kPendingKnocksKey, "[второй"));
  EXPECT_EQ(b.send(b.stranger, directRequest("default:direct:x", "", ""), "knock-2"), kEndKnock);
  EXPECT_EQ(b.store->GetConfig(kUnreadableKnocksKey).value().value_or(""), "{не json");
  EXPECT_EQ(b.store->GetConfig(std::string(kUnreadableKnocksKey) + ".2").value().value_or(""),
            "[второй");
}

TEST(KnockInbox, ASealedNodeSetsAnUnreadableRecordAsideSealed) {
  knockNode b("B", /*sealedAtRest=*/true);
  VOX_ASSERT_OK(b.store->SetConfig(kPendingKnocksKey, "{не json meta-secret"));
  VOX_ASSERT_OK(b.desk().rememberKnock(entry("k1", "A", 1)));
  const std::string aside = b.store->GetConfig(kUnreadableKnocksKey).value().value_or("");
  EXPECT_EQ(aside.rfind(seal::kSealedPrefix, 0), 0u) << aside;
  EXPECT_EQ(storedIDs(b), (std::vector<std::string>{"k1"}));
}

TEST(KnockInbox, ASealedStoreKeepsNoInviteKeyInTheClear) {
  knockNode b("B", /*sealedAtRest=*/true);
  // A clear record from before sealing is read, and sealed at its next write.
  json::Value arr = json::Value::MakeArray();
  arr.Append(entry("old", "C", 1).ToJSON());
  VOX_ASSERT_OK(b.store->SetConfig(kPendingKnocksKey, json::Marshal(arr).value()));
  EXPECT_EQ(listedIDs(b), (std::vector<std::string>{"old"}));

  b.desk().SetMailboxPublicKey(b.mailboxKey());
  kitMember a = newMember("A");
  EXPECT_EQ(b.node->Receive(b.frameFrom(a, directRequest("default:direct:x", "", ""), "knock-1")),
            kEndKnock);
  const std::string onDisk = b.record();
  EXPECT_EQ(onDisk.rfind(seal::kSealedPrefix, 0), 0u) << onDisk;
  for (const char* secret : {"meta-secret", "content-secret", "token-secret", "knock-1"}) {
    EXPECT_EQ(onDisk.find(secret), std::string::npos) << secret;
  }
  EXPECT_EQ(listedIDs(b), (std::vector<std::string>{"knock-1", "old"}));
}

}  // namespace
}  // namespace vox::engine
