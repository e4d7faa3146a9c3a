// Our own DNS client: A and AAAA queries over UDP to the named servers,
// again over TCP when an answer comes truncated. A name keeps the answers
// of one query when the other fails.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <random>

#include "base/format.h"
#include "httpclient/httpclient.h"
#include "netdns/netdns.h"

namespace vox::netdns {
namespace {

constexpr uint16_t kTypeA = 1;
constexpr uint16_t kTypeAAAA = 28;
// One exchange's wait, counted from after the send; dialling has its own limit, and the TCP repeat
// starts a fresh wait.
constexpr auto kQueryWait = std::chrono::seconds(2);
constexpr int kTries = 2;

void put16(std::string& b, uint16_t v) {
  b.push_back(static_cast<char>(v >> 8));
  b.push_back(static_cast<char>(v & 0xff));
}

// The casts keep bytes from 0x80 up from sign-extending into the high half. The caller must know
// that at + 1 lies inside b.
uint16_t get16(std::string_view b, size_t at) {
  return static_cast<uint16_t>((static_cast<uint8_t>(b[at]) << 8) | static_cast<uint8_t>(b[at + 1]));
}

// Writes a 12-byte header, the name as labels with a length byte each, then type and class:
// relay.test becomes 5 relay 4 test 0, so the query takes 12 + 12 + 4 = 28 bytes. sameQuestion
// relies on the question coming last.
Result<std::string> buildQuery(uint16_t id, const std::string& host, uint16_t type) {
  std::string q;
  put16(q, id);
  put16(q, 0x0100);  // recursion desired
  put16(q, 1);
  put16(q, 0);
  put16(q, 0);
  put16(q, 0);
  std::string_view name = host;
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  // 253 characters make the 255 bytes a wire name may have, with the first length byte and the
  // final zero added.
  if (name.empty() || name.size() > 253) return Errorf("lookup %s: имя не годится", host);
  while (!name.empty()) {
    size_t dot = name.find('.');
    std::string_view label = name.substr(0, dot);
    // 64 and up would reach into the top two bits, which mark a pointer; a zero length would end
    // the name early, so a..b is refused.
    if (label.empty() || label.size() > 63) return Errorf("lookup %s: имя не годится", host);
    q.push_back(static_cast<char>(label.size()));
    q.append(label);
    if (dot == std::string_view::npos) break;
    name.remove_prefix(dot + 1);
  }
  q.push_back('\0');
  put16(q, type);
  put16(q, 1);  // IN
  return q;
}

// Steps over a possibly compressed name; false when it runs off the end.
bool skipName(std::string_view b, size_t* at) {
  while (*at < b.size()) {
    uint8_t len = static_cast<uint8_t>(b[*at]);
    if (len == 0) {
      *at += 1;
      return true;
    }
    // A pointer takes two bytes and ends the name; it is not followed, so pointers in a circle
    // cannot hold the parser.
    if ((len & 0xc0) == 0xc0) {
      *at += 2;
      return *at <= b.size();
    }
    *at += 1 + len;
  }
  return false;
}

struct reply {
  bool truncated = false;
  std::vector<std::string> addrs;
};

// The reply's one question is the query's, the name's letters in any case:
// an id alone is only 16 bits, and an answer about another name must not
// pass for ours.
bool sameQuestion(std::string_view b, std::string_view query) {
  if (query.size() < 12 || b.size() < query.size() || get16(b, 4) != 1) return false;
  // Covers name, type and class. Label lengths stop at 63, below the capital letters at 65, so
  // lowercasing leaves them, and the types asked here, as they are.
  for (size_t i = 12; i < query.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(b[i])) !=
        std::tolower(static_cast<unsigned char>(query[i]))) {
      return false;
    }
  }
  return true;
}

