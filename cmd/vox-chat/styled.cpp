/*
 * Measures, cuts, wraps, pads and frames styled text for a terminal screen. Most functions that
 * cut or wrap a line flatten its spans into cells, one code point with its style, work on those,
 * and merge them back, so a cut never splits a code point or loses its style. Layout counts
 * columns through runeWidth, while truncate and chunkString count characters; the two differ for
 * wide and combining characters. Nothing is kept between calls, but widths beyond ASCII come from
 * wcwidth and so depend on the process locale, which must be set before drawing.
 */
#include "styled.h"

#include <wchar.h>

#include <algorithm>

#include "base/utf8.h"

namespace vox::chat {

namespace {

// A combining mark is a cell of its own, of width 0, so the number of cells is not the number of
// columns.
struct cell {
  char32_t r;
  style st;
};

std::vector<cell> cellsOf(const line& l) {
  std::vector<cell> out;
  for (const span& s : l) {
    for (size_t i = 0; i < s.text.size();) {
      DecodedRune d = DecodeRune(s.text, i);
      out.push_back({d.rune, s.st});
      i += d.width;
    }
  }
  return out;
}

// Cells back into spans, neighbours of one style merged.
line spansOf(const std::vector<cell>& cells) {
  line out;
  for (const cell& c : cells) {
    // A span is opened just where the style changes, so no cells give a line without spans.
    if (out.empty() || out.back().st != c.st) out.push_back({"", c.st});
    AppendRune(&out.back().text, c.r);
  }
  return out;
}

// Adds unstyled spaces and never cuts: a line already at or over width is left as it is.
void padTo(line* l, int have, int width) {
  if (have < width) l->push_back({std::string(static_cast<size_t>(width - have), ' '), style::kNone});
}

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// One paragraph (no line ends) wrapped to width columns.
void wrapParagraph(const std::vector<cell>& cells, int width, std::vector<std::vector<cell>>* out) {
  std::vector<cell> cur;
  int curW = 0;
  // Spaces are held back until the next word is measured, and dropped if the line breaks there.
  // "ab cd" at width 4 needs 2+1+2 columns, so it becomes "ab" and "cd" with no space at either
  // edge.
  std::vector<cell> spaces;
  int spacesW = 0;
  auto newLine = [&] {
    out->push_back(std::move(cur));
    // A moved-from vector has unspecified contents; clear makes it surely empty before it is
    // filled again.
    cur.clear();
    curW = 0;
  };
  auto put = [&](const cell& c, int w) {
    cur.push_back(c);
    curW += w;
  };
  size_t i = 0;
  while (i < cells.size()) {
    if (cells[i].r == U' ') {
      spaces.clear();
      spacesW = 0;
      for (; i < cells.size() && cells[i].r == U' '; ++i) {
        spaces.push_back(cells[i]);
        ++spacesW;
      }
      if (i == cells.size()) {
        // Trailing spaces stay as long as they fit.
        for (const cell& c : spaces) {
          if (curW + 1 > width) break;
          put(c, 1);
        }
      }
      continue;
    }
    size_t end = i;
    int wordW = 0;
    for (; end < cells.size() && cells[end].r != U' '; ++end) wordW += runeWidth(cells[end].r);
    // At the start of a paragraph this also keeps the indent, as long as indent and first word fit
    // together.
    if (curW + spacesW + wordW <= width) {
      for (const cell& c : spaces) put(c, 1);
    } else if (wordW <= width) {
      // Without the check, a first word that fits only without its indent would leave an empty
      // line above it.
      if (curW > 0) newLine();
    } else {
      // A word longer than the line is broken wherever the line is full.
      if (curW > 0) newLine();
    }
    spaces.clear();
    spacesW = 0;
    for (; i < end; ++i) {
      const int w = runeWidth(cells[i].r);
      // Breaks inside a word happen only when it is wider than the line: "abcdefg" at width 3
      // gives "abc", "def", "g". A character wider than the whole line is still put on an empty
      // one, so it overflows but no blank line is added.
      if (curW + w > width && curW > 0) newLine();
      put(cells[i], w);
    }
  }
  // Pushed even when empty, so an empty paragraph still takes up one line.
  out->push_back(std::move(cur));
}

}  // namespace

// ASCII skips the locale lookup and counts as 1, control characters included. Characters wcwidth
// calls unprintable (-1) count as 1 too; combining marks give 0 and wide characters 2.
int runeWidth(char32_t r) {
  if (r < 0x80) return 1;
  const int w = ::wcwidth(static_cast<wchar_t>(r));
  return w < 0 ? 1 : w;
}

int displayWidth(std::string_view s) {
  int w = 0;
  for (size_t i = 0; i < s.size();) {
    DecodedRune d = DecodeRune(s, i);
    w += runeWidth(d.rune);
    i += d.width;
  }
  return w;
}

int displayWidth(const line& l) {
  int w = 0;
  for (const span& s : l) w += displayWidth(s.text);
  return w;
}

std::string plainText(const line& l) {
  std::string out;
  for (const span& s : l) out += s.text;
  return out;
}

// Line ends go between lines and not after the last one.
std::string plainText(const block& b) {
  std::string out;
  for (size_t i = 0; i < b.size(); ++i) {
    if (i > 0) out += '\n';
    out += plainText(b[i]);
  }
  return out;
}

// The mark counts towards n: "привет" cut to 4 becomes "при…".
std::string truncate(std::string_view text, size_t n) {
  if (RuneCount(text) <= n) return std::string(text);
  if (n == 0) return "";
  return std::string(CutRunes(text, n - 1)) + "…";
}

line truncate(const line& l, size_t n) {
  std::vector<cell> cells = cellsOf(l);
  if (cells.size() <= n) return l;
  if (n == 0) return {};
  // The mark takes the style of the character whose place it fills.
  const style last = cells[n - 1].st;
  cells.resize(n - 1);
  cells.push_back({U'…', last});
  return spansOf(cells);
}

line truncateColumns(const line& l, int cols) {
  if (displayWidth(l) <= cols) return l;
  if (cols <= 0) return {};
  std::vector<cell> cells = cellsOf(l);
  std::vector<cell> kept;
  int w = 0;
  for (const cell& c : cells) {
    const int cw = runeWidth(c.r);
    // One column is kept back for the mark. Three wide characters in 4 columns leave one and the
    // mark, 3 columns in all, because a second would reach 4.
    if (w + cw > cols - 1) break;
    kept.push_back(c);
    w += cw;
  }
  // cells cannot be empty here, as the line is wider than cols, which is at least 1. kept is empty
  // when the first character alone is too wide.
  const style last = kept.empty() ? cells.front().st : kept.back().st;
  kept.push_back({U'…', last});
  return spansOf(kept);
}

block wrapStyled(const line& text, int width) {
  std::vector<cell> cells = cellsOf(text);
  // With no columns to wrap to, the text comes back as one line, its line ends still inside.
  if (width < 1) return {text};
  std::vector<std::vector<cell>> wrapped;
  std::vector<cell> para;
  for (const cell& c : cells) {
    if (c.r == U'\n') {
      wrapParagraph(para, width, &wrapped);
      para.clear();
    } else {
      para.push_back(c);
    }
  }
  // The last paragraph has no line end to trigger it. A text that ends in one therefore gets a
  // blank last line.
  wrapParagraph(para, width, &wrapped);
  block out;
  for (const auto& w : wrapped) {
    line l = spansOf(w);
    padTo(&l, displayWidth(l), width);
    out.push_back(std::move(l));
  }
  return out;
}

// The strings keep the padding wrapStyled adds, so they can end in spaces.
std::vector<std::string> wrapLines(std::string_view text, int width) {
  std::vector<std::string> out;
  for (const line& l : wrapStyled({{std::string(text), style::kNone}}, width)) {
    out.push_back(plainText(l));
  }
  return out;
}

std::vector<std::string> chunkString(std::string_view text, size_t n) {
  std::vector<std::string> out;
  // n of 0 must stop here: pieces of no characters would never shorten the text and the loop would
  // not end.
  if (n == 0 || text.empty()) return {std::string(text)};
  while (!text.empty()) {
    std::string_view piece = CutRunes(text, n);
    out.emplace_back(piece);
    text.remove_prefix(piece.size());
  }
  return out;
}

// Unlike truncateColumns, it leaves no mark and always fills up to width. Two wide characters in 3
// columns give one and a space.
line fit(const line& l, int width) {
  std::vector<cell> cells = cellsOf(l);
  std::vector<cell> kept;
  int w = 0;
  for (const cell& c : cells) {
    const int cw = runeWidth(c.r);
    if (w + cw > width) break;
    kept.push_back(c);
    w += cw;
  }
  line out = spansOf(kept);
  padTo(&out, w, width);
  return out;
}

// width and height are those of the inside; the border adds two to both. Content taller than
// height makes the frame grow: 5 lines in a frame of height 3 give 7 rows.
block frame(const block& content, int width, int height, style border) {
  block out;
  out.push_back({{"╭" + repeat("─", width) + "╮", border}});
  const size_t rows = std::max(content.size(), static_cast<size_t>(std::max(height, 0)));
  for (size_t i = 0; i < rows; ++i) {
    line l{{"│", border}};
    line body = fit(i < content.size() ? content[i] : line{}, width);
    l.insert(l.end(), body.begin(), body.end());
    l.push_back({"│", border});
    out.push_back(std::move(l));
  }
  out.push_back({{"╰" + repeat("─", width) + "╯", border}});
  return out;
}

// The left block is padded to its widest line so that the right one starts in a straight column,
// even below the left one's last row. The right block's lines are not padded.
block joinSideBySide(const block& left, const block& right) {
  int leftW = 0;
  for (const line& l : left) leftW = std::max(leftW, displayWidth(l));
  block out;
  const size_t rows = std::max(left.size(), right.size());
  for (size_t i = 0; i < rows; ++i) {
    line l = fit(i < left.size() ? left[i] : line{}, leftW);
    if (i < right.size()) l.insert(l.end(), right[i].begin(), right[i].end());
    out.push_back(std::move(l));
  }
  return out;
}

// Centres the block, with an odd spare row or column going below or to the right: 3 lines in a
// height of 10 have 3 rows above and 4 below. A block larger than the area is not cut.
block place(const block& b, int width, int height) {
  int w = 0;
  for (const line& l : b) w = std::max(w, displayWidth(l));
  const int h = static_cast<int>(b.size());
  const int top = std::max(0, (height - h) / 2);
  const int left = std::max(0, (width - w) / 2);
  const int rows = std::max(height, top + h);
  const std::string blank(static_cast<size_t>(std::max(width, 0)), ' ');
  block out;
  for (int y = 0; y < rows; ++y) {
    if (y < top || y >= top + h) {
      out.push_back({{blank, style::kNone}});
      continue;
    }
    line l;
    if (left > 0) l.push_back({std::string(static_cast<size_t>(left), ' '), style::kNone});
    const line& src = b[static_cast<size_t>(y - top)];
    l.insert(l.end(), src.begin(), src.end());
    padTo(&l, left + displayWidth(src), width);
    out.push_back(std::move(l));
  }
  return out;
}

block textBlock(std::string_view text, style st) {
  block out;
  for (;;) {
    const size_t nl = text.find('\n');
    // With no line end left, nl is npos and substr takes the whole rest. An empty text thus gives
    // one empty line.
    std::string_view piece = text.substr(0, nl);
    out.push_back(piece.empty() ? line{} : line{{std::string(piece), st}});
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

}  // namespace vox::chat
