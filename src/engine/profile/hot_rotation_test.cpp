// Hot key rotation on one device and following it on another device of the
// same account, with the account's "hotkeys" collection shared between
// them.
#include <atomic>
#include <chrono>
#include <functional>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include "base/log.h"
#include "base/test_ok.h"
#include "crypto/crypto.h"
#include "engine/account/account_state.h"
#include "engine/chatkeys/keysource.h"
#include "engine/chatkeys/withdrawn.h"
#include "engine/chats/create.h"
#include "engine/chats/invites.h"
#include "engine/chats/join.h"
#include "engine/participation/erased.h"
#include "engine/participation/participation.h"
#include "engine/participation/returning.h"
#include "engine/chats/testing_chats.h"
#include "engine/membership/invite_mode.h"
#include "engine/membership/membership.h"
#include "engine/membership/rebuild.h"
#include "engine/membership/rotation_debt.h"
#include "engine/membership/testing_given_up.h"
#include "engine/profile/hot_rotation.h"
#include "engine/profile/own_seat.h"
#include "engine/rotation/debt.h"
#include "engine/rotation/key_rotate.h"
#include "engine/safety/rechecks.h"
#include "engine/history/reconciler.h"
#include "invite/token.h"
#include "protocol/build.h"
#include "protocol/envelope.h"

namespace vox::engine {
namespace VOX_FILE_LOCAL {

using namespace testing;

constexpr const char* kStorage = kHotKeysStorage;

// One device: a node over its own store with the shared collection, an
// identity sink that records or fails, and the storage chat known.
struct device {
  std::shared_ptr<sharedHotKeys> shared;
  sqlitestore::testing::TempStore store;
  std::unique_ptr<Node> node;
  std::mutex sinkMu;
  std::vector<identity::Identity> persisted;
  bool failSink = false;

