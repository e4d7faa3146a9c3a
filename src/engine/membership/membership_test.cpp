#include "engine/membership/membership.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <cmath>
#include <limits>

#include "base/test_ok.h"
#include "crypto/crypto.h"
#include "identity/identity.h"
#include "engine/membership/rotation_debt.h"
#include "engine/membership/testing_kit.h"
#include "engine/pipeline/services.h"
#include "sqlitestore/testing_cut.h"
#include "sqlitestore/testing_fixture.h"

namespace vox::engine {
namespace VOX_FILE_LOCAL {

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
  // Any event of who with the fields (which hold "T").
  Event ev(const kitMember& who, std::string_view fields, int64_t ts, bool bound = true) {
    return decodeOpen(testing::buildEvent(who, chat, obj(fields), {bound, ts}).value()).value();
  }
  // The chat founded, with B seated by the creator's I in the given role.
  void seatB(const char* role = "member", int64_t at = kT0 + 2000) {
    found();
    std::string f = std::string(R"({"T":"I","rl":")") + role + R"(","p":")" + b.did() + R"("})";
    VOX_ASSERT_OK(m.Apply(ev(c, f, at)));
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
       outcome::byRight, "invite token signature invalid"},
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

// A member's "K" event moving it to the hot key of to, proven by its cold
// key and signed (as the decoder found) with the key it replaces.
Event keyChange(const std::string& chat, const kitMember& m, const kitMember& to, int64_t ts) {
  Event ev;
  ev.ID = "k-" + m.did() + std::to_string(ts);
  ev.ChatID = chat;
  ev.TS = ts;
  ev.Type = "K";
  ev.Sender = m.did();
  ev.Meta = json::Value::MakeObject();
  ev.Meta.Set("verified", true);
  ev.Meta.Set("tb", ts);
  ev.Meta.Set("opk", m.hotPub());
  ev.Meta.Set("npk", to.hotPub());
  ev.Meta.Set("cpk", m.id.ColdKey.PublicSPKIB64);
  ev.Meta.Set("rs", crypto::SignP256(m.id.ColdKey.PrivatePKCS8B64,
                                     identity::DidOwnershipPayload(m.did(), to.hotPub()))
                        .value());
  return ev;
}

// The member with a fresh hot key (the same DID and cold key).
kitMember withNewHotKey(const kitMember& m) {
  kitMember next = m;
  auto pair = crypto::GenerateP256KeyPair().value();
  next.id.HotKey.PublicSPKIB64 = pair.pub;
  next.id.HotKey.PrivatePKCS8B64 = pair.priv;
  return next;
}

// A token signed with a key its signer gave up seats nobody: a holder of
// the stolen key could mint such tokens, and taking that power away is
// what the rotation is for (the person makes new links). A seated member
// re-announcing needs no token; a token of a key its signer has not
// proven yet is refused by right, replayed once the key is proven.
TEST(Join, TokensAcrossHotKeyChanges) {
  chatFixture f;
  f.found();
  const int64_t t = kT0 + 10'000;
  VOX_ASSERT_OK(f.m.Apply(f.join(f.b, {.token = makeToken(f.chat, f.c).value(), .ts = t})));
  const std::string byOldB = makeToken(f.chat, f.b).value();
  const std::string byOldC = makeToken(f.chat, f.c).value();
  const std::string expired = makeToken(f.chat, f.c, t / 1000).value();
  const kitMember b2 = withNewHotKey(f.b), c2 = withNewHotKey(f.c);
  VOX_ASSERT_OK(f.m.Apply(keyChange(f.chat, f.b, b2, t + 1000)));
  VOX_ASSERT_OK(f.m.Apply(keyChange(f.chat, f.c, c2, t + 1000)));
  ASSERT_EQ(f.seat(f.b)->HotPub, b2.hotPub());

  Error byGivenUp = f.m.Apply(f.join(f.x, {.token = byOldB, .ts = t + 2000}));
  EXPECT_TRUE(IsPermanentReject(byGivenUp)) << byGivenUp.text();
  EXPECT_FALSE(f.seat(f.x).has_value());

  struct Case {
    const char* name;
    std::function<Event()> make;
  } cases[] = {
      {"the creator re-announcing by its old self-invite",
       [&] { return f.join(c2, {.token = byOldC, .ts = t + 3000}); }},
      {"a member re-announcing by an expired token",
       [&] { return f.join(b2, {.token = expired, .ts = t + 4000}); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VOX_EXPECT_OK(f.m.Apply(c.make()));
  }
  EXPECT_EQ(f.seat(f.c)->Roles, std::vector<std::string>{"creator"});
  EXPECT_EQ(f.seat(f.b)->InviterDID, f.c.did());

  // Signed by a key B has not proven yet: refused by right. B's join with
  // that key moves no seat and proves nothing: it waits for the "K" that
  // brings B's seat to that key (the cold proof of any key B ever held is
  // public). The "K" proves the key, and the refusal is taken up again.
  const kitMember b3 = withNewHotKey(f.b), y = newMember("Y");
  Event early = f.join(y, {.token = makeToken(f.chat, b3).value(), .ts = t + 5000});
  Error refused = f.m.Apply(early);
  EXPECT_EQ(kindOf(refused), outcome::byRight) << refused.text();
  f.m.TakeRightGrowth(f.chat);
  Event proof = f.join(b3, {.ts = t + 6000});
  VOX_ASSERT_OK(f.m.HarvestProofs(proof).error());
  Error waits = f.m.Apply(proof);
  EXPECT_NE(waits.text().find("(retry)"), std::string::npos) << waits.text();
  EXPECT_EQ(f.seat(f.b)->HotPub, b2.hotPub());
  EXPECT_FALSE(f.m.TakeRightGrowth(f.chat));
  EXPECT_EQ(kindOf(f.m.Apply(early)), outcome::byRight);
  VOX_ASSERT_OK(f.m.Apply(keyChange(f.chat, b2, b3, t + 6500)));
  EXPECT_TRUE(f.m.TakeRightGrowth(f.chat));
  VOX_EXPECT_OK(f.m.Apply(early));
  VOX_EXPECT_OK(f.m.Apply(proof));
}

// A membership event stamped further ahead of our clock than the skew
// window waits; at the window's edge it applies; seat times past the end
// of the time range are held there.
TEST(Join, FutureDatedEventsWait) {
  const int64_t now = kT0 + 3'600'000'000;
  TempStore db;
  chatFixture f;
  Membership m(&db.store(), &db.store(), [now] { return now; });
  Event j = f.join(f.c);
  ASSERT_EQ(kindOf(m.Apply(j)), outcome::wait);
  VOX_ASSERT_OK(m.Apply(f.genesis));
  VOX_ASSERT_OK(m.Apply(j));
  const std::string token = makeToken(f.chat, f.c).value();
  Event far = f.join(f.x, {.token = token, .ts = now + kMembershipSkewMicros + 1});
  Error waits = m.Apply(far);
  EXPECT_EQ(kindOf(waits), outcome::wait) << waits.text();
  EXPECT_NE(waits.text().find("вперёд наших часов (retry)"), std::string::npos) << waits.text();
  EXPECT_FALSE(db->GetIntroduction(f.chat, f.x.did()).value().has_value());
  VOX_EXPECT_OK(m.Apply(f.join(f.b, {.token = token, .ts = now + kMembershipSkewMicros})));

  const int64_t max = std::numeric_limits<int64_t>::max();
  EXPECT_GT(storage::UnixMicro(seatTime(max)), storage::UnixMicro(seatTime(9'000'000'000'000'000)));
  EXPECT_LT(storage::UnixMicro(seatTime(-max)), 0);
  EXPECT_EQ(storage::UnixMicro(seatTime(kT0)), kT0);
}

// A member dating events ahead by the thousand: those more than a day
// ahead are refused at once, and of the rest only the nearest
// kMaxAheadWaitsPerSender per sender (unsigned ones counting as one
// sender) and kMaxAheadWaitsPerChat per chat wait; every other is refused
// at its next retry, so a sweep retries no more than those. An honest
// member's event dated a little ahead waits through it and applies when
// its time comes.
TEST(Join, EventsDatedAheadWaitWithinBounds) {
  std::atomic<int64_t> now = kT0 + 3'600'000'000;
  TempStore db;
  chatFixture f;
  Membership m(&db.store(), &db.store(), [&] { return now.load(); });
  Event cj = f.join(f.c);
  ASSERT_EQ(kindOf(m.Apply(cj)), outcome::wait);
  VOX_ASSERT_OK(m.Apply(f.genesis));
  VOX_ASSERT_OK(m.Apply(cj));
  const std::string token = makeToken(f.chat, f.c).value();
  constexpr int64_t kMinute = 60'000'000;
  const Event honest = f.join(f.b, {.token = token, .ts = now + 15 * kMinute});
  ASSERT_EQ(kindOf(m.Apply(honest)), outcome::wait);

  // The flood, farthest first and nearest first in turn, each past the
  // skew window and within the day; and some beyond the day.
  Event tmpl = f.ev(f.x, R"({"T":"L"})", now + 20 * kMinute);
  // As a seated member's signature holds.
  tmpl.Meta.Set("verified", true);
  std::vector<Event> flood;
  for (int i = 0; i < 3000; ++i) {
    Event e = tmpl;
    e.ID = "far-" + std::to_string(i);
    const int64_t step = i % 2 == 0 ? i : 3000 - i;
    e.TS = now + 20 * kMinute + step * 1'000'000;
    flood.push_back(std::move(e));
  }
  for (int i = 0; i < 20; ++i) {
    Event e = tmpl;
    e.ID = "beyond-" + std::to_string(i);
    e.TS = now + kMembershipFarAheadMicros + 1 + i;
    EXPECT_EQ(kindOf(m.Apply(e)), outcome::reject);
  }
  // Unsigned ones in made-up names, and one event each of many signers.
  for (int i = 0; i < 100; ++i) {
    Event e = tmpl;
    e.ID = "forged-" + std::to_string(i);
    e.Sender = "did:vox:made-up-" + std::to_string(i);
    e.Meta.Set("verified", false);
    e.TS = now + 30 * kMinute + i;
    flood.push_back(std::move(e));
  }
  for (int i = 0; i < 200; ++i) {
    Event e = tmpl;
    e.ID = "many-" + std::to_string(i);
    e.Sender = "did:vox:signer-" + std::to_string(i);
    e.TS = now + 40 * kMinute + i;
    flood.push_back(std::move(e));
  }
  for (const Event& e : flood) (void)m.Apply(e);

  // What a sweep retries: the waits left after one retry of everything.
  auto waiting = [&] {
    std::map<std::string, size_t> perSender;
    size_t all = 0;
    for (const Event& e : flood) {
      const Error err = m.Apply(e);
      if (kindOf(err) == outcome::wait) {
        ++perSender[e.Sender];
        ++all;
      }
    }
    return std::make_pair(all, perSender);
  };
  auto [all, perSender] = waiting();
  EXPECT_EQ(all + 1, kMaxAheadWaitsPerChat);
  EXPECT_EQ(perSender[f.x.did()], kMaxAheadWaitsPerSender);
  for (const auto& [sender, n] : perSender) EXPECT_LE(n, kMaxAheadWaitsPerSender) << sender;
  // The nearest of the member's own stayed.
  for (const char* id : {"far-0", "far-2999", "far-2", "far-2993"}) {
    auto it = std::find_if(flood.begin(), flood.end(), [&](const Event& e) { return e.ID == id; });
    EXPECT_EQ(kindOf(m.Apply(*it)), outcome::wait) << id;
  }
  EXPECT_EQ(kindOf(m.Apply(*std::find_if(flood.begin(), flood.end(),
                                         [](const Event& e) { return e.ID == "far-1"; }))),
            outcome::reject);
  // A second retry finds no more than the first.
  EXPECT_EQ(waiting().first, all);
  const std::string list = db->GetConfig(aheadWaitKey(f.chat)).value().value_or("");
  EXPECT_EQ(static_cast<size_t>(std::count(list.begin(), list.end(), '\n')) + 1,
            kMaxAheadWaitsPerChat);

  // The honest member's join waited through the flood and applies in time.
  ASSERT_EQ(kindOf(m.Apply(honest)), outcome::wait);
  now += 6 * kMinute;
  VOX_EXPECT_OK(m.Apply(honest));
  EXPECT_TRUE(db->GetIntroduction(f.chat, f.b.did()).value().has_value());
}

// A join dated beyond the skew window proves nothing while it waits, nor
// when it is refused for being dated too far: no proven key, no cold key
// remembered. Once its time came, the retry proves and seats.
TEST(Join, AJoinDatedAheadProvesNothingBeforeItsTime) {
  std::atomic<int64_t> now = kT0 + 3'600'000'000;
  TempStore db;
  chatFixture f;
  Membership m(&db.store(), &db.store(), [&] { return now.load(); });
  Event cj = f.join(f.c);
  ASSERT_EQ(kindOf(m.Apply(cj)), outcome::wait);
  VOX_ASSERT_OK(m.Apply(f.genesis));
  VOX_ASSERT_OK(m.Apply(cj));
  const std::string token = makeToken(f.chat, f.c).value();
  auto cfg = [&](const std::string& key) { return db->GetConfig(key).value().value_or(""); };
  const std::string registry = cfg(registryKey(f.chat));
  constexpr int64_t kMinute = 60'000'000;

  const Event beyond = f.join(f.x, {.token = token, .ts = now + kMembershipFarAheadMicros + 1});
  const Event near = f.join(f.b, {.token = token, .ts = now + 20 * kMinute});
  for (const auto& [ev, kind] : {std::pair{beyond, outcome::reject}, std::pair{near, outcome::wait}}) {
    SCOPED_TRACE(ev.Sender);
    EXPECT_FALSE(m.HarvestProofs(ev).value());
    EXPECT_EQ(kindOf(m.Apply(ev)), kind);
    EXPECT_EQ(cfg(registryKey(f.chat)), registry);
    EXPECT_EQ(cfg(coldPubKey(ev.Sender)), "");
    EXPECT_FALSE(db->GetIntroduction(f.chat, ev.Sender).value().has_value());
  }

  now += 11 * kMinute;
  EXPECT_TRUE(m.HarvestProofs(near).value());
  VOX_EXPECT_OK(m.Apply(near));
  EXPECT_NE(cfg(coldPubKey(f.b.did())), "");
  EXPECT_TRUE(db->GetIntroduction(f.chat, f.b.did()).value().has_value());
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

// Refuses every write to the table's rows that match when, as a failed
// write or a killed program would stop an apply there; an empty when lets
// writes through again.
void cutWrites(TempStore& db, const std::string& table, const std::string& when) {
  auto c = db.db().Acquire();
  ASSERT_TRUE(c.ok());
  for (const std::string op : {"INSERT", "UPDATE"}) {
    const std::string sql = when.empty() ? "DROP TRIGGER cut_" + op
                                         : "CREATE TRIGGER cut_" + op + " BEFORE " + op + " ON " +
                                               table + " WHEN " + when +
                                               " BEGIN SELECT RAISE(ABORT, 'cut'); END";
    VOX_ASSERT_OK((*c)->Exec(sql).error());
  }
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
    // An active seat dates from the earliest grant of its stay.
    EXPECT_EQ(storage::UnixMicro(s.IntroducedAt), std::min<int64_t>(100, c.second));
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

// Name, mailbox and mute follow the newest event that gives them, in
// either order; a tie goes to the value that sorts later; a stale join of
// a former seat cannot bring an older name back.
TEST(SeatMerge, NameMailboxAndMuteFollowTheNewestEvent) {
  struct given {
    int64_t at;
    const char* name;
    int64_t mute;
  };
  struct Case {
    const char* name;
    given first, second;
    const char* want;
    int64_t wantMute;
  } cases[] = {
      {"newer wins", {100, "Old", 1}, {200, "New", 2}, "New", 2},
      {"tie: the later text", {100, "Anna", 1}, {100, "Bella", 2}, "Bella", 2},
  };
  for (const auto& c : cases) {
    for (bool swap : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (swap ? ", swapped" : ""));
      TempStore db;
      Membership m(&db.store(), &db.store());
      for (const given& g : swap ? std::vector{c.second, c.first} : std::vector{c.first, c.second}) {
        auto in = incoming("c", "d", g.at);
        in.Name = g.name;
        in.Mailbox = std::string(g.name) + "-mb";
        VOX_ASSERT_OK(m.upsertSeat(in, false, true, g.mute, {}));
      }
      auto s = db->GetIntroduction("c", "d").value().value();
      EXPECT_EQ(s.Name, c.want);
      EXPECT_EQ(s.Mailbox, std::string(c.want) + "-mb");
      EXPECT_EQ(s.MutedUntil, c.wantMute);
    }
  }
  TempStore db;
  Membership m(&db.store(), &db.store());
  auto in = incoming("c", "d", 200);
  in.Name = "New";
  VOX_ASSERT_OK(m.upsertSeat(in, false, true, {}, {}));
  VOX_ASSERT_OK(db->MarkIntroductionFormer("c", "d", storage::FromUnixMicro(300), "removed", "r"));
  auto stale = incoming("c", "d", 150);
  stale.Name = "Stale";
  VOX_ASSERT_OK(m.upsertSeat(stale, false, true, {}, {}));
  auto s = db->GetIntroduction("c", "d").value().value();
  EXPECT_EQ(s.Name, "New");
  EXPECT_FALSE(s.IsActive);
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

// A merge stopped at any one of its writes (the store refused it, or the
// program died there) leaves its event to be applied again: that apply must
// end where an uncut one does. A value's time written without the value
// once read as a tie with an equal event, and the older value stayed
// whenever it sorted later.
TEST(SeatMerge, ACutAtAnyOfItsWritesEndsWhereAnUncutOneDoesOnceAppliedAgain) {
  // The seat at 100, then a newer event whose values all sort earlier.
  auto first = [] {
    auto in = incoming("c", "d", 100, "k1", {"admin"});
    in.Name = "Zed";
    in.Mailbox = "z-mb";
    in.Lang = "ru";
    return in;
  };
  auto second = [] {
    auto in = incoming("c", "d", 200, "k2", {"member"});
    in.Name = "Anna";
    in.Mailbox = "a-mb";
    in.Lang = "en";
    return in;
  };
  auto merge = [&](Membership& m, bool roleAuthority) {
    return m.upsertSeat(second(), roleAuthority, true, int64_t{1}, seatImage{"img-a", false});
  };
  const std::vector<std::string> kinds = {"hotpub-at", "name-at",   "mailbox-at", "lang-at",
                                          "image-at",  "mute-at",   "role-at",    "stated-by"};
  struct cut {
    const char* table;
    std::string when;
    bool roleAuthority;
  };
  std::vector<cut> rows;
  for (const auto& kind : kinds) {
    rows.push_back({"config", "NEW.key = 'membership:" + kind + ":c:d'", kind != "stated-by"});
  }
  rows.push_back({"introductions", "NEW.did = 'd'", false});
  rows.push_back({"introductions", "NEW.did = 'd'", true});
  for (const auto& r : rows) {
    SCOPED_TRACE(r.when + (r.roleAuthority ? ", by an invite" : ", by a join"));
    auto seeded = [&](Membership& m) {
      VOX_ASSERT_OK(m.upsertSeat(first(), true, true, int64_t{9}, seatImage{"img-z", false}));
    };
    TempStore want;
    Membership wm(&want.store(), &want.store());
    seeded(wm);
    VOX_ASSERT_OK(merge(wm, r.roleAuthority));

    TempStore db;
    Membership m(&db.store(), &db.store());
    seeded(m);
    cutWrites(db, r.table, r.when);
    ASSERT_FALSE(merge(m, r.roleAuthority).ok());
    cutWrites(db, r.table, "");
    VOX_ASSERT_OK(merge(m, r.roleAuthority));

    auto got = db->GetIntroduction("c", "d").value().value();
    auto exp = want->GetIntroduction("c", "d").value().value();
    EXPECT_EQ(got.HotPub, exp.HotPub);
    EXPECT_EQ(got.Name, exp.Name);
    EXPECT_EQ(got.Mailbox, exp.Mailbox);
    EXPECT_EQ(got.Lang, exp.Lang);
    EXPECT_EQ(got.Image, exp.Image);
    EXPECT_EQ(got.MutedUntil, exp.MutedUntil);
    EXPECT_EQ(got.Roles, exp.Roles);
    for (const auto& kind : kinds) {
      const std::string key = "membership:" + kind + ":c:d";
      EXPECT_EQ(db->GetConfig(key).value(), want->GetConfig(key).value()) << key;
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
    // A change only when a key was proven.
    EXPECT_EQ(g.m.HarvestProofs(ev).value(), !c.proven.empty());
    auto reg = g.m.loadRegistry(g.chat).value();
    EXPECT_EQ(reg.Proven[x.did()], c.proven);
    EXPECT_EQ(g.m.isProven(g.chat, x.did(), x.hotPub()).value(), !c.proven.empty());
    EXPECT_EQ(reg.Witnessed[x.did()].size(), c.proven.empty() ? 0u : 1u);
    EXPECT_EQ(g.cfg(coldPubKey(x.did())), c.proven.empty() ? "" : x.id.ColdKey.PublicSPKIB64);
    // A second harvest of the same event changes nothing and stores
    // nothing of the event.
    EXPECT_FALSE(g.m.HarvestProofs(ev).value());
    EXPECT_EQ(g.cfg(registryKey(g.chat)).find(ev.ID), std::string::npos);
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

// ---- Leaves, removals, invites and access changes

std::string field(const char* type, const std::string& p, const char* extra = "") {
  return std::string(R"({"T":")") + type + R"(","p":")" + p + "\"" + extra + "}";
}

TEST(Leave, TimesBindingAndRepeats) {
  const int64_t at = kT0 + 1000;  // the creator's join
  struct Case {
    const char* name;
    int64_t leaveAt;
    bool leaveBound;
    bool active;  // the creator's seat afterwards
    size_t rows;  // journal rows afterwards
  } cases[] = {
      {"at the join time", at, true, false, 3},
      {"a microsecond earlier: the seat stays", at - 1, true, true, 3},
      {"unbound against a bound period", at + 5, false, true, 2},
      {"bound", at + 5, true, false, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    chatFixture f;
    f.found();
    Event l = f.ev(f.c, R"({"T":"L"})", c.leaveAt, c.leaveBound);
    VOX_ASSERT_OK(f.m.Apply(l));
    VOX_ASSERT_OK(f.m.Apply(l));  // the same leave again adds nothing
    auto s = f.seat(f.c).value();
    EXPECT_EQ(s.IsActive, c.active);
    EXPECT_EQ(f.journalRows(), c.rows);
    if (!c.active) {
      EXPECT_EQ(s.LeftReason, "left");
      EXPECT_EQ(storage::UnixMicro(s.LeftAt), c.leaveAt);
    }
  }
  chatFixture f;
  f.found();
  Error err = f.m.Apply(f.ev(f.x, R"({"T":"L"})", kT0 + 5000));
  EXPECT_EQ(kindOf(err), outcome::wait);
  EXPECT_EQ(err.text(), "membership: L from " + f.x.did() + " before their J (retry)");
}

// A return seats the member again whichever of the leave and the return
// arrives first.
TEST(Leave, ReturnBeforeTheLeave) {
  chatFixture one, two;
  for (bool returnFirst : {false, true}) {
    chatFixture& f = returnFirst ? two : one;
    f.seatB("member", kT0 + 2000);
    Event leave = f.ev(f.b, R"({"T":"L"})", kT0 + 3000);
    Event back = f.ev(f.c, field("I", f.b.did()), kT0 + 4000);
    if (returnFirst) std::swap(leave, back);
    VOX_ASSERT_OK(f.m.Apply(leave));
    VOX_ASSERT_OK(f.m.Apply(back));
  }
  auto s1 = one.seat(one.b).value(), s2 = two.seat(two.b).value();
  EXPECT_TRUE(s1.IsActive);
  EXPECT_EQ(storage::UnixMicro(s1.IntroducedAt), kT0 + 4000);
  EXPECT_EQ(s2.IsActive, s1.IsActive);
  EXPECT_EQ(s2.IntroducedAt, s1.IntroducedAt);
  EXPECT_EQ(s2.LeftAt, s1.LeftAt);
  EXPECT_EQ(s2.Roles, s1.Roles);
  auto p1 = FoldPeriods(one.db->ListMembershipEvents(one.chat).value());
  auto p2 = FoldPeriods(two.db->ListMembershipEvents(two.chat).value());
  ASSERT_EQ(p1.size(), p2.size());
  for (size_t i = 0; i < p1.size(); ++i) {
    EXPECT_EQ(p1[i]->From, p2[i]->From);
    EXPECT_EQ(p1[i]->To, p2[i]->To);
  }
}

// A leave or a removal stopped at any one of its writes ends, applied
// again, where an uncut one does. The seat marked former alone once read as
// the same end applied already, and the period's binding was never written:
// an unbound return after a bound end then seated the member again.
TEST(Leave, AnEndCutAtAnyOfItsWritesEndsWhereAnUncutOneDoesOnceAppliedAgain) {
  struct cut {
    const char* name;
    bool removal;
    const char* table;
    std::string when;  // "{B}" stands for B's DID
  };
  const std::vector<cut> rows = {
      {"leave: the binding", false, "config", "NEW.key LIKE 'membership:period-bound:%:{B}'"},
      {"leave: the seat", false, "introductions", "NEW.did = '{B}'"},
      {"leave: the journal", false, "membership_events", "NEW.subject = '{B}' AND NEW.type = 'L'"},
      {"removal: the binding", true, "config", "NEW.key LIKE 'membership:period-bound:%:{B}'"},
      {"removal: the seat", true, "introductions", "NEW.did = '{B}'"},
      {"removal: the debt", true, "config", "NEW.key LIKE 'keys:rotation-due:%'"},
      {"removal: the journal", true, "membership_events", "NEW.subject = '{B}' AND NEW.type = 'R'"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    chatFixture want, f;
    for (chatFixture* x : {&want, &f}) {
      x->found();
      // Seated by an unbound invite: the period is bound by the end alone.
      VOX_ASSERT_OK(x->m.Apply(x->ev(x->c, field("I", x->b.did()), kT0 + 2000, false)));
    }
    auto end = [&](chatFixture& x) {
      return r.removal ? x.ev(x.c, field("R", x.b.did()), kT0 + 3000)
                       : x.ev(x.b, R"({"T":"L"})", kT0 + 3000);
    };
    VOX_ASSERT_OK(want.m.Apply(end(want)));
    std::string when = r.when;
    if (size_t at = when.find("{B}"); at != std::string::npos) when.replace(at, 3, f.b.did());
    cutWrites(f.db, r.table, when);
    ASSERT_FALSE(f.m.Apply(end(f)).ok());
    cutWrites(f.db, r.table, "");
    VOX_ASSERT_OK(f.m.Apply(end(f)));

    auto got = f.seat(f.b).value(), exp = want.seat(want.b).value();
    EXPECT_EQ(got.IsActive, exp.IsActive);
    EXPECT_EQ(got.LeftAt, exp.LeftAt);
    EXPECT_EQ(got.LeftReason, exp.LeftReason);
    EXPECT_EQ(f.cfg(periodBoundKey(f.chat, f.b.did())), "1");
    EXPECT_EQ(f.cfg(periodBoundKey(f.chat, f.b.did())),
              want.cfg(periodBoundKey(want.chat, want.b.did())));
    EXPECT_EQ(f.journalRows(), want.journalRows());
    EXPECT_EQ(f.cfg(rotationDueKey(f.chat)).empty(), want.cfg(rotationDueKey(want.chat)).empty());
  }
}

TEST(Remove, Outcomes) {
  struct Case {
    const char* name;
    std::function<Event(chatFixture&)> make;
    outcome want;
    std::string text;  // a piece of the error
  } cases[] = {
      {"no participant", [](chatFixture& f) { return f.ev(f.c, R"({"T":"R"})", kT0 + 5000); },
       outcome::reject, "membership: R without participant from"},
      {"actor without a seat",
       [](chatFixture& f) { return f.ev(f.x, field("R", f.b.did()), kT0 + 5000); }, outcome::wait,
       "before their J (retry)"},
      {"target without a seat",
       [](chatFixture& f) { return f.ev(f.c, field("R", f.x.did()), kT0 + 5000); }, outcome::wait,
       "membership: R on"},
      {"former actor",
       [](chatFixture& f) {
         VOX_EXPECT_OK(f.m.Apply(f.ev(f.b, R"({"T":"L"})", kT0 + 4000)));
         return f.ev(f.b, field("R", f.c.did()), kT0 + 5000);
       },
       outcome::byRight, "rejected: actor_not_member"},
      {"former target: nothing",
       [](chatFixture& f) {
         VOX_EXPECT_OK(f.m.Apply(f.ev(f.b, R"({"T":"L"})", kT0 + 4000)));
         return f.ev(f.c, field("R", f.b.did()), kT0 + 5000);
       },
       outcome::ok, ""},
      {"the creator", [](chatFixture& f) { return f.ev(f.b, field("R", f.c.did()), kT0 + 5000); },
       outcome::reject, "rejected: creator_immutable"},
      {"a member it did not invite",
       [](chatFixture& f) {
         VOX_EXPECT_OK(f.m.Apply(f.ev(f.c, field("I", f.x.did()), kT0 + 3000)));
         return f.ev(f.b, field("R", f.x.did()), kT0 + 5000);
       },
       outcome::byRight, "rejected: not_inviter"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    chatFixture f;
    f.seatB();
    Event e = c.make(f);
    const size_t rows = f.journalRows();
    Error err = f.m.Apply(e);
    EXPECT_EQ(kindOf(err), c.want) << err.text();
    EXPECT_NE(err.text().find(c.text), std::string::npos) << err.text();
    EXPECT_EQ(f.journalRows(), rows);
    EXPECT_EQ(f.cfg(rotationDueKey(f.chat)), "");
  }
}

TEST(Remove, AppliedOnceWithItsDebt) {
  chatFixture f;
  f.seatB("admin");
  VOX_ASSERT_OK(f.m.Apply(f.ev(f.c, field("I", f.x.did()), kT0 + 3000)));
  Event r = f.ev(f.b, field("R", f.x.did()), kT0 + 5000);
  VOX_ASSERT_OK(f.m.Apply(r));
  VOX_ASSERT_OK(f.m.Apply(r));
  auto s = f.seat(f.x).value();
  EXPECT_FALSE(s.IsActive);
  EXPECT_EQ(s.LeftReason, "removed");
  EXPECT_EQ(s.RemovedBy, f.b.did());
  EXPECT_EQ(f.journalRows(), 5u);
  EXPECT_EQ(f.cfg(rotationDueKey(f.chat)),
            "removal|" + std::to_string(kT0 + 5000) + "|" + f.b.did() + "|" + f.x.did());
  // A removal by someone who gains the right later is refused by right, so
  // that the growth replays it.
  chatFixture g;
  g.seatB("member");
  VOX_ASSERT_OK(g.m.Apply(g.ev(g.c, field("I", g.x.did()), kT0 + 3000)));
  Event early = g.ev(g.b, field("R", g.x.did()), kT0 + 5000);
  g.m.TakeRightGrowth(g.chat);
  EXPECT_EQ(kindOf(g.m.Apply(early)), outcome::byRight);
  VOX_ASSERT_OK(g.m.Apply(g.ev(g.c, field("I", g.b.did(), R"(,"rl":"admin")"), kT0 + 4000)));
  EXPECT_TRUE(g.m.TakeRightGrowth(g.chat));
  VOX_ASSERT_OK(g.m.Apply(early));
  EXPECT_FALSE(g.seat(g.x)->IsActive);
}

TEST(Invite, Outcomes) {
  struct Case {
    const char* name;
    std::function<Event(chatFixture&)> make;
    outcome want;
    const char* text;
    const char* role;  // X's roles afterwards, when it applies
  } cases[] = {
      {"no participant", [](chatFixture& f) { return f.ev(f.c, R"({"T":"I"})", kT0 + 5000); },
       outcome::reject, "membership: I without participant from", ""},
      {"actor without a seat",
       [](chatFixture& f) { return f.ev(f.x, field("I", f.b.did()), kT0 + 5000); }, outcome::wait,
       "before their J (retry)", ""},
      {"former actor",
       [](chatFixture& f) {
         VOX_EXPECT_OK(f.m.Apply(f.ev(f.b, R"({"T":"L"})", kT0 + 4000)));
         return f.ev(f.b, field("I", f.x.did()), kT0 + 5000);
       },
       outcome::byRight, "rejected: actor_not_member", ""},
      {"actor without the permission",
       [](chatFixture& f) {
         VOX_EXPECT_OK(f.m.Apply(f.ev(f.c, field("I", f.b.did(), R"(,"rl":"viewer")"), kT0 + 4000)));
         return f.ev(f.b, field("I", f.x.did()), kT0 + 5000);
       },
       outcome::byRight, "rejected: no_invite_permission", ""},
      {"unknown role",
       [](chatFixture& f) { return f.ev(f.c, field("I", f.x.did(), R"(,"rl":"boss")"), kT0 + 5000); },
       outcome::reject, "unknown role \"boss\"", ""},
      {"member granting member",
       [](chatFixture& f) { return f.ev(f.b, field("I", f.x.did(), R"(,"rl":"member")"), kT0 + 5000); },
       outcome::byRight, "cannot grant role \"member\"", ""},
      {"member without rl grants member",
       [](chatFixture& f) { return f.ev(f.b, field("I", f.x.did()), kT0 + 5000); }, outcome::ok, "",
       "member"},
      {"creator grants admin",
       [](chatFixture& f) { return f.ev(f.c, field("I", f.x.did(), R"(,"rl":"admin")"), kT0 + 5000); },
       outcome::ok, "", "admin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    chatFixture f;
    f.seatB();
    Event e = c.make(f);
    Error err = f.m.Apply(e);
    EXPECT_EQ(kindOf(err), c.want) << err.text();
    EXPECT_NE(err.text().find(c.text), std::string::npos) << err.text();
    auto s = f.seat(f.x);
    EXPECT_EQ(s.has_value(), c.want == outcome::ok);
    if (s) {
      EXPECT_EQ(s->Roles, std::vector<std::string>{c.role});
      auto rows = f.db->ListMembershipEvents(f.chat).value();
      EXPECT_EQ(rows.back().Subject, f.x.did());
      EXPECT_EQ(rows.back().Role, c.role);
    }
  }
}

TEST(Invite, WrapKeyAndGrowth) {
  struct Case {
    const char* name;
    const char* before;  // what X has before the I
    bool stored;
  } cases[] = {{"no seat", "", true}, {"active seat", "I", false}, {"former seat", "IL", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    chatFixture f;
    f.found();
    std::string before = c.before;
    if (before.find('I') != std::string::npos) {
      VOX_ASSERT_OK(f.m.Apply(f.ev(f.c, field("I", f.x.did()), kT0 + 2000)));
    }
    if (before.find('L') != std::string::npos) {
      VOX_ASSERT_OK(f.m.Apply(f.ev(f.x, R"({"T":"L"})", kT0 + 3000)));
    }
    f.m.TakeRightGrowth(f.chat);
    VOX_ASSERT_OK(f.m.Apply(f.ev(f.c, field("I", f.x.did(), R"(,"ppk":"KEY")"), kT0 + 4000)));
    EXPECT_EQ(f.cfg(wrapPubKey(f.chat, f.x.did())), c.stored ? "KEY" : "");
    EXPECT_TRUE(f.seat(f.x)->IsActive);
    // A new or revived seat is right growth; confirming an active one is not.
    EXPECT_EQ(f.m.TakeRightGrowth(f.chat), before != "I");
  }
}

TEST(AccessChange, Outcomes) {
  struct Case {
    const char* name;
    const char* cls;  // the genesis class
    bool founded;
    bool byCreator;
    const char* fields;
    outcome want;
    const char* text;
  } cases[] = {
      {"no mode", R"({"ct":"group","em":"basic","im":"open"})", true, true, R"({"T":"AC","im":"Open"})",
       outcome::reject, "AC без режима приглашений"},
      {"before genesis", R"({"ct":"group","em":"basic","im":"open"})", false, true,
       R"({"T":"AC","im":"closed"})", outcome::wait, "до genesis (retry)"},
      {"not the creator", R"({"ct":"group","em":"basic","im":"open"})", true, false,
       R"({"T":"AC","im":"closed"})", outcome::reject, "не от создателя"},
      {"class unknown", R"({"ct":"group","em":"basic"})", true, true, R"({"T":"AC","im":"closed"})",
       outcome::wait, "до известного класса (retry)"},
      {"enhanced", R"({"ct":"group","em":"enhanced","im":"closed"})", true, true,
       R"({"T":"AC","im":"open"})", outcome::reject, "неприменим (class_immutable)"},
      {"none", R"({"ct":"channel","em":"none","im":"open"})", true, true, R"({"T":"AC","im":"closed"})",
       outcome::reject, "неприменим (class_immutable)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    chatFixture f(c.cls);
    if (c.founded) {
      f.m.Apply(f.join(f.c)).Ignore();
      f.m.Apply(f.genesis).Ignore();
      f.m.Apply(f.join(f.c)).Ignore();
      ASSERT_EQ(f.cfg(creatorKey(f.chat)), f.c.did());
    }
    Error err = f.m.Apply(f.ev(c.byCreator ? f.c : f.b, c.fields, kT0 + 5000));
    EXPECT_EQ(kindOf(err), c.want) << err.text();
    EXPECT_NE(err.text().find(c.text), std::string::npos) << err.text();
    EXPECT_EQ(f.cfg(inviteChangedKey(f.chat)), "");
  }
}

// Of two changes the bound one wins, then the later one, then "closed":
// whichever arrives first. A superseded change is still journaled.
TEST(AccessChange, NewestWinsInEitherOrder) {
  struct Case {
    const char* name;
    const char* first;
    bool firstBound;
    int64_t firstAt;
    const char* second;
    bool secondBound;
    int64_t secondAt;
    const char* mode;
  } cases[] = {
      {"bound beats unbound", "open", true, 5000, "closed", false, 5000, "open"},
      {"equal time: closed wins", "open", true, 5000, "closed", true, 5000, "closed"},
      {"later wins", "closed", false, 5000, "open", false, 6000, "open"},
      {"bound beats a later unbound", "closed", true, 5000, "open", false, 9000, "closed"},
  };
  for (const auto& c : cases) {
    for (bool swap : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (swap ? " swapped" : ""));
      chatFixture f;
      f.found();
      Event a = f.ev(f.c, std::string(R"({"T":"AC","im":")") + c.first + "\"}", kT0 + c.firstAt,
                     c.firstBound);
      Event b = f.ev(f.c, std::string(R"({"T":"AC","im":")") + c.second + "\"}", kT0 + c.secondAt,
                     c.secondBound);
      if (swap) std::swap(a, b);
      VOX_ASSERT_OK(f.m.Apply(a));
      VOX_ASSERT_OK(f.m.Apply(b));
      EXPECT_EQ(f.cfg(genesisInviteKey(f.chat)), c.mode);
      EXPECT_EQ(f.journalRows(), 4u);
    }
  }
  // An unparsable stored change lets the next one apply; a class resolved
  // later keeps the changed mode.
  chatFixture f(R"({"ct":"group","em":"basic"})");
  VOX_ASSERT_OK(f.m.pinClass(f.chat, "group", "basic", "open"));
  f.found();
  VOX_ASSERT_OK(f.db->SetConfig(inviteChangedKey(f.chat), "junk"));
  VOX_ASSERT_OK(f.m.Apply(f.ev(f.c, R"({"T":"AC","im":"closed"})", kT0 + 5000, false)));
  EXPECT_EQ(f.cfg(inviteChangedKey(f.chat)), std::to_string(kT0 + 5000));
  VOX_ASSERT_OK(f.m.pinClass(f.chat, "group", "basic", "open"));
  EXPECT_EQ(f.cfg(genesisInviteKey(f.chat)), "closed");
}

// ---- Chat metadata

// A declaration of the creator, signed with its own key and proving it.
Event declaration(chatFixture& f, std::string_view extra, const kitMember* who = nullptr) {
  const kitMember& m = who != nullptr ? *who : f.c;
  json::Value fields = obj(extra);
  fields.Set("T", "CM");
  fields.Set("pk", m.hotPub());
  fields.Set("cpk", m.id.ColdKey.PublicSPKIB64);
  fields.Set("cps", crypto::SignP256(m.id.ColdKey.PrivatePKCS8B64,
                                     identity::DidOwnershipPayload(m.did(), m.hotPub()))
                        .value());
  return decodeOpen(testing::buildEvent(m, f.chat, std::move(fields), {true, kT0 + 5000}).value())
      .value();
}

TEST(ChatMetadata, Declarations) {
  chatFixture f(R"({"ct":"group","em":"basic"})");
  EXPECT_EQ(kindOf(f.m.Apply(f.join(f.c))), outcome::wait);  // witnesses the key
  VOX_ASSERT_OK(f.m.Apply(f.genesis));
  ASSERT_EQ(f.cfg(genesisModeKey(f.chat)), "");
  EXPECT_EQ(kindOf(f.m.Apply(declaration(f, R"({"im":"open"})", &f.b))), outcome::reject);

  Error named = f.m.Apply(declaration(f, R"({"im":"closed","cn":"x"})"));
  EXPECT_EQ(kindOf(named), outcome::reject);
  EXPECT_NE(named.text().find("несёт имя чата"), std::string::npos);
  Event unsigned_ = declaration(f, R"({"im":"closed"})");
  unsigned_.Meta.Set("verified", false);
  EXPECT_NE(f.m.Apply(unsigned_).text().find("не подписано своим ключом"), std::string::npos);

  // Key proofs alone change no class.
  json::Value kp = json::Value::MakeObject(), proofs = json::Value::MakeArray();
  proofs.array().push_back(testing::keyProof(f.c, newMember("old").hotPub()));
  kp.Set("kp", proofs);
  VOX_ASSERT_OK(f.m.Apply(declaration(f, json::Marshal(kp).value())));
  EXPECT_EQ(f.cfg(declarationsKey(f.chat)), "");

  f.m.TakeCascade(f.chat);
  Event decl = declaration(f, R"({"im":"closed"})");
  VOX_ASSERT_OK(f.m.Apply(decl));
  EXPECT_TRUE(f.m.TakeCascade(f.chat));
  EXPECT_EQ(f.cfg(genesisFormKey(f.chat)), "group");
  EXPECT_EQ(f.cfg(genesisModeKey(f.chat)), "basic");
  EXPECT_EQ(f.cfg(genesisInviteKey(f.chat)), "closed");
  const std::string list = f.cfg(declarationsKey(f.chat));
  VOX_ASSERT_OK(f.m.Apply(decl));
  EXPECT_EQ(f.cfg(declarationsKey(f.chat)), list);

  Error repeat = f.m.Apply(declaration(f, R"({"em":"enhanced"})"));
  EXPECT_NE(repeat.text().find("(class_field_declared)"), std::string::npos) << repeat.text();
  // A second, different declaration that passes the check unpins the class.
  VOX_ASSERT_OK(f.m.Apply(declaration(f, R"({"im":"open"})")));
  EXPECT_EQ(f.cfg(genesisModeKey(f.chat)), "");
  EXPECT_EQ(f.cfg(genesisInviteKey(f.chat)), "closed");
}

// A declaration stopped at any one of its writes ends, applied again, where
// an uncut one does. Its list written alone once read as the declaration
// known already, and the class it completes was never pinned: every
// membership event of the chat waited for it.
TEST(ChatMetadata, ADeclarationCutAtAnyOfItsWritesEndsWhereAnUncutOneDoesOnceAppliedAgain) {
  for (auto key : {declarationsKey, genesisFormKey, genesisModeKey, genesisInviteKey}) {
    chatFixture want(R"({"ct":"group","em":"basic"})"), f(R"({"ct":"group","em":"basic"})");
    for (chatFixture* x : {&want, &f}) {
      EXPECT_EQ(kindOf(x->m.Apply(x->join(x->c))), outcome::wait);  // witnesses the key
      VOX_ASSERT_OK(x->m.Apply(x->genesis));
    }
    VOX_ASSERT_OK(want.m.Apply(declaration(want, R"({"im":"closed"})")));
    const std::string cut = key(f.chat);
    SCOPED_TRACE(cut);
    Event decl = declaration(f, R"({"im":"closed"})");
    cutWrites(f.db, "config", "NEW.key = '" + cut + "'");
    ASSERT_FALSE(f.m.Apply(decl).ok());
    cutWrites(f.db, "config", "");
    VOX_ASSERT_OK(f.m.Apply(decl));
    for (auto k : {declarationsKey, genesisFormKey, genesisModeKey, genesisInviteKey}) {
      EXPECT_EQ(f.cfg(k(f.chat)), want.cfg(k(want.chat))) << k(f.chat);
    }
    EXPECT_EQ(f.cfg(genesisModeKey(f.chat)), "basic");
  }
}

TEST(ChatMetadata, Edits) {
  chatFixture f;
  Event early = f.ev(f.c, R"({"T":"CM","cn":"A","cat":5})", kT0 + 5000);
  EXPECT_EQ(kindOf(f.m.Apply(early)), outcome::wait);  // before the genesis
  f.found();
  EXPECT_EQ(kindOf(f.m.Apply(f.ev(f.c, R"({"T":"CM","cn":"A","cat":0.5})", kT0 + 5000))),
            outcome::reject);

  // Equal "cat": the larger event id wins in either order.
  Event a = f.ev(f.c, R"({"T":"CM","cn":"A","ca":"pic","cat":7})", kT0 + 5000);
  Event b = f.ev(f.c, R"({"T":"CM","cn":"B","cat":7})", kT0 + 6000);
  const std::string winner = a.ID > b.ID ? "A" : "B";
  for (bool swap : {false, true}) {
    SCOPED_TRACE(swap ? "b first" : "a first");
    for (const auto& key : {chatNameAtKey(f.chat), chatTitleKey(f.chat), chatAvatarAtKey(f.chat)}) {
      VOX_ASSERT_OK(f.db->SetConfig(key, ""));
    }
    VOX_ASSERT_OK(f.m.Apply(swap ? b : a));
    VOX_ASSERT_OK(f.m.Apply(swap ? a : b));
    EXPECT_EQ(f.cfg(chatTitleKey(f.chat)), winner);
    EXPECT_EQ(f.cfg(chatAvatarKey(f.chat)), "pic");
  }
  VOX_ASSERT_OK(f.m.Apply(a));
  VOX_ASSERT_OK(f.m.Apply(f.ev(f.c, R"({"T":"CM","ca":"","imf":"file:1","cat":8})", kT0 + 7000)));
  EXPECT_EQ(f.cfg(chatAvatarKey(f.chat)), "");
  EXPECT_EQ(f.cfg(chatPictureKey(f.chat)), "file:1");

  // An edit from a time the creator held no seat: refused by right when a
  // seat exists, a wait when none does yet.
  Error before = f.m.Apply(f.ev(f.c, R"({"T":"CM","cn":"Z","cat":9})", kT0 + 10));
  EXPECT_EQ(kindOf(before), outcome::byRight) << before.text();
  EXPECT_NE(before.text().find("без места на момент события"), std::string::npos);
  chatFixture h;
  VOX_ASSERT_OK(h.db->SetConfig(creatorKey(h.chat), h.c.did()));
  Error none = h.m.Apply(h.ev(h.c, R"({"T":"CM","cn":"Z","cat":9})", kT0 + 10));
  EXPECT_EQ(kindOf(none), outcome::wait);
  EXPECT_NE(none.text().find("до его J (retry)"), std::string::npos);
}

// ---- Rotation debt

TEST(RotationDebt, ParseAndKeep) {
  struct Case {
    const char* text;
    bool found;
    rotationDebt want;
  } cases[] = {
      {"", false, {}},
      {"removal|42|r|x", true, {"removal", "x", "", 42, "r"}},
      {"removal|42|r|x|extra|more", true, {"removal", "x", "", 42, "r"}},
      {"removal|42|r", true, {"removal", "", "", 42, "r"}},
      {"rekey", true, {"", "", "rekey", 0, ""}},
      {"rekey|7|r|x", true, {"", "", "rekey", 7, "r"}},
      {"removal|soon", true, {"removal", "", "", 0, ""}},
      {"hot-key|42|m|m", true, {"hot-key", "m", "", 42, "m"}},
      {"hot-key", true, {"hot-key", "", "", 0, ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    parsedDebt d = parseRotationDebt(c.text);
    EXPECT_EQ(d.Found, c.found);
    EXPECT_EQ(d.Debt, c.want);
  }
  TempStore db;
  VOX_ASSERT_OK(noteRemovalDebt(&db.store(), "c", "removal", 100, "r", "x"));
  VOX_ASSERT_OK(noteRemovalDebt(&db.store(), "c", "removal", 50, "r", "y"));  // earlier: kept out
  EXPECT_EQ(db->GetConfig(rotationDueKey("c")).value(), "removal|100|r|x");
  VOX_ASSERT_OK(noteRemovalDebt(&db.store(), "c", "removal", 100, "s", "z"));  // equal: replaces
  EXPECT_EQ(db->GetConfig(rotationDueKey("c")).value(), "removal|100|s|z");

  // A hot-key debt joins the same slot: the later one stays, and a removal
  // at the same time is kept, its remover paying at once.
  VOX_ASSERT_OK(noteHotKeyDebt(&db.store(), "c", 90, "m"));
  VOX_ASSERT_OK(noteHotKeyDebt(&db.store(), "c", 100, "m"));
  EXPECT_EQ(db->GetConfig(rotationDueKey("c")).value(), "removal|100|s|z");
  VOX_ASSERT_OK(noteHotKeyDebt(&db.store(), "c", 120, "m"));
  EXPECT_EQ(db->GetConfig(rotationDueKey("c")).value(), "hot-key|120|m|m");
  VOX_ASSERT_OK(noteHotKeyDebt(&db.store(), "c", 110, "n"));
  VOX_ASSERT_OK(noteHotKeyDebt(&db.store(), "c", 120, "n"));  // equal: replaces
  EXPECT_EQ(db->GetConfig(rotationDueKey("c")).value(), "hot-key|120|n|n");
  VOX_ASSERT_OK(noteRemovalDebt(&db.store(), "c", "removal", 130, "r", "x"));
  EXPECT_EQ(db->GetConfig(rotationDueKey("c")).value(), "removal|130|r|x");
}

// ---- Arrival order

// The engine's handling of one chat, reduced to what decides the result:
// an envelope seen twice is logged once; a wait stays pending, a rejection
// by right waits for right growth, any other rejection is final; growth
// resets the rejections by right, and pending envelopes are applied again
// in log order until nothing more applies.
struct miniChat {
  TempStore db;
  Membership m{&db.store(), &db.store()};
  std::vector<Event> log;
  std::map<std::string, outcome> state;

  void receive(const Event& e) {
    if (state.count(e.ID) != 0) return;
    log.push_back(e);
    apply(e);
    settle(e.ChatID);
  }
  void apply(const Event& e) {
    Error err = m.Apply(e);
    state[e.ID] = kindOf(err);
  }
  void settle(const std::string& chat) {
    for (bool again = true; again;) {
      again = false;
      if (m.TakeRightGrowth(chat)) {
        for (auto& [id, o] : state) {
          if (o == outcome::byRight) o = outcome::wait;
        }
      }
      m.TakeCascade(chat);
      for (const Event& e : log) {
        if (state[e.ID] != outcome::wait) continue;
        apply(e);
        again = again || state[e.ID] == outcome::ok;
      }
    }
  }
};

// Every membership change of one history, in seeded orders with
// duplicates, ends in the same seats, roles, class, invite mode, title,
// journal and debt. Only growing rights are in it: the right checks read
// current seats, so a demotion could leave two orders apart.
TEST(ArrivalOrder, MembershipChangesEndAlike) {
  const testing::changesHistory h = testing::membershipChanges(
      kT0, [](const kitMember& m, const std::string& chat, json::Value f, int64_t ts, bool bound) {
        return testing::buildEvent(m, chat, std::move(f), {bound, ts});
      });
  std::vector<Event> events;
  for (const auto& built : h.events) events.push_back(decodeOpen(built).value());

  std::vector<std::string> first;
  for (uint64_t seed = 0; seed < 60; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    miniChat n;
    for (size_t i : testing::seededOrder(events.size(), seed, {.duplicate = 0.3})) {
      n.receive(events[i]);
    }
    std::vector<std::string> s = testing::membershipLines(n.db.store(), h.chat);
    if (seed == 0) {
      first = s;
      for (const auto& [id, o] : n.state) EXPECT_EQ(o, outcome::ok) << id;
      testing::expectChangesOutcome(n.db.store(), h, kT0);
      continue;
    }
    EXPECT_EQ(s, first);
  }
}

// A link join into a channel is refused until the author's I seats its
// sender; the seat, as right growth, replays it.
TEST(ArrivalOrder, ChannelLinkJoinAppliesOnceSeated) {
  chatFixture f(R"({"ct":"channel","em":"basic","im":"open"})");
  f.found();
  Event link = f.join(f.b, {.token = makeToken(f.chat, f.c).value(), .ts = kT0 + 5000,
                            .extra = obj(R"({"lg":"en"})")});
  Error refused = f.m.Apply(link);
  EXPECT_EQ(kindOf(refused), outcome::byRight) << refused.text();
  f.m.TakeRightGrowth(f.chat);
  VOX_ASSERT_OK(f.m.Apply(f.ev(f.c, field("I", f.b.did()), kT0 + 4000)));
  EXPECT_TRUE(f.m.TakeRightGrowth(f.chat));
  VOX_ASSERT_OK(f.m.Apply(link));
  auto s = f.seat(f.b).value();
  EXPECT_EQ(s.Lang, "en");
  EXPECT_EQ(s.HotPub, f.b.hotPub());
  EXPECT_EQ(s.InviterDID, f.c.did());
}


// ---- Applies cut after any one of their writes

// A row's line with the stamp of a rebuild mark taken out: every note
// changes it, so no two runs write it alike.
std::string withoutRebuildStamp(std::string_view line) {
  std::string out(line);
  if (out.find(kRebuildDuePrefix) == std::string::npos) return out;
  const size_t space = out.rfind(' ');
  if (space != std::string::npos) out.erase(space, out.size() - space - 1);
  return out;
}

// Every membership event applied by a node killed after any one of its
// writes ends, once the restarted node applies it again, where an uncut
// apply does: the same rows, the same answer.
TEST(CutApply, EveryEventCutAfterAnyOfItsWritesEndsWhereAnUncutOneDoes) {
  struct row {
    const char* name;
    const char* cls;
    std::function<void(chatFixture&)> before;
    std::function<Event(chatFixture&)> event;
  };
  const char* basic = R"({"ct":"group","em":"basic","im":"open"})";
  auto unboundB = [](chatFixture& f) {
    f.found();
    VOX_ASSERT_OK(f.m.Apply(f.ev(f.c, field("I", f.b.did()), kT0 + 2000, false)));
  };
  // B's "K" from the key B holds to a new one.
  auto rotation = [](chatFixture& f, int64_t ts) {
    const std::string npk = crypto::GenerateP256KeyPair().value().pub;
    json::Value k = obj(R"({"T":"K"})");
    k.Set("opk", f.b.hotPub());
    k.Set("npk", npk);
    k.Set("cpk", f.b.id.ColdKey.PublicSPKIB64);
    k.Set("rs", crypto::SignP256(f.b.id.ColdKey.PrivatePKCS8B64,
                                 identity::DidOwnershipPayload(f.b.did(), npk))
                    .value());
    Event ev = decodeOpen(testing::buildEvent(f.b, f.chat, std::move(k), {true, ts}).value()).value();
    ev.Meta.Set("verified", true);  // checked against the seat's key by the pipeline
    return ev;
  };
  const std::vector<row> rows = {
      {"genesis", basic, [](chatFixture& f) { f.m.Apply(f.join(f.c)).Ignore(); },
       [](chatFixture& f) { return f.genesis; }},
      {"the creator's join", basic,
       [](chatFixture& f) {
         f.m.Apply(f.join(f.c)).Ignore();  // waits, and witnesses the key
         VOX_ASSERT_OK(f.m.Apply(f.genesis));
       },
       [](chatFixture& f) { return f.join(f.c); }},
      {"a join by link", basic, [](chatFixture& f) { f.found(); },
       [](chatFixture& f) {
         return f.join(f.b, {.token = makeToken(f.chat, f.c).value(), .name = "Bee",
                             .ts = kT0 + 3000,
                             .extra = obj(R"({"lg":"en","mu":7,"mb":"b-mb"})")});
       }},
      {"a seated member's newer join", basic,
       [](chatFixture& f) {
         f.seatB("mod");
         VOX_ASSERT_OK(f.m.Apply(f.join(f.b, {.name = "Zed", .ts = kT0 + 3000,
                                              .extra = obj(R"({"lg":"ru","mu":9,"mb":"z"})")})));
       },
       [](chatFixture& f) {
         return f.join(f.b, {.name = "Anna", .ts = kT0 + 4000,
                             .extra = obj(R"({"lg":"en","mu":1,"mb":"a"})")});
       }},
      {"an invite", basic, [](chatFixture& f) { f.found(); },
       [](chatFixture& f) {
         return f.ev(f.c, field("I", f.b.did(), R"(,"rl":"mod","ppk":"wrap")"), kT0 + 3000);
       }},
      {"a newer invite lowering the role", basic, [](chatFixture& f) { f.seatB("admin"); },
       [](chatFixture& f) { return f.ev(f.c, field("I", f.b.did(), R"(,"rl":"member")"), kT0 + 3000); }},
      {"a leave", basic, unboundB,
       [](chatFixture& f) { return f.ev(f.b, R"({"T":"L"})", kT0 + 3000); }},
      {"a removal", basic, unboundB,
       [](chatFixture& f) { return f.ev(f.c, field("R", f.b.did()), kT0 + 3000); }},
      {"an access change", basic, [](chatFixture& f) { f.found(); },
       [](chatFixture& f) { return f.ev(f.c, R"({"T":"AC","im":"closed"})", kT0 + 3000); }},
      {"a chat edit", basic, [](chatFixture& f) { f.found(); },
       [](chatFixture& f) {
         return f.ev(f.c, R"({"T":"CM","cn":"Chat","ca":"av","imf":"pic","cat":5})", kT0 + 3000);
       }},
      {"a genesis with every fact",
       R"({"ct":"direct","em":"enhanced","im":"closed","td":"did:vox:avatar-peer",
           "cn":"Беседа","cat":1700000000000,"bv":1,"ft":{"reactions":false}})",
       [](chatFixture& f) { f.m.Apply(f.join(f.c)).Ignore(); },
       [](chatFixture& f) { return f.genesis; }},
      {"an invite back after a leave", basic,
       [](chatFixture& f) {
         f.seatB();
         VOX_ASSERT_OK(f.m.Apply(f.ev(f.b, R"({"T":"L"})", kT0 + 3000)));
       },
       [](chatFixture& f) { return f.ev(f.c, field("I", f.b.did()), kT0 + 4000); }},
      {"a leave arriving after the return that follows it", basic,
       [](chatFixture& f) {
         f.seatB();
         VOX_ASSERT_OK(f.m.Apply(f.ev(f.c, field("I", f.b.did()), kT0 + 4000)));
       },
       [](chatFixture& f) { return f.ev(f.b, R"({"T":"L"})", kT0 + 3000); }},
      {"an access change tied with another", basic,
       [](chatFixture& f) {
         f.found();
         VOX_ASSERT_OK(f.m.Apply(f.ev(f.c, R"({"T":"AC","im":"open"})", kT0 + 3000)));
       },
       [](chatFixture& f) { return f.ev(f.c, R"({"T":"AC","im":"closed"})", kT0 + 3000); }},
      {"a key rotation older than the seat's key", basic,
       [](chatFixture& f) {
         f.seatB();
         VOX_ASSERT_OK(f.m.Apply(f.join(f.b, {.ts = kT0 + 2500})));
         VOX_ASSERT_OK(f.m.Apply(f.join(f.b, {.ts = kT0 + 3500})));
       },
       [rotation](chatFixture& f) { return rotation(f, kT0 + 3000); }},
      {"a key rotation", basic,
       [](chatFixture& f) {
         f.seatB();
         VOX_ASSERT_OK(f.m.Apply(f.join(f.b, {.ts = kT0 + 2500})));
       },
       [rotation](chatFixture& f) { return rotation(f, kT0 + 3000); }},
      {"a declaration", R"({"ct":"group","em":"basic"})",
       [](chatFixture& f) {
         f.m.Apply(f.join(f.c)).Ignore();
         VOX_ASSERT_OK(f.m.Apply(f.genesis));
       },
       [](chatFixture& f) { return declaration(f, R"({"im":"closed"})"); }},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    chatFixture f(r.cls);
    r.before(f);
    if (::testing::Test::HasFatalFailure()) return;
    const Event ev = r.event(f);
    // One clock for every node: what an apply notes of its own time reads
    // alike in all.
    auto clock = [] { return kT0 + 3'600'000'000; };
    sqlitestore::testing::ExpectCutAppliesEndAlike(
        f.db, {"config", "introductions", "membership_events"},
        [&](sqlitestore::Store& st) { return Membership(&st, &st, clock).Apply(ev); },
        withoutRebuildStamp);
  }
}

}  // namespace
}  // namespace vox::engine
