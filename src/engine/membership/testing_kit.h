// For tests of membership and the rules built on it: members with real
// P-256 hot and cold keys; builders that make signed envelopes of any event
// type through the real envelope builder, bound or unbound; genesis events
// with the chat id bound to their signature; joins with ownership proofs,
// earlier-key proofs and invite tokens; re-wrapping signed metadata with
// changes; decoding as a node does before it holds the chat's keys; and
// seeded delivery orders (shuffled, duplicated, dropped, held back) that a
// failing seed replays exactly.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "base/json.h"
#include "crypto/crypto.h"
#include "engine/core/node.h"
#include "engine/chores/titles.h"
#include "engine/core/testing_fakes.h"
#include "engine/membership/membership.h"
#include "engine/membership/rotation_debt.h"
#include "engine/pipeline/decoder.h"
#include "engine/pipeline/testing_wait.h"
#include "identity/identity.h"
#include "invite/token.h"
#include "protocol/build.h"
#include "protocol/envelope.h"
#include "protocol/parse.h"
#include "sqlitestore/testing_fixture.h"
#include "storage/records.h"

namespace vox::engine::testing {

struct kitMember {
  identity::Identity id;
  const std::string& did() const { return id.DID; }
  const std::string& hotPub() const { return id.HotKey.PublicSPKIB64; }
  const std::string& hotPriv() const { return id.HotKey.PrivatePKCS8B64; }
};

inline kitMember newMember(const std::string& name) {
  return kitMember{identity::Generate(name).value()};
}

// An envelope as built, its JSON and its metadata read back.
struct built {
  protocol::Envelope env;
  std::string json;
  json::Value meta;
  const std::string& id() const { return env.ID; }
  storage::RawEnvelope raw(const std::string& origin = "recv") const {
    return storage::RawEnvelope{env.ID, env.C, env.TS, json, origin, "", "", 0};
  }
};

struct eventOptions {
  bool bound = true;  // false: without "tb"/"ib"
  int64_t ts = 0;     // Unix µs; 0 takes the clock
};

inline Result<built> finish(protocol::Envelope env) {
  built b;
  auto plain = Base64StdDecode(env.E);
  if (!plain.ok()) return plain.error();
  VOX_ASSIGN_OR_RETURN(b.meta, json::Parse(*plain));
  b.json = protocol::MarshalEnvelope(env);
  b.env = std::move(env);
  return b;
}

// Any event, open (unsealed) as in a chat whose keys the reader does not
// hold yet; fields must hold "T", "S" is set to the member.
inline Result<built> buildEvent(const kitMember& m, const std::string& chat, json::Value fields,
                                eventOptions o = {}) {
  fields.Set("S", m.did());
  protocol::BuildParams p;
  p.ChatID = chat;
  p.HotPriv = m.hotPriv();
  p.HotPub = m.hotPub();
  p.Fields = std::move(fields);
  p.TS = o.ts;
  p.Open = true;
  p.TEST_Unbound = !o.bound;
  VOX_ASSIGN_OR_RETURN(protocol::Envelope env, protocol::BuildEnvelope(std::move(p)));
  return finish(std::move(env));
}

// Any event sealed under a chat's meta and content keys, as members send
// once the chat's epochs exist; fields must hold "T", "S" is set. Its meta
// stays empty: the metadata is sealed.
inline Result<built> buildSealed(const kitMember& m, const std::string& chat, json::Value fields,
                                 const std::string& metaKey, const std::string& contentKey,
                                 int64_t ts = 0, bool bound = true) {
  fields.Set("S", m.did());
  protocol::BuildParams p;
  p.ChatID = chat;
  p.HotPriv = m.hotPriv();
  p.HotPub = m.hotPub();
  p.MetaKey = metaKey;
  p.ContentKey = contentKey;
  p.Fields = std::move(fields);
  p.TS = ts;
  p.TEST_Unbound = !bound;
  VOX_ASSIGN_OR_RETURN(protocol::Envelope env, protocol::BuildEnvelope(std::move(p)));
  built b;
  b.json = protocol::MarshalEnvelope(env);
  b.env = std::move(env);
  return b;
}

// A genesis by the creator with the extra fields (class, "cn", "cat",
// "ft", "bv"...); the chat id is pool + ":chat:" + the signature's suffix.
inline Result<built> buildGenesis(const kitMember& creator, json::Value extra,
                                  const std::string& pool = "default", bool withPK = true,
                                  int64_t ts = 0) {
  extra.Set("T", "G");
  if (withPK) extra.Set("pk", creator.hotPub());
  VOX_ASSIGN_OR_RETURN(built b, buildEvent(creator, "pending", std::move(extra), {true, ts}));
  b.env.C = pool + ":chat:" + genesisSuffix(std::string(b.meta.GetString("sig")));
  b.json = protocol::MarshalEnvelope(b.env);
  return b;
}

// The signed metadata of b with the changes applied (the signature kept),
// in a new envelope of the chat.
inline Result<built> rewrap(const built& b, const std::string& chat, const json::Value& changes) {
  json::Value meta = b.meta;
  if (changes.IsObject()) {
    for (const auto& [k, v] : changes.object()) meta.Set(k, v);
  }
  VOX_ASSIGN_OR_RETURN(protocol::Envelope env, protocol::BuildPreSignedEnvelope(chat, "", meta));
  return finish(std::move(env));
}

// The cold key's proof that hotPub belonged to the member.
inline json::Value keyProof(const kitMember& m, const std::string& hotPub) {
  json::Value p = json::Value::MakeObject();
  p.Set("pk", hotPub);
  p.Set("cps", crypto::SignP256(m.id.ColdKey.PrivatePKCS8B64,
                                identity::DidOwnershipPayload(m.did(), hotPub))
                   .value());
  return p;
}

struct joinOptions {
  bool proof = true;     // carry "cpk" and "cps"
  bool badProof = false;  // "cps" signs another key's statement
  bool bound = true;
  std::string token{};  // "it"
  std::string name{};   // "n"
  int64_t ts = 0;
  json::Value extra = json::Value::MakeObject();  // "lg", "mu", "kp", "imf"...
};

inline Result<built> buildJoin(const kitMember& m, const std::string& chat, joinOptions o = {}) {
  json::Value f = json::Value::MakeObject();
  f.Set("T", "J");
  f.Set("pk", m.hotPub());
  if (!o.name.empty()) f.Set("n", o.name);
  if (o.proof) {
    f.Set("cpk", m.id.ColdKey.PublicSPKIB64);
    std::string stated = o.badProof ? m.id.ColdKey.PublicSPKIB64 : m.hotPub();
    f.Set("cps", crypto::SignP256(m.id.ColdKey.PrivatePKCS8B64,
                                  identity::DidOwnershipPayload(m.did(), stated))
                     .value());
  }
  if (!o.token.empty()) f.Set("it", o.token);
  for (const auto& [k, v] : o.extra.object()) f.Set(k, v);
  return buildEvent(m, chat, std::move(f), {o.bound, o.ts});
}

// An invite token signed by the inviter's hot key naming inviterDID (the
// inviter's own DID when empty), with an expiry in Unix ms (0: none).
inline Result<std::string> makeToken(const std::string& chat, const kitMember& inviter,
                                     int64_t expMS = 0, const std::string& inviterDID = "",
                                     int64_t tsMS = 1700000000000) {
  invite::Token t{chat, inviterDID.empty() ? inviter.did() : inviterDID, tsMS, expMS};
  VOX_ASSIGN_OR_RETURN(std::string payload, invite::MarshalTokenPayload(t));
  VOX_ASSIGN_OR_RETURN(std::string sig, crypto::SignP256(inviter.hotPriv(), payload));
  VOX_ASSIGN_OR_RETURN(json::Value v, json::Parse(payload));
  v.Set("sig", sig);
  VOX_ASSIGN_OR_RETURN(std::string text, json::Marshal(v));
  return Base64StdEncode(text);
}

// The event as the node's decoder gives it before the chat's keys are
// known: opened without keys, self-keyed events checked with their own key.
inline Result<Event> decodeOpen(const built& b) {
  protocol::ParseParams p;
  p.Envelope = &b.env;
  p.Open = true;
  VOX_ASSIGN_OR_RETURN(protocol::ParseResult res, protocol::ParseEnvelope(p));
  return eventFrom(res, b.raw());
}

struct deliveryOptions {
  double duplicate = 0;  // chance that an item is delivered once more
  double drop = 0;       // chance that an item is not delivered
  double holdBack = 0;   // chance that an item is held back to the end
};

// A seeded order of the indices 0..n-1: shuffled, some duplicated at a
// random later place, some dropped, some moved to the end.
inline std::vector<size_t> seededOrder(size_t n, uint64_t seed, deliveryOptions o = {}) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> chance(0, 1);
  std::vector<size_t> order(n);
  for (size_t i = 0; i < n; ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), rng);
  std::vector<size_t> out, held;
  for (size_t i : order) {
    if (chance(rng) < o.drop) continue;
    (chance(rng) < o.holdBack ? held : out).push_back(i);
  }
  out.insert(out.end(), held.begin(), held.end());
  std::vector<size_t> dups;
  for (size_t i : out) {
    if (chance(rng) < o.duplicate) dups.push_back(i);
  }
  for (size_t i : dups) {
    std::uniform_int_distribution<size_t> at(0, out.size());
    out.insert(out.begin() + static_cast<std::ptrdiff_t>(at(rng)), i);
  }
  return out;
}

