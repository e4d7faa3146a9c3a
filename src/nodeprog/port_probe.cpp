/*
 * Splits an address into host and port, resolves it and tries one bind to learn whether the port
 * is free. Only the bind's failure is reported; failures before it answer no error.
 */
#include "nodeprog/port_probe.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vox::nodeprog {

Error probeListen(const std::string& addr) {
  // The last colon splits, so "[::1]:80" gives "[::1]" and "80"; the brackets go before the
  // lookup.
  const size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return {};
  std::string host = addr.substr(0, colon);
  const std::string port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  // An empty host passes null, which AI_PASSIVE turns into the wildcard address.
  if (::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found) != 0 ||
      found == nullptr) {
    return {};
  }
  // The listener takes the first address the name resolves to: so do we.
  const int fd = ::socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, found->ai_protocol);
  if (fd < 0) {
    ::freeaddrinfo(found);
    return {};
  }
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  const int bound = ::bind(fd, found->ai_addr, found->ai_addrlen);
  // Kept before close can overwrite errno.
  const int err = errno;
  ::close(fd);
  ::freeaddrinfo(found);
  if (bound != 0) return Error::New(std::strerror(err));
  return {};
}

}  // namespace vox::nodeprog
