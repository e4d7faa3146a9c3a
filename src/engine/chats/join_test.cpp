/*
 * Joins a test node by link, by password link and by bare invite data, then judges each join by
 * what it left behind: key records, the chat record, configuration entries, raw envelopes and log
 * lines. Links come from linkOf, which turns a linkSpec into a URL; a test names only the fields
 * it changes and lets the defaults stand for a group invite with a token. Key texts come either as
 * bare base64 or through exported, which also fixes the epoch version. Helpers and links share one
 * chat ID, so every readback by keysIn and ownJoins concerns the chat the links name.
 */
#include "engine/chats/join.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/log.h"
#include "base/test_ok.h"
#include "crypto/crypto.h"
#include "engine/chatkeys/keysource.h"
#include "engine/chats/class_hints.h"
#include "engine/chats/create.h"
#include "engine/chats/testing_chats.h"
#include "invite/personal.h"

namespace vox::engine {
namespace VOX_FILE_LOCAL {

using namespace testing;

const std::string kChat = "default:club:abc";

// Raw key bytes rather than a JWK: fingerprintRaw and the comparisons with stored material work on
// this form.
std::string newKey() { return crypto::GenerateAES256Key().value(); }

// An exported epoch as links carry it.
std::string exported(const std::string& raw, int64_t version, const std::string& stream) {
  // The version travels inside the key text, so a test picks the epoch that a join stores: 5 with
  // "meta" comes back as the record kChat + "-meta-v5".
  json::Value v = json::Value::MakeObject();
  v.Set("key", crypto::EncodeAES256AsJWK(raw).value());
  v.Set("version", version);
  v.Set("keyType", stream);
  return json::Marshal(v).value();
}

// As it stands this is an open basic group link with a token and no keys; pkey carries the sealed
// content key and pf the DID it is meant for. The tests fill it with designated initializers,
// which C++ accepts only in declaration order, so moving a field breaks them.
struct linkSpec {
  std::string meta{}, content{};  // link texts
  std::string token = "tok";
  std::string hint = "group.basic.open";
  std::string pkey{}, pf{};
};

std::string linkOf(const linkSpec& s) {
  inviteParts p;
  p.ChatID = kChat;
  p.MetaKey = s.meta;
  p.ContentKey = s.content;
  p.InviteToken = s.token;
  // The join records this DID as the chat's InviterDID, and the storing test compares against the
  // same text.
  p.CreatedBy = "did:vox:avatar-inviter";
  p.ChatName = "Клуб";
  p.ClassHint = s.hint;
  p.PersonalKey = s.pkey;
  p.PersonalFor = s.pf;
  // The storing test expects this 1234 back as the account's read mark for the chat, so the two
  // numbers change together.
  p.InvitedAtKey = 1234;
  return inviteURLOf("https://vox.example", p);
}

std::vector<storage::ChatKey> keysIn(chatNode& n, const std::string& stream) {
  return n.store->ListChatKeys(kChat, stream).value();
}

// Counts each "J" logged in the chat, whoever signed it. It equals the node's own joins only while
// no other member's join has been applied, as a bootstrap can do.
int ownJoins(chatNode& n) {
  return static_cast<int>(n.store->ListRawEnvelopesOfTypes(kChat, {"J"}).value().size());
}

// The cases share one node, so the empty store checked after the loop covers them together: a
// single refusal that came too late, after a key or the record was written, would show there.
TEST(JoinByInvite, RefusalsStoreNothing) {
  chatNode n;
  const std::string meta = newKey();
  // Two days ahead in milliseconds (2 * 86,400,000), well past the one day that the refusal text
  // allows. Versions are compared with the clock in this unit; a value a few hours ahead would not
  // be refused.
  const int64_t future = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count() +
                         2 * 86'400'000;
  kitMember other = newMember("other");
  log::CaptureSink logs;
  struct Case {
    const char* name;
    std::function<Error()> run;
    std::string want;
  } cases[] = {
      {"group link without token",
       [&] { return JoinByInvite(*n, linkOf({.meta = Base64StdEncode(meta), .token = ""})).error(); },
       "node: ссылка без токена места: вступить по ней нельзя (возможно, она обрезана при "
       "копировании)"},
      {"personal link for another",
       [&] {
         // Both the seal and the addressee belong to the other member, so this node is the wrong
         // recipient on either count; the expected text names that member's DID.
         return JoinByInvite(*n, linkOf({.meta = Base64StdEncode(meta),
                                         .pkey = invite::SealPersonal("x", other.id.ColdKey.PublicSPKIB64).value(),
                                         .pf = other.did()}))
             .error();
       },
       "invite: личное приглашение выдано другому (" + other.did() + ")"},
      {"key from the future",
       [&] { return JoinByInvite(*n, linkOf({.meta = exported(meta, future, "meta")})).error(); },
       "node: ключ meta приглашения в " + kChat + " из будущего: эпоха " + std::to_string(future) +
           " дальше суток вперёд"},
      {"content key from the future",
       [&] {
         // The meta key is acceptable here and only the content key is too far ahead. With no meta
         // record left behind, this case shows that both keys are judged before either is stored.
         return JoinByInvite(*n, linkOf({.meta = Base64StdEncode(meta),
                                         .content = exported(newKey(), future, "content")}))
             .error();
       },
       "node: ключ content приглашения в " + kChat + " из будущего: эпоха " +
           std::to_string(future) + " дальше суток вперёд"},
      {"password empty", [&] { return JoinByPasswordInvite(*n, "https://x/invite/locked?enc=a", "").error(); },
       "приглашение по паролю: пароль пуст"},
      {"data without chat", [&] { return JoinByInviteData(*n, InviteData{}); },
       "node: приглашение без чата"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.run().text(), c.want);
  }
  EXPECT_TRUE(n.store->ListChats().value().empty());
  EXPECT_TRUE(keysIn(n, "meta").empty());
  EXPECT_TRUE(keysIn(n, "content").empty());
  EXPECT_EQ(n.cfg(classHintKey(kChat)), "");
  // The refusal of a future key names its fingerprint, never the key.
  bool named = false;
  for (const auto& line : logs.Lines()) {
    named = named || line.find(fingerprintRaw(meta)) != std::string::npos;
    // A JWK holds the key in unpadded URL base64, so this is the form in which a line quoting the
    // key object would give it away.
    EXPECT_EQ(line.find(Base64RawURLEncode(meta)), std::string::npos) << line;
  }
  EXPECT_TRUE(named);
  // The table compares texts only; this repeats the personal link to check that a caller can also
  // recognise the error by its value.
  EXPECT_TRUE(Is(JoinByInvite(*n, linkOf({.meta = Base64StdEncode(meta),
                                          .pkey = invite::SealPersonal("x", other.id.ColdKey.PublicSPKIB64).value(),
                                          .pf = other.did()}))
                     .error(),
                 invite::ErrPersonalForOther));
}

// Keys, record, hint and title land; the seat is claimed only in a group
// with a token.
TEST(JoinByInvite, WhatAJoinStoresAndWhenItPublishesTheJoin) {
  // The first two rows differ in the hint alone, so going from 1 join to 0 is due to the class and
  // not to the token. The last two differ in the token alone.
  struct Case {
    const char* name;
    std::string hint, token;
    int joins;
  } cases[] = {
      {"group with token", "group.basic.open", "tok", 1},
      {"channel with token", "channel.basic.open", "tok", 0},
      {"channel without token", "channel.basic.open", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh node per row, so the key counts, joins and recorded account calls start from
    // nothing.
    chatNode n;
    const std::string meta = newKey(), content = newKey();
    auto chat = JoinByInvite(
        *n, linkOf({.meta = exported(meta, 5, "meta"), .content = Base64StdEncode(content),
                    .token = c.token, .hint = c.hint}));
    VOX_ASSERT_OK(chat);
    EXPECT_EQ(*chat, kChat);
    // A key object's version names its record; a raw key text is version 1.
    auto m = keysIn(n, "meta");
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].ID, kChat + "-meta-v5");
    EXPECT_EQ(m[0].Version, 5);
    EXPECT_EQ(crypto::ExtractAES256Key(m[0].JWK).value(), meta);
    auto k = keysIn(n, "content");
    ASSERT_EQ(k.size(), 1u);
    EXPECT_EQ(k[0].ID, kChat + "-content-v1");
    auto rec = n.store->GetChat(kChat).value().value();
    EXPECT_EQ(rec.InviteToken, c.token);
    EXPECT_EQ(rec.InviterDID, "did:vox:avatar-inviter");
    EXPECT_EQ(n.cfg(classHintKey(kChat)), c.hint);
    EXPECT_EQ(n.cfg("chat:title:" + kChat), "Клуб");
    EXPECT_EQ(ownJoins(n), c.joins);
    EXPECT_EQ(n.account->readMarkCalls(), (std::map<std::string, int64_t>{{kChat, 1234}}));
    // Compared as a whole list, so an extra entry fails the row even when it names the same chat.
    EXPECT_EQ(n.account->rosterCalls(), std::vector<std::string>{kChat});
  }
}

// A second invite never replaces held material: other material under the
// same version is stored beside it, the same material is not stored again.
TEST(JoinByInvite, InvitedMaterialNeverReplacesHeldMaterial) {
  chatNode n;
  const std::string first = newKey(), second = newKey();
  // The channel hint keeps seat claiming out of this test, so the joins differ only in key and
  // version.
  auto join = [&](const std::string& meta, int64_t version) {
    return JoinByInvite(*n, linkOf({.meta = exported(meta, version, "meta"),
                                    .hint = "channel.basic.open"}));
  };
  // Three joins leave two records. The first key takes "-meta-v3"; the second finds version 3 held
  // by other material and goes under the fingerprinted id; the third brings the first key again as
  // version 9, which is already held under 3, so no v9 record appears.
  VOX_ASSERT_OK(join(first, 3));
  VOX_ASSERT_OK(join(second, 3));
  VOX_ASSERT_OK(join(first, 9));
  auto held = keysIn(n, "meta");
  ASSERT_EQ(held.size(), 2u);
  std::map<std::string, std::string> byID;
  for (const auto& r : held) byID[r.ID] = crypto::ExtractAES256Key(r.JWK).value();
  EXPECT_EQ(byID[kChat + "-meta-v3"], first);
  EXPECT_EQ(byID[epochRecordID(kChat, "meta", 3, fingerprintRaw(second))], second);
  // Only the material added beside held material waits to be proven.
  EXPECT_EQ(linkEpochs(n.store.store(), kChat),
            std::vector<std::string>{epochRecordID(kChat, "meta", 3, fingerprintRaw(second))});
}

TEST(JoinByInvite, PersonalLinksOpenWithColdOrHotKey) {
  for (const bool tagged : {true, false}) {
    SCOPED_TRACE(tagged ? "tagged, cold key" : "untagged, hot key");
    chatNode n;
    const std::string content = newKey();
    // The recipient key has to match the form of the blob: the cold key opens a tagged one, the
    // hot key an untagged one.
    const std::string to =
        tagged ? n.self.id.ColdKey.PublicSPKIB64 : n.self.hotPub();
    std::string blob = invite::SealPersonal(exported(content, 1, "content"), to).value();
    // The tag is the first byte of the decoded blob, so dropping it and encoding again gives the
    // untagged form.
    if (!tagged) blob = Base64StdEncode(Base64StdDecode(blob).value().substr(1));
    // The link has no plain content key. The content record found below can therefore only come
    // from the opened seal.
    VOX_ASSERT_OK(JoinByInvite(*n, linkOf({.meta = Base64StdEncode(newKey()), .pkey = blob,
                                           .pf = n.self.did()})));
    auto k = keysIn(n, "content");
    ASSERT_EQ(k.size(), 1u);
    EXPECT_EQ(crypto::ExtractAES256Key(k[0].JWK).value(), content);
  }
}

TEST(JoinByInvite, InviteDataBootstrapAndFollowing) {
  chatNode n;
  // A bootstrap whose genesis belongs to another chat is skipped; the join
  // goes on and the creator's join of this chat is applied.
  kitMember c = newMember("C");
  // This genesis has a chat ID of its own, read back below as elsewhere.env.C, and so does not
  // match kChat.
  built elsewhere = buildGenesis(c, json::Parse(R"({"ct":"group","em":"basic","im":"open"})").value())
                        .value();
  built j = buildJoin(c, kChat).value();
  log::CaptureSink logs;
  InviteData d;
  d.ChatID = kChat;
  d.MetaKey = exported(newKey(), 1, "meta");
  // Set on purpose together with ReadOnly, so that the empty token on the record shows it was
  // dropped and not merely absent.
  d.InviteToken = "tok";
  d.Bootstrap = InviteBootstrap{elsewhere.json, j.json};
  d.ReadOnly = true;
  VOX_ASSERT_OK(JoinByInviteData(*n, d));
  // Bootstrap problems do not reach the join's return value, so the skipped genesis shows only in
  // the log and in its absence from the store.
  bool warned = false;
  for (const auto& r : logs.Records()) warned = warned || r.find("bootstrap: конверт чужого чата") != std::string::npos;
  EXPECT_TRUE(warned);
  auto logged = n.store->RawEnvelopeByID(kChat, j.id()).value();
  ASSERT_TRUE(logged.has_value());
  EXPECT_EQ(logged->Origin, "invite");
  // Looked up under the other chat's own ID, since the envelope must not land there either.
  EXPECT_FALSE(n.store->RawEnvelopeByID(elsewhere.env.C, elsewhere.id()).value().has_value());
  // Read-only: opened without the token, no seat claimed.
  EXPECT_EQ(n.store->GetChat(kChat).value()->InviteToken, "");
  EXPECT_EQ(ownJoins(n), 1);  // the creator's, from the bootstrap

  // Data without a meta key follows an open channel.
  auto net = std::make_shared<LoopbackHub>()->Join();
  // Attached before following, because the subscription checked below is observed on this
  // transport.
  n.node->AttachTransport(net);
  InviteData open;
  open.ChatID = "default:news:x";
  open.ChatName = "Вести";
  VOX_ASSERT_OK(JoinByInviteData(*n, open));
  EXPECT_TRUE(n.store->GetChat("default:news:x").value().has_value());
  EXPECT_TRUE(n.store->ListChatKeys("default:news:x", "meta").value().empty());
  EXPECT_EQ(n.cfg("chat:title:default:news:x"), "Вести");
  EXPECT_TRUE(net->subscribed("default:news:x"));
  EXPECT_EQ(FollowChannel(*n, "", "").text(), "node: канал без идентификатора");
}

}  // namespace
}  // namespace vox::engine
