/*
 * Decides whether a file passes a set of rules and, if not, names the rule that stops it.
 * parseRules and FromJSON build the rules from stored text, rulesJSON and ToJSON write them back,
 * and Rejection tests a file's name, size, age and kind against them. An absent rule set is an
 * empty optional and lets every file through. Extensions are compared in lower case without their
 * dot, so names, tables and rule lists meet in one form. SameRules compares two sets through a
 * canonical text.
 */
#include "foldersync/rules.h"

#include <algorithm>
#include <array>

#include "file/mime.h"

namespace vox::foldersync {

namespace {

constexpr int64_t kDayMS = 86'400'000;

// Entries must be lower case and without a dot, as inTable compares exactly. The array length must
// match the number of entries: a larger one would leave empty strings at the end, and these would
// match every name that has no extension.
constexpr std::array<std::string_view, 45> kExecutableExts = {
    "exe", "com",  "scr",    "pif",      "bat", "cmd",  "msi",     "msp",      "mst",
    "cpl", "msc",  "hta",    "vbs",      "vbe", "js",   "jse",     "wsf",      "wsh",
    "ps1", "psm1", "lnk",    "scf",      "reg", "inf",  "url",     "appx",     "msix",
    "gadget", "app", "command", "pkg",   "scpt", "workflow", "sh", "bash",     "zsh",
    "run", "appimage", "deb", "rpm",     "desktop", "apk", "apks", "xapk",     "jar"};
constexpr std::array<std::string_view, 13> kImageExts = {
    "jpg", "jpeg", "png", "gif", "webp", "heic", "heif", "avif", "bmp", "tiff", "tif", "svg", "dng"};
// "apk" is a document by kind and an executable as well.
constexpr std::array<std::string_view, 15> kDocumentExts = {
    "pdf", "txt", "md", "csv", "json", "xml", "zip", "gz", "apk",
    "doc", "docx", "xls", "xlsx", "ppt", "pptx"};

template <size_t N>
bool inTable(const std::array<std::string_view, N>& table, std::string_view ext) {
  return std::find(table.begin(), table.end(), ext) != table.end();
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Text after the last dot, lower case; empty without a dot or when the
// only dot leads the name.
std::string extAfterLastDot(std::string_view name) {
  // Only the last part counts: "x.tar.gz" gives "gz" here, while SplitExt keeps ".tar.gz".
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return lower(name.substr(dot + 1));
}

bool contains(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// A missing key and a null both leave out as it was. A wrong item ends the read after earlier ones
// were appended, so the caller has to drop the list on an error, as FromJSON does.
Error readList(const json::Value& obj, std::string_view key, std::vector<std::string>* out) {
  const json::Value* v = obj.Find(key);
  if (v == nullptr || v->IsNull()) return {};
  if (!v->IsArray()) return Errorf("json: %s: ждали список", key);
  for (const json::Value& item : v->array()) {
    if (!item.IsString()) return Errorf("json: %s: ждали текст", key);
    out->push_back(item.str());
  }
  return {};
}

// No range is checked, so Rejection has to cope with negative and huge numbers.
Error readInt(const json::Value& obj, std::string_view key, std::optional<int64_t>* out) {
  const json::Value* v = obj.Find(key);
  if (v == nullptr || v->IsNull()) return {};
  std::optional<int64_t> n = v->AsInt64();
  if (!n) return Errorf("json: %s: ждали целое", key);
  *out = n;
  return {};
}

json::Value listValue(const std::vector<std::string>& items) {
  json::Value a = json::Value::MakeArray();
  for (const std::string& s : items) a.Append(s);
  return a;
}

}  // namespace

// Unset rules and empty lists are left out, and FromJSON reads a missing key back as the same
// state. A set 0 or false is still written.
json::Value Rules::ToJSON() const {
  json::Value v = json::Value::MakeObject();
  if (!OnlyExtensions.empty()) v.Set("onlyExtensions", listValue(OnlyExtensions));
  if (!ExceptExtensions.empty()) v.Set("exceptExtensions", listValue(ExceptExtensions));
  if (!OnlyKinds.empty()) v.Set("onlyKinds", listValue(OnlyKinds));
  if (MaxAgeDays) v.Set("maxAgeDays", *MaxAgeDays);
  if (MaxSizeBytes) v.Set("maxSizeBytes", *MaxSizeBytes);
  if (BlockExecutables) v.Set("blockExecutables", *BlockExecutables);
  return v;
}

Result<Rules> Rules::FromJSON(const json::Value& v) {
  Rules r;
  if (v.IsNull()) return r;
  if (!v.IsObject()) return Error::New("json: правила не объект");
  VOX_RETURN_IF_ERROR(readList(v, "onlyExtensions", &r.OnlyExtensions));
  VOX_RETURN_IF_ERROR(readList(v, "exceptExtensions", &r.ExceptExtensions));
  VOX_RETURN_IF_ERROR(readList(v, "onlyKinds", &r.OnlyKinds));
  VOX_RETURN_IF_ERROR(readInt(v, "maxAgeDays", &r.MaxAgeDays));
  VOX_RETURN_IF_ERROR(readInt(v, "maxSizeBytes", &r.MaxSizeBytes));
  if (const json::Value* b = v.Find("blockExecutables"); b != nullptr && !b->IsNull()) {
    if (!b->IsBool()) return Error::New("json: blockExecutables: ждали да или нет");
    r.BlockExecutables = *b->AsBool();
  }
  return r;
}

// Empty text means no rule set, while the text "null" gives a set with no rules in it. Rejection
// and SameRules treat the two alike.
Result<std::optional<Rules>> parseRules(std::string_view text) {
  if (text.empty()) return std::optional<Rules>();
  Result<json::Value> v = json::Parse(text);
  if (!v.ok()) return Errorf("foldersync: правила связки: %w", v.error());
  Result<Rules> r = Rules::FromJSON(*v);
  if (!r.ok()) return Errorf("foldersync: правила связки: %w", r.error());
  return std::optional<Rules>(std::move(*r));
}

Result<std::string> rulesJSON(const std::optional<Rules>& rules) {
  if (!rules) return std::string();
  return json::Marshal(rules->ToJSON());
}

// Strips one leading dot and lowers ASCII letters, so ".PDF" becomes "pdf". Order and duplicates
// stay.
std::vector<std::string> normalize(const std::vector<std::string>& exts) {
  std::vector<std::string> out;
  out.reserve(exts.size());
  for (const std::string& e : exts) {
    std::string_view s = e;
    if (!s.empty() && s.front() == '.') s.remove_prefix(1);
    out.push_back(lower(s));
  }
  return out;
}

// Takes the list by value, so sorting leaves the caller's order alone.
std::string sortedJoin(std::vector<std::string> items) {
  std::sort(items.begin(), items.end());
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    out += items[i];
  }
  return out;
}

// Builds one text per meaning: {".PDF", "txt"} and {"TXT", "pdf"} both give
// "onlyExtensions=pdf,txt". The items must be pushed in one fixed order, or equal rules would
// compare as different. Kinds are sorted but not lowered, because Rejection matches them by exact
// case.
std::string canonical(const std::optional<Rules>& rules) {
  if (!rules) return {};
  std::vector<std::string> items;
  if (rules->BlockExecutables) {
    items.push_back(std::string("blockExecutables=") + (*rules->BlockExecutables ? "true" : "false"));
  }
  if (!rules->ExceptExtensions.empty()) {
    items.push_back("exceptExtensions=" + sortedJoin(normalize(rules->ExceptExtensions)));
  }
  if (rules->MaxAgeDays) items.push_back("maxAgeDays=" + std::to_string(*rules->MaxAgeDays));
  if (rules->MaxSizeBytes) items.push_back("maxSizeBytes=" + std::to_string(*rules->MaxSizeBytes));
  if (!rules->OnlyExtensions.empty()) {
    items.push_back("onlyExtensions=" + sortedJoin(normalize(rules->OnlyExtensions)));
  }
  if (!rules->OnlyKinds.empty()) items.push_back("onlyKinds=" + sortedJoin(rules->OnlyKinds));
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += '\0';
    out += items[i];
  }
  return out;
}

bool SameRules(const std::optional<Rules>& a, const std::optional<Rules>& b) {
  return canonical(a) == canonical(b);
}

// Trailing dots and blanks go first, since Windows drops them when it opens a file: "setup.exe. "
// must count as "exe".
std::string ExtensionOf(std::string_view name) {
  while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.remove_suffix(1);
  return extAfterLastDot(name);
}

// Nothing is trimmed here, unlike in ExtensionOf: "a.jpg." gives an empty extension.
std::string nameExtension(std::string_view name) { return extAfterLastDot(name); }

bool IsExecutableName(std::string_view name) { return inTable(kExecutableExts, ExtensionOf(name)); }

// A specific MIME type decides alone, and one that is not image, video or audio makes a document
// whatever the name says. The name is used only when the type is empty or the generic
// "application/octet-stream" after trimming and lowering.
Kind KindOf(std::string_view name, std::string_view mime) {
  size_t b = 0, e = mime.size();
  while (b < e && (mime[b] == ' ' || mime[b] == '\t' || mime[b] == '\n' || mime[b] == '\r')) ++b;
  while (e > b && (mime[e - 1] == ' ' || mime[e - 1] == '\t' || mime[e - 1] == '\n' ||
                   mime[e - 1] == '\r')) {
    --e;
  }
  const std::string m = lower(mime.substr(b, e - b));
  auto starts = [](std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; };
  if (m.empty() || m == "application/octet-stream") {
    const std::string ext = nameExtension(name);
    if (inTable(kImageExts, ext)) return "image";
    if (inTable(kDocumentExts, ext)) return "document";
    const std::string media = file::MediaMIMEOf("", name);
    if (starts(media, "audio/")) return "audio";
    if (starts(media, "video/")) return "video";
    return "other";
  }
  if (starts(m, "image/")) return "image";
  if (starts(m, "video/")) return "video";
  if (starts(m, "audio/")) return "audio";
  return "document";
}

// Returns the JSON key of the first rule that refuses the file, or an empty string when it passes.
// The order of the checks decides which key is reported when several rules fail.
std::string Rejection(std::string_view name, int64_t size, std::optional<int64_t> added,
                      std::string_view mime, const std::optional<Rules>& rules, int64_t now) {
  if (!rules) return {};
  const Rules& r = *rules;
  // A name without an extension is refused here unless the list holds "" or ".", which normalize
  // turns into the empty extension.
  if (!r.OnlyExtensions.empty() && !contains(normalize(r.OnlyExtensions), ExtensionOf(name))) {
    return "onlyExtensions";
  }
  if (!r.ExceptExtensions.empty() && contains(normalize(r.ExceptExtensions), ExtensionOf(name))) {
    return "exceptExtensions";
  }
  if (!r.OnlyKinds.empty() && !contains(r.OnlyKinds, KindOf(name, mime))) return "onlyKinds";
  // A file with no known time of adding skips the age rule.
  if (r.MaxAgeDays && added) {
    // Saturating, so a hostile day count cannot wrap into "young".
    const int64_t days = *r.MaxAgeDays;
    // Compares by division, because the product itself could overflow, which is undefined for
    // signed integers. From 106751991168 days on, the limit becomes INT64_MAX, which no age
    // exceeds; a day count too far below zero becomes INT64_MIN.
    const bool overflow = days > INT64_MAX / kDayMS || days < INT64_MIN / kDayMS;
    const int64_t limit = overflow ? (days > 0 ? INT64_MAX : INT64_MIN) : days * kDayMS;
    // The limit itself still passes: with one day, an age of 86400000 ms is accepted and 86400001
    // is refused. The size rule below treats its bound the same way.
    if (limit < now - *added) return "maxAgeDays";
  }
  if (r.MaxSizeBytes && *r.MaxSizeBytes < size) return "maxSizeBytes";
  // An unset flag counts as false, although canonical keeps unset and false apart.
  if (r.BlockExecutables.value_or(false) && IsExecutableName(name)) return "blockExecutables";
  return {};
}

}  // namespace vox::foldersync
