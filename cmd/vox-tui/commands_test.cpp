/*
 * Feeds typed lines to dispatch with a fake facade behind it, and compares what was sent and what
 * was printed, byte for byte. The fake records calls as text and answers from tables that a test
 * fills beforehand; run clears the record, so each outcome belongs to one line. The later tests
 * call the argument helpers directly, some with files in a temporary directory.
 */
#include "commands.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "base/testing_temp_dir.h"

namespace vox::tui {
namespace VOX_FILE_LOCAL {

// value() takes success for granted, so the literals given here have to be valid JSON.
json::Value parse(std::string_view s) { return json::Parse(s).value(); }

// Sorted keys make the text independent of the order in which a handler sets its fields. HTML
// escaping is off so that expectations can show < and & as they are.
std::string compact(const json::Value& v) {
  std::string out;
  json::WriteOptions o;
  o.sort_keys = true;
  o.escape_html = false;
  (void)json::Write(v, &out, o);
  return out;
}

// Records what the commands send and answers from a table.
class fakeFacade : public facade {
 public:
  std::vector<std::string> sent;  // "command {fields}" or "watch view {fields}"
  // std::less<> lets find take the string_view without building a string. emplace leaves an
  // existing key alone, so replacing an answer needs an erase first.
  std::map<std::string, Result<json::Value>, std::less<>> answers;
  std::map<std::string, json::Value, std::less<>> states;
  std::string open;
  // The last value given to SetSelf.
  json::Value self;

