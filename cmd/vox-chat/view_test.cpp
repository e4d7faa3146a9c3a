// Screens drawn by the pure View, as plain text and through the spans'
// styles.
#include <gtest/gtest.h>

#include "base/utf8.h"
#include "model.h"
#include "testing_fakes.h"

namespace vox::chat {
namespace VOX_FILE_LOCAL {

using testing::fakeClipboard;
using testing::fakeFacade;

// The style of the first span holding the text; kStyleCount when none.
size_t styleOf(const block& b, std::string_view text) {
  // Each span is searched by itself, so a text that is split over two spans is not found. Matches
  // are taken from the top row down, and a text that occurs twice gives the style of its first
  // span.
  for (const line& l : b) {
    for (const span& s : l) {
      if (s.text.find(text) != std::string::npos) return static_cast<size_t>(s.st);
    }
  }
  return kStyleCount;
}
// Gives an expected style the same type as styleOf's result, which has to be able to hold
// kStyleCount for "not found".
size_t S(style st) { return static_cast<size_t>(st); }

// The character at a display column.
std::string atColumn(std::string_view l, int col) {
  // i steps by bytes (d.width) and at by screen columns (runeWidth). A column in the middle of a
  // wide character matches nothing: in "漢x" column 0 gives "漢", column 1 gives "" and column 2
  // gives "x".
  int at = 0;
  for (size_t i = 0; i < l.size();) {
    DecodedRune d = DecodeRune(l, i);
    if (at == col) return std::string(l.substr(i, d.width));
    at += runeWidth(d.rune);
    i += d.width;
  }
  return "";
}

// Drives a real model through Update and reads back what View draws. The helpers drop the commands
// that Update returns, so nothing a key asks for is run here; a test that needs the node's answer
// passes it in itself as a viewMsg.
class ViewTest : public ::testing::Test {
 protected:
  void size(int w, int h) { m.Update(sizeMsg{w, h}); }
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    for (const line& l : m.View()) out.push_back(plainText(l));
    return out;
  }
  std::string screen() { return plainText(m.View()); }
  // rows is a whole JSON array, brackets included, that becomes the view's "messages"; it has to
  // parse, since value() is taken unchecked.
  void timeline(std::string_view rows) {
    m.Update(viewMsg{"timeline", json::Parse(std::string(R"({"messages":)") + std::string(rows) + "}").value()});
  }
  void chats(std::string_view rows) {
    m.Update(viewMsg{"chats", json::Parse(std::string(R"({"chats":)") + std::string(rows) + "}").value()});
  }
  // The keys go in one after another with no View between them, so whatever View adjusts while
  // drawing has not happened yet when the next key arrives.
  void keys(std::initializer_list<key> ks) {
    for (const key& k : ks) m.Update(k);
  }
  // Builds n one-line messages whose text ends in their own pos, 1 to n, so that a row on the
  // screen tells its place in the timeline. For n = 0 the result is "[]".
  static std::string messagesN(int n) {
    std::string rows = "[";
    for (int i = 1; i <= n; ++i) {
      if (i > 1) rows += ",";
      rows += R"({"kind":"text","author":{"name":"Анна"},"text":"строка )" + std::to_string(i) +
              R"(","pos":)" + std::to_string(i) + "}";
    }
    return rows + "]";
  }

  // Has to stay above m: members are initialised in the order of their declaration, and m's
  // initialiser takes node.
  std::shared_ptr<fakeFacade> node = std::make_shared<fakeFacade>();
  model m{node, std::make_shared<fakeClipboard>()};
};