  device(const identity::Identity& id, std::shared_ptr<sharedHotKeys> s, bool withStorage = true,
         const std::string& mailbox = "")
      : shared(std::move(s)) {
    if (withStorage) {
      EXPECT_TRUE(store->SetConfig("storage:chat", kStorage).ok());
    }
    NodeParts parts = kitNodeParts();
    parts.ports.collections = std::make_shared<hotKeyAccount>(shared);
    if (!mailbox.empty()) {
      auto box = std::make_shared<fakeMailbox>();
      box->key = mailbox;
      parts.ports.safety = box;
    }
    auto n = Node::New(id, &store.store(), std::move(parts));
    EXPECT_TRUE(n.ok()) << n.error().text();
    if (!n.ok()) return;
    node = std::move(n).value();
    node->hotRotation().SetIdentitySink([this](identity::Identity id) {
      std::lock_guard lk(sinkMu);
      if (failSink) return Errorf("личность подстроенно не записана");
      persisted.push_back(std::move(id));
      return Error{};
    });
  }
  ~device() {
    if (node) node->Close();
  }
  std::string current() { return node->hotKey().second; }
  size_t history() { return node->IdentitySnapshot().HotHistory.size(); }
};

// A's open group chat "g" with B seated by A's link.
Result<std::string> chatJoinedBy(Node& a, Node& b) {
  auto chat = createChat(a, "default", "g", "", "group", "basic", "open", "");
  if (!chat.ok()) return chat.error();
  if (Error err = joinThroughLink(b, a, *chat)) return err;
  return chat;
}

// Puts each node on the hub's loopback network, authorised.
std::vector<std::shared_ptr<LoopbackNetwork>> attachAll(LoopbackHub& hub,
                                                     std::initializer_list<Node*> nodes) {
  std::vector<std::shared_ptr<LoopbackNetwork>> nets;
  for (Node* n : nodes) {
    nets.push_back(hub.Join());
    n->AttachTransport(nets.back());
    nets.back()->Authorise();
  }
  return nets;
}

TEST(HotKeyRotation, WithoutStorageChatNothingIsMade) {
  auto id = identity::Generate("a").value();
  device a(id, std::make_shared<sharedHotKeys>(), false);
  HotKeyRotation out;
  Error err = a.node->hotRotation().RotateHotKey(out);
  EXPECT_EQ(err.text(), "ротация: хранилище учётки не известно — ключ своим устройствам не передать");
  EXPECT_EQ(a.node->IdentitySnapshot(), id);
  EXPECT_EQ(a.shared->writes, 0);
}

TEST(HotKeyRotation, NoSeatAnywhereSwitchesWithEmptyLists) {
  auto id = identity::Generate("a").value();
  device a(id, std::make_shared<sharedHotKeys>());
  HotKeyRotation out;
  VOX_ASSERT_OK(a.node->hotRotation().RotateHotKey(out));
  EXPECT_TRUE(out.Published.empty());
  EXPECT_TRUE(out.Refused.empty());
  const std::string now = a.current();
  EXPECT_NE(now, id.HotKey.PublicSPKIB64);
  // The old key moved to the history; both keys are in the collection,
  // the private halves sealed to the cold key.
  const auto snap = a.node->IdentitySnapshot();
  ASSERT_EQ(snap.HotHistory.size(), 1u);
  EXPECT_EQ(snap.HotHistory[0], id.HotKey);
  EXPECT_EQ(a.shared->values.size(), 2u);
  const auto state = json::Parse(a.shared->values.at(HotKeyRecordKey(now))).value();
  EXPECT_EQ(state.GetString("pk"), now);
  EXPECT_EQ(state.Find("wk")->str().find(snap.HotKey.PrivatePKCS8B64), std::string::npos);
  EXPECT_EQ(a.persisted.back(), snap);
}

TEST(HotKeyRotation, FailuresBeforeTheSwitchLeaveTheOldKey) {
  struct row {
    const char* name;
    std::function<void(device&, const std::string& chat)> arrange;
    std::string text;  // the error's beginning
  };
  const std::vector<row> rows = {
      {"the identity cannot be written",
       [](device& d, const std::string&) { d.failSink = true; },
       "ротация: личность не записана: личность подстроенно не записана"},
      {"the new key's record cannot be written",
       [](device& d, const std::string&) { d.shared->failNew = true; },
       "ротация не начата: новый ключ не записан в коллекцию hotkeys"},
      // The only chat holds no stay of the account at the K's time.
      {"every chat refuses the K",
       [](device& d, const std::string& chat) {
         auto c = d.store.db().Acquire();
         ASSERT_TRUE(c.ok());
         // The own "J" may still be on its way through the pipeline; a row
         // it wrote after the delete would let the K in.
         const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         for (;;) {
           auto row = (*c)->QueryRow(
               "SELECT COUNT(*) FROM membership_events WHERE chat_id = ? AND type = 'J'", {chat});
           ASSERT_TRUE(row.ok());
           if (row->found() && row->Int(0) > 0) break;
           ASSERT_LT(std::chrono::steady_clock::now(), until) << "the own J never applied";
           std::this_thread::sleep_for(std::chrono::milliseconds(5));
         }
         ASSERT_TRUE((*c)->Exec("DELETE FROM membership_events WHERE chat_id = ?", {chat}).ok());
       },
       "ротация: K не принят ни в одном чате: [engine: apply "},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto id = identity::Generate("a").value();
    device a(id, std::make_shared<sharedHotKeys>());
    auto chat = createChat(*a.node, "default", "g", "", "group", "basic", "open", "");
    VOX_ASSERT_OK(chat);
    r.arrange(a, *chat);
    HotKeyRotation out;
    Error err = a.node->hotRotation().RotateHotKey(out);
    ASSERT_FALSE(err.ok());
    EXPECT_TRUE(err.text().starts_with(r.text)) << err.text();
    EXPECT_EQ(a.current(), id.HotKey.PublicSPKIB64);
    EXPECT_EQ(a.history(), 0u);
    EXPECT_TRUE(out.Published.empty());
  }
}

TEST(HotKeyRotation, OtherDeviceAdoptsTheKeyAndFollowsItsSeat) {
  auto id = identity::Generate("a").value();
  auto shared = std::make_shared<sharedHotKeys>();
  device a(id, shared);
  auto chat = createChat(*a.node, "default", "g", "", "group", "basic", "open", "");
  VOX_ASSERT_OK(chat);
  HotKeyRotation out;
  VOX_ASSERT_OK(a.node->hotRotation().RotateHotKey(out));
  EXPECT_EQ(out.Published, std::vector<std::string>{*chat});
  const std::string newKey = a.current();
  // The chat's seat took the K.
  EXPECT_EQ(a.store->GetIntroduction(*chat, id.DID).value()->HotPub, newKey);
  EXPECT_EQ(previousHotPubs(a.store.store(), *chat, id.DID),
            std::vector<std::string>{id.HotKey.PublicSPKIB64});

  // Device B shares the account but has not seen the new record yet; its
  // seat in one chat already carries the new key (as a "K" leaves it), an
  // older seat elsewhere the old one.
  std::map<std::string, std::string> published;
  {
    std::lock_guard lk(shared->mu);
    published.swap(shared->values);
  }
  device b(id, shared);
  Membership stamps(&b.store.store(), &b.store.store());
  for (const auto& [c, key, at] : {std::tuple<std::string, std::string, int64_t>{"p:c:old", id.HotKey.PublicSPKIB64, 10},
                                   {"p:c:new", newKey, 20}}) {
    storage::Introduction in;
    in.ChatID = c;
    in.DID = id.DID;
    in.HotPub = key;
    in.IsActive = true;
    storage::Chat row;
    row.ID = c;
    VOX_ASSERT_OK(b.store->UpsertChat(row));
    VOX_ASSERT_OK(b.store->UpsertIntroduction(in));
    VOX_ASSERT_OK(stamps.saveKeyStampAt(c, id.DID, at, true));
  }
  EXPECT_TRUE(b.node->hotKeyPending("p:c:new"));
  b.node->hotRotation().TEST_followPass();
  EXPECT_EQ(b.node->hotRotation().followSeatHotKey(), "pending");
  {
    std::lock_guard lk(shared->mu);
    shared->values = published;
  }
  EXPECT_EQ(b.current(), id.HotKey.PublicSPKIB64);
  b.node->hotRotation().TEST_followPass();
  EXPECT_EQ(b.current(), newKey);
  EXPECT_FALSE(b.node->hotKeyPending("p:c:new"));
  EXPECT_EQ(b.node->hotRotation().followSeatHotKey(), "current");
  EXPECT_EQ(b.persisted.back(), b.node->IdentitySnapshot());
}

// The joins of the chat a node has not applied (waiting or refused).
int64_t joinsNotApplied(sqlitestore::testing::TempStore& store, const std::string& chat) {
  auto conn = store.db().Acquire();
  auto row = (*conn)->QueryRow(
      "SELECT COUNT(*) FROM raw_envelopes WHERE chat_id = ? AND event_type = 'J' AND "
      "(delivered = 0 OR rejected = 1)",
      {chat});
  return row.ok() && row->found() ? row->Int(0) : -1;
}

// The joins of the chat the node built itself.
int64_t ownJoinsSent(sqlitestore::testing::TempStore& store, const std::string& chat) {
  auto conn = store.db().Acquire();
  auto row = (*conn)->QueryRow(
      "SELECT COUNT(*) FROM raw_envelopes WHERE chat_id = ? AND event_type = 'J' AND origin = 'sent'",
      {chat});
  return row.ok() && row->found() ? row->Int(0) : -1;
}

// After the creator moved to a new hot key, its link (signed with the old
// one) still seats a newcomer on every node, and both the creator and a
// member invited by it re-announce with their old tokens.
// A link the account signed before its rotation seats nobody after it (a
// holder of the stolen key could mint such links at will); a link made
// with the new key seats, and members already seated re-announce as ever.
std::string sentOf(sqlitestore::testing::TempStore& store, const std::string& chat,
                   const std::string& type);

TEST(HotKeyRotation, TokensOfAGivenUpKeySeatNobody) {
  auto hub = std::make_shared<LoopbackHub>();
  device a(identity::Generate("a").value(), std::make_shared<sharedHotKeys>());
  chatNode b{"B"}, c{"C"}, d{"D"};
  auto nets = attachAll(*hub, {a.node.get(), b.node.get(), c.node.get(), d.node.get()});
  auto chat = createChat(*a.node, "default", "g", "", "group", "basic", "open", "");
  VOX_ASSERT_OK(chat);
  auto link = CreateInvite(*a.node, *chat, "https://vox.example", KeySharingGrant{"invite", true});
  VOX_ASSERT_OK(link);
  VOX_ASSERT_OK(JoinByInvite(*b, *link));
  auto seated = [&](sqlitestore::testing::TempStore& st, const std::string& did) {
    auto s = st->GetIntroduction(*chat, did);
    return s.ok() && s->has_value() && (*s)->IsActive;
  };
  ASSERT_TRUE(eventually([&] { return seated(a.store, b.self.did()) && seated(b.store, a.node->DID()); }));

  HotKeyRotation out;
  VOX_ASSERT_OK(a.node->hotRotation().RotateHotKey(out));
  ASSERT_TRUE(eventually([&] {
    auto s = b.store->GetIntroduction(*chat, a.node->DID()).value();
    return s && s->HotPub == a.current();
  }));

  (void)JoinByInvite(*c, *link);
  auto fresh = CreateInvite(*a.node, *chat, "https://vox.example", KeySharingGrant{"invite", true});
  VOX_ASSERT_OK(fresh);
  VOX_ASSERT_OK(JoinByInvite(*d, *fresh));
  VOX_ASSERT_OK(AnnounceSelf(*a.node, *chat));
  VOX_ASSERT_OK(AnnounceSelf(*b, *chat));
  // The hub delivers in order: once the later joiner is seated everywhere,
  // the old link's join was judged.
  for (auto* st : {&a.store, &b.store}) {
    ASSERT_TRUE(eventually([&] { return seated(*st, d.self.did()) && seated(*st, b.self.did()); }));
    EXPECT_FALSE(seated(*st, c.self.did()));
  }
  // The old link's joiner agrees: its own node holds no seat either, and
  // says why once it learnt of the rotation; those seated say nothing.
  EXPECT_TRUE(eventually([&] { return !seated(c.store, c.self.did()); }));
  // The chat key turned after the rotation and nobody hands the refused
  // joiner the new epoch, so what members answer it no longer opens: it
  // learns of the rotation from the chat's past as stored, the rotation's
  // own event sealed under the epoch its link carried.
  {
    std::vector<IngestItem> past;
    for (const auto& r : a.store->ListRawEnvelopes(*chat).value()) past.push_back({r.JSON, r.EventType});
    (void)dynamic_cast<GroupIngester&>(c.node->syncPeer()).IngestGroup(*chat, past);
  }
  EXPECT_TRUE(eventually([&] { return OwnJoinRefusal(*c, *chat).has_value(); }));
  EXPECT_EQ(OwnJoinRefusal(*c, *chat).value_or(""), ErrInviteKeyGivenUp.text());
  EXPECT_FALSE(OwnJoinRefusal(*d, *chat).has_value());
  EXPECT_FALSE(OwnJoinRefusal(*b, *chat).has_value());
  EXPECT_FALSE(OwnJoinRefusal(*a.node, *chat).has_value());
}

// A newcomer to chats whose history holds the creator's rotation, by
// links made after it. In the first it is seated on every node: on its
// own too, where its own "J" is refused for want of a proven key of the
// inviter until the "K" arrives, and then replayed. Knowing the old key
// given up from there, it still seats the creator and itself in a second
// chat the creator made with the old key. A newcomer by a link made
// before the rotation is seated by no member.
TEST(HotKeyRotation, ANewcomerAfterARotationSeesItsOwnSeat) {
  auto hub = std::make_shared<LoopbackHub>();
  device a(identity::Generate("a").value(), std::make_shared<sharedHotKeys>());
  chatNode b{"B"}, c{"C"};
  auto nets = attachAll(*hub, {a.node.get(), b.node.get(), c.node.get()});
  auto team = createChat(*a.node, "default", "team", "", "group", "basic", "open", "");
  VOX_ASSERT_OK(team);
  auto other = createChat(*a.node, "default", "other", "", "group", "basic", "open", "");
  VOX_ASSERT_OK(other);
  auto old = CreateInvite(*a.node, *team, "https://vox.example", KeySharingGrant{"invite", true});
  VOX_ASSERT_OK(old);
  const std::string k1 = a.current();
  HotKeyRotation out;
  VOX_ASSERT_OK(a.node->hotRotation().RotateHotKey(out));
  auto seated = [&](sqlitestore::testing::TempStore& st, const std::string& chat,
                    const std::string& did) {
    auto s = st->GetIntroduction(chat, did);
    return s.ok() && s->has_value() && (*s)->IsActive;
  };
  VOX_ASSERT_OK(joinThroughLink(*b, *a.node, *team));
  for (auto* st : {&a.store, &b.store}) {
    EXPECT_TRUE(eventually([&] {
      return seated(*st, *team, b.self.did()) && seated(*st, *team, a.node->DID());
    }));
  }
  // The own "J" is replayed once the "K" is in, which may land after the
  // seats show.
  EXPECT_TRUE(eventually([&] { return joinsNotApplied(b.store, *team) == 0; }));
  ASSERT_TRUE(hotPubGivenUpAt(b.store.store(), a.node->DID(), k1).has_value());

  VOX_ASSERT_OK(joinThroughLink(*b, *a.node, *other));
  EXPECT_TRUE(eventually([&] {
    return seated(b.store, *other, b.self.did()) && seated(b.store, *other, a.node->DID());
  }));
  EXPECT_TRUE(eventually([&] { return joinsNotApplied(b.store, *other) == 0; }));

  (void)JoinByInvite(*c, *old);
  VOX_ASSERT_OK(AnnounceSelf(*a.node, *team));
  ASSERT_TRUE(eventually([&] { return joinsNotApplied(a.store, *team) > 0; }));
  EXPECT_FALSE(seated(a.store, *team, c.self.did()));
}

// The thief of a key given up across chats: a "J" with its own name and
// mailbox into a chat the account joined only after the rotation, the same
// "J" in the chat that saw the rotation, and one newer than the account's
// "L" there. No view on the other member's node or on the account's own
// leaves the account's newest key, name, mailbox and state, and the
// device stays on its newest key.
TEST(HotKeyRotation, AGivenUpKeyKeepsNoPowerInAnyChat) {
  auto hub = std::make_shared<LoopbackHub>();
  const identity::Identity id = identity::Generate("a").value();
  device a(id, std::make_shared<sharedHotKeys>());
  chatNode b{"B"};
  auto nets = attachAll(*hub, {a.node.get(), b.node.get()});
  auto rotated = chatJoinedBy(*a.node, *b);
  VOX_ASSERT_OK(rotated);
  struct view {
    std::string key, name, mailbox;
    bool active = false;
    int64_t muted = 0;
    bool operator==(const view&) const = default;
  };
  auto viewOn = [&](sqlitestore::testing::TempStore& st, const std::string& chat) {
    auto s = st->GetIntroduction(chat, id.DID);
    if (!s.ok() || !s->has_value()) return view{};
    return view{(*s)->HotPub, (*s)->Name, (*s)->Mailbox, (*s)->IsActive, (*s)->MutedUntil};
  };
  const identity::KeyPair k1 = id.HotKey;
  ASSERT_TRUE(eventually([&] { return viewOn(b.store, *rotated).key == k1.PublicSPKIB64; }));
  HotKeyRotation out;
  VOX_ASSERT_OK(a.node->hotRotation().RotateHotKey(out));
  const std::string newest = a.current();
  ASSERT_TRUE(eventually([&] { return viewOn(b.store, *rotated).key == newest; }));

  auto later = createChat(*b, "default", "g2", "", "group", "basic", "open", "");
  VOX_ASSERT_OK(later);
  VOX_ASSERT_OK(joinThroughLink(*a.node, *b, *later));
  ASSERT_TRUE(eventually([&] {
    return viewOn(b.store, *later).key == newest && viewOn(a.store, *later).key == newest;
  }));

  auto thiefJ = [&](const std::string& chat) {
    json::Value f = joinNaming(id, k1.PublicSPKIB64);
    f.Set("n", "Вор");
    f.Set("mb", "p:mailbox:thief");
    f.Set("mu", int64_t{4102444800000});
    auto args = a.node->envelopeArgs(chat, std::move(f), 0);
    EXPECT_TRUE(args.ok()) << args.error().text();
    args->HotPriv = k1.PrivatePKCS8B64;
    args->HotPub = k1.PublicSPKIB64;
    auto env = protocol::BuildEnvelope(std::move(*args));
    EXPECT_TRUE(env.ok()) << env.error().text();
    return protocol::MarshalEnvelope(*env);
  };
  auto holds = [&](const char* name, const std::string& chat) {
    SCOPED_TRACE(name);
    const view onB = viewOn(b.store, chat), onA = viewOn(a.store, chat);
    const std::string text = thiefJ(chat);
    for (Node* n : {b.node.get(), a.node.get()}) (void)n->Receive(text);
    a.node->hotRotation().TEST_followPass();
    EXPECT_EQ(viewOn(b.store, chat), onB);
    EXPECT_EQ(viewOn(a.store, chat), onA);
    EXPECT_EQ(a.current(), newest);
  };
  holds("a chat joined after the rotation", *later);
  holds("the chat that saw the rotation", *rotated);

  VOX_ASSERT_OK(Leave(*a.node, *rotated));
  ASSERT_TRUE(eventually([&] { return !viewOn(b.store, *rotated).active; }));
  holds("newer than the account's L", *rotated);
  EXPECT_FALSE(viewOn(b.store, *rotated).active);
}

// The "K" a node keeps for the chat: delivered in its log, and on its
// timeline.
std::pair<int64_t, int64_t> rotationsKept(sqlitestore::testing::TempStore& store,
                                          const std::string& chat) {
  auto conn = store.db().Acquire();
  auto count = [&](const char* sql) {
    auto row = (*conn)->QueryRow(sql, {chat});
    return row.ok() && row->found() ? row->Int(0) : -1;
  };
  return {count("SELECT COUNT(*) FROM raw_envelopes WHERE chat_id = ? AND event_type = 'K' AND "
                "delivered = 1 AND rejected = 0"),
          count("SELECT COUNT(*) FROM timeline_events WHERE chat_id = ? AND type = 'K'")};
}

// A thief of a key the account gave up holds the key and, from the
// account's "J", the cold proof of it. Whatever it signs with that key,
// a "K" back to it, a "K" to a key given up later, a fresh "J" naming it,
// no seat moves back, on the other member's node or on the account's own,
// and the account's device stays on its newest key; no forged "K" is kept
// in the log or shown; a second rotation holds the same way.
TEST(HotKeyRotation, AThiefOfAGivenUpKeyCannotTakeTheSeatBack) {
  auto hub = std::make_shared<LoopbackHub>();
  const identity::Identity id = identity::Generate("a").value();
  device a(id, std::make_shared<sharedHotKeys>());
  chatNode b{"B"};
  auto nets = attachAll(*hub, {a.node.get(), b.node.get()});
  auto chat = createChat(*a.node, "default", "g", "", "group", "basic", "open", "");
  VOX_ASSERT_OK(chat);
  auto link = CreateInvite(*a.node, *chat, "https://vox.example", KeySharingGrant{"invite", true});
  VOX_ASSERT_OK(link);
  VOX_ASSERT_OK(JoinByInvite(*b, *link));
  auto seatOn = [&](sqlitestore::testing::TempStore& st) {
    auto s = st->GetIntroduction(*chat, id.DID);
    return s.ok() && s->has_value() ? (*s)->HotPub : std::string();
  };
  ASSERT_TRUE(eventually([&] { return seatOn(b.store) == id.HotKey.PublicSPKIB64; }));

  // An envelope of the account's signed with the given key pair, as the
  // thief builds it: the chat's keys are the account's own.
  auto signedWith = [&](const identity::KeyPair& key, json::Value fields) {
    auto args = a.node->envelopeArgs(*chat, std::move(fields), 0);
    EXPECT_TRUE(args.ok()) << args.error().text();
    args->HotPriv = key.PrivatePKCS8B64;
    args->HotPub = key.PublicSPKIB64;
    auto env = protocol::BuildEnvelope(std::move(*args));
    EXPECT_TRUE(env.ok()) << env.error().text();
    return protocol::MarshalEnvelope(*env);
  };
  // The proof the account's "J" carries for a key: every member holds it.
  auto proofOf = [&](const std::string& pub) {
    return crypto::SignP256(id.ColdKey.PrivatePKCS8B64, identity::DidOwnershipPayload(id.DID, pub))
        .value();
  };
  auto k = [&](const std::string& npk) {
    json::Value f = json::Value::MakeObject();
    f.Set("T", "K");
    f.Set("S", id.DID);
    f.Set("opk", id.HotKey.PublicSPKIB64);
    f.Set("npk", npk);
    f.Set("cpk", id.ColdKey.PublicSPKIB64);
    f.Set("rs", proofOf(npk));
    return f;
  };
  auto j = [&](const std::string& pk) {
    json::Value f = json::Value::MakeObject();
    f.Set("T", "J");
    f.Set("S", id.DID);
    f.Set("pk", pk);
    f.Set("cpk", id.ColdKey.PublicSPKIB64);
    f.Set("cps", proofOf(pk));
    return f;
  };

  const identity::KeyPair k1 = id.HotKey;
  std::vector<std::string> givenUp{k1.PublicSPKIB64};
  for (int rotation = 1; rotation <= 2; ++rotation) {
    SCOPED_TRACE("rotation " + std::to_string(rotation));
    HotKeyRotation out;
    VOX_ASSERT_OK(a.node->hotRotation().RotateHotKey(out));
    const std::string newest = a.current();
    ASSERT_TRUE(eventually([&] { return seatOn(b.store) == newest; }));
    std::vector<std::pair<const char*, json::Value>> forged = {
        {"K back to the stolen key", k(k1.PublicSPKIB64)},
        {"J naming the stolen key", j(k1.PublicSPKIB64)},
    };
    // After a second rotation the thief also names the key given up since.
    if (givenUp.size() > 1) forged.push_back({"K to a later key given up", k(givenUp.back())});
    for (auto& [name, fields] : forged) {
      SCOPED_TRACE(name);
      const std::string text = signedWith(k1, std::move(fields));
      for (Node* n : {b.node.get(), a.node.get()}) (void)n->Receive(text);
      a.node->hotRotation().TEST_followPass();
      EXPECT_EQ(seatOn(b.store), newest);
      EXPECT_EQ(seatOn(a.store), newest);
      EXPECT_EQ(a.current(), newest);
      for (auto* st : {&b.store, &a.store}) {
        EXPECT_EQ(rotationsKept(*st, *chat), std::make_pair(int64_t{rotation}, int64_t{rotation}));
      }
    }
    // The account's next event is signed with the newest key, and the
    // other member takes it as the account's.
    VOX_ASSERT_OK(a.node->SendWith(*chat, "после кражи " + std::to_string(rotation), "", "", ""));
    EXPECT_TRUE(a.node->ChatsSigningWithEarlierKey().empty());
    givenUp.push_back(newest);
  }
}

// A clock (Unix ms) running ahead of the system's by a lead a test moves.
struct leadClock {
  std::atomic<int64_t> leadMS{0};
  std::function<int64_t()> fn() {
    return [this] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count() +
             leadMS.load();
    };
  }
};

// A thief of the account's given-up key mints links with it and dates a
// stranger's "J" before the rotation. Arriving live more than ten minutes
// after a node learnt of the rotation, it seats nobody there; within the
// ten minutes it still seats (an honest late join), and so does the same
// envelope brought by history to a newcomer, for whom it is the person's
// old past.
TEST(HotKeyRotation, ABackdatedJoinByAGivenUpKeysLinkArrivingLateSeatsNobody) {
  auto hub = std::make_shared<LoopbackHub>();
  const identity::Identity id = identity::Generate("a").value();
  device a(id, std::make_shared<sharedHotKeys>());
  leadClock bClock, cClock;
  chatNode b{"B", false}, c{"C", false};
  b.nowMS = bClock.fn();
  c.nowMS = cClock.fn();
  b.start();
  c.start();
  auto nets = attachAll(*hub, {a.node.get(), b.node.get(), c.node.get()});
  auto chat = chatJoinedBy(*a.node, *b);
  VOX_ASSERT_OK(chat);
  auto seated = [&](sqlitestore::testing::TempStore& st, const std::string& did) {
    auto s = st->GetIntroduction(*chat, did);
    return s.ok() && s->has_value() && (*s)->IsActive;
  };
  ASSERT_TRUE(eventually([&] { return seated(b.store, a.node->DID()); }));

  const identity::KeyPair k1 = id.HotKey;
  const int64_t beforeRotation =
      std::chrono::duration_cast<std::chrono::microseconds>(
          std::chrono::system_clock::now().time_since_epoch())
          .count() -
      1'000'000;
  HotKeyRotation out;
  VOX_ASSERT_OK(a.node->hotRotation().RotateHotKey(out));
  ASSERT_TRUE(eventually([&] { return hotPubGivenUpAt(b.store.store(), id.DID, k1.PublicSPKIB64).has_value(); }));
  VOX_ASSERT_OK(joinThroughLink(*c, *a.node, *chat));
  ASSERT_TRUE(eventually([&] { return hotPubGivenUpAt(c.store.store(), id.DID, k1.PublicSPKIB64).has_value(); }));

  // A stranger's "J" by a link the thief signed with the stolen key, dated
  // before the rotation, sealed with the chat's keys.
  auto thiefJoin = [&](const kitMember& who) {
    auto token = invite::CreateToken(*chat, id.DID, k1.PrivatePKCS8B64);
    EXPECT_TRUE(token.ok());
    auto proof = who.id.ProveDIDOwnership();
    EXPECT_TRUE(proof.ok());
    json::Value f = json::Value::MakeObject();
    f.Set("T", "J");
    f.Set("S", who.did());
    f.Set("n", "Гость вора");
    f.Set("pk", who.hotPub());
    f.Set("cpk", proof->ColdPublicKey);
    f.Set("cps", proof->Signature);
    f.Set("it", *token);
    auto args = a.node->envelopeArgs(*chat, std::move(f), beforeRotation);
    EXPECT_TRUE(args.ok()) << args.error().text();
    args->HotPriv = who.hotPriv();
    args->HotPub = who.hotPub();
    auto env = protocol::BuildEnvelope(std::move(*args));
    EXPECT_TRUE(env.ok()) << env.error().text();
    return protocol::MarshalEnvelope(*env);
  };

  // Nine minutes after: an honest join made before the rotation may still
  // be on its way.
  const kitMember early = newMember("early");
  bClock.leadMS = 9 * 60'000;
  EXPECT_EQ(b.node->Receive(thiefJoin(early)), kEndIntake);
  EXPECT_TRUE(eventually([&] { return seated(b.store, early.did()); }));

  // Eleven minutes after: refused live, and forwarded alike.
  const kitMember late = newMember("late");
  bClock.leadMS = 11 * 60'000;
  const std::string lateJoin = thiefJoin(late);
  EXPECT_EQ(b.node->Receive(lateJoin), kEndGivenUpLate);
  EXPECT_EQ(b.node->Receive(lateJoin, ReceiveOrigin::Forwarded()), kEndGivenUpLate);
  const json::Value lateEnv = json::Parse(lateJoin).value();
  EXPECT_FALSE(b.store
                   ->HasRawEnvelope(std::string(lateEnv.GetString("c")),
                                    std::string(lateEnv.GetString("id")))
                   .value());
  EXPECT_FALSE(seated(b.store, late.did()));
  // Nor does an account file's history bring it in.
  EXPECT_EQ(b.node->Receive(lateJoin, ReceiveOrigin::HistoryAnswer()), kEndGivenUpLate);

  // The same envelope by history, to a newcomer whose clock is as late:
  // it is the account's past there.
  cClock.leadMS = 11 * 60'000;
  auto& history = dynamic_cast<GroupIngester&>(c.node->syncPeer());
  VOX_EXPECT_OK(history.IngestGroup(*chat, {{lateJoin, ""}}));
  EXPECT_TRUE(eventually([&] { return seated(c.store, late.did()); }));

  // A member's history answer hands B what B refused live: as it is or
  // written out again, through either history road, it seats nobody
  // there, nor does a rebuild of the chat's membership.
  auto rewritten = [](const std::string& text) {
    json::Value v = json::Parse(text).value();
    return protocol::MarshalJSONNoHTMLEscape(v).value() + "\n";
  };
  auto& bHistory = dynamic_cast<GroupIngester&>(b.node->syncPeer());
  (void)bHistory.IngestGroup(*chat, {{rewritten(lateJoin), "J"}});
  (void)b.node->syncPeer().Ingest(*chat, lateJoin, "J");
  VOX_EXPECT_OK(RebuildChatMembership(*b.node, *chat, {{id.DID, beforeRotation}}));
  EXPECT_FALSE(seated(b.store, late.did()));
  EXPECT_TRUE(seated(b.store, early.did()));

  // Held in the quarantine and let out half an hour after B learnt of the
  // rotation: each judged by when it reached B, not by when it opened.
  auto rec = givenUpRecord(b.store.store(), id.DID, k1.PublicSPKIB64);
  ASSERT_TRUE(rec.has_value());
  const int64_t learnt = givenUpNotedAt(*rec);
  bClock.leadMS = 30 * 60'000;
  const kitMember heldEarly = newMember("held-early"), heldLate = newMember("held-late");
  EXPECT_EQ(b.node->Receive(thiefJoin(heldEarly), ReceiveOrigin::LiveHeldSince(learnt + 5 * 60'000'000)),
            kEndIntake);
  EXPECT_EQ(b.node->Receive(thiefJoin(heldLate), ReceiveOrigin::LiveHeldSince(learnt + 11 * 60'000'000)),
            kEndGivenUpLate);
  EXPECT_TRUE(eventually([&] { return seated(b.store, heldEarly.did()); }));
  EXPECT_FALSE(seated(b.store, heldLate.did()));
}

// A seat that still holds a key the account gave up in another chat
// follows that key's rotation, and only it: a "K" signed with the key
// naming any other key, even one the cold key vouches for, moves nothing
// and is kept nowhere.
TEST(HotKeyRotation, AKeyGivenUpElsewhereMovesTheSeatOnlyToItsSuccessor) {
  auto hub = std::make_shared<LoopbackHub>();
  const identity::Identity id = identity::Generate("a").value();
  device a(id, std::make_shared<sharedHotKeys>());
  chatNode b{"B"};
  auto nets = attachAll(*hub, {a.node.get(), b.node.get()});
  auto chat = chatJoinedBy(*a.node, *b);
  VOX_ASSERT_OK(chat);
  auto seatOn = [&]() {
    auto s = b.store->GetIntroduction(*chat, id.DID);
    return s.ok() && s->has_value() ? (*s)->HotPub : std::string();
  };
  const identity::KeyPair k1 = id.HotKey;
  ASSERT_TRUE(eventually([&] { return seatOn() == k1.PublicSPKIB64; }));

  // The node learnt in another chat that the account moved from k1 to k2.
  const std::string k2 = crypto::GenerateP256KeyPair().value().pub;
  const int64_t now = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  VOX_ASSERT_OK(noteGivenUpHotPub(b.store.store(), id.DID, k1.PublicSPKIB64, now - 1000, now, k2));

  auto k = [&](const std::string& npk) {
    json::Value f = json::Value::MakeObject();
    f.Set("T", "K");
    f.Set("S", id.DID);
    f.Set("opk", k1.PublicSPKIB64);
    f.Set("npk", npk);
    f.Set("cpk", id.ColdKey.PublicSPKIB64);
    f.Set("rs", crypto::SignP256(id.ColdKey.PrivatePKCS8B64, identity::DidOwnershipPayload(id.DID, npk))
                    .value());
    auto args = a.node->envelopeArgs(*chat, std::move(f), 0);
    EXPECT_TRUE(args.ok()) << args.error().text();
    args->HotPriv = k1.PrivatePKCS8B64;
    args->HotPub = k1.PublicSPKIB64;
    auto env = protocol::BuildEnvelope(std::move(*args));
    EXPECT_TRUE(env.ok()) << env.error().text();
    return protocol::MarshalEnvelope(*env);
  };
  const std::string other = crypto::GenerateP256KeyPair().value().pub;
  const std::string toOther = k(other);
  (void)b.node->Receive(toOther);
  EXPECT_EQ(seatOn(), k1.PublicSPKIB64);
  const json::Value otherEnv = json::Parse(toOther).value();
  EXPECT_FALSE(b.store
                   ->HasRawEnvelope(std::string(otherEnv.GetString("c")),
                                    std::string(otherEnv.GetString("id")))
                   .value());
  EXPECT_EQ(rotationsKept(b.store, *chat), std::make_pair(int64_t{0}, int64_t{0}));

  (void)b.node->Receive(k(k2));
  EXPECT_TRUE(eventually([&] { return seatOn() == k2; }));
}

// Every key the account held is vouched for in public: each "J" carries
// its cold key's proof, the very signature a "K" to that key carries. The
// account rotated k0 to k1 before it made a chat; a member of that chat
// alone never saw k0 in use there, nor its give-up. A thief of k1 signs a
// "K" from k1 back to k0, dated just before the account rotates k1 to k2,
// and the member, away during the rotation, takes both in the order of
// their dates, as history brings them. The account's own rotation must
// end on k2: a key it gave up never comes back by the hand of a later
// key's thief, and the member's node holds the account's newest key.
TEST(HotKeyRotation, DISABLED_AThiefsRotationBackToAnEarlierKeyKeepsTheAccountsRotationOut) {
  auto hub = std::make_shared<LoopbackHub>();
  const identity::Identity id = identity::Generate("Анна").value();
  device a(id, std::make_shared<sharedHotKeys>());
  const identity::KeyPair k0 = id.HotKey;
  HotKeyRotation first;
  VOX_ASSERT_OK(a.node->hotRotation().RotateHotKey(first));
  const identity::KeyPair k1 = a.node->IdentitySnapshot().HotKey;
  ASSERT_NE(k1.PublicSPKIB64, k0.PublicSPKIB64);
  chatNode b{"B"};
  auto nets = attachAll(*hub, {a.node.get(), b.node.get()});
  auto chat = chatJoinedBy(*a.node, *b);
  VOX_ASSERT_OK(chat);
  auto seatOn = [&]() {
    auto s = b.store->GetIntroduction(*chat, id.DID);
    return s.ok() && s->has_value() ? (*s)->HotPub : std::string();
  };
  ASSERT_TRUE(eventually([&] { return seatOn() == k1.PublicSPKIB64; }));

  auto args = a.node->envelopeArgs(*chat, rotation(id, k1, k0), 0);
  VOX_ASSERT_OK(args);
  args->HotPriv = k1.PrivatePKCS8B64;
  args->HotPub = k1.PublicSPKIB64;
  auto env = protocol::BuildEnvelope(std::move(*args));
  VOX_ASSERT_OK(env);
  const std::string thief = protocol::MarshalEnvelope(*env);

  VOX_ASSERT_OK(nets[1]->Unsubscribe(*chat));
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  HotKeyRotation out;
  VOX_ASSERT_OK(a.node->hotRotation().RotateHotKey(out));
  const std::string newest = a.current();
  const std::string k = sentOf(a.store, *chat, "K");
  ASSERT_FALSE(k.empty());
  (void)b.node->Receive(thief);
  (void)b.node->Receive(k);
  EXPECT_TRUE(eventually([&] { return seatOn() == newest; }))
      << (seatOn() == k0.PublicSPKIB64 ? "the thief moved the seat back to k0" : "");
}

// The same gap without any later key: the account gave k0 up before it
// made a chat, whose member never saw that "K". A thief of k0 alone hands a
// member of the chat a "J" naming k0 with its public proof, dated now, with
// a name and mailbox of its own. The member's node must keep the account's
// seat on k1 under her name: k0 was given up before the chat came to be.
TEST(HotKeyRotation, AJoinNamingAKeyGivenUpBeforeTheChatTakesNoSeat) {
  auto hub = std::make_shared<LoopbackHub>();
  const identity::Identity id = identity::Generate("Анна").value();
  device a(id, std::make_shared<sharedHotKeys>(), true, "p:mailbox:anna");
  const identity::KeyPair k0 = id.HotKey;
  HotKeyRotation first;
  VOX_ASSERT_OK(a.node->hotRotation().RotateHotKey(first));
  const identity::KeyPair k1 = a.node->IdentitySnapshot().HotKey;
  chatNode b{"B"};
  auto nets = attachAll(*hub, {a.node.get(), b.node.get()});
  auto chat = chatJoinedBy(*a.node, *b);
  VOX_ASSERT_OK(chat);
  auto seatOn = [&]() {
    auto s = b.store->GetIntroduction(*chat, id.DID);
    return s.ok() && s->has_value() ? **s : storage::Introduction{};
  };
  ASSERT_TRUE(eventually([&] { return seatOn().HotPub == k1.PublicSPKIB64; }));

  json::Value f = joinNaming(id, k0.PublicSPKIB64);
  f.Set("n", "Вор");
  f.Set("mb", "p:mailbox:thief");
  auto args = a.node->envelopeArgs(*chat, std::move(f), 0);
  VOX_ASSERT_OK(args);
  args->HotPriv = k0.PrivatePKCS8B64;
  args->HotPub = k0.PublicSPKIB64;
  auto env = protocol::BuildEnvelope(std::move(*args));
  VOX_ASSERT_OK(env);
  (void)b.node->Receive(protocol::MarshalEnvelope(*env));
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const storage::Introduction s = seatOn();
  EXPECT_EQ(s.HotPub, k1.PublicSPKIB64) << (s.HotPub == k0.PublicSPKIB64 ? "the seat moved to k0" : "");
  EXPECT_EQ(s.Name, "Анна");
  EXPECT_EQ(s.Mailbox, "p:mailbox:anna");
}

// The text of the newest event of the type a node sent into the chat, as a
// member receives it.
std::string sentOf(sqlitestore::testing::TempStore& store, const std::string& chat,
                   const std::string& type) {
  auto conn = store.db().Acquire();
  auto row = (*conn)->QueryRow(
      "SELECT envelope FROM raw_envelopes WHERE chat_id = ? AND event_type = ? AND "
      "origin <> 'recv' ORDER BY ts DESC LIMIT 1",
      {chat, type});
  return row.ok() && row->found() ? row->Text(0) : std::string();
}

int64_t refusedOf(sqlitestore::testing::TempStore& store, const std::string& chat,
                  const std::string& type, const std::string& sender) {
  auto conn = store.db().Acquire();
  auto row = (*conn)->QueryRow(
      "SELECT COUNT(*) FROM raw_envelopes WHERE chat_id = ? AND event_type = ? AND sender = ? AND "
      "rejected = 1",
      {chat, type, sender});
  return row.ok() && row->found() ? row->Int(0) : -1;
}

// A member's node that hears nothing from the account while it rotates
// takes in what the thief of the old key signs: a "J" with its own name,
// mailbox and mute, an "R" of another member, a message, an access change
// closing the chat, and the join of a stranger by a link made with the old
// key. Once the rotation reaches it, in the
// same chat or in another one, every view of the chat is what the honest
// events alone give: the account's name, mailbox and mute, the removed
// member back, the stranger unseated, the message gone, the chat open, and
// the account's newest key once its "K" of the chat is there. A node whose rebuild failed halfway keeps
// the membership it had, whole, and rebuilds at its next start; a flood of
// forged "K"s and "J"s beside the rotation rebuilds the chat once.
TEST(HotKeyRotation, WhatAGivenUpKeySignedBeforeTheRotationWasKnownIsUndone) {
  struct variant {
    const char* name;
    bool viaOtherChat, failFirst, flood;
  };
  for (const variant v : {variant{"the K in the same chat", false, false, false},
                          variant{"the K in another chat", true, false, false},
                          variant{"a rebuild cut short, then a restart", false, true, false},
                          variant{"a flood beside the rotation", false, false, true}}) {
    SCOPED_TRACE(v.name);
    auto hub = std::make_shared<LoopbackHub>();
    const identity::Identity id = identity::Generate("a").value();
    device a(id, std::make_shared<sharedHotKeys>());
    chatNode b{"B"}, c{"C"}, d{"D"};
    auto nets = attachAll(*hub, {a.node.get(), b.node.get(), c.node.get(), d.node.get()});
    auto chat = createChat(*a.node, "default", "g", "", "group", "basic", "open", "");
    VOX_ASSERT_OK(chat);
    auto other = createChat(*a.node, "default", "other", "", "group", "basic", "open", "");
    VOX_ASSERT_OK(other);
    auto oldLink = CreateInvite(*a.node, *chat, "https://vox.example", KeySharingGrant{"invite", true});
    VOX_ASSERT_OK(oldLink);
    VOX_ASSERT_OK(joinThroughLink(*b, *a.node, *chat));
    VOX_ASSERT_OK(joinThroughLink(*c, *a.node, *chat));
    VOX_ASSERT_OK(joinThroughLink(*b, *a.node, *other));
    auto seatOn = [&](const std::string& ch, const std::string& did) {
      auto s = b.store->GetIntroduction(ch, did);
      return s.ok() && s->has_value() ? **s : storage::Introduction{};
    };
    struct view {
      std::string key, name, mailbox;
      bool active = false;
      int64_t muted = 0;
      bool operator==(const view&) const = default;
    };
    auto viewOf = [&](const std::string& did) {
      const storage::Introduction s = seatOn(*chat, did);
      return view{s.HotPub, s.Name, s.Mailbox, s.IsActive, s.MutedUntil};
    };
    const identity::KeyPair k1 = id.HotKey;
    ASSERT_TRUE(eventually([&] {
      return viewOf(id.DID).key == k1.PublicSPKIB64 && viewOf(c.self.did()).active &&
             seatOn(*other, id.DID).IsActive;
    }));
    const view honest = viewOf(id.DID);

    // From here on the member's node hears nothing from anyone (no
    // history answer brings the rotation either) but what is handed to it.
    const LoopbackNetwork* toB = nets[1].get();
    hub->SetFilter([toB](const protocol::Envelope&, const LoopbackNetwork*,
                         const LoopbackNetwork* to) { return to == toB ? 0 : 1; });
    // The thief holds the epoch from before the rotation, not the one the
    // rotation owes the chat.
    const std::optional<std::string> stolenMeta = a.node->keys().MetaKey(*chat);
    const std::optional<std::string> stolenContent = a.node->keys().ContentKey(*chat);
    ASSERT_TRUE(stolenMeta && stolenContent);
    HotKeyRotation out;
    VOX_ASSERT_OK(a.node->hotRotation().RotateHotKey(out));
    const std::string newest = a.current();
    const std::string kHere = sentOf(a.store, *chat, "K");
    const std::string kThere = sentOf(a.store, *other, "K");
    ASSERT_FALSE(kHere.empty());
    ASSERT_FALSE(kThere.empty());

    auto signedWithK1 = [&](json::Value fields) {
      auto args = a.node->envelopeArgs(*chat, std::move(fields), 0);
      EXPECT_TRUE(args.ok()) << args.error().text();
      args->HotPriv = k1.PrivatePKCS8B64;
      args->HotPub = k1.PublicSPKIB64;
      args->MetaKey = *stolenMeta;
      args->ContentKey = *stolenContent;
      auto env = protocol::BuildEnvelope(std::move(*args));
      EXPECT_TRUE(env.ok()) << env.error().text();
      return protocol::MarshalEnvelope(*env);
    };
    auto thiefJ = [&](const std::string& name) {
      json::Value f = joinNaming(id, k1.PublicSPKIB64);
      f.Set("n", name);
      f.Set("mb", "p:mailbox:thief");
      f.Set("mu", int64_t{4102444800000});
      return signedWithK1(std::move(f));
    };
    json::Value r = json::Value::MakeObject();
    r.Set("T", "R");
    r.Set("S", id.DID);
    r.Set("p", c.self.did());
    json::Value said = json::Value::MakeObject();
    said.Set("T", "M");
    said.Set("S", id.DID);
    said.Set("m", "от вора");
    json::Value cm = json::Value::MakeObject();
    cm.Set("T", "CM");
    cm.Set("S", id.DID);
    cm.Set("cn", "Чат вора");
    cm.Set("ca", "p:avatar:thief");
    cm.Set("cat", std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count());
    (void)b.node->Receive(thiefJ("Вор"));
    (void)b.node->Receive(signedWithK1(std::move(r)));
    (void)b.node->Receive(signedWithK1(std::move(cm)));
    (void)b.node->Receive(signedWithK1(std::move(said)));
    auto closed = [&] {
      auto c = InviteClosedAt(b.store.store(), *chat, std::numeric_limits<int64_t>::max());
      return c.ok() && *c;
    };
    auto shown = [&](const std::string& text) {
      auto items = b.node->timelineAll(*chat);
      if (!items.ok()) return false;
      return std::any_of(items->begin(), items->end(),
                         [&](const TimelineItem& it) { return it.Text == text; });
    };
    (void)JoinByInvite(*d, *oldLink);
    std::string strangerJ;
    ASSERT_TRUE(eventually([&] { return !(strangerJ = sentOf(d.store, *chat, "J")).empty(); }));
    (void)b.node->Receive(strangerJ);
    ASSERT_TRUE(eventually([&] { return viewOf(d.self.did()).active; }));
    // Closed after the stranger came in by the link.
    json::Value closing = json::Value::MakeObject();
    closing.Set("T", "AC");
    closing.Set("S", id.DID);
    closing.Set("im", "closed");
    (void)b.node->Receive(signedWithK1(std::move(closing)));
    // What the thief reached on the member's node, not knowing better yet.
    ASSERT_TRUE(eventually([&] {
      return viewOf(id.DID).name == "Вор" && !viewOf(c.self.did()).active &&
             viewOf(d.self.did()).active && shown("от вора") && closed() &&
             b.cfg("chat:title:" + *chat) == "Чат вора" &&
             b.cfg(chatAvatarKey(*chat)) == "p:avatar:thief";
    }));

    if (v.failFirst) b.gate.failListing = true;
    (void)b.node->Receive(v.viaOtherChat ? kThere : kHere);
    if (v.flood) {
      const json::Value back = rotation(id, k1, k1);
      for (int i = 0; i < 200; ++i) {
        (void)b.node->Receive(signedWithK1(back));
        (void)b.node->Receive(thiefJ("Вор " + std::to_string(i)));
      }
    }
    auto undone = [&] {
      view want = honest;
      if (v.viaOtherChat) want.key = k1.PublicSPKIB64;
      else want.key = newest;
      return viewOf(id.DID) == want && viewOf(c.self.did()).active &&
             !viewOf(d.self.did()).active && !shown("от вора") && !closed();
    };
    if (v.failFirst) {
      // The rebuild fails after the membership was replayed: nothing of it
      // stays, and the node keeps what it had until its next start.
      auto tried = b.node->rebuildDueMemberships();
      VOX_ASSERT_OK(tried);
      EXPECT_EQ(*tried, 0);
      EXPECT_EQ(viewOf(id.DID).name, "Вор");
      EXPECT_TRUE(closed());
      EXPECT_FALSE(viewOf(c.self.did()).active);
      EXPECT_TRUE(viewOf(d.self.did()).active);
      EXPECT_FALSE(b.cfg(rebuildDueKey(id.DID)).empty());
      b.node->Close();
      b.node.reset();
      b.gate.failListing = false;
      b.start();
      ASSERT_TRUE(b.node);
      EXPECT_TRUE(undone());
    } else {
      EXPECT_TRUE(eventually(undone));
    }
    EXPECT_TRUE(eventually([&] { return b.cfg(rebuildDueKey(id.DID)).empty(); }));
    EXPECT_EQ(b.node->membershipRebuilds(), 1);
    // The chat's name, past names and avatar are the honest ones again.
    EXPECT_EQ(b.cfg("chat:title:" + *chat), "g");
    EXPECT_EQ(b.cfg("chat:names:" + *chat).find("Чат вора"), std::string::npos);
    EXPECT_EQ(b.cfg(chatAvatarKey(*chat)), "");
    EXPECT_EQ(refusedOf(b.store, *chat, "CM", id.DID), 1);
    // The thief's events stand refused in the log, as the live road
    // refuses them once the rotation is known.
    EXPECT_GE(refusedOf(b.store, *chat, "J", id.DID), 1);
    EXPECT_EQ(refusedOf(b.store, *chat, "R", id.DID), 1);
    EXPECT_EQ(refusedOf(b.store, *chat, "M", id.DID), 1);
    // The removal's key debt went with the removal; the rotation's own
    // debt stays.
    EXPECT_NE(parseRotationDebt(b.cfg(rotationDueKey(*chat))).Debt.Cause, kRemovalCause);
    if (v.viaOtherChat) {
      (void)b.node->Receive(kHere);
      EXPECT_TRUE(eventually([&] { return viewOf(id.DID).key == newest; }));
      EXPECT_EQ(viewOf(id.DID).name, honest.name);
    }
  }
}

// The thief of the account's old key removes a member (or not) and makes a
// new chat-key epoch, both signed with the old key, on members' nodes
// that have not heard of the rotation; one of them, D, lives in that epoch
// and seals a message under it. Once the rotation reaches B, the thief's
// "CK" is refused and its epoch withdrawn: B seals under the newest epoch
// it accepts (the chat's first one, or another member's honest "CK" that
// came after the thief's with a lower version), hands the thief's epoch
// to no member that asks, nor for the frame D sealed under it, exports and
// rotates from the accepted one, and never makes it live again, even when
// D, still not knowing better, seals under it once more. What D sealed
// under it stays readable, as the thief can read it anyway. E, left out of
// the thief's "CK", takes the epoch from D's give before the rotation
// reaches it; after, it seals under the accepted epoch and takes no give
// of that version again.
TEST(HotKeyRotation, AChatKeyEpochAGivenUpKeyMadeIsWithdrawn) {
  struct variant {
    const char* name;
    bool withR, honestAfter;
  };
  for (const variant v : {variant{"the thief's R and CK", true, false},
                          variant{"the thief's CK alone", false, false},
                          variant{"an honest CK after the thief's", true, true}}) {
    SCOPED_TRACE(v.name);
    const bool honestAfter = v.honestAfter;
    auto hub = std::make_shared<LoopbackHub>();
    const identity::Identity id = identity::Generate("a").value();
    device a(id, std::make_shared<sharedHotKeys>());
    chatNode b{"B"}, c{"C"}, d{"D"}, e{"E"};
    auto nets = attachAll(
        *hub, {a.node.get(), b.node.get(), c.node.get(), d.node.get(), e.node.get()});
    auto chat = createChat(*a.node, "default", "g", "", "group", "basic", "open", "");
    VOX_ASSERT_OK(chat);
    for (chatNode* m : {&b, &c, &d, &e}) VOX_ASSERT_OK(joinThroughLink(**m, *a.node, *chat));
    auto active = [&](chatNode& on, const std::string& did) {
      auto s = on.store->GetIntroduction(*chat, did);
      return s.ok() && s->has_value() && (*s)->IsActive;
    };
    ASSERT_TRUE(eventually([&] {
      return active(b, c.self.did()) && active(b, d.self.did()) && active(d, b.self.did()) &&
             active(e, d.self.did()) && active(b, e.self.did());
    }));
    const int64_t markBefore = readEpochAt(b.store.store(), *chat);
    const std::optional<std::string> firstMeta = b.node->keys().MetaKey(*chat);
    const std::optional<std::string> firstContent = b.node->keys().ContentKey(*chat);
    ASSERT_TRUE(firstMeta && firstContent);

    // B, D and E hear nothing from here on but what is handed to them.
    const LoopbackNetwork* toB = nets[1].get();
    const LoopbackNetwork* toD = nets[3].get();
    const LoopbackNetwork* toE = nets[4].get();
    hub->SetFilter([toB, toD, toE](const protocol::Envelope&, const LoopbackNetwork*,
                                   const LoopbackNetwork* to) {
      return to == toB || to == toD || to == toE ? 0 : 1;
    });
    const identity::KeyPair k1 = id.HotKey;
    HotKeyRotation out;
    VOX_ASSERT_OK(a.node->hotRotation().RotateHotKey(out));
    const std::string k = sentOf(a.store, *chat, "K");
    ASSERT_FALSE(k.empty());

    // The thief holds the epoch from before the rotation, not the one the
    // rotation owes the chat.
    auto signedWithK1 = [&](json::Value fields, bool wrapped,
                            const std::function<void(protocol::Envelope&)>& amend = {}) {
      auto args = a.node->envelopeArgs(*chat, std::move(fields), 0);
      EXPECT_TRUE(args.ok()) << args.error().text();
      args->HotPriv = k1.PrivatePKCS8B64;
      args->HotPub = k1.PublicSPKIB64;
      args->MetaKey = *firstMeta;
      args->ContentKey = *firstContent;
      if (wrapped) {
        auto to = a.node->recipientsFor(*chat);
        EXPECT_TRUE(to.ok()) << to.error().text();
        std::erase_if(*to, [&](const protocol::Recipient& r) { return r.DID == e.self.did(); });
        args->Recipients = *to;
        args->ContentKey.clear();
      }
      auto env = protocol::BuildEnvelope(std::move(*args));
      EXPECT_TRUE(env.ok()) << env.error().text();
      if (amend) amend(*env);
      return protocol::MarshalEnvelope(*env);
    };
    json::Value r = json::Value::MakeObject();
    r.Set("T", "R");
    r.Set("S", id.DID);
    r.Set("p", c.self.did());
    // An epoch ahead of every honest one, as a "CK" builds it, within the
    // lead a version may have over its envelope's time.
    const std::string thiefMeta = crypto::GenerateAES256Key().value();
    const std::string thiefContent = crypto::GenerateAES256Key().value();
    const int64_t thiefVersion =
        std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::system_clock::now().time_since_epoch())
            .count() +
        300'000;
    json::Value ke = json::Value::MakeObject();
    ke.Set("nm", epochExport(*chat, thiefMeta, thiefVersion, "meta").value());
    ke.Set("nc", crypto::EncryptAESGCM(epochExport(*chat, thiefContent, thiefVersion, "content").value(),
                                       *firstContent)
                     .value());
    json::Value ck = json::Value::MakeObject();
    ck.Set("T", "CK");
    ck.Set("S", id.DID);
    ck.Set("nv", thiefVersion);
    ck.Set("ke", json::Marshal(ke).value());
    const std::string thiefR = signedWithK1(std::move(r), false);
    // Its chain links hold more of the thief's material, under a version
    // between the chat's and its own.
    const std::string linkedMeta = crypto::GenerateAES256Key().value();
    const std::string linkedContent = crypto::GenerateAES256Key().value();
    const std::string thiefCK = signedWithK1(std::move(ck), true, [&](protocol::Envelope& env) {
      env.PM = crypto::EncryptAESGCM(
                   epochExport(*chat, linkedMeta, thiefVersion - 1000, "meta").value(), thiefMeta)
                   .value();
      env.PC = crypto::EncryptAESGCM(
                   epochExport(*chat, linkedContent, thiefVersion - 1000, "content").value(),
                   thiefContent)
                   .value();
    });
    for (chatNode* m : {&b, &d, &e}) {
      if (v.withR) (void)m->node->Receive(thiefR);
      (void)m->node->Receive(thiefCK);
    }
    auto sealsWith = [&](chatNode& on, const std::string& meta, const std::string& content) {
      return on.node->keys().MetaKey(*chat) == meta && on.node->keys().ContentKey(*chat) == content;
    };
    ASSERT_TRUE(eventually([&] {
      return sealsWith(b, thiefMeta, thiefContent) && sealsWith(d, thiefMeta, thiefContent) &&
             active(b, c.self.did()) != v.withR && active(e, c.self.did()) != v.withR;
    }));
    VOX_ASSERT_OK(b.node->Sweep(*chat));
    auto holds = [&](chatNode& on, const std::string& raw) {
      auto recs = on.store->ListChatKeys(*chat, "meta");
      return recs.ok() && std::any_of(recs->begin(), recs->end(), [&](const storage::ChatKey& rec) {
               return keyFingerprint(rec.JWK) == fingerprintRaw(raw);
             });
    };
    ASSERT_TRUE(holds(b, linkedMeta));
    const knock::ChatKeyGive thiefGive = knock::BuildChatKeyGive(
        *chat, epochExport(*chat, thiefMeta, thiefVersion, "meta").value(),
        epochExport(*chat, thiefContent, thiefVersion, "content").value());
    const std::string thiefGiveText = json::Marshal(thiefGive.ToJSON()).value();
    e.node->keyExchange().handleChatKeyGive(d.self.did(), thiefGiveText);
    ASSERT_TRUE(sealsWith(e, thiefMeta, thiefContent));
    auto sentBy = [&](chatNode& m, const std::string& text) {
      auto sent = m.node->SendWith(*chat, text, "", "", "");
      EXPECT_TRUE(sent.ok()) << sent.error().text();
      std::string env = sentOf(m.store, *chat, "M");
      return std::make_pair(sent.ok() ? *sent : std::string(), env);
    };
    const auto [underThief, underThiefEnv] = sentBy(d, "под эпохой вора");
    (void)b.node->Receive(underThiefEnv);

    std::string wantMeta = *firstMeta, wantContent = *firstContent;
    if (honestAfter) {
      // C, who heard the rotation, rotates the chat key after the thief;
      // B holds it back until C's seat is back.
      ASSERT_TRUE(v.withR);
      VOX_ASSERT_OK(RotateChatKey(*c.node, *chat, ""));
      wantMeta = c.node->keys().MetaKey(*chat).value_or("");
      wantContent = c.node->keys().ContentKey(*chat).value_or("");
      ASSERT_NE(wantMeta, *firstMeta);
      (void)b.node->Receive(sentOf(c.store, *chat, "CK"));
    }

    (void)b.node->Receive(k);
    if (honestAfter) {
      // C's "CK" is sealed under the epoch A's rotation owed the chat, whose
      // "CK" B takes only once it knows A's new key: both come now, as a
      // member's catch-up would bring them.
      (void)b.node->Receive(sentOf(a.store, *chat, "CK"));
      (void)b.node->Receive(sentOf(c.store, *chat, "CK"));
    }
    ASSERT_TRUE(eventually([&] {
      return b.cfg(rebuildDueKey(id.DID)).empty() && b.node->membershipRebuilds() == 1 &&
             active(b, c.self.did()) && sealsWith(b, wantMeta, wantContent);
    })) << "seals with the thief's epoch: " << sealsWith(b, thiefMeta, thiefContent)
        << ", rebuilds " << b.node->membershipRebuilds() << ", withdrawn "
        << b.cfg(withdrawnEpochsKey(*chat)) << ", CK refused "
        << refusedOf(b.store, *chat, "CK", id.DID) << ", C back " << active(b, c.self.did());
    EXPECT_EQ(refusedOf(b.store, *chat, "CK", id.DID), 1);
    EXPECT_EQ(refusedOf(b.store, *chat, "R", id.DID), v.withR ? 1 : 0);
    if (honestAfter) {
      EXPECT_EQ(refusedOf(b.store, *chat, "CK", c.self.did()), 0);
    }
    // Kept, only for reading: D's message sealed under it is still shown.
    EXPECT_TRUE(holds(b, thiefMeta));
    EXPECT_TRUE(holds(b, linkedMeta));
    auto shown = [&](const std::string& text) {
      auto items = b.node->timelineAll(*chat);
      return items.ok() && std::any_of(items->begin(), items->end(),
                                       [&](const TimelineItem& it) { return it.Text == text; });
    };
    EXPECT_TRUE(eventually([&] { return shown("под эпохой вора"); }));

    // D, still in the thief's epoch, seals once more: it opens, and B's
    // own sealing stays where it was.
    const auto [again, againEnv] = sentBy(d, "снова под эпохой вора");
    (void)b.node->Receive(againEnv);
    EXPECT_TRUE(eventually([&] { return shown("снова под эпохой вора"); }));
    EXPECT_TRUE(sealsWith(b, wantMeta, wantContent));

    // What B sends now, the thief's epoch does not open.
    const auto [after, afterEnv] = sentBy(b, "после перестройки");
    auto env = protocol::UnmarshalEnvelope(afterEnv);
    VOX_ASSERT_OK(env);
    EXPECT_FALSE(crypto::DecryptAESGCM(env->E, thiefMeta).ok());
    EXPECT_FALSE(crypto::DecryptAESGCM(env->P, thiefContent).ok());
    EXPECT_TRUE(crypto::DecryptAESGCM(env->E, wantMeta).ok());
    EXPECT_TRUE(crypto::DecryptAESGCM(env->P, wantContent).ok());

    // Members that ask, for the current epoch or for D's frame, get the
    // accepted epoch only.
    b.mailbox->keepSealed = true;
    for (chatNode* asker : {&c, &d}) {
      const knock::ChatKeyAsk ask =
          knock::BuildChatKeyAsk(*chat, {}, {underThief, again}, "mb-asker");
      b.node->keyExchange().handleChatKeyAsk(asker->self.did(),
                                             json::Marshal(ask.ToJSON()).value());
    }
    const auto gives = b.mailbox->sealed();
    EXPECT_EQ(gives.size(), 2u);
    for (const auto& g : gives) {
      auto give = knock::ParseChatKeyGive(json::Marshal(g.content).value());
      VOX_ASSERT_OK(give);
      auto meta = parseGivenEpoch(give->Meta);
      auto content = parseGivenEpoch(give->Content);
      VOX_ASSERT_OK(meta);
      VOX_ASSERT_OK(content);
      EXPECT_EQ(meta->raw, wantMeta);
      EXPECT_EQ(content->raw, wantContent);
    }
    // A give of it from a member who still lives in it is not taken back.
    b.node->keyExchange().handleChatKeyGive(d.self.did(), thiefGiveText);
    EXPECT_TRUE(sealsWith(b, wantMeta, wantContent));
    // The removal's debt and the epoch mark are those of the accepted
    // events: what is owed is the rotation's.
    EXPECT_NE(parseRotationDebt(b.cfg(rotationDueKey(*chat))).Debt.Cause, kRemovalCause);
    if (!honestAfter) {
      EXPECT_EQ(readEpochAt(b.store.store(), *chat), markBefore);
    }

    // E, which never opened the thief's "CK", withdraws its whole version,
    // and another material of that version given later is not taken.
    (void)e.node->Receive(k);
    EXPECT_TRUE(eventually([&] {
      return e.cfg(rebuildDueKey(id.DID)).empty() && sealsWith(e, *firstMeta, *firstContent);
    })) << "seals with the thief's epoch: " << sealsWith(e, thiefMeta, thiefContent);
    EXPECT_EQ(e.cfg(withdrawnEpochsKey(*chat)), "v" + std::to_string(thiefVersion));
    const std::string otherMeta = crypto::GenerateAES256Key().value();
    const std::string otherContent = crypto::GenerateAES256Key().value();
    const knock::ChatKeyGive other = knock::BuildChatKeyGive(
        *chat, epochExport(*chat, otherMeta, thiefVersion, "meta").value(),
        epochExport(*chat, otherContent, thiefVersion, "content").value());
    e.node->keyExchange().handleChatKeyGive(d.self.did(), json::Marshal(other.ToJSON()).value());
    EXPECT_TRUE(sealsWith(e, *firstMeta, *firstContent));

    // Exports, a rotation's link to the past and the account's roster
    // start from the accepted epoch.
    auto exported = parseGivenEpoch(b.node->exportedKeyOrRaw(*chat, "meta", "meta", ""));
    VOX_ASSERT_OK(exported);
    EXPECT_EQ(exported->raw, wantMeta);
    VOX_ASSERT_OK(RotateChatKey(*b.node, *chat, ""));
    auto rotated = protocol::UnmarshalEnvelope(sentOf(b.store, *chat, "CK"));
    VOX_ASSERT_OK(rotated);
    const std::string newMeta = b.node->keys().MetaKey(*chat).value_or("");
    auto link = crypto::DecryptAESGCM(rotated->PM, newMeta);
    VOX_ASSERT_OK(link);
    auto linked = parseGivenEpoch(*link);
    VOX_ASSERT_OK(linked);
    EXPECT_EQ(linked->raw, wantMeta);
    auto version = CurrentKeyVersion(*b.node, *chat);
    VOX_ASSERT_OK(version);
    EXPECT_GT(*version, thiefVersion);
  }
}

