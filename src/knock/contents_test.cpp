/*
 * Pins down the JSON that knock contents are written as, the limits and check order of their
 * parsers, and the verification of cards and assignments. Most tests walk a table of inputs with
 * the expected error text, where an empty text means the input must be accepted; ExpectError does
 * the comparing. Parser inputs come from the real builders where these can produce them, and from
 * hand-filled records or raw JSON where they cannot. The card tests share a fixture that generates
 * a real service identity, so signatures there are made and checked with working keys.
 */
#include "knock/contents.h"

#include <gtest/gtest.h>

#include "base/timefmt.h"
#include "crypto/crypto.h"
#include "knock/bounds.h"

namespace vox::knock {
namespace VOX_FILE_LOCAL {

// Uses EXPECT because gtest's ASSERT macros return without a value and so do not compile in a
// function that returns a string.
std::string Text(const json::Value& v) {
  auto t = json::Marshal(v);
  EXPECT_TRUE(t.ok());
  return *t;
}

// Compares the whole text, or just its beginning when want ends in "*". The star serves errors
// whose tail comes from the JSON layer, so that its wording can change without breaking these
// tests. A failed ASSERT leaves this helper, not the test that called it.
void ExpectError(const Error& got, std::string_view want) {
  ASSERT_TRUE(got) << "want " << want;
  if (!want.empty() && want.back() == '*') {
    // rfind with position 0 can match at the very start and nowhere else, which makes it a prefix
    // test.
    EXPECT_EQ(got.text().rfind(want.substr(0, want.size() - 1), 0), 0u) << got.text();
  } else {
    EXPECT_EQ(got.text(), want);
  }
}

TEST(Contents, BuildersWriteTheirKeysInOrder) {
  // The mode is "basic" on purpose: the expected text below says "enhanced", which shows that the
  // builder overrides it.
  DirectInvite inv{"c1", "Чат", "mk", "ck", "tok", "basic"};
  EXPECT_EQ(Text(BuildDirectRequestTo(inv, "Маша", "привет", "mb").ToJSON()),
            R"({"kind":"direct.request","v":1,"invite":{"chatId":"c1","chatName":"Чат",)"
            R"("metaKey":"mk","contentKey":"ck","inviteToken":"tok","encryptionMode":"enhanced"},)"
            R"("name":"Маша","note":"привет","replyTo":"mb"})");
  // With empty name, note and reply key the three keys must vanish rather than appear as "".
  EXPECT_EQ(Text(BuildDirectRequestTo(inv, "", "", "").ToJSON()),
            R"({"kind":"direct.request","v":1,"invite":{"chatId":"c1","chatName":"Чат",)"
            R"("metaKey":"mk","contentKey":"ck","inviteToken":"tok","encryptionMode":"enhanced"}})");
  EXPECT_EQ(Text(BuildDirectRefused("blocked").ToJSON()),
            R"({"kind":"direct.refused","v":1,"reason":"blocked"})");
  EXPECT_EQ(Text(BuildChatKeyAsk("c", {"f1"}, {"e1"}, "mb").ToJSON()),
            R"({"kind":"chatkey.ask","v":1,"chatId":"c","have":["f1"],"blind":["e1"],"mb":"mb"})");
  // Empty lists and an empty mailbox key vanish as well, leaving the shortest valid question.
  EXPECT_EQ(Text(BuildChatKeyAsk("c", {}, {}, "").ToJSON()),
            R"({"kind":"chatkey.ask","v":1,"chatId":"c"})");
  EXPECT_EQ(Text(BuildChatKeyGive("c", "m", "k").ToJSON()),
            R"({"kind":"chatkey.give","v":1,"chatId":"c","meta":"m","content":"k"})");
  // The last member, the name, is empty, so the card below must be written without a "name" key.
  ParticipantCard card{"did", "cold", "hot", "proof", "mb", ""};
  EXPECT_EQ(Text(BuildBuddyRequest(card).ToJSON()),
            R"({"kind":"buddy.request","v":2,"card":{"did":"did","coldPublicKey":"cold",)"
            R"("hotPublicKey":"hot","proof":"proof","mailboxPublicKey":"mb"}})");
  card.Name = "n";
  std::string with_name = Text(card.ToJSON());
  // The tail ,"name":"n"} is 12 characters long, so this checks both that the name is written and
  // that it comes last.
  EXPECT_EQ(with_name.substr(with_name.size() - 12), R"(,"name":"n"})");
  // The defaulted operator== compares all members, so a field forgotten in either ToJSON or
  // FromJSON would show up here.
  EXPECT_EQ(*ParticipantCard::FromJSON(card.ToJSON()), card);
}

TEST(Contents, BuildersCut) {
  std::string note;
  // The letter takes two bytes in UTF-8, so 300 of them make 600 bytes. A cut at 280 code points
  // leaves 560 bytes, whereas a cut by bytes would leave 280.
  for (int i = 0; i < 300; ++i) note += "ж";
  auto r = BuildDirectRequestTo({}, "", note, "");
  EXPECT_EQ(r.Note.size(), 560u);
  EXPECT_EQ(r.Note, note.substr(0, 560));
  EXPECT_EQ(BuildDirectRequestTo({}, "", "short", "").Note, "short");

  std::vector<std::string> have, blind;
  // Numbered entries show which end is dropped: of 25 the first 5 go, so f6 leads and f25 stays
  // last. Of the 10 blind entries below the first 2 go, and e3 leads.
  for (int i = 1; i <= 25; ++i) have.push_back("f" + std::to_string(i));
  for (int i = 1; i <= 10; ++i) blind.push_back("e" + std::to_string(i));
  auto a = BuildChatKeyAsk("c", have, blind, "");
  ASSERT_EQ(a.Have.size(), 20u);
  EXPECT_EQ(a.Have.front(), "f6");
  EXPECT_EQ(a.Have.back(), "f25");
  ASSERT_EQ(a.Blind.size(), 8u);
  EXPECT_EQ(a.Blind.front(), "e3");
  EXPECT_EQ(a.Blind.back(), "e10");
}

// Fills the record by hand because BuildChatKeyAsk would cut the lists to 20 and 8, and the
// over-limit cases could then not be made. A count or length of 0 leaves the matching key out of
// the text.
std::string Ask(int v, std::string_view chat, int have, size_t have_len, int blind,
                size_t blind_len, size_t mb_len) {
  ChatKeyAsk a;
  a.Kind = "chatkey.ask";
  a.V = v;
  a.ChatID = std::string(chat);
  for (int i = 0; i < have; ++i) a.Have.push_back(std::string(have_len, 'f'));
  for (int i = 0; i < blind; ++i) a.Blind.push_back(std::string(blind_len, 'e'));
  a.Mb = std::string(mb_len, 'm');
  return Text(a.ToJSON());
}

TEST(Contents, ParseChatKeyAsk) {
  struct Case {
    const char* name;
    std::string content;
    std::string want;  // empty: parses
  };
  // Refused cases break one rule at a time, apart from two that fix the order of checks: "version
  // before chat" has a wrong version and no chat, and "first failing check wins" breaks all the
  // list and mailbox limits at once.
  const std::vector<Case> cases = {
      {"at every limit", Ask(1, "c", 20, 64, 8, 64, 256), ""},
      {"21 fingerprints", Ask(1, "c", 21, 1, 0, 0, 0),
       "knock: в вопросе о ключе 21 отпечатков эпох, предел 20"},
      {"65-byte fingerprint", Ask(1, "c", 2, 65, 0, 0, 0),
       "knock: отпечаток эпохи длиной 65 знаков, предел 64"},
      {"9 names", Ask(1, "c", 0, 0, 9, 1, 0),
       "knock: в вопросе о ключе 9 имён неоткрывшихся конвертов, предел 8"},
      {"65-byte name", Ask(1, "c", 0, 0, 1, 65, 0), "knock: имя конверта длиной 65 знаков, предел 64"},
      {"257-byte mailbox", Ask(1, "c", 0, 0, 0, 0, 257),
       "knock: обратный адрес длиной 257 знаков, предел 256"},
      {"version before chat", Ask(2, "", 0, 0, 0, 0, 0), "knock: версия вопроса о ключе 2"},
      {"no chat", Ask(1, "", 0, 0, 0, 0, 0), "knock: в вопросе о ключе не назван чат"},
      {"first failing check wins", Ask(1, "c", 21, 65, 9, 65, 257),
       "knock: в вопросе о ключе 21 отпечатков эпох, предел 20"},
      {"other kind", R"({"kind":"chatkey.give","v":1,"chatId":"c"})",
       "knock: вид содержимого \"chatkey.give\", а не chatkey.ask"},
      {"not JSON", "{", "knock: вопрос о ключе не разобран: *"},
      {"have not texts", R"({"kind":"chatkey.ask","v":1,"chatId":"c","have":[1]})",
       "knock: вопрос о ключе не разобран: *"},
      {"fractional v", R"({"kind":"chatkey.ask","v":1.5,"chatId":"c"})",
       "knock: вопрос о ключе не разобран: *"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseChatKeyAsk(c.content);
    // The case at every limit is the one that parses, which is why the sizes 20 and 256 can be
    // written out here. Another accepted case would need expectations of its own.
    if (c.want.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().text();
      EXPECT_EQ(got->Have.size(), 20u);
      EXPECT_EQ(got->Mb.size(), 256u);
    } else {
      ExpectError(got.error(), c.want);
    }
  }
}

TEST(Contents, ParseChatKeyGive) {
  auto ok = ParseChatKeyGive(Text(BuildChatKeyGive("c", "m", "k").ToJSON()));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->Meta, "m");
  // {"kind":"x","v":1} also lacks its fields, yet the kind is what gets reported, since it is
  // checked first. [] is valid JSON but not an object, so it counts as unreadable. The size 4 <<
  // 20 is 4194304 bytes, the number in the expected text.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"kind":"chatkey.give","v":1,"chatId":"c","meta":"m"})",
       "knock: в вручении ключа нет content"},
      {R"({"kind":"chatkey.give","v":1,"meta":"m","content":"k"})",
       "knock: в вручении ключа нет chatId"},
      {R"({"kind":"chatkey.give","v":0,"chatId":"c","meta":"m","content":"k"})",
       "knock: версия вручения ключа 0"},
      {R"({"kind":"x","v":1})", "knock: вид содержимого \"x\", а не chatkey.give"},
      {R"([])", "knock: вручение ключа не разобрано: *"},
      // A member's give past a byte bound is refused before any of it is
      // vetted or stored.
      {Text(BuildChatKeyGive(std::string(kMaxGiveChatIDBytes + 1, 'c'), "m", "k").ToJSON()),
       "knock: поле chatId длиной 257 байт, предел 256"},
      {Text(BuildChatKeyGive("c", std::string(4 << 20, 'm'), "k").ToJSON()),
       "knock: поле meta длиной 4194304 байт, предел 2048"},
      {Text(BuildChatKeyGive("c", "m", std::string(kMaxGiveEpochBytes + 1, 'k')).ToJSON()),
       "knock: поле content длиной 2049 байт, предел 2048"},
  };
  for (const auto& [content, want] : cases) {
    // Shortened because one case carries four megabytes, which would otherwise flood the log on a
    // failure.
    SCOPED_TRACE(content.substr(0, 80));
    ExpectError(ParseChatKeyGive(content).error(), want);
  }
  // At the bounds it is read.
  EXPECT_TRUE(ParseChatKeyGive(Text(BuildChatKeyGive(std::string(kMaxGiveChatIDBytes, 'c'),
                                                     std::string(kMaxGiveEpochBytes, 'm'),
                                                     std::string(kMaxGiveEpochBytes, 'k'))
                                        .ToJSON()))
                  .ok());
}

