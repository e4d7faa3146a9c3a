// Text from outside (a peer's message, a name, a node's answer) made safe to
// print on a terminal: it must not move the cursor, clear the screen, set the
// window title or the clipboard, reorder what is shown around it, or pass a
// line of its own for one of the client's lines.
#pragma once

#include <string>
#include <string_view>

namespace vox::termclient {

// C0 and C1 control characters other than line feed and tab, DEL, the
// bidirectional controls (marks, embeddings, overrides, isolates), the line
// and paragraph separators, and bytes that are no UTF-8 each become U+FFFD;
// everything else is kept as it is.
std::string terminalSafe(std::string_view s);
// Whether terminalSafe replaces the code point (line feed and tab are kept
// there, and are controls here).
bool terminalControl(char32_t r);

// A JSON text (as the writers make it: control characters below U+0020
// escaped, everything else raw) with the code points terminalSafe replaces
// written as \uXXXX escapes instead: the same value for a JSON reader,
// nothing a terminal acts on when the lines are read by a person.
std::string jsonForTerminal(std::string_view json);

// A name from outside made a file name: every control (as terminalControl
// says) and every byte that is no UTF-8 becomes "_", so what lands on disk
// and every path printed from it carries none.
std::string fileNameSafe(std::string_view name);

// A name, title or other field shown inside one line: terminal-safe, a line
// feed shown as "↵" and a tab as a space, so it never spans lines.
std::string oneLine(std::string_view s);

// How far every line of a text after its first is indented: deeper than
// any line the clients print themselves, so a member's line feed cannot
// start a line that passes for another member's.
inline constexpr std::string_view kContinuation = "      ";

// A text of several lines: terminal-safe, and every line after the first
// begins with kContinuation.
std::string indentedLines(std::string_view s);

}  // namespace vox::termclient
