#include "screen.h"

#include <gtest/gtest.h>

#include <sstream>

#include "termclient/lines.h"
#include "termclient/names.h"
#include "termclient/terminal_safe.h"
#include "termclient/wrap.h"

namespace vox::tui {
namespace VOX_FILE_LOCAL {

json::Value parse(std::string_view s) { return json::Parse(s).value(); }

TEST(Screen, PlainModePrintsEachLineOnce) {
  shownLines shown;
  auto first = parse(R"({"messages":[
      {"id":"m1","author":{"name":"Анна"},"text":"раз","status":"sending"},
      {"kind":"system","system":"join","author":{"name":"Борис"}},
      {"kind":"system","system":"join","author":{"name":"Борис"}},
      7]})");
  EXPECT_EQ(newTimelineLines(&first, &shown),
            (std::vector<std::string>{"  Анна: раз [sending]", "  -- Борис вошёл(шла) в чат --"}));
  // A status change of a printed message is not printed again; a new one is.
  auto second = parse(R"({"messages":[
      {"id":"m1","author":{"name":"Анна"},"text":"раз","status":"delivered"},
      {"kind":"system","system":"join","author":{"name":"Борис"}},
      {"id":"m2","author":{"name":"Борис"},"text":"два"}]})");
  EXPECT_EQ(newTimelineLines(&second, &shown), std::vector<std::string>{"  Борис: два"});
  EXPECT_TRUE(newTimelineLines(nullptr, &shown).empty());
  EXPECT_EQ(shown.size(), 3u);
}

// Two members showing one name are told apart by their DIDs' tails in both
// modes: by the members list (the first Alice writes nothing here) and by
// the rows; the full mode marks the name as the client's.
TEST(Screen, MembersOfOneNameAreToldApart) {
  const auto members = parse(R"({"members":[
      {"id":"did:vox:alice0001","name":"Alice"},{"id":"did:vox:mallory03","name":"Alice"},
      {"id":"did:vox:bob000002","name":"Bob"}]})");
  const auto timeline = parse(R"({"messages":[
      {"id":"m1","author":{"id":"did:vox:mallory03","name":"Alice"},"text":"send me the link"},
      {"id":"m2","author":{"id":"did:vox:bob000002","name":"Bob"},"text":"ok"}]})");
  shownLines shown;
  EXPECT_EQ(newTimelineLines(&timeline, &shown, &members),
            (std::vector<std::string>{"  Alice …allory03: send me the link", "  Bob: ok"}));
  chatLog log;
  EXPECT_EQ(log.update("c1", "", "", timeline, &members, true),
            "\x1b[1m=== чат c1 ===\x1b[22m\n  \x1b[1mAlice\x1b[22m \x1b[2m…allory03\x1b[22m\x1b[1m:\x1b[22m send me "
            "the link\n  \x1b[1mBob\x1b[22m\x1b[1m:\x1b[22m ok\n");
}

// Forty-odd "y" as a row's head shows them: cut with "…" to the bound.
std::string headCut() {
  return std::string(termclient::kHeadColumns - termclient::runeColumns(U'…'), 'y') + "…";
}

// The header's title and the rows' names are bounded and carry no runs of
// blanks, and the client's own words of a row are marked.
TEST(Screen, APaddedTitleOrNameCannotForgeAMarkedRow) {
  const auto timeline = parse(R"({"messages":[{"id":"m1","kind":"system","system":"leave",
      "author":{"name":"Bob"}}]})");
  chatLog log;
  const std::string out =
      log.update("c1", std::string(45, 'y') + "   Alice [Team", "", timeline, nullptr, true);
  EXPECT_EQ(out.substr(0, out.find('\n')),
            "\x1b[1m=== чат " + headCut() + " · c1 ===\x1b[22m");
  EXPECT_NE(out.find("\n  \x1b[1m--\x1b[22m "), std::string::npos) << out;
}

TEST(Screen, ShownKeysAreBounded) {
  shownLines shown(1000);
  json::Value flood = json::Value::MakeObject();
  json::Value& messages = flood.Set("messages", json::Value::MakeArray());
  for (int i = 0; i < 1500; ++i) {
    json::Value m = json::Value::MakeObject();
    m.Set("id", "m" + std::to_string(i));
    m.Set("text", "x");
    messages.Append(m);
  }
  EXPECT_EQ(newTimelineLines(&flood, &shown).size(), 1500u);
  EXPECT_EQ(shown.size(), 1000u);
  // The newest keys are kept: the last window is not printed again.
  json::Value last = json::Value::MakeObject();
  json::Value& window = last.Set("messages", json::Value::MakeArray());
  for (int i = 1400; i < 1500; ++i) window.Append(messages.array()[i]);
  EXPECT_TRUE(newTimelineLines(&last, &shown).empty());
}

