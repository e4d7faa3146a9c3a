// Update against a fake facade that records every request and watch.
#include "model.h"

#include <gtest/gtest.h>

#include "base/format.h"
#include "base/utf8.h"
#include "testing_fakes.h"

namespace vox::chat {
namespace VOX_FILE_LOCAL {

using testing::fakeClipboard;
using testing::fakeFacade;
using testing::run;

// value() is taken unchecked: the argument is JSON written by the tests themselves.
json::Value parse(std::string_view s) { return json::Parse(s).value(); }

// Each test gets a fresh model on a fake link and a fake clipboard, already sized to 100 by 20, so
// expectations that depend on pane sizes are computed for that terminal. Tests send events through
// press, type and view, then read the model's public fields and the recorded calls.
class ModelTest : public ::testing::Test {
 protected:
  ModelTest() { m.Update(sizeMsg{100, 20}); }
  // The commands answered to one key are handed to run before the next key is sent, so a later key
  // meets the state that the earlier one's requests left behind.
  void press(std::initializer_list<key> ks) {
    for (const key& k : ks) run(m, m.Update(k));
  }
  void type(std::u32string_view text) {
    for (char32_t r : text) run(m, m.Update(key::rune(r)));
  }
  // Delivers a state as if the link had pushed it. No watch has to be open for the view, which
  // lets tests fill the model without adding entries to calls().
  void view(std::string_view name, std::string_view state) {
    run(m, m.Update(viewMsg{std::string(name), parse(state)}));
  }
  // Returns a copy made under the fake's mutex, so assertions read a list that later requests
  // cannot change.
  std::vector<testing::call> calls() {
    std::lock_guard lk(node->mu);
    return node->calls;
  }

  // node and clip must stay declared before m: members are initialized in declaration order, and m
  // is built from both.
  std::shared_ptr<fakeFacade> node = std::make_shared<fakeFacade>();
  std::shared_ptr<fakeClipboard> clip = std::make_shared<fakeClipboard>();
  model m{node, clip};
};

key K(key::kind k) { return key::of(k); }
using kk = key::kind;

// Init must yield the chats watch first and the profile request second. The profile's answer then
// replaces the starting hint in the status and opens the overlay.
TEST_F(ModelTest, StartWatchesTheListAndAsksForTheProfile) {
  EXPECT_EQ(m.focus, panel::kInput);
  EXPECT_TRUE(m.input.focused());
  EXPECT_EQ(m.status, "Tab — переход между панелями, /help — команды");
  // The answer is set before Init's commands run, because the request is answered while they run.
  node->answers["profile.get"] = parse(R"({"self":{"name":"Анна","id":"did:vox:a","lang":"ru"}})");
  run(m, m.Init());
  auto c = calls();
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0].kind, "watch");
  EXPECT_EQ(c[0].name, "chats");
  // Requests the program makes by itself carry the origin "auto"; those that come from a person's
  // key carry no origin field, as the test of opening a chat checks.
  EXPECT_EQ(c[0].fields.GetString("origin"), "auto");
  EXPECT_EQ(c[1].kind, "do");
  EXPECT_EQ(c[1].name, "profile.get");
  EXPECT_EQ(c[1].fields.GetString("origin"), "auto");
  EXPECT_EQ(m.status, "Анна · did:vox:a");
  ASSERT_TRUE(m.over);
  EXPECT_EQ(m.over->title, "Профиль");
  EXPECT_EQ(m.over->body, "Анна · ru\ndid:vox:a");
  EXPECT_FALSE(m.over->raw);
  press({K(kk::kEsc)});
  EXPECT_FALSE(m.over);
}

