// Blocked people and chats: the marks, the intake filter on every road an
// envelope takes into the log, and the knock side of blocking.
#include "engine/safety/blocking.h"

#include <gtest/gtest.h>

#include "base/log.h"
#include "base/test_ok.h"
#include "engine/account/testing_account.h"
#include "engine/chats/create.h"
#include "engine/knocks/limits.h"
#include "engine/knocks/testing_knocks.h"
#include "engine/safety/safety_port.h"
#include "protocol/build.h"

namespace vox::engine {
namespace VOX_FILE_LOCAL {

using namespace testing;

// A device on the node's own safety port instead of the kit's list.
void ownSafety(NodeParts& p) { p.ports.safety = nullptr; }

// A with a storage chat and a group chat that C joined.
struct blockRig {
  std::shared_ptr<LoopbackHub> hub = std::make_shared<LoopbackHub>();
  accountDevice a{newMember("Я"), hub, ownSafety};
  accountDevice c{newMember("Собеседник"), hub, ownSafety};
  std::string storage, chat;

  blockRig() {
    storage = a.create("group", "basic", "Sync").value();
    a.setStorageChat(storage);
    chat = a.create().value();
    VOX_EXPECT_OK(c.joinFrom(*a.node, chat));
    EXPECT_TRUE(eventually([&] {
      auto seat = a.store->GetIntroduction(chat, c.self.did());
      return seat.ok() && seat->has_value() && (*seat)->IsActive && !(*seat)->HotPub.empty();
    }));
  }

