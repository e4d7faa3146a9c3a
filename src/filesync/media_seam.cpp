/*
 * Gives the announcer its MIME, image and file-info helpers as free functions that share no state.
 * MIME strings are trimmed and lower-cased before they are compared. The image and probing calls
 * hand the caller's reader straight back without reading from it. The file-info functions parse a
 * JSON array of blocks, work on it in memory and write it out again, and they differ in how they
 * answer bad input: an empty string, an error or the text unchanged.
 */
#include "filesync/media_seam.h"

#include "base/casefold.h"

namespace vox::filesync::seam {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // Only ASCII letters change, whatever the locale, so the bytes of multi-byte characters pass
  // through intact.
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

Result<std::string> write(const json::Value& v) { return json::MarshalNoHTMLEscape(v); }

}  // namespace

bool isImageMIME(std::string_view mime) { return lower(trim(mime)).starts_with("image/"); }

Result<Source> CleanImageSource(std::string_view, Reader& src, int64_t size,
                                std::vector<std::string>*) {
  // The source borrows src and leaves owned null, so src must outlive it.
  Source s;
  s.reader = &src;
  s.size = size;
  return s;
}

bool ImageDimensions(std::string_view, int64_t* width, int64_t* height) {
  *width = 0;
  *height = 0;
  return false;
}

std::pair<std::string, std::string> NormalizeMIME(std::string_view mime) {
  mime = trim(mime);
  if (mime.empty()) return {};
  size_t semi = mime.find(';');
  // With no semicolon semi is npos, and substr then takes the whole string as the base.
  std::string base = lower(trim(mime.substr(0, semi)));
  std::string charset;
  while (semi != std::string_view::npos) {
    std::string_view rest = mime.substr(semi + 1);
    semi = rest.find(';');
    std::string_view param = trim(rest.substr(0, semi));
    size_t eq = param.find('=');
    if (eq == std::string_view::npos) continue;
    if (lower(trim(param.substr(0, eq))) != "charset") continue;
    std::string_view value = trim(param.substr(eq + 1));
    // The length check keeps a lone quote from counting as both ends, which would make size() - 2
    // wrap around. A value of "UTF-8" in quotes ends up as utf-8.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    charset = lower(value);
  }
  return {base, charset};
}

// Comparisons are case-sensitive, so base must come lower-cased and without parameters, as
// NormalizeMIME returns it. The suffix tests also accept image/svg+xml.
bool MIMEImpliesCharset(std::string_view base) {
  if (base.empty()) return false;
  return base.starts_with("text/") || base.ends_with("+xml") || base.ends_with("+json") ||
         base == "application/json" || base == "application/xml" ||
         base == "application/javascript";
}

Source probeCharset(std::string_view, std::string_view, Reader& src, int64_t size,
                    std::string*) {
  Source s;
  s.reader = &src;
  s.size = size;
  return s;
}

// Anything but a non-empty JSON array becomes an empty string; the rest is serialised anew, so its
// original spacing may not survive.
std::string ClampFileInfo(std::string_view info) {
  auto v = json::Parse(info);
  if (!v.ok() || !v->IsArray() || v->array().empty()) return "";
  auto out = write(*v);
  return out.ok() ? *out : "";
}

Result<std::string> foldFileInfo(std::string_view info, const json::Value& blocks) {
  json::Array old;
  // Old info that does not parse as an array counts as empty, whereas bad new blocks are an error.
  if (auto v = json::Parse(info); v.ok() && v->IsArray()) old = v->array();
  auto written = write(blocks);
  if (!written.ok()) return Errorf("filesync: правка описи: %w", written.error());
  auto fresh = json::Parse(*written);
  if (!fresh.ok()) return Errorf("filesync: правка описи: %w", fresh.error());
  if (!fresh->IsArray()) {
    return Errorf("filesync: правка описи: %w", Error::New("json: not an array"));
  }
  auto kind = [](const json::Value& b) { return std::string(b.GetString("t")); };
  // New blocks replace old ones of the same "t" and go last: old a, b, c folded with a new b gives
  // a, c, b.
  json::Array out;
  for (const auto& b : old) {
    bool replaced = false;
    for (const auto& n : fresh->array()) replaced = replaced || kind(n) == kind(b);
    if (!replaced) out.push_back(b);
  }
  for (const auto& n : fresh->array()) out.push_back(n);
  return write(json::Value(std::move(out)));
}

std::string RetargetFullFileInfoRef(std::string_view info, std::string_view newID) {
  auto v = json::Parse(info);
  if (!v.ok() || !v->IsArray()) return std::string(info);
  json::Array out;
  bool changed = false;
  // Each block is a copy, so edits leave the parsed value alone.
  for (auto b : v->array()) {
    if (b.GetString("t") == "full") {
      changed = true;
      // An empty newID drops the "full" block altogether.
      if (newID.empty()) continue;
      if (json::Value* refs = b.Find("r"); refs && refs->IsArray()) {
        for (auto& r : refs->array()) {
          if (r.GetString("k") == "info" && !r.GetString("id").empty()) r.Set("id", newID);
        }
      }
    }
    out.push_back(std::move(b));
  }
  // Without a "full" block the caller gets its exact text back, not a rewritten one.
  if (!changed) return std::string(info);
  if (out.empty()) return "";
  auto w = write(json::Value(std::move(out)));
  return w.ok() ? *w : std::string(info);
}

}  // namespace vox::filesync::seam
