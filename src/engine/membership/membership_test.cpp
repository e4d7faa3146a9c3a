#include "engine/membership/membership.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/test_ok.h"
#include "engine/membership/testing_kit.h"
#include "engine/pipeline/services.h"
#include "sqlitestore/testing_fixture.h"

namespace vox::engine {
namespace {

using sqlitestore::testing::TempStore;
using testing::built;
using testing::buildGenesis;
using testing::buildJoin;
using testing::decodeOpen;
using testing::joinOptions;
using testing::kitMember;
using testing::makeToken;
using testing::newMember;

constexpr int64_t kT0 = 1'700'000'000'000'000;  // µs

json::Value obj(std::string_view text) { return json::Parse(text).value(); }

// byRight: refused for want of a seat or role, replayed when rights grow.
enum class outcome { ok, wait, reject, byRight };

outcome kindOf(const Error& err) {
  if (!err) return outcome::ok;
  if (!IsPermanentReject(err)) return outcome::wait;
  return IsRejectByRight(err) ? outcome::byRight : outcome::reject;
}

const char* name(outcome o) {
  switch (o) {
    case outcome::ok: return "ok";
    case outcome::wait: return "wait";
    case outcome::reject: return "reject";
    case outcome::byRight: return "by right";
  }
  return "?";
}

// One chat over a real store: the creator C, members B and X (not seated).
struct chatFixture {
  TempStore db;
  Membership m{&db.store(), &db.store()};
  kitMember c = newMember("C"), b = newMember("B"), x = newMember("X");
  std::string chat;
  Event genesis;

  explicit chatFixture(const char* cls = R"({"ct":"group","em":"basic","im":"open"})") {
    auto g = buildGenesis(c, obj(cls), "default", true, kT0);
    chat = g.value().env.C;
    genesis = decodeOpen(*g).value();
  }

  Event join(const kitMember& who, joinOptions o = {}) {
    if (o.ts == 0) o.ts = kT0 + 1000;
    return decodeOpen(buildJoin(who, chat, std::move(o)).value()).value();
  }
  // The creator's join, then the genesis, then the join again.
  void found() {
    Event j = join(c);
    ASSERT_EQ(kindOf(m.Apply(j)), outcome::wait);
    VOX_ASSERT_OK(m.Apply(genesis));
    VOX_ASSERT_OK(m.Apply(j));
  }
  std::string cfg(const std::string& key) { return db->GetConfig(key).value().value_or(""); }
  std::optional<storage::Introduction> seat(const kitMember& who) {
    return db->GetIntroduction(chat, who.did()).value();
  }
  size_t journalRows() { return db->ListMembershipEvents(chat).value().size(); }
};

TEST(Genesis, SuffixAndBinding) {
  const std::string zeros = Base64StdEncode(std::string(64, '\0'));
  EXPECT_EQ(genesisSuffix(zeros), "HXugtXVfQbdn");
  EXPECT_TRUE(genesisBoundToChat("default:chat:HXugtXVfQbdn", zeros));
  EXPECT_FALSE(genesisBoundToChat("default:x:chat:HXugtXVfQbdn", zeros));
  EXPECT_FALSE(genesisBoundToChat("chat:HXugtXVfQbdn", zeros));
  EXPECT_FALSE(genesisBoundToChat("default:chat:HXugtXVfQbdX", zeros));
  EXPECT_EQ(genesisSuffix("not base64!"), "");
}

TEST(Genesis, CreatorJoinWaitsThenSeatsAsCreator) {
  chatFixture f;
  // Before the creator's key is witnessed, the genesis waits.
  Error early = f.m.Apply(f.genesis);
  EXPECT_EQ(kindOf(early), outcome::wait) << early.text();
  EXPECT_NE(early.text().find("не подтверждён ключом из журнала (retry)"), std::string::npos);
  f.found();
  auto s = f.seat(f.c);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->Roles, std::vector<std::string>{"creator"});
  EXPECT_EQ(s->InviterDID, "");
  EXPECT_TRUE(s->IsActive);
  EXPECT_EQ(f.cfg(creatorKey(f.chat)), f.c.did());
  EXPECT_EQ(f.cfg(genesisFormKey(f.chat)), "group");
  EXPECT_EQ(f.cfg(genesisInviteKey(f.chat)), "open");
  EXPECT_EQ(f.cfg(genesisAppliedKey(f.chat)), signableDigest(f.genesis.Signable));
  EXPECT_TRUE(f.m.TakeCascade(f.chat));
  EXPECT_FALSE(f.m.TakeCascade(f.chat));
  EXPECT_TRUE(f.m.TakeRightGrowth(f.chat));  // the first active seat
  EXPECT_EQ(f.journalRows(), 2u);

