/*
 * Holds the process's list of name servers and opens sockets to them. Use passes its entries
 * through Normalize and swaps the whole list in at once, so a dial under way keeps the list it
 * loaded. dialNamed takes a starting place from a shared counter and hands one address after
 * another to the Dialer until one connects; dialSocket, the default, makes a non-blocking socket
 * and waits for the connect in short steps. The descriptor returned is the caller's to close.
 */
#include "netdns/netdns.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <algorithm>

#include "base/format.h"

namespace vox::netdns {
namespace {

using list = std::vector<std::string>;

// Null until the first Use succeeds, so each reader tests for it.
std::atomic<std::shared_ptr<const list>> current;
std::atomic<uint64_t> dials{0};

std::string_view trim(std::string_view s) {
  auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

bool isIP(std::string_view host) {
  std::string h(host);
  unsigned char buf[16];
  return ::inet_pton(AF_INET, h.c_str(), buf) == 1 || ::inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

// "host:port" or "[host]:port"; false when the text is not of that form.
bool splitHostPort(std::string_view s, std::string_view* host, std::string_view* port) {
  if (!s.empty() && s.front() == '[') {
    size_t close = s.find(']');
    if (close == std::string_view::npos || close + 1 >= s.size() || s[close + 1] != ':') {
      return false;
    }
    *host = s.substr(1, close - 1);
    *port = s.substr(close + 2);
    return host->find_first_of("[]") == std::string_view::npos &&
           port->find_first_of("[]:") == std::string_view::npos;
  }
  size_t colon = s.rfind(':');
  if (colon == std::string_view::npos) return false;
  *host = s.substr(0, colon);
  *port = s.substr(colon + 1);
  // A bare IPv6 address must fail here: 2001:db8::1 splits at its last colon into 2001:db8: and 1,
  // and the colon left in the host refuses it, so Normalize goes on to take it whole.
  return host->find(':') == std::string_view::npos &&
         host->find_first_of("[]") == std::string_view::npos &&
         port->find_first_of("[]") == std::string_view::npos;
}

}  // namespace

Result<std::vector<std::string>> Normalize(const std::vector<std::string>& entries) {
  std::vector<std::string> out;
  for (const std::string& entry : entries) {
    std::string_view e = trim(entry);
    if (e.empty()) continue;
    std::string_view host, port;
    // The split alone would let ns1:53 through.
    if (splitHostPort(e, &host, &port) && isIP(host)) {
      // The port text is the caller's; a bad one fails when dialled.
    } else if (isIP(e)) {
      host = e;
      port = "53";
    } else {
      return Errorf("netdns: %q не адрес сервера имён", entry);
    }
    if (host.find(':') != std::string_view::npos) {
      out.push_back(Sprintf("[%s]:%s", host, port));
    } else {
      out.push_back(Sprintf("%s:%s", host, port));
    }
  }
  if (out.empty()) return Error::New("netdns: список серверов пуст");
  return out;
}

Result<bool> Use(const std::vector<std::string>& entries) {
  auto normal = Normalize(entries);
  if (!normal.ok()) return normal.error();
  auto now = current.load();
  if (now && *now == *normal) return false;
  current.store(std::make_shared<const list>(std::move(*normal)));
  return true;
}

std::vector<std::string> Servers() {
  auto now = current.load();
  return now ? *now : list{};
}

Result<int> dialSocket(const Context& ctx, std::string_view network, const std::string& address,
                       std::chrono::nanoseconds limit) {
  std::string_view host, port;
  if (!splitHostPort(address, &host, &port)) return Errorf("dial %s %s: не адрес", network, address);
  char* end = nullptr;
  std::string portText(port);
  long p = std::strtol(portText.c_str(), &end, 10);
  // For empty text strtol leaves end on the final zero and returns 0, so emptiness needs its own
  // test.
  if (portText.empty() || *end != '\0' || p < 0 || p > 65535) {
    return Errorf("dial %s %s: неизвестный порт", network, address);
  }
  sockaddr_storage sa{};
  socklen_t len = 0;
  std::string h(host);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&sa);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&sa);
  if (::inet_pton(AF_INET, h.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(p));
    len = sizeof *v4;
  } else if (::inet_pton(AF_INET6, h.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(p));
    len = sizeof *v6;
  } else {
    return Errorf("dial %s %s: не адрес IP", network, address);
  }
  int type = network == "udp" ? SOCK_DGRAM : SOCK_STREAM;
  // Non-blocking, so that connect returns at once and the loop below can watch ctx; the caller
  // gets the socket in that mode too.
  int fd = ::socket(sa.ss_family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Errorf("dial %s %s: %s", network, address, std::strerror(errno));
  // UDP ends here as a rule: connecting sends nothing and only fixes the peer.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), len) == 0) return fd;
  if (errno != EINPROGRESS) {
    // close may overwrite errno, so it is kept first.
    int e = errno;
    ::close(fd);
    return Errorf("dial %s %s: %s", network, address, std::strerror(e));
  }
  // Wait in short steps so that a cancelled lookup stops dialling soon.
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (ctx.Done()) {
      ::close(fd);
      return Errorf("dial %s %s: %v", network, address, ctx.Err());
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::close(fd);
      return Errorf("dial %s %s: время ожидания вышло", network, address);
    }
    pollfd pfd{fd, POLLOUT, 0};
    int r = ::poll(&pfd, 1, static_cast<int>(std::min<int64_t>(left.count(), 100)));
    if (r < 0 && errno != EINTR) break;
    if (r > 0) break;
  }
  int soErr = 0;
  socklen_t soLen = sizeof soErr;
  // Writable only means that the connect is over; SO_ERROR tells whether it worked.
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &soLen) != 0) soErr = errno;
  if (soErr != 0) {
    ::close(fd);
    return Errorf("dial %s %s: %s", network, address, std::strerror(soErr));
  }
  return fd;
}

Result<int> dialNamed(const Context& ctx, std::string_view network,
                      const std::string& /*proposed*/, const Dialer& dial) {
  auto servers = current.load();
  if (!servers || servers->empty()) return Error::New("netdns: серверов имён никто не назвал");
  size_t n = servers->size();
  // With three servers and a count of 4, k is 1 and the order is 1, 2, 0.
  size_t k = static_cast<size_t>(dials.fetch_add(1) % n);
  Error last;
  for (size_t i = 0; i < n; ++i) {
    auto conn = dial(ctx, network, (*servers)[(k + i) % n], kDialLimit);
    // For UDP this says nothing about the server being alive; a silent one shows up as a timeout
    // in query, whose next try dials one further.
    if (conn.ok()) return conn;
    last = conn.error();
  }
  return Errorf("netdns: ни один сервер имён не ответил: %w", last);
}

}  // namespace vox::netdns