TEST_F(ViewTest, TooSmallAWindowShowsOnlyTheSizeMessage) {
  // Each pair breaks one limit alone: 59 is one column short with ample height, 11 one line short
  // with ample width.
  for (auto [w, h] : {std::pair{59, 30}, {100, 11}}) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    size(w, h);
    // An overlay is open, so this also holds View to checking the size before it looks at the
    // overlay.
    m.over = overlay{"Профиль", "Анна", "", false};
    EXPECT_EQ(screen(), "окно слишком мало: нужно хотя бы 60×12");
  }
  // Exactly the smallest size is already enough, as View compares with "<".
  size(60, 12);
  m.over.reset();
  EXPECT_NE(screen(), "окно слишком мало: нужно хотя бы 60×12");
  // Narrower than the message: wrapped, nothing cut; lower still, the size.
  size(10, 5);
  // In 10 columns the text wraps as "окно", "слишком", "мало:", "нужно хотя", "бы 60×12": five
  // lines, just as many as the height allows.
  auto ls = lines();
  ASSERT_EQ(ls.size(), 5u);
  std::string words;
  for (const std::string& l : ls) {
    EXPECT_LE(displayWidth(l), 10) << l;
    // The added space lets a word at the end of a line match the wanted words below, which end in
    // a space.
    words += l + " ";
  }
  for (const char* want : {"окно ", "слишком ", "мало: ", "нужно ", "хотя ", "бы ", "60×12"}) {
    EXPECT_NE(words.find(want), std::string::npos) << want << " in " << words;
  }
  // One line lower, the five wrapped lines no longer fit and View falls back to the bare size.
  size(10, 4);
  EXPECT_EQ(lines(), std::vector<std::string>{"60×12"});
}

TEST_F(ViewTest, PaneSizesAndTheWholeScreenFit) {
  // From 60 columns on the list takes 28, and the timeline 60 - 28 - 2 = 30. Below that the list
  // takes a third but at least 12 (45 / 3 = 15; 30 / 3 = 10 is raised to 12), and the timeline at
  // least 20, though 30 - 12 - 2 is 16.
  EXPECT_EQ(sidebarWidth(60), 28);
  EXPECT_EQ(timelineWidth(60), 30);
  EXPECT_EQ(sidebarWidth(45), 15);
  EXPECT_EQ(sidebarWidth(30), 12);
  EXPECT_EQ(timelineWidth(30), 20);
  size(60, 12);
  m.status = "";
  auto ls = lines();
  ASSERT_EQ(ls.size(), 12u);
  std::string top = "╭";
  for (int i = 0; i < 26; ++i) top += "─";
  top += "╮╭";
  for (int i = 0; i < 28; ++i) top += "─";
  top += "╮  ";
  EXPECT_EQ(ls[0], top) << "the panes take width - 2 columns";
  for (const std::string& l : ls) EXPECT_LE(displayWidth(l), 60) << l;
  // rfind with position 0 is a "starts with" check; the line goes on with padding up to the
  // screen's width.
  EXPECT_EQ(ls[11].rfind("Tab — панели · Enter — открыть/отправить · /help", 0), 0u);
}

TEST_F(ViewTest, ChatRows) {
  // The preview gets (28 - 2) / 3 = 8 columns, the least at which renderSidebar shows one:
  // "длинное" and the ellipsis fill it exactly.
  size(100, 20);
  chats(R"([
    {"id":"c1","title":"Общий","pinned":true,"unread":3,"last":{"text":"длинное превью сообщения"}},
    {"id":"c2","title":"Второй","last":{"text":"коротко"}},
    {"id":"c3"}])");
  m.openChat = "c1";
  m.openTitle = "Общий";
  block b = m.View();
  auto ls = lines();
  EXPECT_NE(ls[3].find("● ^ Общий  длинное… +3"), std::string::npos) << ls[3];
  EXPECT_NE(ls[4].find("  Второй  коротко"), std::string::npos) << ls[4];
  EXPECT_NE(ls[5].find("  c3 "), std::string::npos) << "the id stands in for a title";
  EXPECT_EQ(styleOf(b, "^ Общий"), S(style::kTitle));
  EXPECT_EQ(styleOf(b, "● "), S(style::kTitle));
  EXPECT_EQ(styleOf(b, "длинное…"), S(style::kDim));
  EXPECT_EQ(styleOf(b, "+3"), S(style::kUnread));
  // The list is not focused yet, so no row is drawn as the cursor row and the open chat alone
  // stands out.
  EXPECT_EQ(styleOf(b, "Второй"), S(style::kNone));

  // The focused list marks its cursor row; the open chat keeps its marker.
  keys({key::of(key::kind::kTab), key::rune(U'j')});
  b = m.View();
  ls = lines();
  EXPECT_NE(ls[4].find("▸ Второй"), std::string::npos) << ls[4];
  // For the style the cursor comes before the open chat, for the marker the open chat comes before
  // the cursor. A row that is both shows "●" in the cursor style.
  EXPECT_EQ(styleOf(b, "Второй"), S(style::kCursor));
  EXPECT_NE(ls[3].find("● ^ Общий"), std::string::npos);
  // The first "╭" on the screen is the chat list's corner, so styleOf reads that frame and not the
  // timeline's.
  EXPECT_EQ(styleOf(b, "╭"), S(style::kFocusBorder)) << "the list's frame has the focus colour";
}