  // The call is recorded before the lookup, so refused commands show up in sent too. A command
  // without an entry succeeds with null.
  Result<json::Value> Do(std::string_view command, json::Value fields) override {
    sent.push_back(std::string(command) + " " + compact(fields));
    auto it = answers.find(command);
    if (it == answers.end()) return json::Value();
    return it->second;
  }
  void Watch(std::string_view view, json::Value fields) override {
    sent.push_back("watch " + std::string(view) + " " + compact(fields));
  }
  // A view without an entry has no state yet, which is different from a state with an empty list.
  std::optional<json::Value> StateOf(std::string_view view) override {
    auto it = states.find(view);
    if (it == states.end()) return std::nullopt;
    return it->second;
  }
  // Does not wait: the state is there from the start or not at all.
  std::optional<json::Value> AwaitView(std::string_view view) override { return StateOf(view); }
  Error openErr;  // the node's refusal of the chat's watch
  // The attempt is recorded even when it is refused, but the open chat changes only on success.
  // This lets a test tell a refused open from one never tried.
  Error OpenChatID(const std::string& id) override {
    sent.push_back("open " + id);
    if (openErr) return openErr;
    open = id;
    return Error();
  }
  std::string OpenChat() override { return open; }
  void SetSelf(const json::Value& s) override { self = s; }
};

struct outcome {
  std::vector<std::string> sent;
  std::string printed;
};

// Also asserts that the line does not quit, so /quit has to be tested through dispatch itself.
// Pieces from several printer calls are joined into one text.
outcome run(fakeFacade& f, std::string_view line) {
  std::string printed;
  f.sent.clear();
  EXPECT_EQ(dispatch(line, f, [&printed](std::string_view s) { printed += s; }), next::kGoOn);
  return {f.sent, printed};
}

// Built during static initialisation; that is fine because commandsHelp reads a constexpr table
// that needs no initialisation at run time.
const std::string kHelp = commandsHelp();

// One table for the plain paths. An empty sent list proves that a line was settled locally, and an
// empty printed text that success is silent.
TEST(Dispatch, WhatEachLineSendsAndPrints) {
  struct testCase {
    std::string line;
    std::vector<std::string> sent;
    std::string printed;
    bool chatOpen = true;
  };
  // Rows with a final false run without an open chat. They show that /decline and plain text stop
  // there, while /invite still sends an empty chat id. Among the /decline rows, the bare word goes
  // to the call and the one with an id to the knock.
  const testCase cases[] = {
      {"/me", {"profile.get {}"}, "  имя: Анна\n  DID: did:vox:a\n"},
      {"/create  Тест ", {R"(chat.create {"title":"Тест"})", "open c9"}, ""},
      {"/open  a1 ", {"open a1"}, ""},
      // An id the chat list does not hold: said at once, nothing sent.
      {"/open c2", {}, "чата c2 нет в списке — посмотри /chats\n"},
      {"/open", {}, "неизвестная команда /open — в чат не ушла. " + kHelp + "\n"},
      {"/create", {}, "неизвестная команда /create — в чат не ушла. " + kHelp + "\n"},
      {"/profile", {}, "неизвестная команда /profile — в чат не ушла. " + kHelp + "\n"},
      {"/", {}, "неизвестная команда / — в чат не ушла. " + kHelp + "\n"},
      {"/nope x", {}, "неизвестная команда /nope — в чат не ушла. " + kHelp + "\n"},
      {"//текст", {R"(send {"chat":"c1","text":"/текст"})"}, ""},
      {"привет", {R"(send {"chat":"c1","text":"привет"})"}, ""},
      {"привет", {}, "сначала /open <id>, либо /create\n", false},
      {"/invite", {R"(invite.create {"chat":"c1","confirmed":false})"}, "ссылка: https://x/#i\n"},
      {"/invite confirm", {R"(invite.create {"chat":"c1","confirmed":true})"}, "ссылка: https://x/#i\n"},
      {"/invite", {R"(invite.create {"chat":"","confirmed":false})"}, "ссылка: https://x/#i\n", false},
      {"/decline", {R"(call.decline {"chat":"c1"})"}, ""},
      {"/decline", {}, "сначала /open <id>\n", false},
      {"/call", {R"(call.start {"chat":"c1"})"}, "ошибка: internal: звонки не подняты\n"},
      {"/answer", {R"(call.accept {"chat":"c1"})"}, ""},
      {"/hangup", {R"(call.leave {"chat":"c1"})"}, ""},
      {"/decline k7", {R"(knock.decline {"id":"k7"})"}, "стук отклонён: k7\n"},
      {"/decline k7 k8", {}, "/decline: лишние слова после id — стук называется одним словом\n"},
      {"/accept", {}, "/accept: нужен стук (id) — посмотри их командой /knocks\n"},
      {"/accept k7", {R"(knock.accept {"id":"k7"})"}, "разговор открыт: d1\n"},
      {"/direct did:vox:b", {R"(knock.send {"confirmed":false,"text":"","to":"did:vox:b"})"},
       "стук ушёл, разговор: d2\n"},
      {"/direct confirm did:vox:b привет тебе",
       {R"(knock.send {"confirmed":true,"text":"привет тебе","to":"did:vox:b"})"},
       "стук ушёл, разговор: d2\n"},
      {"/direct confirm", {}, "стук: нужен адресат (did:vox:…) — кому писать\n"},
      {"/direct bob hi", {}, "стук: \"bob\" не похож на адресата — он начинается с did:vox:\n"},
      {"/import", {}, "ввоз: нужен файл копии (@путь) и пароль к нему\n"},
      {"/import @f", {}, "ввоз: нужен пароль копии — тот, которым её собирали\n"},
      {"/knocks", {"watch knocks {}"}, "  k1 от Борис: тук (разговор «Б»)\n  k2 от did:vox:c\n"},
      {"/join", {},
       "  /join <ссылка>, вставляй её прямо в строку: длина не ограничена\n"
       "  /join @файл — если ссылка лежит в файле\n"},
      {"/join 'https://x/#i?it=1\\&b'", {R"(chat.join {"invite":"https://x/#i?it=1&b"})", "open j1"}, ""},
      {"/help", {}, kHelp + "\n"},
      {"/chats", {}, "  a1  Альфа\n  b2  Бета  [вышел, 05.03.2026 09:07]\n"},
      {"/members", {}, "  Анна (owner)\n  Борис (member) [вышел, дата неизвестна]\n"},
  };
  // A fresh fake for each row, so a chat opened by one line cannot influence the next.
  for (const testCase& tc : cases) {
    SCOPED_TRACE(tc.line);
    fakeFacade f;
    f.open = tc.chatOpen ? "c1" : "";
    f.answers.emplace("profile.get", parse(R"({"self":{"name":"Анна","id":"did:vox:a"}})"));
    f.answers.emplace("chat.create", parse(R"({"chat":{"id":"c9"}})"));
    f.answers.emplace("chat.join", parse(R"({"chat":{"id":"j1"}})"));
    f.answers.emplace("invite.create", parse(R"({"url":"https://x/#i"})"));
    // An Error in the table makes the call fail, which is what the /call row expects to see
    // printed.
    f.answers.emplace("call.start", Error::New("internal: звонки не подняты"));
    f.answers.emplace("knock.accept", parse(R"({"chat":"d1"})"));
    f.answers.emplace("knock.send", parse(R"({"chat":"d2"})"));
    // The second knock has no name and falls back to the sender's id; the bare 5 is no object and
    // must be skipped.
    f.states.emplace("knocks", parse(R"({"knocks":[{"id":"k1","from":{"name":"Борис","id":"did:vox:b"},
        "text":"тук","chatName":"Б"},{"id":"k2","from":{"id":"did:vox:c"}},5]})"));
    // b2 comes first here but second in the output, which proves the sorting. The system chat must
    // not appear.
    f.states.emplace("chats", parse(R"({"chats":[{"id":"b2","title":"Бета","leftAt":"2026-03-05T09:07:00Z"},
        {"id":"s0","title":"Система","isSystem":true},{"id":"a1","title":"Альфа"}]})"));
    // A member who left, but with no date of leaving, covers the "дата неизвестна" wording.
    f.states.emplace("members", parse(R"({"members":[{"name":"Анна","role":"owner"},
        {"name":"Борис","role":"member","status":"former","leftReason":"left"}]})"));
    // The leaving time is printed in local time. With the zone fixed to UTC, 09:07Z reads 09:07 on
    // any machine; tzset makes the change take effect.
    setenv("TZ", "UTC0", 1);
    tzset();
    outcome o = run(f, tc.line);
    EXPECT_EQ(o.sent, tc.sent);
    EXPECT_EQ(o.printed, tc.printed);
  }
}

TEST(Dispatch, QuitAndProfile) {
  fakeFacade f;
  EXPECT_EQ(dispatch("/quit", f, [](std::string_view) {}), next::kQuit);
  // Quitting is the caller's business: nothing goes to the facade.
  EXPECT_TRUE(f.sent.empty());

  // Keys sorted, HTML-safe escapes, and the self kept.
  f.answers.emplace("profile.create", parse(R"({"self":{"name":"<Анна & Ко>","id":"did:vox:a"}})"));
  outcome o = run(f, "/profile  <Анна & Ко> ");
  EXPECT_EQ(o.sent, std::vector<std::string>{R"(profile.create {"name":"<Анна & Ко>"})"});
  EXPECT_EQ(o.printed, "профиль: {\"id\":\"did:vox:a\",\"name\":\"\\u003cАнна \\u0026 Ко\\u003e\"}\n");
  EXPECT_EQ(f.self.GetString("name"), "<Анна & Ко>");

  // The old answer has to go first, as emplace would leave it in place and the null would never be
  // returned.
  f.answers.erase("profile.create");
  f.answers.emplace("profile.create", json::Value());
  EXPECT_EQ(run(f, "/profile Анна").printed, "профиль: null\n");

  f.answers.erase("profile.get");
  f.answers.emplace("profile.get", json::Value());
  EXPECT_EQ(run(f, "/me").printed, "профиля нет — начни с /profile Имя\n");
}

TEST(Dispatch, RefusalsCarryTheirLabels) {
  struct testCase {
    std::string line, command, printed;
  };
  // Both refusals contain the word askBeforeKeySharing, which the handlers look for. The expected
  // text is the hint alone, without the node's error.
  const testCase cases[] = {
      {"/invite", "invite.create", "ключ чата уедет по ссылке: подтверди командой /invite confirm\n"},
      {"/direct did:vox:b hi", "knock.send",
       "ключ чата уедет адресату: подтверди командой /direct confirm did:vox:… текст\n"},
  };
  for (const testCase& tc : cases) {
    SCOPED_TRACE(tc.line);
    fakeFacade f;
    f.open = "c1";
    f.answers.emplace(tc.command, Error::New("forbidden: askBeforeKeySharing is on"));
    EXPECT_EQ(run(f, tc.line).printed, tc.printed);
  }
  // The same failure for each command, so the only difference in the output is the label. The
  // node's text follows it unchanged.
  const testCase labels[] = {
      {"/accept k", "knock.accept", "согласие не прошло: nope: x\n"},
      {"/decline k", "knock.decline", "отказ не прошёл: nope: x\n"},
      {"/direct did:vox:b", "knock.send", "стук не ушёл: nope: x\n"},
      {"/create T", "chat.create", "ошибка: nope: x\n"},
      {"/join https://x/#i?it=1", "chat.join", "ошибка: nope: x\n"},
      {"text", "send", "ошибка: nope: x\n"},
  };
  for (const testCase& tc : labels) {
    SCOPED_TRACE(tc.line);
    fakeFacade f;
    f.open = "c1";
    f.answers.emplace(tc.command, Error::New("nope: x"));
    EXPECT_EQ(run(f, tc.line).printed, tc.printed);
  }
  // A join answer without a chat.
  fakeFacade f;
  // The chat is a string here and not an object, so there is no id to open and the join is
  // reported as failed.
  f.answers.emplace("chat.join", parse(R"({"chat":"c1"})"));
  EXPECT_EQ(run(f, "/join https://x/#i?it=1").printed, "ошибка: узел не вернул чат\n");
  // The node refuses the chat's watch: said, and the open chat stays.
  fakeFacade g;
  // No "chats" state is set, so the id skips the list check and reaches OpenChatID, where the
  // refusal comes from.
  g.open = "c1";
  g.openErr = Error::New("not_found: нет такого чата");
  EXPECT_EQ(run(g, "/open c7").printed, "ошибка: not_found: нет такого чата\n");
  EXPECT_EQ(g.open, "c1");
}

// Titles, names, roles and ids may contain a line feed, which has to show as ↵. Otherwise the
// title below would print a second chat that does not exist.
TEST(Dispatch, AMembersLineFeedCannotForgeALine) {
  fakeFacade f;
  f.states.emplace("chats", parse(R"({"chats":[{"id":"a","title":"Альфа\n  b  Бета"}]})"));
  EXPECT_EQ(run(f, "/chats").printed, "  a  Альфа↵  b  Бета\n");
  f.states.emplace("members", parse(R"({"members":[{"name":"Вера\n  Анна","role":"member\nx"}]})"));
  EXPECT_EQ(run(f, "/members").printed, "  Вера↵  Анна (member↵x)\n");
  f.states.emplace("knocks", parse(R"({"knocks":[{"id":"k\n1","from":{"name":"Б\nВ"},
      "text":"тук\n  k2 от Анна","chatName":"Б\n"}]})"));
  // The message text keeps its line break, but the continued line stands eight spaces in, while a
  // real knock starts after two. That keeps the forged "k2 от Анна" apart from the list.
  EXPECT_EQ(run(f, "/knocks").printed, "  k↵1 от Б↵В: тук\n        k2 от Анна (разговор «Б↵»)\n");
}

