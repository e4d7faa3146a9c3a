#include "termclient/terminal_safe.h"

#include <cstdio>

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

bool terminalControl(char32_t r) {
  return r < 0x20 || r == 0x7F || (r >= 0x80 && r <= 0x9F) || bidiOrSeparator(r);
}

std::string terminalSafe(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    DecodedRune d = DecodeRune(s, i);
    const size_t w = d.width == 0 ? 1 : d.width;
    const char32_t r = d.rune;
    const bool control = r != '\n' && r != '\t' && terminalControl(r);
    if (!d.valid || control) {
      AppendRune(&out, kRuneError);
    } else {
      out.append(s.substr(i, w));
    }
    i += w;
  }
  return out;
}

std::string jsonForTerminal(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  for (size_t i = 0; i < json.size();) {
    DecodedRune d = DecodeRune(json, i);
    const size_t w = d.width == 0 ? 1 : d.width;
    if (!d.valid) {
      out += "\\ufffd";
    } else if (d.rune >= 0x20 && terminalControl(d.rune)) {
      // Outside a JSON string only ASCII structure stands, so every such
      // code point is inside one, where an escape means the same.
      char esc[16];
      std::snprintf(esc, sizeof esc, "\\u%04x", static_cast<unsigned>(d.rune));
      out += esc;
    } else {
      out.append(json.substr(i, w));
    }
    i += w;
  }
  return out;
}

std::string fileNameSafe(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size();) {
    DecodedRune d = DecodeRune(name, i);
    const size_t w = d.width == 0 ? 1 : d.width;
    if (!d.valid || terminalControl(d.rune)) {
      out += '_';
    } else {
      out.append(name.substr(i, w));
    }
    i += w;
  }
  return out;
}

namespace {

// Terminal-safe, every line feed written as lf, and tabs as spaces when
// asked.
std::string rewritten(std::string_view s, std::string_view lf, bool spaceTabs) {
  const std::string safe = terminalSafe(s);
  std::string out;
  out.reserve(safe.size());
  for (char c : safe) {
    if (c == '\n') {
      out += lf;
    } else {
      out += spaceTabs && c == '\t' ? ' ' : c;
    }
  }
  return out;
}

}  // namespace

std::string oneLine(std::string_view s) { return rewritten(s, "↵", true); }

std::string indentedLines(std::string_view s) {
  return rewritten(s, "\n" + std::string(kContinuation), false);
}

}  // namespace vox::termclient
