#include "nodeprog/port_probe.h"

#include <gtest/gtest.h>

#include "base/testing_listener.h"

namespace vox::nodeprog {
namespace VOX_FILE_LOCAL {

TEST(ProbeListenTest, OccupiedPortIsRefusedAndAFreedOneIsNot) {
  int port = 0;
  {
    vox::testing::silentListener held;
    ASSERT_NE(held.port(), 0);
    port = held.port();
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