TEST(Contents, ParseDirectRequest) {
  // The mode is left empty here; the parsed request still says "enhanced", because the builder set
  // it.
  DirectInvite inv{"c1", "Чат", "mk", "ck", "tok", ""};
  auto ok = ParseDirectRequest(Text(BuildDirectRequestTo(inv, "n", "note", "mb").ToJSON()));
  ASSERT_TRUE(ok.ok()) << ok.error().text();
  EXPECT_EQ(ok->Invite.ChatName, "Чат");
  EXPECT_EQ(ok->Invite.EncryptionMode, "enhanced");
  EXPECT_EQ(ok->ReplyTo, "mb");

  // Makes a valid request with one field replaced, so that the replaced field is the sole cause of
  // a failure. "v" and "kind" sit at the top level; other keys are changed in a copy of the
  // invite, which is then put back. "replyTo" is also top level but not handled here, so its case
  // below goes through the builder.
  auto with = [&](std::string_view key, json::Value val) {
    json::Value v = BuildDirectRequestTo(inv, "", "", "").ToJSON();
    json::Value invite = *v.Find("invite");
    if (key == "v" || key == "kind") {
      v.Set(key, std::move(val));
    } else {
      invite.Set(key, std::move(val));
      v.Set("invite", invite);
    }
    return Text(v);
  };
  // The request with no invite expects chatId to be named, as the first entry in the parser's
  // required table. For the chat id and the content key the table holds both the longest accepted
  // length and one byte more.
  const std::pair<std::string, std::string> cases[] = {
      {with("encryptionMode", "basic"), ""},
      {with("encryptionMode", "none"), "knock: класс чата \"none\""},
      {with("inviteToken", ""), "knock: в приглашении нет inviteToken"},
      {with("chatId", ""), "knock: в приглашении нет chatId"},
      {with("v", 2), "knock: версия просьбы 2"},
      {with("kind", "direct.refused"), "knock: вид содержимого \"direct.refused\", а не direct.request"},
      {with("chatId", 5), "knock: просьба не разобрана: *"},
      {R"({"kind":"direct.request","v":1})", "knock: в приглашении нет chatId"},
      {"nope", "knock: просьба не разобрана: *"},
      // Each field a stranger could make us store has a byte bound.
      {with("chatId", std::string(kMaxInviteChatIDBytes, 'c')), ""},
      {with("chatId", std::string(kMaxInviteChatIDBytes + 1, 'c')),
       "knock: поле chatId длиной 257 байт, предел 256"},
      {with("chatName", std::string(kMaxInviteChatNameBytes + 1, 'n')),
       "knock: поле chatName длиной 1025 байт, предел 1024"},
      {with("metaKey", std::string(kMaxInviteKeyBytes + 1, 'k')),
       "knock: поле metaKey длиной 2049 байт, предел 2048"},
      {with("contentKey", std::string(kMaxInviteKeyBytes, 'k')), ""},
      {with("contentKey", std::string(kMaxInviteKeyBytes + 1, 'k')),
       "knock: поле contentKey длиной 2049 байт, предел 2048"},
      {with("inviteToken", std::string(kMaxInviteTokenBytes + 1, 't')),
       "knock: поле inviteToken длиной 2049 байт, предел 2048"},
      {Text(BuildDirectRequestTo(inv, "", "", std::string(kMaxReplyToBytes + 1, 'm')).ToJSON()),
       "knock: поле replyTo длиной 257 байт, предел 256"},
  };
  for (const auto& [content, want] : cases) {
    SCOPED_TRACE(content);
    auto got = ParseDirectRequest(content);
    if (want.empty()) {
      EXPECT_TRUE(got.ok()) << got.error().text();
    } else {
      ExpectError(got.error(), want);
    }
  }
}