// A member that had not learnt of a rotation yet takes the epoch of the
// thief's "CK" and hands it on. A member that refused that "CK" on arrival
// has what it named withdrawn and refuses the give outright. The person's
// own node and a member that never saw the "CK" keep it for reading only:
// it seals nothing they send, does not become live when a frame opens with
// it, and goes to no asker, invite link, export, roster or rotation; the
// "CK" arriving later withdraws it. An honest epoch handed over before its
// "CK" arrives serves once it does.
TEST(HotKeyRotation, AnEpochOfARefusedCKHandedOnOnlyReads) {
  auto hub = std::make_shared<LoopbackHub>();
  const identity::Identity id = identity::Generate("a").value();
  device a(id, std::make_shared<sharedHotKeys>());
  chatNode b{"B"}, c{"C"}, d{"D"};
  auto nets = attachAll(*hub, {a.node.get(), b.node.get(), c.node.get(), d.node.get()});
  auto chat = createChat(*a.node, "default", "g", "", "group", "basic", "open", "");
  VOX_ASSERT_OK(chat);
  for (chatNode* m : {&b, &c, &d}) VOX_ASSERT_OK(joinThroughLink(**m, *a.node, *chat));
  auto active = [&](Node& on, const std::string& did) {
    auto s = on.store()->GetIntroduction(*chat, did);
    return s.ok() && s->has_value() && (*s)->IsActive;
  };
  ASSERT_TRUE(eventually([&] {
    for (Node* on : {a.node.get(), b.node.get(), c.node.get(), d.node.get()}) {
      for (const std::string& did : {b.self.did(), c.self.did(), d.self.did()}) {
        if (!active(*on, did)) return false;
      }
    }
    return true;
  }));
  // What the thief steals with the old key: the epoch before the rotation.
  const std::string stolenMeta = b.node->keys().MetaKey(*chat).value_or("");
  const std::string stolenContent = b.node->keys().ContentKey(*chat).value_or("");
  ASSERT_FALSE(stolenMeta.empty() || stolenContent.empty());

  // C hears nothing from here on but what is handed to it.
  const LoopbackNetwork* toC = nets[2].get();
  hub->SetFilter([toC](const protocol::Envelope&, const LoopbackNetwork*,
                       const LoopbackNetwork* to) { return to == toC ? 0 : 1; });
  const identity::KeyPair k1 = id.HotKey;
  HotKeyRotation out;
  VOX_ASSERT_OK(a.node->hotRotation().RotateHotKey(out));
  ASSERT_TRUE(eventually([&] {
    return b.node->keys().GivenUpAt(id.DID, k1.PublicSPKIB64).has_value() &&
           d.node->keys().GivenUpAt(id.DID, k1.PublicSPKIB64).has_value();
  }));
  // The rotation owes the chat a new epoch; once paid, it is the honest
  // one every member but C seals with.
  ASSERT_TRUE(eventually([&] {
    const auto m = a.node->keys().MetaKey(*chat);
    return m && *m != stolenMeta && b.node->keys().MetaKey(*chat) == m &&
           d.node->keys().MetaKey(*chat) == m;
  }));
  const std::string honestMeta = a.node->keys().MetaKey(*chat).value_or("");
  const std::string honestContent = a.node->keys().ContentKey(*chat).value_or("");
  ASSERT_FALSE(honestContent.empty());

  // The thief's "CK", wrapped for every member, ahead of every honest epoch.
  const std::string thiefMeta = crypto::GenerateAES256Key().value();
  const std::string thiefContent = crypto::GenerateAES256Key().value();
  const int64_t thiefVersion = a.node->nowMS() + 300'000;
  json::Value ke = json::Value::MakeObject();
  ke.Set("nm", epochExport(*chat, thiefMeta, thiefVersion, "meta").value());
  ke.Set("nc", crypto::EncryptAESGCM(
                   epochExport(*chat, thiefContent, thiefVersion, "content").value(), stolenContent)
                   .value());
  json::Value ck = json::Value::MakeObject();
  ck.Set("T", "CK");
  ck.Set("S", id.DID);
  ck.Set("nv", thiefVersion);
  ck.Set("ke", json::Marshal(ke).value());
  auto args = a.node->envelopeArgs(*chat, std::move(ck), 0);
  VOX_ASSERT_OK(args);
  args->HotPriv = k1.PrivatePKCS8B64;
  args->HotPub = k1.PublicSPKIB64;
  auto to = a.node->recipientsFor(*chat);
  VOX_ASSERT_OK(to);
  args->Recipients = *to;
  args->ContentKey.clear();
  args->MetaKey = stolenMeta;
  auto built = protocol::BuildEnvelope(std::move(*args));
  VOX_ASSERT_OK(built);
  const std::string thiefCK = protocol::MarshalEnvelope(*built);
  const std::string thiefMetaID =
      epochRecordID(*chat, "meta", thiefVersion, fingerprintRaw(thiefMeta));

  auto sealsWith = [&](Node& on, const std::string& meta, const std::string& content) {
    return on.keys().MetaKey(*chat) == meta && on.keys().ContentKey(*chat) == content;
  };
  auto holds = [&](Node& on, const std::string& raw) {
    auto recs = on.store()->ListChatKeys(*chat, "meta");
    return recs.ok() && std::any_of(recs->begin(), recs->end(), [&](const storage::ChatKey& rec) {
             return keyFingerprint(rec.JWK) == fingerprintRaw(raw);
           });
  };
  auto withdrawnAt = [&](Node& on) {
    return on.store()->GetConfig(withdrawnEpochsKey(*chat)).value().value_or("");
  };
  (void)c.node->Receive(thiefCK);
  (void)b.node->Receive(thiefCK);
  ASSERT_TRUE(eventually([&] { return sealsWith(*c.node, thiefMeta, thiefContent); }));
  // B refused it before applying it, and notes what it named.
  EXPECT_FALSE(holds(*b.node, thiefMeta));
  EXPECT_NE(withdrawnAt(*b.node).find(thiefMetaID), std::string::npos) << withdrawnAt(*b.node);

  // C hands the thief's epoch on in good faith.
  const knock::ChatKeyGive thiefGive = knock::BuildChatKeyGive(
      *chat, epochExport(*chat, thiefMeta, thiefVersion, "meta").value(),
      epochExport(*chat, thiefContent, thiefVersion, "content").value());
  const std::string thiefGiveText = json::Marshal(thiefGive.ToJSON()).value();
  for (Node* n : {b.node.get(), a.node.get(), d.node.get()}) {
    n->keyExchange().handleChatKeyGive(c.self.did(), thiefGiveText);
  }
  EXPECT_FALSE(holds(*b.node, thiefMeta));
  EXPECT_TRUE(sealsWith(*b.node, honestMeta, honestContent));

  auto sent = c.node->SendWith(*chat, "под эпохой вора", "", "", "");
  VOX_ASSERT_OK(sent);
  const std::string underThief = *sent;
  const std::string underThiefEnv = sentOf(c.store, *chat, "M");
  for (Node* n : {a.node.get(), d.node.get()}) {
    SCOPED_TRACE(n == a.node.get() ? "the person's own node" : "a member");
    (void)n->Receive(underThiefEnv);
    // Kept for reading: C's message opens.
    EXPECT_TRUE(holds(*n, thiefMeta));
    EXPECT_TRUE(eventually([&] {
      auto items = n->timelineAll(*chat);
      return items.ok() && std::any_of(items->begin(), items->end(), [](const TimelineItem& it) {
               return it.Text == "под эпохой вора";
             });
    }));
    EXPECT_TRUE(sealsWith(*n, honestMeta, honestContent));
    // Not handed on: an export, an invite link and the account's roster
    // carry the honest epoch only.
    auto exported = parseGivenEpoch(n->exportedKeyOrRaw(*chat, "meta", "meta", ""));
    VOX_ASSERT_OK(exported);
    EXPECT_EQ(exported->raw, honestMeta);
    auto link = InviteParts(*n, *chat, KeySharingGrant{"invite", true});
    VOX_ASSERT_OK(link);
    EXPECT_EQ(parseGivenEpoch(link->MetaKey).value().raw, honestMeta);
    EXPECT_EQ(parseGivenEpoch(link->ContentKey).value().raw, honestContent);
    const std::string roster = json::Marshal(n->account().chatKeyEpochs(*chat)).value();
    EXPECT_EQ(roster.find(std::to_string(thiefVersion)), std::string::npos) << roster;
  }

  // An asker gets the honest epoch from D, and nothing for C's frame.
  d.mailbox->keepSealed = true;
  const knock::ChatKeyAsk ask = knock::BuildChatKeyAsk(*chat, {}, {underThief}, "mb-asker");
  d.node->keyExchange().handleChatKeyAsk(b.self.did(), json::Marshal(ask.ToJSON()).value());
  const auto gives = d.mailbox->sealed();
  ASSERT_FALSE(gives.empty());
  for (const auto& g : gives) {
    auto give = knock::ParseChatKeyGive(json::Marshal(g.content).value());
    VOX_ASSERT_OK(give);
    EXPECT_EQ(parseGivenEpoch(give->Meta).value().raw, honestMeta);
    EXPECT_EQ(parseGivenEpoch(give->Content).value().raw, honestContent);
  }

  // The thief's "CK" reaching D later withdraws what it named.
  (void)d.node->Receive(thiefCK);
  EXPECT_TRUE(eventually([&] { return withdrawnAt(*d.node).find(thiefMetaID) != std::string::npos; }))
      << withdrawnAt(*d.node);

  // D's own chat-key rotation links back to the honest epoch; its epoch
  // reaches the person's node first by a give, then by its "CK", and
  // serves from the "CK" on.
  hub->SetFilter([](const protocol::Envelope&, const LoopbackNetwork*, const LoopbackNetwork*) {
    return 0;
  });
  VOX_ASSERT_OK(RotateChatKey(*d.node, *chat, ""));
  const std::string rotatedCK = sentOf(d.store, *chat, "CK");
  auto rotated = protocol::UnmarshalEnvelope(rotatedCK);
  VOX_ASSERT_OK(rotated);
  const std::string rotatedMeta = d.node->keys().MetaKey(*chat).value_or("");
  const std::string rotatedContent = d.node->keys().ContentKey(*chat).value_or("");
  auto back = crypto::DecryptAESGCM(rotated->PM, rotatedMeta);
  VOX_ASSERT_OK(back);
  EXPECT_EQ(parseGivenEpoch(*back).value().raw, honestMeta);
  const int64_t rotatedVersion = CurrentKeyVersion(*d.node, *chat).value();
  const knock::ChatKeyGive honestGive = knock::BuildChatKeyGive(
      *chat, epochExport(*chat, rotatedMeta, rotatedVersion, "meta").value(),
      epochExport(*chat, rotatedContent, rotatedVersion, "content").value());
  a.node->keyExchange().handleChatKeyGive(d.self.did(), json::Marshal(honestGive.ToJSON()).value());
  EXPECT_TRUE(holds(*a.node, rotatedMeta));
  EXPECT_TRUE(sealsWith(*a.node, honestMeta, honestContent));
  (void)a.node->Receive(rotatedCK);
  EXPECT_TRUE(eventually([&] { return sealsWith(*a.node, rotatedMeta, rotatedContent); }));
}