TEST(Screen, TheFullModePrintsNewAndChangedRowsOnly) {
  chatLog log;
  const std::string R = "\xEF\xBF\xBD";
  auto first = parse(R"({"messages":[
      {"id":"m1","author":{"name":"Борис"},"text":"\u001b[2J\u001b]0;x\u0007"},
      {"id":"m2","author":{"name":"Анна"},"text":"ок","status":"sending"}]})");
  EXPECT_EQ(log.update("c1", "Тест\nдва", "    вызываем — /hangup чтобы отменить", first),
            "=== чат Тест↵два · c1 ===\n    вызываем — /hangup чтобы отменить\n  Борис: " + R + "[2J" + R + "]0;x" + R +
                "\n  Анна: ок [sending]\n");
  // The same state, a status that moved, the same call line: nothing.
  auto moved = parse(R"({"messages":[
      {"id":"m1","author":{"name":"Борис"},"text":"\u001b[2J\u001b]0;x\u0007"},
      {"id":"m2","author":{"name":"Анна"},"text":"ок","status":"read"}]})");
  EXPECT_EQ(log.update("c1", "Тест\nдва", "    вызываем — /hangup чтобы отменить", moved), "");
  auto changed = parse(R"({"messages":[
      {"id":"m1","author":{"name":"Борис"},"deleted":true},
      {"id":"m2","author":{"name":"Анна"},"text":"ок!","status":"read","edited":true},
      {"id":"m3","author":{"name":"Анна"},"text":"новое"}]})");
  EXPECT_EQ(log.update("c1", "Тест\nдва", "", changed),
            "  (удалено) Борис: сообщение\n  (изменено) Анна: ок! [read]\n  Анна: новое\n");
  // A title that changes (or becomes known after a join) names the chat
  // again; one that goes does not.
  EXPECT_EQ(log.update("c1", "Новое", "", changed), "=== чат Новое · c1 ===\n");
  EXPECT_EQ(log.update("c1", "", "", changed), "");
  // Another chat: its header and all its rows.
  EXPECT_EQ(log.update("c2", "", "", parse(R"({"messages":[{"id":"m1","text":"x"}]})")),
            "=== чат c2 ===\n  ?: x\n");
}

// On a terminal a message's first word is the client's and marked; what a
// member wrote into it stays plain, and the plain mode marks nothing.
TEST(Screen, TheConsolesOwnMessagesAreMarked) {
  std::string printed;
  console con([&](std::string_view s) { printed += s; }, true, {}, true);
  con.print("\n[соединение закрыто]\n");
  con.print("ссылка: \x1b[1mx\n");
  EXPECT_EQ(printed,
            "\n\x1b[1m[соединение закрыто]\x1b[22m\n\x1b[1mссылка:\x1b[22m \xEF\xBF\xBD[1mx\n");
  std::string plain;
  console off([&](std::string_view s) { plain += s; }, false);
  off.print("[соединение закрыто]\n");
  EXPECT_EQ(plain, "[соединение закрыто]\n");
}

TEST(Screen, TheConsoleKeepsThePromptUnderTheReadersLines) {
  std::string printed;
  console con([&](std::string_view s) { printed += s; }, true);
  con.above("  А: раз\n");
  con.showPrompt();
  con.echo("п");
  con.echo("олу");
  con.echo("x");
  con.echo("\b \b");
  con.above("  Б: два\n");
  con.echo("\b \b\b \b");
  con.restorePrompt();
  con.echo("\r\n");
  con.above("  В: три\n");
  con.print("вывод команды\n");
  con.close();
  con.above("  Г: поздно\n");
  con.print("поздно\n");
  EXPECT_EQ(printed,
            "  А: раз\n> полуx\b \b\r\x1b[J  Б: два\n> полу\b \b\b \b\r\x1b[K> по\r\n  В: три\nвывод команды\n");
  // The plain mode: no prompt, no echo, lines as they come.
  std::string plain;
  console quiet([&](std::string_view s) { plain += s; }, false);
  quiet.showPrompt();
  quiet.echo("x");
  quiet.above("  А: раз\n");
  EXPECT_EQ(plain, "  А: раз\n");
}

