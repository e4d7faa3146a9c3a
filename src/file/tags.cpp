// Tag pairs, their blocks and the choice of the reader.
#include <unicode/uchar.h>

#include <string>

#include "base/json.h"
#include "base/json_raw.h"
#include "base/utf8.h"
#include "file/info.h"
#include "file/mime.h"
#include "file/tags_internal.h"

namespace vox::file {
namespace internal {
namespace {

// The bytes a text holds once written by the default writer and read back:
// invalid UTF-8 is the only thing the round trip changes.
size_t repairedSize(std::string_view s) {
  // Valid text comes back unchanged, so only text with broken UTF-8 pays for being written and
  // decoded again.
  if (ValidUTF8(s)) return s.size();
  std::string w, back;
  json::WriteString(s, &w);
  json::DecodeRawString(w, &back);
  return back.size();
}

}  // namespace

void tagPairs::set(std::string_view key, std::string_view text) {
  if (text.empty()) return;
  put(key, std::string(text));
}

void tagPairs::setInt(std::string_view key, int64_t n) { put(key, n); }

void tagPairs::put(std::string_view key, value v) {
  if (key.empty()) return;
  // Set before any refusal below, so a block whose pairs were all refused does not count as
  // empty() and is still written, with nothing under "v".
  any_ = true;
  if (closed_) return;
  // Past this cost no pair (each costs at least 2 bytes) fits any more.
  if (bounded_ && cost_ > kInfoBudget - 2) return;
  std::string k(key);
  // seen_ holds kept and refused keys alike, so a later value cannot slip in under a key whose
  // first value was too large.
  if (seen_.contains(k)) return;
  if (bounded_) {
    const size_t keyCost = repairedSize(key);
    size_t c = keyCost;
    bool fits = true;
    if (const auto* s = std::get_if<std::string>(&v)) {
      const size_t n = repairedSize(*s);
      // A string over the limit is refused however much budget is left; its size is taken after
      // repair, as the clamp sees it.
      fits = n <= kInfoStringLimit;
      c += n;
    } else {
      c += kInfoNonStringCost;
    }
    if (!fits || cost_ + c > kInfoBudget) {
      // The key still holds its place against later values, unless even
      // the cheapest value could never fit beside it.
      if (keyCost + 1 > kInfoBudget - cost_) return;
      // Repeated keys have returned above, so this counts distinct ones: the refusal after number
      // 65536 closes the block, and its own key is not stored.
      if (++refused_ > kTagRefusedKeyLimit) {
        closed_ = true;
        return;
      }
      seen_.insert(std::move(k));
      return;
    }
    cost_ += c;
  }
  // The set gets a copy because the string itself moves into kept_ on the next line.
  seen_.insert(k);
  kept_.emplace_back(std::move(k), std::move(v));
}

// Pairs come out in the order they were first set, since kept_ is a vector and seen_ serves only
// for lookup.
std::string block(const tagPairs& pairs, std::string_view source) {
  std::string out = "{\"t\":";
  json::WriteString(source, &out);
  out += ",\"v\":{";
  bool first = true;
  for (const auto& [k, v] : pairs.kept()) {
    if (!first) out += ',';
    first = false;
    json::WriteString(k, &out);
    out += ':';
    if (const auto* s = std::get_if<std::string>(&v)) {
      json::WriteString(*s, &out);
    } else {
      out += std::to_string(std::get<int64_t>(v));
    }
  }
  out += "}}";
  return out;
}

std::string clampBlocks(const std::vector<std::string>& blocks) {
  if (blocks.empty()) return {};
  std::string doc = "[";
  for (size_t i = 0; i < blocks.size(); ++i) {
    if (i > 0) doc += ',';
    doc += blocks[i];
  }
  doc += ']';
  return ClampFileInfo(doc);
}

// Text that RawArray does not accept gives no blocks, the same answer as an empty document.
std::vector<std::string> splitBlocks(std::string_view info) {
  std::vector<std::string> out;
  if (info.empty()) return out;
  auto elems = json::RawArray(info, kInfoMaxDepth + 1);
  if (!elems.ok()) return out;
  for (std::string_view e : *elems) out.emplace_back(e);
  return out;
}

// The zeros go first so that blanks in front of the padding can be reached: "Title \0\0" becomes
// "Title ", then "Title".
std::string_view trimText(std::string_view s) {
  while (!s.empty() && s.back() == '\0') s.remove_suffix(1);
  return TrimSpace(s);
}

// Each rune maps to exactly one rune, so a letter whose full upper case is longer, such as "ß",
// stays as it is.
std::string upperText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const DecodedRune r = DecodeRune(s, i);
    if (r.valid) {
      AppendRune(&out, static_cast<char32_t>(u_toupper(static_cast<UChar32>(r.rune))));
    } else {
      out.append(s.substr(i, r.width));
    }
    i += r.width;
  }
  return out;
}

AudioTagsResult audioTags(ReaderAt* src, int64_t size, std::string_view name,
                          std::string_view mime, bool bounded) {
  // Checked before dispatch because the readers take the source by reference.
  if (src == nullptr || size <= 0) return {};
  const std::string m = MediaMIMEOf(mime, name);
  auto any = [&m](std::initializer_list<std::string_view> list) {
    for (std::string_view x : list) {
      if (m == x) return true;
    }
    return false;
  };
  // Types are compared as whole strings, so a new alias has to be listed here to reach its reader.
  // The type decides alone; each reader then checks the file's own structure.
  if (any({"audio/aac", "audio/mp4", "audio/m4a", "audio/m4b", "audio/x-m4a", "video/mp4",
           "video/quicktime", "video/x-m4v"})) {
    return mp4Tags(*src, size, bounded);
  }
  if (any({"audio/mpeg", "audio/mp3"})) return id3Tags(*src, size, bounded);
  if (any({"audio/flac", "audio/x-flac", "audio/ogg", "audio/opus", "audio/vorbis"})) {
    return vorbisTags(*src, size, m, bounded);
  }
  if (any({"audio/wav", "audio/x-wav", "audio/wave"})) return riffTags(*src, size, bounded);
  if (any({"audio/aiff", "audio/x-aiff"})) return aiffTags(*src, size, bounded);
  if (any({"video/x-matroska", "video/webm", "audio/x-matroska", "audio/webm"})) {
    return matroskaTags(*src, size, bounded);
  }
  return {};
}

}  // namespace internal

AudioTagsResult AudioTags(ReaderAt* src, int64_t size, std::string_view name,
                          std::string_view mime) {
  return internal::audioTags(src, size, name, mime, true);
}

}  // namespace vox::file