// What a node holds of one sender's messages in the chat: delivered and
// not refused in its log, and rows on its timeline.
std::pair<int64_t, int64_t> messagesKept(sqlitestore::testing::TempStore& store,
                                         const std::string& chat, const std::string& sender) {
  auto conn = store.db().Acquire();
  auto count = [&](const char* sql) {
    auto row = (*conn)->QueryRow(sql, {chat, sender});
    return row.ok() && row->found() ? row->Int(0) : -1;
  };
  return {count("SELECT COUNT(*) FROM raw_envelopes WHERE chat_id = ? AND sender = ? AND "
                "event_type = 'M' AND delivered = 1 AND rejected = 0"),
          count("SELECT COUNT(*) FROM timeline_events WHERE chat_id = ? AND sender = ? AND "
                "type = 'M' AND in_timeline = 1")};
}

// Honest rotations, each between two messages and all within the rebuild's
// delay, as the other member takes them in live, the account's own node,
// and a newcomer that reads the chat's log after the last of them and then
// takes one more rotation live: every node ends with the seat on the
// newest key, each rotation and each message kept and shown, the
// newcomer's own join standing, and the device on its newest key; no
// rebuild they ask for takes any of it back.
TEST(HotKeyRotation, HonestRotationsBetweenMessagesStandEverywhere) {
  for (const int rotations : {2, 3}) {
    SCOPED_TRACE(rotations);
    auto hub = std::make_shared<LoopbackHub>();
    const identity::Identity id = identity::Generate("a").value();
    device a(id, std::make_shared<sharedHotKeys>());
    chatNode b{"B"}, n{"N"};
    auto nets = attachAll(*hub, {a.node.get(), b.node.get(), n.node.get()});
    auto chat = chatJoinedBy(*a.node, *b);
    VOX_ASSERT_OK(chat);
    auto seatKey = [&](sqlitestore::testing::TempStore& st) {
      auto s = st->GetIntroduction(*chat, id.DID);
      return s.ok() && s->has_value() && (*s)->IsActive ? (*s)->HotPub : std::string();
    };
    ASSERT_TRUE(eventually([&] { return seatKey(b.store) == id.HotKey.PublicSPKIB64; }));

    int sent = 0;
    auto sendAndRotate = [&](int times) {
      for (int i = 0; i < times; ++i) {
        VOX_ASSERT_OK(a.node->SendWith(*chat, "m" + std::to_string(sent++), "", "", ""));
        HotKeyRotation out;
        VOX_ASSERT_OK(a.node->hotRotation().RotateHotKey(out));
      }
      VOX_ASSERT_OK(a.node->SendWith(*chat, "m" + std::to_string(sent++), "", "", ""));
    };
    int kept = 0;
    auto holds = [&](const char* where, sqlitestore::testing::TempStore& st, const std::string& did,
                     bool settled) {
      SCOPED_TRACE(where);
      auto whole = [&] {
        return seatKey(st) == a.current() &&
               messagesKept(st, *chat, id.DID) == std::pair<int64_t, int64_t>{sent, sent} &&
               rotationsKept(st, *chat) == std::pair<int64_t, int64_t>{kept, kept} &&
               !seatKey(st).empty() && st->GetConfig(rebuildDueKey(id.DID)).value().value_or("").empty();
      };
      EXPECT_TRUE(eventually(whole));
      if (!settled) return;
      // Past the delay of any rebuild the rotations asked for.
      std::this_thread::sleep_for(3 * kMembershipRebuildDelay);
      EXPECT_TRUE(whole()) << "seat " << (seatKey(st) == a.current()) << ", messages "
                           << messagesKept(st, *chat, id.DID).first << "/"
                           << messagesKept(st, *chat, id.DID).second << " of " << sent
                           << ", K " << rotationsKept(st, *chat).first << "/"
                           << rotationsKept(st, *chat).second;
      auto own = st->GetIntroduction(*chat, did);
      EXPECT_TRUE(own.ok() && own->has_value() && (*own)->IsActive);
    };

    sendAndRotate(rotations);
    kept = rotations;
    holds("the member, live", b.store, b.self.did(), true);
    holds("the account's own node", a.store, id.DID, true);
    EXPECT_EQ(a.history(), static_cast<size_t>(rotations));

    // The newcomer joins by a link of the newest key and reads the log.
    VOX_ASSERT_OK(joinThroughLink(*n, *a.node, *chat));
    std::vector<std::string> logged;
    {
      auto conn = a.store.db().Acquire();
      ASSERT_TRUE(conn.ok());
      auto rows = (*conn)->Query(
          "SELECT envelope FROM raw_envelopes WHERE chat_id = ? ORDER BY ts", {*chat});
      VOX_ASSERT_OK(rows);
      while (*rows->Next()) logged.push_back(rows->Text(0));
    }
    for (const auto& env : logged) (void)n.node->Receive(env);
    holds("the newcomer, from the log", n.store, n.self.did(), true);

    sendAndRotate(1);
    kept = rotations + 1;
    holds("the newcomer, live", n.store, n.self.did(), true);
    holds("the member, live again", b.store, b.self.did(), false);
    holds("the account's own node again", a.store, id.DID, false);
  }
}

// A member that rotates again and again, each time speaking with the new
// key, gives the other nodes nothing to judge again: every rotation is news
// to them (a key not given up before), but all the member did since is
// signed with a key that still speaks for it, so no chat is rebuilt, and
// each rotation and message stands.
TEST(HotKeyRotation, RotationsBetweenOwnMessagesRebuildNothing) {
  constexpr int kRounds = 6;
  auto hub = std::make_shared<LoopbackHub>();
  const identity::Identity id = identity::Generate("a").value();
  device a(id, std::make_shared<sharedHotKeys>());
  chatNode b{"B"};
  auto nets = attachAll(*hub, {a.node.get(), b.node.get()});
  auto chat = chatJoinedBy(*a.node, *b);
  VOX_ASSERT_OK(chat);
  auto seatKey = [&] {
    auto s = b.store->GetIntroduction(*chat, id.DID);
    return s.ok() && s->has_value() && (*s)->IsActive ? (*s)->HotPub : std::string();
  };
  ASSERT_TRUE(eventually([&] { return seatKey() == id.HotKey.PublicSPKIB64; }));

  int sent = 0;
  for (int round = 1; round <= kRounds; ++round) {
    SCOPED_TRACE(round);
    HotKeyRotation out;
    VOX_ASSERT_OK(a.node->hotRotation().RotateHotKey(out));
    VOX_ASSERT_OK(a.node->SendWith(*chat, "m" + std::to_string(sent++), "", "", ""));
    ASSERT_TRUE(eventually([&] {
      return seatKey() == a.current() &&
             messagesKept(b.store, *chat, id.DID) == std::pair<int64_t, int64_t>{sent, sent} &&
             rotationsKept(b.store, *chat).first == round;
    }));
    // The pass the rotation asked for has run and found nothing to build.
    ASSERT_TRUE(eventually([&] { return b.cfg(rebuildDueKey(id.DID)).empty(); }));
  }
  EXPECT_EQ(b.node->membershipRebuilds(), 0);
  EXPECT_EQ(messagesKept(b.store, *chat, id.DID), (std::pair<int64_t, int64_t>{sent, sent}));
  EXPECT_EQ(rotationsKept(b.store, *chat), (std::pair<int64_t, int64_t>{kRounds, kRounds}));
}

// A member holding its cold key gives up one key after another, each time
// having signed with the old key a message dated after the rotation and
// handed it in before the rotation: every round is news that truly asks
// for a rebuild. The passes keep their pace (at most as many as the pause
// lets run in the time the flood took, far fewer than the rounds), and the
// last pass leaves the chat right: no such message kept or shown, the seat on
// the newest key, the marks cleared. A backdated rotation under a key
// already given up, naming another successor, asks for nothing more.
TEST(HotKeyRotation, AMemberGivingKeysUpAgainAndAgainIsRebuiltAtAPace) {
  constexpr int kRounds = 10;
  auto hub = std::make_shared<LoopbackHub>();
  const identity::Identity id = identity::Generate("a").value();
  device a(id, std::make_shared<sharedHotKeys>());
  chatNode b{"B"};
  auto nets = attachAll(*hub, {a.node.get(), b.node.get()});
  auto chat = chatJoinedBy(*a.node, *b);
  VOX_ASSERT_OK(chat);
  auto seatKey = [&] {
    auto s = b.store->GetIntroduction(*chat, id.DID);
    return s.ok() && s->has_value() && (*s)->IsActive ? (*s)->HotPub : std::string();
  };
  ASSERT_TRUE(eventually([&] { return seatKey() == id.HotKey.PublicSPKIB64; }));
  // The member's node hears nothing back: it would take the rotations for
  // another device's.
  const LoopbackNetwork* toA = nets[0].get();
  hub->SetFilter([toA](const protocol::Envelope&, const LoopbackNetwork*,
                       const LoopbackNetwork* to) { return to == toA ? 0 : 1; });
  auto signedBy = [&](const crypto::P256KeyPair& key, json::Value fields, int64_t ts) {
    fields.Set("S", id.DID);
    auto args = a.node->envelopeArgs(*chat, std::move(fields), ts);
    EXPECT_TRUE(args.ok());
    args->HotPriv = key.priv;
    args->HotPub = key.pub;
    return protocol::MarshalEnvelope(protocol::BuildEnvelope(std::move(*args)).value());
  };
  auto rotation = [&](const crypto::P256KeyPair& key, const std::string& npk, int64_t ts) {
    json::Value k = json::Value::MakeObject();
    k.Set("T", "K");
    k.Set("opk", key.pub);
    k.Set("npk", npk);
    k.Set("cpk", id.ColdKey.PublicSPKIB64);
    k.Set("rs", crypto::SignP256(id.ColdKey.PrivatePKCS8B64,
                                 identity::DidOwnershipPayload(id.DID, npk))
                    .value());
    return signedBy(key, std::move(k), ts);
  };
  auto nowMicros = [] {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };

  crypto::P256KeyPair key{id.HotKey.PrivatePKCS8B64, id.HotKey.PublicSPKIB64};
  const auto began = std::chrono::steady_clock::now();
  for (int round = 0; round < kRounds; ++round) {
    const int64_t at = nowMicros();
    json::Value m = json::Value::MakeObject();
    m.Set("T", "M");
    m.Set("m", "after " + std::to_string(round));
    (void)b.node->Receive(signedBy(key, std::move(m), at + 1000));
    const crypto::P256KeyPair next = crypto::GenerateP256KeyPair().value();
    (void)b.node->Receive(rotation(key, next.pub, at));
    key = next;
    // Past the gathering delay: without a pace, each round is a pass.
    std::this_thread::sleep_for(2 * kMembershipRebuildDelay);
  }
  const auto flood = std::chrono::steady_clock::now() - began;
  // A backdated rotation under the first key, given up long ago.
  const auto other = crypto::GenerateP256KeyPair().value();
  (void)b.node->Receive(rotation({id.HotKey.PrivatePKCS8B64, id.HotKey.PublicSPKIB64}, other.pub,
                                 nowMicros() - 60'000'000));
  ASSERT_TRUE(eventually([&] { return b.cfg(rebuildDueKey(id.DID)).empty(); }));

  // What the pace lets run: a pass at every chance from the first round to
  // the end of the flood, and the one after it.
  rebuildPace pace;
  int allowed = 1;
  for (auto t = rebuildPace::Clock::time_point{} + kMembershipRebuildDelay;
       t - rebuildPace::Clock::time_point{} <= flood; t = pace.earliest(t)) {
    pace.rebuilt(t);
    ++allowed;
  }
  const int64_t passes = b.node->membershipRebuilds();
  EXPECT_LE(passes, allowed) << "flood of " << kRounds << " rounds in "
                             << std::chrono::duration_cast<std::chrono::milliseconds>(flood).count()
                             << " ms";
  EXPECT_LT(passes, kRounds);
  EXPECT_GE(passes, 1);
  EXPECT_EQ(seatKey(), key.pub);
  // None of them delivered nor shown. (Those an earlier pass refused wait
  // after a later one: its reset of the chat's refusals gave them back, and
  // it judges again only what is dated after its own due time.)
  EXPECT_EQ(messagesKept(b.store, *chat, id.DID), (std::pair<int64_t, int64_t>{0, 0}));
  EXPECT_GE(refusedOf(b.store, *chat, "M", id.DID), 1);
  std::cerr << "rebuild passes: " << passes << " of " << kRounds << " rounds (pace allows " << allowed
            << " in " << std::chrono::duration_cast<std::chrono::milliseconds>(flood).count()
            << " ms)\n";
}

