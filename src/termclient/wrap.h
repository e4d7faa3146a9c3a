// Lines wrapped by the client itself at the terminal's width. A terminal
// that wraps a long line on its own starts the rest at the first column,
// where a member's text padded with spaces could pass for a line of
// another member's; wrapped here, every further piece starts indented by
// kContinuation, as the text's own line feeds do.
#pragma once

#include <string>
#include <string_view>

namespace vox::termclient {

// Columns one code point takes: 1 for printable ASCII, 8 for a tab (its
// most), wcwidth under the
// program's locale otherwise, and 2 when the locale cannot tell (a line
// counted too wide is only wrapped early; one counted too narrow would be
// wrapped by the terminal).
int runeColumns(char32_t r);
// Escape sequences (ESC "[" … a final byte) take no columns: only the
// clients write them (names.h), since outside text has none left.
int columnsOf(std::string_view s);
// The length of the escape sequence at s[i], or 0.
size_t ownEscapeAt(std::string_view s, size_t i);

// Every line of text (split at line feeds, which are kept) cut into pieces
// of at most width columns, each piece after a line's first beginning with
// kContinuation. A line whose rest past the width is printable ASCII with
// no space (an invite link, a key), maybe followed by a status in brackets
// with no space in it, is left whole for the terminal to wrap:
// such rows cannot pass for a line, and a copy of them stays one token. A
// width that leaves no room after the indent (or 0, the width unknown)
// leaves the text as it is.
std::string wrapToWidth(std::string_view text, int width);

// The terminal's columns on fd, 0 when it is no terminal.
int terminalColumns(int fd);

}  // namespace vox::termclient