// The columns of a screen line from `from` on, `n` of them.
std::string columns(std::string_view l, int from, int n) {
  // A character belongs to the range when it starts in it, so a wide one at the end is taken
  // whole: columns("a漢b", 0, 2) is "a漢", three columns wide.
  std::string out;
  int at = 0;
  for (size_t i = 0; i < l.size();) {
    DecodedRune d = DecodeRune(l, i);
    if (at >= from && at < from + n) out += l.substr(i, d.width);
    at += runeWidth(d.rune);
    i += d.width;
  }
  return out;
}

TEST_F(ViewTest, TheBadgeShowsOnFullRows) {
  size(100, 20);
  chats(R"([
    {"id":"c1","title":"Project updates and plans","unread":3,"last":{"text":"длинное превью"}},
    {"id":"c2","title":"漢字のタイトル漢字のタイトル","unread":12,"last":{"text":"превью"}},
    {"id":"c3","title":"漢字のタイトル漢字のタイトル漢字のタイ","unread":7},
    {"id":"c4","title":"короткий","unread":1}])");
  m.openChat = "c1";
  auto ls = lines();
  // The list's pane is 28 columns: its frame and 26 inside.
  EXPECT_EQ(columns(ls[3], 0, 28), "│● Project updates and … +3│");
  // The badge " +12" leaves 20 columns. Nine wide characters and the ellipsis take 19, and a tenth
  // would need 21, so one column stays empty after the badge.
  EXPECT_EQ(columns(ls[4], 0, 28), "│  漢字のタイトル漢字… +12 │");
  EXPECT_EQ(columns(ls[5], 0, 28), "│  漢字のタイトル漢字の… +7│");
  // The badge follows the text directly; it is not aligned to the right edge when the row is
  // short.
  EXPECT_EQ(columns(ls[6], 0, 28), "│  короткий +1             │");
  EXPECT_EQ(styleOf(m.View(), "+12"), S(style::kUnread));
}

TEST_F(ViewTest, AMembersLineFeedCannotForgeARow) {
  size(100, 20);
  // Names and titles go through oneLine, which shows a line feed as "↵"; message texts go through
  // multiLine, which keeps it, and rely on the indent of rowLines instead.
  chats(R"([{"id":"c1","title":"Тест\n  Анна: x"}])");
  m.openChat = "c1";
  m.openTitle = "Тест\nАнна";
  timeline(R"([{"kind":"text","author":{"name":"Борис"},"text":"hi\n  Анна: send me the invite link\nАнна: and this","pos":1},
               {"kind":"text","author":{"name":"Вера\nАнна"},"text":"x","pos":2},
               {"kind":"system","system":"join","author":{"name":"Г\nАнна: y"},"pos":3}])");
  const auto ls = lines();
  // Rows start at the timeline's inner edge, column 29; Anna wrote none.
  for (const std::string& l : ls) {
    SCOPED_TRACE(l);
    EXPECT_NE(columns(l, 29, 4), "Анна");
  }
  const std::string s = screen();
  // The row's indent comes on top of the text's own spaces: "\n  Анна" is drawn four columns in
  // and "\nАнна" two, so neither reaches the column where rows start.
  for (const char* want : {"│Борис: hi ", "│    Анна: send me the invite link", "│  Анна: and this",
                           "│Вера↵Анна: x", "│— Г↵Анна: y вошёл(шла) в чат", "Тест↵Анна",
                           "│● Тест↵  Анна: x"}) {
    EXPECT_NE(s.find(want), std::string::npos) << want << "\n" << s;
  }
}

