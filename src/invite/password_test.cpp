/*
 * Pins the password-locked form from the blob up to the link: sealing and opening, the JSON of the
 * sealed invite, the link built and parsed back, and the preview given by Describe. Fresh salt and
 * nonce make a blob's text different each time, so checks go by what opens, by sizes and by
 * errors. Payloads that BuildPasswordLink would not write are sealed by hand and wrapped with
 * LockedLink. Sealing and opening must use the same iteration count, or the blob does not open.
 */
#include "invite/password.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "crypto/primitives.h"
#include "invite/url.h"

namespace vox::invite {
namespace VOX_FILE_LOCAL {

// Tests derive password keys cheaply; one test keeps the production cost.
constexpr uint32_t kFast = 2;

// Puts a ready blob into a link without BuildPasswordLink, so a test can seal payloads with no
// chat, broken JSON or fields of the wrong type.
std::string LockedLink(const std::string& blob) {
  return "https://h.example/invite/locked?enc=" + internal::QueryEscape(blob);
}

TEST(PasswordBlobTest, EdgesAndErrors) {
  auto empty = SealWithPassword("x", "", kFast);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().text(), "приглашение по паролю: пароль пуст");

  auto blob = SealWithPassword("secret", "pw", kFast);
  ASSERT_TRUE(blob.ok());
  // Opening does not refuse an empty password up front: a key is derived from it as usual and does
  // not fit.
  EXPECT_TRUE(Is(OpenWithPassword(*blob, "", kFast).error(), ErrWrongPassword));
  EXPECT_TRUE(Is(OpenWithPassword(*blob, "pX", kFast).error(), ErrWrongPassword));
  // The iteration count is part of the key: a different count never opens.
  EXPECT_TRUE(Is(OpenWithPassword(*blob, "pw", kFast + 1).error(), ErrWrongPassword));

