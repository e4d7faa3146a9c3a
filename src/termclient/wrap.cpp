#include "termclient/wrap.h"

#include <sys/ioctl.h>

#include <cwchar>

#include "base/utf8.h"
#include "termclient/terminal_safe.h"

namespace vox::termclient {

int runeColumns(char32_t r) {
  if (r == '\t') return 8;  // up to the next tab stop, at most 8
  if (r < 0x80) return r >= 0x20 && r != 0x7F ? 1 : 0;
  const int w = ::wcwidth(static_cast<wchar_t>(r));
  return w < 0 ? 2 : w;
}

size_t ownEscapeAt(std::string_view s, size_t i) {
  if (i + 1 >= s.size() || s[i] != '\x1b' || s[i + 1] != '[') return 0;
  for (size_t j = i + 2; j < s.size(); ++j) {
    const unsigned char c = static_cast<unsigned char>(s[j]);
    if (c >= 0x40 && c <= 0x7E) return j + 1 - i;
    if (c < 0x20 || c > 0x3F) return 0;
  }
  return 0;
}

int columnsOf(std::string_view s) {
  int cols = 0;
  for (size_t i = 0; i < s.size();) {
    if (const size_t esc = ownEscapeAt(s, i)) {
      i += esc;
      continue;
    }
    const DecodedRune d = DecodeRune(s, i);
    cols += runeColumns(d.valid ? d.rune : kRuneError);
    i += d.width == 0 ? 1 : d.width;
  }
  return cols;
}

namespace {

// Whether the terminal may wrap the line itself: all it would carry to
// further rows is printable ASCII with no blank, which can never read as a
// line of the client's (each has a space), and a link or key copied from
// the screen stays whole.
bool wrapsHarmlessly(std::string_view line, int width) {
  int col = 0;
  size_t i = 0;
  while (i < line.size()) {
    if (const size_t esc = ownEscapeAt(line, i)) {
      i += esc;
      continue;
    }
    const DecodedRune d = DecodeRune(line, i);
    const int w = runeColumns(d.valid ? d.rune : kRuneError);
    if (col + w > width) break;
    col += w;
    i += d.width == 0 ? 1 : d.width;
  }
  if (i == line.size()) return true;
  // A status the client put after the token (" [сохранено]") may follow it:
  // it has no blank either, and what wraps still reads as no line.
  std::string_view rest = line.substr(i);
  if (const size_t open = rest.rfind(" ["); open != std::string_view::npos &&
      rest.back() == ']' && rest.find(' ', open + 1) == std::string_view::npos) {
    rest = rest.substr(0, open);
  }
  for (char c : rest) {
    if (c <= 0x20 || c >= 0x7F) return false;
  }
  return true;
}

}  // namespace

std::string wrapToWidth(std::string_view text, int width) {
  const int indent = static_cast<int>(kContinuation.size());
  if (width <= indent + 1) return std::string(text);
  std::string out;
  out.reserve(text.size() + text.size() / static_cast<size_t>(width - indent) * (indent + 1));
  int col = 0;
  int lineStart = 0;  // where the text of the current piece begins
  bool whole = false;  // the line is left to the terminal
  for (size_t i = 0; i < text.size();) {
    if (i == 0 || text[i - 1] == '\n') {
      const size_t end = text.find('\n', i);
      whole = wrapsHarmlessly(text.substr(i, end == std::string_view::npos ? end : end - i), width);
    }
    if (text[i] == '\n') {
      out += '\n';
      col = lineStart = 0;
      ++i;
      continue;
    }
    if (whole) {
      out += text[i++];
      continue;
    }
    if (const size_t esc = ownEscapeAt(text, i)) {
      out.append(text.substr(i, esc));
      i += esc;
      continue;
    }
    const DecodedRune d = DecodeRune(text, i);
    const size_t n = d.width == 0 ? 1 : d.width;
    const int w = runeColumns(d.valid ? d.rune : kRuneError);
    if (col + w > width && col > lineStart) {
      out += '\n';
      out += kContinuation;
      col = lineStart = indent;
    }
    out.append(text.substr(i, n));
    col += w;
    i += n;
  }
  return out;
}

int terminalColumns(int fd) {
  winsize ws{};
  if (::ioctl(fd, TIOCGWINSZ, &ws) != 0) return 0;
  return ws.ws_col;
}

}  // namespace vox::termclient