TEST(Contents, ParseDirectRefused) {
  // Version 7 has to pass: a refusal is understood whatever its version says.
  auto [any_v, err] = ParseDirectRefused(R"({"kind":"direct.refused","v":7,"reason":"blocked"})");
  EXPECT_TRUE(err.ok());
  EXPECT_EQ(any_v.V, 7);
  EXPECT_EQ(any_v.Reason, "blocked");

  // The error must not cost the caller what was read, so the kind and the version are checked
  // alongside it.
  auto [empty, empty_err] = ParseDirectRefused(R"({"kind":"direct.refused","v":3,"reason":""})");
  ExpectError(empty_err, "стук: отказ без причины");
  EXPECT_EQ(empty.Kind, "direct.refused");
  EXPECT_EQ(empty.V, 3);

  ExpectError(ParseDirectRefused(R"({"kind":"direct.request","reason":"x"})").second,
              "стук: не отказ: вид \"direct.request\"");
  ExpectError(ParseDirectRefused("}").second, "стук: отказ не разобран: *");
  // The reason is 64 + 1 = 65 bytes. The error gives its length, and the returned record must no
  // longer hold the text, which the check on big.Reason confirms.
  auto [big, big_err] = ParseDirectRefused(
      Text(BuildDirectRefused(std::string(kMaxRefusalReasonBytes + 1, 'r')).ToJSON()));
  ExpectError(big_err, "стук: причина отказа длиной 65 байт, предел 64");
  EXPECT_TRUE(big.Reason.empty());
  EXPECT_TRUE(ParseDirectRefused(
                  Text(BuildDirectRefused(std::string(kMaxRefusalReasonBytes, 'r')).ToJSON()))
                  .second.ok());
}

