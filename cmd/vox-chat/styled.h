// Styled text for vox-chat's screen: a line is a row of spans, each span a
// text and one style. Blocks of lines are framed, joined side by side and
// placed; layout counts display columns (wcwidth under the program's UTF-8
// locale: Cyrillic 1, CJK and most emoji 2), while truncate and chunk cut
// by code points. Pure: the renderer maps styles to terminal attributes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vox::chat {

enum class style {
  kNone,
  kBorder,       // frame of a pane without the focus
  kFocusBorder,  // frame of the focused pane and of the overlay
  kTitle,        // bold
  kDim,          // grey text
  kEvent,        // violet italic: system and call rows
  kAuthor,       // bold blue
  kCursor,       // bold blue: the chat list's cursor row
  kStatus,       // grey status line
  kUnread,       // bold blue badge
  kInputCursor,  // the input field's cursor cell, reversed
};
inline constexpr size_t kStyleCount = 11;

struct span {
  std::string text;
  style st = style::kNone;
  bool operator==(const span&) const = default;
};

// One screen line: spans left to right, no line ends inside.
using line = std::vector<span>;
using block = std::vector<line>;

// Columns of one code point: 0 for combining marks, 2 for wide ones, 1
// when the locale cannot tell.
int runeWidth(char32_t r);
int displayWidth(std::string_view s);
int displayWidth(const line& l);
std::string plainText(const line& l);
// A whole block as text, lines joined by line ends.
std::string plainText(const block& b);

// More than n code points: the first n - 1 and "…"; else unchanged.
std::string truncate(std::string_view text, size_t n);
// The same over spans: styling is not counted and the cut keeps each
// span's style.
line truncate(const line& l, size_t n);

// The same cut by display columns: a line wider than cols keeps what fits
// in cols - 1 columns and "…".
line truncateColumns(const line& l, int cols);

// Word wrap to width columns: breaks at spaces, breaks longer words, fills
// every line with spaces to the width, and splits at line ends. A width
// below 1 answers the text as its only line.
std::vector<std::string> wrapLines(std::string_view text, int width);
// The same over styled text (the fill spaces carry no style).
block wrapStyled(const line& text, int width);

// Pieces of exactly n code points, the last shorter; an empty text stays
// one empty piece.
std::vector<std::string> chunkString(std::string_view text, size_t n);

// The line cut to width columns (a wide character that would straddle the
// edge is left out) and filled with spaces to it.
line fit(const line& l, int width);

// The content filled or cut to width columns and at least height lines,
// inside a rounded frame in the given style; width + 2 columns.
block frame(const block& content, int width, int height, style border);
// Blocks side by side, aligned at their tops; shorter ones are filled with
// blank lines of their width.
block joinSideBySide(const block& left, const block& right);
// The block centred on a blank screen of width × height.
block place(const block& b, int width, int height);

// Splits text at line ends into one unstyled line each.
block textBlock(std::string_view text, style st = style::kNone);

}  // namespace vox::chat
