/*
 * Tests the raw reader on small hand-written texts and then against Parse over a folder of suite
 * files. The comparison also compacts each text both accept and checks that it still parses to an
 * equal value.
 */
#include "base/json_raw.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/json.h"
#include "base/test_ok.h"

namespace vox::json {
namespace VOX_FILE_LOCAL {

TEST(JSONRaw, ObjectKeepsOrderRepeatsAndRawTexts) {
  auto m = RawObject(R"( {"b" : 1.50, "a":"x\u0041", "b":[ 1 , {"c":null} ], "\u0436":true} )");
  VOX_ASSERT_OK(m);
  ASSERT_EQ(m->size(), 4u);
  EXPECT_EQ((*m)[0].key, "b");
  EXPECT_EQ((*m)[0].raw, "1.50");
  // A raw value keeps its quotes and escapes; only keys come back decoded, as the last member
  // shows.
  EXPECT_EQ((*m)[1].raw, R"("x\u0041")");
  EXPECT_EQ((*m)[2].key, "b");
  EXPECT_EQ((*m)[2].raw, R"([ 1 , {"c":null} ])");
  EXPECT_EQ((*m)[3].key, "ж");

  auto a = RawArray("[1, \"x\" ,null]");
  VOX_ASSERT_OK(a);
  EXPECT_EQ(*a, (std::vector<std::string_view>{"1", "\"x\"", "null"}));
}

TEST(JSONRaw, StrictAsTheParser) {
  const char* bad[] = {
      "",       "{",          R"({"a":})",   R"({"a":1,})", R"({"a" 1})", R"({a:1})",
      "[1,]",   "[01]",       "[\"\\x\"]",   "[\"\x01\"]",  "[tru]",     "[1] x",
      "[\"\\u12\"]", "[1e]", "[-]", "[1e400]",
  };
  for (const char* t : bad) {
    SCOPED_TRACE(t);
    // Both readers must refuse each text. One often fails just for the wrong outer bracket, so the
    // other carries the real check.
    EXPECT_FALSE(RawArray(t).ok() || RawObject(t).ok());
    EXPECT_FALSE(ValidRaw(t));
  }
  EXPECT_FALSE(RawObject("[]").ok());
  EXPECT_FALSE(RawArray("{}").ok());
  // Depth is bounded.
  EXPECT_TRUE(ValidRaw("[[[1]]]", 3));
  // The fourth bracket is met with three containers open, which reaches the limit; the number
  // inside does not count.
  EXPECT_FALSE(ValidRaw("[[[[1]]]]", 3));
}

// The token reader accepts exactly what the parser accepts, and its compact
// form of an accepted text parses to the same value.
TEST(JSONRaw, AgreesWithTheParserOnTheSuite) {
  const auto dir = std::filesystem::path(VOX_TESTDATA_DIR) / "jsontestsuite" / "test_parsing";
  ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    std::ifstream f(entry.path(), std::ios::binary);
    std::ostringstream ss;
    ss << f.rdbuf();
    const std::string text = ss.str();
    auto parsed = Parse(text);
    // For these files the two readers may differ, so only Parse is run on them.
    if (name.starts_with("i_")) continue;
    EXPECT_EQ(ValidRaw(text), parsed.ok()) << name;
    // EXPECT_EQ does not stop the test, so this keeps a text that only one side accepts away from
    // AppendCompact.
    if (!parsed.ok() || !ValidRaw(text)) continue;
    std::string compact;
    AppendCompact(text, &compact);
    auto again = Parse(compact);
    VOX_ASSERT_OK(again) << name << ": " << compact;
    EXPECT_EQ(*again, *parsed) << name;
  }
}

TEST(JSONRaw, CompactKeepsEscapesAndRepairs) {
  std::string out;
  AppendCompact("{ \"a b\" : [ 1, \"x\\\" y\\u0041<>&\" ],\n\"c\":\"\xFF\xE2\x80\xA9\" }", &out);
  EXPECT_EQ(out, "{\"a b\":[1,\"x\\\" y\\u0041<>&\"],\"c\":\"\xEF\xBF\xBD\\u2029\"}");
  std::string s;
  EXPECT_TRUE(DecodeRawString(R"("\u0436\n")", &s));
  EXPECT_EQ(s, "ж\n");
  EXPECT_FALSE(DecodeRawString("12", &s));
}

}  // namespace
}  // namespace vox::json