TEST(Contents, ContentKind) {
  // A non-empty kind wins over type, and an empty one falls back to it. A kind of the wrong type,
  // broken JSON and a non-object all end as "".
  const std::pair<const char*, const char*> cases[] = {
      {R"({"type":"x"})", "x"},
      {R"({"kind":"a","type":"b"})", "a"},
      {R"({"kind":"","type":"b"})", "b"},
      {R"({"kind":5})", ""},
      {"not json", ""},
      {"[]", ""},
  };
  for (const auto& [content, want] : cases) EXPECT_EQ(ContentKind(content), want) << content;
}

// Holds a freshly generated service identity and the card made from it. gtest builds a new fixture
// for each test, so the keys differ between tests and no expectation may depend on their values.
class CardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto id = identity::Generate("служба");
    ASSERT_TRUE(id.ok());
    service_id_ = *id;
    // A fatal failure in SetUp keeps the test body from running, so the tests can rely on both
    // members being filled.
    auto card = CardOf(&service_id_, "mailbox");
    ASSERT_TRUE(card.ok()) << card.error().text();
    service_ = *card;
  }

  // Issues an assignment as the service would: the text comes from SignedText and is signed with
  // the hot private key whose public half is in service_. Odd values such as an empty owner or a
  // time of 0 are signed too, so the cases using them carry a real signature and fail for the
  // reason under test.
  BuddyAssignment Signed(std::string owner, std::string buddy, int64_t ts) {
    BuddyAssignment a{std::move(owner), std::move(buddy), ts, ""};
    auto text = a.SignedText();
    EXPECT_TRUE(text.ok());
    auto sig = crypto::SignP256(service_id_.HotKey.PrivatePKCS8B64, *text);
    EXPECT_TRUE(sig.ok());
    a.Sig = *sig;
    return a;
  }

  identity::Identity service_id_;
  ParticipantCard service_;
};

