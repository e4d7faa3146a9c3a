// The origin check of the facade's WebSocket upgrade, shared by the byte
// endpoints: programs send no Origin; browser pages are admitted from
// loopback names, from hosts that are ours, from allowed origins and from
// schemes that are not the web's.
#include <arpa/inet.h>

#include <algorithm>
#include <cctype>

#include "base/log.h"
#include "engine/files/node_runtimes.h"
#include "rerave/server.h"

namespace vox::rerave {

namespace {

struct originParts {
  std::string scheme;
  std::string host;  // with its port, as written
};

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool equalFold(std::string_view a, std::string_view b) { return lower(a) == lower(b); }

// Scheme, then "//" and an authority. A text with control characters or
// blanks does not parse; one with neither scheme nor host parses empty.
std::optional<originParts> parseOrigin(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return std::nullopt;
  }
  originParts p;
  std::string_view rest = text;
  size_t colon = rest.find(':');
  size_t i = 0;
  bool schemeOk = colon != std::string_view::npos && colon > 0 &&
                  std::isalpha(static_cast<unsigned char>(rest[0]));
  for (i = 1; schemeOk && i < colon; ++i) {
    const char c = rest[i];
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      schemeOk = false;
    }
  }
  if (schemeOk) {
    p.scheme = lower(rest.substr(0, colon));
    rest.remove_prefix(colon + 1);
  } else if (colon != std::string_view::npos && colon < rest.find('/')) {
    // A first segment with a colon and no valid scheme: not a URL.
    return std::nullopt;
  }
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      authority.remove_prefix(at + 1);
    }
    p.host = std::string(authority);
  }
  return p;
}

// The host without its port and brackets.
std::string hostName(std::string_view host) {
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    if (close != std::string_view::npos) return std::string(host.substr(1, close - 1));
    return std::string(host);
  }
  size_t colon = host.find(':');
  // More than one colon: a bare IPv6 literal without a port.
  if (colon != std::string_view::npos && host.find(':', colon + 1) == std::string_view::npos) {
    return std::string(host.substr(0, colon));
  }
  return std::string(host);
}

bool isLoopbackName(std::string_view name) {
  for (std::string_view n : {"localhost", "127.0.0.1", "::1", "[::1]"}) {
    if (equalFold(name, n)) return true;
  }
  return false;
}

bool isIPLiteral(const std::string& name) {
  unsigned char buf[16];
  return inet_pton(AF_INET, name.c_str(), buf) == 1 || inet_pton(AF_INET6, name.c_str(), buf) == 1;
}

}  // namespace

bool Server::hostIsOurs(std::string_view host) const {
  const std::string name = hostName(host);
  if (isLoopbackName(name) || isIPLiteral(name)) return true;
  for (const std::string& entry : AllowedOrigins) {
    auto p = parseOrigin(entry);
    if (!p || p->host.empty()) continue;
    if (equalFold(hostName(p->host), name)) return true;
  }
  return false;
}

bool Server::originAllowed(std::string_view origin, std::string_view host) const {
  if (origin.empty()) return true;
  auto p = parseOrigin(origin);
  if (!p || (p->host.empty() && p->scheme.empty())) {
    log::Warn("rerave: рукопожатие с неразбираемым происхождением отклонено",
              {{"origin", origin}});
    return false;
  }
  if (equalFold(p->host, host) && hostIsOurs(host)) return true;
  if (p->scheme != "http" && p->scheme != "https") return true;
  if (isLoopbackName(hostName(p->host))) return true;
  for (const std::string& entry : AllowedOrigins) {
    if (equalFold(origin, entry)) return true;
  }
  log::Warn("rerave: рукопожатие с чужого происхождения отклонено",
            {{"origin", origin}, {"host", host}});
  return false;
}

// ---- Registries of the connections ----

bool Server::goTask(std::function<void()> fn) { return tasks_.Go(std::move(fn)); }

workPool& Server::framePool() {
  std::lock_guard lk(poolsMadeMu_);
  if (!framePool_) {
    // One drain job per connection waits at most.
    framePool_ = std::make_unique<workPool>(workPool::limits{
        .workers = std::max<size_t>(1, Bounds.frameWorkers),
        .spares = 0,
        .queued = std::max<size_t>(1, Bounds.connections)});
  }
  return *framePool_;
}

workPool& Server::commandPool() {
  std::lock_guard lk(poolsMadeMu_);
  if (!commandPool_) {
    // Each connection has at most its running bound posted at once.
    commandPool_ = std::make_unique<workPool>(workPool::limits{
        .workers = std::max<size_t>(1, Bounds.commandWorkers),
        .spares = Bounds.commandSpares,
        .queued = std::max<size_t>(1, Bounds.connections) *
                  static_cast<size_t>(std::max(1, Bounds.runningPerConnection))});
  }
  return *commandPool_;
}

uint64_t Server::newSessionID() { return ++nextSession_; }

void Server::addDeviceReporter() {
  std::lock_guard lk(mu_);
  ++deviceReporters_;
}

void Server::dropDeviceReporter() {
  bool silent = false;
  {
    std::lock_guard lk(mu_);
    if (deviceReporters_ > 0 && --deviceReporters_ == 0) silent = node_ != nullptr;
  }
  if (!silent) return;
  log::Info("служба телефона замолчала: узел забывает экран, питание и сеть и живёт щадяще");
  // Outside mu_: the node pokes its own tasks.
  if (auto node = openNode()) {
    if (engine::nodeFileRuntimes* rt = engine::fileRuntimesOf(*node)) rt->power().ForgetDeviceWord();
  }
}

void Server::noteFront(const liveConn* conn, bool on) {
  std::lock_guard lk(frontMu_);
  frontConn_ = conn;
  front_ = on;
}

void Server::dropFront(const liveConn* conn) {
  std::lock_guard lk(frontMu_);
  if (frontConn_ != conn) return;
  frontConn_ = nullptr;
  front_ = false;
}

bool Server::personFront() const {
  std::lock_guard lk(frontMu_);
  return front_;
}

}  // namespace vox::rerave