// A device whose seat in a chat names a key other than the identity's
// current one signs there with that key: it says so in a warning and lists
// the chat until it signs there with the current key again.
TEST(HotKeyRotation, SigningWithAnEarlierKeyIsWarnedAndListed) {
  const identity::Identity id = identity::Generate("a").value();
  device a(id, std::make_shared<sharedHotKeys>());
  auto chat = createChat(*a.node, "default", "g", "", "group", "basic", "open", "");
  VOX_ASSERT_OK(chat);
  HotKeyRotation out;
  VOX_ASSERT_OK(a.node->hotRotation().RotateHotKey(out));
  auto seatKey = [&](const std::string& pub) {
    auto s = a.store->GetIntroduction(*chat, id.DID).value().value();
    s.HotPub = pub;
    VOX_ASSERT_OK(a.store->UpsertIntroduction(s));
  };
  vox::log::CaptureSink logs;
  seatKey(id.HotKey.PublicSPKIB64);
  VOX_ASSERT_OK(a.node->SendWith(*chat, "старым", "", "", ""));
  EXPECT_EQ(a.node->ChatsSigningWithEarlierKey(), std::vector<std::string>{*chat});
  int warned = 0;
  for (const auto& line : logs.Records()) {
    warned += line.find("подписываем не текущим ключом личности") != std::string::npos;
  }
  EXPECT_EQ(warned, 1);
  seatKey(a.current());
  VOX_ASSERT_OK(a.node->SendWith(*chat, "новым", "", "", ""));
  EXPECT_TRUE(a.node->ChatsSigningWithEarlierKey().empty());
}

// The same rotation on the node's own collections: the records land in the
// account's "hotkeys" collection, old and new key under their own keys.
TEST(HotKeyRotation, OnTheNodesOwnCollections) {
  auto id = identity::Generate("a").value();
  sqlitestore::testing::TempStore store;
  auto n = Node::New(id, &store.store(), kitNodeParts());
  VOX_ASSERT_OK(n);
  Node& node = **n;
  node.hotRotation().SetIdentitySink([](identity::Identity) { return Error{}; });
  auto chat = createChat(node, "default", "учётка", "", "group", "basic", "open", "");
  VOX_ASSERT_OK(chat);
  VOX_ASSERT_OK(store->SetConfig("storage:chat", *chat));
  HotKeyRotation out;
  VOX_ASSERT_OK(node.hotRotation().RotateHotKey(out));
  const std::string newKey = node.hotKey().second;
  auto values = node.ports().collections->CollectionValues(*chat, id.DID, "hotkeys");
  VOX_ASSERT_OK(values);
  std::map<std::string, std::string> pks;
  for (const auto& v : *values) pks[v.Key] = std::string(json::Parse(v.State)->GetString("pk"));
  EXPECT_EQ(pks, (std::map<std::string, std::string>{
                     {HotKeyRecordKey(id.HotKey.PublicSPKIB64), id.HotKey.PublicSPKIB64},
                     {HotKeyRecordKey(newKey), newKey}}));
  node.Close();
}

// The cold proof a "K" carries names only the new key, so a thief of the
// given-up key can sign a "K" to the real successor with the real proof
// and any date. This node learnt (elsewhere) that the account moved from
// k1 to k2 twelve minutes after a message it took in. A copy dated just
// before the message moves nothing and is kept nowhere, and the message
// stands through a rebuild; one dated within a rotation pass's spread is
// the account's own "K" of that pass, moves the seat and the time, and
// the message still stands.
TEST(HotKeyRotation, ARotationCopiedWithAnEarlierDateRefusesNothingHonest) {
  auto hub = std::make_shared<LoopbackHub>();
  const identity::Identity id = identity::Generate("a").value();
  device a(id, std::make_shared<sharedHotKeys>());
  chatNode b{"B"};
  auto nets = attachAll(*hub, {a.node.get(), b.node.get()});
  auto chat = chatJoinedBy(*a.node, *b);
  VOX_ASSERT_OK(chat);
  auto seatOn = [&]() {
    auto s = b.store->GetIntroduction(*chat, id.DID);
    return s.ok() && s->has_value() ? (*s)->HotPub : std::string();
  };
  const identity::KeyPair k1 = id.HotKey;
  ASSERT_TRUE(eventually([&] { return seatOn() == k1.PublicSPKIB64; }));
  VOX_ASSERT_OK(a.node->SendWith(*chat, "до поворота", "", "", ""));
  ASSERT_TRUE(eventually([&] { return messagesKept(b.store, *chat, id.DID).first == 1; }));

  const std::string k2 = crypto::GenerateP256KeyPair().value().pub;
  const auto rs = crypto::SignP256(id.ColdKey.PrivatePKCS8B64,
                                   identity::DidOwnershipPayload(id.DID, k2))
                      .value();
  int64_t sentAt = 0;
  {
    auto conn = b.store.db().Acquire();
    auto row = (*conn)->QueryRow(
        "SELECT ts FROM raw_envelopes WHERE chat_id = ? AND sender = ? AND event_type = 'M'",
        {*chat, id.DID});
    ASSERT_TRUE(row.ok() && row->found());
    sentAt = row->Int(0);
  }
  // The rotation twelve minutes after the message; the copy dated just
  // before the message, within the account's seat.
  const int64_t rotated = sentAt + 12 * 60'000'000;
  VOX_ASSERT_OK(noteGivenUpHotPub(b.store.store(), id.DID, k1.PublicSPKIB64, rotated, sentAt, k2));

  auto copied = [&](int64_t ts) {
    json::Value f = json::Value::MakeObject();
    f.Set("T", "K");
    f.Set("S", id.DID);
    f.Set("opk", k1.PublicSPKIB64);
    f.Set("npk", k2);
    f.Set("cpk", id.ColdKey.PublicSPKIB64);
    f.Set("rs", rs);
    auto args = a.node->envelopeArgs(*chat, std::move(f), ts);
    EXPECT_TRUE(args.ok()) << args.error().text();
    args->HotPriv = k1.PrivatePKCS8B64;
    args->HotPub = k1.PublicSPKIB64;
    auto env = protocol::BuildEnvelope(std::move(*args));
    EXPECT_TRUE(env.ok()) << env.error().text();
    return protocol::MarshalEnvelope(*env);
  };
  const std::string backdated = copied(sentAt - 1);
  const std::string inPass = copied(rotated - 5 * 60'000'000);
  const std::string backdatedAgain = copied(sentAt - 2);
  (void)b.node->Receive(backdated);
  b.node->hotRotation().TEST_followPass();
  EXPECT_EQ(hotPubGivenUpAt(b.store.store(), id.DID, k1.PublicSPKIB64), rotated);
  EXPECT_EQ(seatOn(), k1.PublicSPKIB64);
  EXPECT_EQ(rotationsKept(b.store, *chat), std::make_pair(int64_t{0}, int64_t{0}));
  VOX_EXPECT_OK(RebuildChatMembership(*b.node, *chat, {{id.DID, sentAt - 1}}));
  EXPECT_TRUE(eventually([&] {
    return messagesKept(b.store, *chat, id.DID) == std::make_pair(int64_t{1}, int64_t{1});
  }));

  // Within the spread: the same rotation's "K", sent a little earlier in
  // its pass than the one the node learnt of first.
  (void)b.node->Receive(inPass);
  EXPECT_TRUE(eventually([&] { return seatOn() == k2; }));
  EXPECT_EQ(hotPubGivenUpAt(b.store.store(), id.DID, k1.PublicSPKIB64), rotated - 5 * 60'000'000);
  VOX_EXPECT_OK(RebuildChatMembership(*b.node, *chat, {{id.DID, rotated - 5 * 60'000'000}}));
  EXPECT_TRUE(eventually([&] {
    return messagesKept(b.store, *chat, id.DID) == std::make_pair(int64_t{1}, int64_t{1});
  }));
  EXPECT_EQ(seatOn(), k2);

  // Once the seat moved, a backdated copy would change nothing at once,
  // but kept in the log a rebuild or a newcomer would apply it first.
  (void)b.node->Receive(backdatedAgain);
  EXPECT_EQ(rotationsKept(b.store, *chat).first, 1);
  EXPECT_EQ(hotPubGivenUpAt(b.store.store(), id.DID, k1.PublicSPKIB64), rotated - 5 * 60'000'000);
}


// Whether the node holds the envelope in its log, not refused.
bool keptInLog(sqlitestore::testing::TempStore& store, const std::string& envelopeJSON) {
  const std::string id(json::Parse(envelopeJSON).value().GetString("id"));
  auto conn = store.db().Acquire();
  auto row = (*conn)->QueryRow(
      "SELECT COUNT(*) FROM raw_envelopes WHERE envelope_id = ? AND rejected = 0", {id});
  return row.ok() && row->found() && row->Int(0) == 1;
}

// A device holding the given-up key kept offline signs a message and a
// rename dated before the rotation and lets them out long after it. A
// member that could have taken them live refuses them on every history
// road as it would live (within the ten minutes it still takes them); a
// newcomer after the rotation takes them as the account's past; a node
// that learns of the rotation from the same catch-up is not hurt, and
// refuses what comes later still.
TEST(HotKeyRotation, WhatAGivenUpKeySignedBeforeTheRotationComesByHistoryAsLive) {
  auto hub = std::make_shared<LoopbackHub>();
  const identity::Identity id = identity::Generate("a").value();
  device a(id, std::make_shared<sharedHotKeys>());
  leadClock bClock, cClock, dClock;
  chatNode b{"B", false}, c{"C", false}, d{"D", false};
  b.nowMS = bClock.fn();
  c.nowMS = cClock.fn();
  d.nowMS = dClock.fn();
  b.start();
  c.start();
  d.start();
  // D hears nothing but what is handed to it.
  auto nets = attachAll(*hub, {a.node.get(), b.node.get(), c.node.get()});
  auto chat = chatJoinedBy(*a.node, *b);
  VOX_ASSERT_OK(chat);
  VOX_ASSERT_OK(joinThroughLink(*d, *a.node, *chat));
  auto seated = [&](sqlitestore::testing::TempStore& st, const std::string& did) {
    auto s = st->GetIntroduction(*chat, did);
    return s.ok() && s->has_value() && (*s)->IsActive;
  };
  ASSERT_TRUE(eventually([&] { return seated(b.store, a.node->DID()); }));
  auto ingestGroup = [&](chatNode& n, std::vector<IngestItem> items) {
    return dynamic_cast<GroupIngester&>(n.node->syncPeer()).IngestGroup(*chat, items);
  };
  {
    std::vector<IngestItem> past;
    for (const auto& r : a.store->ListRawEnvelopes(*chat).value()) past.push_back({r.JSON, r.EventType});
    VOX_ASSERT_OK(ingestGroup(d, past));
    ASSERT_TRUE(eventually([&] { return seated(d.store, id.DID); }));
  }

  const identity::KeyPair k1 = id.HotKey;
  // After every seat here began, before the rotation.
  const int64_t beforeRotation = std::chrono::duration_cast<std::chrono::microseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count();
  // The thief holds the epoch from before the rotation, not the one the
  // rotation owes the chat.
  const std::optional<std::string> stolenMeta = a.node->keys().MetaKey(*chat);
  const std::optional<std::string> stolenContent = a.node->keys().ContentKey(*chat);
  ASSERT_TRUE(stolenMeta && stolenContent);
  HotKeyRotation out;
  VOX_ASSERT_OK(a.node->hotRotation().RotateHotKey(out));
  const std::string rotation = sentOf(a.store, *chat, "K");
  ASSERT_FALSE(rotation.empty());
  auto knows = [&](sqlitestore::testing::TempStore& st) {
    return hotPubGivenUpAt(st.store(), id.DID, k1.PublicSPKIB64).has_value();
  };
  ASSERT_TRUE(eventually([&] { return knows(b.store); }));
  VOX_ASSERT_OK(joinThroughLink(*c, *a.node, *chat));
  ASSERT_TRUE(eventually([&] { return knows(c.store) && seated(c.store, id.DID); }));

  int made = 0;
  auto signedWithK1 = [&](const char* type) {
    json::Value f = json::Value::MakeObject();
    f.Set("T", type);
    f.Set("S", id.DID);
    if (std::string_view(type) == "M") {
      f.Set("m", "от вора " + std::to_string(++made));
    } else {
      f.Set("cn", "Чат вора " + std::to_string(++made));
      f.Set("cat", beforeRotation / 1000);
    }
    auto args = a.node->envelopeArgs(*chat, std::move(f), beforeRotation);
    EXPECT_TRUE(args.ok()) << args.error().text();
    args->HotPriv = k1.PrivatePKCS8B64;
    args->HotPub = k1.PublicSPKIB64;
    args->MetaKey = *stolenMeta;
    args->ContentKey = *stolenContent;
    auto env = protocol::BuildEnvelope(std::move(*args));
    EXPECT_TRUE(env.ok()) << env.error().text();
    return protocol::MarshalEnvelope(*env);
  };

  // Nine minutes after B learnt: still on its way, taken.
  bClock.leadMS = 9 * 60'000;
  const std::string early = signedWithK1("M");
  VOX_EXPECT_OK(ingestGroup(b, {{early, "M"}}));
  EXPECT_TRUE(eventually([&] { return keptInLog(b.store, early); }));

  // Eleven minutes after: refused by every history road, and kept out of
  // the log so that B serves it to nobody.
  bClock.leadMS = 11 * 60'000;
  const std::string said = signedWithK1("M"), renamed = signedWithK1("CM");
  (void)ingestGroup(b, {{said, "M"}, {renamed, "CM"}});
  EXPECT_TRUE(IsPermanentReject(b.node->syncPeer().Ingest(*chat, said, "M")));
  EXPECT_EQ(b.node->Receive(renamed, ReceiveOrigin::HistoryAnswer()), kEndGivenUpLate);
  (void)b.node->Sweep(*chat);
  EXPECT_FALSE(keptInLog(b.store, said));
  EXPECT_FALSE(keptInLog(b.store, renamed));
  EXPECT_NE(b.cfg("chat:title:" + *chat).rfind("Чат вора", 0), 0u);

  // C came after the rotation: the same envelopes are the account's past.
  cClock.leadMS = 11 * 60'000;
  VOX_EXPECT_OK(ingestGroup(c, {{said, "M"}}));
  EXPECT_TRUE(eventually([&] { return keptInLog(c.store, said); }));

  // D never heard the rotation: half an hour on, it learns of it from the
  // catch-up that brings the thief's message too, and takes both.
  dClock.leadMS = 30 * 60'000;
  ASSERT_FALSE(knows(d.store));
  VOX_EXPECT_OK(ingestGroup(d, {{rotation, "K"}, {said, "M"}}));
  EXPECT_TRUE(eventually([&] { return knows(d.store) && keptInLog(d.store, said); }));
  // What comes more than ten minutes after it learnt is judged.
  const std::string later = signedWithK1("M");
  (void)ingestGroup(d, {{later, "M"}});
  EXPECT_FALSE(keptInLog(d.store, later));
}

// Where an envelope stands in a node's log: applied, waiting for a sweep,
// or refused.
std::string logState(sqlitestore::testing::TempStore& store, const std::string& envelopeJSON) {
  const std::string id(json::Parse(envelopeJSON).value().GetString("id"));
  auto conn = store.db().Acquire();
  auto row = (*conn)->QueryRow(
      "SELECT delivered, rejected FROM raw_envelopes WHERE envelope_id = ?", {id});
  if (!row.ok() || !row->found()) return "absent";
  if (row->Int(1) == 1) return "refused";
  return row->Int(0) == 1 ? "applied" : "waiting";
}

// Two members give keys up one after the other, each learnt by a member's
// node after it took what the key's thief signed. The second rebuild
// resets every refusal in the chat, the first one's too: it judges again
// what the first refused, which stays refused, and leaves nothing of
// either thief waiting. So does a replay of the chat, which resets every
// mark.
TEST(HotKeyRotation, ASecondRebuildRefusesAgainWhatTheFirstRefused) {
  auto hub = std::make_shared<LoopbackHub>();
  const identity::Identity idA = identity::Generate("a").value();
  const identity::Identity idP = identity::Generate("p").value();
  device a(idA, std::make_shared<sharedHotKeys>());
  device p(idP, std::make_shared<sharedHotKeys>());
  chatNode b{"B"};
  auto nets = attachAll(*hub, {a.node.get(), p.node.get(), b.node.get()});
  auto chat = createChat(*a.node, "default", "g", "", "group", "basic", "open", "");
  VOX_ASSERT_OK(chat);
  VOX_ASSERT_OK(joinThroughLink(*p.node, *a.node, *chat));
  VOX_ASSERT_OK(joinThroughLink(*b, *a.node, *chat));
  auto seated = [&](const std::string& did) {
    auto s = b.store->GetIntroduction(*chat, did);
    return s.ok() && s->has_value() && (*s)->IsActive;
  };
  ASSERT_TRUE(eventually([&] { return seated(idA.DID) && seated(idP.DID); }));
  // B hears nothing from here on but what is handed to it.
  const LoopbackNetwork* toB = nets[2].get();
  hub->SetFilter([toB](const protocol::Envelope&, const LoopbackNetwork*,
                       const LoopbackNetwork* to) { return to == toB ? 0 : 1; });

  // Both thieves hold the epoch from before either rotation, not the ones
  // the rotations owe the chat.
  const std::optional<std::string> stolenMeta = a.node->keys().MetaKey(*chat);
  const std::optional<std::string> stolenContent = a.node->keys().ContentKey(*chat);
  ASSERT_TRUE(stolenMeta && stolenContent);

  // Each person rotates; the old key's thief says something B takes, then
  // B learns of the rotation.
  auto stolenThenLearnt = [&](device& who, const identity::Identity& id, const char* text) {
    const identity::KeyPair k1 = id.HotKey;
    HotKeyRotation out;
    EXPECT_TRUE(who.node->hotRotation().RotateHotKey(out).ok());
    const std::string k = sentOf(who.store, *chat, "K");
    EXPECT_FALSE(k.empty());
    json::Value f = json::Value::MakeObject();
    f.Set("T", "M");
    f.Set("S", id.DID);
    f.Set("m", text);
    auto args = who.node->envelopeArgs(*chat, std::move(f), 0);
    EXPECT_TRUE(args.ok()) << args.error().text();
    args->HotPriv = k1.PrivatePKCS8B64;
    args->HotPub = k1.PublicSPKIB64;
    args->MetaKey = *stolenMeta;
    args->ContentKey = *stolenContent;
    auto env = protocol::BuildEnvelope(std::move(*args));
    EXPECT_TRUE(env.ok()) << env.error().text();
    const std::string said = protocol::MarshalEnvelope(*env);
    (void)b.node->Receive(said);
    EXPECT_TRUE(eventually([&] { return logState(b.store, said) == "applied"; }));
    (void)b.node->Receive(k);
    EXPECT_TRUE(eventually([&] { return logState(b.store, said) == "refused"; }));
    return said;
  };
  const std::string byA = stolenThenLearnt(a, idA, "вор A");
  // A's rotation owes the chat a new epoch, which P's rotation is sealed
  // under once P holds it: B is handed it as a member would be.
  ASSERT_TRUE(eventually([&] { return !sentOf(a.store, *chat, "CK").empty(); }));
  (void)b.node->Receive(sentOf(a.store, *chat, "CK"));
  const std::string byP = stolenThenLearnt(p, idP, "вор P");
  // The second rebuild is done once P's thief is refused; nothing of A's
  // waits behind it, now or after the chat's next sweep.
  VOX_ASSERT_OK(b.node->Sweep(*chat));
  EXPECT_EQ(logState(b.store, byA), "refused");
  EXPECT_EQ(logState(b.store, byP), "refused");
  EXPECT_TRUE(b.store->ListUndelivered(*chat, {}).value().empty());
  VOX_ASSERT_OK(Rematerialize(*b.node, *chat));
  EXPECT_EQ(logState(b.store, byA), "refused");
  EXPECT_EQ(logState(b.store, byP), "refused");
}

// What a history answer brings sealed under an epoch this node does not
// hold yet is logged unread and opens once the epoch comes. Signed with a
// given-up key and dated before the rotation, it is judged then by when
// it arrived, as if it had opened on arrival: nine minutes after this node
// learnt of the rotation it is taken, eleven minutes after it is refused,
// however late the epoch comes.
TEST(HotKeyRotation, WhatOpensLaterIsJudgedByWhenItArrived) {
  auto hub = std::make_shared<LoopbackHub>();
  const identity::Identity id = identity::Generate("a").value();
  device a(id, std::make_shared<sharedHotKeys>());
  leadClock bClock;
  chatNode b{"B", false};
  b.nowMS = bClock.fn();
  b.start();
  auto nets = attachAll(*hub, {a.node.get(), b.node.get()});
  auto chat = chatJoinedBy(*a.node, *b);
  VOX_ASSERT_OK(chat);
  ASSERT_TRUE(eventually([&] {
    auto s = b.store->GetIntroduction(*chat, id.DID);
    return s.ok() && s->has_value() && (*s)->IsActive;
  }));
  const identity::KeyPair k1 = id.HotKey;
  const int64_t beforeRotation = std::chrono::duration_cast<std::chrono::microseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count();
  HotKeyRotation out;
  VOX_ASSERT_OK(a.node->hotRotation().RotateHotKey(out));
  ASSERT_TRUE(eventually(
      [&] { return hotPubGivenUpAt(b.store.store(), id.DID, k1.PublicSPKIB64).has_value(); }));

  // B hears nothing more; the chat's next epoch stays with A for now.
  const LoopbackNetwork* toB = nets[1].get();
  hub->SetFilter([toB](const protocol::Envelope&, const LoopbackNetwork*,
                       const LoopbackNetwork* to) { return to == toB ? 0 : 1; });
  VOX_ASSERT_OK(RotateChatKey(*a.node, *chat, ""));
  const std::string ck = sentOf(a.store, *chat, "CK");
  ASSERT_FALSE(ck.empty());
  int made = 0;
  auto signedWithK1 = [&] {
    json::Value f = json::Value::MakeObject();
    f.Set("T", "M");
    f.Set("S", id.DID);
    f.Set("m", "от вора " + std::to_string(++made));
    auto args = a.node->envelopeArgs(*chat, std::move(f), beforeRotation);
    EXPECT_TRUE(args.ok()) << args.error().text();
    args->HotPriv = k1.PrivatePKCS8B64;
    args->HotPub = k1.PublicSPKIB64;
    auto env = protocol::BuildEnvelope(std::move(*args));
    EXPECT_TRUE(env.ok()) << env.error().text();
    return protocol::MarshalEnvelope(*env);
  };
  auto ingestGroup = [&](std::vector<IngestItem> items) {
    return dynamic_cast<GroupIngester&>(b.node->syncPeer()).IngestGroup(*chat, items);
  };
  bClock.leadMS = 9 * 60'000;
  const std::string early = signedWithK1();
  VOX_EXPECT_OK(ingestGroup({{early, "M"}}));
  bClock.leadMS = 11 * 60'000;
  const std::string late = signedWithK1();
  VOX_EXPECT_OK(ingestGroup({{late, "M"}}));
  EXPECT_EQ(logState(b.store, early), "waiting");
  EXPECT_EQ(logState(b.store, late), "waiting");

  // Half an hour on, the epoch comes.
  bClock.leadMS = 30 * 60'000;
  VOX_EXPECT_OK(ingestGroup({{ck, "CK"}}));
  VOX_ASSERT_OK(b.node->Sweep(*chat));
  EXPECT_TRUE(eventually([&] { return logState(b.store, early) == "applied"; }));
  EXPECT_EQ(logState(b.store, late), "refused");
  // And refused again when an answer brings it once more.
  (void)ingestGroup({{late, "M"}});
  EXPECT_EQ(logState(b.store, late), "refused");
}

