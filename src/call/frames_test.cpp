/*
 * Checks the frame readers and writers without an engine or a network. Reading tests feed JSON
 * literals through parse into the readers, and writing tests turn built frames back into JSON with
 * text and compare whole strings. Most cases sit in tables whose loops name the failing row
 * through SCOPED_TRACE, so a new case usually needs just a new row. The tests share no state.
 */
#include "call/frames.h"

#include <gtest/gtest.h>

namespace vox::call {
namespace VOX_FILE_LOCAL {

// With lexemes set, the decoder keeps numbers as text, which lets the same literal be read in both
// forms. EXPECT is used because ASSERT cannot appear in a function that returns a value; after bad
// input the caller goes on with a default value.
json::Value parse(std::string_view text, bool lexemes = false) {
  json::ParseOptions o;
  o.keep_number_text = lexemes;
  auto v = json::Parse(text, o);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : json::Value();
}

// A failed Marshal gives an empty text, which matches no expected frame, so the comparison in the
// caller fails.
std::string text(const json::Value& v) {
  auto s = json::Marshal(v);
  return s.ok() ? *s : "";
}

// Rows repeated with lexemes on and off must agree: 1712.7 gives 1712 either way. The last row has
// 23 digits, too many for 64 bits, so it can only saturate.
TEST(Frames, IntegersAreReadFromAnyJSONNumberAndNothingElse) {
  struct tc {
    const char* json;
    bool lexemes;
    int64_t want;
  } cases[] = {
      {R"({"st":1712})", false, 1712},
      {R"({"st":1712.7})", false, 1712},  // truncated, not rounded
      {R"({"st":-3.9})", false, -3},
      {R"({"st":1712.7})", true, 1712},  // the number kept as its text
      {R"({"st":1712})", true, 1712},
      {R"({"st":"1712"})", false, 0},  // a JSON text reads 0
      {R"({"st":true})", false, 0},
      {R"({"st":null})", false, 0},
      {R"({})", false, 0},
      {R"({"st":1e300})", false, INT64_MAX},  // hostile sizes saturate
      {R"({"st":-1e300})", true, INT64_MIN},
      {R"({"st":99999999999999999999999})", true, INT64_MAX},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(readInt(parse(c.json, c.lexemes), "st"), c.want);
  }
}

// Nothing is converted between kinds: the text "true" and the number 1 are not true, and the
// number 7 is not a text. The array "[1]" covers a value that is no object at all.
TEST(Frames, BooleansAndTextsOnlyFromTheirOwnJSONKinds) {
  EXPECT_TRUE(readBool(parse(R"({"recv":true})"), "recv"));
  EXPECT_FALSE(readBool(parse(R"({"recv":"true"})"), "recv"));
  EXPECT_FALSE(readBool(parse(R"({"recv":1})"), "recv"));
  EXPECT_EQ(readText(parse(R"({"D":"d1"})"), "D"), "d1");
  EXPECT_EQ(readText(parse(R"({"D":7})"), "D"), "");
  EXPECT_EQ(readText(parse("[1]"), "D"), "");
}

// Each refused row breaks one requirement and keeps the others, so a failure points to a single
// check. The number 5 and the array are refused because readText turns them into empty texts.
TEST(Frames, AFrameWithoutItsHeadIsNotRead) {
  struct tc {
    const char* json;
    bool read;
  } cases[] = {
      {R"({"T":"CJ","S":"did:a","cid":"c"})", true},  // "D" may be absent
      {R"({"T":"CJX","S":"did:a","cid":"c"})", false},
      {R"({"T":"C","S":"did:a","cid":"c"})", false},
      {R"({"T":"CJ","S":"","cid":"c"})", false},
      {R"({"T":"CJ","S":"did:a","cid":""})", false},
      {R"({"T":"CJ","S":"did:a","cid":5})", false},
      {R"({"T":"CJ","S":["did:a"],"cid":"c"})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(readHead(parse(c.json)).has_value(), c.read);
  }
}

TEST(Frames, SpotsAndCallIDs) {
  EXPECT_EQ(spotOf("did:a", "d1"), "did:a#d1");
  EXPECT_EQ(spotOf("did:a", ""), "did:a");
  EXPECT_EQ(splitSpot("did:a#d1#x"), (std::pair<std::string, std::string>{"did:a", "d1#x"}));
  EXPECT_EQ(splitSpot("did:a"), (std::pair<std::string, std::string>{"did:a", ""}));
  auto a = NewCallID(), b = NewCallID();
  // This has to be an ASSERT, since the lines below dereference both results.
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->size(), 32u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  // Two ids of 16 random bytes coincide by chance once in 2^128, so equal ids mean the source
  // repeats itself.
  EXPECT_NE(*a, *b);
}

// Comparing the whole text catches an extra or a missing field as well as a wrong value. It also
// fixes the order: fields are expected in the order the writers set them, so moving a Set call
// fails the row although the JSON means the same.
TEST(Frames, WrittenFieldsPerType) {
  struct tc {
    const char* name;
    json::Value frame;
    const char* want;
  } cases[] = {
      // No "D", no "st": receivers take the envelope's time.
      {"offer", offerFrame("c1"), R"({"cid":"c1","md":"audio"})"},
      {"joined", deviceFrame("c1", "d1"), R"({"cid":"c1","D":"d1"})"},
      {"presence", presenceFrame("c1", 1700, "d1", false), R"({"cid":"c1","st":1700,"D":"d1"})"},
      {"listening presence", presenceFrame("c1", 1700, "d1", true),
       R"({"cid":"c1","st":1700,"D":"d1","recv":true})"},
      {"end", endFrame("c1", 1700, 45, {"did:a", "did:b"}),
       R"({"cid":"c1","st":1700,"dur":45,"ps":["did:a","did:b"]})"},
      {"offer signal", signalFrame("c1", "did:b", "d2", {"offer", "v=0", std::nullopt}, "d1"),
       R"({"cid":"c1","pd":"did:b","sd":{"k":"offer","sdp":"v=0"},"D":"d1","pv":"d2"})"},
      // No "pv" for a spot without a device.
      {"candidate", signalFrame("c1", "did:b", "", {"candidate", "", Candidate{"cand", "0", 1}}, "d1"),
       R"({"cid":"c1","pd":"did:b","sd":{"k":"candidate","c":{"candidate":"cand","sdpMid":"0","sdpMLineIndex":1}},"D":"d1"})"},
      // "c" is written even when the stack gives none.
      {"empty candidate", signalFrame("c1", "did:b", "", {"candidate", "", std::nullopt}, "d1"),
       R"({"cid":"c1","pd":"did:b","sd":{"k":"candidate","c":null},"D":"d1"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text(c.frame), c.want);
  }
}

// Error rows go from no "sd" through a null one to one without a kind. In the last row 65537 is
// one more than 2^16, so the index wraps to 1.
TEST(Frames, SignalPayloadsReadBack) {
  struct tc {
    const char* json;
    const char* err;  // "" when it reads
    const char* kind;
    std::optional<Candidate> cand;
  } cases[] = {
      {R"({})", "груза согласования нет", "", std::nullopt},
      {R"({"sd":null})", "груза согласования нет", "", std::nullopt},
      {R"({"sd":{"sdp":"v=0"}})", "вид согласования не назван", "", std::nullopt},
      {R"({"sd":{"k":"answer","sdp":"v=0"}})", "", "answer", std::nullopt},
      {R"({"sd":{"k":"candidate","c":null}})", "", "candidate", std::nullopt},
      // The line index is narrowed to 16 bits.
      {R"({"sd":{"k":"candidate","c":{"candidate":"x","sdpMid":"0","sdpMLineIndex":65537}}})", "",
       "candidate", Candidate{"x", "0", 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto s = parseSignal(parse(c.json));
    // A non-empty err marks a row that must fail. Its text is compared exactly, so rewording a
    // message in parseSignal means changing it here too.
    if (*c.err) {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error().text(), c.err);
      // A failed result holds no Signal, so the checks below must be skipped.
      continue;
    }
    ASSERT_TRUE(s.ok()) << s.error().text();
    EXPECT_EQ(s->kind, c.kind);
    // Two unset candidates compare equal, which is what the null "c" row relies on; set ones are
    // compared field by field.
    EXPECT_EQ(s->candidate, c.cand);
  }
}

}  // namespace
}  // namespace vox::call
