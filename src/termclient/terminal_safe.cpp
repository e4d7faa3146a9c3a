#include "termclient/terminal_safe.h"

#include "base/utf8.h"

namespace vox::termclient {

namespace {

// Controls that make a terminal with bidirectional support reorder the
// text around them ("gnp.exe" drawn as "exe.png"), and the separators some
// terminals break lines at.
bool bidiOrSeparator(char32_t r) {
  return r == 0x061C || r == 0x200E || r == 0x200F || (r >= 0x202A && r <= 0x202E) ||
         (r >= 0x2066 && r <= 0x2069) || r == 0x2028 || r == 0x2029;
}

}  // namespace

std::string terminalSafe(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    DecodedRune d = DecodeRune(s, i);
    const size_t w = d.width == 0 ? 1 : d.width;
    const char32_t r = d.rune;
    const bool control = (r < 0x20 && r != '\n' && r != '\t') || r == 0x7F ||
                         (r >= 0x80 && r <= 0x9F) || bidiOrSeparator(r);
    if (!d.valid || control) {
      AppendRune(&out, kRuneError);
    } else {
      out.append(s.substr(i, w));
    }
    i += w;
  }
  return out;
}

std::string oneLine(std::string_view s) {
  const std::string safe = terminalSafe(s);
  std::string out;
  out.reserve(safe.size());
  for (char c : safe) {
    if (c == '\n') {
      out += "↵";
    } else {
      out += c == '\t' ? ' ' : c;
    }
  }
  return out;
}

std::string indentedLines(std::string_view s) {
  const std::string safe = terminalSafe(s);
  std::string out;
  out.reserve(safe.size());
  for (char c : safe) {
    out += c;
    if (c == '\n') out += kContinuation;
  }
  return out;
}

}  // namespace vox::termclient