// A state of the wrong shape must neither fail nor leave half-read rows: a list that is not a list
// counts as empty, a chat row that is not an object is skipped, and a field of the wrong type
// takes its default. An empty leftAt means the chat was not left, so "k" stays listed.
TEST_F(ModelTest, ViewStatesOfEveryShape) {
  struct tc {
    const char* name;
    const char* view;
    const char* state;
    size_t chats, messages;
  } cases[] = {
      {"chats not a list", "chats", R"({"chats":{"id":"x"}})", 0, 0},
      {"rows that are not objects", "chats", R"({"chats":[1,"x",null,[]]})", 0, 0},
      {"storage chat and left chats are not listed", "chats",
       R"({"chats":[{"id":"s","isSystem":true},{"id":"l","leftAt":"2026-01-01T00:00:00Z"},
                    {"id":"k","leftAt":""}]})", 1, 0},
      {"unread as text, title as number", "chats",
       R"({"chats":[{"id":"a","title":5,"unread":"3","pinned":"yes","last":"x"}]})", 1, 0},
      {"messages not a list", "timeline", R"({"messages":"x"})", 0, 0},
      {"pos as text", "timeline", R"({"messages":[{"kind":7,"text":1,"pos":"9","author":"x"}]})", 0, 1},
      {"no state at all", "timeline", "null", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both lists are emptied so that the counts come from this case alone and not from the one
    // before.
    m.chats.clear();
    m.messages.clear();
    view(c.view, c.state);
    EXPECT_EQ(m.chats.size(), c.chats);
    EXPECT_EQ(m.messages.size(), c.messages);
  }
  // The row is kept but its fields fall back one by one: a numeric title gives way to the id "a",
  // the text "3" is not read as a count, "yes" is not true, and a last message that is not an
  // object gives no preview.
  view("chats", R"({"chats":[{"id":"a","title":5,"unread":"3","pinned":"yes","last":"x"}]})");
  EXPECT_EQ(m.chats[0].title, "a");
  EXPECT_EQ(m.chats[0].unread, 0);
  EXPECT_FALSE(m.chats[0].pinned);
  EXPECT_EQ(m.chats[0].preview, "");
  // pos and ts are both text here, so neither gives a position and it stays 0.
  view("timeline", R"({"messages":[{"kind":7,"text":1,"pos":"9","ts":"4","author":"x"}]})");
  EXPECT_EQ(m.messages[0].kind, "text");
  EXPECT_EQ(m.messages[0].text, "");
  EXPECT_EQ(m.messages[0].pos, 0);
  EXPECT_EQ(m.messages[0].author, "");
}

// The two lists are cut at different ends. Of 1005 timeline rows with positions 1 to 1005 the last
// 1000 stay, so the first one left has position 6; of the chats, the test checks the number kept.
TEST_F(ModelTest, StatesFarOverWhatWasAskedAreCut) {
  std::string rows = "[";
  for (size_t i = 1; i <= kMaxTimelineRows + 5; ++i) {
    rows += std::string(i > 1 ? "," : "") + R"({"text":"x","pos":)" + std::to_string(i) + "}";
  }
  view("timeline", R"({"messages":)" + rows + "]}");
  ASSERT_EQ(m.messages.size(), kMaxTimelineRows);
  EXPECT_EQ(m.messages.front().pos, 6) << "the newest rows are kept";
  EXPECT_EQ(m.messages.back().pos, static_cast<int64_t>(kMaxTimelineRows + 5));
  std::string chats = "[";
  // Every row has the same id, so the count also shows that rows with equal ids are not merged.
  for (size_t i = 0; i < kMaxChatRows + 5; ++i) chats += std::string(i > 0 ? "," : "") + R"({"id":"c"})";
  view("chats", R"({"chats":)" + chats + "]}");
  EXPECT_EQ(m.chats.size(), kMaxChatRows);
}

// The three rows take their position in three ways: 7.9 loses its fraction and becomes 7, a row
// without pos uses ts, and a row with neither gets 0. System and call rows have no text of their
// own, so their wording is made from the event.
TEST_F(ModelTest, TimelineRowsReadPosTsAndSpokenWording) {
  m.openChat = "c1";
  view("timeline", R"({"chat":"other","messages":[
    {"kind":"text","text":"привет","author":{"name":"Анна"},"status":"sent","pos":7.9},
    {"kind":"system","system":"join","author":{"name":"Борис"},"ts":1700000000},
    {"kind":"call","author":{"name":"Анна"},"call":{"event":"ended","missed":true}}]})");
  ASSERT_EQ(m.messages.size(), 3u);
  EXPECT_EQ(m.messages[0].pos, 7);
  EXPECT_EQ(m.messages[0].author, "Анна");
  EXPECT_EQ(m.messages[0].status, "sent");
  EXPECT_EQ(m.messages[1].pos, 1700000000);
  EXPECT_EQ(m.messages[1].text, "Борис вошёл(шла) в чат");
  EXPECT_EQ(m.messages[2].text, "звонок без ответа");
  EXPECT_TRUE(m.messages[2].missed);
  EXPECT_EQ(m.messages[2].pos, 0);
}