  // 28 bytes are exactly salt and nonce with nothing sealed behind them, so the length check
  // answers. One more byte gets past it and fails in the cipher, which reports a wrong password.
  auto short_blob = OpenWithPassword(Base64StdEncode(std::string(28, 'a')), "pw", kFast);
  EXPECT_EQ(short_blob.error().text(), "invite: парольный блоб короче своей оболочки");
  EXPECT_TRUE(Is(OpenWithPassword(Base64StdEncode(std::string(29, 'a')), "pw", kFast).error(),
                 ErrWrongPassword));
  auto garbage = OpenWithPassword("***", "pw", kFast);
  EXPECT_TRUE(garbage.error().text().starts_with("invite: парольный блоб не разбирается: "));
}

TEST(PasswordBlobTest, LayoutAndFreshness) {
  auto a = SealWithPassword("secret", "pw", kFast);
  auto b = SealWithPassword("secret", "pw", kFast);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(*a, *b);
  EXPECT_EQ(*OpenWithPassword("  " + *a + "\n", "pw", kFast), "secret");
  EXPECT_EQ(*OpenWithPassword(*b, "pw", kFast), "secret");

  // salt(16) | nonce(12) | AES-256-GCM(PBKDF2-SHA-256(password, salt)).
  std::string raw = *Base64StdDecode(*a);
  // Six bytes are the text "secret" and the last 16 the GCM tag. Taking the blob apart by hand
  // catches a changed layout even if sealing and opening changed together and the round trip still
  // passed.
  ASSERT_EQ(raw.size(), 16u + 12u + 6u + 16u);
  auto key = crypto::PBKDF2SHA256("pw", raw.substr(0, 16), kFast, 32);
  ASSERT_TRUE(key.ok());
  auto plain = crypto::OpenAESGCM(*key, raw.substr(16, 12), raw.substr(28));
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(*plain, "secret");
}

TEST(PasswordBlobTest, ProductionCost) {
  // Sealed with the default count and opened with 600000 written out, so a changed default would
  // fail here.
  auto blob = SealWithPassword("secret", "pw");
  ASSERT_TRUE(blob.ok());
  EXPECT_EQ(*OpenWithPassword(*blob, "pw", 600000), "secret");
}

TEST(SealedInviteTest, ClassHintWrittenOnlyWhenItReads) {
  SealedInvite inv;
  inv.ChatID = "c1";
  inv.ClassHint = "group.none.open";
  inv.Password = true;
  // The JSON is compared whole, which also pins the order of keys and the absence of empty fields.
  EXPECT_EQ(*MarshalSealedInvite(inv),
            R"({"chatId":"c1","password":true,"classHint":{"form":"group","encryption":"none","invite":"open"}})");
  inv.ClassHint = "group.none";
  inv.Password = false;
  inv.PoolHints = SealedPoolHints{};
  EXPECT_EQ(*MarshalSealedInvite(inv), R"({"chatId":"c1","poolHints":{}})");
}

TEST(PasswordLinkTest, RoundTrip) {
  SealedInvite inv;
  inv.ChatID = "did:chat:1";
  inv.ChatName = "Чат <1>";
  inv.MetaKey = json::Value("META");
  // The chat key is an object and the meta key a text, so both kinds of key value make the round
  // trip.
  json::Value jwk = json::Value::MakeObject();
  jwk.Set("kty", "oct");
  jwk.Set("k", "AAAA");
  inv.ChatKey = jwk;
  inv.CreatedBy = "did:vox:avatar-X";
  inv.CreatedAt = "2024-01-02T03:04:05Z";
  inv.InviteToken = "TOK";
  inv.InviterHot = "HOT";
  inv.PoolSlug = "pool";
  inv.PoolKey = "pk";
  inv.PoolHints = SealedPoolHints{"wss://r.example"};
  inv.ClassHint = "channel.enhanced.closed";

  auto link = BuildPasswordLink("https://h.example", "pw", inv, kFast);
  ASSERT_TRUE(link.ok()) << link.error().text();
  EXPECT_TRUE(link->starts_with("https://h.example/invite/locked?enc=")) << *link;
  // The link up to and including "enc=" is 36 characters long, so the search starts at the blob
  // and skips the equals sign before it.
  EXPECT_EQ(link->find_first_of("+/=", 36), std::string::npos) << *link;

  auto p = ParseWithPassword(" " + *link + " ", "pw", kFast);
  ASSERT_TRUE(p.ok()) << p.error().text();
  EXPECT_EQ(p->ChatID, "did:chat:1");
  EXPECT_EQ(p->Name, "Чат <1>");
  EXPECT_EQ(p->MetaKey, json::Value("META"));
  EXPECT_EQ(p->ContentKey, jwk);
  EXPECT_EQ(p->InviterDID, "did:vox:avatar-X");
  EXPECT_EQ(p->InviteToken, "TOK");
  // HOT crosses a change of names: InviterHot is written as inviterHotPublicKey and read into
  // InviterPub.
  EXPECT_EQ(p->InviterPub, "HOT");
  EXPECT_EQ(p->PoolSlug, "pool");
  EXPECT_EQ(p->PoolKey, "pk");
  EXPECT_EQ(p->Server, "wss://r.example");
  ASSERT_TRUE(p->ClassHint.has_value());
  EXPECT_EQ(p->ClassHint->String(), "channel.enhanced.closed");

  EXPECT_TRUE(Is(ParseWithPassword(*link, "nope", kFast).error(), ErrWrongPassword));
  // Plain Parse does not read locked links.
  EXPECT_EQ(Parse(*link).error().text(), "invite has no metaKey or key parameter");

  inv.ChatID.clear();
  EXPECT_EQ(BuildPasswordLink("https://h.example", "pw", inv, kFast).error().text(),
            "приглашение по паролю: нет чата");
}

TEST(PasswordLinkTest, ParseErrors) {
  EXPECT_EQ(ParseWithPassword("https://h.example/invite/locked?x=1", "pw", kFast).error().text(),
            "приглашение по паролю: в ссылке нет блоба (enc)");
  EXPECT_TRUE(ParseWithPassword("https://h\x01/invite/locked?enc=a", "pw", kFast)
                  .error()
                  .text()
                  .starts_with("приглашение по паролю: адрес: "));
  auto no_chat = ParseWithPassword(LockedLink(*SealWithPassword(R"({"chatName":"x"})", "pw", kFast)),
                                   "pw", kFast);
  EXPECT_EQ(no_chat.error().text(), "приглашение по паролю: в полезной части нет чата");
  auto not_json = ParseWithPassword(LockedLink(*SealWithPassword("[1", "pw", kFast)), "pw", kFast);
  EXPECT_TRUE(not_json.error().text().starts_with("приглашение по паролю: полезная часть не разобрана: "))
      << not_json.error().text();
  // In the raw string the backslash and n are still JSON text; they become a real line break when
  // the payload is read, so the id can be judged only after that.
  auto control = ParseWithPassword(
      LockedLink(*SealWithPassword(R"({"chatId":"a\nb","chatKey":"K"})", "pw", kFast)), "pw", kFast);
  EXPECT_TRUE(Is(control.error(), ErrBadChatID));
}

// carries and personal are compared only in rows that describe; in error rows they keep their
// defaults and are not looked at.
struct SealedDescribeCase {
  std::string name;
  std::string payload;
  std::string reader;
  std::string error = {};  // prefix; empty when it describes
  bool carries = false;
  bool personal = false;
};

TEST(PasswordDescribeTest, SealedPayloads) {
  // The first row carries a key through chatKey alone, because a metaKey of "none" does not count.
  // In the third, "none" and the empty text together leave no key at all.
  std::vector<SealedDescribeCase> cases = {
      {"text keys", R"({"chatId":"c1","chatKey":"K","metaKey":"none"})", "", "", true},
      {"JSON object keys", R"({"chatId":"c1","chatKey":{"kty":"oct","k":"AA"},"metaKey":{"version":2}})",
       "", "", true},
      {"no keys", R"({"chatId":"c1","chatKey":"none","metaKey":""})", "", "", false},
      {"personal for the reader", R"({"chatId":"c1","chatKey":"K","personalFor":"did:A"})", "did:A", "",
       true, true},
      {"personal for another", R"({"chatId":"c1","chatKey":"K","personalFor":"did:B"})", "did:A",
       "invite: личное приглашение выдано другому"},
      {"expired", R"({"chatId":"c1","chatKey":"K","expiresAt":"2020-01-01T00:00:00Z"})", "",
       "invite: срок приглашения вышел"},
      {"expiry unreadable", R"({"chatId":"c1","expiresAt":"later"})", "",
       "invite: срок \"later\" не разбирается: "},
      {"no chat", R"({"chatKey":"K"})", "", "invite: в парольном блобе нет чата"},
      {"opens but does not read", R"({"chatId":"c1","chatName":5})", "",
       "invite: содержимое парольного блоба не читается: "},
      {"opens but is no JSON", "not json", "", "invite: содержимое парольного блоба не читается: "},
  };
  for (const SealedDescribeCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto blob = SealWithPassword(c.payload, "pw", kFast);
    ASSERT_TRUE(blob.ok());
    auto d = Describe(LockedLink(*blob), "pw", c.reader, kFast);
    if (!c.error.empty()) {
      ASSERT_FALSE(d.ok());
      EXPECT_TRUE(d.error().text().starts_with(c.error)) << d.error().text();
      // The rows are all opened with the right password, so a match here would blame the password
      // for a problem in the payload.
      EXPECT_FALSE(Is(d.error(), ErrWrongPassword));
      continue;
    }
    ASSERT_TRUE(d.ok()) << d.error().text();
    EXPECT_EQ(d->ChatID, "c1");
    EXPECT_FALSE(d->NeedsPassword);
    EXPECT_EQ(d->CarriesKeys, c.carries);
    EXPECT_EQ(d->Personal, c.personal);
  }

  // This payload has no key, yet it describes, unlike a plain web link that has neither key nor
  // code.
  auto blob = SealWithPassword(
      R"({"chatId":"c1","chatName":"N","createdBy":"did:I","chatType":"group","encryptionMode":"basic","expiresAt":"2999-01-01T00:00:00Z"})",
      "pw", kFast);
  auto d = Describe(LockedLink(*blob), "pw", "", kFast);
  ASSERT_TRUE(d.ok()) << d.error().text();
  EXPECT_EQ(d->ChatName, "N");
  EXPECT_EQ(d->InviterDID, "did:I");
  EXPECT_EQ(d->ChatType, "group");
  EXPECT_EQ(d->EncryptionMode, "basic");
  EXPECT_TRUE(d->ExpiresAt.has_value());
  EXPECT_TRUE(Is(Describe(LockedLink(*blob), "wrong", "", kFast).error(), ErrWrongPassword));
}

}  // namespace
}  // namespace vox::invite
