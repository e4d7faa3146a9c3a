/*
 * Checks the readers of frame fields on valid and malformed JSON: a wrong type or an unusable
 * number yields zero, an empty list or empty text rather than an error. Most inputs are JSON text
 * put through one parse helper, then handed to the reader under test. The remaining tests compare
 * shortened ids, sender identity and the lane and class of each frame type with fixed answers.
 */
#include "filesync/frames.h"

#include <gtest/gtest.h>

namespace vox::filesync {
namespace VOX_FILE_LOCAL {

// Text that fails to parse fails the test without stopping it, and the default Value returned lets
// the other cases run.
json::Value parse(std::string_view text, bool keepText = false) {
  json::ParseOptions o;
  o.keep_number_text = keepText;
  auto v = json::Parse(text, o);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : json::Value();
}

TEST(FrameReaders, NumbersInEveryFormAndNothingElse) {
  struct Case {
    const char* json;
    double want;
    int64_t wantInt;
  } cases[] = {
      {"1e3", 1000, 1000},
      {"1048576", 1048576, 1048576},
      {"-2.9", -2.9, -2},  // truncated toward zero
      {"\"12\"", 0, 0},    // a string is not a number
      {"true", 0, 0},
      {"null", 0, 0},
      {"[1]", 0, 0},
      {"1e300", 1e300, 0},  // too large for an integer: unusable, not cast
      {"-9223372036854775808", -9223372036854775808.0, INT64_MIN},
      {"9223372036854775807", 9223372036854775807.0, 0},  // rounds to 2^63
  };
  // Both passes must agree: a number kept as its source text has to read the same as one converted
  // while parsing.
  for (bool keepText : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.json) + (keepText ? " kept as text" : ""));
      json::Value v = parse(c.json, keepText);
      EXPECT_EQ(num(v), c.want);
      // As doubles, -2^63 fits int64_t exactly, while 2^63 is one past its maximum and so gives 0.
      EXPECT_EQ(numInt(v), c.wantInt);
    }
  }
  // A number text beyond a double's range (only reachable kept as text).
  EXPECT_EQ(num(json::Value::Lexeme("1e999")), 0);
  EXPECT_EQ(num(json::Value(int64_t{-7})), -7);
  EXPECT_EQ(num(json::Value(uint64_t{7})), 7);
  EXPECT_EQ(num(json::Value()), 0);  // a missing key
}

TEST(FrameReaders, ChunkListsAndByteLists) {
  struct Case {
    const char* json;
    std::vector<std::string> want;
  } cases[] = {
      {R"(["a","","b"])", {"a", "", "b"}},      // strings only: taken whole
      {R"(["a",1,"",null,"b",{}])", {"a", "b"}},  // mixed: non-empty strings
      {R"("a")", {}},
      {R"({"0":"a"})", {}},
      {R"([])", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(strList(parse(c.json)), c.want);
  }
  // Fractions are dropped and the low eight bits kept: 128.9 gives 0x80, and 300 - 256 = 44 gives
  // 0x2c. The explicit length keeps the leading zero byte in the expected string.
  EXPECT_EQ(byteList(parse("[0, 128.9, 300]")), std::string("\x00\x80\x2c", 3));
  // Unusable entries become zero bytes instead of being skipped, so later bytes keep their
  // positions.
  EXPECT_EQ(byteList(parse("[-1, \"7\", 4294967296, 1e99]")), std::string("\xff\x00\x00\x00", 4));
  EXPECT_EQ(byteList(parse("\"AAEC\"")), "");
  EXPECT_EQ(list(parse(R"([{"a":1},2])")).size(), 2u);
  EXPECT_TRUE(list(parse(R"({"a":1})")).empty());
}

TEST(FrameReaders, OverlongListsAreRefusedWhole) {
  json::Array big(kMaxListEntries + 1, json::Value("c"));
  json::Value v(std::move(big));
  EXPECT_TRUE(strList(v).empty());
  EXPECT_TRUE(list(v).empty());
  EXPECT_TRUE(byteList(v).empty());
  // Exactly the limit is still accepted; one entry more empties the result rather than truncating
  // it.
  v.array().pop_back();
  EXPECT_EQ(strList(v).size(), kMaxListEntries);
}

TEST(FrameReaders, PeersAndShortening) {
  EXPECT_EQ(shortID("123456789012"), "123456789012");
  EXPECT_EQ(shortID("1234567890123"), "123456789012…");
  // Cut at 12 bytes even inside a character.
  EXPECT_EQ(shortID("ёёёёёёё"), std::string("ёёёёёё") + "…");
  EXPECT_EQ(shortPeers({"did:key:zABCDEFGHI", "x"}), "did:key:zABC…,x");
  EXPECT_EQ(shortPeers({}), "");

  json::Value f = parse(R"({"S":"did:a","D":"dev1"})");
  EXPECT_EQ(peerOf(f), "did:a dev1");
  EXPECT_EQ(peerOf(parse(R"({"S":"did:a","D":""})")), "did:a");
  // A device that is not a string is treated like an empty one.
  EXPECT_EQ(peerOf(parse(R"({"S":"did:a","D":5})")), "did:a");
  EXPECT_TRUE(isOwnFrame(f, "did:a", "dev1"));
  EXPECT_FALSE(isOwnFrame(f, "did:a", "dev2"));
  // A missing device equals only an empty own device, so the same member with a named device does
  // not match.
  EXPECT_TRUE(isOwnFrame(parse(R"({"S":"did:a"})"), "did:a", ""));
  EXPECT_FALSE(isOwnFrame(parse(R"({"S":"did:a"})"), "did:a", "dev1"));
}

TEST(FrameCarriage, LanesAndClasses) {
  struct Case {
    std::string_view type, lane, cls;
  } cases[] = {{"BRQ", "blob", ""}, {"BRA", "bra", ""}, {"BSC", "bsc", ""},
               {"BRS", "brs", "b"}, {"BRN", "brn", ""}, {"BRC", "brc", ""},
               {"FA", "", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    EXPECT_EQ(laneOf(c.type), c.lane);
    EXPECT_EQ(classOfLane(c.lane), c.cls);
  }
}

}  // namespace
}  // namespace vox::filesync
