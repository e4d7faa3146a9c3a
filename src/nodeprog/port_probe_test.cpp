#include "nodeprog/port_probe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace vox::nodeprog {
namespace {

// A listening socket on a loopback port the system chose.
struct heldPort {
  int fd = -1;
  int port = 0;
  heldPort() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd, 1), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~heldPort() { ::close(fd); }
};

TEST(ProbeListenTest, OccupiedPortIsRefusedAndAFreedOneIsNot) {
  int port = 0;
  {
    heldPort held;
    port = held.port;
    Error e = probeListen("127.0.0.1:" + std::to_string(port));
    ASSERT_TRUE(e);
    EXPECT_EQ(e.text(), "Address already in use");
  }
  EXPECT_FALSE(probeListen("127.0.0.1:" + std::to_string(port)));
  // What the listener names better itself is not refused here.
  EXPECT_FALSE(probeListen("no-port-here"));
  EXPECT_FALSE(probeListen("127.0.0.1:0"));
}

}  // namespace
}  // namespace vox::nodeprog
