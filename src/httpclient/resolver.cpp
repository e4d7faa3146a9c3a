/*
 * Turns host names into address texts through a process-wide resolver that callers can replace.
 * LookupHost uses the installed function, or the system lookup when none is set. SetResolver hands
 * back the previous function, so a caller can restore it later.
 */
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <mutex>

#include "httpclient/httpclient.h"

namespace vox::httpclient {
namespace {

std::mutex g_mu;
Resolver g_resolver;  // empty: the system's

Result<std::vector<std::string>> systemLookup(const Context&, const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (rc != 0) return Errorf("lookup %s: %s", host, ::gai_strerror(rc));
  std::vector<std::string> out;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* raw = nullptr;
    if (a->ai_family == AF_INET) raw = &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr;
    if (a->ai_family == AF_INET6) raw = &reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr;
    // Entries that are neither IPv4 nor IPv6 leave raw null and are skipped, so the list can come
    // out empty without an error.
    if (raw == nullptr || ::inet_ntop(a->ai_family, raw, text, sizeof text) == nullptr) continue;
    if (std::find(out.begin(), out.end(), text) == out.end()) out.emplace_back(text);
  }
  ::freeaddrinfo(found);
  return out;
}

}  // namespace

Resolver SetResolver(Resolver resolver) {
  std::lock_guard lk(g_mu);
  Resolver old = std::move(g_resolver);
  g_resolver = std::move(resolver);
  return old;
}

Result<std::vector<std::string>> LookupHost(const Context& ctx, const std::string& host) {
  Resolver r;
  {
    std::lock_guard lk(g_mu);
    // Copied under the lock but called after it is released: a slow lookup does not hold up
    // SetResolver, and a resolver may call SetResolver itself without deadlock.
    r = g_resolver;
  }
  if (!r) return systemLookup(ctx, host);
  return r(ctx, host);
}

}  // namespace vox::httpclient
