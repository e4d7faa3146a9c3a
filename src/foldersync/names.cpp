/*
 * Turns names that come from other members into names a folder can hold, working on bytes and
 * never touching the disk itself. SplitExt is the shared base: UniqueName puts its counter, and
 * fitSegment its hash tag, before the extension, so the file type survives. safeFileName and
 * safeRelPath screen untrusted text; the first answers a bad name with the caller's fallback, the
 * second with an empty string.
 */
#include "foldersync/names.h"

#include <cerrno>
#include <vector>

#include "base/atomic_file.h"
#include "crypto/crypto.h"

namespace vox::foldersync {

namespace {

constexpr size_t kMaxExtBytes = 16;
constexpr size_t kMaxViewSegments = 17;
constexpr size_t kSegmentLimit = 256;
constexpr size_t kFittedBytes = 240;
constexpr size_t kMaxIDSegment = 64;

// Empty pieces are kept: "a//b" gives "a", "" and "b", and an empty text gives one empty piece.
// The views point into s, which must outlive them.
std::vector<std::string_view> splitSlash(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    const size_t slash = s.find('/', start);
    if (slash == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, slash - start));
    start = slash + 1;
  }
}

bool isCompoundFirst(std::string_view part) {
  if (part.size() != 3) return false;
  auto lc = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  return lc(part[0]) == 't' && lc(part[1]) == 'a' && lc(part[2]) == 'r';
}

}  // namespace

std::pair<std::string, std::string> SplitExt(std::string_view path) {
  const size_t slash = path.rfind('/');
  const size_t baseAt = slash == std::string_view::npos ? 0 : slash + 1;
  const std::string_view base = path.substr(baseAt);
  const size_t dot = base.rfind('.');
  // A dot at the start marks a hidden name, not an extension: ".bashrc" is all stem.
  if (dot == std::string_view::npos || dot == 0) return {std::string(path), {}};
  const std::string_view ext = base.substr(dot);
  if (ext.size() > kMaxExtBytes || ext.find(' ') != std::string_view::npos) {
    return {std::string(path), {}};
  }
  size_t extAt = dot;
  const std::string_view before = base.substr(0, dot);
  const size_t dot2 = before.rfind('.');
  // For "x.tar.gz" dot is 5 and dot2 is 1, so the extension starts at 1. In ".tar.gz" dot2 is 0
  // and only ".gz" is split off, or the stem would be empty.
  if (dot2 != std::string_view::npos && dot2 != 0 &&
      isCompoundFirst(before.substr(dot2 + 1))) {
    extAt = dot2;
  }
  return {std::string(path.substr(0, baseAt + extAt)), std::string(base.substr(extAt))};
}

std::string UniqueName(const std::string& wanted,
                       const std::function<bool(const std::string&)>& taken) {
  if (!taken(wanted)) return wanted;
  const auto [stem, ext] = SplitExt(wanted);
  // There is no upper bound: taken has to answer false for some n, or the loop never ends.
  for (int n = 2;; ++n) {
    std::string c = stem + " (" + std::to_string(n) + ")" + ext;
    if (!taken(c)) return c;
  }
}

std::string UniqueName(const std::string& wanted, const std::set<std::string>& taken) {
  return UniqueName(wanted, [&](const std::string& s) { return taken.count(s) > 0; });
}

std::string safeFileName(std::string_view name, const std::string& fallback) {
  std::string p(name);
  for (char& c : p) {
    if (c == '\\') c = '/';
  }
  // Lexical clean under "/": ".." cannot climb above the root.
  std::vector<std::string_view> kept;
  for (std::string_view seg : splitSlash(p)) {
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(seg);
  }
  if (kept.empty()) return fallback;
  const std::string_view last = kept.back();
  if (last.front() == '.' || last.find('\0') != std::string_view::npos) return fallback;
  return std::string(last);
}

std::string safeRelPath(std::string_view path) {
  if (path.empty() || path.find('\\') != std::string_view::npos ||
      path.find(':') != std::string_view::npos || path.find('\0') != std::string_view::npos ||
      path.front() == '/') {
    return {};
  }
  const std::vector<std::string_view> segs = splitSlash(path);
  if (segs.size() > kMaxViewSegments) return {};
  for (std::string_view s : segs) {
    // The leading dot test refuses ".", ".." and hidden names at once; the empty test refuses
    // "a//b" and a trailing slash.
    if (s.empty() || s.front() == '.') return {};
  }
  return std::string(path);
}

std::string fitSegment(std::string_view segment) {
  if (segment.size() < kSegmentLimit) return std::string(segment);
  const auto [stem, ext] = SplitExt(segment);
  // The hash covers the whole segment, so long names that differ only in the part cut off still
  // get tags of their own.
  const std::string tag = "~" + crypto::SHA256Hex(segment).substr(0, 8);
  // This cannot wrap below zero: the extension is at most 20 bytes (".tar" plus 16) and the tag is
  // 9, which leaves at least 211. A 300-byte name ending in ".txt" gets room 227, and 227 + 9 + 4
  // is 240.
  size_t room = kFittedBytes - ext.size() - tag.size();
  if (stem.size() > room) {
    // Back to a character boundary: never cut inside a UTF-8 sequence.
    while (room > 0 && (static_cast<unsigned char>(stem[room]) & 0xC0) == 0x80) --room;
  } else {
    room = stem.size();
  }
  return stem.substr(0, room) + tag + ext;
}

std::string fitPath(std::string_view path) {
  std::string out;
  bool first = true;
  for (std::string_view seg : splitSlash(path)) {
    if (!first) out += '/';
    first = false;
    out += fitSegment(seg);
  }
  return out;
}

std::string idSegment(std::string_view fileID) {
  bool safe = !fileID.empty() && fileID.size() <= kMaxIDSegment;
  for (char c : fileID) {
    if (!safe) break;
    safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '_' || c == '-';
  }
  if (safe) return std::string(fileID);
  return "file-" + crypto::SHA256Hex(fileID).substr(0, 16);
}

// The code is a parameter because errno may change before the message is built.
Error sysError(std::string_view op, std::string_view name, int code) {
  return Error::Make<SysError>(Sprintf("%s %q: %s", op, name, ErrnoText(code)), code);
}

}  // namespace vox::foldersync
