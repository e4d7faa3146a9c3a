/*
 * Checks chat creation from the pure helpers up to a whole node: the slug and the signed genesis
 * are compared field by field, then chats are created on a chatNode fixture and read back from its
 * store. Events may still be settling when a creation returns, so tests that depend on applied
 * state poll with eventually before asserting. Refusal tests also look at what was left behind:
 * the log, the fake account's recorded calls and what the transport sent. The last tests change
 * the mute time and the seat's key to exercise the republished join.
 */
#include "engine/chats/create.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/test_ok.h"
#include "crypto/crypto.h"
#include "engine/chats/testing_chats.h"
#include "engine/chores/titles.h"
#include "engine/core/publish.h"
#include "protocol/canonical.h"

namespace vox::engine {
namespace VOX_FILE_LOCAL {

using namespace testing;

// Nothing is trimmed or collapsed: the final "!" leaves a trailing "-" and ".." gives "--". The
// 30-letter case is lowered first and cut after the 24th character, so it ends at "x".
TEST(Slugify, PerCodePoint) {
  struct Case {
    std::string name, want;
  } cases[] = {
      {"Hello World 42!", "hello-world-42-"},
      {"", "chat"},
      {"abcdefghijklmnopqrstuvwxyzABCD", "abcdefghijklmnopqrstuvwx"},
      // One "-" per Cyrillic letter, not per byte; 30 letters cut to 24.
      {"Чат", "---"},
      {std::string(30, ' '), std::string(24, '-')},
      {"ЁжикЁжикЁжикЁжикЁжикЁжикЁжик", std::string(24, '-')},
      {"a_b..c", "a-b--c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(slugify(c.name), c.want);
  }
}

TEST(Genesis, FieldsAndSignature) {
  kitMember m = newMember("C");
  // A fixed nonce lets the test decode "nce" and compare it byte for byte.
  const std::string nonce(16, '\x07');
  struct Case {
    bool receiptsOff, reactionsOff;
    std::string target, avatar;
    const char* ft;  // nullptr: no "ft"
  } cases[] = {
      {false, false, "", "", nullptr},
      {true, false, "", "", R"({"readReceipts":false})"},
      {false, true, "", "a.png", R"({"reactions":false})"},
      {true, true, "", "", R"({"reactions":false,"readReceipts":false})"},
  };
  for (const auto& c : cases) {
    // Positional initialisation follows the declaration order of chatSpec: the empty third value
    // is Slug and the two flags come last. A field inserted in the middle of the struct would
    // shift these values, and a string moved into another string field would still compile.
    chatSpec want{"default", "Имя", "", "group", "basic", "open", c.avatar, c.target,
                  c.receiptsOff, c.reactionsOff};
    auto g = signedGenesis(want, m.did(), m.hotPriv(), m.hotPub(), nonce, 1'700'000'000'123);
    VOX_ASSERT_OK(g);
    EXPECT_EQ(g->GetString("T"), "G");
    EXPECT_EQ(g->GetString("S"), m.did());
    EXPECT_EQ(g->GetString("cn"), "Имя");
    EXPECT_EQ(g->Find("cat")->AsInt64(), 1'700'000'000'123);
    EXPECT_EQ(Base64StdDecode(g->GetString("nce")).value(), nonce);
    EXPECT_EQ(g->GetString("pk"), m.hotPub());
    EXPECT_EQ(g->Find("bv")->AsInt64(), 1);
    // All rows leave Target empty, so "td" must be missing rather than present as an empty string;
    // the direct chat below covers the other case. "ca" follows the same rule for the avatar.
    EXPECT_EQ(g->Find("td"), nullptr);
    EXPECT_EQ(g->Find("ca") != nullptr, !c.avatar.empty());
    // "ft" names only the features switched off, each as false. With both on, the whole field is
    // left out instead of being written as an empty object.
    if (c.ft == nullptr) {
      EXPECT_EQ(g->Find("ft"), nullptr);
    } else {
      // Both sides are sorted so the comparison does not depend on the order in which the feature
      // keys were set.
      json::Value got = *g->Find("ft"), want = json::Parse(c.ft).value();
      got.SortKeys();
      want.SortKeys();
      EXPECT_EQ(got, want);
    }
    // "sig" covers every other field.
    auto signing = protocol::CanonicalizeForSigning(*g);
    VOX_ASSERT_OK(signing);
    EXPECT_TRUE(crypto::VerifyP256(m.hotPub(), *signing, g->GetString("sig")).value());
    // The old signature is checked against a copy with another chat name. This shows that "cn" is
    // part of the signed bytes, which the positive check alone would not prove.
    json::Value other = *g;
    other.Set("cn", "Другое");
    EXPECT_FALSE(crypto::VerifyP256(m.hotPub(), protocol::CanonicalizeForSigning(other).value(),
                                    g->GetString("sig"))
                     .value());
  }

  chatSpec direct{.Pool = "default",
                  .Form = "direct",
                  .Encryption = "enhanced",
                  .Invite = "closed",
                  .Target = "did:vox:avatar-x"};
  EXPECT_EQ(signedGenesis(direct, m.did(), m.hotPriv(), m.hotPub(), nonce, 1)->GetString("td"),
            "did:vox:avatar-x");
  // A group without encryption is refused while the genesis is being built, so no signature is
  // made for a class that does not exist.
  chatSpec open{.Pool = "default", .Form = "group", .Encryption = "none", .Invite = "open"};
  EXPECT_EQ(signedGenesis(open, m.did(), m.hotPriv(), m.hotPub(), nonce, 1).error().text(),
            "node: недопустимое объявление чата (combination_forbidden)");

  chatSpec group{.Pool = "default", .Form = "group", .Encryption = "basic", .Invite = "open"};
  const std::string sig(signedGenesis(group, m.did(), m.hotPriv(), m.hotPub(), nonce, 1)
                            ->GetString("sig"));
  // The prefix "pool:slug:" has 10 characters and the suffix 12, so this ID is 22 long. A
  // signature that does not decode yields an empty ID, not one with an empty suffix.
  const std::string id = chatIDFor("pool", "slug", sig);
  EXPECT_EQ(id, "pool:slug:" + genesisSuffix(sig));
  EXPECT_EQ(id.size(), std::string("pool:slug:").size() + 12);
  EXPECT_EQ(chatIDFor("pool", "slug", "not base64!"), "");
}

// The own "J" of the chat, decoded as the node reads it.
Event ownJoin(chatNode& n, const std::string& chat) {
  // Takes the last "J" the store lists. Callers create a chat first, which logs at least one.
  auto raws = n.store->ListRawEnvelopesOfTypes(chat, {"J"}).value();
  EXPECT_FALSE(raws.empty());
  return n.node->engine().decoder().Decode(raws.back()).value();
}

// An empty log counts as not delivered; otherwise a wait on this function could succeed before
// anything was logged.
bool delivered(chatNode& n, const std::string& chat) {
  auto raws = n.store->ListRawEnvelopes(chat).value();
  for (const auto& r : raws) {
    if (!n.store->IsEnvelopeDelivered(r.ChatID, r.EnvelopeID).value()) return false;
  }
  return !raws.empty();
}

TEST(CreateChat, GroupStoresKeysRecordClassAndCreatorJoin) {
  chatNode n;
  n.mailbox->key = "mailbox-pub";
  auto chat = createChat(*n, "default", "Hello World 42!", "", "group", "basic", "open", "");
  VOX_ASSERT_OK(chat);
  EXPECT_TRUE(chat->starts_with("default:hello-world-42-:"));

  // Each stream starts with exactly one epoch, version 1, whose ID is built from the chat ID, the
  // stream name and "-v1". The stored JWK must also yield a usable AES-256 key.
  for (const std::string stream : {"meta", "content"}) {
    auto keys = n.store->ListChatKeys(*chat, stream).value();
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(keys[0].ID, *chat + "-" + stream + "-v1");
    EXPECT_EQ(keys[0].Version, 1);
    EXPECT_EQ(json::Parse(keys[0].JWK)->GetString("kty"), "oct");
    VOX_EXPECT_OK(crypto::ExtractAES256Key(keys[0].JWK));
  }
  auto rec = n.store->GetChat(*chat).value().value();
  EXPECT_TRUE(rec.IsOwner);
  EXPECT_EQ(rec.InviterDID, n.self.did());
  EXPECT_EQ(rec.EncryptionMode, "basic");
  EXPECT_FALSE(rec.InviteToken.empty());
  EXPECT_EQ(n.cfg(chatTitleKey(*chat)), "Hello World 42!");
  EXPECT_TRUE(n.node->ChatClassKnown(*chat));
  EXPECT_EQ(n.node->ChatInviteMode(*chat), "open");
  EXPECT_TRUE(n.node->timelineReady(*chat));
  EXPECT_FALSE(n.node->searchIndexMissing(*chat));

  // The genesis waited for the creator's join; both are applied now.
  ASSERT_TRUE(eventually([&] { return delivered(n, *chat); }));
  auto seat = n.store->GetIntroduction(*chat, n.self.did()).value().value();
  EXPECT_EQ(seat.Roles, std::vector<std::string>{"creator"});
  EXPECT_EQ(seat.Mailbox, "mailbox-pub");
  Event j = ownJoin(n, *chat);
  // The creator joins with the same token that the chat record holds, and with mute 0 because no
  // earlier value exists.
  EXPECT_EQ(j.Meta.GetString("it"), rec.InviteToken);
  EXPECT_EQ(j.Meta.Find("mu")->AsInt64(), 0);
  EXPECT_EQ(j.Meta.Find("lg"), nullptr);
  // The fake account records its calls: one roster update for this chat and one read mark at 0.
  EXPECT_EQ(n.account->rosterCalls(), std::vector<std::string>{*chat});
  EXPECT_EQ(n.account->readMarkCalls(), (std::map<std::string, int64_t>{{*chat, 0}}));

  // The same name and pool again: the nonce and time make another chat.
  auto again = createChat(*n, "default", "Hello World 42!", "", "group", "basic", "open", "");
  VOX_ASSERT_OK(again);
  EXPECT_NE(*again, *chat);
}

// The slug is given here because slugify would turn the Cyrillic name into dashes only.
TEST(CreateChat, OpenChannelStoresNoKeysAndBuildsOpen) {
  chatNode n;
  auto chat = createChat(*n, "default", "Вести", "news", "channel", "none", "open", "");
  VOX_ASSERT_OK(chat);
  EXPECT_TRUE(chat->starts_with("default:news:"));
  EXPECT_TRUE(n.store->ListChatKeys(*chat, "meta").value().empty());
  EXPECT_TRUE(n.store->ListChatKeys(*chat, "content").value().empty());
  ASSERT_TRUE(eventually([&] { return delivered(n, *chat); }));
  const auto raws = n.store->ListRawEnvelopes(*chat).value();
  // Exactly the genesis and the creator's join are logged.
  ASSERT_EQ(raws.size(), 2u);
  for (const auto& raw : raws) {
    // Open metadata is plain base64 JSON.
    auto env = protocol::UnmarshalEnvelope(raw.JSON).value();
    VOX_EXPECT_OK(json::Parse(Base64StdDecode(env.E).value()));
  }
}

// The first two rows fail on the class itself. The third has a valid class and fails only for its
// missing target, so it reaches a different check.
TEST(CreateChat, RefusalsStoreNothing) {
  chatNode n;
  struct Case {
    std::string form, encryption, invite, target, want;
  } cases[] = {
      {"group", "none", "open", "", "node: недопустимое объявление чата (combination_forbidden)"},
      {"channel", "none", "closed", "", "node: недопустимое объявление чата (im_conflicts_class)"},
      {"direct", "enhanced", "closed", "", "node: директ без адресата"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto chat = createChat(*n, "default", "x", "", c.form, c.encryption, c.invite, c.target);
    EXPECT_EQ(chat.error().text(), c.want);
  }
  // CreateDirect supplies form, encryption and invite mode itself, yet must end in the same
  // refusal as the general call.
  EXPECT_EQ(CreateDirect(*n, "default", "x", "").error().text(), "node: директ без адресата");
  EXPECT_TRUE(n.store->ListChats().value().empty());
  EXPECT_TRUE(n.account->rosterCalls().empty());
}

// An envelope that does not reach the log is an error, for the genesis as
// for the own join; nothing after it runs.
TEST(CreateChat, UnloggedGenesisOrJoinFailsTheCreation) {
  for (const std::string type : {"G", "J"}) {
    SCOPED_TRACE(type);
    chatNode n;
    auto net = std::make_shared<LoopbackHub>()->Join();
    n.node->AttachTransport(net);
    // The gate keeps envelopes of this type out of the log, so one loop body covers a failure at
    // the first event and at the second.
    n.gate.refuse = {type};
    auto chat = createChat(*n, "default", "x", "", "group", "basic", "open", "");
    ASSERT_FALSE(chat.ok());
    EXPECT_NE(chat.error().text().find("отправка: событие не записано"), std::string::npos);
    EXPECT_TRUE(n.account->rosterCalls().empty());
    // Only what was logged went out.
    EXPECT_EQ(net->sent().size(), type == "G" ? 0u : 1u);
  }
}

TEST(OwnJoin, AvatarAsFileReferenceOrInlineBytes) {
  struct Case {
    const char* name;
    // Three states matter: no value means there is no reference, "" means the avatar was removed
    // and must be stated as an empty "imf", and other text is the reference itself.
    std::optional<std::string> ref;
    bool refFails;
    std::optional<std::string> inline_;
    const char* imf;  // nullptr: absent
    const char* img;
  } cases[] = {
      {"no avatar", std::nullopt, false, "bytes", nullptr, nullptr},
      {"reference", "f1", false, "bytes", "f1", nullptr},
      {"removed", "", false, std::nullopt, "", nullptr},
      {"reference failed", std::nullopt, true, "bytes", nullptr, "bytes"},
      {"reference failed, no bytes", std::nullopt, true, std::nullopt, nullptr, nullptr},
  };
  // Inline bytes are a fallback for a failed reference only. The "no avatar" row offers bytes too,
  // but its lookup succeeds with nothing, so neither field may appear.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    chatNode n;
    n.account->avatarRef = c.ref;
    n.account->avatarErr = c.refFails ? Error::New("файла нет") : Error();
    n.account->avatarInline = c.inline_;
    auto chat = createChat(*n, "default", "x", "", "group", "basic", "open", "");
    VOX_ASSERT_OK(chat);
    Event j = ownJoin(n, *chat);
    // The join may carry no content part at all, so both lookups guard against that first.
    const json::Value* imf = j.Content ? j.Content->Find("imf") : nullptr;
    const json::Value* img = j.Content ? j.Content->Find("img") : nullptr;
    EXPECT_EQ(imf != nullptr, c.imf != nullptr);
    if (imf != nullptr && c.imf != nullptr) {
      EXPECT_EQ(imf->str(), c.imf);
    }
    EXPECT_EQ(img != nullptr, c.img != nullptr);
    if (img != nullptr && c.img != nullptr) {
      EXPECT_EQ(img->str(), c.img);
    }
  }
}

TEST(SetMute, RepublishesTheJoinWithTheNewValue) {
  chatNode n;
  auto chat = createChat(*n, "default", "x", "", "group", "basic", "open", "");
  VOX_ASSERT_OK(chat);
  VOX_ASSERT_OK(SetMute(*n, *chat, 1'900'000'000));
  // The seat changes when the republished join is applied, which may come after SetMute returns.
  ASSERT_TRUE(eventually([&] {
    return n.store->GetIntroduction(*chat, n.self.did()).value()->MutedUntil == 1'900'000'000;
  }));
  Event j = ownJoin(n, *chat);
  // Changing the mute must keep the invite token the chat was created with.
  EXPECT_EQ(j.Meta.GetString("it"), n.store->GetChat(*chat).value()->InviteToken);
  EXPECT_EQ(ownMute(*n, *chat), 1'900'000'000);

  // A chat whose keys are not here: refused, nothing published.
  const std::string bare = "default:bare:x";
  // Only the chat record is stored, without any key epoch, so SetMute has to stop before it builds
  // an event.
  storage::Chat rec;
  rec.ID = bare;
  VOX_ASSERT_OK(n.store->UpsertChat(rec));
  EXPECT_EQ(SetMute(*n, bare, 5).text(), "node: нет ключа чата default:bare:x");
  EXPECT_EQ(n.logged(bare), 0);
}

// While the own seat names a hot key this node lacks (rotated on another
// device), own joins and other publishing refuse alike and nothing is logged.
TEST(OwnJoin, PendingHotKeyIsReportedAndNothingIsLogged) {
  chatNode n;
  auto net = std::make_shared<LoopbackHub>()->Join();
  n.node->AttachTransport(net);
  auto chat = createChat(*n, "default", "x", "", "group", "basic", "open", "");
  VOX_ASSERT_OK(chat);
  // The creator's join must be settled before the seat is edited by hand; if it were applied
  // later, it could overwrite the foreign key set below.
  ASSERT_TRUE(eventually([&] { return delivered(n, *chat); }));
  auto seat = n.store->GetIntroduction(*chat, n.self.did()).value().value();
  seat.HotPub = newMember("elsewhere").hotPub();
  VOX_ASSERT_OK(n.store->UpsertIntroduction(seat));
  // Both counters are read after the seat was altered, so any event logged or sent by the two
  // refused calls would show as a difference.
  const int64_t before = n.logged(*chat);
  const size_t sent = net->sent().size();

  Error mute = SetMute(*n, *chat, 7);
  EXPECT_TRUE(Is(mute, ErrSeatKeyElsewhere)) << mute.text();
  // The cause is wrapped with the chat's name, yet Is still finds it. The ordinary message below
  // takes another publishing path and must report the same cause.
  EXPECT_EQ(mute.text(), "node: join в " + *chat + ": " + ErrSeatKeyElsewhere.text());
  auto msg = n.node->Publish(*chat, "M", json::Parse(R"({"m":"hi"})").value());
  EXPECT_TRUE(Is(msg.error(), ErrSeatKeyElsewhere));
  EXPECT_EQ(n.logged(*chat), before);
  EXPECT_EQ(net->sent().size(), sent);
  EXPECT_TRUE(n.node->hotKeyPending(*chat));
}

}  // namespace
}  // namespace vox::engine
