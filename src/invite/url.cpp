/*
 * Splits and decodes invite links and checks the chat ids found in them. SplitURL separates path
 * and query; ChatIDFromPath then finds the id in a path, while LinkQuery or FirstFormValue reads
 * the query. The two query readers differ on purpose: LinkQuery keeps "+" as it is and tolerates
 * broken values, FirstFormValue follows form rules. Everything rests on Unescape, whose flag
 * decides whether "+" means a space.
 */
#include "invite/url.h"

#include <cstdint>

#include "base/format.h"
#include "base/utf8.h"
#include "invite/link.h"

namespace vox::invite::internal {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<std::string> Unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must be present: "%41" gives 4 * 16 + 1 = 65, "A", while "%4" at the end of
      // the text is an error. The substr below is cut short at the end, so it can quote fewer than
      // three characters.
      if (i + 2 >= s.size() || HexValue(s[i + 1]) < 0 || HexValue(s[i + 2]) < 0) {
        std::string_view bad = s.substr(i, 3);
        return Errorf("invalid URL escape %q", bad);
      }
      out.push_back(static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2])));
      // Skips the two digits; the loop's own step passes the "%".
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

bool IsSchemeChar(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  if (first) return false;
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

}  // namespace

Result<std::string> PathUnescape(std::string_view s) { return Unescape(s, false); }
Result<std::string> QueryUnescape(std::string_view s) { return Unescape(s, true); }

// Pairs with QueryUnescape: "a b/" becomes "a+b%2F". PathUnescape would leave the "+" in place.
std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(c);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      // Without the unsigned cast, a byte from 0x80 up could be negative and index outside kHex.
      unsigned char u = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 0xF]);
    }
  }
  return out;
}

Result<URLParts> SplitURL(std::string_view text) {
  for (char c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) {
      return Errorf("parse %q: invalid control character in URL", text);
    }
  }
  // The fragment is dropped first, so a "?" or ":" inside it has no effect; without "#", find
  // gives npos and the whole text stays.
  std::string_view rest = text.substr(0, text.find('#'));

  std::string_view scheme;
  // A scheme counts only if a colon ends an unbroken run of scheme characters. In "/join/a:b" the
  // slash stops the search at once, and the text is treated as having no scheme.
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (c == ':') {
      if (i == 0) return Errorf("parse %q: missing protocol scheme", text);
      scheme = rest.substr(0, i);
      rest.remove_prefix(i + 1);
      break;
    }
    if (!IsSchemeChar(c, i == 0)) break;
  }

  URLParts parts;
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    parts.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (!scheme.empty() && !rest.starts_with("/")) {
    return parts;  // opaque form such as mailto:x; it has no path
  }
  // Drops the host: "//h/join/x" leaves "/join/x", and "//h" an empty path.
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    size_t slash = rest.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  } else if (scheme.empty()) {
    // Reached by texts such as "1a:b", where the leading digit rules out a scheme but a colon
    // remains.
    std::string_view first = rest.substr(0, rest.find('/'));
    if (first.find(':') != std::string_view::npos) {
      return Errorf("parse %q: first path segment in URL cannot contain colon", text);
    }
  }
  auto path = PathUnescape(rest);
  if (!path.ok()) return Errorf("parse %q: %w", text, path.error());
  parts.path = std::move(*path);
  // The undecoded path is kept as well, because an escaped slash can no longer be told from a
  // separator after decoding.
  parts.raw_path = std::string(rest);
  return parts;
}

// Values go through PathUnescape so that a "+", which is a Base64 character, survives. A piece
// without "=" becomes a name with an empty value.
LinkQuery::LinkQuery(std::string_view raw_query) {
  while (!raw_query.empty()) {
    size_t amp = raw_query.find('&');
    std::string_view piece = raw_query.substr(0, amp);
    raw_query = amp == std::string_view::npos ? std::string_view() : raw_query.substr(amp + 1);
    if (piece.empty()) continue;
    size_t eq = piece.find('=');
    std::string_view raw_name = piece.substr(0, eq);
    std::string_view raw_value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    auto name = PathUnescape(raw_name);
    if (!name.ok()) continue;
    // The first occurrence wins: "a=1&a=2" yields "1".
    if (entries_.contains(*name)) continue;
    auto value = PathUnescape(raw_value);
    // A value with a broken escape is stored undecoded, so "a=%zz" reads as "%zz". The raw text is
    // kept for Readable, which decodes it differently.
    entries_.emplace(std::move(*name),
                     Entry{value.ok() ? std::move(*value) : std::string(raw_value),
                           std::string(raw_value)});
  }
}

