#include "termclient/terminal_safe.h"

#include "base/utf8.h"

namespace vox::termclient {

std::string terminalSafe(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    DecodedRune d = DecodeRune(s, i);
    const size_t w = d.width == 0 ? 1 : d.width;
    const char32_t r = d.rune;
    const bool control = (r < 0x20 && r != '\n' && r != '\t') || r == 0x7F ||
                         (r >= 0x80 && r <= 0x9F);
    if (!d.valid || control) {
      AppendRune(&out, kRuneError);
    } else {
      out.append(s.substr(i, w));
    }
    i += w;
  }
  return out;
}

}  // namespace vox::termclient
