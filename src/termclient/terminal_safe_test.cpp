#include "termclient/terminal_safe.h"

#include <gtest/gtest.h>

namespace vox::termclient {
namespace {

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
  };
  for (const testCase& tc : cases) {
    SCOPED_TRACE(tc.in);
    EXPECT_EQ(terminalSafe(tc.in), tc.want);
  }
}

}  // namespace
}  // namespace vox::termclient
