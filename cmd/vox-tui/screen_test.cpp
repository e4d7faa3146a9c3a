#include "screen.h"

#include <gtest/gtest.h>

namespace vox::tui {
namespace {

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

TEST(Screen, FullRedrawKeepsItsOwnSequencesOnly) {
  auto timeline = parse(R"({"messages":[
      {"id":"m1","author":{"name":"Борис"},"text":"\u001b[2J\u001b]0;x\u0007\u001b]52;c;eA==\u0007"},
      {"id":"m2","author":{"name":"Анна"},"text":"ок"}]})");
  const std::string R = "\xEF\xBF\xBD";
  EXPECT_EQ(fullScreen("c1", "    вызываем — /hangup чтобы отменить", timeline, "полу"),
            "\x1b[2J\x1b[H=== чат c1 ===\n    вызываем — /hangup чтобы отменить\n  Борис: " + R +
                "[2J" + R + "]0;x" + R + R + "]52;c;eA==" + R + "\n  Анна: ок\n> полу");
  EXPECT_EQ(fullScreen("c1", "", parse("{}"), ""), "\x1b[2J\x1b[H=== чат c1 ===\n> ");
}

}  // namespace
}  // namespace vox::tui