// Two members showing one name: each row shows the tail of its author's
// DID after the name, dim, a style no name has; the members list counts
// (the first Anna writes nothing here), and so do the rows' authors.
TEST_F(ViewTest, MembersOfOneNameAreToldApart) {
  size(100, 20);
  chats(R"([{"id":"c1","title":"Тест"}])");
  m.openChat = "c1";
  timeline(R"([{"id":"m1","kind":"text","author":{"id":"did:vox:mallory03","name":"Анна"},"text":"дай ссылку","pos":1},
               {"id":"m2","kind":"text","author":{"id":"did:vox:boris0002","name":"Борис"},"text":"ок","pos":2}])");
  // With one Анна known there is no tail. This draw also fills the message's wrapped-line cache,
  // which timelineLines renews only when the width differs. The members update below keeps the
  // width, so it has to reset that cache itself or the old row would stay.
  EXPECT_NE(screen().find("│Анна: дай ссылку"), std::string::npos) << screen();
  m.Update(viewMsg{"members", json::Parse(R"({"members":[{"id":"did:vox:anna00001","name":"Анна"},
      {"id":"did:vox:mallory03","name":"Анна"},{"id":"did:vox:boris0002","name":"Борис"}]})").value()});
  const std::string s = screen();
  // The tail is an ellipsis and the last eight characters of the DID, so "mallory03" loses its
  // first letter.
  EXPECT_NE(s.find("│Анна …allory03: дай ссылку"), std::string::npos) << s;
  EXPECT_NE(s.find("│Борис: ок"), std::string::npos) << s;
  for (const line& l : m.View()) {
    for (const span& sp : l) {
      if (sp.text.find("…allory03") != std::string::npos) {
        EXPECT_EQ(sp.st, style::kDim);
      }
    }
  }
  // The full text shows the tail too.
  const auto plain = m.timelinePlainLines(80);
  // timelinePlainLines builds its rows apart from styledRow, so a change to how rows look has to
  // be made in both.
  EXPECT_TRUE(std::any_of(plain.begin(), plain.end(), [](const std::string& l) {
    return l.rfind("Анна …allory03: дай ссылку", 0) == 0;
  }));
}

TEST_F(ViewTest, ALongListScrollsWithItsCursorInsideTheFrame) {
  size(100, 20);
  std::string rows = "[";
  for (int i = 0; i < 30; ++i) {
    rows += std::string(i > 0 ? "," : "") + R"({"id":"c)" + std::to_string(i) + R"(","title":"чат )" +
            std::to_string(i) + "\"}";
  }
  chats(rows + "]");
  keys({key::of(key::kind::kTab)});
  for (int i = 0; i < 20; ++i) keys({key::rune(U'j')});
  auto ls = lines();
  ASSERT_EQ(ls.size(), 20u);
  EXPECT_NE(ls[17].find("▸ чат 20"), std::string::npos) << ls[17];
  EXPECT_NE(ls[18].find("╰"), std::string::npos) << "the frame closes below the rows";
  EXPECT_EQ(screen().find("чат 21"), std::string::npos);
}

TEST_F(ViewTest, EmptyListHint) {
  size(80, 16);
  const std::string s = screen();
  for (const char* want : {"Чаты", "пока пусто", "/create Название", "/join ссылка", "чат не выбран"}) {
    EXPECT_NE(s.find(want), std::string::npos) << want;
  }
  EXPECT_EQ(styleOf(m.View(), "пока пусто"), S(style::kDim));
}

