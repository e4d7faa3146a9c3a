/*
 * Checks how the front flag follows reports from two connections to one server. Malformed reports
 * come first, while the flag is still false; then the connections take turns reporting, and the
 * order of their teardowns shows whose end clears it.
 */
#include <gtest/gtest.h>

#include "rerave/commands/testing_commands.h"

namespace vox::rerave::testing {
namespace VOX_FILE_LOCAL {

class DeviceCommandsTest : public CommandTest {};

TEST_F(DeviceCommandsTest, FrontFollowsTheLatestReportUntilItsConnectionEnds) {
  start();
  for (const char* frame : {R"({"do":"device.front","tag":1})",
                            R"({"do":"device.front","tag":1,"on":"yes"})",
                            R"({"do":"device.front","tag":1,"on":1})",
                            R"({"do":"device.front","tag":1,"on":null})"}) {
    SCOPED_TRACE(frame);
    json::Value f = answer(frame);
    EXPECT_EQ(codeOf(f), "bad_request");
    EXPECT_EQ(messageOf(f), "device.front: on — да или нет");
  }
  // The refused frames, with "on" missing, a text, a number or null, must leave the flag as it
  // started.
  EXPECT_FALSE(srv->personFront());

  auto otherWire = std::make_shared<fakeWire>();
  auto other = another(otherWire);
  json::Value f = answer(R"({"do":"device.front","tag":2,"on":true})");
  EXPECT_EQ(f.Get("result"), json::Value::MakeObject());
  EXPECT_TRUE(srv->personFront());
  // This report bypasses answer(), so its reply is read from otherWire, where it is the first
  // frame.
  other->dispatch(frameOf(R"({"do":"device.front","tag":3,"on":false})"));
  EXPECT_EQ(otherWire->frame(0).Get("ok"), json::Value(3));
  EXPECT_FALSE(srv->personFront());
  answer(R"({"do":"device.front","tag":4,"on":true})");
  // The end of a connection that is no longer the latest changes nothing;
  // the end of the latest one resets the flag.
  other->teardown();
  EXPECT_TRUE(srv->personFront());
  conn->teardown();
  EXPECT_FALSE(srv->personFront());
}

}  // namespace
}  // namespace vox::rerave::testing
