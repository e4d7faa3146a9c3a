/*
 * Runs a small DNS server on two threads, one taking datagrams and one taking TCP connections,
 * each with a single query. Both pass the query to answer, which builds the reply from the query's
 * own bytes. Sockets, port and wire_ are set before the threads start and stay unchanged while
 * they run; answerAnyName may change meanwhile and is atomic for that reason. The destructor ends
 * both loops before it closes the sockets.
 */
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>

namespace vox::netdns::testing {

// A name server on loopback for tests: the one name it knows has 127.0.0.1
// over UDP and ::1 only over TCP (its UDP answer to AAAA comes truncated);
// other names do not exist.
class fakeServer {
 public:
  explicit fakeServer(std::string_view name) {
    for (size_t at = 0; at <= name.size();) {
      // min turns npos into the end of the text, so the last label goes the same way: relay.test
      // gives 5 relay 4 test, 11 bytes.
      size_t dot = std::min(name.find('.', at), name.size());
      wire_ += static_cast<char>(dot - at);
      wire_ += name.substr(at, dot - at);
      at = dot + 1;
    }
    udp_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(udp_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    ::getsockname(udp_, reinterpret_cast<sockaddr*>(&sa), &len);
    // sa now holds the port the kernel picked, and TCP binds the same one, so address serves both.
    port_ = ntohs(sa.sin_port);
    tcp_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    ::setsockopt(tcp_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    ::bind(tcp_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(tcp_, 4);
    udpThread_ = std::thread([this] {
      char buf[512];
      sockaddr_in from{};
      for (;;) {
        socklen_t fl = sizeof from;
        ssize_t n = ::recvfrom(udp_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
        if (n <= 0) return;
        std::string a = answer(std::string(buf, static_cast<size_t>(n)), false);
        ::sendto(udp_, a.data(), a.size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
      }
    });
    tcpThread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(tcp_, nullptr, nullptr);
        if (c < 0) return;
        unsigned char len[2];
        if (::recv(c, len, 2, MSG_WAITALL) == 2) {
          std::string q((len[0] << 8) | len[1], '\0');
          ::recv(c, q.data(), q.size(), MSG_WAITALL);
          std::string a = answer(q, true);
          std::string framed{static_cast<char>(a.size() >> 8), static_cast<char>(a.size() & 0xff)};
          framed += a;
          ::send(c, framed.data(), framed.size(), MSG_NOSIGNAL);
        }
        ::close(c);
      }
    });
  }
  // Shutdown is to wake the blocked calls; the descriptors are closed after the joins, so their
  // numbers cannot be reused while a thread still has them.
  ~fakeServer() {
    ::shutdown(udp_, SHUT_RDWR);
    ::shutdown(tcp_, SHUT_RDWR);
    udpThread_.join();
    tcpThread_.join();
    ::close(udp_);
    ::close(tcp_);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // Answers every question with its own name's question and address, as a
  // spoofer that guessed the id would.
  std::atomic<bool> answerAnyName{false};

 private:
  std::string answer(const std::string& q, bool overTCP) {
    size_t end = 12;
    while (end < q.size() && q[end] != 0) end += 1 + static_cast<uint8_t>(q[end]);
    uint16_t type = static_cast<uint16_t>((static_cast<uint8_t>(q[end + 1]) << 8) |
                                          static_cast<uint8_t>(q[end + 2]));
    bool known = q.compare(12, end - 12, wire_) == 0;
    // Header, name, then five bytes: the final zero, type and class.
    std::string a = q.substr(0, end + 5);
    if (answerAnyName) {
      // The answer for its own name, sent back under the asker's id.
      a = q.substr(0, 12) + wire_ + '\0' + q.substr(end + 1, 4);
      end = 12 + wire_.size();
      known = true;
    }
    a[2] = static_cast<char>(0x81);
    // The low four bits are the rcode, 3 for a name that does not exist.
    a[3] = static_cast<char>(known ? 0x80 : 0x83);
    std::string rdata;
    // The length is given because the literal holds zero bytes.
    if (known && type == 1) rdata = std::string("\x7f\0\0\x01", 4);
    if (known && type == 28) {
      if (!overTCP) {
        a[2] = static_cast<char>(0x83);  // truncated
      } else {
        rdata = std::string(15, '\0') + "\x01";
      }
    }
    a[6] = 0;
    a[7] = rdata.empty() ? 0 : 1;
    if (!rdata.empty()) {
      // A pointer to offset 12, where the question's name starts.
      a += std::string("\xc0\x0c", 2);
      a += static_cast<char>(0);
      a += static_cast<char>(type);
      // Class 1, then a TTL of 0x3c, 60 seconds.
      a += std::string("\0\x01\0\0\0\x3c", 6);
      a += static_cast<char>(0);
      a += static_cast<char>(rdata.size());
      a += rdata;
    }
    return a;
  }

  std::string wire_;  // the name as labels, without the final zero
  int udp_ = -1;
  int tcp_ = -1;
  uint16_t port_ = 0;
  std::thread udpThread_;
  std::thread tcpThread_;
};

}  // namespace vox::netdns::testing
