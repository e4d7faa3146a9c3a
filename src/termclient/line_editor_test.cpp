#include "termclient/line_editor.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace vox::termclient {
namespace VOX_FILE_LOCAL {

// A byte source over fixed text, handed out in chunks of at most `step`
// bytes so sequences split across reads too.
byteSource bytes(std::string text, size_t step = 3) {
  auto pos = std::make_shared<size_t>(0);
  return [text = std::move(text), pos, step](char* buf, size_t n) -> ssize_t {
    size_t k = std::min({n, step, text.size() - *pos});
    std::copy_n(text.data() + *pos, k, buf);
    *pos += k;
    return static_cast<ssize_t>(k);
  };
}

struct run {
  std::vector<std::string> lines;
  Error end;
  std::string echo;
};

run readAll(std::string input, size_t step = 3) {
  run r;
  lineEditor ed(bytes(std::move(input), step), [&r](std::string_view s) { r.echo += s; });
  for (;;) {
    auto line = ed.readLine();
    if (!line.ok()) {
      r.end = line.error();
      return r;
    }
    r.lines.push_back(*line);
  }
}

using lines = std::vector<std::string>;

TEST(LineEditor, Keys) {
  struct testCase {
    const char* name;
    std::string in;
    lines want;
    std::string echo;
  };
  const testCase cases[] = {
      {"crlf is one line end", "ab\r\ncd\n", {"ab", "cd"}, "ab\r\ncd\r\n"},
      {"cr pushes back what follows", "ab\rx\n", {"ab", "x"}, "ab\r\nx\r\n"},
      {"backspace on empty echoes nothing", "\x7f\ba\x7f" "b\n", {"b"}, "a\b \bb\r\n"},
      {"code 4 ignored on a non-empty line", "ab\x04" "c\n", {"abc"}, "abc\r\n"},
      {"code 21 erases the line", "ab\x15" "c\n", {"c"}, "ab\b \b\b \bc\r\n"},
      {"cursor keys insert nothing", "a\x1b[A\x1bOB\x1b[1;5C" "b\n", {"ab"}, "ab\r\n"},
      {"esc and anything else keeps it", "\x1bxy\n", {"xy"}, "xy\r\n"},
      {"tab is a space, other controls go", "a\tb\x01\x02\x1f" "c\n", {"a bc"}, "a bc\r\n"},
      {"c1 and bidi controls go", "a\xc2\x9b" "b\u202Ec\u2028" "d\n", {"abcd"}, "abcd\r\n"},
      {"invalid utf-8 is U+FFFD", "\xff\xd0\n", {"\xEF\xBF\xBD\xEF\xBF\xBD"}, ""},
      {"cyrillic across chunk edges", "ёжик\n", {"ёжик"}, "ёжик\r\n"},
      {"the last line without an end", "a\nb", {"a", "b"}, ""},
      {"empty line then end", "\n", {""}, "\r\n"},
  };
  for (const testCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    for (size_t step : {size_t{1}, size_t{3}, size_t{1 << 20}}) {
      run r = readAll(tc.in, step);
      EXPECT_EQ(r.lines, tc.want) << "step " << step;
      if (!tc.echo.empty()) {
        EXPECT_EQ(r.echo, tc.echo) << "step " << step;
      }
      EXPECT_TRUE(Is(r.end, ErrEndOfInput)) << r.end.text();
    }
  }
}

TEST(LineEditor, InterruptAndEndOfInputKeys) {
  run r = readAll("abc\x03" "def\n");
  EXPECT_TRUE(r.lines.empty());
  EXPECT_TRUE(Is(r.end, ErrInterrupted));
  EXPECT_EQ(r.end.text(), "прервано");

  r = readAll("\x04" "never\n");
  EXPECT_TRUE(r.lines.empty());
  EXPECT_TRUE(Is(r.end, ErrEndOfInput));
}

// The terminal hands these keys over as bytes: the stop key typed stops,
// the quit, flow and quote keys are no text; in a paste none of them acts.
TEST(LineEditor, StopQuitAndFlowKeysAreTheEditors) {
  int stops = 0;
  std::vector<std::string> got;
  lineEditor ed(bytes("a\x1a" "b\x1c\x13\x11\x16" "c\n\x1b[200~x\x1a\x1c\x13\x03\x04y\x1b[201~\n"),
                {}, {}, [&stops] { ++stops; });
  for (;;) {
    auto line = ed.readLine();
    if (!line.ok()) {
      EXPECT_TRUE(Is(line.error(), ErrEndOfInput)) << line.error().text();
      break;
    }
    got.push_back(*line);
  }
  // Without a quiet check the end of line right after the end mark is pasted.
  EXPECT_EQ(got, (lines{"abc", "xy "}));
  EXPECT_EQ(stops, 1);
}

TEST(LineEditor, ReadErrorAfterAPartialLineDeliversTheLine) {
  int calls = 0;
  lineEditor ed(
      [&calls](char* buf, size_t) -> ssize_t {
        if (calls++ == 0) {
          buf[0] = 'x';
          return 1;
        }
        errno = EIO;
        return -1;
      },
      nullptr);
  EXPECT_EQ(ed.readLine().value(), "x");
  auto again = ed.readLine();
  ASSERT_FALSE(again.ok());
  EXPECT_FALSE(Is(again.error(), ErrEndOfInput));
}

TEST(LineEditor, LongPasteArrivesWhole) {
  std::string link(100000, 'q');
  run r = readAll(link + "\n", 4096);
  ASSERT_EQ(r.lines.size(), 1u);
  EXPECT_EQ(r.lines[0], link);
}

TEST(LineEditor, ImportPasswordIsShownAsStars) {
  struct testCase {
    std::string typed, shown;
  };
  const testCase cases[] = {
      {"/import @f пароль", "/import @f ******"},
      {"/import  @f a b", "/import  @f ***"},
      {"/import @f", "/import @f"},
      {"/importer @f pw", "/importer @f pw"},
      {"/join @f pw", "/join @f pw"},
  };
  for (const testCase& tc : cases) {
    SCOPED_TRACE(tc.typed);
    std::string echo, shown;
    lineEditor* self = nullptr;
    lineEditor ed(bytes(tc.typed + "\n"), [&](std::string_view s) {
      echo += s;
      // What a redraw would show at this moment.
      if (s != "\r\n") shown = self->current();
    });
    self = &ed;
    EXPECT_EQ(ed.readLine().value(), tc.typed);  // the dispatcher gets the real text
    EXPECT_EQ(shown, tc.shown);
    EXPECT_EQ(echo, tc.shown + "\r\n");
  }
}

// A bracketed paste is text of the line being typed: a pasted "/open"
// line and the lines after it run nothing until Enter, and a paste that
// holds the end mark itself stays text until the input is quiet. Each
// "|" of an input is a pause: what stands between two arrives in one go.
TEST(LineEditor, APasteIsTextOfTheCurrentLine) {
  const std::string begin = "\x1b[200~", end = "\x1b[201~";
  struct testCase {
    const char* name;
    std::string in;
    lines want;
  };
  const testCase cases[] = {
      {"lines of a paste join the line", "x" + begin + "/open c2\r\n/quit\nhi\t!" + end + "|\n",
       {"x/open c2 /quit hi !"}},
      {"controls and keys in a paste go", begin + "a\x03\x04\x15\x7f\x1b[Ab" + end + "|\n",
       {"ab"}},
      {"what follows an end mark without a pause is pasted",
       begin + "a" + end + "\n/accept k1\n" + end + "\rb|\n|c\n", {"a /accept k1  b", "c"}},
      {"a paste split by pauses stays one", begin + "a|\n|b" + end + "|\n", {"a b"}},
  };
  for (const testCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto chunks = std::make_shared<std::vector<std::string>>();
    for (size_t from = 0;;) {
      const size_t bar = tc.in.find('|', from);
      chunks->push_back(tc.in.substr(from, bar == std::string::npos ? bar : bar - from));
      if (bar == std::string::npos) break;
      from = bar + 1;
    }
    auto next = std::make_shared<size_t>(0);
    lineEditor ed(
        [chunks, next](char* buf, size_t n) -> ssize_t {
          if (*next == chunks->size()) return 0;
          std::string& c = (*chunks)[*next];
          const size_t k = std::min(n, c.size());
          std::copy_n(c.data(), k, buf);
          c.erase(0, k);
          if (c.empty()) ++*next;
          return static_cast<ssize_t>(k);
        },
        {}, [](int) { return false; });
    lines got;
    for (;;) {
      auto line = ed.readLine();
      if (!line.ok()) break;
      got.push_back(*line);
    }
    EXPECT_EQ(got, tc.want);
  }
}

}  // namespace
}  // namespace vox::termclient