  // An envelope of the type as `from` builds it for the chat, not sent.
  storage::RawEnvelope envelope(accountDevice& from, const std::string& inChat,
                                const std::string& type) {
    json::Value f = json::Value::MakeObject();
    f.Set("T", type);
    f.Set("S", from.self.did());
    f.Set("text", "x");
    auto args = from.node->envelopeArgs(inChat, f, 0);
    EXPECT_TRUE(args.ok()) << args.error().text();
    auto env = protocol::BuildEnvelope(std::move(args).value());
    EXPECT_TRUE(env.ok()) << env.error().text();
    return {env->ID, inChat, env->TS, protocol::MarshalEnvelope(*env), "recv", "", "", 0};
  }
  bool drops(const storage::RawEnvelope& raw) { return dropsBlockedContent(*a.node, raw, nullptr); }
  bool logged(const storage::RawEnvelope& raw) {
    return a.store->HasRawEnvelope(raw.ChatID, raw.EnvelopeID).value_or(false);
  }
};

TEST(Blocking, MarksWithoutAStorageChatOrADIDAreRefusedBeforeAnyWrite) {
  blockRig r;  // C has no storage chat
  EXPECT_TRUE(Is(SetBlocked(*r.c.node, r.chat, true), ErrNoAccountStorage));
  EXPECT_TRUE(Is(SetPersonBlocked(*r.c.node, r.a.self.did(), true), ErrNoAccountStorage));
  EXPECT_EQ(SetPersonBlocked(*r.a.node, "", true).text(), "блок человека: не назван DID");
  EXPECT_FALSE(IsBlocked(*r.c.node, r.chat));
  EXPECT_FALSE(IsPersonBlocked(*r.c.node, r.a.self.did()));
  EXPECT_TRUE(BlockedPeople(*r.c.node).value().empty());
  EXPECT_TRUE(BlockedChats(*r.c.node).value().empty());
  EXPECT_TRUE(r.a.store->CollectionValues(r.storage, r.a.self.did(), "blocked").value().empty());
}

TEST(Blocking, MarksAreListedAndUnblockingRemovesThem) {
  blockRig r;
  const std::string c = r.c.self.did();
  VOX_ASSERT_OK(SetPersonBlocked(*r.a.node, c, true));
  VOX_ASSERT_OK(SetBlocked(*r.a.node, r.chat, true));
  EXPECT_TRUE(IsPersonBlocked(*r.a.node, c));
  EXPECT_TRUE(IsBlocked(*r.a.node, r.chat));
  EXPECT_TRUE(r.a.node->ports().safety->IsBlocked(r.chat));
  EXPECT_FALSE(IsPersonBlocked(*r.a.node, "did:other"));

  auto people = BlockedPeople(*r.a.node).value();
  ASSERT_EQ(people.size(), 1u);
  EXPECT_EQ(people[0].DID, c);
  EXPECT_GT(people[0].TS, 0);
  auto chats = BlockedChats(*r.a.node).value();
  ASSERT_EQ(chats.size(), 1u);
  EXPECT_EQ(chats[0].Chat, r.chat);
  // The state is the blocking time, a JSON number.
  EXPECT_NE(r.a.valueOf("blocked", "did:" + c).find("\"t\":"), std::string::npos);

  VOX_ASSERT_OK(SetPersonBlocked(*r.a.node, c, false));
  VOX_ASSERT_OK(SetBlocked(*r.a.node, r.chat, false));
  EXPECT_FALSE(IsPersonBlocked(*r.a.node, c));
  EXPECT_FALSE(IsBlocked(*r.a.node, r.chat));
  EXPECT_TRUE(BlockedPeople(*r.a.node).value().empty());
  EXPECT_TRUE(BlockedChats(*r.a.node).value().empty());
}

TEST(Blocking, AMarkAnotherDIDWroteCountsAsAbsent) {
  blockRig r;
  storage::CollectionValue v;
  v.ChatID = r.storage;
  v.Owner = r.a.self.did();
  v.Name = "blocked";
  v.Key = "did:" + r.c.self.did();
  v.Pointer = R"({"i":")" + r.c.self.did() + R"(","y":"account"})";
  v.State = R"({"t":1})";
  v.TS = 1;
  v.Author = r.c.self.did();
  VOX_ASSERT_OK(r.a.store->PutCollectionValue(v));
  EXPECT_FALSE(IsPersonBlocked(*r.a.node, r.c.self.did()));
  EXPECT_TRUE(BlockedPeople(*r.a.node).value().empty());
}

TEST(Blocking, TheIntakeFilterDropsTheContentTypesOfABlockedAuthorOnly) {
  blockRig r;
  const auto m = r.envelope(r.c, r.chat, "M");
  EXPECT_FALSE(r.drops(m)) << "nobody is blocked";
  VOX_ASSERT_OK(SetPersonBlocked(*r.a.node, r.c.self.did(), true));
  for (const char* type : {"M", "E", "D", "RC", "RX", "RR", "FA"}) {
    SCOPED_TRACE(type);
    EXPECT_TRUE(r.drops(r.envelope(r.c, r.chat, type)));
  }
  for (const char* type : {"J", "L", "CO", "SC"}) {
    SCOPED_TRACE(type);
    EXPECT_FALSE(r.drops(r.envelope(r.c, r.chat, type)));
  }
  // The own envelopes pass even with the own DID marked.
  VOX_ASSERT_OK(SetPersonBlocked(*r.a.node, r.a.self.did(), true));
  EXPECT_FALSE(r.drops(r.envelope(r.a, r.chat, "M")));
  // Before the chat's meta key is known here the author is unknown: it passes.
  const std::string alone = r.c.create().value();
  EXPECT_FALSE(r.drops(r.envelope(r.c, alone, "M")));
  // Unblocking lets the next one through.
  VOX_ASSERT_OK(SetPersonBlocked(*r.a.node, r.c.self.did(), false));
  EXPECT_FALSE(r.drops(r.envelope(r.c, r.chat, "M")));
}

TEST(Blocking, EveryRoadIntoTheLogAsksTheFilter) {
  struct road {
    const char* name;
    std::function<void(blockRig&, storage::RawEnvelope)> take;
  };
  const std::vector<road> roads = {
      {"live", [](blockRig& r, storage::RawEnvelope raw) { (void)r.a.node->engine().HandleLive(raw); }},
      {"single", [](blockRig& r, storage::RawEnvelope raw) { (void)r.a.node->engine().Handle(raw); }},
      {"history batch",
       [](blockRig& r, storage::RawEnvelope raw) {
         raw.EventType = "M";  // as a history answer names it: batchable
         (void)r.a.node->engine().HandleGroup(r.chat, {raw}, {});
       }},
      // The type a history answer names is the answerer's word: an "M"
      // claimed as a join is still the blocked author's message.
      {"single, claimed a join",
       [](blockRig& r, storage::RawEnvelope raw) {
         raw.EventType = "J";
         (void)r.a.node->engine().Handle(raw);
       }},
      {"history batch, claimed a join",
       [](blockRig& r, storage::RawEnvelope raw) {
         raw.EventType = "J";
         (void)r.a.node->engine().HandleGroup(r.chat, {raw}, {});
       }},
      {"history batch, claimed a chat-key record",
       [](blockRig& r, storage::RawEnvelope raw) {
         raw.EventType = "SC";
         (void)r.a.node->engine().HandleGroup(r.chat, {raw}, {});
       }},
  };
  for (const auto& rd : roads) {
    SCOPED_TRACE(rd.name);
    blockRig r;
    VOX_ASSERT_OK(SetPersonBlocked(*r.a.node, r.c.self.did(), true));
    const auto blocked = r.envelope(r.c, r.chat, "M");
    rd.take(r, blocked);
    EXPECT_FALSE(r.logged(blocked));
    VOX_ASSERT_OK(SetPersonBlocked(*r.a.node, r.c.self.did(), false));
    const auto free = r.envelope(r.c, r.chat, "M");
    rd.take(r, free);
    EXPECT_TRUE(r.logged(free));
  }
}

// A history answer can bring a blocked person's envelope before this node
// holds the keys that open it: it is logged unread. Once it opens, it is
// judged by the author it opens to before anything of it is shown; the same
// envelope of a person not blocked is shown.
TEST(Blocking, AnEnvelopeLoggedBeforeItsKeysIsJudgedWhenItOpens) {
  for (bool blocked : {true, false}) {
    SCOPED_TRACE(blocked ? "blocked" : "not blocked");
    blockRig r;
    if (blocked) { VOX_ASSERT_OK(SetPersonBlocked(*r.a.node, r.c.self.did(), true)); }
    const std::string later = r.c.create().value();
    auto m = r.envelope(r.c, later, "M");
    m.EventType = "J";  // the answerer's claim
    (void)r.a.node->engine().Handle(m);
    ASSERT_TRUE(r.logged(m)) << "logged unread, as history keeps it";
    ASSERT_FALSE(r.a.store->IsEnvelopeDelivered(m.ChatID, m.EnvelopeID).value());

    VOX_ASSERT_OK(r.a.joinFrom(*r.c.node, later));
    EXPECT_TRUE(eventually([&] { return r.a.store->IsEnvelopeDelivered(m.ChatID, m.EnvelopeID).value_or(false); }));
    // Refused for good, so that no reader of the log meets it again.
    EXPECT_EQ(r.a.store->RawEnvelopeByID(m.ChatID, m.EnvelopeID).value().has_value(), !blocked);
    auto shown = [&] {
      auto page = r.a.node->TimelineWindow(later, 50, "", 0, "");
      auto all = r.a.node->timelineAll(later);
      if (!page.ok() || !all.ok() || page->Items.empty()) return -1;
      int n = 0;
      for (const auto& it : page->Items) n += it.ID == m.EnvelopeID;
      for (const auto& it : *all) n += it.ID == m.EnvelopeID;
      return n;
    };
    EXPECT_TRUE(eventually([&] { return shown() == (blocked ? 0 : 2); })) << shown();
  }
}

// ---- Knocks

// Puts an own-authored mark of the person into the fake storage chat.
void markBlocked(knockNode& b, const std::string& did) {
  storage::CollectionValue v;
  v.ChatID = b.node->storageChat();
  v.Owner = b.self.did();
  v.Name = "blocked";
  v.Key = "did:" + did;
  v.Pointer = R"({"i":")" + did + R"(","y":"account"})";
  v.State = R"({"t":1})";
  v.TS = 1;
  v.Author = b.self.did();
  VOX_EXPECT_OK(b.store->PutCollectionValue(v));
}

bool loggedText(const log::CaptureSink& logs, std::string_view text) {
  for (const auto& l : logs.Records()) {
    if (l.find(text) != std::string::npos) return true;
  }
  return false;
}

struct knockRig : knockNode {
  kitMember blocked = newMember("Заблокированный"), other = newMember("Другой");
  knockRig() {
    desk().SetMailboxPublicKey(mailboxKey());
    markBlocked(*this, blocked.did());
  }
  json::Value request(const std::string& replyTo) {
    json::Value req = directRequest("default:direct:x", "Гость", "");
    if (!replyTo.empty()) req.Set("replyTo", replyTo);
    return req;
  }
};

TEST(BlockingKnocks, ABlockedKnockerIsToldOnlyWhenTheAccountSaysSo) {
  struct row {
    const char* name;
    std::optional<bool> tell;
    std::string replyTo;
    const char* line;  // the refusal's log line; null when silent
  };
  const std::vector<row> rows = {
      {"setting absent", std::nullopt, "mb-reply", nullptr},
      {"setting false", false, "mb-reply", nullptr},
      {"no reply address", true, "", "стук без адреса ответа"},
      {"no network", true, "mb-reply", "сети нет"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    knockRig b;
    if (r.tell) b.settings->set("tellBlockedTheyAreBlocked", *r.tell);
    log::CaptureSink logs;
    EXPECT_EQ(b.node->Receive(b.frameFrom(b.blocked, b.request(r.replyTo), "knock-1")), kEndKnock);
    EXPECT_TRUE(b.desk().Knocks().empty());
    EXPECT_EQ(loggedText(logs, "чёрный список: отказ"), r.line != nullptr);
    if (r.line != nullptr) {
      EXPECT_TRUE(loggedText(logs, r.line));
    }
  }
  EXPECT_EQ(replyAddressOf("не json"), "");
}

TEST(BlockingKnocks, RefusalsFromBlockedPeopleAreNotShownOthersReplaceTheirRequest) {
  knockRig b;
  // Both were knocked at from here: each has a direct chat with this node.
  for (const kitMember* m : {&b.blocked, &b.other}) {
    VOX_ASSERT_OK(CreateDirect(*b.node, "default", "Личка", m->did()));
  }
  const json::Value refused = knock::BuildDirectRefused("blocked").ToJSON();
  EXPECT_EQ(b.node->Receive(b.frameFrom(b.blocked, refused, "refusal-1")), kEndKnock);
  EXPECT_TRUE(b.desk().Knocks().empty());

  EXPECT_EQ(b.node->Receive(b.frameFrom(b.other, b.request(""), "request-1")), kEndKnock);
  ASSERT_EQ(b.desk().Knocks().size(), 1u);
  EXPECT_EQ(b.node->Receive(b.frameFrom(b.other, refused, "refusal-2")), kEndKnock);
  auto list = b.desk().Knocks();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].ID, "refusal-2");
  EXPECT_EQ(list[0].From, b.other.did());
  EXPECT_EQ(list[0].Refusal, "blocked");