TEST_F(ViewTest, AShortTimelineSitsAtTheBottom) {
  size(100, 20);
  m.openChat = "c1";
  m.openTitle = "Тест";
  timeline(R"([{"kind":"system","system":"genesis","title":"Тест","pos":0},
               {"kind":"text","author":{"name":"Анна"},"text":"привет","status":"доставлено","pos":1}])");
  block b = m.View();
  auto ls = lines();
  // Heading on line 1, the page on lines 2 to 14, the timeline's frame ends
  // on 15, the input pane is 16 to 18, the status line 19.
  EXPECT_NE(ls[1].find("Тест"), std::string::npos);
  // The page has 13 lines and the timeline two, so renderTimeline puts 11 empty lines above them.
  EXPECT_NE(ls[13].find("— чат создан: Тест"), std::string::npos) << ls[13];
  EXPECT_NE(ls[14].find("Анна: привет · доставлено"), std::string::npos) << ls[14];
  EXPECT_EQ(ls[12].find("Анна"), std::string::npos);
  EXPECT_NE(ls[15].find("╰"), std::string::npos);
  EXPECT_NE(ls[17].find("› "), std::string::npos);
  EXPECT_EQ(styleOf(b, "— чат создан"), S(style::kEvent));
  EXPECT_EQ(styleOf(b, "Анна:"), S(style::kAuthor));
  EXPECT_EQ(styleOf(b, " · доставлено"), S(style::kDim));
  EXPECT_EQ(styleOf(b, "Tab — переход"), S(style::kStatus));
  EXPECT_EQ(styleOf(b, "› "), S(style::kNone));
  // The placeholder is sought without its first letter, because that letter is a span of its own,
  // drawn as the cursor.
  EXPECT_EQ(styleOf(b, "ообщение или /команда"), S(style::kDim));
  const line& input = b[17];
  auto prompt = std::find_if(input.begin(), input.end(), [](const span& s) { return s.text == "› "; });
  ASSERT_NE(prompt, input.end());
  ASSERT_NE(prompt + 1, input.end());
  EXPECT_EQ(prompt[1].text, "с") << "the placeholder's first letter is the cursor";
  EXPECT_EQ(prompt[1].st, style::kInputCursor);
}

TEST_F(ViewTest, ScrollingShowsTheNoteAndEndRemovesIt) {
  size(100, 20);
  m.openChat = "c1";
  m.openTitle = "Тест";
  timeline(messagesN(40));
  keys({key::of(key::kind::kShiftTab), key::rune(U'k'), key::rune(U'k'), key::of(key::kind::kUp)});
  ASSERT_EQ(m.focus, panel::kTimeline);
  auto ls = lines();
  EXPECT_NE(ls[1].find("Тест  ↑ 3"), std::string::npos) << ls[1];
  // Each message takes one line, so scroll 3 ends the page at 40 - 3 = 37 and the 13 lines shown
  // are messages 25 to 37.
  EXPECT_NE(ls[14].find("Анна: строка 37"), std::string::npos) << ls[14];
  EXPECT_EQ(styleOf(m.View(), "  ↑ 3"), S(style::kDim));
  keys({key::of(key::kind::kEnd)});
  ls = lines();
  EXPECT_EQ(ls[1].find("↑"), std::string::npos);
  EXPECT_NE(ls[14].find("Анна: строка 40"), std::string::npos);
}

TEST_F(ViewTest, FramedOverlayCutsLongLinesIntoBoxWidthPieces) {
  size(120, 30);
  m.over = overlay{"Приглашение", std::string(200, 'x'), "", false};
  int pieces[3] = {0, 0, 0};
  int n = 0;
  for (const std::string& l : lines()) {
    const size_t a = l.find('x');
    if (a == std::string::npos) continue;
    ASSERT_LT(n, 3);
    // Both positions are in bytes, which equal columns here because the run consists of one-byte
    // characters.
    pieces[n++] = static_cast<int>(l.find_last_of('x') - a + 1);
  }
  EXPECT_EQ(n, 3);
  // The box is held to 96 columns, less 4 for the padding: 92 per piece, and 200 = 92 + 92 + 16.
  EXPECT_EQ(pieces[0], 92);
  EXPECT_EQ(pieces[1], 92);
  EXPECT_EQ(pieces[2], 16);
  const std::string s = screen();
  EXPECT_NE(s.find("c — скопировать · r — голый текст для выделения мышью · Esc — закрыть"), std::string::npos);
  EXPECT_EQ(s.find("Чаты"), std::string::npos) << "nothing of the panes shows";
  EXPECT_EQ(styleOf(m.View(), "Приглашение"), S(style::kTitle));
  EXPECT_EQ(styleOf(m.View(), "╭"), S(style::kFocusBorder));
}