// The fields of m's join with the proof of its key, by the token when one
// is given.
inline json::Value joinFields(const kitMember& m, const std::string& token = "") {
  json::Value f = keyProof(m, m.hotPub());
  f.Set("T", "J");
  f.Set("cpk", m.id.ColdKey.PublicSPKIB64);
  if (!token.empty()) f.Set("it", token);
  return f;
}

// One history of membership changes in a basic group, with growing rights
// only (the right checks read current seats, so a demotion could leave two
// arrival orders apart): a genesis without its invite mode, completed by
// the creator's declaration; two named joins per member, by token; two
// title edits with one "cat"; an I that makes B an admin; a bound and an
// unbound AC at one time; E leaving; B, as admin, removing D; and D seated
// again.
struct changesHistory {
  kitMember c = newMember("C"), b = newMember("B"), d = newMember("D"), e = newMember("E");
  std::string chat;
  std::vector<built> events;  // the genesis first, open; the edits at 6 and 7
};

// Builds one event after the genesis from its fields (which hold "T"),
// open or sealed as the test's nodes read them.
using eventMaker = std::function<Result<built>(const kitMember& m, const std::string& chat,
                                               json::Value fields, int64_t ts, bool bound)>;

inline changesHistory membershipChanges(int64_t t0, const eventMaker& make) {
  changesHistory h;
  auto obj = [](std::string_view text) { return json::Parse(text).value(); };
  h.events.push_back(
      buildGenesis(h.c, obj(R"({"ct":"group","em":"basic","cn":"Чат","cat":1})"), "default", true, t0)
          .value());
  h.chat = h.events[0].env.C;
  const std::string token = makeToken(h.chat, h.c).value();
  auto ev = [&](const kitMember& m, std::string_view text, int64_t ts, const std::string& about = "",
                bool bound = true) {
    json::Value f = obj(text);
    if (!about.empty()) f.Set("p", about);
    return make(m, h.chat, std::move(f), ts, bound).value();
  };
  json::Value decl = keyProof(h.c, h.c.hotPub());
  decl.Set("T", "CM");
  decl.Set("im", "open");
  decl.Set("cpk", h.c.id.ColdKey.PublicSPKIB64);
  // Every member joins twice under names of its own; the later join's
  // name, mailbox, language and mute win.
  auto named = [&](const kitMember& m, int64_t ts, const std::string& name, bool byToken = true) {
    json::Value f = joinFields(m, byToken ? token : "");
    f.Set("n", name);
    f.Set("mb", name + "-mailbox");
    f.Set("lg", name.ends_with("old") ? "en" : "ru");
    f.Set("mu", name.ends_with("old") ? 100 : 200);
    return make(m, h.chat, std::move(f), ts, true).value();
  };
  h.events.push_back(named(h.c, t0 + 1, "C-old", false));
  h.events.push_back(make(h.c, h.chat, decl, t0 + 2, true).value());  // completes the class
  h.events.push_back(named(h.b, t0 + 5, "B-old"));
  h.events.push_back(named(h.d, t0 + 20, "D-old"));
  h.events.push_back(named(h.e, t0 + 25, "E-old"));
  h.events.push_back(ev(h.c, R"({"T":"CM","cn":"Один","cat":100})", t0 + 30));
  h.events.push_back(ev(h.c, R"({"T":"CM","cn":"Два","cat":100})", t0 + 31));
  h.events.push_back(ev(h.c, R"({"T":"I","rl":"admin"})", t0 + 40, h.b.did()));
  h.events.push_back(ev(h.c, R"({"T":"AC","im":"closed"})", t0 + 50));
  h.events.push_back(ev(h.c, R"({"T":"AC","im":"open"})", t0 + 50, "", false));
  h.events.push_back(ev(h.e, R"({"T":"L"})", t0 + 60));
  h.events.push_back(ev(h.b, R"({"T":"R"})", t0 + 70, h.d.did()));
  h.events.push_back(ev(h.c, R"({"T":"I"})", t0 + 80, h.d.did()));  // D seated again
  h.events.push_back(named(h.c, t0 + 3, "C-new", false));
  h.events.push_back(named(h.b, t0 + 45, "B-new"));
  h.events.push_back(named(h.d, t0 + 22, "D-new"));
  h.events.push_back(named(h.e, t0 + 27, "E-new"));
  return h;
}