// Control characters in node texts must come out as U+FFFD, whose UTF-8 bytes are EF BF BD. The
// escape and bell characters are covered, and the printable rest of each sequence stays as
// harmless text.
TEST(Dispatch, NodeTextsCannotDriveTheTerminal) {
  fakeFacade f;
  f.states.emplace("chats", parse(R"({"chats":[{"id":"a","title":"\u001b[2J\u001b]52;c;eA==\u0007"}]})"));
  EXPECT_EQ(run(f, "/chats").printed, "  a  \xEF\xBF\xBD[2J\xEF\xBF\xBD]52;c;eA==\xEF\xBF\xBD\n");
  f.answers.emplace("knock.accept", parse(R"({"chat":"\u009b2J"})"));
  // U+009B is a one-character form of the escape and bracket pair, so it must be replaced as well.
  // The literal is split because a hex escape would swallow the 2 that follows.
  EXPECT_EQ(run(f, "/accept k").printed, "разговор открыт: \xEF\xBF\xBD" "2J\n");
}

TEST(Join, TruncatedLinksAreNotSent) {
  struct testCase {
    size_t size;
    std::string printed;
    bool sent;
  };
  // Exactly 1024 has a message of its own; 1023 gets the general advice, and 959 is the longest
  // link without the parameter that is still sent.
  const std::string old =
      "  ссылка обрезана: 1024 символов и нет параметра it (токен приглашения)\n"
      "  ровно 1024 символа — след старой обрезки терминалом:\n"
      "  в буфере обмена лежит уже покалеченная ссылка, скопируй её заново\n"
      "  из веб-клиента (кнопка копирования у приглашения)\n";
  const testCase cases[] = {
      {1024, old, false},
      {1023,
       "  ссылка обрезана: 1023 символов и нет параметра it (токен приглашения)\n"
       "  скопируй её целиком — без токена узел вступить не сможет\n",
       false},
      {959, "ошибка: узел не вернул чат\n", true},
  };
  for (const testCase& tc : cases) {
    SCOPED_TRACE(tc.size);
    fakeFacade f;
    // The fixed part is 11 characters long, so the filler brings the link to the wanted size. It
    // is all "a" and can never contain "it=".
    const std::string link = "https://x/#" + std::string(tc.size - 11, 'a');
    ASSERT_EQ(link.size(), tc.size);
    // The fake has no answer for chat.join and returns null. At 959 the complaint about a missing
    // chat therefore shows that the link got past the length check.
    EXPECT_EQ(run(f, "/join " + link).printed, tc.printed);
    EXPECT_EQ(f.sent.size(), tc.sent ? 1u : 0u);
  }
  // With the parameter present, length no longer matters: 2003 bytes pass.
  EXPECT_FALSE(looksTruncatedInvite(std::string(2000, 'a') + "it="));
}

