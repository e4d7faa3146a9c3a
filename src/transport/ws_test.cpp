// The relay connections look host names up through the node's resolver, so
// that the name servers the node was told to use serve them too; a dial
// that a listener never answers ends at the dial's own limit.
#include "transport/ws.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/test_ok.h"
#include "netdns/netdns.h"
#include "netdns/testing_server.h"
#include "testing/relay/relay.h"

namespace vox::transport {
namespace VOX_FILE_LOCAL {

using namespace std::chrono_literals;

TEST(WSDial, HostNamesGoThroughTheNodesNameServers) {
  standin::Options o;
  o.pools = {{"default", "k"}};
  auto relay = standin::Server::Start(o);
  VOX_ASSERT_OK(relay);
  const std::string port = std::to_string((*relay)->Port());

  // Only this server knows the name; the system's resolver does not.
  netdns::testing::fakeServer dns("relay.test");
  VOX_ASSERT_OK(netdns::Use({dns.address()}));
  netdns::Install();

  IOThread io;
  auto url = ParseWSURL("ws://relay.test:" + port + "/ws");
  VOX_ASSERT_OK(url);
  auto conn = DialWS(io, *url, Context::Background(), 5s);
  VOX_ASSERT_OK(conn);
  (*conn)->Close();

  auto unknown = ParseWSURL("ws://nowhere.test:" + port + "/ws");
  VOX_ASSERT_OK(unknown);
  auto failed = DialWS(io, *unknown, Context::Background(), 5s);
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().text().find("nowhere.test"), std::string::npos) << failed.error().text();
  (*relay)->Stop();
}

// A TCP listener that never accepts: the kernel completes connections into
// its backlog, so a dial gets through connect and then hears nothing.
class silentListener {
 public:
  silentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(fd_, 8);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
  }
  ~silentListener() { ::close(fd_); }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// The limit covers the handshakes too, however long the peer stays silent:
// the dial fails on its own limit, never on the caller's context, which
// here only guards the test against a dial that would never end.
TEST(WSDial, ASilentPeerEndsTheDialAtItsLimit) {
  silentListener silent;
  IOThread io;
  for (const std::string scheme : {"ws", "wss"}) {
    SCOPED_TRACE(scheme);
    auto url = ParseWSURL(scheme + "://127.0.0.1:" + std::to_string(silent.port()) + "/ws");
    VOX_ASSERT_OK(url);
    auto [guard, stop] = WithTimeout(Context::Background(), 60s);
    auto dialed = DialWS(io, *url, guard, 200ms);
    const bool guardEnded = guard.Done();
    stop();
    ASSERT_FALSE(dialed.ok()) << "a silent peer was taken for a relay";
    EXPECT_NE(dialed.error().text().find("timeout"), std::string::npos) << dialed.error().text();
    EXPECT_FALSE(guardEnded);
  }
}

}  // namespace
}  // namespace vox::transport
