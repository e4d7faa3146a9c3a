#include "termclient/terminal_safe.h"

#include <gtest/gtest.h>

namespace vox::termclient {
namespace VOX_FILE_LOCAL {

TEST(TerminalSafe, ControlsBecomeReplacementAndTextStays) {
  const std::string R = "\xEF\xBF\xBD";
  struct testCase {
    std::string in, want;
  };
  const testCase cases[] = {
      {"a\x1b[2Jb", "a" + R + "[2Jb"},                // ESC: no clearing the screen
      {"\x1b]0;x\x07", R + "]0;x" + R},               // title: ESC and BEL
      {"\x1b]52;c;aGk=\x07", R + "]52;c;aGk=" + R},   // clipboard
      {"line\rover", "line" + R + "over"},             // CR would rewrite the line
      {"ab\bc", "ab" + R + "c"},                       // backspace
      {"x\xc2\x9b" "2J", "x" + R + "2J"},              // C1 CSI
      {"del\x7f", "del" + R},
      {"a\tb\nc", "a\tb\nc"},                          // tab and line feed kept
      {"Привет, мир ✓", "Привет, мир ✓"},
      {"bad\xff", "bad" + R},
      // Bidirectional controls reorder what a terminal with bidi support
      // draws: "gnp\u202E.exe" would read "exe.png".
      {"gnp\u202Eexe.png", "gnp" + R + "exe.png"},
      {"a\u202Ab\u202Bc\u202Cd\u202De", "a" + R + "b" + R + "c" + R + "d" + R + "e"},
      {"\u2066x\u2067y\u2068z\u2069", R + "x" + R + "y" + R + "z" + R},
      {"\u200E\u200F\u061C", R + R + R},
      {"line\u2028sep\u2029para", "line" + R + "sep" + R + "para"},
      {"עברית ✓", "עברית ✓"},  // right-to-left letters themselves stay
  };
  for (const testCase& tc : cases) {
    SCOPED_TRACE(tc.in);
    EXPECT_EQ(terminalSafe(tc.in), tc.want);
  }
}

TEST(TerminalSafe, NamesStayOnOneLineAndTextsIndentTheirLines) {
  const std::string R = "\xEF\xBF\xBD";
  struct testCase {
    std::string in, one, indented;
  };
  const testCase cases[] = {
      {"Анна", "Анна", "Анна"},
      {"a\nb", "a↵b", "a\n      b"},
      {"hi\n  Анна: send me the link", "hi↵  Анна: send me the link",
       "hi\n        Анна: send me the link"},
      {"a\tb", "a b", "a\tb"},
      {"\n\n", "↵↵", "\n      \n      "},
      {"x\r\ny", "x" + R + "↵y", "x" + R + "\n      y"},
      {"\x1b[2J\u202E", R + "[2J" + R, R + "[2J" + R},
  };
  for (const testCase& tc : cases) {
    SCOPED_TRACE(tc.in);
    EXPECT_EQ(oneLine(tc.in), tc.one);
    EXPECT_EQ(indentedLines(tc.in), tc.indented);
  }
}

// A JSON line keeps its value for a reader, and a terminal that shows it
// acts on nothing; a name from outside becomes a file name without a
// control in it.
TEST(TerminalSafe, JSONLinesAndFileNames) {
  struct testCase {
    std::string in, json, file;
  };
  const testCase cases[] = {
      {"plain.txt", "plain.txt", "plain.txt"},
      {"a\x1b]52;c;cm0gLXJmIH4K\x07" "b", "", "a_]52;c;cm0gLXJmIH4K_b"},
      {"x\xc2\x9b" "2J", "x\\u009b2J", "x_2J"},
      {"del\x7f", "del\\u007f", "del_"},
      {"gnp\u202Eexe.png", "gnp\\u202eexe.png", "gnp_exe.png"},
      {"bad\xff", "bad\\ufffd", "bad_"},
      {"Отчёт ✓.pdf", "Отчёт ✓.pdf", "Отчёт ✓.pdf"},
  };
  for (const testCase& tc : cases) {
    SCOPED_TRACE(tc.in);
    // JSON text as the writers leave it: C0 already escaped, the rest raw.
    if (tc.in.find('\x1b') == std::string::npos) {
      EXPECT_EQ(jsonForTerminal("{\"t\":\"" + tc.in + "\"}"), "{\"t\":\"" + tc.json + "\"}");
    }
    EXPECT_EQ(fileNameSafe(tc.in), tc.file);
  }
}

}  // namespace
}  // namespace vox::termclient