  json::Value broken = refused;
  broken.Set("reason", 5);
  EXPECT_EQ(b.node->Receive(b.frameFrom(b.other, broken, "refusal-3")), kEndKnock);
  EXPECT_EQ(b.desk().Knocks()[0].ID, "refusal-2");
}

TEST(BlockingKnocks, RefusalsThatAnswerNoKnockOfOursAreNotKeptAndEvictNoRequest) {
  knockRig b;
  b.settings->set("strangersMayKnock", false);
  kitMember friendly = newMember("Знакомый");
  // A person who once held a seat here knocks; the request is queued.
  storage::Chat old;
  old.ID = "default:group:old";
  VOX_ASSERT_OK(b.store->UpsertChat(old));
  storage::Introduction seat;
  seat.ChatID = old.ID;
  seat.DID = friendly.did();
  seat.HotPub = friendly.hotPub();
  VOX_ASSERT_OK(b.store->UpsertIntroduction(seat));
  EXPECT_EQ(b.node->Receive(b.frameFrom(friendly, b.request(""), "request-1")), kEndKnock);
  ASSERT_EQ(b.desk().Knocks().size(), 1u);

  // A flood of refusals from fresh DIDs, none of which this node knocked.
  const json::Value refused = knock::BuildDirectRefused("busy").ToJSON();
  for (size_t i = 0; i < kMaxPendingKnocks; ++i) {
    kitMember s = newMember("Чужой");
    EXPECT_EQ(b.node->Receive(b.frameFrom(s, refused, "refusal-" + std::to_string(i))), kEndKnock);
  }
  auto list = b.desk().Knocks();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].ID, "request-1");

  // A refusal past its byte bound is refused whole, even from one knocked.
  kitMember asked = newMember("Спрошенный");
  VOX_ASSERT_OK(CreateDirect(*b.node, "default", "Личка", asked.did()));
  EXPECT_EQ(b.node->Receive(b.frameFrom(
                asked, knock::BuildDirectRefused(std::string(1 << 20, 'r')).ToJSON(), "refusal-big")),
            kEndKnock);
  EXPECT_EQ(b.desk().Knocks().size(), 1u);
  EXPECT_LT(b.record().size(), size_t{4096});
  EXPECT_EQ(b.node->Receive(b.frameFrom(asked, refused, "refusal-ok")), kEndKnock);
  EXPECT_EQ(b.desk().Knocks().size(), 2u);
}

