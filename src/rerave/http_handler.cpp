/*
 * Helpers for plain HTTP handlers: lookups in a request's headers and query, whole answers, path
 * cleaning, escape decoding and token comparison. The query is split while still escaped and each
 * piece then goes through percentDecode, so an escaped "&" or "=" stays inside its value. Error
 * answers pass through writeWhole, which sends the head before the body.
 */
#include "rerave/http_handler.h"

#include <strings.h>

#include <vector>

namespace vox::rerave {

std::string httpRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    // Sizes are compared first because the views carry no terminator for strncasecmp to stop at;
    // the first match wins.
    if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
  }
  return {};
}

std::string httpRequest::queryParam(std::string_view name) const {
  std::string_view q = query;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view{} : q.substr(amp + 1);
    size_t eq = pair.find('=');
    std::string key, value;
    if (!percentDecode(pair.substr(0, eq), &key, true)) continue;
    // The first matching key ends the search, even with a bad or missing value: "a=%zz&a=1" gives
    // "" for "a".
    if (key != name) continue;
    if (eq != std::string_view::npos && percentDecode(pair.substr(eq + 1), &value, true)) {
      return value;
    }
    return {};
  }
  return {};
}

void writeWhole(httpResponse& w, int status, std::string_view contentType,
                std::string_view body) {
  w.setHeader("Content-Type", contentType);
  if (w.writeHead(status, body.size())) return;
  (void)w.write(body);
}

void writeError(httpResponse& w, int status, std::string_view msg) {
  std::string body(msg);
  // Added before writeWhole takes the size, so the declared length counts it.
  body += '\n';
  w.setHeader("X-Content-Type-Options", "nosniff");
  writeWhole(w, status, "text/plain; charset=utf-8", body);
}

void refuseNotUpgrade(httpRequest&, httpResponse& w) {
  writeError(w, 400, "нужно рукопожатие WebSocket");
}

std::string cleanPath(std::string_view path) {
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    size_t slash = path.find('/');
    std::string_view seg = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash + 1);
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // With nothing left to pop, ".." is dropped: "/a/../../c" gives "/c".
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(seg);
  }
  std::string out;
  for (auto seg : parts) {
    out += '/';
    out += seg;
  }
  return out.empty() ? "/" : out;
}

namespace {
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

bool percentDecode(std::string_view in, std::string* out, bool plusIsSpace) {
  out->clear();
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '%') {
      // Both digits must lie inside the input: "%4" fails, while "%41" gives 4 * 16 + 1 = 65, "A".
      // After a failure out keeps what was decoded so far.
      if (i + 2 >= in.size()) return false;
      int hi = hexValue(in[i + 1]), lo = hexValue(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out->push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out->push_back(' ');
    } else {
      out->push_back(c);
    }
  }
  return true;
}

bool sameToken(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    // Differences gather without an early exit, so the loop runs equally long wherever the texts
    // differ.
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

}  // namespace vox::rerave