// A long message: the timeline pane shows its head and how much more there
// is, while the full text and its copy have all of it.
TEST_F(ModelTest, TheFullTextAndItsCopyHaveTheWholeOfALongMessage) {
  // The running byte count makes the pieces differ, so a dropped or repeated part would break the
  // search. No character here takes more than two bytes, so 20000 bytes are at least 10000
  // characters, well past kRowTextLimit. There are no spaces, which joined would remove.
  std::string text;
  while (text.size() < 20000) text += "слово" + std::to_string(text.size()) + "·";
  m.openChat = "c1";
  view("timeline", R"({"messages":[{"kind":"text","id":"m1","author":{"name":"Анна"},"text":")" + text + R"(","pos":1}]})");
  auto joined = [](std::string s) {
    // The lines as wrapped, without their line ends and indents.
    std::string out;
    // Going byte by byte is fine: in UTF-8 no byte of a longer character equals a space or a line
    // end.
    for (char c : s) {
      if (c != '\n' && c != ' ') out += c;
    }
    return out;
  };
  const std::string pane = joined(plainText(m.timelineLines(40)));
  // The mark is searched for without its spaces, since joined has removed them from the pane's
  // text too.
  EXPECT_NE(pane.find(Sprintf("(ещё%dсимв.)", static_cast<int64_t>(RuneCount(text) - kRowTextLimit))),
            std::string::npos);
  press({K(kk::kCtrlF)});
  ASSERT_TRUE(m.over);
  EXPECT_NE(joined(m.over->body).find(text), std::string::npos) << "the overlay is cut";
  EXPECT_EQ(m.over->body.find("симв.)"), std::string::npos);
  press({key::rune(U'c')});
  EXPECT_NE(joined(clip->copied).find(text), std::string::npos) << "the copy is cut";
}

// Two rows may share a position (a member can send the same time twice):
// each keeps its lines through the next push.
TEST_F(ModelTest, TwoRowsOfOnePositionBothStayThroughAPush) {
  const std::string state = R"({"messages":[
    {"kind":"text","id":"a","author":{"name":"Анна"},"text":"дубль","pos":5},
    {"kind":"text","id":"b","author":{"name":"Анна"},"text":"дубль","pos":5}]})";
  view("timeline", state);
  ASSERT_EQ(m.timelineLines(40).size(), 2u);
  // The call above has wrapped both rows. This push brings equal rows, whose lines may be carried
  // over, and neither row may lose its text to the other.
  view("timeline", state);
  const block lines = m.timelineLines(40);
  ASSERT_EQ(lines.size(), 2u);
  for (const line& l : lines) EXPECT_NE(plainText(l).find("дубль"), std::string::npos);
}

TEST_F(ModelTest, TheCursorFollowsAShorterList) {
  view("chats", R"({"chats":[{"id":"a"},{"id":"b"},{"id":"c"}]})");
  // Tab goes from the input to the list, then three Downs over three rows stop at index 2.
  press({K(kk::kTab), K(kk::kDown), K(kk::kDown), K(kk::kDown)});
  EXPECT_EQ(m.chatCursor, 2u) << "not past the last row";
  view("chats", R"({"chats":[{"id":"a"},{"id":"b"}]})");
  EXPECT_EQ(m.chatCursor, 1u);
  view("chats", R"({"chats":[]})");
  EXPECT_EQ(m.chatCursor, 0u);
  // chatCursor is unsigned, so moving up in an empty list must stop at 0 and not wrap round to a
  // huge index.
  press({key::rune(U'k'), key::rune(U'k')});
  EXPECT_EQ(m.chatCursor, 0u);
}

// The panes form a ring in both directions: Tab from the input wraps to the list, and Shift+Tab
// from the list wraps back to the input. The steps build on each other and end in the input, where
// the letters are then typed.
TEST_F(ModelTest, FocusMovesBothWaysAndOnlyTheInputTakesLetters) {
  struct tc {
    key k;
    panel want;
  } steps[] = {
      {K(kk::kTab), panel::kChats},      {K(kk::kTab), panel::kTimeline},
      {K(kk::kTab), panel::kInput},      {K(kk::kShiftTab), panel::kTimeline},
      {K(kk::kShiftTab), panel::kChats}, {K(kk::kShiftTab), panel::kInput},
  };
  for (const auto& s : steps) {
    press({s.k});
    EXPECT_EQ(m.focus, s.want);
    EXPECT_EQ(m.input.focused(), s.want == panel::kInput);
  }
  type(U"fj");
  EXPECT_EQ(m.input.value(), "fj");
  EXPECT_FALSE(m.over) << "f in the field is a letter";
}

