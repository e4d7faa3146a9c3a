/*
 * Builds the HTTP handler through which a node serves its web page and the endpoints that page
 * talks to. A request is matched against the facade, the byte transfer prefixes and the generated
 * config script, and what is left goes to the page tree. A path there is cleaned, checked by
 * locate, and then answered as a file, a directory listing, a redirect or the index page. The
 * handler's options are shared and constant, so requests change no state here.
 */
#include "webui/webui.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "rerave/ranged.h"

namespace vox::webui {

using rerave::httpRequest;
using rerave::httpResponse;

namespace {

constexpr std::string_view kMissingPage =
    "в этой сборке узла страниц нет: это демон, фасад rerave/1 на /rerave\n";

void missingPage(httpResponse& w) {
  rerave::writeWhole(w, 404, "text/plain; charset=utf-8", kMissingPage);
}

// Owns the descriptor it is given and closes it on destruction, so nobody else may close it.
class fdStream : public rerave::fileStream {
 public:
  explicit fdStream(int fd) : fd_(fd) {}
  ~fdStream() override { ::close(fd_); }
  Result<size_t> read(char* buf, size_t n) override {
    for (;;) {
      ssize_t got = ::read(fd_, buf, n);
      if (got >= 0) return static_cast<size_t>(got);
      // A signal can interrupt read before any byte arrives; that case is retried, while other
      // errors end the read. A result of 0 means end of file.
      if (errno != EINTR) return Errorf("чтение: %s", std::string(strerror(errno)));
    }
  }
  Error seek(int64_t offset) override {
    if (::lseek(fd_, offset, SEEK_SET) < 0) return Errorf("место: %s", std::string(strerror(errno)));
    return {};
  }