// The person blocked after they knocked: block.add forgets their request,
// and a request of a person marked blocked elsewhere (another device) is
// refused at accept: no direct chat opens and nobody is told.
TEST(BlockingKnocks, ABlockedPersonsKnockIsForgottenAndCannotBeAccepted) {
  blockRig r;
  knockDesk* desk = deskOf(*r.a.node);
  ASSERT_NE(desk, nullptr);
  for (const std::string& from : {r.c.self.did(), std::string("did:other")}) {
    PendingKnock k;
    k.ID = "knock-" + from;
    k.From = from;
    k.Invite.ChatID = "default:direct:" + from;
    VOX_ASSERT_OK(desk->rememberKnock(k));
  }
  VOX_ASSERT_OK(SetPersonBlocked(*r.a.node, r.c.self.did(), true));
  auto list = desk->Knocks();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].From, "did:other");
  EXPECT_FALSE(desk->AcceptKnock("knock-" + r.c.self.did()).ok());

  knockRig b;
  EXPECT_EQ(b.node->Receive(b.frameFrom(b.other, b.request(""), "knock-1")), kEndKnock);
  ASSERT_EQ(b.desk().Knocks().size(), 1u);
  markBlocked(b, b.other.did());
  auto accepted = b.desk().AcceptKnock("knock-1");
  ASSERT_FALSE(accepted.ok());
  EXPECT_TRUE(Is(accepted.error(), ErrKnockSenderBlocked)) << accepted.error().text();
  EXPECT_FALSE(b.store->GetChat("default:direct:x").value().has_value());
}

}  // namespace
}  // namespace vox::engine