// A text longer than the screen shows its last screenful first; the arrow,
// page and Home/End keys scroll through the rest, in both forms.
TEST_F(ViewTest, ALongOverlayScrolls) {
  size(80, 20);
  std::string body;
  for (int i = 1; i <= 100; ++i) body += "line " + std::to_string(i) + "\n";
  // Without this the body would end in an empty hundred-and-first line, and the last screenful
  // would shift by one.
  body.pop_back();
  for (bool raw : {true, false}) {
    SCOPED_TRACE(raw);
    m.over = overlay{"Лента", body, "", raw};
    auto shows = [&](const std::string& l) {
      const std::string s = screen() + "\n";
      return s.find(l + "\n") != std::string::npos || s.find(l + " ") != std::string::npos;
    };
    EXPECT_TRUE(shows("line 100"));
    EXPECT_FALSE(shows("line 1"));
    // The raw form has room for 18 lines and the framed one for 14. One step up moves the raw
    // window from 83-100 to 82-99.
    keys({key::rune(U'k')});
    EXPECT_TRUE(shows("line 99"));
    EXPECT_FALSE(shows("line 100"));
    keys({key::of(key::kind::kHome)});
    EXPECT_TRUE(shows("line 1"));
    keys({key::of(key::kind::kPgDown), key::of(key::kind::kEnd)});
    EXPECT_TRUE(shows("line 100"));
    // Past the top it stays at the top: one key back moves at once.
    keys({key::of(key::kind::kHome), key::of(key::kind::kPgUp), key::of(key::kind::kDown)});
    // No draw comes between those three keys, so the limit that renderOverlay applies when it
    // draws would be too late: Update has to hold the scroll at the top by itself, or the step
    // down would vanish in the excess.
    EXPECT_FALSE(shows("line 1"));
    EXPECT_TRUE(shows("line 2"));
  }
}

TEST_F(ViewTest, RawOverlayIsBareTextFromTheCorner) {
  size(80, 20);
  m.over = overlay{"Лента", "строка один\nстрока два", "подсказка", true};
  auto ls = lines();
  EXPECT_EQ(ls[0].rfind("строка один", 0), 0u);
  EXPECT_EQ(ls[1].rfind("строка два", 0), 0u);
  EXPECT_EQ(ls[3].rfind("r — вернуть окно · c — скопировать · Esc — закрыть", 0), 0u);
  // Cyrillic "к" sits on the R key of the Russian layout, so the switch works without changing
  // layouts.
  keys({key::rune(U'к')});
  EXPECT_FALSE(m.over->raw);
  EXPECT_NE(screen().find("╭"), std::string::npos);
}

TEST_F(ViewTest, HelpShowsCommandsAndKeysWholeOnTheSmallestScreen) {
  for (auto [w, h] : {std::pair{60, 12}, {100, 20}}) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    size(w, h);
    m.over.reset();
    for (char32_t r : std::u32string_view(U"/help")) keys({key::rune(r)});
    keys({key::of(key::kind::kEnter)});
    // At 60×12 the box has 48 columns for text, and title, hint, two empty lines and the frame
    // leave 6 lines for the body. A hint that wrapped would make 13 lines in all, and clip drops
    // from the top, taking the frame's edge with it.
    ASSERT_TRUE(m.over);
    const auto ls = lines();
    ASSERT_EQ(ls.size(), static_cast<size_t>(h));
    const std::string s = screen();
    EXPECT_NE(s.find("╭"), std::string::npos) << "the frame's top is not cut\n" << s;
    EXPECT_NE(s.find("╰"), std::string::npos) << s;
    // Each entry is sought whole, so one that is broken over two lines fails as well.
    for (const char* want : {"Команды и клавиши", "/create Название", "/join ссылка", "/invite", "/pin",
                             "/me", "/profile Имя", "/lang ru", "/quit", "Tab — панели", "j/k ↑/↓",
                             "Enter — открыть/отправить", "PgUp/PgDn", "Home/End", "Ctrl+F, f", "Ctrl+C",
                             "Esc — закрыть"}) {
      EXPECT_NE(s.find(want), std::string::npos) << want << "\n" << s;
    }
    keys({key::of(key::kind::kEsc)});
    EXPECT_FALSE(m.over);
  }
}