  // The same genesis again adds nothing; another with the same signature
  // and other fields is refused.
  VOX_EXPECT_OK(f.m.Apply(f.genesis));
  EXPECT_EQ(f.journalRows(), 2u);
  Event other = f.genesis;
  other.Signable += " ";
  Error second = f.m.Apply(other);
  EXPECT_TRUE(IsPermanentReject(second));
  EXPECT_NE(second.text().find("второй genesis"), std::string::npos);
}

TEST(Genesis, Refusals) {
  struct Case {
    const char* name;
    const char* extra;
    std::function<void(Event&)> change;
    outcome want;
    const char* text;
  } cases[] = {
      {"no sig", "{}", [](Event& e) { e.Meta.Erase("sig"); }, outcome::reject,
       "genesis without signature in"},
      {"four parts", "{}", [](Event& e) { e.ChatID = "default:x:" + e.ChatID; }, outcome::reject,
       "genesis signature not bound to"},
      {"two parts", "{}", [](Event& e) { e.ChatID = e.ChatID.substr(e.ChatID.find(':') + 1); },
       outcome::reject, "genesis signature not bound to"},
      {"bv string", R"({"bv":"1"})", nullptr, outcome::reject, "с недопустимым bv 1"},
      {"bv 2", R"({"bv":2})", nullptr, outcome::reject, "с недопустимым bv 2"},
      {"class", R"({"ct":"group","em":"none","im":"open"})", nullptr, outcome::reject,
       "не объявляет допустимый чат (combination_forbidden)"},
      {"ft", R"({"ft":{"reactions":"no"},"cn":"Имя","cat":5})", nullptr, outcome::reject,
       "объявляет ft не по правилам"},
      {"no signing form", "{}", [](Event& e) { e.Signable.clear(); }, outcome::wait,
       "без подписываемой формы (retry)"},
      {"pk not verified", "{}", [](Event& e) { e.Meta.Set("verified", false); }, outcome::reject,
       "не сходится с его pk"},
      {"pk of another key", "{}",
       [](Event& e) { e.Meta.Set("pk", newMember("Y").hotPub()); }, outcome::wait,
       "не подтверждён ключом из журнала (retry)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    chatFixture f;
    json::Value cls = obj(R"({"ct":"group","em":"basic","im":"open"})");
    const json::Value extra = obj(c.extra);
    for (const auto& [k, v] : extra.object()) cls.Set(k, v);
    auto g = buildGenesis(f.c, cls, "default", true, kT0);
    f.chat = g->env.C;
    Event j = f.join(f.c);
    VOX_ASSERT_OK(f.m.HarvestProofs(j).error());
    Event ev = decodeOpen(*g).value();
    if (c.change) c.change(ev);
    Error err = f.m.Apply(ev);
    EXPECT_EQ(kindOf(err), c.want) << err.text();
    EXPECT_NE(err.text().find(c.text), std::string::npos) << err.text();
    // Nothing of the genesis was written.
    for (const auto& key : {creatorKey(f.chat), genesisAppliedKey(f.chat), strictBindingKey(f.chat),
                            chatTitleKey(f.chat), genesisModeKey(f.chat), chatNameAtKey(f.chat)}) {
      EXPECT_EQ(f.cfg(key), "") << key;
    }
    EXPECT_EQ(f.journalRows(), 0u);
  }
}

TEST(Genesis, WritesItsFacts) {
  chatFixture f;
  auto g = buildGenesis(f.c,
                        obj(R"({"ct":"direct","em":"enhanced","im":"closed","td":"did:vox:avatar-peer",
                                "cn":"Беседа","cat":1700000000000,"bv":1,"ft":{"reactions":false}})"),
                        "default", true, kT0);
  f.chat = g->env.C;
  VOX_ASSERT_OK(f.m.HarvestProofs(f.join(f.c)).error());
  VOX_ASSERT_OK(f.m.Apply(decodeOpen(*g).value()));
  EXPECT_EQ(f.cfg(strictBindingKey(f.chat)), "1");
  EXPECT_EQ(f.cfg(genesisTargetKey(f.chat)), "did:vox:avatar-peer");
  EXPECT_EQ(f.cfg(chatTitleKey(f.chat)), "Беседа");
  EXPECT_EQ(f.cfg("chat:names:" + f.chat), R"([{"n":"Беседа","at":1700000000000}])");
  EXPECT_EQ(f.cfg("membership:genesis-features:" + f.chat), R"({"reactions":false})");
  EXPECT_EQ(f.cfg(genesisFieldsKey(f.chat)),
            R"({"ct":"direct","em":"enhanced","im":"closed","td":"did:vox:avatar-peer"})");
  EXPECT_EQ(f.cfg(genesisModeKey(f.chat)), "enhanced");

  // A genesis that lacks a class field is incomplete: applied, nothing pinned.
  chatFixture g2(R"({"ct":"group","em":"basic"})");
  VOX_ASSERT_OK(g2.m.HarvestProofs(g2.join(g2.c)).error());
  VOX_ASSERT_OK(g2.m.Apply(g2.genesis));
  EXPECT_EQ(g2.cfg(creatorKey(g2.chat)), g2.c.did());
  EXPECT_EQ(g2.cfg(genesisModeKey(g2.chat)), "");
}

// A genesis without "pk" is confirmed by any witnessed key of its creator.
TEST(Genesis, WithoutPKAnyWitnessedKeyConfirms) {
  chatFixture f;
  auto g = buildGenesis(f.c, obj(R"({"ct":"group","em":"basic","im":"open"})"), "default", false, kT0);
  f.chat = g->env.C;
  Event ev = decodeOpen(*g).value();
  EXPECT_EQ(kindOf(f.m.Apply(ev)), outcome::wait);
  VOX_ASSERT_OK(f.m.HarvestProofs(f.join(f.c)).error());
  VOX_EXPECT_OK(f.m.Apply(ev));
}

TEST(Join, Outcomes) {
  const int64_t at = kT0 + 5'000'000;  // the join's time
  struct Case {
    const char* name;
    // Builds the join of X (or whoever) in the founded chat f.
    std::function<Event(chatFixture&)> make;
    outcome want;
    const char* text;
  } cases[] = {
      {"no pk",
       [&](chatFixture& f) {
         Event e = f.join(f.x, {.ts = at});
         e.Meta.Erase("pk");
         return e;
       },
       outcome::reject, "J without pk from"},
      {"not verified",
       [&](chatFixture& f) {
         Event e = f.join(f.x, {.ts = at});
         e.Meta.Set("verified", false);
         return e;
       },
       outcome::reject, "не подписан своим ключом"},
      {"failing proof", [&](chatFixture& f) { return f.join(f.x, {.badProof = true, .ts = at}); },
       outcome::reject, "DID ownership proof mismatch"},
      {"kp not a list",
       [&](chatFixture& f) { return f.join(f.x, {.ts = at, .extra = obj(R"({"kp":"x"})")}); },
       outcome::reject, "(kp)"},
      {"no proof, no path", [&](chatFixture& f) { return f.join(f.x, {.proof = false, .ts = at}); },
       outcome::byRight, "без доказательства и без пути к месту"},
      {"no proof, with a token",
       [&](chatFixture& f) {
         return f.join(f.x, {.proof = false, .token = makeToken(f.chat, f.c).value(), .ts = at});
       },
       outcome::wait, "ждёт доказательства владения ключом (retry)"},
      {"no token", [&](chatFixture& f) { return f.join(f.x, {.ts = at}); }, outcome::byRight,
       "J without invite token from"},
      {"malformed token", [&](chatFixture& f) { return f.join(f.x, {.token = "%%%", .ts = at}); },
       outcome::reject, "malformed invite token from"},
      {"token of another chat",
       [&](chatFixture& f) { return f.join(f.x, {.token = makeToken("other:chat:x", f.c).value(), .ts = at}); },
       outcome::reject, "invite token bound to other:chat:x, not"},
      {"expired a millisecond before",
       [&](chatFixture& f) {
         return f.join(f.x, {.token = makeToken(f.chat, f.c, at / 1000 - 1).value(), .ts = at});
       },
       outcome::reject, "expired at 2023-11-15T01:13:24+03:00"},
      {"expiring at the event", 
       [&](chatFixture& f) {
         return f.join(f.x, {.token = makeToken(f.chat, f.c, at / 1000).value(), .ts = at});
       },
       outcome::ok, ""},
      {"self-invite by a non-creator",
       [&](chatFixture& f) { return f.join(f.x, {.token = makeToken(f.chat, f.x).value(), .ts = at}); },
       outcome::reject, "non-creator self-invite from"},
      {"inviter without a seat",
       [&](chatFixture& f) { return f.join(f.x, {.token = makeToken(f.chat, f.b).value(), .ts = at}); },
       outcome::wait, "not known yet (retry after their J)"},
      {"token signed by someone else",
       [&](chatFixture& f) {
         return f.join(f.x, {.token = makeToken(f.chat, f.x, 0, f.c.did()).value(), .ts = at});
       },
       outcome::reject, "invite token signature invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    chatFixture f;
    f.m.TEST_setZoneOffset(3 * 3600);
    f.found();
    Event ev = c.make(f);
    Error err = f.m.Apply(ev);
    EXPECT_EQ(kindOf(err), c.want) << name(kindOf(err)) << ": " << err.text();
    EXPECT_NE(err.text().find(c.text), std::string::npos) << err.text();
    if (c.want != outcome::ok) {
      EXPECT_FALSE(f.seat(f.x).has_value());
      EXPECT_EQ(f.journalRows(), 2u);
    } else {
      auto s = f.seat(f.x);
      ASSERT_TRUE(s.has_value());
      EXPECT_EQ(s->InviterDID, f.c.did());
      EXPECT_EQ(s->Roles, std::vector<std::string>{"member"});
    }
  }
}

TEST(Join, ClassAndModeGates) {
  // Before the class is known the join waits; with the class pinned but no
  // genesis, a join without token waits for the genesis.
  chatFixture f;
  Error early = f.m.Apply(f.join(f.x));
  EXPECT_NE(early.text().find("J в " + f.chat + " до известного класса чата (retry)"), std::string::npos);
  VOX_ASSERT_OK(f.db->SetConfig(genesisModeKey(f.chat), "basic"));
  Error noG = f.m.Apply(f.join(f.c, {.proof = true}));
  EXPECT_EQ(noG.text(), "membership: genesis not seen yet for " + f.chat + " (retry)");

  // A closed chat: a link join waits for a seat; a channel link is refused.
  chatFixture closed(R"({"ct":"group","em":"basic","im":"closed"})");
  closed.found();
  Error w = closed.m.Apply(closed.join(closed.x, {.token = makeToken(closed.chat, closed.c).value()}));
  EXPECT_EQ(kindOf(w), outcome::wait);
  EXPECT_NE(w.text().find("закрытый чат"), std::string::npos);

  chatFixture channel(R"({"ct":"channel","em":"basic","im":"open"})");
  channel.found();
  Error r = channel.m.Apply(channel.join(channel.x, {.token = makeToken(channel.chat, channel.c).value()}));
  EXPECT_EQ(kindOf(r), outcome::byRight) << r.text();
  EXPECT_NE(r.text().find("место в канале выдаёт автор"), std::string::npos);
}

TEST(Join, SeatFacts) {
  chatFixture f;
  f.found();
  Event ev = f.join(f.x, {.token = makeToken(f.chat, f.c).value(), .name = "Икс", .ts = kT0 + 2000,
                          .extra = obj(R"({"lg":"ru-RU","mu":1.9e3,"mb":"box","imf":"f_1","img":"data"})")});
  VOX_ASSERT_OK(f.m.Apply(ev));
  auto s = f.seat(f.x).value();
  EXPECT_EQ(s.Name, "Икс");
  EXPECT_EQ(s.Lang, "ru-RU");
  EXPECT_EQ(s.MutedUntil, 1900);
  EXPECT_EQ(s.Mailbox, "box");
  EXPECT_EQ(s.ImageFile, "f_1");
  EXPECT_EQ(s.Image, "");
  EXPECT_EQ(s.HotPub, f.x.hotPub());
  auto rows = f.db->ListMembershipEvents(f.chat).value();
  EXPECT_EQ(rows.back().InviterDID, f.c.did());
  EXPECT_EQ(rows.back().Subject, f.x.did());
  EXPECT_TRUE(rows.back().Bound);
  EXPECT_EQ(f.cfg(hotPubAtKey(f.chat, f.x.did())), std::to_string(ev.TS) + "|b");

  // A join without a token of a seated member keeps its roles; an invalid
  // language tag is not taken.
  VOX_ASSERT_OK(f.db->UpsertIntroduction([&] {
    auto t = s;
    t.Roles = {"mod"};
    return t;
  }()));
  VOX_ASSERT_OK(f.m.Apply(f.join(f.x, {.ts = ev.TS + 1, .extra = obj(R"({"lg":"EN"})")})));
  EXPECT_EQ(f.seat(f.x)->Roles, std::vector<std::string>{"mod"});
  EXPECT_EQ(f.seat(f.x)->Lang, "ru-RU");
  EXPECT_EQ(f.seat(f.x)->InviterDID, f.c.did());
}

TEST(Join, MetaNumbers) {
  struct Case {
    json::Value v;
    std::optional<int64_t> want;
  } cases[] = {
      {json::Value(int64_t{5}), 5},
      {json::Value(uint64_t{7}), 7},
      {json::Value(-2.9), -2},
      {json::Value(2.9), 2},
      {json::Value(std::numeric_limits<double>::quiet_NaN()), std::nullopt},
      {json::Value(std::numeric_limits<double>::infinity()), std::nullopt},
      {json::Value(1e300), std::nullopt},
      {json::Value(uint64_t{1} << 63), std::nullopt},
      {json::Value("5"), std::nullopt},
      {json::Value(), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(json::Marshal(c.v).value_or("?"));
    EXPECT_EQ(metaInt(&c.v), c.want);
  }
}

// ---- The seat merge

storage::Introduction incoming(const std::string& chat, const std::string& did, int64_t at,
                               std::string hot = "", std::vector<std::string> roles = {}) {
  storage::Introduction s;
  s.ChatID = chat;
  s.DID = did;
  s.IntroducedAt = storage::FromUnixMicro(at);
  s.IsActive = true;
  s.HotPub = std::move(hot);
  s.Roles = std::move(roles);
  return s;
}

TEST(SeatMerge, KeyStamps) {
  struct Case {
    const char* name;
    bool firstBound;
    int64_t second;  // time of the second join, the first at 100
    bool secondBound;
    bool takes;
  } cases[] = {
      {"equal time", true, 100, true, true},
      {"a microsecond older", true, 99, true, false},
      {"newer", false, 101, false, true},
      {"unbound never over bound", true, 500, false, false},
      {"bound over older unbound", false, 50, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempStore db;
    Membership m(&db.store(), &db.store());
    VOX_ASSERT_OK(m.upsertSeat(incoming("c", "d", 100, "k1"), false, c.firstBound, {}, {}));
    VOX_ASSERT_OK(m.upsertSeat(incoming("c", "d", c.second, "k2"), false, c.secondBound, {}, {}));
    auto s = db->GetIntroduction("c", "d").value().value();
    EXPECT_EQ(s.HotPub, c.takes ? "k2" : "k1");
    EXPECT_EQ(storage::UnixMicro(s.IntroducedAt), 100);  // an active seat keeps its first time
    auto ks = m.keyStamp("c", "d").value();
    EXPECT_EQ(ks.At, c.takes ? c.second : 100);
    EXPECT_EQ(ks.Bound, c.takes ? c.secondBound : c.firstBound);
  }
}

TEST(SeatMerge, LanguageImageAndRoleTies) {
  // Whatever the order, the later text by bytes wins a tie of language and
  // image; the higher level a tie of roles.
  for (bool swap : {false, true}) {
    SCOPED_TRACE(swap);
    TempStore db;
    Membership m(&db.store(), &db.store());
    auto a = incoming("c", "d", 100, "", {"mod"});
    a.Lang = "en";
    auto b = incoming("c", "d", 100, "", {"admin"});
    b.Lang = "ru";
    const std::pair<storage::Introduction, seatImage> order[] = {
        {swap ? b : a, seatImage{swap ? "img-b" : "img-a", false}},
        {swap ? a : b, seatImage{swap ? "img-a" : "img-b", false}}};
    for (const auto& [s, img] : order) VOX_ASSERT_OK(m.upsertSeat(s, true, true, {}, img));
    auto s = db->GetIntroduction("c", "d").value().value();
    EXPECT_EQ(s.Lang, "ru");
    EXPECT_EQ(s.Image, "img-b");
    EXPECT_EQ(s.Roles, std::vector<std::string>{"admin"});
  }
}

TEST(SeatMerge, RolesAndGrowth) {
  TempStore db;
  Membership m(&db.store(), &db.store());
  VOX_ASSERT_OK(m.upsertSeat(incoming("c", "d", 100, "k", {"mod"}), true, true, {}, {}));
  EXPECT_TRUE(m.TakeRightGrowth("c"));  // the first active seat
  // A join never changes an active seat's roles and is no growth.
  VOX_ASSERT_OK(m.upsertSeat(incoming("c", "d", 200, "k", {"member"}), false, true, {}, {}));
  EXPECT_EQ(db->GetIntroduction("c", "d").value()->Roles, std::vector<std::string>{"mod"});
  EXPECT_FALSE(m.TakeRightGrowth("c"));
  // An older grant leaves the roles; a newer higher one raises them and grows.
  VOX_ASSERT_OK(m.upsertSeat(incoming("c", "d", 50, "", {"admin"}), true, true, {}, {}));
  EXPECT_EQ(db->GetIntroduction("c", "d").value()->Roles, std::vector<std::string>{"mod"});
  VOX_ASSERT_OK(m.upsertSeat(incoming("c", "d", 300, "", {"admin"}), true, true, {}, {}));
  EXPECT_EQ(db->GetIntroduction("c", "d").value()->Roles, std::vector<std::string>{"admin"});
  EXPECT_TRUE(m.TakeRightGrowth("c"));
  // "creator" is sticky.
  VOX_ASSERT_OK(m.upsertSeat(incoming("c", "e", 100, "", {"creator"}), true, true, {}, {}));
  VOX_ASSERT_OK(m.upsertSeat(incoming("c", "e", 400, "", {"viewer"}), true, true, {}, {}));
  EXPECT_EQ(db->GetIntroduction("c", "e").value()->Roles, std::vector<std::string>{"creator"});
}

TEST(SeatMerge, FormerSeats) {
  struct Case {
    const char* name;
    int64_t joinAt;  // left at 200
    bool periodBound;
    bool joinBound;
    bool revived;
  } cases[] = {
      {"later join revives", 201, false, false, true},
      {"join at the leave time", 200, false, true, false},
      {"older join", 150, false, true, false},
      {"unbound join after a bound period", 300, true, false, false},
      {"bound join after a bound period", 300, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempStore db;
    Membership m(&db.store(), &db.store());
    VOX_ASSERT_OK(m.upsertSeat(incoming("c", "d", 100, "k1"), false, c.periodBound, {}, {}));
    VOX_ASSERT_OK(db->MarkIntroductionFormer("c", "d", storage::FromUnixMicro(200), "removed", "r"));
    auto in = incoming("c", "d", c.joinAt, "", {});
    in.Name = "merged";
    VOX_ASSERT_OK(m.upsertSeat(in, false, c.joinBound, int64_t{42}, {}));
    auto s = db->GetIntroduction("c", "d").value().value();
    EXPECT_EQ(s.IsActive, c.revived);
    EXPECT_EQ(s.Name, "merged");  // merged fields are stored either way
    EXPECT_EQ(s.MutedUntil, 42);
    if (c.revived) {
      EXPECT_EQ(storage::UnixMicro(s.IntroducedAt), c.joinAt);
      EXPECT_TRUE(storage::IsZero(s.LeftAt));
      EXPECT_EQ(s.LeftReason, "");
      EXPECT_EQ(s.RemovedBy, "");
    } else {
      EXPECT_EQ(storage::UnixMicro(s.LeftAt), 200);
      EXPECT_EQ(s.RemovedBy, "r");
    }
  }
}

TEST(InviteMode, ClosedAt) {
  struct Case {
    const char* mode;
    const char* changed;
    int64_t at;
    bool closed;
  } cases[] = {
      {"closed", "", 5, true},
      {"open", "", 5, false},
      {"", "", 5, false},
      {"open", "100|b", 99, true},  // before the last change: the other mode
      {"open", "100", 100, false},
      {"closed", "100", 50, false},
      {"closed", "junk", 50, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + c.changed + " " + std::to_string(c.at));
    TempStore db;
    Membership m(&db.store(), &db.store());
    VOX_ASSERT_OK(db->SetConfig(genesisInviteKey("c"), c.mode));
    VOX_ASSERT_OK(db->SetConfig(inviteChangedKey("c"), c.changed));
    EXPECT_EQ(m.inviteClosedAt("c", c.at).value(), c.closed);
  }
}

// ---- Harvest

TEST(Harvest, ProofsAndWitnesses) {
  chatFixture f;
  kitMember& x = f.x;
  const std::string old1 = newMember("o1").hotPub(), old2 = newMember("o2").hotPub();
  struct Case {
    const char* name;
    joinOptions opts;
    std::vector<std::string> proven;
  } cases[] = {
      {"good proof with earlier keys",
       {.extra = [&] {
          json::Value e = json::Value::MakeObject();
          json::Value kp = json::Value::MakeArray();
          kp.Append(testing::keyProof(x, old1));
          kp.Append(testing::keyProof(x, old2));
          e.Set("kp", kp);
          return e;
        }()},
       {x.hotPub(), old1, old2}},
      {"failing proof", {.badProof = true}, {}},
      {"kp not a list of objects", {.extra = obj(R"({"kp":["x"]})")}, {}},
      {"kp whose proof fails",
       {.extra = [&] {
          json::Value e = json::Value::MakeObject();
          json::Value kp = json::Value::MakeArray();
          kp.Append(testing::keyProof(f.b, old1));
          e.Set("kp", kp);
          return e;
        }()},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    chatFixture g;
    g.x = x;
    Event ev = g.join(x, c.opts);
    EXPECT_TRUE(g.m.HarvestProofs(ev).value());  // an attempt was made
    auto reg = g.m.loadRegistry(g.chat).value();
    EXPECT_TRUE(reg.Harvested.count(ev.ID));
    EXPECT_EQ(reg.Proven[x.did()], c.proven);
    EXPECT_EQ(g.m.isProven(g.chat, x.did(), x.hotPub()).value(), !c.proven.empty());
    EXPECT_EQ(reg.Witnessed[x.did()].size(), c.proven.empty() ? 0u : 1u);
    EXPECT_EQ(g.cfg(coldPubKey(x.did())), c.proven.empty() ? "" : x.id.ColdKey.PublicSPKIB64);
    // Examined once: a second harvest of the same event changes nothing.
    EXPECT_FALSE(g.m.HarvestProofs(ev).value());
  }
  // A join without proof only witnesses an already proven key.
  chatFixture h;
  EXPECT_FALSE(h.m.HarvestProofs(h.join(h.x, {.proof = false})).value());
  VOX_ASSERT_OK(h.m.proveKey(h.chat, h.x.did(), h.x.hotPub()));
  EXPECT_TRUE(h.m.HarvestProofs(h.join(h.x, {.proof = false})).value());
  EXPECT_EQ(h.m.loadRegistry(h.chat).value().Witnessed[h.x.did()],
            std::vector<std::string>{h.x.hotPub()});
}

TEST(Harvest, KeyCeiling) {
  TempStore db;
  Membership m(&db.store(), &db.store());
  for (size_t i = 0; i < kMaxKeysPerDID; ++i) VOX_ASSERT_OK(m.proveKey("c", "d", "k" + std::to_string(i)));
  EXPECT_TRUE(m.isProven("c", "d", "k63").value());
  VOX_ASSERT_OK(m.proveKey("c", "d", "k64"));
  EXPECT_FALSE(m.isProven("c", "d", "k64").value());
  EXPECT_EQ(m.loadRegistry("c").value().Proven["d"].size(), kMaxKeysPerDID);
}

TEST(ColdBook, OnlyDerivedKeys) {
  TempStore db;
  kitMember a = newMember("A"), b = newMember("B");
  rememberColdPub(&db.store(), a.did(), b.id.ColdKey.PublicSPKIB64);
  EXPECT_FALSE(db->GetConfig(coldPubKey(a.did())).value().has_value());
  rememberColdPub(&db.store(), a.did(), a.id.ColdKey.PublicSPKIB64);
  EXPECT_EQ(db->GetConfig(coldPubKey(a.did())).value(), a.id.ColdKey.PublicSPKIB64);
}

}  // namespace
}  // namespace vox::engine