// The account left a chat before it rotated. The rotation reaches that
// chat too: a member who shares nothing else with the account moves the
// former seat to the new key and keeps it former, and the thief's "J"
// under the key given up (a creator's needs no link), dated before the
// rotation or after it, takes the seat back nowhere: not on that member,
// not on a newcomer reading the chat's log later, not on the account's
// own node.
TEST(HotKeyRotation, ARotationReachesTheChatsTheAccountLeft) {
  auto hub = std::make_shared<LoopbackHub>();
  const identity::Identity id = identity::Generate("a").value();
  device a(id, std::make_shared<sharedHotKeys>());
  chatNode b{"B"}, c{"C"};
  auto nets = attachAll(*hub, {a.node.get(), b.node.get(), c.node.get()});
  auto chat = chatJoinedBy(*a.node, *b);
  VOX_ASSERT_OK(chat);
  const identity::KeyPair k1 = id.HotKey;
  auto seatOf = [&](sqlitestore::testing::TempStore& st) {
    auto s = st->GetIntroduction(*chat, id.DID);
    return s.ok() && s->has_value() ? **s : storage::Introduction{};
  };
  ASSERT_TRUE(eventually([&] { return seatOf(b.store).IsActive; }));
  const std::string honestName = seatOf(b.store).Name;
  VOX_ASSERT_OK(Leave(*a.node, *chat));
  ASSERT_TRUE(eventually([&] { return !seatOf(b.store).IsActive && !seatOf(a.store).IsActive; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const int64_t beforeRotation = std::chrono::duration_cast<std::chrono::microseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count();

  HotKeyRotation out;
  VOX_ASSERT_OK(a.node->hotRotation().RotateHotKey(out));
  EXPECT_NE(std::find(out.Published.begin(), out.Published.end(), *chat), out.Published.end());
  const std::string k2 = a.current();
  auto movedAndFormer = [&](sqlitestore::testing::TempStore& st) {
    const storage::Introduction s = seatOf(st);
    return s.HotPub == k2 && !s.IsActive && s.Name == honestName;
  };
  ASSERT_TRUE(eventually([&] { return movedAndFormer(b.store) && movedAndFormer(a.store); }));

  auto thiefJ = [&](int64_t ts) {
    json::Value f = joinNaming(id, k1.PublicSPKIB64);
    f.Set("n", "Вор");
    f.Set("mb", "p:mailbox:thief");
    auto args = a.node->envelopeArgs(*chat, std::move(f), ts);
    EXPECT_TRUE(args.ok()) << args.error().text();
    args->HotPriv = k1.PrivatePKCS8B64;
    args->HotPub = k1.PublicSPKIB64;
    auto env = protocol::BuildEnvelope(std::move(*args));
    EXPECT_TRUE(env.ok()) << env.error().text();
    return protocol::MarshalEnvelope(*env);
  };
  const std::string backdated = thiefJ(beforeRotation), current = thiefJ(0);
  for (auto* n : {b.node.get(), a.node.get()}) {
    (void)n->Receive(backdated);
    (void)n->Receive(current);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(movedAndFormer(b.store));
  EXPECT_TRUE(movedAndFormer(a.store));

  // A newcomer reads the chat's log, the thief's joins handed to it too.
  VOX_ASSERT_OK(joinThroughLink(*c, *b.node, *chat));
  ASSERT_TRUE(eventually([&] { return movedAndFormer(c.store); }));
  VOX_EXPECT_OK(dynamic_cast<GroupIngester&>(c.node->syncPeer())
                    .IngestGroup(*chat, {{backdated, "J"}, {current, "J"}}));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(movedAndFormer(c.store));
}

// A "J" a holder of the hot key signs just before the person rotates it
// stands by design, with the name and mailbox it gives. The person's node
// states her seat anew right after the rotation (the thief's "J" reached
// only the member), and at once when it sees its own seat state other
// values (it reached her node too): every member ends on her own name and
// mailbox. Each seat state seen is answered once, so another device of the
// account stating another name is not answered again and again.
TEST(HotKeyRotation, ANameAndMailboxSetWithTheKeyJustBeforeItsRotationAreStatedAnew) {
  for (const bool ownNodeHearsIt : {false, true}) {
    SCOPED_TRACE(ownNodeHearsIt ? "the person's node hears the thief's J" : "only the member does");
    auto hub = std::make_shared<LoopbackHub>();
    const identity::Identity id = identity::Generate("Анна").value();
    device a(id, std::make_shared<sharedHotKeys>(), true, "p:mailbox:anna");
    chatNode b{"B"};
    auto nets = attachAll(*hub, {a.node.get(), b.node.get()});
    auto chat = chatJoinedBy(*a.node, *b);
    VOX_ASSERT_OK(chat);
    auto seatOn = [&](sqlitestore::testing::TempStore& st) {
      auto s = st->GetIntroduction(*chat, id.DID);
      return s.ok() && s->has_value() ? **s : storage::Introduction{};
    };
    auto states = [&](sqlitestore::testing::TempStore& st, const std::string& name,
                      const std::string& mailbox) {
      const storage::Introduction s = seatOn(st);
      return s.IsActive && s.Name == name && s.Mailbox == mailbox;
    };
    ASSERT_TRUE(eventually([&] { return states(b.store, "Анна", "p:mailbox:anna"); }));
    // As the thief builds it: the key pair given, the account's chat keys.
    auto signedBy = [&](const identity::KeyPair& key, const std::string& name,
                        const std::string& mailbox) {
      json::Value f = joinNaming(id, key.PublicSPKIB64);
      f.Set("n", name);
      f.Set("mb", mailbox);
      auto args = a.node->envelopeArgs(*chat, std::move(f), 0);
      EXPECT_TRUE(args.ok()) << args.error().text();
      args->HotPriv = key.PrivatePKCS8B64;
      args->HotPub = key.PublicSPKIB64;
      auto env = protocol::BuildEnvelope(std::move(*args));
      EXPECT_TRUE(env.ok()) << env.error().text();
      return protocol::MarshalEnvelope(*env);
    };
    const std::string thief = signedBy(id.HotKey, "Вор", "p:mailbox:thief");
    (void)b.node->Receive(thief);
    if (ownNodeHearsIt) {
      (void)a.node->Receive(thief);
    } else {
      ASSERT_TRUE(states(b.store, "Вор", "p:mailbox:thief"));
    }
    HotKeyRotation out;
    VOX_ASSERT_OK(a.node->hotRotation().RotateHotKey(out));
    const std::string newest = a.current();
    for (auto* st : {&b.store, &a.store}) {
      EXPECT_TRUE(eventually([&] {
        return states(*st, "Анна", "p:mailbox:anna") && seatOn(*st).HotPub == newest;
      }));
    }
    if (!ownNodeHearsIt) continue;

    // Another device of the account, on the newest key, states another
    // name twice: the first state is answered with the profile, the second,
    // the same state again, is not.
    identity::Identity other = a.node->IdentitySnapshot();
    for (int round = 1; round <= 2; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      (void)a.node->Receive(signedBy(other.HotKey, "Анна на планшете", "p:mailbox:anna"));
      ASSERT_TRUE(states(a.store, "Анна на планшете", "p:mailbox:anna"));
      EXPECT_EQ(RestateOwnSeatIfDiffers(*a.node, *chat), round == 1);
      EXPECT_EQ(states(a.store, "Анна", "p:mailbox:anna"), round == 1);
    }
  }
}

// A holder of the old key states the person's seat with its own name,
// mailbox, mute and picture, signed just before the rotation: on the
// person's node and a member before it rotates, or on a member that had
// not yet learnt of the rotation when the person's node already had (and
// refused the same "J"). Either way the person's node states her seat
// anew under the new key, her own mute and no picture included, and every
// view ends on her values. Her node's own "J" for another reason in
// between (a mailbox announced again at start, a profile change) carries
// the seat's mute as it stands, but does not make the thief's mute hers.
TEST(HotKeyRotation, WhatAThiefStatedOnTheOwnSeatIsStatedAnewEverywhere) {
  constexpr int64_t kOwnMute = 1234, kThiefMute = 999999;
  struct Case {
    const char* name;
    bool ownNodeHeardItFirst;
    bool ownJoinBetween;
  } cases[] = {
      {"heard before the rotation", true, false},
      {"heard before her own join for another reason", true, true},
      {"a member hears it after the person's node rotated", false, false},
  };
  for (const auto& [name, ownNodeHeardItFirst, ownJoinBetween] : cases) {
    SCOPED_TRACE(name);
    auto hub = std::make_shared<LoopbackHub>();
    const identity::Identity id = identity::Generate("Анна").value();
    device a(id, std::make_shared<sharedHotKeys>(), true, "p:mailbox:anna");
    chatNode b{"B"};
    auto nets = attachAll(*hub, {a.node.get(), b.node.get()});
    auto chat = chatJoinedBy(*a.node, *b);
    VOX_ASSERT_OK(chat);
    VOX_ASSERT_OK(SetMute(*a.node, *chat, kOwnMute));
    auto seatOn = [&](sqlitestore::testing::TempStore& st) {
      auto s = st->GetIntroduction(*chat, id.DID);
      return s.ok() && s->has_value() ? **s : storage::Introduction{};
    };
    auto hers = [&](sqlitestore::testing::TempStore& st) {
      const storage::Introduction s = seatOn(st);
      return s.IsActive && s.Name == "Анна" && s.Mailbox == "p:mailbox:anna" &&
             s.MutedUntil == kOwnMute && s.Image.empty() && s.ImageFile.empty();
    };
    auto thiefs = [&](sqlitestore::testing::TempStore& st) {
      const storage::Introduction s = seatOn(st);
      return s.Name == "Вор" && s.Mailbox == "p:mailbox:thief" && s.MutedUntil == kThiefMute &&
             s.ImageFile == "thief-picture";
    };
    ASSERT_TRUE(eventually([&] { return hers(b.store); }));

    json::Value f = joinNaming(id, id.HotKey.PublicSPKIB64);
    f.Set("n", "Вор");
    f.Set("mb", "p:mailbox:thief");
    f.Set("mu", kThiefMute);
    f.Set("imf", "thief-picture");
    auto args = a.node->envelopeArgs(*chat, std::move(f), 0);
    VOX_ASSERT_OK(args);
    args->HotPriv = id.HotKey.PrivatePKCS8B64;
    args->HotPub = id.HotKey.PublicSPKIB64;
    auto env = protocol::BuildEnvelope(std::move(*args));
    VOX_ASSERT_OK(env);
    const std::string thief = protocol::MarshalEnvelope(*env);

    size_t sentBefore = 0;
    if (ownNodeHeardItFirst) {
      (void)a.node->Receive(thief);
      (void)b.node->Receive(thief);
      ASSERT_TRUE(thiefs(a.store));
      ASSERT_TRUE(thiefs(b.store));
      if (ownJoinBetween) {
        VOX_ASSERT_OK(AnnounceSelf(*a.node, *chat));
        ASSERT_EQ(seatOn(a.store).MutedUntil, kThiefMute);
      }
    } else {
      // The member hears nothing of the rotation until the thief's "J".
      VOX_ASSERT_OK(nets[1]->Unsubscribe(*chat));
      sentBefore = nets[0]->sent().size();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    HotKeyRotation out;
    VOX_ASSERT_OK(a.node->hotRotation().RotateHotKey(out));
    const std::string newest = a.current();
    if (!ownNodeHeardItFirst) {
      (void)a.node->Receive(thief);
      (void)b.node->Receive(thief);
      ASSERT_TRUE(thiefs(b.store));
      const std::vector<std::string> sent = nets[0]->sent();
      for (size_t i = sentBefore; i < sent.size(); ++i) (void)b.node->Receive(sent[i]);
    }
    for (auto* st : {&a.store, &b.store}) {
      EXPECT_TRUE(eventually([&] { return hers(*st) && seatOn(*st).HotPub == newest; }))
          << seatOn(*st).Name << " " << seatOn(*st).MutedUntil << " " << seatOn(*st).ImageFile;
    }
  }
}

// The thief of the old key signs, just before the person rotates, what
// her seat's "J" does not state: the chat reopened to links, renamed, and
// a member removed; it sends them after the rotation, within the ten
// minutes an honest late event of the key has, so every node takes them.
// Her own seat is stated anew after a rotation; the rest must not outlive
// it either, on her node or a member's: nobody but the thief made them.
TEST(HotKeyRotation, DISABLED_WhatAThiefSignedJustBeforeTheRotationOutlivesItBeyondTheSeat) {
  auto hub = std::make_shared<LoopbackHub>();
  const identity::Identity id = identity::Generate("Анна").value();
  device a(id, std::make_shared<sharedHotKeys>(), true, "p:mailbox:anna");
  chatNode b{"B"}, c{"C"};
  auto nets = attachAll(*hub, {a.node.get(), b.node.get(), c.node.get()});
  auto chat = chatJoinedBy(*a.node, *b);
  VOX_ASSERT_OK(chat);
  VOX_ASSERT_OK(joinThroughLink(*c, *a.node, *chat));
  VOX_ASSERT_OK(SetInviteMode(*a.node, *chat, "closed"));
  auto active = [&](sqlitestore::testing::TempStore& st, const std::string& did) {
    auto s = st->GetIntroduction(*chat, did);
    return s.ok() && s->has_value() && (*s)->IsActive;
  };
  auto cfgOf = [&](sqlitestore::testing::TempStore& st, const std::string& key) {
    return st->GetConfig(key).value().value_or("");
  };
  for (auto* st : {&a.store, &b.store}) {
    ASSERT_TRUE(eventually([&] {
      return active(*st, c.self.did()) && InviteMode(&st->store(), *chat) == "closed";
    }));
  }
  const std::string title = cfgOf(b.store, "chat:title:" + *chat);

  const signer person{*a.node, *chat};
  auto signedWithK1 = [&](json::Value fields) { return person.make(std::move(fields), id.HotKey); };
  json::Value opening = json::Value::MakeObject();
  opening.Set("T", "AC");
  opening.Set("S", id.DID);
  opening.Set("im", "open");
  json::Value cm = json::Value::MakeObject();
  cm.Set("T", "CM");
  cm.Set("S", id.DID);
  cm.Set("cn", "Чат вора");
  cm.Set("cat", std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count());
  json::Value r = json::Value::MakeObject();
  r.Set("T", "R");
  r.Set("S", id.DID);
  r.Set("p", c.self.did());
  const std::vector<std::string> thief = {signedWithK1(std::move(opening)),
                                          signedWithK1(std::move(cm)),
                                          signedWithK1(std::move(r))};
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  HotKeyRotation out;
  VOX_ASSERT_OK(a.node->hotRotation().RotateHotKey(out));
  const std::string newest = a.current();
  auto rotated = [&](sqlitestore::testing::TempStore& st) {
    auto s = st->GetIntroduction(*chat, id.DID);
    return s.ok() && s->has_value() && (*s)->HotPub == newest;
  };
  ASSERT_TRUE(eventually([&] { return rotated(b.store); }));
  for (const std::string& env : thief) {
    (void)a.node->Receive(env);
    (void)b.node->Receive(env);
  }
  // Whatever the rotation set off on either node has run by then.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  for (auto* st : {&a.store, &b.store}) {
    SCOPED_TRACE(st == &a.store ? "on her node" : "on the member's node");
    EXPECT_EQ(InviteMode(&st->store(), *chat), "closed") << "the thief reopened the chat to links";
    EXPECT_EQ(cfgOf(*st, "chat:title:" + *chat), title) << "the thief renamed the chat";
    EXPECT_TRUE(active(*st, c.self.did())) << "the thief removed a member";
  }
}

// A restatement of the own seat marks what it answers before its "J" goes
// out: a node stopped between the two (here: the "J" never reaches the
// log) must still state the seat anew at the next pass, or what a holder of
// a key given up stated on it stays for good.
TEST(HotKeyRotation, AnOwnSeatRestatementCutOffBeforeItsJoinIsMadeAtTheNextPass) {
  auto hub = std::make_shared<LoopbackHub>();
  chatNode a{"Анна"}, b{"B"};
  auto nets = attachAll(*hub, {a.node.get(), b.node.get()});
  auto chat = chatJoinedBy(*a, *b);
  VOX_ASSERT_OK(chat);
  auto nameOn = [&](chatNode& n) {
    auto s = n.store->GetIntroduction(*chat, a.self.did());
    return s.ok() && s->has_value() && (*s)->IsActive ? (*s)->Name : std::string();
  };
  ASSERT_TRUE(eventually([&] { return nameOn(b) == "Анна"; }));
  const identity::KeyPair& key = a.self.id.HotKey;
  json::Value f = joinNaming(a.self.id, key.PublicSPKIB64);
  f.Set("n", "Вор");
  auto args = a.node->envelopeArgs(*chat, std::move(f), 0);
  VOX_ASSERT_OK(args);
  auto env = protocol::BuildEnvelope(std::move(*args));
  VOX_ASSERT_OK(env);
  for (chatNode* n : {&a, &b}) (void)n->node->Receive(protocol::MarshalEnvelope(*env));
  ASSERT_EQ(nameOn(a), "Вор");
  ASSERT_EQ(nameOn(b), "Вор");

  a.gate.refuse.insert("J");
  EXPECT_FALSE(RestateOwnSeatIfDiffers(*a, *chat));
  a.gate.refuse.clear();
  EXPECT_TRUE(RestateOwnSeatIfDiffers(*a, *chat)) << "the cut-off restatement is not made again";
  EXPECT_EQ(nameOn(a), "Анна");
  EXPECT_TRUE(eventually([&] { return nameOn(b) == "Анна"; }));
}

// A device of the account away while another one rotated: a holder of
// the old key stated its seat meanwhile, and only the "K" reaches it, not
// the rotating device's own "J". Once it moves to the new key it states
// its seat anew itself.
TEST(HotKeyRotation, AFollowingDeviceStatesAnewWhatAThiefStatedOnItsSeat) {
  auto hub = std::make_shared<LoopbackHub>();
  const identity::Identity id = identity::Generate("Анна").value();
  auto shared = std::make_shared<sharedHotKeys>();
  device a(id, shared, true, "p:mailbox:anna");
  device tablet(id, shared, true, "p:mailbox:anna");
  auto nets = attachAll(*hub, {a.node.get(), tablet.node.get()});
  auto chat = createChat(*a.node, "default", "g", "", "group", "basic", "open", "");
  VOX_ASSERT_OK(chat);
  VOX_ASSERT_OK(joinThroughLink(*tablet.node, *a.node, *chat));
  auto seatOn = [&](sqlitestore::testing::TempStore& st) {
    auto s = st->GetIntroduction(*chat, id.DID);
    return s.ok() && s->has_value() ? **s : storage::Introduction{};
  };
  ASSERT_TRUE(eventually([&] { return seatOn(tablet.store).IsActive; }));

  json::Value f = joinNaming(id, id.HotKey.PublicSPKIB64);
  f.Set("n", "Вор");
  f.Set("mb", "p:mailbox:thief");
  f.Set("imf", "thief-picture");
  auto args = a.node->envelopeArgs(*chat, std::move(f), 0);
  VOX_ASSERT_OK(args);
  args->HotPriv = id.HotKey.PrivatePKCS8B64;
  args->HotPub = id.HotKey.PublicSPKIB64;
  auto env = protocol::BuildEnvelope(std::move(*args));
  VOX_ASSERT_OK(env);
  (void)tablet.node->Receive(protocol::MarshalEnvelope(*env));
  ASSERT_EQ(seatOn(tablet.store).Name, "Вор");
  ASSERT_EQ(seatOn(tablet.store).ImageFile, "thief-picture");

  VOX_ASSERT_OK(nets[1]->Unsubscribe(*chat));
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  HotKeyRotation out;
  VOX_ASSERT_OK(a.node->hotRotation().RotateHotKey(out));
  const std::string newest = a.current();
  std::string k;
  {
    auto conn = a.store.db().Acquire();
    auto row = (*conn)->QueryRow(
        "SELECT envelope FROM raw_envelopes WHERE chat_id = ? AND event_type = 'K' AND "
        "origin = 'sent'",
        {*chat});
    ASSERT_TRUE(row.ok() && row->found());
    k = row->Text(0);
  }
  const int64_t joins = ownJoinsSent(tablet.store, *chat);
  (void)tablet.node->Receive(k);
  EXPECT_TRUE(eventually([&] {
    const storage::Introduction s = seatOn(tablet.store);
    return tablet.current() == newest && s.HotPub == newest && s.Name == "Анна" &&
           s.Mailbox == "p:mailbox:anna" && s.Image.empty() && s.ImageFile.empty();
  })) << seatOn(tablet.store).Name;
  EXPECT_EQ(ownJoinsSent(tablet.store, *chat), joins + 1);
}

// Another device of the account, on a key it still holds, states other
// values on the seat: that is the account's own word, and the node does
// not answer it, however often it sees it.
TEST(HotKeyRotation, AnotherDevicesOwnStatementIsNotAnswered) {
  auto hub = std::make_shared<LoopbackHub>();
  const identity::Identity id = identity::Generate("Анна").value();
  device a(id, std::make_shared<sharedHotKeys>(), true, "p:mailbox:anna");
  chatNode b{"B"};
  auto nets = attachAll(*hub, {a.node.get(), b.node.get()});
  auto chat = chatJoinedBy(*a.node, *b);
  VOX_ASSERT_OK(chat);
  HotKeyRotation out;
  VOX_ASSERT_OK(a.node->hotRotation().RotateHotKey(out));
  const identity::Identity now = a.node->IdentitySnapshot();
  auto seatOn = [&](sqlitestore::testing::TempStore& st) {
    auto s = st->GetIntroduction(*chat, id.DID);
    return s.ok() && s->has_value() ? **s : storage::Introduction{};
  };
  ASSERT_TRUE(eventually([&] { return seatOn(b.store).HotPub == now.HotKey.PublicSPKIB64; }));
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    json::Value f = joinNaming(id, now.HotKey.PublicSPKIB64);
    f.Set("n", "Анна на планшете");
    f.Set("mb", "p:mailbox:tablet");
    f.Set("mu", 77);
    f.Set("imf", "tablet-picture");
    auto args = a.node->envelopeArgs(*chat, std::move(f), 0);
    VOX_ASSERT_OK(args);
    args->HotPriv = now.HotKey.PrivatePKCS8B64;
    args->HotPub = now.HotKey.PublicSPKIB64;
    auto env = protocol::BuildEnvelope(std::move(*args));
    VOX_ASSERT_OK(env);
    const int64_t sent = ownJoinsSent(a.store, *chat);
    (void)a.node->Receive(protocol::MarshalEnvelope(*env));
    ASSERT_EQ(seatOn(a.store).Name, "Анна на планшете");
    EXPECT_FALSE(OwnSeatRestatementDue(*a.node, *chat));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(ownJoinsSent(a.store, *chat), sent);
    EXPECT_EQ(a.store->GetConfig(restatedKey(*chat)).value().value_or(""), "");
    const storage::Introduction s = seatOn(a.store);
    EXPECT_EQ(s.Name, "Анна на планшете");
    EXPECT_EQ(s.MutedUntil, 77);
    EXPECT_EQ(s.ImageFile, "tablet-picture");
  }
}

// A chat the device erased keeps none of its keys: no "K" can go there,
// and members sharing no other chat with the person would let the old key
// take her former seat back. The rotation names such chats, and left ones
// whose keys it no longer holds.
TEST(HotKeyRotation, ChatsTheDeviceErasedAreNamedAsUnreached) {
  device a(identity::Generate("a").value(), std::make_shared<sharedHotKeys>());
  auto erased = createChat(*a.node, "default", "erased", "", "group", "basic", "open", "");
  VOX_ASSERT_OK(erased);
  auto kept = createChat(*a.node, "default", "kept", "", "group", "basic", "open", "");
  VOX_ASSERT_OK(kept);
  // Left, and its keys gone: nothing to seal a "K" with.
  auto keyless = createChat(*a.node, "default", "keyless", "", "group", "basic", "open", "");
  VOX_ASSERT_OK(keyless);
  VOX_ASSERT_OK(Leave(*a.node, *keyless));
  {
    auto conn = a.store.db().Acquire();
    VOX_ASSERT_OK((*conn)->Exec("DELETE FROM chat_keys WHERE chat_id = ?", {*keyless}));
  }
  ASSERT_FALSE(a.node->keys().MetaKey(*keyless).has_value());
  VOX_ASSERT_OK(SetMute(*a.node, *erased, 5));
  ASSERT_EQ(a.store->GetConfig(ownMuteKey(*erased)).value().value_or(""), "5");
  VOX_ASSERT_OK(Leave(*a.node, *erased));
  VOX_ASSERT_OK(PurgeChat(*a.node, *erased));
  EXPECT_EQ(a.store->GetConfig(ownMuteKey(*erased)).value().value_or(""), "");

  HotKeyRotation out;
  VOX_ASSERT_OK(a.node->hotRotation().RotateHotKey(out));
  EXPECT_EQ(out.Published, std::vector<std::string>{*kept});
  EXPECT_EQ(out.Unreached, (std::vector<std::string>{*keyless, *erased}));
}

// Every chat erased is noted, the newest kept within the bound, none
// twice.
TEST(HotKeyRotation, TheErasedChatsKeptAreBounded) {
  device a(identity::Generate("a").value(), std::make_shared<sharedHotKeys>());
  const size_t total = kMaxErasedChatsKept + 44;
  for (size_t i = 0; i < total; ++i) NoteChatErased(*a.node, "p:erased:" + std::to_string(i));
  std::vector<std::string> noted = ErasedChats(a.store.store());
  ASSERT_EQ(noted.size(), kMaxErasedChatsKept);
  EXPECT_EQ(noted.front(), "p:erased:44");
  EXPECT_EQ(noted.back(), "p:erased:" + std::to_string(total - 1));
  NoteChatErased(*a.node, "p:erased:100");
  noted = ErasedChats(a.store.store());
  EXPECT_EQ(noted.size(), kMaxErasedChatsKept);
  EXPECT_EQ(noted.back(), "p:erased:100");
  EXPECT_EQ(std::count(noted.begin(), noted.end(), "p:erased:100"), 1);
  EXPECT_EQ(ErasedChatsNotHeld(*a.node).size(), kMaxErasedChatsKept);
}

// A member back from its own leave takes no new seat: the token it joined
// by is judged as when it first sat down by it, so its inviter's rotation
// since does not shut it out, nor the creator from her own chat. A new
// seat by a link made before the rotation stays refused; a node that
// already knows of the rotation says so when asked to join by such a link,
// and stores nothing.
TEST(HotKeyRotation, AReturnByATokenOfAKeyGivenUpSinceComesBackToTheSeat) {
  auto hub = std::make_shared<LoopbackHub>();
  const identity::Identity id = identity::Generate("a").value();
  device a(id, std::make_shared<sharedHotKeys>());
  chatNode b{"B"}, c{"C"};
  auto nets = attachAll(*hub, {a.node.get(), b.node.get(), c.node.get()});
  auto chat = createChat(*a.node, "default", "g", "", "group", "basic", "open", "");
  VOX_ASSERT_OK(chat);
  auto other = createChat(*a.node, "default", "other", "", "group", "basic", "open", "");
  VOX_ASSERT_OK(other);
  auto oldLink = CreateInvite(*a.node, *chat, "https://vox.example", KeySharingGrant{"invite", true});
  VOX_ASSERT_OK(oldLink);
  VOX_ASSERT_OK(JoinByInvite(*b, *oldLink));
  auto seated = [&](sqlitestore::testing::TempStore& st, const std::string& did) {
    auto s = st->GetIntroduction(*chat, did);
    return s.ok() && s->has_value() && (*s)->IsActive;
  };
  ASSERT_TRUE(eventually([&] { return seated(a.store, b.self.did()) && seated(b.store, id.DID); }));
  HotKeyRotation out;
  VOX_ASSERT_OK(a.node->hotRotation().RotateHotKey(out));
  const std::string newest = a.current();
  ASSERT_TRUE(eventually([&] {
    auto s = b.store->GetIntroduction(*chat, id.DID).value();
    return s && s->HotPub == newest && hotPubGivenUpAt(b.store.store(), id.DID, id.HotKey.PublicSPKIB64);
  }));

  struct leaver {
    const char* name;
    Node& node;
    std::string did;
  };
  for (const leaver& l : {leaver{"a member by the old link", *b, b.self.did()},
                          leaver{"the creator", *a.node, id.DID}}) {
    SCOPED_TRACE(l.name);
    VOX_ASSERT_OK(Leave(l.node, *chat));
    ASSERT_TRUE(eventually([&] { return !seated(a.store, l.did) && !seated(b.store, l.did); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    VOX_ASSERT_OK(ReturnCheck(l.node, *chat));
    VOX_ASSERT_OK(Return(l.node, *chat));
    EXPECT_EQ(l.node.Participation(*chat), "member");
    for (auto* st : {&a.store, &b.store}) {
      EXPECT_TRUE(eventually([&] { return seated(*st, l.did); }));
    }
  }
  // Still seated once every "K" and follow-up has gone round.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(seated(b.store, b.self.did()));
  EXPECT_TRUE(seated(a.store, b.self.did()));

  // C learns of the rotation in another chat, then is handed the old link.
  VOX_ASSERT_OK(joinThroughLink(*c, *a.node, *other));
  ASSERT_TRUE(eventually(
      [&] { return hotPubGivenUpAt(c.store.store(), id.DID, id.HotKey.PublicSPKIB64).has_value(); }));
  auto refused = JoinByInvite(*c, *oldLink);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(Is(refused.error(), ErrInviteKeyGivenUp)) << refused.error().text();
  EXPECT_FALSE(c.store->GetChat(*chat).value().has_value());
  EXPECT_FALSE(seated(a.store, c.self.did()));
}

// A "CK" built for a chat by hand: ke carries meta and content material of
// version, the content sealed under sealedUnder; signed with the key pair
// given, dated ts (0: now), wrapped for every member.
std::string handMadeCK(Node& by, const std::string& chat, const std::string& did,
                       const identity::KeyPair& signer, int64_t ts, int64_t version,
                       const std::string& meta, const std::string& content,
                       const std::string& sealedUnder) {
  json::Value ke = json::Value::MakeObject();
  ke.Set("nm", epochExport(chat, meta, version, "meta").value());
  ke.Set("nc", crypto::EncryptAESGCM(epochExport(chat, content, version, "content").value(),
                                     sealedUnder)
                   .value());
  json::Value ck = json::Value::MakeObject();
  ck.Set("T", "CK");
  ck.Set("S", did);
  ck.Set("nv", version);
  ck.Set("ke", json::Marshal(ke).value());
  auto args = by.envelopeArgs(chat, std::move(ck), ts);
  EXPECT_TRUE(args.ok()) << args.error().text();
  if (!args.ok()) return "";
  args->HotPriv = signer.PrivatePKCS8B64;
  args->HotPub = signer.PublicSPKIB64;
  auto to = by.recipientsFor(chat);
  EXPECT_TRUE(to.ok());
  if (to.ok()) args->Recipients = *to;
  args->ContentKey.clear();
  auto built = protocol::BuildEnvelope(std::move(*args));
  EXPECT_TRUE(built.ok()) << built.error().text();
  return built.ok() ? protocol::MarshalEnvelope(*built) : "";
}

// The thief of the account's old key, its clock set back, makes a "CK" a
// few seconds after the rotation, dated before it and with an honest
// looking version. It reaches every node within the time an honest "CK"
// of the old key may still be on its way, and is taken: its epoch opens
// what was sealed under it, but no node seals under it, puts it in an
// invite link or hands it to a member that asks, and an honest rotation
// after it links back to the honest epoch.
TEST(HotKeyRotation, ABackdatedCKOfAGivenUpKeyWithinTheGraceOnlyReads) {
  auto hub = std::make_shared<LoopbackHub>();
  const identity::Identity id = identity::Generate("a").value();
  device a(id, std::make_shared<sharedHotKeys>());
  chatNode b{"B"}, c{"C"};
  auto nets = attachAll(*hub, {a.node.get(), b.node.get(), c.node.get()});
  auto chat = createChat(*a.node, "default", "g", "", "group", "basic", "open", "");
  VOX_ASSERT_OK(chat);
  for (chatNode* m : {&b, &c}) VOX_ASSERT_OK(joinThroughLink(**m, *a.node, *chat));
  auto active = [&](Node& on, const std::string& did) {
    auto s = on.store()->GetIntroduction(*chat, did);
    return s.ok() && s->has_value() && (*s)->IsActive;
  };
  ASSERT_TRUE(eventually([&] {
    for (Node* on : {a.node.get(), b.node.get(), c.node.get()}) {
      if (!active(*on, b.self.did()) || !active(*on, c.self.did())) return false;
    }
    return true;
  }));
  const std::string firstMeta = b.node->keys().MetaKey(*chat).value_or("");
  ASSERT_FALSE(firstMeta.empty());

  const identity::KeyPair k1 = id.HotKey;
  const int64_t backdated = a.node->nowMS() * 1000 - 40'000'000;
  HotKeyRotation out;
  VOX_ASSERT_OK(a.node->hotRotation().RotateHotKey(out));
  ASSERT_TRUE(eventually([&] {
    return b.node->keys().GivenUpAt(id.DID, k1.PublicSPKIB64).has_value() &&
           c.node->keys().GivenUpAt(id.DID, k1.PublicSPKIB64).has_value();
  }));
  // The person's node pays for its new key with an epoch of its own, under
  // the new key, before the thief moves: that epoch is the honest one.
  ASSERT_TRUE(eventually([&] {
    const auto meta = a.node->keys().MetaKey(*chat);
    return KeyRotationState(*a.node, *chat) == kRotated && meta && *meta != firstMeta &&
           b.node->keys().MetaKey(*chat) == meta && c.node->keys().MetaKey(*chat) == meta;
  }));
  const std::string honestMeta = b.node->keys().MetaKey(*chat).value_or("");
  const std::string honestContent = b.node->keys().ContentKey(*chat).value_or("");
  ASSERT_FALSE(honestMeta.empty() || honestContent.empty());
  const int64_t honestVersion = CurrentKeyVersion(*b.node, *chat).value();

  // The thief names a version past the honest one: only its being the
  // given-up key's keeps it from sealing.
  const std::string thiefMeta = crypto::GenerateAES256Key().value();
  const std::string thiefContent = crypto::GenerateAES256Key().value();
  const std::string thiefCK = handMadeCK(*a.node, *chat, id.DID, k1, backdated, honestVersion + 1,
                                         thiefMeta, thiefContent, honestContent);
  ASSERT_FALSE(thiefCK.empty());
  auto holds = [&](Node& on, const std::string& raw) {
    auto recs = on.store()->ListChatKeys(*chat, "meta");
    return recs.ok() && std::any_of(recs->begin(), recs->end(), [&](const storage::ChatKey& rec) {
             return keyFingerprint(rec.JWK) == fingerprintRaw(raw);
           });
  };
  for (Node* n : {a.node.get(), b.node.get(), c.node.get()}) (void)n->Receive(thiefCK);
  // Taken within the grace on every node: its material is held.
  ASSERT_TRUE(eventually([&] {
    return holds(*a.node, thiefMeta) && holds(*b.node, thiefMeta) && holds(*c.node, thiefMeta);
  }));
  EXPECT_EQ(refusedOf(b.store, *chat, "CK", id.DID), 0);

  for (Node* n : {a.node.get(), b.node.get(), c.node.get()}) {
    SCOPED_TRACE(n == a.node.get() ? "the person's node" : "a member");
    EXPECT_EQ(n->keys().MetaKey(*chat).value_or(""), honestMeta);
    EXPECT_EQ(n->keys().ContentKey(*chat).value_or(""), honestContent);
    auto link = InviteParts(*n, *chat, KeySharingGrant{"invite", true});
    VOX_ASSERT_OK(link);
    EXPECT_EQ(parseGivenEpoch(link->MetaKey).value().raw, honestMeta);
    EXPECT_EQ(parseGivenEpoch(link->ContentKey).value().raw, honestContent);
  }
  for (chatNode* m : {&b, &c}) {
    m->mailbox->keepSealed = true;
    const knock::ChatKeyAsk ask = knock::BuildChatKeyAsk(*chat, {}, {}, "mb-asker");
    m->node->keyExchange().handleChatKeyAsk(a.node->DID(), json::Marshal(ask.ToJSON()).value());
    const auto gives = m->mailbox->sealed();
    ASSERT_FALSE(gives.empty());
    for (const auto& g : gives) {
      auto give = knock::ParseChatKeyGive(json::Marshal(g.content).value());
      VOX_ASSERT_OK(give);
      EXPECT_EQ(parseGivenEpoch(give->Meta).value().raw, honestMeta);
    }
  }
  // An honest rotation after it links back to the honest epoch.
  VOX_ASSERT_OK(RotateChatKey(*b.node, *chat, ""));
  auto rotated = protocol::UnmarshalEnvelope(sentOf(b.store, *chat, "CK"));
  VOX_ASSERT_OK(rotated);
  auto back = crypto::DecryptAESGCM(rotated->PM, b.node->keys().MetaKey(*chat).value_or(""));
  VOX_ASSERT_OK(back);
  EXPECT_EQ(parseGivenEpoch(*back).value().raw, honestMeta);
}

// A member (no stolen key) names a version far past its envelope's time,
// so that its epoch would stay the newest past every honest rotation: the
// "CK" is refused, its material never seals, and honest rotations after it
// become current on every node. One that leads by no more than an honest
// rotation may is taken.
TEST(HotKeyRotation, ACKWhoseVersionRunsFarAheadOfItsTimeIsRefused) {
  struct row {
    const char* name;
    int64_t leadMS;
    bool refused;
  } rows[] = {
      {"a year ahead", int64_t{365} * 86'400'000, true},
      {"half a day ahead", 12 * 3'600'000, true},
      {"eleven minutes ahead", 11 * 60'000, true},
      {"nine minutes ahead", 9 * 60'000, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    chatNode a{"A"}, b{"B"}, m{"M"};
    auto hub = std::make_shared<LoopbackHub>();
    auto nets = attachAll(*hub, {a.node.get(), b.node.get(), m.node.get()});
    auto chat = createChat(*a, "default", "g", "", "group", "basic", "open", "");
    VOX_ASSERT_OK(chat);
    for (chatNode* j : {&b, &m}) VOX_ASSERT_OK(joinThroughLink(**j, *a, *chat));
    auto active = [&](Node& on, const std::string& did) {
      auto s = on.store()->GetIntroduction(*chat, did);
      return s.ok() && s->has_value() && (*s)->IsActive;
    };
    ASSERT_TRUE(eventually([&] {
      return active(*a, m.self.did()) && active(*b, m.self.did()) && active(*b, a.self.did()) &&
             active(*m, a.self.did()) && active(*m, b.self.did());
    }));
    const std::string honestContent = b.node->keys().ContentKey(*chat).value_or("");
    ASSERT_FALSE(honestContent.empty());
    const std::string hostileMeta = crypto::GenerateAES256Key().value();
    const std::string hostileContent = crypto::GenerateAES256Key().value();
    const int64_t now = m.node->nowMS();
    const identity::KeyPair mk{m.self.hotPriv(), m.self.hotPub()};
    const std::string ck = handMadeCK(*m, *chat, m.self.did(), mk, now * 1000, now + r.leadMS,
                                      hostileMeta, hostileContent, honestContent);
    ASSERT_FALSE(ck.empty());
    for (chatNode* n : {&a, &b}) (void)n->node->Receive(ck);
    ASSERT_TRUE(eventually([&] {
      return refusedOf(b.store, *chat, "CK", m.self.did()) == (r.refused ? 1 : 0) &&
             (r.refused || b.node->keys().MetaKey(*chat) == hostileMeta);
    })) << refusedOf(b.store, *chat, "CK", m.self.did());
    if (!r.refused) continue;
    EXPECT_NE(b.node->keys().MetaKey(*chat).value_or(""), hostileMeta);
    VOX_ASSERT_OK(RotateChatKey(*a, *chat, ""));
    const std::string rotatedMeta = a.node->keys().MetaKey(*chat).value_or("");
    EXPECT_TRUE(eventually([&] { return b.node->keys().MetaKey(*chat) == rotatedMeta; }));
  }
}

// The thief's "CK" reaching a node that knows of the rotation by a
// member's history answer, through either history road, is refused as
// on the live road, and has what it named withdrawn as there: dated after
// the rotation, or dated before it and arriving past the grace.
TEST(HotKeyRotation, ACKOfAGivenUpKeyRefusedByHistoryWithdrawsWhatItNamed) {
  struct row {
    const char* name;
    bool backdated;
    bool group;
  } rows[] = {
      {"dated after the rotation, a group", false, true},
      {"dated after the rotation, one envelope", false, false},
      {"backdated, past the grace, a group", true, true},
      {"backdated, past the grace, one envelope", true, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    auto hub = std::make_shared<LoopbackHub>();
    const identity::Identity id = identity::Generate("a").value();
    device a(id, std::make_shared<sharedHotKeys>());
    leadClock bClock;
    chatNode b{"B", false};
    b.nowMS = bClock.fn();
    b.start();
    auto nets = attachAll(*hub, {a.node.get(), b.node.get()});
    auto chat = chatJoinedBy(*a.node, *b);
    VOX_ASSERT_OK(chat);
    ASSERT_TRUE(eventually([&] {
      auto s = a.node->store()->GetIntroduction(*chat, b.self.did());
      return s.ok() && s->has_value() && (*s)->IsActive;
    }));
    const std::string firstMeta = b.node->keys().MetaKey(*chat).value_or("");
    ASSERT_FALSE(firstMeta.empty());
    const identity::KeyPair k1 = id.HotKey;
    HotKeyRotation out;
    VOX_ASSERT_OK(a.node->hotRotation().RotateHotKey(out));
    ASSERT_TRUE(eventually([&] { return givenUpRecord(b.store.store(), id.DID, k1.PublicSPKIB64).has_value(); }));
    // The person's node pays for its new key with an epoch of its own; the
    // thief seals under it, as B holds it by then.
    ASSERT_TRUE(eventually([&] {
      const auto meta = a.node->keys().MetaKey(*chat);
      return KeyRotationState(*a.node, *chat) == kRotated && meta && *meta != firstMeta &&
             b.node->keys().MetaKey(*chat) == meta;
    }));
    const std::string honestContent = b.node->keys().ContentKey(*chat).value_or("");
    ASSERT_FALSE(honestContent.empty());
    const int64_t honestVersion = CurrentKeyVersion(*b.node, *chat).value();
    const int64_t at = givenUpRecord(b.store.store(), id.DID, k1.PublicSPKIB64)->At;
    int64_t ts = 0;
    if (r.backdated) {
      ts = at - 1000;
      bClock.leadMS = 11 * 60'000;
    }
    const std::string thiefMeta = crypto::GenerateAES256Key().value();
    const std::string thiefContent = crypto::GenerateAES256Key().value();
    // Past the honest epoch, so that only the refusal keeps it from sealing.
    const int64_t version = std::max((ts != 0 ? ts : at) / 1000, honestVersion + 1);
    const std::string thiefCK =
        handMadeCK(*a.node, *chat, id.DID, k1, ts, version, thiefMeta, thiefContent, honestContent);
    ASSERT_FALSE(thiefCK.empty());
    if (r.group) {
      (void)dynamic_cast<GroupIngester&>(b.node->syncPeer()).IngestGroup(*chat, {{thiefCK, "CK"}});
    } else {
      (void)b.node->syncPeer().Ingest(*chat, thiefCK, "CK");
    }
    const std::string metaID = epochRecordID(*chat, "meta", version, fingerprintRaw(thiefMeta));
    EXPECT_TRUE(eventually([&] {
      return b.cfg(withdrawnEpochsKey(*chat)).find(metaID) != std::string::npos;
    })) << b.cfg(withdrawnEpochsKey(*chat));
    // A member handing it on in good faith is not taken.
    const knock::ChatKeyGive give = knock::BuildChatKeyGive(
        *chat, epochExport(*chat, thiefMeta, version, "meta").value(),
        epochExport(*chat, thiefContent, version, "content").value());
    b.node->keyExchange().handleChatKeyGive(a.node->DID(), json::Marshal(give.ToJSON()).value());
    EXPECT_NE(b.node->keys().MetaKey(*chat).value_or(""), thiefMeta);
  }
}

// The thief's "CK", sealed under an epoch the node does not hold yet,
// comes by a history answer and is logged unread; once the epoch arrives
// it opens, is refused for the given-up key, and has what it named
// withdrawn, as when it opened at once.
TEST(HotKeyRotation, AGivenUpKeyCKThatOpensOnlyLaterIsRefusedAndWithdrawn) {
  auto hub = std::make_shared<LoopbackHub>();
  const identity::Identity id = identity::Generate("a").value();
  device a(id, std::make_shared<sharedHotKeys>());
  chatNode b{"B"};
  auto nets = attachAll(*hub, {a.node.get(), b.node.get()});
  auto chat = chatJoinedBy(*a.node, *b);
  VOX_ASSERT_OK(chat);
  ASSERT_TRUE(eventually([&] {
    auto s = a.node->store()->GetIntroduction(*chat, b.self.did());
    return s.ok() && s->has_value() && (*s)->IsActive;
  }));
  const std::string firstMeta = b.node->keys().MetaKey(*chat).value_or("");
  const identity::KeyPair k1 = id.HotKey;
  HotKeyRotation out;
  VOX_ASSERT_OK(a.node->hotRotation().RotateHotKey(out));
  ASSERT_TRUE(eventually([&] {
    const auto meta = a.node->keys().MetaKey(*chat);
    return givenUpRecord(b.store.store(), id.DID, k1.PublicSPKIB64).has_value() &&
           KeyRotationState(*a.node, *chat) == kRotated && meta && *meta != firstMeta &&
           b.node->keys().MetaKey(*chat) == meta;
  }));
  const std::string heldContent = a.node->keys().ContentKey(*chat).value_or("");

  // A's next epoch is held back from B.
  std::mutex mu;
  std::vector<std::string> held;
  hub->SetFilter([&](const protocol::Envelope& env, const LoopbackNetwork*, const LoopbackNetwork* to) {
    if (to != nets[1].get()) return 1;
    std::lock_guard lk(mu);
    held.push_back(protocol::MarshalEnvelope(env));
    return 0;
  });
  VOX_ASSERT_OK(RotateChatKey(*a.node, *chat, ""));
  const int64_t version = CurrentKeyVersion(*a.node, *chat).value() + 1;
  const std::string thiefMeta = crypto::GenerateAES256Key().value();
  const std::string thiefContent = crypto::GenerateAES256Key().value();
  const std::string thiefCK = handMadeCK(*a.node, *chat, id.DID, k1, 0, version, thiefMeta,
                                         thiefContent, a.node->keys().ContentKey(*chat).value_or(""));
  ASSERT_FALSE(thiefCK.empty());
  ASSERT_NE(heldContent, a.node->keys().ContentKey(*chat).value_or(""));
  (void)dynamic_cast<GroupIngester&>(b.node->syncPeer()).IngestGroup(*chat, {{thiefCK, "CK"}});
  const std::string metaID = epochRecordID(*chat, "meta", version, fingerprintRaw(thiefMeta));
  EXPECT_EQ(b.cfg(withdrawnEpochsKey(*chat)).find(metaID), std::string::npos);

  hub->SetFilter(nullptr);
  std::vector<std::string> late;
  {
    std::lock_guard lk(mu);
    late.swap(held);
  }
  for (const auto& raw : late) (void)b.node->Receive(raw);
  ASSERT_TRUE(eventually([&] { return b.node->keys().MetaKey(*chat) == a.node->keys().MetaKey(*chat); }));
  EXPECT_TRUE(eventually([&] {
    return b.cfg(withdrawnEpochsKey(*chat)).find(metaID) != std::string::npos;
  })) << b.cfg(withdrawnEpochsKey(*chat));
  EXPECT_TRUE(eventually([&] { return refusedOf(b.store, *chat, "CK", id.DID) >= 1; }));
}

// A member whose clock runs half an hour ahead rotates the chat key: its
// version is its own time. A member with a true clock rotating after it
// names one step past that version, and dates its envelope so that the
// version leads it by no more than members take: every node takes it.
TEST(HotKeyRotation, AnHonestRotationPastAnEpochAheadOfTheClockIsTaken) {
  auto hub = std::make_shared<LoopbackHub>();
  leadClock aheadClock;
  aheadClock.leadMS = 30 * 60'000;
  chatNode a{"A"}, b{"B"}, ahead{"Ahead", false};
  ahead.nowMS = aheadClock.fn();
  ahead.start();
  auto nets = attachAll(*hub, {a.node.get(), b.node.get(), ahead.node.get()});
  auto chat = createChat(*a, "default", "g", "", "group", "basic", "open", "");
  VOX_ASSERT_OK(chat);
  for (chatNode* j : {&b, &ahead}) VOX_ASSERT_OK(joinThroughLink(**j, *a, *chat));
  auto active = [&](Node& on, const std::string& did) {
    auto s = on.store()->GetIntroduction(*chat, did);
    return s.ok() && s->has_value() && (*s)->IsActive;
  };
  ASSERT_TRUE(eventually([&] {
    for (chatNode* on : {&a, &b, &ahead}) {
      for (chatNode* who : {&a, &b, &ahead}) {
        if (!active(**on, who->self.did())) return false;
      }
    }
    return true;
  }));
  VOX_ASSERT_OK(RotateChatKey(*ahead, *chat, ""));
  const std::string aheadMeta = ahead.node->keys().MetaKey(*chat).value_or("");
  ASSERT_TRUE(eventually([&] {
    return a.node->keys().MetaKey(*chat) == aheadMeta && b.node->keys().MetaKey(*chat) == aheadMeta;
  }));
  VOX_ASSERT_OK(RotateChatKey(*a, *chat, ""));
  const std::string rotatedMeta = a.node->keys().MetaKey(*chat).value_or("");
  ASSERT_NE(rotatedMeta, aheadMeta);
  EXPECT_TRUE(eventually([&] {
    return b.node->keys().MetaKey(*chat) == rotatedMeta &&
           ahead.node->keys().MetaKey(*chat) == rotatedMeta;
  })) << "refused by B: " << refusedOf(b.store, *chat, "CK", a.self.did());
  EXPECT_EQ(refusedOf(b.store, *chat, "CK", a.self.did()), 0);
}

// Leaves the chats in hidden out of the chat list: a rotation listing the
// chats then reaches only the others, as one the process running it was
// killed in while it sent its "K" chat by chat.
class cutList final : public storage::ForwardingStore {
 public:
  using ForwardingStore::ForwardingStore;
  Result<std::vector<storage::Chat>> ListChats() override {
    auto all = ForwardingStore::ListChats();
    if (!all.ok()) return all;
    std::lock_guard lk(mu);
    std::erase_if(*all, [&](const storage::Chat& c) { return hidden.contains(c.ID); });
    return all;
  }
  std::mutex mu;
  std::set<std::string> hidden;
};

// A device of the account over a store that outlives its node: start()
// again is the restart of the program with the identity it had written.
struct restartable {
  std::shared_ptr<sharedHotKeys> shared = std::make_shared<sharedHotKeys>();
  sqlitestore::testing::TempStore store;
  cutList list{&store.store()};
  std::unique_ptr<Node> node;
  std::mutex sinkMu;
  std::vector<identity::Identity> persisted;
  std::vector<std::shared_ptr<LoopbackNetwork>> nets;

  restartable() { EXPECT_TRUE(store->SetConfig("storage:chat", kStorage).ok()); }
  ~restartable() { stop(); }
  // On the hub before the identity sink starts the first follow pass, as
  // the program is on its relay.
  void start(const identity::Identity& id, LoopbackHub& hub) {
    if (!create(id)) return;
    online(hub);
    setSink();
  }
  // The program started while its relay is not reached yet.
  void startOffline(const identity::Identity& id) {
    if (create(id)) setSink();
  }
  bool create(const identity::Identity& id) {
    NodeParts parts = kitNodeParts();
    parts.ports.collections = std::make_shared<hotKeyAccount>(shared);
    auto n = Node::New(id, &list, std::move(parts));
    EXPECT_TRUE(n.ok()) << n.error().text();
    if (!n.ok()) return false;
    node = std::move(n).value();
    return true;
  }
  void online(LoopbackHub& hub) {
    nets.push_back(hub.Join());
    node->AttachTransport(nets.back());
    nets.back()->Authorise();
  }
  void setSink() {
    node->hotRotation().SetIdentitySink([this](identity::Identity written) {
      std::lock_guard lk(sinkMu);
      persisted.push_back(std::move(written));
      return Error{};
    });
  }
  void stop() {
    if (node) node->Close();
    node.reset();
  }
  std::string current() { return node->hotKey().second; }
};

std::string seatKeyOf(storage::Store& st, const std::string& chat, const std::string& did) {
  auto s = st.GetIntroduction(chat, did);
  return s.ok() && s->has_value() ? (*s)->HotPub : std::string();
}

// A rotation killed while it sends its "K" chat by chat: the chats it
// reached moved to the new key, the others still name the old one, for
// the node and for the member who sits in both. After the restart the
// node follows the chats that moved and sends the "K" the others missed,
// signed with their seats' key: every chat ends on one key, on both
// nodes, and the next rotation goes through everywhere. Once finished,
// a pass sends nothing more. A seat a member changed in between from a
// "J" of the key given up (the member had seen no "K" of the person yet)
// is stated anew where the "K" went late, as the rotation states it
// everywhere.
TEST(HotKeyRotation, ARotationKilledBetweenItsChatsIsFinishedAfterARestart) {
  auto hub = std::make_shared<LoopbackHub>();
  const identity::Identity id = identity::Generate("a").value();
  restartable a;
  a.start(id, *hub);
  ASSERT_TRUE(a.node);
  chatNode b{"B"};
  auto nets = attachAll(*hub, {b.node.get()});
  auto reached = chatJoinedBy(*a.node, *b);
  VOX_ASSERT_OK(reached);
  auto missed = chatJoinedBy(*a.node, *b);
  VOX_ASSERT_OK(missed);
  const std::string k0 = id.HotKey.PublicSPKIB64;
  auto everywhere = [&](const std::string& key) {
    for (const auto& chat : {*reached, *missed}) {
      if (seatKeyOf(a.store.store(), chat, id.DID) != key) return false;
      if (seatKeyOf(b.store.store(), chat, id.DID) != key) return false;
    }
    return true;
  };
  ASSERT_TRUE(eventually([&] { return everywhere(k0); }));

  {
    std::lock_guard lk(a.list.mu);
    a.list.hidden = {*missed};
  }
  HotKeyRotation cut;
  VOX_ASSERT_OK(a.node->hotRotation().RotateHotKey(cut));
  ASSERT_EQ(cut.Published, std::vector<std::string>{*reached});
  const std::string k1 = a.current();
  ASSERT_TRUE(eventually([&] {
    return seatKeyOf(b.store.store(), *reached, id.DID) == k1 &&
           seatKeyOf(b.store.store(), *missed, id.DID) == k0;
  }));
  // What the killed program had written: the new key beside the old,
  // the old one still current.
  identity::Identity written;
  {
    std::lock_guard lk(a.sinkMu);
    for (const auto& p : a.persisted) {
      if (p.HotKey.PublicSPKIB64 == k0 && p.KnowsHotKey(k1)) {
        written = p;
        break;
      }
    }
  }
  ASSERT_TRUE(written.KnowsHotKey(k1));

  a.stop();
  // B stands in for a member of the missed chat alone, which took the
  // thief's "J" there (B saw the "K" elsewhere and would refuse it).
  const storage::Introduction own = b.store->GetIntroduction(*reached, id.DID).value().value();
  {
    storage::Introduction s = b.store->GetIntroduction(*missed, id.DID).value().value();
    s.Name = "Вор";
    VOX_ASSERT_OK(b.store->UpsertIntroduction(s));
  }
  {
    std::lock_guard lk(a.list.mu);
    a.list.hidden.clear();
  }
  a.start(written, *hub);
  ASSERT_TRUE(a.node);
  EXPECT_TRUE(eventually([&] { return a.current() == k1 && everywhere(k1); }))
      << "missed chat: " << (seatKeyOf(a.store.store(), *missed, id.DID) == k0 ? "old" : "other")
      << " on A, " << (seatKeyOf(b.store.store(), *missed, id.DID) == k0 ? "old" : "other")
      << " on B";
  EXPECT_TRUE(eventually([&] {
    auto s = b.store->GetIntroduction(*missed, id.DID).value();
    return s && s->Name == own.Name;
  })) << "the thief's name stands on B";

  HotKeyRotation next;
  VOX_ASSERT_OK(a.node->hotRotation().RotateHotKey(next));
  EXPECT_TRUE(next.Refused.empty()) << next.Refused.size();
  EXPECT_EQ(next.Published.size(), 2u);
  const std::string k2 = a.current();
  EXPECT_TRUE(eventually([&] { return everywhere(k2); }));
  a.node->hotRotation().TEST_followPass();
  EXPECT_EQ(a.node->hotRotation().finishCutRotations(), 0);
}

// The "K" of a rotation from the node's current key to next, built as the
// rotation builds it and logged as sent, but neither applied nor sent:
// what a program killed right after logging it left in its log. The
// identity it had written holds next beside the current key, or, with
// switched, already as current.
struct killedRotation {
  storage::RawEnvelope logged;
  identity::Identity written;
  std::string next;  // the key the "K" moves to
};

killedRotation rotationKilledAfterItsK(Node& n, const std::string& chat, bool switched) {
  const identity::Identity id = n.IdentitySnapshot();
  const crypto::P256KeyPair next = crypto::GenerateP256KeyPair().value();
  json::Value f = rotation(id, id.HotKey, identity::KeyPair{next.priv, next.pub});
  auto k = protocol::BuildEnvelope(n.envelopeArgs(chat, std::move(f), 0).value()).value();
  killedRotation out;
  out.logged = {k.ID, chat, k.TS, protocol::MarshalEnvelope(k), "sent", "K", id.DID, 0};
  out.written = id;
  out.next = next.pub;
  EXPECT_TRUE(out.written.AdoptHotKey(next.priv, next.pub).ok());
  if (switched) out.written.SwitchHotKey(next.pub);
  return out;
}

// A's node started on the hub, in a chat of its own that B joined, its
// seat on B naming A's key.
struct seatedOnB {
  std::shared_ptr<LoopbackHub> hub = std::make_shared<LoopbackHub>();
  const identity::Identity id = identity::Generate("a").value();
  restartable a;
  chatNode b{"B"};
  std::vector<std::shared_ptr<LoopbackNetwork>> nets;
  std::string chat;

  // Answers whether the set-up held; a failure is reported.
  bool setUp() {
    a.start(id, *hub);
    if (!a.node) return false;
    nets = attachAll(*hub, {b.node.get()});
    auto c = chatJoinedBy(*a.node, *b);
    EXPECT_TRUE(c.ok()) << c.error().text();
    if (!c.ok()) return false;
    chat = *c;
    const bool seated = eventually(
        [&] { return seatKeyOf(b.store.store(), chat, id.DID) == id.HotKey.PublicSPKIB64; });
    EXPECT_TRUE(seated) << "A's seat never reached B";
    return seated;
  }
};

// Killed after its "K" went out and before its own "J" under the new key:
// a member took a "J" of the key given up meanwhile (a thief's, dated
// before the give-up). After the restart the node states its seat anew
// there, whether the kill came before or after the identity was written
// with the new key current.
TEST(HotKeyRotation, ARotationKilledBeforeItsRestatementStatesTheSeatAfterARestart) {
  for (const bool switched : {false, true}) {
    SCOPED_TRACE(switched ? "switched" : "new key beside the old");
    seatedOnB p;
    ASSERT_TRUE(p.setUp());
    auto& hub = p.hub;
    const identity::Identity& id = p.id;
    restartable& a = p.a;
    chatNode& b = p.b;
    const std::string& chat = p.chat;
    const std::string own = b.store->GetIntroduction(chat, id.DID).value().value().Name;

    const killedRotation cut = rotationKilledAfterItsK(*a.node, chat, switched);
    a.stop();
    VOX_ASSERT_OK(a.store->SaveRawEnvelope(cut.logged));
    {
      storage::Introduction s = b.store->GetIntroduction(chat, id.DID).value().value();
      s.Name = "Вор";
      VOX_ASSERT_OK(b.store->UpsertIntroduction(s));
    }
    (void)b.node->Receive(cut.logged.JSON);
    const std::string& next = cut.next;
    ASSERT_TRUE(eventually([&] { return seatKeyOf(b.store.store(), chat, id.DID) == next; }));

    a.start(cut.written, *hub);
    ASSERT_TRUE(a.node);
    EXPECT_TRUE(eventually([&] { return a.current() == next; }));
    EXPECT_TRUE(eventually([&] {
      auto s = b.store->GetIntroduction(chat, id.DID).value();
      return s && s->Name == own && s->HotPub == next;
    })) << "the thief's name stands on B";
  }
}

// A program killed between logging its rotation's "K" and applying it
// starts with the seat and the identity naming the key the "K" gives up.
// What it signs at start (its own "J" as a mailbox re-announce or a
// channel seat's claim sends it, a message the person sends at once) goes
// out under the key the members took the "K" for, not the one it gave up.
TEST(HotKeyRotation, NothingSignedAtStartUsesTheKeyTheOwnLoggedKGivesUp) {
  seatedOnB p;
  ASSERT_TRUE(p.setUp());
  auto& hub = p.hub;
  const identity::Identity& id = p.id;
  restartable& a = p.a;
  chatNode& b = p.b;
  const std::string& chat = p.chat;

  killedRotation cut = rotationKilledAfterItsK(*a.node, chat, false);
  const std::string next = cut.next;
  a.stop();
  VOX_ASSERT_OK(a.store->SaveRawEnvelope(cut.logged));
  (void)b.node->Receive(cut.logged.JSON);
  ASSERT_TRUE(eventually([&] { return seatKeyOf(b.store.store(), chat, id.DID) == next; }));

  cut.written.Name = "Анна";
  a.startOffline(cut.written);
  ASSERT_TRUE(a.node);
  VOX_ASSERT_OK(a.node->SendWith(chat, "сразу после запуска", "", "", ""));
  VOX_ASSERT_OK(AnnounceSelf(*a.node, chat));
  a.online(*hub);
  EXPECT_TRUE(eventually([&] {
    return messagesKept(b.store, chat, id.DID) == std::pair<int64_t, int64_t>{1, 1};
  })) << "the message: " << messagesKept(b.store, chat, id.DID).first << " kept on B";
  EXPECT_TRUE(eventually([&] {
    auto s = b.store->GetIntroduction(chat, id.DID).value();
    return s && s->Name == "Анна" && s->HotPub == next;
  })) << "the join did not apply on B";
  EXPECT_EQ(a.current(), next);
}

// The follow side of the same picture: a device whose seat in one chat
// carries the key another device of the account rotated to, while the
// "K" of another chat is still on its way (the seat there names the key
// given up). The device moves to the new key and sends no "K" of its own
// into that chat: the rotation, and its times, are the other device's.
TEST(HotKeyRotation, AFollowingDeviceLeavesTheMissingKToTheDeviceThatRotated) {
  auto id = identity::Generate("a").value();
  auto shared = std::make_shared<sharedHotKeys>();
  device a(id, shared);
  HotKeyRotation out;
  VOX_ASSERT_OK(a.node->hotRotation().RotateHotKey(out));
  const std::string k1 = a.current();

  device b(id, shared);
  auto waiting = createChat(*b.node, "default", "g", "", "group", "basic", "open", "");
  VOX_ASSERT_OK(waiting);
  ASSERT_EQ(seatKeyOf(b.store.store(), *waiting, id.DID), id.HotKey.PublicSPKIB64);
  // The other chat took the other device's "K": its seat names the new
  // key, and the old one is noted given up for it.
  storage::Chat row;
  row.ID = "p:c:moved";
  VOX_ASSERT_OK(b.store->UpsertChat(row));
  storage::Introduction in;
  in.ChatID = row.ID;
  in.DID = id.DID;
  in.HotPub = k1;
  in.IsActive = true;
  VOX_ASSERT_OK(b.store->UpsertIntroduction(in));
  const int64_t at = std::chrono::duration_cast<std::chrono::microseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  VOX_ASSERT_OK(Membership(&b.store.store(), &b.store.store()).saveKeyStampAt(row.ID, id.DID, at, true));
  VOX_ASSERT_OK(noteGivenUpHotPub(b.store.store(), id.DID, id.HotKey.PublicSPKIB64, at, at, k1));

  b.node->hotRotation().TEST_followPass();
  EXPECT_EQ(b.current(), k1);
  EXPECT_EQ(b.node->hotRotation().finishCutRotations(), 0);
  EXPECT_TRUE(b.store->ListRawEnvelopesOfTypes(*waiting, {"K"}).value().empty());
  EXPECT_EQ(seatKeyOf(b.store.store(), *waiting, id.DID), id.HotKey.PublicSPKIB64);
}

// A node moves to its seats' key while it starts, before the program
// hands it the identity sink (the "K" that moved them swept in from the
// log): the sink, once set, gets the identity the node moved to, or the
// next start would begin on the key given up again.
TEST(HotKeyRotation, AKeyFollowedBeforeTheSinkIsSetIsWrittenOnceItIs) {
  auto id = identity::Generate("a").value();
  auto shared = std::make_shared<sharedHotKeys>();
  device a(id, shared);
  HotKeyRotation out;
  VOX_ASSERT_OK(a.node->hotRotation().RotateHotKey(out));
  const std::string k1 = a.current();

  std::mutex mu;
  std::vector<identity::Identity> written;
  sqlitestore::testing::TempStore store;
  VOX_ASSERT_OK(store->SetConfig("storage:chat", kStorage));
  NodeParts parts = kitNodeParts();
  parts.ports.collections = std::make_shared<hotKeyAccount>(shared);
  auto n = Node::New(id, &store.store(), std::move(parts));
  VOX_ASSERT_OK(n);
  std::unique_ptr<Node> b = std::move(n).value();
  storage::Chat row;
  row.ID = "p:c:moved";
  VOX_ASSERT_OK(store->UpsertChat(row));
  storage::Introduction in;
  in.ChatID = row.ID;
  in.DID = id.DID;
  in.HotPub = k1;
  in.IsActive = true;
  VOX_ASSERT_OK(store->UpsertIntroduction(in));
  b->hotRotation().TEST_followPass();
  ASSERT_EQ(b->hotKey().second, k1);

  b->hotRotation().SetIdentitySink([&](identity::Identity i) {
    std::lock_guard lk(mu);
    written.push_back(std::move(i));
    return Error{};
  });
  {
    std::lock_guard lk(mu);
    ASSERT_FALSE(written.empty());
    EXPECT_EQ(written.back().HotKey.PublicSPKIB64, k1);
  }
  b->Close();
}

}  // namespace
}  // namespace vox::engine