 private:
  int fd_;
};

bool hasSuffix(std::string_view s, std::string_view suffix) {
  // The size test must come first, since the unsigned subtraction would wrap for a string shorter
  // than the suffix.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Returns what follows the last slash: "a/b" gives "b", "b" stays "b", and "a/" gives an empty
// string.
std::string lastElement(std::string_view path) {
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

void redirect(httpResponse& w, const std::string& to) {
  w.setHeader("Location", to);
  rerave::writeWhole(w, 301, "text/html; charset=utf-8",
                     "<a href=\"" + to + "\">Moved Permanently</a>.\n");
}

std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string urlEscapePath(std::string_view s) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  // Bytes are taken as unsigned because isalnum is undefined for negative values and the shift
  // must index kHex within 0 to 15. A space, 0x20, becomes "%20". Slashes stay as they are, so a
  // directory link keeps its trailing one.
  for (unsigned char c : s) {
    if (isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

void serveFile(httpRequest& r, httpResponse& w, const std::string& full, const std::string& name) {
  int fd = ::open(full.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return rerave::writeError(w, 404, "404 page not found");
  // The stream takes the descriptor before the checks below, so the early return closes it too.
  fdStream s(fd);
  struct stat st {};
  // Opening a directory read-only succeeds, so the type has to be checked on the open descriptor.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    return rerave::writeError(w, 404, "404 page not found");
  }
  // Seconds and nanoseconds are joined into one count: 2 s and 5 ns give 2000000005. The cast
  // makes the multiplication 64-bit.
  Time mod = Time::FromUnixNano(static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 +
                                st.st_mtim.tv_nsec);
  rerave::serveContent(r, w, name, mod, st.st_size, s);
}

void listDir(httpRequest& r, httpResponse& w, const std::string& full) {
  DIR* d = ::opendir(full.c_str());
  if (d == nullptr) return rerave::writeError(w, 500, "Error reading directory");
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    struct stat st {};
    // The slash is added before sorting and so takes part in the order: "a.txt" comes before "a/",
    // as '.' sorts below '/'. An entry whose stat fails is listed without a slash.
    if (::stat((full + "/" + n).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) n += "/";
    names.push_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  std::string body = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (const auto& n : names) {
    body += "<a href=\"" + htmlEscape(urlEscapePath(n)) + "\">" + htmlEscape(n) + "</a>\n";
  }
  body += "</pre>\n";
  // HEAD gets the same status, type and length as GET would, but no body.
  if (r.method == "HEAD") {
    w.setHeader("Content-Type", "text/html; charset=utf-8");
    (void)w.writeHead(200, body.size());
    return;
  }
  rerave::writeWhole(w, 200, "text/html; charset=utf-8", body);
}

// The static file server over the page tree, for a clean name that exists.
void serveStatic(httpRequest& r, httpResponse& w, const pageTree& tree, const std::string& name,
                 const std::string& full) {
  // Slash decisions use the path as requested, because a name that passed locate can't end in a
  // slash.
  const std::string& asked = r.path;
  if (hasSuffix(asked, "/index.html")) return redirect(w, "./");
  struct stat st {};
  if (::stat(full.c_str(), &st) != 0) return rerave::writeError(w, 404, "404 page not found");
  if (S_ISDIR(st.st_mode)) {
    // Without the trailing slash a browser would resolve the directory's relative links against
    // its parent. "/docs" is sent to "docs/", which leads to "/docs/".
    if (!hasSuffix(asked, "/")) return redirect(w, lastElement(asked) + "/");
    if (auto index = tree.locate(name.empty() ? "index.html" : name + "/index.html")) {
      return serveFile(r, w, *index, "index.html");
    }
    return listDir(r, w, full);
  }
  // A file asked for with a trailing slash is sent back one level: "/a/b.js/" gets "../b.js",
  // which resolves to "/a/b.js".
  if (hasSuffix(asked, "/")) return redirect(w, "../" + lastElement(name));
  serveFile(r, w, full, name);
}

void indexPage(httpResponse& w, const pageTree& tree) {
  auto full = tree.locate("index.html");
  if (!full) return missingPage(w);
  std::ifstream in(*full, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  // A failed open sets failbit without eofbit, so an unreadable index ends in the 404 page.
  if (!in.good() && !in.eof()) return missingPage(w);
  w.setHeader("Cache-Control", "no-cache");
  rerave::writeWhole(w, 200, "text/html; charset=utf-8", ss.str());
}

bool iequals(std::string_view a, std::string_view b) {
  // Comparing sizes first keeps std::equal from reading past the end of b.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return tolower(static_cast<unsigned char>(x)) == tolower(static_cast<unsigned char>(y));
         });
}

void serveConfig(httpRequest& r, httpResponse& w, const Options& o) {
  // A proxy may end TLS in front of the node, so the forwarded header also selects wss, in any
  // letter case.
  std::string scheme = r.tls || iequals(r.header("X-Forwarded-Proto"), "https") ? "wss" : "ws";
  auto body = configScript(o, scheme + "://" + r.header("Host") + "/rerave");
  if (!body.ok()) return rerave::writeError(w, 500, body.error().text());
  // The body depends on this request's host and scheme, so a stored copy could point a page at the
  // wrong address.
  w.setHeader("Cache-Control", "no-store");
  rerave::writeWhole(w, 200, "application/javascript; charset=utf-8", *body);
}

}  // namespace

// Turns a relative, slash-separated name into a full path under the root, or nothing if it is
// malformed or stat fails. Each element is checked, so "a//b", "a/" and "a/../b" are refused. A
// NUL is refused because c_str() would cut the path there.
std::optional<std::string> pageTree::locate(std::string_view name) const {
  if (name.empty() || name.front() == '/') return std::nullopt;
  std::string_view rest = name;
  while (true) {
    size_t slash = rest.find('/');
    std::string_view el = rest.substr(0, slash);
    if (el.empty() || el == "." || el == ".." || el.find('\0') != std::string_view::npos) {
      return std::nullopt;
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  std::string full = root_ + "/" + std::string(name);
  struct stat st {};
  if (::stat(full.c_str(), &st) != 0) return std::nullopt;
  return full;
}

// Values pass through json::Marshal before entering the script, so quotes in a key or slug stay
// inside their string literals. The slug also serves as the pool's name.
Result<std::string> configScript(const Options& o, const std::string& facadeURL) {
  json::Value pool = json::Value::MakeObject();
  pool.Set("key", json::Value(o.PoolKey));
  pool.Set("name", json::Value(o.PoolSlug));
  pool.Set("serverUrl", json::Value(o.Relay));
  pool.Set("slug", json::Value(o.PoolSlug));
  json::Value cfg = json::Value::MakeObject();
  cfg.Set("buddyLobby", json::Value(nullptr));
  cfg.Set("defaultPool", std::move(pool));
  cfg.Set("defaultServerUrl", json::Value(o.Relay));
  auto cfgText = json::Marshal(cfg);
  if (!cfgText.ok()) return Errorf("webui: конфиг не собрался");
  json::Value endpoint = json::Value::MakeObject();
  endpoint.Set("url", json::Value(facadeURL));
  auto endpointText = json::Marshal(endpoint);
  if (!endpointText.ok()) return Errorf("webui: адрес фасада не собрался");
  return Sprintf(
      "// Конфиг отдан узлом, который отдал и эту страницу (docs/108-node-as-desktop-client.md).\n"
      "window.__VOX_CONFIG__ = %s;\n"
      "// Мост до фасада: за договором стоит узел, а не местная реализация.\n"
      "window.voxNode = { endpoint: function () { return Promise.resolve(%s); } };\n",
      *cfgText, *endpointText);
}

Result<rerave::httpHandler> Handler(Options opts) {
  if (!opts.Facade) return Errorf("webui: обвязка без фасада — странице некуда подключаться");
  // The lambda holds a shared pointer, which keeps the options alive as long as the handler
  // exists.
  auto o = std::make_shared<const Options>(std::move(opts));
  return rerave::httpHandler([o](httpRequest& r, httpResponse& w) {
    const std::string& path = r.path;
    // Only the exact path matches; "/rerave/x" falls through to the page tree.
    if (path == "/rerave") return o->Facade(r, w);
    if (path.compare(0, 6, "/file/") == 0) {
      if (!o->Files) return rerave::writeError(w, 404, "отдача байтов в этой сборке не поднята");
      return o->Files(r, w);
    }
    if (path.compare(0, 8, "/upload/") == 0) {
      if (!o->Uploads) return rerave::writeError(w, 404, "приём байтов в этой сборке не поднят");
      return o->Uploads(r, w);
    }
    // Tested before Assets, so the config script is served even when there are no pages.
    if (path == "/config.js") return serveConfig(r, w, *o);
    if (!o->Assets) return missingPage(w);
    std::string name = rerave::cleanPath("/" + path).substr(1);
    if (name.empty() || name == ".") return indexPage(w, *o->Assets);
    if (auto full = o->Assets->locate(name)) return serveStatic(r, w, *o->Assets, name, *full);
    // A missing name with a dot in its last element counts as a file and gets 404, so a lost
    // "app.js" isn't answered with HTML. Others, such as "/room/abc", get the index page, which
    // lets the page handle its own routes.
    if (lastElement(name).find('.') != std::string::npos) {
      return rerave::writeError(w, 404, "404 page not found");
    }
    indexPage(w, *o->Assets);
  });
}

}  // namespace vox::webui