TEST_F(ModelTest, EnterInTheListOpensTheChatWithTwoWatches) {
  view("chats", R"({"chats":[{"id":"a","title":"Первый"},{"id":"b","title":"Второй"}]})");
  // A leftover row and scroll offset are planted so that the test can see the opening clear them.
  m.messages.push_back(message{});
  m.scroll = 4;
  press({K(kk::kTab), K(kk::kDown), K(kk::kEnter)});
  EXPECT_EQ(m.openChat, "b");
  EXPECT_EQ(m.openTitle, "Второй");
  EXPECT_TRUE(m.messages.empty());
  EXPECT_EQ(m.scroll, 0);
  EXPECT_EQ(m.focus, panel::kInput);
  EXPECT_TRUE(m.input.focused());
  auto c = calls();
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0].name, "timeline");
  EXPECT_EQ(c[0].fields.GetString("chat"), "b");
  EXPECT_EQ(c[0].fields.Get("limit").AsInt64().value(), 200);
  EXPECT_EQ(c[1].name, "members");
  EXPECT_EQ(c[1].fields.GetString("chat"), "b");
  EXPECT_EQ(c[1].fields.Find("origin"), nullptr) << "the person's own act: the link sends user";

  node->watchErr = Error::New("запись не удалась");
  // Opening moved the focus to the input, so one Tab is enough to reach the list again. The failed
  // watch must show up in the status.
  press({K(kk::kTab), K(kk::kEnter)});
  EXPECT_EQ(m.status, "ошибка: запись не удалась");
}

// scroll counts lines up from the newest row: 0 is the end and maxScroll() the top. The 40 rows
// take one line each, so the range is 40 less the pane's height.
TEST_F(ModelTest, TimelineScrollKeysStayInRange) {
  m.openChat = "c";
  std::string rows = "[";
  for (int i = 1; i <= 40; ++i) rows += std::string(i > 1 ? "," : "") + R"({"text":"x","pos":)" + std::to_string(i) + "}";
  view("timeline", R"({"messages":)" + rows + "]}");
  press({K(kk::kShiftTab)});
  ASSERT_EQ(m.focus, panel::kTimeline);
  const int most = m.maxScroll();
  ASSERT_EQ(most, 40 - timelineHeight(20));
  struct tc {
    key k;
    int want;
  } steps[] = {
      {K(kk::kDown), 0},       {key::rune(U'k'), 1},   {K(kk::kUp), 2},
      {key::rune(U'j'), 1},    {K(kk::kPgUp), 14},     {K(kk::kPgUp), most},
      {K(kk::kPgDown), most - 13}, {K(kk::kEnd), 0},   {K(kk::kHome), most},
      {K(kk::kUp), most},      {key::rune(U'x'), most},
  };
  // Each step starts from the offset the last one left. A page is 13 lines here: PgUp goes from 1
  // to 14, and the next one is stopped at the top.
  for (const auto& s : steps) {
    SCOPED_TRACE(s.k.name());
    press({s.k});
    EXPECT_EQ(m.scroll, s.want);
  }
}

TEST_F(ModelTest, OverlayKeysComeFirst) {
  m.over = overlay{"Профиль", "Анна\ndid:vox:a", "", false};
  press({K(kk::kTab), key::rune(U'j')});
  EXPECT_EQ(m.focus, panel::kInput) << "pane keys do not apply under an overlay";
  EXPECT_EQ(m.input.value(), "");
  press({key::rune(U'r')});
  EXPECT_TRUE(m.over->raw);
  // The Cyrillic letter sits on the same key as r in the Russian layout, so it switches raw back
  // off.
  press({key::rune(U'к')});
  EXPECT_FALSE(m.over->raw);
  press({key::rune(U'q')});
  EXPECT_FALSE(m.over);
  m.over = overlay{"Профиль", "x", "", false};
  press({K(kk::kEnter)});
  EXPECT_FALSE(m.over);
  m.over = overlay{"Профиль", "x", "", false};
  // Ctrl+C quits the program even under an overlay, where q, Enter and Esc just close it. A
  // quitting model draws no lines.
  press({K(kk::kCtrlC)});
  EXPECT_TRUE(m.quitting);
  EXPECT_TRUE(m.View().empty());
}

TEST_F(ModelTest, QuittingAndALostLink) {
  press({K(kk::kCtrlC)});
  EXPECT_TRUE(m.quitting);
  // A second model is needed because m is already quitting.
  model lost{node, clip};
  lost.Update(disconnectedMsg{Error::New("closed")});
  EXPECT_TRUE(lost.quitting);
  EXPECT_EQ(lost.status, "связь с узлом потеряна — запусти его и открой клиент заново");
}

TEST_F(ModelTest, SizeEventsSetTheInputWidth) {
  // This is the smallest size, kMinWidth by kMinHeight. At both sizes the field is 34 columns
  // narrower than the terminal.
  m.Update(sizeMsg{60, 12});
  EXPECT_EQ(m.input.width(), 26);
  m.Update(sizeMsg{100, 20});
  EXPECT_EQ(m.input.width(), 66);
}

}  // namespace
}  // namespace vox::chat