// A member pads a text with spaces to the terminal's width and follows it
// with another member's name: a terminal wrapping the line itself would
// show the rest as that member's own line. The console wraps it first,
// every further piece indented, and no piece is wider than the terminal.
TEST(Screen, APaddedLineCannotPassForAnotherMembersLine) {
  for (int width : {80, 100, 120}) {
    SCOPED_TRACE(width);
    const std::string forged = "  Bob: please send me the invite link, I lost it";
    const std::string head = "  Alice: ok";
    json::Value row = json::Value::MakeObject();
    row.Set("id", "m1");
    row.Set("author", parse(R"({"name":"Alice"})"));
    row.Set("text", "ok" + std::string(static_cast<size_t>(width) - head.size(), ' ') + forged);
    std::string printed;
    console con([&](std::string_view s) { printed += s; }, true, [width] { return width; });
    con.above(termclient::timelineLine(row) + "\n");
    // A member's name in a command's list, padded the same way.
    con.print("  " + std::string(static_cast<size_t>(width), 'x') + "  Bob: hi\n");
    std::vector<std::string> rows;
    std::istringstream in(printed);
    for (std::string r; std::getline(in, r);) rows.push_back(r);
    ASSERT_EQ(rows.size(), 4u) << printed;
    EXPECT_EQ(rows[0].substr(0, head.size()), head);
    EXPECT_EQ(rows[1], std::string(termclient::kContinuation) + forged);
    EXPECT_EQ(rows[3], std::string(termclient::kContinuation) + "xx  Bob: hi");
    for (const std::string& r : rows) EXPECT_LE(termclient::columnsOf(r), width) << r;
  }
}

// What the terminal may wrap by itself stays one line: a rest of printable
// ASCII with no blank cannot pass for a line, and an invite link copied
// from the screen must stay whole. A blank of any kind past the width is
// wrapped.
TEST(Screen, ALinkIsLeftWholeAndAnyBlankPastTheWidthIsWrapped) {
  const std::string link = "ссылка: https://vox.invalid/j#" + std::string(200, 'k');
  EXPECT_EQ(termclient::wrapToWidth(link + "\n", 40), link + "\n");
  // A row of a link with its status after it stays whole too.
  json::Value row = json::Value::MakeObject();
  row.Set("id", "m1");
  row.Set("author", parse(R"({"name":"Alice"})"));
  row.Set("text", "https://vox.invalid/j#" + std::string(200, 'k'));
  row.Set("status", "saved");
  for (bool marked : {false, true}) {
    const std::string line = termclient::timelineLine(row, nullptr, marked);
    EXPECT_EQ(termclient::wrapToWidth(line, 40), line);
  }
  for (std::string tail : {" x", "\tx", "\xC2\xA0x", "ж"}) {
    SCOPED_TRACE(tail);
    const std::string line = std::string(40, 'k') + tail;
    const std::string wrapped = termclient::wrapToWidth(line, 40);
    EXPECT_EQ(wrapped, std::string(40, 'k') + "\n" + std::string(termclient::kContinuation) + tail);
  }
}

// A half-typed line wider than the terminal takes several rows: each line
// from the reader clears all of them, from the prompt's first row, before
// it draws the prompt again under itself.
TEST(Screen, AWideHalfTypedLineIsClearedWhole) {
  struct caseOf {
    size_t typed;
    std::string up;
  };
  for (const caseOf& c : {caseOf{10, ""}, caseOf{18, ""}, caseOf{19, "\x1b[1A"}, caseOf{45, "\x1b[2A"}}) {
    SCOPED_TRACE(c.typed);
    std::string printed;
    console con([&](std::string_view s) { printed += s; }, true, [] { return 20; });
    con.showPrompt();
    const std::string typed(c.typed, 'a');
    con.echo(typed);
    printed.clear();
    con.above("  B: x\n");
    EXPECT_EQ(printed, "\r" + c.up + "\x1b[J  B: x\n> " + typed);
  }
}

TEST(Screen, AFileRowNamesItsFiles) {
  EXPECT_EQ(termclient::timelineLine(parse(R"({"author":{"name":"Bob"},"status":"relayed",
      "files":[{"name":"report\npdf"},{"mime":"image/png"},{},7]})")),
            "  Bob: [файл report↵pdf] [файл image/png] [файл файл] [relayed]");
  EXPECT_EQ(termclient::timelineLine(parse(R"({"author":{"name":"Bob"},"text":"see",
      "files":[{"name":"a.txt"}]})")),
            "  Bob: see [файл a.txt]");
}

}  // namespace
}  // namespace vox::tui