// Seats, roles, class pin, invite mode, title, journal and removal debt of
// a chat, as text lines a failing comparison shows in full.
inline std::vector<std::string> membershipLines(storage::Store& store, const std::string& chat) {
  std::vector<std::string> out;
  const auto seats = store.ListIntroductions(chat).value();
  const auto journal = store.ListMembershipEvents(chat).value();
  for (const auto& s : seats) {
    out.push_back(s.DID + (s.IsActive ? " active " : " former ") +
                  std::to_string(storage::UnixMicro(s.IntroducedAt)) + " " +
                  std::to_string(storage::UnixMicro(s.LeftAt)) + " " + s.LeftReason + " " +
                  s.RemovedBy + " " + s.InviterDID + " " + s.HotPub + " " + s.Name + " " +
                  s.Mailbox + " " + s.Lang + " " + std::to_string(s.MutedUntil));
    for (const auto& r : s.Roles) out.back() += " " + r;
  }
  for (const auto& r : journal) out.push_back(r.ID + " " + r.Type + " " + r.Subject + " " + r.Role);
  for (const auto& key : {genesisFormKey(chat), genesisModeKey(chat), genesisInviteKey(chat),
                          inviteChangedKey(chat), declarationsKey(chat), chatTitleKey(chat),
                          chatNameAtKey(chat), rotationDueKey(chat)}) {
    out.push_back(key + "=" + store.GetConfig(key).value().value_or(""));
  }
  return out;
}