TEST_F(CardTest, CardOfAndVerifyCard) {
  EXPECT_EQ(service_.DID, service_id_.DID);
  EXPECT_EQ(service_.HotPublicKey, service_id_.HotKey.PublicSPKIB64);
  EXPECT_EQ(service_.MailboxPublicKey, "mailbox");
  EXPECT_EQ(service_.Name, "служба");
  EXPECT_TRUE(VerifyCard(service_).ok());

  ExpectError(CardOf(nullptr, "m").error(), "карточка: нет личности");
  identity::Identity no_cold = service_id_;
  // Without a cold key ownership cannot be proved. The expected text shows the inner error kept
  // behind CardOf's own prefix.
  no_cold.ColdKey = {};
  ExpectError(CardOf(&no_cold, "m").error(),
              "карточка: доказательство владения DID: identity has no cold key");

  // A second real identity supplies a well-formed DID and hot key that belong to someone else, so
  // those cases fail on the binding and not on the format.
  auto other = identity::Generate("");
  ASSERT_TRUE(other.ok());
  // Works on a copy of service_, so one case's change does not leak into the next.
  auto edit = [&](auto&& f) {
    ParticipantCard c = service_;
    f(c);
    return c;
  };
  // The cases follow the order of checks in VerifyCard: required fields, mailbox key, DID, then
  // signature. A garbage proof and a foreign hot key must give the same text.
  const std::pair<ParticipantCard, std::string> cases[] = {
      {edit([](ParticipantCard& c) { c.Proof.clear(); }), "карточка: нет обязательных полей"},
      {edit([](ParticipantCard& c) { c.DID.clear(); }), "карточка: нет обязательных полей"},
      {edit([](ParticipantCard& c) { c.MailboxPublicKey.clear(); }), "карточка: нет ключа ящика"},
      // The proof no longer fits either; the DID is checked first.
      {edit([&](ParticipantCard& c) { c.DID = other->DID; }),
       "карточка: DID не выводится из cold-ключа"},
      {edit([&](ParticipantCard& c) { c.HotPublicKey = other->HotKey.PublicSPKIB64; }),
       "карточка: cold-ключ не подтверждает hot"},
      {edit([](ParticipantCard& c) { c.Proof = "garbage"; }),
       "карточка: cold-ключ не подтверждает hot"},
  };
  for (const auto& [card, want] : cases) ExpectError(VerifyCard(card), want);
}