Result<reply> parseReply(std::string_view b, std::string_view query, uint16_t id, uint16_t type,
                         const std::string& host) {
  if (b.size() < 12 || get16(b, 0) != id || !(b[2] & 0x80) || !sameQuestion(b, query)) {
    return Errorf("lookup %s: ответ сервера имён не разобран", host);
  }
  reply out;
  out.truncated = (b[2] & 0x02) != 0;
  int rcode = b[3] & 0x0f;
  // Comes before the rcode and the records, because a truncated reply only tells query to ask
  // again over TCP.
  if (out.truncated) return out;
  if (rcode == 3) return Errorf("lookup %s: no such host", host);
  if (rcode != 0) return Errorf("lookup %s: сервер имён отказал (код %d)", host, rcode);
  uint16_t qd = get16(b, 4), an = get16(b, 6);
  size_t at = 12;
  for (uint16_t i = 0; i < qd; ++i) {
    if (!skipName(b, &at) || at + 4 > b.size()) {
      return Errorf("lookup %s: ответ сервера имён не разобран", host);
    }
    at += 4;
  }
  for (uint16_t i = 0; i < an; ++i) {
    // After the owner's name come type, class, TTL and length, 2 + 2 + 4 + 2 = 10 bytes; the
    // length sits at offset 8.
    if (!skipName(b, &at) || at + 10 > b.size()) {
      return Errorf("lookup %s: ответ сервера имён не разобран", host);
    }
    uint16_t rtype = get16(b, at);
    uint16_t rlen = get16(b, at + 8);
    at += 10;
    if (at + rlen > b.size()) return Errorf("lookup %s: ответ сервера имён не разобран", host);
    char text[INET6_ADDRSTRLEN] = {};
    // inet_ntop reads 4 or 16 bytes whatever rlen says, so a record of another length is passed
    // over, as is a CNAME ahead of the address.
    if (rtype == type && type == kTypeA && rlen == 4) {
      ::inet_ntop(AF_INET, b.data() + at, text, sizeof text);
      out.addrs.emplace_back(text);
    } else if (rtype == type && type == kTypeAAAA && rlen == 16) {
      ::inet_ntop(AF_INET6, b.data() + at, text, sizeof text);
      out.addrs.emplace_back(text);
    }
    at += rlen;
  }
  return out;
}

// Waits until fd is readable within the query's wait or ctx's end.
Error waitReadable(const Context& ctx, int fd, std::chrono::steady_clock::time_point until) {
  for (;;) {
    if (ctx.Done()) return ctx.Err();
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Error::New("время ожидания вышло");
    pollfd pfd{fd, POLLIN, 0};
    // Slices of at most 100 ms let a cancelled ctx be noticed soon; an empty or interrupted slice
    // goes round again.
    int r = ::poll(&pfd, 1, static_cast<int>(std::min<int64_t>(left.count(), 100)));
    if (r > 0) return {};
    if (r < 0 && errno != EINTR) return Errorf("poll: %s", std::strerror(errno));
  }
}