// What every arrival order of membershipChanges(t0, ...) ends with.
inline void expectChangesOutcome(storage::Store& store, const changesHistory& h, int64_t t0) {
  const std::string& chat = h.chat;
  EXPECT_EQ(store.GetConfig(genesisInviteKey(chat)).value(), "closed");
  // The two edits share a "cat": the larger event id wins.
  EXPECT_EQ(store.GetConfig(chatTitleKey(chat)).value(),
            h.events[6].id() > h.events[7].id() ? "Один" : "Два");
  EXPECT_EQ(store.GetIntroduction(chat, h.b.did()).value()->Roles,
            std::vector<std::string>{"admin"});
  EXPECT_FALSE(store.GetIntroduction(chat, h.e.did()).value()->IsActive);
  auto ds = store.GetIntroduction(chat, h.d.did()).value().value();
  EXPECT_TRUE(ds.IsActive);
  EXPECT_EQ(storage::UnixMicro(ds.IntroducedAt), t0 + 80);
  for (const kitMember* m : {&h.c, &h.b, &h.d, &h.e}) {
    auto s = store.GetIntroduction(chat, m->did()).value().value();
    const std::string name = s.Name.substr(0, 1) + "-new";
    EXPECT_EQ(s.Name, name);
    EXPECT_EQ(s.Mailbox, name + "-mailbox");
    EXPECT_EQ(s.Lang, "ru");
    EXPECT_EQ(s.MutedUntil, 200);
  }
  EXPECT_EQ(store.GetConfig(rotationDueKey(chat)).value(),
            "removal|" + std::to_string(t0 + 70) + "|" + h.b.did() + "|" + h.d.did());
  // Neither the genesis, the declaration nor the edits are journal rows.
  EXPECT_EQ(store.ListMembershipEvents(chat).value().size(), h.events.size() - 3);
}

// The parts of a node in these tests: the node's own default models and
// quarantine.
inline NodeParts kitNodeParts() { return NodeParts{}; }

// The parts of a node for membership-only tests, whose events travel
// unsealed: the fake quarantine and an empty fake key source, which holds
// no chat keys and knows no chat's class, so every chat reads as open.
inline NodeParts kitOpenParts() {
  NodeParts p = kitNodeParts();
  p.keys = std::make_shared<FakeKeySource>();
  return p;
}

// A node over a store of its own that takes part in the given chats.
struct kitNode {
  // Layers over the SQL store that the node runs on instead (the sealed
  // layer, as the node's own stack has it); the caller's to own, and to
  // close after the node and before this goes.
  using Layers = std::function<storage::Store*(storage::Store& sql)>;

  kitMember self = newMember("node");
  sqlitestore::testing::TempStore store;
  storage::Store* top = nullptr;  // what the node runs on
  std::unique_ptr<Node> node;

  explicit kitNode(const std::vector<std::string>& chats, NodeParts parts = kitNodeParts(),
                   const Layers& layers = {}) {
    top = layers ? layers(store.store()) : &store.store();
    for (const auto& chat : chats) {
      storage::Chat c;
      c.ID = chat;
      EXPECT_TRUE(top->UpsertChat(c).ok());
      EXPECT_TRUE(top->SetParticipation(chat, {"member", 1, 0}).ok());
    }
    auto n = Node::New(self.id, top, std::move(parts));
    EXPECT_TRUE(n.ok()) << n.error().text();
    if (n.ok()) node = std::move(n).value();
  }
  ~kitNode() {
    if (node) node->Close();
  }
};

}  // namespace vox::engine::testing