TEST_F(CardTest, VerifyBuddyAssignment) {
  // A fixed moment instead of the clock, so the cases at the edge of the hour can be exact to the
  // millisecond.
  const int64_t now_ms = 1'700'000'000'000;
  const auto now = FromUnixMilli(now_ms);
  EXPECT_TRUE(VerifyBuddyAssignment(Signed("owner", "buddy", now_ms), "owner", service_, "buddy",
                                    now)
                  .ok());

  ParticipantCard bad_service = service_;
  // A missing mailbox key is enough to make the service card invalid, although the assignment
  // itself is signed correctly.
  bad_service.MailboxPublicKey.clear();
  BuddyAssignment forged = Signed("owner", "buddy", now_ms);
  // Moves the stamp by 1 ms after signing. That is well inside the allowed hour, so nothing but
  // the signature can catch it.
  forged.TS += 1;
  struct Case {
    const char* name;
    BuddyAssignment a;
    ParticipantCard service;
    std::string want;
  };
  // Exactly an hour passes in both directions and one millisecond more fails. INT64_MIN would
  // overflow a 64-bit subtraction, and here it must end as an ordinary time error. The assignments
  // for "owner2" and "buddy2" are validly signed, so it is the comparison with the expected names
  // that refuses them.
  const std::vector<Case> cases = {
      {"an hour old", Signed("owner", "buddy", now_ms - 3'600'000), service_, ""},
      {"an hour ahead", Signed("owner", "buddy", now_ms + 3'600'000), service_, ""},
      {"an hour and 1 ms old", Signed("owner", "buddy", now_ms - 3'600'001), service_,
       "назначение: время вне допустимого расхождения"},
      {"an hour and 1 ms ahead", Signed("owner", "buddy", now_ms + 3'600'001), service_,
       "назначение: время вне допустимого расхождения"},
      {"extreme time", Signed("owner", "buddy", INT64_MIN), service_,
       "назначение: время вне допустимого расхождения"},
      {"no time", Signed("owner", "buddy", 0), service_, "назначение: нет обязательных полей"},
      {"no owner", Signed("", "buddy", now_ms), service_, "назначение: нет обязательных полей"},
      {"bad service card", Signed("owner", "buddy", now_ms), bad_service,
       "назначение: карточка службы: карточка: нет ключа ящика"},
      {"another owner", Signed("owner2", "buddy", now_ms), service_,
       "назначение: выдано другому владельцу"},
      {"another presenter", Signed("owner", "buddy2", now_ms), service_,
       "назначение: предъявлено не тем, кому выдано"},
      {"altered after signing", forged, service_, "назначение: подпись службы не сошлась"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Error got = VerifyBuddyAssignment(c.a, "owner", c.service, "buddy", now);
    if (c.want.empty()) {
      EXPECT_TRUE(got.ok()) << got.text();
    } else {
      ExpectError(got, c.want);
    }
  }

  // The canonical text has its keys sorted, with buddyDid ahead of ownerDid, although both the
  // struct and ToJSON put the owner first.
  BuddyAssignment a = Signed("o", "b", 42);
  EXPECT_EQ(*a.SignedText(), R"({"buddyDid":"b","ownerDid":"o","ts":42})");
  // ToJSON and FromJSON must carry the signature and the time unchanged, or an assignment would
  // stop verifying after being stored or sent.
  auto back = BuddyAssignment::FromJSON(a.ToJSON());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->Sig, a.Sig);
  EXPECT_EQ(back->TS, 42);
}

}  // namespace
}  // namespace vox::knock