// The socket is connected, so only the dialled server's datagrams arrive. One with another id is
// dropped, and the wait goes on to the same deadline.
Result<std::string> exchangeUDP(const Context& ctx, const std::string& query) {
  auto fd = dialNamed(ctx, "udp", "");
  if (!fd.ok()) return fd.error();
  struct closer {
    int fd;
    ~closer() { ::close(fd); }
  } c{*fd};
  if (::send(*fd, query.data(), query.size(), 0) < 0) {
    return Errorf("send: %s", std::strerror(errno));
  }
  auto until = std::chrono::steady_clock::now() + kQueryWait;
  for (;;) {
    if (Error err = waitReadable(ctx, *fd, until)) return err;
    char buf[1500];
    ssize_t n = ::recv(*fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Errorf("recv: %s", std::strerror(errno));
    if (n >= 2 && std::string_view(buf, 2) == std::string_view(query.data(), 2)) {
      return std::string(buf, static_cast<size_t>(n));
    }
  }
}

// TCP may hand the bytes over in pieces; all pieces share one deadline, and an n of zero succeeds
// without reading.
Error readFull(const Context& ctx, int fd, char* out, size_t n,
               std::chrono::steady_clock::time_point until) {
  size_t got = 0;
  while (got < n) {
    if (Error err = waitReadable(ctx, fd, until)) return err;
    ssize_t r = ::recv(fd, out + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return Error::New("соединение с сервером имён закрыто");
    got += static_cast<size_t>(r);
  }
  return {};
}

Result<std::string> exchangeTCP(const Context& ctx, const std::string& query) {
  auto fd = dialNamed(ctx, "tcp", "");
  if (!fd.ok()) return fd.error();
  struct closer {
    int fd;
    ~closer() { ::close(fd); }
  } c{*fd};
  std::string framed;
  // DNS over TCP puts a two-byte length before each message: a query of 28 bytes goes out as 00 1c
  // and then its bytes.
  put16(framed, static_cast<uint16_t>(query.size()));
  framed += query;
  if (::send(*fd, framed.data(), framed.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(framed.size())) {
    return Errorf("send: %s", std::strerror(errno));
  }
  auto until = std::chrono::steady_clock::now() + kQueryWait;
  char len[2];
  if (Error err = readFull(ctx, *fd, len, 2, until)) return err;
  std::string body(get16(std::string_view(len, 2), 0), '\0');
  if (Error err = readFull(ctx, *fd, body.data(), body.size(), until)) return err;
  return body;
}

uint16_t newID() {
  static std::mutex mu;
  static std::mt19937 rng{std::random_device{}()};
  // Concurrent lookups share the one generator.
  std::lock_guard lk(mu);
  return static_cast<uint16_t>(rng());
}

// Only a failed exchange leads to another try, with a new id and the next server of the rotation.
// Truncation apart, what parseReply says is final, be it a refusal or a mismatch.
Result<std::vector<std::string>> query(const Context& ctx, const std::string& host, uint16_t type) {
  Error last;
  for (int i = 0; i < kTries; ++i) {
    uint16_t id = newID();
    auto q = buildQuery(id, host, type);
    if (!q.ok()) return q.error();
    auto raw = exchangeUDP(ctx, *q);
    if (!raw.ok()) {
      last = raw.error();
      if (ctx.Done()) break;
      continue;
    }
    auto r = parseReply(*raw, *q, id, type, host);
    if (r.ok() && r->truncated) {
      raw = exchangeTCP(ctx, *q);
      if (!raw.ok()) {
        last = raw.error();
        continue;
      }
      r = parseReply(*raw, *q, id, type, host);
    }
    if (!r.ok()) return r.error();
    return r->addrs;
  }
  return Errorf("lookup %s: %w", host, last);
}

std::once_flag installOnce;

}  // namespace

Result<std::vector<std::string>> LookupHost(const Context& ctx, const std::string& host) {
  auto v4 = query(ctx, host, kTypeA);
  auto v6 = query(ctx, host, kTypeAAAA);
  if (!v4.ok() && !v6.ok()) return v4.error();
  std::vector<std::string> out;
  if (v4.ok()) out = *v4;
  if (v6.ok()) out.insert(out.end(), v6->begin(), v6->end());
  // A name that exists without address records ends here: both replies parse, and both lists are
  // empty.
  if (out.empty()) return Errorf("lookup %s: no such host", host);
  return out;
}

Result<std::vector<std::string>> Resolve(const Context& ctx, const std::string& host) {
  unsigned char raw[16];
  if (::inet_pton(AF_INET, host.c_str(), raw) == 1 || ::inet_pton(AF_INET6, host.c_str(), raw) == 1) {
    return std::vector<std::string>{host};
  }
  return httpclient::LookupHost(ctx, host);
}

void Install() {
  std::call_once(installOnce, [] { httpclient::SetResolver(LookupHost); });
}

}  // namespace vox::netdns
