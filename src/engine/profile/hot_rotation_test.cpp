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
#include "engine/chatkeys/keysource.h"
#include "engine/chats/create.h"
#include "engine/chats/invites.h"
#include "engine/chats/join.h"
#include "engine/participation/participation.h"
#include "engine/participation/returning.h"
#include "engine/chats/testing_chats.h"
#include "engine/membership/membership.h"
#include "engine/membership/rebuild.h"
#include "engine/membership/rotation_debt.h"
#include "engine/profile/hot_rotation.h"
#include "engine/profile/own_seat.h"
#include "engine/history/reconciler.h"
#include "invite/token.h"

namespace vox::engine {
namespace VOX_FILE_LOCAL {

using namespace testing;

constexpr char kStorage[] = "p:account:store";

// The "hotkeys" collection both devices see.
struct sharedHotKeys {
  std::mutex mu;
  std::map<std::string, std::string> values;  // record key → state
  int writes = 0;
  bool failNew = false;  // refuse every record but the first one
};

class hotKeyAccount final : public CollectionsPort {
 public:
  explicit hotKeyAccount(std::shared_ptr<sharedHotKeys> shared) : shared_(std::move(shared)) {}
  Result<std::string> WriteState(const std::string& chat, const std::string&,
                                 const std::string& collection, const std::string& key,
                                 const json::Value&, const json::Value& fields) override {
    std::lock_guard lk(shared_->mu);
    if (chat != kStorage || collection != "hotkeys") return Errorf("не та коллекция");
    if (shared_->failNew && shared_->writes > 0) return Errorf("запись коллекции подстроенно не удалась");
    ++shared_->writes;
    shared_->values[key] = json::Marshal(fields).value();
    return "rec-" + key;
  }
  Result<std::vector<storage::CollectionValue>> CollectionValues(const std::string& chat,
                                                                 const std::string&,
                                                                 const std::string& name) override {
    std::lock_guard lk(shared_->mu);
    std::vector<storage::CollectionValue> out;
    if (chat != kStorage || name != "hotkeys") return out;
    for (const auto& [k, v] : shared_->values) {
      storage::CollectionValue cv;
      cv.Key = k;
      cv.State = v;
      out.push_back(cv);
    }
    return out;
  }

 private:
  std::shared_ptr<sharedHotKeys> shared_;
};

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

// After the creator moved to a new hot key, its link (signed with the old
// one) still seats a newcomer on every node, and both the creator and a
// member invited by it re-announce with their old tokens.
// A link the account signed before its rotation seats nobody after it (a
// holder of the stolen key could mint such links at will); a link made
// with the new key seats, and members already seated re-announce as ever.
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
  // The old link's joiner agrees: its own node holds no seat either.
  EXPECT_TRUE(eventually([&] { return !seated(c.store, c.self.did()); }));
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
  auto rotated = createChat(*a.node, "default", "g", "", "group", "basic", "open", "");
  VOX_ASSERT_OK(rotated);
  VOX_ASSERT_OK(joinThroughLink(*b, *a.node, *rotated));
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
    json::Value f = json::Value::MakeObject();
    f.Set("T", "J");
    f.Set("S", id.DID);
    f.Set("n", "Вор");
    f.Set("mb", "p:mailbox:thief");
    f.Set("mu", int64_t{4102444800000});
    f.Set("pk", k1.PublicSPKIB64);
    f.Set("cpk", id.ColdKey.PublicSPKIB64);
    f.Set("cps", crypto::SignP256(id.ColdKey.PrivatePKCS8B64,
                                  identity::DidOwnershipPayload(id.DID, k1.PublicSPKIB64))
                     .value());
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
  auto chat = createChat(*a.node, "default", "g", "", "group", "basic", "open", "");
  VOX_ASSERT_OK(chat);
  VOX_ASSERT_OK(joinThroughLink(*b, *a.node, *chat));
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
  EXPECT_FALSE(b.store->HasRawEnvelope(std::string(json::Parse(lateJoin).value().GetString("id"))).value());
  EXPECT_FALSE(seated(b.store, late.did()));

