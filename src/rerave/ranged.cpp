/*
 * Answers a content request from a seekable stream, whole or in part. serveContent settles the
 * time conditions first, then the content type, then the ranges, and only then sends the head and
 * has copyBytes move the body, because headers and length must be final before writeHead. The
 * helpers turn header text into numbers, dates and ranges and report unreadable text as no value;
 * an unreadable Range, If-Modified-Since or If-Unmodified-Since then counts as absent.
 */
#include "rerave/ranged.h"

#include <strings.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <vector>

#include "base/encoding.h"
#include "base/format.h"
#include "crypto/primitives.h"

namespace vox::rerave {

namespace {

// Bounds the buffer of a copy, whatever the size of the content.
constexpr size_t kCopyChunk = 64 * 1024;

// A zero-based offset and a byte count, not the inclusive end the header uses: "10-14" becomes
// {10, 5}.
struct byteRange {
  int64_t start, length;
};

// The result points into the caller's text and lives only as long as that does.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Ranges of a "Range" value against a size. nullopt: malformed (ignored as
// no range); an empty list: nothing satisfiable.
std::optional<std::vector<byteRange>> parseRanges(std::string_view v, int64_t size) {
  constexpr std::string_view kPrefix = "bytes=";
  // The unit is matched exactly, case included; another unit makes the header count as absent.
  if (v.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  v.remove_prefix(kPrefix.size());
  std::vector<byteRange> out;
  while (true) {
    size_t comma = v.find(',');
    std::string_view part = trim(v.substr(0, comma));
    // Empty list items are skipped, so "0-1,,5-6" gives two ranges.
    if (!part.empty()) {
      size_t dash = part.find('-');
      if (dash == std::string_view::npos) return std::nullopt;
      std::string_view a = trim(part.substr(0, dash)), b = trim(part.substr(dash + 1));
      byteRange r{};
      // The suffix form asks for the last n bytes. Of 100 bytes, "-30" gives {70, 30}, and "-500"
      // is cut to 100 and gives the whole.
      if (a.empty()) {
        int64_t n;
        if (!parseDecimal(b, &n)) return std::nullopt;
        // A zero-length suffix overlaps nothing.
        if (n > 0) {
          n = std::min(n, size);
          r = {size - n, n};
          out.push_back(r);
        }
      } else {
        int64_t s, e;
        if (!parseDecimal(a, &s)) return std::nullopt;
        if (s >= size) {
          // Starts past the end: overlaps nothing.
        } else if (b.empty()) {
          out.push_back({s, size - s});
        } else {
          // The end is compared with the start before it is cut to the content. For "90-200" of
          // 100 bytes, e becomes 99 and the range {90, 10}; since s is below size here, the length
          // is at least 1.
          if (!parseDecimal(b, &e) || e < s) return std::nullopt;
          e = std::min(e, size - 1);
          out.push_back({s, e - s + 1});
        }
      }
    }
    if (comma == std::string_view::npos) break;
    v.remove_prefix(comma + 1);
  }
  return out;
}

// The second number is the last byte sent, hence the minus one: start 10, length 5 of 100 gives
// "bytes 10-14/100".
std::string contentRange(int64_t start, int64_t length, int64_t size) {
  return Sprintf("bytes %d-%d/%d", start, start + length - 1, size);
}

}  // namespace

bool parseDecimal(std::string_view s, int64_t* out) {
  // Nineteen digits can't overflow the unsigned sum, so one check against INT64_MAX after the loop
  // is enough. On failure *out is left untouched.
  if (s.empty() || s.size() > 19) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > static_cast<uint64_t>(INT64_MAX)) return false;
  *out = static_cast<int64_t>(v);
  return true;
}

// Works in UTC, as the literal GMT requires. The day and month names come from strftime and so
// follow the process locale.
std::string httpDate(const Time& t) {
  time_t secs = static_cast<time_t>(t.Unix());
  struct tm tm {};
  gmtime_r(&secs, &tm);
  char buf[64];
  size_t n = strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

// Accepts only the form httpDate writes, with nothing but blanks around it. An empty header gives
// nullopt, so callers need no separate check for absence.
std::optional<Time> parseHTTPDate(std::string_view text) {
  std::string s(trim(text));
  struct tm tm {};
  const char* end = strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (end == nullptr || *end != '\0') return std::nullopt;
  return Time::FromUnixNano(static_cast<int64_t>(timegm(&tm)) * 1000000000);
}

// Only the last path element counts, so a dot in a directory name is no extension. The last dot
// decides and case is ignored: "a/b.tar.PNG" is looked up as ".png".
std::string typeByExtension(std::string_view name) {
  size_t slash = name.rfind('/');
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string ext(name.substr(dot));
  for (auto& c : ext) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  static const std::array<std::pair<std::string_view, std::string_view>, 22> kTypes{{
      {".html", "text/html; charset=utf-8"},  {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},    {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},          {".txt", "text/plain; charset=utf-8"},
      {".svg", "image/svg+xml"},              {".png", "image/png"},
      {".jpg", "image/jpeg"},                 {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},                  {".webp", "image/webp"},
      {".ico", "image/x-icon"},               {".wasm", "application/wasm"},
      {".mp4", "video/mp4"},                  {".webm", "video/webm"},
      {".mp3", "audio/mpeg"},                 {".ogg", "audio/ogg"},
      {".pdf", "application/pdf"},            {".woff2", "font/woff2"},
      {".xml", "text/xml; charset=utf-8"},
  }};
  for (const auto& [e, t] : kTypes) {
    if (ext == e) return std::string(t);
  }
  return {};
}

// Signatures are tried first and the text test last, because a signature such as "%PDF-" would
// also pass as text.
std::string sniffType(std::string_view head) {
  auto starts = [&](std::string_view p) { return head.substr(0, p.size()) == p; };
  if (starts("\x89PNG\r\n\x1a\n")) return "image/png";
  if (starts("\xff\xd8\xff")) return "image/jpeg";
  if (starts("GIF87a") || starts("GIF89a")) return "image/gif";
  if (starts("%PDF-")) return "application/pdf";
  if (starts("\x1a\x45\xdf\xa3")) return "video/webm";
  // The marker follows a four-byte box size, so it is looked for at offset 4.
  if (head.size() >= 12 && head.substr(4, 4) == "ftyp") return "video/mp4";
  if (starts("OggS")) return "application/ogg";
  if (starts("ID3")) return "audio/mpeg";
  if (starts("RIFF") && head.size() >= 12 && head.substr(8, 4) == "WEBP") return "image/webp";
  std::string_view t = trim(head);
  if (strncasecmp(t.data(), "<!doctype html", std::min<size_t>(t.size(), 14)) == 0 &&
      t.size() >= 14) {
    return "text/html; charset=utf-8";
  }
  if (t.size() >= 5 && strncasecmp(t.data(), "<html", 5) == 0) return "text/html; charset=utf-8";
  bool text = true;
  // One control byte outside this short list makes the content binary. Bytes from 0x80 up pass, so
  // UTF-8 counts as text, and so does an empty head.
  for (unsigned char c : head) {
    if (c < 0x20 && c != '\n' && c != '\r' && c != '\t' && c != '\f' && c != 0x1b) {
      text = false;
      break;
    }
  }
  return text ? "text/plain; charset=utf-8" : "application/octet-stream";
}

std::pair<int64_t, Error> copyBytes(fileStream& in, httpResponse& w, int64_t n) {
  std::vector<char> buf(kCopyChunk);
  int64_t sent = 0;
  while (sent < n) {
    // Never asks for more than is left, so a range stops at its end even when the stream goes on.
    size_t want = static_cast<size_t>(std::min<int64_t>(n - sent, kCopyChunk));
    auto got = in.read(buf.data(), want);
    if (!got.ok()) return {sent, got.error()};
    // The stream ended before n bytes. Without this check the loop would never finish.
    if (*got == 0) return {sent, Errorf("неожиданный конец")};
    // The count returned leaves out the chunk whose write failed.
    if (Error e = w.write(std::string_view(buf.data(), *got))) return {sent, e};
    sent += static_cast<int64_t>(*got);
  }
  return {sent, {}};
}

void serveContent(httpRequest& r, httpResponse& w, std::string_view name,
                  std::optional<Time> modTime, int64_t size, fileStream& content) {
  // Modification times compare in whole seconds, as the dates carry them.
  auto secs = [](const Time& t) { return t.Unix(); };
  // A time at or before the epoch counts as unknown: these conditions are skipped and no
  // Last-Modified is sent.
  if (modTime && modTime->unix_nano > 0) {
    // Tested before If-Modified-Since, so a 412 wins when both headers are present.
    if (auto t = parseHTTPDate(r.header("If-Unmodified-Since"))) {
      if (secs(*modTime) > secs(*t)) {
        (void)w.writeHead(412, 0);
        return;
      }
    }
    if (r.method == "GET" || r.method == "HEAD") {
      if (auto t = parseHTTPDate(r.header("If-Modified-Since"))) {
        // Equal seconds mean unchanged: content modified at 10.9 s still matches a date of 10 s.
        if (secs(*modTime) <= secs(*t)) {
          w.setHeader("Last-Modified", httpDate(*modTime));
          (void)w.writeHead(304, std::nullopt);
          return;
        }
      }
    }
    w.setHeader("Last-Modified", httpDate(*modTime));
  }
  // A type the caller has already set is kept.
  if (w.header("Content-Type").empty()) {
    std::string type = typeByExtension(name);
    if (type.empty()) {
      char head[512];
      auto got = content.read(head, std::min<int64_t>(sizeof head, size));
      if (!got.ok()) return writeError(w, 500, "чтение: " + got.error().text());
      type = sniffType(std::string_view(head, *got));
      // Sniffing moved the stream, so it goes back to the start.
      if (Error e = content.seek(0)) return writeError(w, 500, "чтение: " + e.text());
    }
    w.setHeader("Content-Type", type);
  }
  w.setHeader("Accept-Ranges", "bytes");

  std::string rangeHeader = r.header("Range");
  if (!rangeHeader.empty()) {
    std::string ifRange = r.header("If-Range");
    if (!ifRange.empty()) {
      auto t = parseHTTPDate(ifRange);
      // The range holds only if the content is still the one the client has. An entity tag doesn't
      // parse as a date, so it also leads to the whole content.
      if (!t || !modTime || secs(*modTime) != secs(*t)) rangeHeader.clear();
    }
  }
  std::vector<byteRange> ranges;
  if (!rangeHeader.empty()) {
    auto parsed = parseRanges(rangeHeader, size);
    if (parsed) {
      // The header was well formed but no range overlaps the content; the 416 tells the client the
      // real size.
      if (parsed->empty()) {
        w.setHeader("Content-Range", Sprintf("bytes */%d", size));
        return writeError(w, 416, "диапазон за концом содержимого");
      }
      // With size 100, "0-79,50-99" asks for 80 + 50 = 130 bytes, so ranges stays empty and the
      // answer is a plain 200.
      int64_t sum = 0;
      for (auto& br : *parsed) sum += br.length;
      // Ranges asking for more than the whole are served as the whole.
      if (sum <= size) ranges = std::move(*parsed);
    }
  }
  bool head = r.method == "HEAD";
  // A copy that falls short closes the connection: the client sees the cut.
  auto fail = [&](const Error& e) {
    if (e) w.abort();
  };
  if (ranges.empty()) {
    // HEAD gets the same head as GET, length included, but no body.
    if (w.writeHead(200, static_cast<uint64_t>(size)) || head) return;
    if (content.seek(0)) return w.abort();
    return fail(copyBytes(content, w, size).second);
  }
  if (ranges.size() == 1) {
    const auto& br = ranges[0];
    w.setHeader("Content-Range", contentRange(br.start, br.length, size));
    if (w.writeHead(206, static_cast<uint64_t>(br.length)) || head) return;
    if (content.seek(br.start)) return w.abort();
    return fail(copyBytes(content, w, br.length).second);
  }
  auto rnd = crypto::RandomBytes(15);
  std::string boundary = rnd.ok() ? HexEncode(*rnd) : std::string("vox-byteranges");
  // Taken before the header is replaced by the multipart type below, since the parts carry the
  // original one.
  std::string type = w.header("Content-Type");
  std::vector<std::string> heads;
  // The length must be announced before the body, so the part heads are built and counted first
  // and sent later unchanged.
  uint64_t total = 0;
  for (const auto& br : ranges) {
    std::string h = Sprintf("\r\n--%s\r\nContent-Range: %s\r\nContent-Type: %s\r\n\r\n",
                            boundary, contentRange(br.start, br.length, size), type);
    total += h.size() + static_cast<uint64_t>(br.length);
    heads.push_back(std::move(h));
  }
  std::string tail = Sprintf("\r\n--%s--\r\n", boundary);
  total += tail.size();
  w.setHeader("Content-Type", "multipart/byteranges; boundary=" + boundary);
  if (w.writeHead(206, total) || head) return;
  for (size_t i = 0; i < ranges.size(); ++i) {
    if (w.write(heads[i])) return;
    // Ranges go out in the order asked for, which may run backwards, so each part seeks to its own
    // start.
    if (content.seek(ranges[i].start)) return w.abort();
    if (Error err = copyBytes(content, w, ranges[i].length).second) return fail(err);
  }
  (void)w.write(tail);
}

}  // namespace vox::rerave
