// Text helpers for reading links: a lenient URL splitter, percent decoding
// in its path and query flavours, and the query reading that links use.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

#include "base/error.h"

namespace vox::invite::internal {

// %XX decoding; "+" stays "+". A bad escape is an error.
Result<std::string> PathUnescape(std::string_view s);
// %XX decoding with "+" read as a space.
Result<std::string> QueryUnescape(std::string_view s);
// Query component escaping: unreserved characters stay, space becomes "+",
// everything else %XX.
std::string QueryEscape(std::string_view s);

struct URLParts {
  std::string path;       // percent-decoded
  std::string raw_path;   // as written, escapes kept
  std::string raw_query;  // after "?", before "#"
};
// Splits an absolute or relative URL. Control characters and bad escapes in
// the path are errors.
Result<URLParts> SplitURL(std::string_view text);

// The query as links read it: split at "&", empty pieces skipped, each cut
// at its first "="; names and values percent-decoded with "+" kept (a value
// that does not decode stays raw, a name that does not decode drops the
// piece); the first occurrence of a name wins.
class LinkQuery {
 public:
  explicit LinkQuery(std::string_view raw_query);

  // The decoded value, "" when absent.
  std::string Text(std::string_view name) const;
  // The raw value read as a query component ("+" is a space), or the
  // decoded value when that fails; "" when absent.
  std::string Readable(std::string_view name) const;
  bool Has(std::string_view name) const;

 private:
  struct Entry {
    std::string value;
    std::string raw;
  };
  const Entry* Find(std::string_view name) const;
  // By name, so that reading a query of n pieces costs O(n).
  std::unordered_map<std::string, Entry> entries_;
};

// The first value of name in a query read with the standard form decoding
// ("+" is a space; pieces that do not decode are skipped); "" when absent.
std::string FirstFormValue(std::string_view raw_query, std::string_view name);

// The chat id of a web link: the segment after the first "/join/" or
// "/invite/" of the path as written that is followed by at least one
// character other than "?", "#" and "/", percent-decoded once. The segment
// is cut before decoding, so an escaped "/", "?" or "#" stays in the id and
// a doubly escaped one stays escaped (links escape the id once).
Result<std::string> ChatIDFromPath(std::string_view raw_path);

// Chat ids are short names (a mailbox's is under 50 bytes); a link is text
// from anyone, so a longer id is refused before it reaches anything else.
inline constexpr size_t kMaxChatIDBytes = 256;

// A chat id fit to become a configuration key: no control characters, at
// most kMaxChatIDBytes.
Error CheckChatID(std::string_view chat_id);

}  // namespace vox::invite::internal