  // The same envelope by history, to a newcomer whose clock is as late:
  // it is the account's past there.
  cClock.leadMS = 11 * 60'000;
  auto& history = dynamic_cast<GroupIngester&>(c.node->syncPeer());
  VOX_EXPECT_OK(history.IngestGroup(*chat, {{lateJoin, ""}}));
  EXPECT_TRUE(eventually([&] { return seated(c.store, late.did()); }));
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
  auto chat = createChat(*a.node, "default", "g", "", "group", "basic", "open", "");
  VOX_ASSERT_OK(chat);
  VOX_ASSERT_OK(joinThroughLink(*b, *a.node, *chat));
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
  EXPECT_FALSE(b.store->HasRawEnvelope(std::string(json::Parse(toOther).value().GetString("id"))).value());
  EXPECT_EQ(rotationsKept(b.store, *chat), std::make_pair(int64_t{0}, int64_t{0}));

  (void)b.node->Receive(k(k2));
  EXPECT_TRUE(eventually([&] { return seatOn() == k2; }));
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
      auto env = protocol::BuildEnvelope(std::move(*args));
      EXPECT_TRUE(env.ok()) << env.error().text();
      return protocol::MarshalEnvelope(*env);
    };
    auto thiefJ = [&](const std::string& name) {
      json::Value f = json::Value::MakeObject();
      f.Set("T", "J");
      f.Set("S", id.DID);
      f.Set("n", name);
      f.Set("mb", "p:mailbox:thief");
      f.Set("mu", int64_t{4102444800000});
      f.Set("pk", k1.PublicSPKIB64);
      f.Set("cpk", id.ColdKey.PublicSPKIB64);
      f.Set("cps", crypto::SignP256(id.ColdKey.PrivatePKCS8B64,
                                    identity::DidOwnershipPayload(id.DID, k1.PublicSPKIB64))
                       .value());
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
      json::Value back = json::Value::MakeObject();
      back.Set("T", "K");
      back.Set("S", id.DID);
      back.Set("opk", k1.PublicSPKIB64);
      back.Set("npk", k1.PublicSPKIB64);
      back.Set("cpk", id.ColdKey.PublicSPKIB64);
      back.Set("rs", crypto::SignP256(id.ColdKey.PrivatePKCS8B64,
                                      identity::DidOwnershipPayload(id.DID, k1.PublicSPKIB64))
                         .value());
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
    // The removal's key debt went with the removal.
    EXPECT_EQ(b.cfg(rotationDueKey(*chat)), "");
    if (v.viaOtherChat) {
      (void)b.node->Receive(kHere);
      EXPECT_TRUE(eventually([&] { return viewOf(id.DID).key == newest; }));
      EXPECT_EQ(viewOf(id.DID).name, honest.name);
    }
  }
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
    auto chat = createChat(*a.node, "default", "g", "", "group", "basic", "open", "");
    VOX_ASSERT_OK(chat);
    VOX_ASSERT_OK(joinThroughLink(*b, *a.node, *chat));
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
    auto chat = createChat(*a.node, "default", "g", "", "group", "basic", "open", "");
    VOX_ASSERT_OK(chat);
    VOX_ASSERT_OK(joinThroughLink(*b, *a.node, *chat));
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
      json::Value f = json::Value::MakeObject();
      f.Set("T", "J");
      f.Set("S", id.DID);
      f.Set("n", name);
      f.Set("mb", mailbox);
      f.Set("pk", key.PublicSPKIB64);
      f.Set("cpk", id.ColdKey.PublicSPKIB64);
      f.Set("cps", crypto::SignP256(id.ColdKey.PrivatePKCS8B64,
                                    identity::DidOwnershipPayload(id.DID, key.PublicSPKIB64))
                       .value());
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

}  // namespace
}  // namespace vox::engine
