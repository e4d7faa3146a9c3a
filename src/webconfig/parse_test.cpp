/*
 * Covers the parser without any network: the rewriting of an object literal into JSON, whole
 * bodies with their expected Config or exact error text, the small URL helpers, and the way to
 * JSON and back. Most checks are tables whose rows run under SCOPED_TRACE, so a failure names its
 * row.
 */
#include <gtest/gtest.h>

#include "base/test_ok.h"
#include "webconfig/webconfig.h"

namespace vox::webconfig {
namespace VOX_FILE_LOCAL {

TEST(ParseTest, TurnsAnObjectLiteralIntoJSON) {
  const std::string body =
      "{ name: 'main', // first\n"
      "tags: ['a', 'b',], /* x */ on: true, }";
  auto text = ObjectJSON(body);
  VOX_ASSERT_OK(text);
  // The line comment leaves its newline and the block comment leaves nothing, hence the two spaces
  // before "on". The commas before "]" and "}" are gone, but the blank before "}" remains.
  EXPECT_EQ(*text, "{ \"name\": \"main\", \n\"tags\": [\"a\", \"b\"],  \"on\": true }");
  VOX_EXPECT_OK(json::Parse(*text));
}

TEST(ParseTest, Bodies) {
  // A row with an error text leaves want unused; the others compare the whole Config, including
  // fields that must stay empty.
  struct Case {
    const char* name;
    std::string body;
    std::string err;  // "" when the body parses
    Config want;
  };
  // Leaves ServerURL empty, as no row sets the pool's own address.
  auto pool = [](std::string name, std::string key, std::string slug) {
    return Pool{std::move(name), std::move(key), "", std::move(slug)};
  };
  const std::vector<Case> cases = {
      {"a global assignment", "window.VOX = { defaultServerUrl: 'ws://r/ws',\n"
                              "  defaultPool: { name: 'main', key: 'k', slug: 's' }, };\n",
       "", Config{"ws://r/ws", pool("main", "k", "s"), {}}},
      {"the slug defaults to the name", "{defaultPool: {name: \"n\", key: \"k\"}}", "",
       Config{"", pool("n", "k", "n"), {}}},
      {"closing braces in strings and comments",
       "{ defaultPool: { name: 'a}b', key: \"k}\" /* } */ // }\n }, other: '}' }", "",
       Config{"", pool("a}b", "k}", "a}b"), {}}},
      {"a double quote inside single quotes", "{defaultPool: {name: 'a\"b', key: 'k'}}", "",
       Config{"", pool("a\"b", "k", "a\"b"), {}}},
      {"keys in another case", "{DefaultServerURL: 'ws://x', DEFAULTPOOL: {Name: 'n', KEY: 'k'}}",
       "", Config{"ws://x", pool("n", "k", "n"), {}}},
      {"a lobby",
       "{defaultPool: {name: 'n', key: 'k'}, buddyLobby: {chatId: 'c', did: 'd', "
       "coldPublicKey: 'cp', hotPublicKey: 'hp', proof: 'p', mailboxPublicKey: 'mp'}}",
       "", Config{"", pool("n", "k", "n"), LobbyDescriptor{"c", "d", "cp", "hp", "p", "mp"}}},
      {"empty", " \n\t", "пустой конфиг", {}},
      {"no object", "var x = 1;", "в теле нет объекта конфигурации", {}},
      // The "{" of the comment is taken as the start; the object never closes.
      {"a brace in a leading comment", "/* { */ window.C = {defaultPool: {name: 'n', key: 'k'}};",
       "объект конфигурации не закрыт", {}},
      {"no key", "{defaultPool: {name: 'n'}}", "в конфиге нет defaultPool с name и key", {}},
      {"no pool", "{defaultServerUrl: 'ws://x'}", "в конфиге нет defaultPool с name и key", {}},
      {"a wrong type", "{defaultServerUrl: 5, defaultPool: {name: 'n', key: 'k'}}",
       "не разобрать конфиг: json: cannot unmarshal number into field \"defaultServerUrl\" of "
       "type string",
       {}},
      {"a pool that is no object", "{defaultPool: 'p'}",
       "не разобрать конфиг: json: cannot unmarshal string into a record", {}},
  };
  // Rows without a slug expect the pool's name in its place, since Parse fills it in before the
  // comparison.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Parse(c.body);
    if (c.err.empty()) {
      VOX_ASSERT_OK(got);
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().text(), c.err);
    }
  }
  // JavaScript-only forms end in the decoding failure.
  for (const char* body : {"{defaultPool: {name: 'it\\'s', key: 'k'}}",
                           "{defaultPool: {name: `n`, key: 'k'}}", "{a: undefined}"}) {
    // All three have balanced braces, so they get through ObjectJSON and fail only when decoded:
    // an escaped single quote, a template literal and the word undefined.
    SCOPED_TRACE(body);
    auto got = Parse(body);
    ASSERT_FALSE(got.ok());
    // rfind from position 0 is a prefix test; the rest of the message belongs to the JSON parser
    // and is not pinned.
    EXPECT_EQ(got.error().text().rfind("не разобрать конфиг: ", 0), 0u) << got.error().text();
  }
}

TEST(ParseTest, RelayURLAndInviteBase) {
  Config c{"ws://default/ws", Pool{"n", "k", "", "n"}, {}};
  EXPECT_EQ(RelayURL(c), "ws://default/ws");
  // The pool's own address takes precedence as soon as it is not empty.
  c.DefaultPool.ServerURL = "ws://pool/ws";
  EXPECT_EQ(RelayURL(c), "ws://pool/ws");

  struct Case {
    const char* url;
    const char* want;  // "" when it fails
  };
  // The port is kept, while user name, path and query are dropped. The last two rows parse as URLs
  // but lack a scheme or host, so they reach the "not absolute" error.
  const Case cases[] = {
      {"https://site.example:8443/config.js?x=1", "https://site.example:8443"},
      {"http://user@127.0.0.1:80/", "http://127.0.0.1:80"},
      {"site.example/config.js", ""},
      {"/config.js", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto got = InviteBase(c.url);
    if (*c.want) {
      VOX_ASSERT_OK(got);
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().text(), "webconfig: \"" + std::string(c.url) + "\" — не абсолютный URL");
    }
  }
  // This one does not parse at all, so it fails earlier with the URL parser's error, and only the
  // failure is checked.
  EXPECT_FALSE(InviteBase("http://a b/").ok());
}

TEST(ParseTest, JSONRoundTrip) {
  // Every field has a value of its own within its struct, so two swapped keys in ToJSON or
  // FromJSON would break the equality.
  const Config c{"ws://r", Pool{"n", "k", "ws://p", "s"},
                 LobbyDescriptor{"c", "d", "cp", "hp", "p", "mp"}};
  auto back = FromJSON(ToJSON(c));
  VOX_ASSERT_OK(back);
  EXPECT_EQ(*back, c);
  // Pins the key order and shows that an empty Config still writes every key, with the lobby as
  // null.
  EXPECT_EQ(*json::Marshal(ToJSON(Config{})),
            "{\"defaultServerUrl\":\"\",\"defaultPool\":{\"name\":\"\",\"key\":\"\","
            "\"serverUrl\":\"\",\"slug\":\"\"},\"buddyLobby\":null}");
}

}  // namespace
}  // namespace vox::webconfig
