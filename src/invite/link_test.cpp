/*
 * Pins how invite links are read, first through Parse and its helpers for class hints, bootstraps
 * and keys, then through Describe, which reports on a link before anyone joins. Links are built in
 * the tests or written out, and results are compared by field or by error prefix. Fixed errors are
 * also checked with Is, since callers compare them by identity and not by text. Tests on expiry
 * use either years far from the present or a clock handed to Describe.
 */
#include "invite/link.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/test_ok.h"

namespace vox::invite {
namespace VOX_FILE_LOCAL {

std::string Scheme(std::string_view payload) { return "vox://invite/" + Base64RawURLEncode(payload); }

// Folds a key into one comparable text: an absent key gives a marker, a JSON string its bare
// content, and other JSON its marshalled text. A text key K therefore compares as K without
// quotes.
std::string KeyText(const std::optional<json::Value>& k) {
  if (!k) return "<none>";
  if (k->IsString()) return k->str();
  return *json::Marshal(*k);
}

// One row of the table. With error empty the link must read, and chat, meta and content are
// compared; key fields left out then assert that the key is absent. So the row with only pkey also
// proves that neither MetaKey nor ContentKey is set.
struct ParseCase {
  std::string name;
  std::string link;
  std::string error = {};  // prefix of the error, empty when the link reads
  std::string chat = {};
  std::string meta = "<none>";
  std::string content = "<none>";
};

TEST(ParseTest, LinkForms) {
  // In these rows abcd is valid base64 whose three bytes are no JSON, so the error comes from the
  // JSON reader, while abc is turned away as a format. Ids of 256 and 257 bytes sit on both sides
  // of the length limit. In the web form key keeps its plus, where name in WebQueryKeys turns it
  // into a space.
  std::vector<ParseCase> cases = {
      {"empty", "  \t ", "empty invite"},
      {"scheme with key only", "  " + Scheme(R"({"chatId":"c1","key":"K"})"), "", "c1", "<none>", "K"},
      {"contentKey wins over key",
       Scheme(R"({"chatId":"c1","metaKey":{"k":"m"},"key":"old","contentKey":"new"})"), "", "c1",
       R"({"k":"m"})", "new"},
      {"null contentKey falls back to key", Scheme(R"({"chatId":"c1","contentKey":null,"key":"K"})"),
       "", "c1", "<none>", "K"},
      {"chat id only", Scheme(R"({"chatId":"c1"})"), "invite missing keys"},
      {"no chat id", Scheme(R"({"key":"K"})"), "invite missing chatId"},
      {"scheme not base64", "vox://invite/!!!", "invite is not valid base64"},
      {"bare standard base64", Base64StdEncode(R"({"chatId":"c?>","key":"K~"})"), "", "c?>", "<none>",
       "K~"},
      {"three characters", "abc", "unrecognised invite format"},
      {"four characters tried as base64", "abcd", "json:"},
      {"web, colon escaped, metaKey none", "https://h.example/invite/did%3Avox%3Aabc?metaKey=none", "",
       "did:vox:abc"},
      {"join path", "https://h.example/x/join/c9?key=K#frag", "", "c9", "<none>", "K"},
      {"first key wins, plus kept", "https://h.example/invite/c1?key=a+b&key=c", "", "c1", "<none>",
       "a+b"},
      {"JSON key", R"(https://h.example/invite/c1?metaKey={"k":"m"})", "", "c1", R"({"k":"m"})"},
      {"base64url JSON key",
       "https://h.example/invite/c1?key=" + Base64RawURLEncode(R"({"kty":"oct"})"), "", "c1", "<none>",
       R"({"kty":"oct"})"},
      {"broken JSON key is no key", "https://h.example/invite/c1?key={oops",
       "invite has no metaKey or key parameter"},
      {"only enc", "https://h.example/invite/locked?enc=abc", "invite has no metaKey or key parameter"},
      {"personal key alone", "https://h.example/invite/c1?pkey=AQ", "", "c1"},
      {"empty chat segment", "https://h.example/invite/?key=K", "no chatId in invite path"},
      // The path is decoded once: an escaped "%" is part of the id, and a
      // doubly escaped "/" stays an escape instead of becoming a path step.
      {"percent in chat id", "https://h.example/invite/100%25?key=K", "", "100%", "<none>", "K"},
      {"doubly escaped slashes stay escapes",
       "https://h.example/invite/..%252F..%252Fetc?key=K", "", "..%2F..%2Fetc", "<none>", "K"},
      // The id is cut from the path as written, so an escaped "?" or "/"
      // belongs to it.
      {"escaped question mark in chat id", "https://h.example/invite/c%3F%3E?key=K", "", "c?>",
       "<none>", "K"},
      {"escaped slash in chat id", "https://h.example/invite/a%2Fb?key=K", "", "a/b", "<none>", "K"},
      {"doubly escaped control character stays an escape",
       "https://h.example/invite/a%250Ab?key=K", "", "a%0Ab", "<none>", "K"},
      {"control character in chat id", "https://h.example/invite/a%0Ab?key=K",
       "invite: chat id holds control characters"},
      {"chat id of 256 bytes", "https://h.example/invite/" + std::string(256, 'c') + "?key=K", "",
       std::string(256, 'c'), "<none>", "K"},
      {"chat id of 257 bytes", "https://h.example/invite/" + std::string(257, 'c') + "?key=K",
       "invite: chat id of 257 bytes, longer than 256"},
      {"long chat id in scheme", Scheme(R"({"key":"K","chatId":")" + std::string(300, 'c') + "\"}"),
       "invite: chat id of 300 bytes"},
      {"payload nested past the wire bound",
       Scheme(R"({"chatId":"c1","key":)" + std::string(40, '[') + std::string(40, ']') + "}"),
       "json: exceeded max depth"},
      {"control character in scheme chat id", Scheme(R"({"chatId":"a\u0007","key":"K"})"),
       "invite: chat id holds control characters"},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = Parse(c.link);
    if (!c.error.empty()) {
      ASSERT_FALSE(p.ok());
      EXPECT_TRUE(p.error().text().starts_with(c.error)) << p.error().text();
      continue;
    }
    VOX_ASSERT_OK(p);
    EXPECT_EQ(p->ChatID, c.chat);
    EXPECT_EQ(KeyText(p->MetaKey), c.meta);
    EXPECT_EQ(KeyText(p->ContentKey), c.content);
  }
}

TEST(ParseTest, ControlCharacterIsFoundByIdentity) {
  // The escaped NUL decodes to a real zero byte inside the id. Were the id cut there like a C
  // string, it would shrink to "a" and the link would read.
  auto p = Parse("https://h.example/invite/a%00?key=K");
  ASSERT_FALSE(p.ok());
  EXPECT_TRUE(Is(p.error(), ErrBadChatID));
}

TEST(ParseTest, WebQueryKeys) {
  // The 22 bytes of JSON encode to 32 characters ending in two fill signs, which go into the query
  // unescaped. The piece must therefore be split at its first equals sign for bs to be found with
  // its value whole.
  std::string bs = Base64StdEncode(R"({"g":"GEN","j":"JOIN"})");
  // The end of the query holds an empty piece, a piece without a value and a name with a broken
  // escape; none of them may fail the link.
  auto p = Parse("https://h.example/invite/c1?key=K&name=a+b%20c&pf=did%3Avox+x&pool=p1&poolKey=pk"
                 "&server=wss%3A%2F%2Fr.example&it=TOK&ipk=PUB&by=did%3Avox%3Ainv&code=C7&bs=" +
                 bs + "&cl=group.basic.open&ik=42&pkey=PK&&junk&%zz=1");
  VOX_ASSERT_OK(p);
  EXPECT_EQ(p->Name, "a b c");
  EXPECT_EQ(p->PersonalFor, "did:vox x");
  EXPECT_EQ(p->PoolSlug, "p1");
  EXPECT_EQ(p->PoolKey, "pk");
  EXPECT_EQ(p->Server, "wss://r.example");
  EXPECT_EQ(p->InviteToken, "TOK");
  EXPECT_EQ(p->InviterPub, "PUB");
  EXPECT_EQ(p->InviterDID, "did:vox:inv");
  EXPECT_EQ(p->Code, "C7");
  EXPECT_EQ(p->PersonalKey, "PK");
  ASSERT_TRUE(p->Bootstrap.has_value());
  EXPECT_EQ(p->Bootstrap->Genesis, "GEN");
  EXPECT_EQ(p->Bootstrap->Join, "JOIN");
  ASSERT_TRUE(p->ClassHint.has_value());
  EXPECT_EQ(p->ClassHint->String(), "group.basic.open");
  EXPECT_EQ(p->InvitedAtKey, 42);

  auto j = json::Marshal(ToJSON(*p));
  VOX_ASSERT_OK(j);
  EXPECT_NE(j->find(R"("class_hint":{"form":"group","encryption":"basic","invite":"open"})"),
            std::string::npos)
      << *j;
  EXPECT_EQ(j->find("meta_key"), std::string::npos) << *j;
}

TEST(ParseTest, Readers) {
  struct IK {
    std::string text;
    int64_t want;
  };
  // Only a positive whole number counts; the other texts give 0 without failing the link. The row
  // 1e3 shows that the whole text must be a number: a reader that stopped at the first odd
  // character would give 1.
  for (const IK& c : std::vector<IK>{{"-5", 0}, {"x", 0}, {"0", 0}, {"7", 7}, {"1e3", 0}}) {
    auto p = Parse("https://h.example/invite/c1?key=K&ik=" + c.text);
    VOX_ASSERT_OK(p);
    EXPECT_EQ(p->InvitedAtKey, c.want) << c.text;
  }
  EXPECT_TRUE(ParseClassHint("channel.enhanced.closed").has_value());
  for (std::string bad : {"group.basic", "group.basic.open.x", "Group.basic.open", "group.rsa.open",
                          "direct.none.ajar", ""}) {
    EXPECT_FALSE(ParseClassHint(bad).has_value()) << bad;
  }
  EXPECT_FALSE(ParseBootstrap("").has_value());
  EXPECT_FALSE(ParseBootstrap("***").has_value());
  EXPECT_FALSE(ParseBootstrap(Base64StdEncode(R"({"g":"G"})")).has_value());
  EXPECT_FALSE(ParseBootstrap(Base64StdEncode(R"({"g":"G","j":5})")).has_value());
  EXPECT_FALSE(ParseBootstrap(Base64StdEncode("[1]")).has_value());

  // Five characters cannot be base64url, since the one left over after a group of four holds less
  // than a byte, so "plain" stays text.
  EXPECT_EQ(decodeKey("plain"), json::Value("plain"));
  // Broken JSON comes back from decodeKey as text; the web form, as LinkForms shows, treats such a
  // key as missing.
  EXPECT_EQ(decodeKey("{broken"), json::Value("{broken"));
  EXPECT_TRUE(decodeKey(Base64RawURLEncode(R"({"k":1})")).IsObject());
}

struct DescribeCase {
  std::string name;
  std::string link;
  std::string reader;
  std::string error;  // prefix
};

TEST(DescribeTest, Errors) {
  std::vector<DescribeCase> cases = {
      {"empty", " ", "", "invite: пустая ссылка"},
      {"nothing to read with", "https://h.example/invite/c1?name=x", "",
       "invite: в ссылке нет ни ключа, ни кода — прочитать нечем"},
      {"expired", "https://h.example/invite/c1?key=K&exp=2001-02-03T04:05:06Z", "",
       "invite: срок приглашения вышел"},
      {"expiry a word", "https://h.example/invite/c1?key=K&exp=soon", "",
       "invite: срок \"soon\" не разбирается: "},
      {"personal for another", "https://h.example/invite/c1?pkey=PK&pf=did%3AB", "did:A",
       "invite: личное приглашение выдано другому"},
      {"bad non-web link", "???", "", "unrecognised invite format"},
      {"control character", "https://h.example/invite/a%1Fb?key=K", "",
       "invite: chat id holds control characters"},
  };
  for (const DescribeCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = Describe(c.link, "", c.reader);
    ASSERT_FALSE(d.ok());
    EXPECT_TRUE(d.error().text().starts_with(c.error)) << d.error().text();
  }
  // The prefixes above cannot tell a fixed error from a new one with equal text; these lines check
  // identity.
  EXPECT_TRUE(Is(Describe("https://h.example/invite/c1?key=K&exp=2001-02-03T04:05:06Z", "", "").error(),
                 ErrInviteExpired));
  EXPECT_TRUE(Is(Describe("https://h.example/invite/c1?pkey=PK&pf=did%3AB", "", "did:A").error(),
                 ErrPersonalForOther));
}

TEST(DescribeTest, WebForm) {
  // key=none carries no key, yet the link describes because code is present; the row in Errors
  // with neither does not. The plus of the zone offset is escaped as %2B, since a bare plus can
  // read as a space, as name and by show here.
  auto d = Describe(
      "https://h.example/join/c%3A1?code=C&name=My+chat&by=did%3Avox+a&chatType=group&encMode=basic"
      "&exp=2999-01-02T03:04:05.5%2B01:00&pf=did%3AB&key=none",
      "", "did:B");
  VOX_ASSERT_OK(d);
  EXPECT_EQ(d->ChatID, "c:1");
  EXPECT_EQ(d->ChatName, "My chat");
  EXPECT_EQ(d->InviterDID, "did:vox a");
  EXPECT_EQ(d->ChatType, "group");
  EXPECT_EQ(d->EncryptionMode, "basic");
  EXPECT_TRUE(d->Personal);
  EXPECT_FALSE(d->CarriesKeys);
  EXPECT_FALSE(d->NeedsPassword);
  ASSERT_TRUE(d->ExpiresAt.has_value());
  using namespace std::chrono;
  // The +01:00 offset moves 03:04:05.5 back to 02:04:05.5, and the half second is the closing 500
  // of the count.
  EXPECT_EQ(duration_cast<milliseconds>(d->ExpiresAt->time_since_epoch()).count(),
            32472237845500);  // 2999-01-02T02:04:05.5Z

  // Without a reader DID the personal check is skipped.
  VOX_EXPECT_OK(Describe("https://h.example/invite/c1?pkey=PK&pf=did%3AB", "", ""));
  // A far-future expiry is no past one.
  auto never = Describe("https://h.example/invite/c1?key=K&exp=9999-12-31T23:59:59Z", "", "");
  // A signed 64-bit count of nanoseconds since 1970 ends in the year 2262, so comparing in such
  // units would overflow here and could make the expiry look past.
  VOX_ASSERT_OK(never);
  EXPECT_TRUE(never->ExpiresAt.has_value());
  auto keyed = Describe("https://h.example/invite/c1?metaKey=M", "", "did:A");
  VOX_ASSERT_OK(keyed);
  EXPECT_TRUE(keyed->CarriesKeys);
  EXPECT_FALSE(keyed->Personal);
  EXPECT_FALSE(keyed->ExpiresAt.has_value());
}

// The expiry is checked against the clock given, to the microsecond.
TEST(DescribeTest, ExpiryAgainstTheGivenClock) {
  using namespace std::chrono;
  const std::string link = "https://h.example/invite/c1?key=K&exp=2030-01-01T00:00:00Z";
  const auto exp = sys_days(year(2030) / January / 1);
  // Wraps a fixed instant into a Clock. The inner lambda copies t, so it stays valid after at
  // returns.
  auto at = [](system_clock::time_point t) { return [t] { return t; }; };
  VOX_EXPECT_OK(Describe(link, "", "", kPasswordIterations, at(exp - hours(1))));
  // The instant of expiry itself still passes; the invite is late one microsecond after it, so the
  // comparison is strict.
  VOX_EXPECT_OK(Describe(link, "", "", kPasswordIterations, at(exp)));
  auto late = Describe(link, "", "", kPasswordIterations, at(exp + microseconds(1)));
  ASSERT_FALSE(late.ok());
  EXPECT_TRUE(Is(late.error(), ErrInviteExpired));
}

// Reading the query is linear in its pieces: a link of many parameters
// (a quadratic reader took seconds over 40,000 of them) reads at once, and
// the first occurrence of each name still wins.
TEST(ParseTest, ManyQueryParameters) {
  std::string link = "https://h.example/invite/c1?key=K";
  // The names p0 to p39999 all differ, so comparing each piece with the names before it would take
  // about 800 million comparisons.
  for (int i = 0; i < 40000; ++i) link += "&p" + std::to_string(i) + "=v" + std::to_string(i);
  link += "&key=later&name=last";
  auto p = Parse(link);
  VOX_ASSERT_OK(p);
  EXPECT_EQ(KeyText(p->ContentKey), "K");
  EXPECT_EQ(p->Name, "last");
}

TEST(DescribeTest, LockedWithoutPasswordTellsOnlyThat) {
  // At most two bytes fit in "abc", fewer than the 29 that OpenWithPassword demands, so success
  // here shows that an empty password leaves the blob unopened. The path word "locked" is not
  // reported as a chat id.
  auto d = Describe("https://h.example/invite/locked?enc=abc", "", "did:A");
  VOX_ASSERT_OK(d);
  EXPECT_TRUE(d->NeedsPassword);
  EXPECT_EQ(d->ChatID, "");
  EXPECT_FALSE(d->CarriesKeys);
}

TEST(DescribeTest, SchemeAndBareForms) {
  std::string payload = R"({"chatId":"c1","metaKey":"M"})";
  for (std::string link : {Scheme(payload), Base64StdEncode(payload)}) {
    auto d = Describe(link, "", "did:A");
    VOX_ASSERT_OK(d);
    EXPECT_EQ(d->ChatID, "c1");
    EXPECT_TRUE(d->CarriesKeys);
    EXPECT_EQ(d->ChatName, "");
  }
}

}  // namespace
}  // namespace vox::invite