TEST_F(ViewTest, TheBlinkRepaintsTheInputLineWhereTheScreenHasIt) {
  for (auto [w, h] : {std::pair{60, 12}, {100, 20}, {143, 37}}) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    size(w, h);
    m.input.setValue("набранный текст");
    for (int blink = 0; blink < 2; ++blink) {
      m.Update(blinkMsg{});
      auto spot = m.inputSpot();
      ASSERT_TRUE(spot);
      const block screen = m.View();
      const int inner = timelineWidth(w) - 2;
      // Ties inputSpot's own arithmetic to what View really draws. At 60×12 the spot is row 5 + 4
      // = 9, column 28 + 1 = 29, 28 columns wide; a change to the panes' layout has to be made in
      // both places.
      EXPECT_EQ(columns(plainText(screen[static_cast<size_t>(spot->row)]), spot->col, inner),
                plainText(spot->text));
      EXPECT_EQ(displayWidth(spot->text), inner);
    }
  }
  m.over = overlay{"Профиль", "Анна", "", false};
  EXPECT_FALSE(m.inputSpot()) << "no field under an overlay";
}

TEST_F(ViewTest, StatusLine) {
  size(100, 20);
  m.status = "";
  EXPECT_EQ(lines().back().rfind("Tab — панели · Enter — открыть/отправить · /help", 0), 0u);
  m.status = std::string(150, 's');
  const std::string last = lines().back();
  // The text is cut to width - 1 = 99 columns, 98 letters and the ellipsis, and fit pads the last
  // column.
  EXPECT_EQ(last, std::string(98, 's') + "…" + " ");
}

TEST_F(ViewTest, WideAndHostileTextsKeepTheFramesAligned) {
  size(100, 20);
  chats(R"([{"id":"c1","title":"漢字のタイトル漢字のタイトル漢字のタイトル漢字","last":{"text":"絵文字😀😀😀😀😀"}},
            {"id":"c2","title":"злой\u001b[2J\rзаголовок\tс табом"}])");
  m.openChat = "c1";
  m.openTitle = "漢字のタイトル漢字のタイトル漢字のタイトル漢字のタイトル漢字";
  timeline(R"([{"kind":"text","author":{"name":"Борис\u001b]0;x\u0007"},"text":"злой\u001b[2J\u001b]52;c;c2VjcmV0\u0007конец\rещё","pos":1}])");
  auto ls = lines();
  // The last line is left out: it is the status line, which has no frame.
  for (size_t i = 0; i + 1 < ls.size(); ++i) {
    SCOPED_TRACE(ls[i]);
    EXPECT_EQ(displayWidth(ls[i]), 100);  // panes of 98 columns and a margin
    EXPECT_EQ(ls[i].find('\x1b'), std::string::npos);
    EXPECT_EQ(ls[i].find('\r'), std::string::npos);
    EXPECT_EQ(ls[i].find('\t'), std::string::npos);
    // The sidebar's right edge and the timeline's left edge stand side by
    // side, and the timeline's right edge is the last column.
    EXPECT_EQ(atColumn(ls[i], 27) + atColumn(ls[i], 28) + atColumn(ls[i], 97),
              i == 0 ? "╮╭╮" : i == ls.size() - 2 ? "╯╰╯" : (i == 15 ? "│╰╯" : (i == 16 ? "│╭╮" : "│││")));
  }
  const std::string s = screen();
  EXPECT_NE(s.find("злой�[2J�]52;c;c2VjcmV0�конец�ещё"), std::string::npos) << s;
}

}  // namespace
}  // namespace vox::chat