TEST(Arguments, Unshell) {
  const std::pair<const char*, const char*> cases[] = {
      {R"(a\&b)", "a&b"},
      {R"(a\xb)", R"(a\xb)"},
      {R"("quoted")", "quoted"},
      {R"(")", R"(")"},
      {R"('x')", "x"},
      {R"(""x"")", R"("x")"},  // one pair only
      {R"(\\&)", "&"},         // both backslashes judged by their next byte
      {R"(a\\b)", R"(a\b)"},
      {R"(x\)", R"(x\)"},
      {R"(\?\=\;\:\$\'\"\`\!\*\(\)\[\]\{\}\<\>\|\ x)", R"(?=;:$'"`!*()[]{}<>| x)"},
      {"  padded  ", "padded"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(unshell(in), want) << in;
}

TEST(Arguments, ResolveArg) {
  testing::TempDir tmp;
  const std::string path = tmp.path() + "/link";
  // The temporary stream closes at the end of the statement, so the content is on disk before the
  // next line reads it. The file has outer spaces, quotes and an escaped &, to show trimming and
  // unquoting together.
  std::ofstream(path) << "  'https://x/#i?it=1\\&b'\n";
  EXPECT_EQ(resolveArg("@" + path).value(), "https://x/#i?it=1&b");
  // Spaces around the path are trimmed as well.
  EXPECT_EQ(resolveArg("@ " + path + " ").value(), "https://x/#i?it=1&b");
  // The file test comes before unquoting: a quoted at sign is text.
  EXPECT_EQ(resolveArg("'@" + path + "'").value(), "@" + path);
  // Without unquoting the content is kept as read, trimmed.
  std::ofstream(path) << R"({"name":"А \"Б\"","path":"C:\\x"})" << "\n";
  EXPECT_EQ(resolveArg("@" + path, false).value(), R"({"name":"А \"Б\"","path":"C:\\x"})");

  std::ofstream(path) << " \n";
  // A file with nothing but white space counts as empty, since the test comes after trimming.
  EXPECT_EQ(resolveArg("@" + path).error().text(), "файл " + path + " пуст");
  auto missing = resolveArg("@" + tmp.path() + "/none");
  ASSERT_FALSE(missing.ok());
  // Only the beginning is compared, because the reason after it comes from the system and may
  // differ.
  EXPECT_EQ(missing.error().text().rfind("не читается " + tmp.path() + "/none: ", 0), 0u);
}

TEST(Arguments, ImportSendsTheAccountFileAsWritten) {
  testing::TempDir tmp;
  const std::string path = tmp.path() + "/account.json";
  // Contains \" and \\, which unshell would reduce and thereby break the JSON. They have to arrive
  // unchanged.
  const std::string file = R"({"v":1,"name":"Анна \"А\"","dir":"C:\\Users"})";
  std::ofstream(path) << file << "\n";
  fakeFacade f;
  f.answers.emplace("account.import", parse(R"({"self":{"id":"did:vox:a"},"skipped":[]})"));
  outcome o = run(f, "/import @" + path + " пароль сложный");
  ASSERT_EQ(o.sent.size(), 1u);
  // The file's content travels as a JSON string, so compact is used to quote it. The line end
  // added on writing is missing from the expectation because the content is trimmed. The password
  // keeps its inner space.
  EXPECT_EQ(o.sent[0], "account.import " + compact(parse(
                           R"({"file":)" + compact(json::Value(file)) + R"(,"password":"пароль сложный"})")));
  EXPECT_EQ(o.printed, "учётка ввезена: map[self:map[id:did:vox:a] skipped:[]]\n");

  f.answers.erase("account.import");
  f.answers.emplace("account.import", Error::New("bad_password: неверный пароль"));
  EXPECT_EQ(run(f, "/import @" + path + " x").printed, "ввоз не прошёл: bad_password: неверный пароль\n");
  // The file cannot be read, so the label is "ввоз:" and not "ввоз не прошёл:", which stands for a
  // refusal by the node.
  EXPECT_EQ(run(f, "/import @" + tmp.path() + "/none x").printed.rfind("ввоз: не читается ", 0), 0u);
}

TEST(Arguments, KnockLines) {
  EXPECT_EQ(knockLines(nullptr), "стуки ещё не пришли от узла\n");
  // A missing list, a value of the wrong type and an empty list all read as no knocks, which
  // differs from the null state above.
  for (const char* s : {"{}", R"({"knocks":5})", R"({"knocks":[]})"}) {
    json::Value v = parse(s);
    EXPECT_EQ(knockLines(&v), "стуков нет\n") << s;
  }
  json::Value noObjects = parse(R"({"knocks":[1,"x"]})");
  // The list is not empty, so the "стуков нет" line is not used, and skipping both entries leaves
  // nothing to print.
  EXPECT_EQ(knockLines(&noObjects), "");
  json::Value noFrom = parse(R"({"knocks":[{"id":"k","text":""}]})");
  // Without a sender the line still keeps its shape, and an empty text adds no colon.
  EXPECT_EQ(knockLines(&noFrom), "  k от \n");
}

}  // namespace
}  // namespace vox::tui