const LinkQuery::Entry* LinkQuery::Find(std::string_view name) const {
  auto it = entries_.find(std::string(name));
  return it == entries_.end() ? nullptr : &it->second;
}

// Tells a parameter that is present but empty from an absent one; Text returns an empty string for
// both.
bool LinkQuery::Has(std::string_view name) const { return Find(name) != nullptr; }

std::string LinkQuery::Text(std::string_view name) const {
  const Entry* e = Find(name);
  return e ? e->value : std::string();
}

// Decodes the raw text anew with "+" as a space: "a+b%21" reads "a b!" here but "a+b!" through
// Text.
std::string LinkQuery::Readable(std::string_view name) const {
  const Entry* e = Find(name);
  if (!e) return {};
  auto v = QueryUnescape(e->raw);
  return v.ok() ? std::move(*v) : e->value;
}

std::string FirstFormValue(std::string_view raw_query, std::string_view name) {
  while (!raw_query.empty()) {
    size_t amp = raw_query.find('&');
    std::string_view piece = raw_query.substr(0, amp);
    raw_query = amp == std::string_view::npos ? std::string_view() : raw_query.substr(amp + 1);
    // Pieces with a ";" or a broken escape are skipped entirely, so a later duplicate can win:
    // "a=%zz&a=1" yields "1", where LinkQuery would keep "%zz".
    if (piece.empty() || piece.find(';') != std::string_view::npos) continue;
    size_t eq = piece.find('=');
    auto key = QueryUnescape(piece.substr(0, eq));
    if (!key.ok()) continue;
    auto value = QueryUnescape(eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1));
    if (!value.ok()) continue;
    if (*key == name) return std::move(*value);
  }
  return {};
}

// Expects a path that is still escaped, since it decodes the id itself. The leftmost marker with a
// non-empty segment wins: in "/join//join/x" the first one is passed over and the id is "x". A
// segment with a broken escape ends the search with an error.
Result<std::string> ChatIDFromPath(std::string_view path) {
  for (size_t i = 0; i < path.size(); ++i) {
    size_t start;
    if (path.substr(i).starts_with("/join/")) {
      start = i + 6;
    } else if (path.substr(i).starts_with("/invite/")) {
      start = i + 8;
    } else {
      continue;
    }
    size_t end = start;
    while (end < path.size() && path[end] != '?' && path[end] != '#' && path[end] != '/') ++end;
    if (end == start) continue;
    // One decoding, of the segment alone: decoding twice would turn "%252F"
    // into "/" and let a link smuggle path pieces into the id.
    auto id = PathUnescape(path.substr(start, end - start));
    if (!id.ok()) return Errorf("invite: chat id: %w", id.error());
    return std::move(*id);
  }
  return Error::New("no chatId in invite path");
}

// The limit is in bytes, not characters, and is tested first, so the id quoted in the second error
// has a bounded length.
Error CheckChatID(std::string_view id) {
  if (id.size() > kMaxChatIDBytes) {
    return Errorf("invite: chat id of %d bytes, longer than %d", id.size(), kMaxChatIDBytes);
  }
  for (size_t i = 0; i < id.size();) {
    const DecodedRune d = DecodeRune(id, i);
    const char32_t r = d.rune;
    // The ranges apply to decoded characters, not bytes: U+00C5 is encoded as C3 85, and its
    // second byte alone would fall within 0x7F to 0x9F.
    if (d.valid && (r < 0x20 || (r >= 0x7F && r <= 0x9F))) {
      return Errorf("%w: %q", ErrBadChatID, id);
    }
    i += d.width;
  }
  return {};
}

}  // namespace vox::invite::internal
