/*
 * Table-driven tests that fix how the text of a relay frame is read. ParseIncoming, RouteOf and
 * IsV3Envelope are first checked one by one on literal frames. ScanFrame, which gives all three
 * answers in a single pass, is then held to the same rules and to bounds on value count and
 * nesting. The remaining tests fix the bulk marker search, the exact bytes of a ping, and what the
 * payload parsers do with a payload of the wrong shape. The tests share no state, only two small
 * builders of large input.
 */
#include "transport/wire.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/test_ok.h"

namespace vox::transport {
namespace VOX_FILE_LOCAL {

// Payloads are compared as JSON text, so a string payload keeps its quotes: "x" is expected with
// them. A missing payload and a null one both come out empty, and so does the payload of a frame
// that is not a control frame, even if it carries one.
TEST(WireTest, IncomingControlFramesAreMatchedExactly) {
  struct Case {
    std::string text;
    Control kind;
    std::string payload;
  };
  const Case cases[] = {
      {R"({"type":"ack","payload":{"eventId":"e"}})", Control::kAck, R"({"eventId":"e"})"},
      // The match is case-sensitive: this is a data frame.
      {R"({"type":"Ack","payload":{}})", Control::kNone, ""},
      {R"({"type":"pong"})", Control::kPong, ""},
      {R"({"type":"pong","payload":null})", Control::kPong, ""},
      {R"({"type":"error","payload":"x"})", Control::kError, R"("x")"},
      {R"({"type":"pool_challenge","payload":{"challenges":{}}})", Control::kPoolChallenge,
       R"({"challenges":{}})"},
      // Frames the node sends, unknown, empty or missing types, and text
      // that does not parse are data frames.
      {R"({"type":"ping","payload":{}})", Control::kNone, ""},
      {R"({"type":"","payload":{}})", Control::kNone, ""},
      {R"({"v":3,"c":"a:b"})", Control::kNone, ""},
      {R"({"type":7})", Control::kNone, ""},
      {"not json", Control::kNone, ""},
  };
  for (const auto& c : cases) {
    // The EXPECT checks let the loop go on after a failure, so the trace is what tells which frame
    // failed.
    SCOPED_TRACE(c.text);
    Incoming in = ParseIncoming(c.text);
    EXPECT_EQ(in.kind, c.kind);
    EXPECT_EQ(in.payload, c.payload);
  }
}

// A lane other than misc needs v to be the number 3 and c to be non-empty; the string "3" is not
// enough. A non-empty b then moves the frame from the chat lane to bulk. The chat name is filled
// in only for those two lanes.
TEST(WireTest, DataFramesAreRoutedToTheirLane) {
  struct Case {
    std::string text;
    Lane lane;
    std::string chat;
  };
  const Case cases[] = {
      {R"({"v":3,"c":"team:1","e":"x"})", Lane::kChat, "team:1"},
      {R"({"v":3,"c":"team:1","b":"ref"})", Lane::kBulk, "team:1"},
      {R"({"v":3,"c":"team:1","b":""})", Lane::kChat, "team:1"},
      {R"({"v":2,"c":"team:1"})", Lane::kMisc, ""},
      {R"({"v":3,"c":""})", Lane::kMisc, ""},
      {R"({"v":"3","c":"team:1"})", Lane::kMisc, ""},
      {R"([1,2])", Lane::kMisc, ""},
      {"{", Lane::kMisc, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Route r = RouteOf(c.text);
    EXPECT_EQ(r.lane, c.lane);
    EXPECT_EQ(r.chat, c.chat);
  }
  // An envelope for the engine needs "e" too.
  EXPECT_TRUE(IsV3Envelope(R"({"v":3,"c":"team:1","e":"x"})"));
  // An empty "e" counts as a missing one. Routing is looser: the table above sends a frame with no
  // "e" at all to the chat lane.
  EXPECT_FALSE(IsV3Envelope(R"({"v":3,"c":"team:1","e":""})"));
}

// A depth of 3 gives "[[[]]]". The cases put this inside an object, which adds one more level.
std::string nested(int depth) {
  return std::string(static_cast<size_t>(depth), '[') + std::string(static_cast<size_t>(depth), ']');
}

// An n of 3 gives "[1,1,1]". With n at kMaxFrameValues the array alone uses up the bound, and the
// members around it push the frame past it.
std::string manyValues(size_t n) {
  std::string out = "[";
  for (size_t i = 0; i < n; ++i) out += i == 0 ? "1" : ",1";
  return out + "]";
}

// The reader's one pass: hostile frames of each size, density and nesting
// are told before any tree is built, and frames that fail it are what text
// that does not parse always was (misc, no envelope).
TEST(WireTest, ScanBoundsValuesAndNestingBeforeAnyTreeIsBuilt) {
  // 6291456 bytes in one string value: size alone must not fail the scan, since its bounds are on
  // count and depth.
  const std::string bigE(size_t{6} << 20, 'A');
  struct Case {
    std::string name, text;
    bool valid, envelope;
    Control kind;
    Lane lane;
  };
  // Each rejected frame must also come out as kNone and misc. The pong case shows that valid and
  // envelope are independent: a control frame is valid without being an envelope.
  const Case cases[] = {
      {"envelope", R"({"v":3,"c":"t:1","e":"x","id":"a"})", true, true, Control::kNone, Lane::kChat},
      {"keys without regard to case", R"({"V":3,"C":"t:1","E":"x"})", true, true, Control::kNone,
       Lane::kChat},
      {"last of a repeated key", R"({"v":2,"c":"t:1","e":"x","v":3})", true, true, Control::kNone,
       Lane::kChat},
      {"escaped key", R"({"v":3,"c":"t:1","e":"x"})", true, true, Control::kNone, Lane::kChat},
      {"six MiB envelope", R"({"v":3,"c":"t:1","e":")" + bigE + R"("})", true, true, Control::kNone,
       Lane::kChat},
      {"nesting within the wire bound", R"({"v":3,"c":"t:1","e":"x","x":)" + nested(20) + "}", true,
       true, Control::kNone, Lane::kChat},
      {"nesting past the wire bound", R"({"v":3,"c":"t:1","e":"x","x":)" + nested(40) + "}", false,
       false, Control::kNone, Lane::kMisc},
      {"control frame dense within the bound",
       R"({"type":"pong","payload":{"on":)" + manyValues(1000) + "}}", true, false, Control::kPong,
       Lane::kMisc},
      {"control frame past the value bound",
       R"({"type":"pong","payload":{"on":)" + manyValues(kMaxFrameValues) + "}}", false, false,
       Control::kNone, Lane::kMisc},
      {"envelope past the value bound",
       R"({"v":3,"c":"t:1","e":"x","x":)" + manyValues(kMaxFrameValues) + "}", false, false,
       Control::kNone, Lane::kMisc},
      {"members past the value bound", [] {
         std::string t = R"({"v":3,"c":"t:1","e":"x")";
         // The same key every time: repeats count towards the bound one by one, although the last
         // one wins when the value is read.
         for (size_t i = 0; i < kMaxFrameValues; ++i) t += R"(,"k":1)";
         return t + "}";
       }(), false, false, Control::kNone, Lane::kMisc},
      {"bad escape", R"({"v":3,"c":"t:1","e":"\q"})", false, false, Control::kNone, Lane::kMisc},
      {"leading zero", R"({"v":03,"c":"t:1","e":"x"})", false, false, Control::kNone, Lane::kMisc},
      {"control byte in a string", "{\"v\":3,\"c\":\"t:1\",\"e\":\"a\x01\"}", false, false,
       Control::kNone, Lane::kMisc},
      {"trailing text", R"({"v":3,"c":"t:1","e":"x"} x)", false, false, Control::kNone, Lane::kMisc},
      {"cut short", R"({"v":3,"c":"t:1","e":"x")", false, false, Control::kNone, Lane::kMisc},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scanned s = ScanFrame(c.text);
    EXPECT_EQ(s.valid, c.valid);
    EXPECT_EQ(s.envelope, c.envelope);
    EXPECT_EQ(s.in.kind, c.kind);
    EXPECT_EQ(s.route.lane, c.lane);
    // The comparison goes one way. For a frame the scan rejects, nothing is asserted about the
    // parser.
    if (c.valid) {
      // What the scan accepts, the parser does too.
      EXPECT_TRUE(json::ParseWire(c.text).ok());
    }
  }
}

TEST(WireTest, BulkMarkerIsAPlainByteSearch) {
  EXPECT_TRUE(IsBulk(R"({"v":3,"cl":"b","c":"x"})"));
  // No tolerance for spaces, and no JSON reading: a nested member counts.
  EXPECT_FALSE(IsBulk(R"({"v":3,"cl": "b","c":"x"})"));
  EXPECT_TRUE(IsBulk(R"({"v":3,"x":{"cl":"b"}})"));
  EXPECT_FALSE(IsBulk(R"({"v":3,"cl":"a"})"));
}

// The whole string is compared, so the member order p, h, w, t1 is fixed too. With empty arguments
// h and w disappear, while p and t1 stay.
TEST(WireTest, PingLeavesOutEmptyPresence) {
  EXPECT_EQ(PingFrame("", "", {}, 5), R"({"type":"ping","payload":{"p":"","t1":5}})");
  EXPECT_EQ(PingFrame("pid", "h16", {"w1"}, 5),
            R"({"type":"ping","payload":{"p":"pid","h":"h16","w":["w1"],"t1":5}})");
}

TEST(WireTest, PayloadsOfTheWrongShapeAreErrors) {
  EXPECT_FALSE(ParseChallenges(R"({"challenges":7})").ok());
  EXPECT_FALSE(ParseResults(R"({"results":{"a":"yes"}})").ok());
  EXPECT_FALSE(ParseServerError(R"("oops")").ok());
  EXPECT_FALSE(ParsePong(R"({"t1":"x"})").ok());
  // Unlike the parsers above, this one reports no error: a payload of the wrong shape gives an
  // empty string.
  EXPECT_EQ(ParseSubscribed("[1]"), "");
  auto r = ParseResults(R"({"results":{"a":true,"b":false}})");
  // This has to pass before the result is dereferenced below.
  VOX_ASSERT_OK(r);
  EXPECT_EQ(*r, (std::map<std::string, bool>{{"a", true}, {"b", false}}));
}

}  // namespace
}  // namespace vox::transport
