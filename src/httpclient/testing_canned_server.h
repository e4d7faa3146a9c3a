// A loopback HTTP server for tests that need answers the stand-in site does
// not give: chunked bodies, bodies that break off, redirects that carry a
// body. Each connection gets its request head read, then the canned bytes
// written as they are, then is closed. Not for production use.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/error.h"

namespace vox::httpclient::testing {

class CannedServer {
 public:
  static Result<std::unique_ptr<CannedServer>> Start(std::string answer) {
    std::unique_ptr<CannedServer> s(new CannedServer(std::move(answer)));
    s->fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s->fd_ < 0) return Error::New("canned server: socket");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(s->fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(s->fd_, 16) != 0 ||
        ::getsockname(s->fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return Error::New("canned server: listen");
    }
    s->port_ = ntohs(a.sin_port);
    s->thread_ = std::thread([raw = s.get()] { raw->serve(); });
    return s;
  }
  ~CannedServer() {
    // Wakes the blocked accept; the loop then ends.
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  CannedServer(const CannedServer&) = delete;
  CannedServer& operator=(const CannedServer&) = delete;

  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void SetAnswer(std::string answer) {
    std::lock_guard lk(mu_);
    answer_ = std::move(answer);
  }
  // The head of the last request (up to its blank line).
  std::string LastRequest() const {
    std::lock_guard lk(mu_);
    return last_;
  }

 private:
  explicit CannedServer(std::string answer) : answer_(std::move(answer)) {}

  void serve() {
    for (;;) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string head;
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      std::string answer;
      {
        std::lock_guard lk(mu_);
        last_ = head.substr(0, head.find("\r\n\r\n"));
        answer = answer_;
      }
      for (size_t done = 0; done < answer.size();) {
        const ssize_t n = ::send(c, answer.data() + done, answer.size() - done, MSG_NOSIGNAL);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
      ::shutdown(c, SHUT_RDWR);
      ::close(c);
    }
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::string answer_;  // guarded by mu_
  std::string last_;    // guarded by mu_
};

}  // namespace vox::httpclient::testing
