/*
 * Checks server list parsing, rotation, plain dialling and whole lookups without leaving the
 * machine. Lookups run against fakeServer on loopback, dialNamed against Dialers that only record
 * addresses. The server list, the rotation counter and the installed resolver belong to the
 * process and outlive each test, so a test that needs servers names its own first and assumes
 * nothing about where the rotation stands.
 */
#include "netdns/netdns.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/test_ok.h"
#include "httpclient/httpclient.h"
#include "netdns/testing_server.h"

namespace vox::netdns {
namespace VOX_FILE_LOCAL {

using strings = std::vector<std::string>;

TEST(NetDNS, Normalize) {
  auto ok = Normalize({" 192.0.2.1 ", "198.51.100.7:5353", "2001:db8::1", "[2001:db8::2]:53",
                       "", "192.0.2.1:abc", "2001:DB8::0:3"});
  VOX_ASSERT_OK(ok);
  EXPECT_EQ(*ok, (strings{"192.0.2.1:53", "198.51.100.7:5353", "[2001:db8::1]:53",
                          "[2001:db8::2]:53", "192.0.2.1:abc", "[2001:DB8::0:3]:53"}));

  // The message quotes the entry before trimming, so blanks and the tab show up in it.
  struct Case {
    strings entries;
    std::string message;
  } bad[] = {
      {{"[2001:db8::1]"}, "netdns: \"[2001:db8::1]\" не адрес сервера имён"},
      {{"192.0.2.1", "ns1"}, "netdns: \"ns1\" не адрес сервера имён"},
      {{" ns1:53\t"}, "netdns: \" ns1:53\\t\" не адрес сервера имён"},
      {{"1.2.3.4:5:6"}, "netdns: \"1.2.3.4:5:6\" не адрес сервера имён"},
      {{" ", "\t", ""}, "netdns: список серверов пуст"},
      {{}, "netdns: список серверов пуст"},
  };
  for (const auto& c : bad) {
    auto r = Normalize(c.entries);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), c.message);
  }
}

TEST(NetDNS, UseReportsChangesAndDialsRotate) {
  auto fresh = Use({"192.0.2.1", "192.0.2.2", "192.0.2.3"});
  VOX_ASSERT_OK(fresh);
  EXPECT_TRUE(*fresh);
  // Other spelling, same list once port 53 and the trimming are applied.
  auto same = Use({"192.0.2.1:53", " 192.0.2.2", "192.0.2.3"});
  VOX_ASSERT_OK(same);
  EXPECT_FALSE(*same);
  EXPECT_FALSE(Use({"ns1"}).ok());
  EXPECT_EQ(Servers(), (strings{"192.0.2.1:53", "192.0.2.2:53", "192.0.2.3:53"}))
      << "a refused list keeps the current one";
  auto reordered = Use({"192.0.2.3", "192.0.2.2", "192.0.2.1"});
  VOX_ASSERT_OK(reordered);
  EXPECT_TRUE(*reordered);

  // Every dial starts one server further and ignores the proposed address.
  strings tried;
  Dialer first = [&](const Context&, std::string_view, const std::string& addr,
                     std::chrono::nanoseconds limit) -> Result<int> {
    EXPECT_EQ(limit, std::chrono::nanoseconds(kDialLimit));
    tried.push_back(addr);
    // The 7 only stands for a descriptor; nothing here uses or closes it.
    return 7;
  };
  for (int i = 0; i < 3; ++i) VOX_ASSERT_OK(dialNamed(Context(), "udp", "10.9.9.9:53", first));
  // The counter may start anywhere, but three dials in a row over three servers meet each once;
  // sorting takes the start out.
  std::sort(tried.begin(), tried.end());
  EXPECT_EQ(tried, (strings{"192.0.2.1:53", "192.0.2.2:53", "192.0.2.3:53"}));

  tried.clear();
  Dialer none = [&](const Context&, std::string_view, const std::string& addr,
                    std::chrono::nanoseconds) -> Result<int> {
    tried.push_back(addr);
    return Errorf("отказ %s", addr);
  };
  auto failed = dialNamed(Context(), "tcp", "", none);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(tried.size(), 3u) << "each server once";
  // Only the last refusal is kept.
  EXPECT_EQ(failed.error().text(), "netdns: ни один сервер имён не ответил: отказ " + tried.back());
}

TEST(NetDNS, DialSocket) {
  int ln = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free one, which getsockname then reads back.
  ASSERT_EQ(::bind(ln, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(ln, 1), 0);
  socklen_t len = sizeof sa;
  ::getsockname(ln, reinterpret_cast<sockaddr*>(&sa), &len);
  std::string addr = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));

  // No accept is needed: the kernel completes the connect from the listen queue.
  auto fd = dialSocket(Context(), "tcp", addr, kDialLimit);
  VOX_ASSERT_OK(fd);
  ::close(*fd);
  ::close(ln);
  EXPECT_FALSE(dialSocket(Context(), "tcp", addr, kDialLimit).ok()) << "nobody listens";
  // Fails on the port text, before any socket is made.
  EXPECT_FALSE(dialSocket(Context(), "udp", "192.0.2.1:abc", kDialLimit).ok());
}

TEST(NetDNS, LookupHostAsksTheNamedServers) {
  testing::fakeServer server("relay.test");
  VOX_ASSERT_OK(Use({server.address()}));
  // buildQuery drops the final dot, so the server sees the name it knows.
  auto found = LookupHost(Context(), "relay.test.");
  VOX_ASSERT_OK(found);
  EXPECT_EQ(*found, (strings{"127.0.0.1", "::1"})) << "the AAAA answer came over TCP";
  auto missing = LookupHost(Context(), "missing.test");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "lookup missing.test: no such host");

  // An answer about another name under our id is no answer; letters of the
  // name may come back in another case.
  server.answerAnyName = true;
  // Both names are ten characters long, so the sizes agree and the letters decide: r against o in
  // the first label.
  auto spoofed = LookupHost(Context(), "other.test");
  ASSERT_FALSE(spoofed.ok()) << (*spoofed)[0];
  // fakeServer compares names byte for byte, so it takes the flag to get an answer for RELAY; its
  // question comes back in lower case and sameQuestion accepts it.
  auto shouted = LookupHost(Context(), "RELAY.test");
  VOX_ASSERT_OK(shouted);
  EXPECT_EQ(shouted->front(), "127.0.0.1");
  server.answerAnyName = false;

  // Installed, it answers the HTTP client's lookups.
  Install();
  auto viaClient = httpclient::LookupHost(Context(), "relay.test");
  VOX_ASSERT_OK(viaClient);
  EXPECT_EQ(viaClient->front(), "127.0.0.1");
}

}  // namespace
}  // namespace vox::netdns
