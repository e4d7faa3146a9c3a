// The relay connections look host names up through the node's resolver, so
// that the name servers the node was told to use serve them too.
#include "transport/ws.h"

#include <gtest/gtest.h>

#include "base/test_ok.h"
#include "netdns/netdns.h"
#include "netdns/testing_server.h"
#include "testing/relay/relay.h"

namespace vox::transport {
namespace {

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

}  // namespace
}  // namespace vox::transport
