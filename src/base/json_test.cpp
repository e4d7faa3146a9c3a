/*
 * Pins down the behaviour of the JSON parser, writer, value type and record reader. Two helpers
 * write or parse and record a test failure on error, so most cases are tables of inputs and
 * expected texts run through them. Round trips tie the two directions together: what is written
 * must parse back to an equal value, and for doubles to the same bits. Further tests fix error
 * texts and offsets, depth limits, duplicate keys and how record fields are matched and typed.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>

#include "base/test_ok.h"

namespace vox::json {
namespace VOX_FILE_LOCAL {

// A failed write is recorded but does not stop the test; the caller then gets whatever out holds.
std::string MustWrite(const Value& v, const WriteOptions& o = {}) {
  std::string out;
  Error err = Write(v, &out, o);
  EXPECT_FALSE(err) << err.text();
  return out;
}

// On a parse error this records a failure and returns a default Value, so the caller goes on and
// its own checks may fail too.
Value MustParse(std::string_view text, const ParseOptions& o = {}) {
  auto r = Parse(text, o);
  VOX_EXPECT_OK(r) << text;
  return r.ok() ? *r : Value();
}

// The suite is part of the repository; the build gives its folder.
std::filesystem::path SuiteDir() {
  return std::filesystem::path(VOX_TESTDATA_DIR) / "jsontestsuite" / "test_parsing";
}

std::string ReadFile(const std::filesystem::path& p) {
  // Binary mode keeps the bytes as they are on disk, which matters for files with odd line ends or
  // invalid UTF-8.
  std::ifstream f(p, std::ios::binary);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Every accepted document survives write and re-read unchanged; every
// rejected one is rejected; the implementation-defined ones only must not
// crash or hang.
TEST(JsonSuite, ParsingFiles) {
  auto dir = SuiteDir();
  ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;
  int y = 0, n = 0, i = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::string name = entry.path().filename().string();
    std::string text = ReadFile(entry.path());
    auto r = Parse(text);
    if (name.starts_with("y_")) {
      ++y;
      VOX_ASSERT_OK(r) << name;
      std::string out = MustWrite(*r);
      auto again = Parse(out);
      VOX_ASSERT_OK(again) << name << " rewritten as " << out;
      EXPECT_EQ(*again, *r) << name;
      // Lexeme mode gives the same numbers back as text.
      ParseOptions lex;
      lex.keep_number_text = true;
      VOX_EXPECT_OK(Parse(text, lex)) << name;
    } else if (name.starts_with("n_")) {
      ++n;
      EXPECT_FALSE(r.ok()) << name << " was accepted";
      if (!r.ok()) {
        EXPECT_TRUE(r.error().text().starts_with("json: ")) << r.error().text();
      }
    } else if (name.starts_with("i_")) {
      ++i;
      // Either verdict is fine here, but a text that is accepted must give a value that can be
      // written.
      if (r.ok()) {
        VOX_EXPECT_OK(Marshal(*r)) << name;
      }
    }
  }
  // These minimums make the test fail when the folder is empty or mostly missing; otherwise the
  // loop would pass without checking anything.
  EXPECT_GT(y, 90);
  EXPECT_GT(n, 150);
  EXPECT_GT(i, 10);
}

TEST(JsonWrite, StringEscapes) {
  struct Case {
    std::string in;
    std::string html;    // default writer
    std::string plain;   // HTML escaping off
  };
  // Some literals are split because a hex escape takes every hex digit after it: "\xffb" would be
  // read as one escape, so "\xff" and "b" stand apart. The NUL case needs its explicit length of
  // 7, as a plain C string would end at the NUL.
  const Case cases[] = {
      {"<a href=\"x\">&amp;</a>", R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")",
       R"("<a href=\"x\">&amp;</a>")"},
      {"line\xE2\x80\xA8para\xE2\x80\xA9", R"("line\u2028para\u2029")",
       R"("line\u2028para\u2029")"},
      {std::string("\b\f\n\r\t\x01\x1f\x7f", 8), R"("\b\f\n\r\t\u0001\u001f)"
                                                     "\x7f\"",
       R"("\b\f\n\r\t\u0001\u001f)"
       "\x7f\""},
      {std::string("nul\0end", 7), R"("nul\u0000end")", R"("nul\u0000end")"},
      {"back\\slash / \"q\"", R"("back\\slash / \"q\"")", R"("back\\slash / \"q\"")"},
      {"привет ✓ \xF0\x9F\x98\x80", "\"привет ✓ \xF0\x9F\x98\x80\"",
       "\"привет ✓ \xF0\x9F\x98\x80\""},
      // Invalid UTF-8: one replacement per bad byte; a valid U+FFFD stays raw.
      {"a\xff" "b\xE2\x82" "c\xEF\xBF\xBD", R"("a\ufffdb\ufffd\ufffdc)"
                                            "\xEF\xBF\xBD\"",
       R"("a\ufffdb\ufffd\ufffdc)"
       "\xEF\xBF\xBD\""},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(*Marshal(Value(c.in)), c.html) << c.in;
    EXPECT_EQ(*MarshalNoHTMLEscape(Value(c.in)), c.plain) << c.in;
  }
  // Keys are escaped the same way.
  Value obj;
  // The second argument is escaped as a value and the first as a key, so one member covers both.
  obj.Set("c<d", "<&>");
  EXPECT_EQ(*Marshal(obj), R"({"c\u003cd":"\u003c\u0026\u003e"})");
  EXPECT_EQ(*MarshalNoHTMLEscape(obj), R"({"c<d":"<&>"})");
  // Line separators may be left raw for writers that want them so.
  WriteOptions raw;
  raw.escape_html = false;
  // With both options off, the three bytes of U+2028 must reach the output untouched.
  raw.escape_line_separators = false;
  EXPECT_EQ(MustWrite(Value("\xE2\x80\xA8"), raw), "\"\xE2\x80\xA8\"");
}


// Plain runs are scanned and copied in blocks, the last one overlapping the
// run before it: every stop must be found wherever it falls, the bytes
// around it must come out unchanged, and the text must land after what the
// output already held.
TEST(JsonWrite, StopBytesAtEveryPlaceOfARun) {
  struct Case {
    std::string stop;
    std::string html;   // written by the default writer
    std::string plain;  // HTML escaping off
  };
  const Case cases[] = {
      {"\"", "\\\"", "\\\""},
      {"\\", "\\\\", "\\\\"},
      {"\n", "\\n", "\\n"},
      {"\x01", "\\u0001", "\\u0001"},
      {"<", "\\u003c", "<"},
      {"&>", "\\u0026\\u003e", "&>"},
      {"\xE2\x80\xA8", "\\u2028", "\\u2028"},
      {"\xFF", "\\ufffd", "\\ufffd"},
      {"\xC3\xA9", "\xC3\xA9", "\xC3\xA9"},
      {"\xE2\x82\xAC", "\xE2\x82\xAC", "\xE2\x82\xAC"},
      // A word of two-byte letters ending in a lead byte with nothing after.
      {"\xD0\xBF\xD1\x80\xD0", "\xD0\xBF\xD1\x80\\ufffd", "\xD0\xBF\xD1\x80\\ufffd"},
  };
  // Short runs at every place; texts of 64 KiB and more (a chunk's base64),
  // which go straight onto the output, at their edges.
  std::vector<std::pair<size_t, size_t>> places;
  // Lengths just below, at and above 16, plus longer ones. The place runs from 0 to len inclusive,
  // so the stop also falls before the first and after the last filler byte: length 5 gives 6
  // places, and all six lengths give 130.
  for (size_t len : {size_t{5}, size_t{15}, size_t{16}, size_t{17}, size_t{31}, size_t{40}}) {
    for (size_t at = 0; at <= len; ++at) places.emplace_back(len, at);
  }
  // One byte below 64 KiB, exactly 64 KiB and far above it. Only six places each, since trying
  // every one would be slow at these sizes.
  for (size_t len : {size_t{65535}, size_t{65536}, size_t{200000}}) {
    for (size_t at : {size_t{0}, size_t{1}, size_t{17}, len - 17, len - 1, len}) {
      places.emplace_back(len, at);
    }
  }
  for (const auto& [len, at] : places) {
    {
      // len counts the filler alone; the input is longer by the bytes of the stop.
      const std::string head(at, 'a'), tail(len - at, 'b');
      for (const Case& c : cases) {
        const std::string in = head + c.stop + tail;
        // The bracket stands for earlier output. It must still be there afterwards, with the
        // string right behind it and no closing bracket added.
        std::string out = "[";
        ASSERT_FALSE(Write(Value(in), &out));
        EXPECT_EQ(out, "[\"" + head + c.html + tail + "\"") << len << " " << at;
        EXPECT_EQ(*MarshalNoHTMLEscape(Value(in)), "\"" + head + c.plain + tail + "\"")
            << len << " " << at;
        Value obj;
        // The same text serves as key and as value, so both ways of writing a string are checked
        // at each place.
        obj.Set(in, 1);
        obj.Set("k", in);
        EXPECT_EQ(*Marshal(obj),
                  "{\"" + head + c.html + tail + "\":1,\"k\":\"" + head + c.html + tail + "\"}")
            << len << " " << at;
      }
    }
  }
}
TEST(JsonWrite, Numbers) {
  struct Case {
    Value v;
    const char* want;
  };
  // The smallest int64 is written as a subtraction because its digits without the sign do not fit
  // the type. The double cases fix where the form changes: 0.000001 is plain but 9.99e-7 has an
  // exponent, and 999999999999999900000 is plain but 1e+21 is not. 9007199254740993.0 is already
  // 9007199254740992 as a double, before the writer sees it. The float 0.1f is widened, which
  // brings out the extra digits.
  const Case cases[] = {
      {Value(0), "0"},
      {Value(int64_t{-9223372036854775807 - 1}), "-9223372036854775808"},
      {Value(int64_t{9223372036854775807}), "9223372036854775807"},
      {Value(uint64_t{18446744073709551615u}), "18446744073709551615"},
      {Value(1.0), "1"},
      {Value(100.0), "100"},
      {Value(-0.0), "-0"},
      {Value(0.0), "0"},
      {Value(0.1), "0.1"},
      {Value(1.5), "1.5"},
      {Value(1e-6), "0.000001"},
      {Value(9.99e-7), "9.99e-7"},
      {Value(1e-7), "1e-7"},
      {Value(1.5e-7), "1.5e-7"},
      {Value(1.5e-10), "1.5e-10"},
      {Value(1e-100), "1e-100"},
      {Value(5e-324), "5e-324"},
      {Value(1e20), "100000000000000000000"},
      {Value(999999999999999900000.0), "999999999999999900000"},
      {Value(1e21), "1e+21"},
      {Value(-1.5e21), "-1.5e+21"},
      {Value(1.7976931348623157e308), "1.7976931348623157e+308"},
      {Value(1700000000123456.0), "1700000000123456"},
      {Value(9007199254740993.0), "9007199254740992"},
      {Value(9007199254740991.0), "9007199254740991"},
      {Value(-9007199254740992.0), "-9007199254740992"},
      {Value(9007199254740994.0), "9007199254740994"},
      {Value(123456789012345680000.0), "123456789012345680000"},
      {Value(0.30000000000000004), "0.30000000000000004"},
      {Value(float{0.1f}), "0.10000000149011612"},
  };
  for (const Case& c : cases) EXPECT_EQ(MustWrite(c.v), c.want) << c.want;

  // Any finite double reads back to itself from what was written.
  std::mt19937_64 rng(7);
  // The fixed seed gives the same bit patterns on every run. Using raw bits as doubles spreads the
  // cases over all exponents, very small values included.
  for (int i = 0; i < 100000; ++i) {
    uint64_t bits = rng();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    // Patterns that are infinite or NaN have no JSON form and are skipped; the loop further down
    // covers them.
    if (!std::isfinite(d)) continue;
    std::string text = MustWrite(Value(d));
    auto back = Parse(text);
    VOX_ASSERT_OK(back) << text;
    double got = back->AsDouble().value_or(0);
    // Compares bits, not values, because -0.0 == 0.0 would hide a lost sign.
    ASSERT_EQ(std::memcmp(&got, &d, sizeof d), 0) << text;
  }

  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity()}) {
    // The 1 ahead of the bad number can be written, so a failure comes midway. The output must
    // still be exactly what it was before the call, with no half-written array behind it.
    std::string out = "keep";
    Value arr;
    arr.Append(1);
    arr.Append(bad);
    Error err = Write(arr, &out);
    EXPECT_TRUE(err);
    EXPECT_EQ(out, "keep");
  }
}

// Parsed numbers behave as doubles, as peers read them, but typed views
// stay exact for integer texts.
TEST(JsonParse, NumbersAsRead) {
  struct Case {
    const char* text;
    const char* written;
  };
  // 12345678901234567890 is written with the shortest digits that identify its double, then filled
  // up with zeros. A number too small for a double becomes zero and keeps its sign, whereas one
  // too large is an error, as the end of this test shows.
  const Case cases[] = {
      {"1.0", "1"},
      {"1e2", "100"},
      {"1E+2", "100"},
      {"-0", "-0"},
      {"-0.0", "-0"},
      {"0.000001", "0.000001"},
      {"1e-7", "1e-7"},
      {"1e21", "1e+21"},
      {"1700000000123456", "1700000000123456"},
      {"12345678901234567890", "12345678901234567000"},
      {"1e-400", "0"},
      {"-1e-400", "-0"},
  };
  for (const Case& c : cases) EXPECT_EQ(MustWrite(MustParse(c.text)), c.written) << c.text;

  Value big = MustParse("[9223372036854775807, -9223372036854775808, 18446744073709551615, "
                        "9007199254740993, 1.5, 1e2, 1.0]");
  EXPECT_EQ(big.array()[0].AsInt64(), int64_t{9223372036854775807});
  EXPECT_EQ(big.array()[1].AsInt64(), int64_t{-9223372036854775807 - 1});
  EXPECT_EQ(big.array()[2].AsUint64(), uint64_t{18446744073709551615u});
  // The largest uint64 does not fit an int64, so this view is empty; the value is not wrapped to
  // -1.
  EXPECT_FALSE(big.array()[2].AsInt64());
  // This integer lies between two doubles, so the result can only be right if it does not pass
  // through one.
  EXPECT_EQ(big.array()[3].AsInt64(), int64_t{9007199254740993});
  EXPECT_FALSE(big.array()[4].AsInt64());
  EXPECT_EQ(big.array()[4].AsDouble(), 1.5);
  // 1e2 has a whole value and converts to 100, yet it is not an integer literal because of how it
  // is written.
  EXPECT_EQ(big.array()[5].AsInt64(), 100);
  EXPECT_FALSE(big.array()[5].IsIntegerLiteral());
  EXPECT_TRUE(big.array()[3].IsIntegerLiteral());
  EXPECT_FALSE(big.array()[0].AsUint64() == std::nullopt);
  EXPECT_FALSE(MustParse("-1").AsUint64());

  // A parsed time and the integer it came from are the same value.
  EXPECT_EQ(MustParse("1700000000123456"), Value(int64_t{1700000000123456}));
  EXPECT_EQ(MustParse("100"), Value(100.0));
  EXPECT_NE(MustParse("100.5"), Value(100));

  auto huge = Parse("[1e400]");
  ASSERT_FALSE(huge.ok());
  // The offset is that of the number's first digit, just after the bracket.
  EXPECT_EQ(huge.error().text(), "json: number 1e400 out of range at offset 1");
}

TEST(JsonParse, LexemeModeKeepsNumberTexts) {
  ParseOptions lex;
  lex.keep_number_text = true;
  const std::string text =
      R"({"a":1.0,"b":1e2,"c":-0,"d":1E+02,"e":123456789012345678901234567890,"f":1e400,"g":[0.10]})";
  Value v = MustParse(text, lex);
  EXPECT_TRUE(v.Get("a").IsNumberText());
  // The output equals the input byte for byte, so forms such as 1.0, 1E+02 and 0.10 are not
  // normalized.
  EXPECT_EQ(*MarshalNoHTMLEscape(v), text);
  EXPECT_EQ(v.Get("b").AsInt64(), 100);
  EXPECT_EQ(v.Get("a").AsDouble(), 1.0);
  // 1e400 is accepted in this mode because it stays text; the range only matters when a double is
  // asked for.
  EXPECT_FALSE(v.Get("f").AsDouble());
  // Equality goes by numeric value, so the text 1e2 equals the integer 100.
  EXPECT_EQ(v.Get("b"), Value(100));
  // A lexeme that is not a number is a write error, not bad output.
  EXPECT_FALSE(Marshal(Value::Lexeme("1.")).ok());
  EXPECT_EQ(*Marshal(Value::Lexeme("-12.50e+3")), "-12.50e+3");
}

TEST(JsonParse, MemberSpans) {
  const std::string text =
      " { \"a\" : [ 1, 2 ] ,\"m\":\"x\\u0041\"\t,\"a\":{\"z\" : 1} , \"n\":null}";
  std::vector<MemberSpan> spans;
  ParseOptions o;
  o.member_spans = &spans;
  Value v = MustParse(text, o);
  // Four members give three spans: the second "a" takes over the place of the first, and the raw
  // text found for "a" is the later one.
  ASSERT_EQ(spans.size(), 3u);
  EXPECT_EQ(spans[0].key, "a");
  EXPECT_EQ(spans[1].key, "m");
  EXPECT_EQ(RawMember(text, spans, "a"), "{\"z\" : 1}");
  EXPECT_EQ(RawMember(text, spans, "m"), "\"x\\u0041\"");
  EXPECT_EQ(RawMember(text, spans, "n"), "null");
  // The key z sits inside the value of "a"; only members of the outermost object have spans.
  EXPECT_FALSE(RawMember(text, spans, "z"));
  EXPECT_EQ(v.GetString("m"), "xA");

  // Spans are left empty when the text does not parse.
  EXPECT_FALSE(Parse(R"({"a":1,"b":})", o).ok());
  EXPECT_TRUE(spans.empty());
}

TEST(JsonParse, DepthLimit) {
  auto nested = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  VOX_EXPECT_OK(Parse(nested(1000)));
  auto deep = Parse(nested(1001));
  ASSERT_FALSE(deep.ok());
  // The first 1000 brackets take offsets 0 to 999, so the fault is at the bracket that goes one
  // too deep.
  EXPECT_EQ(deep.error().text(), "json: exceeded max depth at offset 1000");
  ParseOptions o;
  o.max_depth = 2;
  // The object and the array make two levels, which the limit allows; the object inside the array
  // on the next check is the third.
  VOX_EXPECT_OK(Parse(R"({"a":[1]})", o));
  EXPECT_FALSE(Parse(R"({"a":[{}]})", o).ok());
  // Far beyond the limit does not exhaust the stack.
  EXPECT_FALSE(Parse(std::string(1000000, '[')).ok());

  // Input from others nests at most kWireMaxDepth deep; a caller's lower
  // bound stays.
  VOX_EXPECT_OK(ParseWire(nested(kWireMaxDepth)));
  auto wire = ParseWire(nested(kWireMaxDepth + 1));
  ASSERT_FALSE(wire.ok());
  // The offset equals kWireMaxDepth, since each permitted bracket takes one byte.
  EXPECT_EQ(wire.error().text(), "json: exceeded max depth at offset 32");
  VOX_EXPECT_OK(Parse(nested(kWireMaxDepth + 1)));
  // The options still carry max_depth 2, which is lower than the wire limit and so decides.
  EXPECT_FALSE(ParseWire(R"({"a":[{}]})", o).ok());
}

TEST(JsonParse, DuplicateKeysLastWinsInFirstPlace) {
  Value v = MustParse(R"({"a":1,"b":2,"a":{"x":3}})");
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v.object()[0].first, "a");
  EXPECT_EQ(*Marshal(v), R"({"a":{"x":3},"b":2})");

  // Large objects take the indexed path.
  std::string big = "{";
  // Writes k0 to k99, each followed by a comma; the closing line then repeats k7. The size must
  // stay 100, and the new value must sit at index 7 rather than at the end.
  for (int i = 0; i < 100; ++i) big += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  big += "\"k7\":\"last\"}";
  Value w = MustParse(big);
  EXPECT_EQ(w.size(), 100u);
  EXPECT_EQ(w.object()[7].second, Value("last"));
}

TEST(JsonParse, StringRepair) {
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"\"a\xff" "b\"", "a\xEF\xBF\xBD" "b"},
      {"\"\xC0\xAF\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},                      // overlong
      {"\"\xED\xA0\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},     // UTF-8 surrogate
      {"\"\xF4\x90\x80\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {R"("\ud800")", "\xEF\xBF\xBD"},
      {R"("\udc00x")", "\xEF\xBF\xBDx"},
      {R"("\ud800\u0041")", "\xEF\xBF\xBD" "A"},
      {R"("\ud800\ud800\udc00")", "\xEF\xBF\xBD\xF0\x90\x80\x80"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\u00e9\u2028\/")", "\xC3\xA9\xE2\x80\xA8/"},
      {R"("\u0000")", std::string(1, '\0')},
  };
  for (const Case& c : cases) {
    Value v = MustParse(c.text);
    ASSERT_TRUE(v.IsString()) << c.text;
    EXPECT_EQ(v.str(), c.want) << c.text;
  }
}

// Plain runs are read a word at a time: every kind of stop byte must be
// found at whichever place of a word it falls, and an unterminated run must
// still end in an error at its end.
TEST(JsonParse, StopBytesAtEveryPlaceOfARun) {
  struct Case {
    std::string stop;  // written into the run
    std::string want;  // what the run holds at that place once read
  };
  const Case cases[] = {
      {"\\n", "\n"}, {"\\\\", "\\"}, {"\xC3\xA9", "\xC3\xA9"}, {"\xFF", "\xEF\xBF\xBD"},
      {"\x7F", "\x7F"},  // DEL is no stop byte
      // A word of two-byte letters ending in a lead byte with nothing after.
      {"\xD0\xBF\xD1\x80\xD0", "\xD0\xBF\xD1\x80\xEF\xBF\xBD"},
  };
  // Head and tail always add up to 17 bytes, so the stop moves through 18 places while the amount
  // of filler stays the same.
  for (size_t at = 0; at <= 17; ++at) {
    const std::string head(at, 'a'), tail(17 - at, 'b');
    for (const Case& c : cases) {
      Value v = MustParse("\"" + head + c.stop + tail + "\"");
      ASSERT_TRUE(v.IsString());
      EXPECT_EQ(v.str(), head + c.want + tail) << at;
    }
    // Here the closing quote itself ends the run, and at 0 the string is empty.
    Value end = MustParse("\"" + head + "\"");
    EXPECT_EQ(end.str(), head);
    auto ctl = Parse("\"" + head + "\x1F" + tail + "\"");
    ASSERT_FALSE(ctl.ok());
    // The extra 1 is the opening quote, which comes before the head.
    EXPECT_EQ(ctl.error().text(),
              "json: invalid control character in string at offset " + std::to_string(at + 1));
    auto open = Parse("\"" + head + tail);
    ASSERT_FALSE(open.ok());
    // One quote and 17 filler bytes make 18, the length of the text, whatever the split between
    // head and tail.
    EXPECT_EQ(open.error().text(),
              "json: unexpected end of input in string at offset " + std::to_string(18));
  }
}

TEST(JsonParse, ErrorsNamePlaceAndReason) {
  struct Case {
    const char* text;
    const char* want;
  };
  // Offsets are zero-based and count bytes; running out of input reports the length of the text.
  // "[01]" is not called a bad number: the 0 is complete by itself, so the 1 is an unexpected
  // character after an element. In an escape the offset is that of the wrong character, not of the
  // backslash.
  const Case cases[] = {
      {"", "json: unexpected end of input at offset 0"},
      {R"({"a":})", "json: invalid character '}' looking for beginning of value at offset 5"},
      {R"({"a" 1})", "json: invalid character '1' after object key at offset 5"},
      {R"([1,])", "json: invalid character ']' looking for beginning of value at offset 3"},
      {R"([1 2])", "json: invalid character '2' after array element at offset 3"},
      {"[01]", "json: invalid character '1' after array element at offset 2"},
      {"[-]", "json: invalid number at offset 2"},
      {"[1.]", "json: invalid number at offset 3"},
      {"tru", "json: unexpected end of input at offset 3"},
      {"nul!", "json: invalid character '!' in literal null at offset 3"},
      {"\"a\tb\"", "json: invalid control character in string at offset 2"},
      {R"("\x")", "json: invalid escape 'x' in string at offset 2"},
      {R"("\u12G4")", "json: invalid character 'G' in \\u escape at offset 5"},
      {"{} x", "json: invalid character 'x' after top-level value at offset 3"},
      {"\xEF\xBB\xBF{}", "json: invalid character byte 0xef looking for beginning of value at offset 0"},
      {R"({"a":1)", "json: unexpected end of input at offset 6"},
      {"\"abc", "json: unexpected end of input in string at offset 4"},
  };
  for (const Case& c : cases) {
    auto r = Parse(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().text(), c.want);
  }
}

TEST(JsonWrite, IndentSortAndOrder) {
  Value rec;
  rec.Set("did", "did:vox:x");
  // Set returns the stored value, so the chained call puts "b" inside hot_key and not beside it.
  rec.Set("hot_key", Value::MakeObject()).Set("b", 1);
  rec.Set("list", Value::MakeArray()).Append("<");
  rec.Find("list")->Append(Value::MakeArray());
  rec.Set("empty", Value::MakeObject());
  // Empty arrays and objects stay on one line, and indented output still escapes HTML characters.
  EXPECT_EQ(*MarshalIndent(rec),
            "{\n"
            "  \"did\": \"did:vox:x\",\n"
            "  \"hot_key\": {\n"
            "    \"b\": 1\n"
            "  },\n"
            "  \"list\": [\n"
            "    \"\\u003c\",\n"
            "    []\n"
            "  ],\n"
            "  \"empty\": {}\n"
            "}");

  Value m = MustParse(R"({"b":1,"a":{"z":true,"y":null},"B":2,"ab":3})");
  WriteOptions sorted;
  sorted.sort_keys = true;
  // Keys sort by bytes, so "B" precedes "a", and "a" precedes the longer "ab"; nested objects are
  // sorted too.
  EXPECT_EQ(MustWrite(m, sorted), R"({"B":2,"a":{"y":null,"z":true},"ab":3,"b":1})");
  // Sorting while writing leaves the value itself in its old order; SortKeysRecursively below
  // changes the value.
  EXPECT_EQ(MustWrite(m), R"({"b":1,"a":{"z":true,"y":null},"B":2,"ab":3})");
  SortKeysRecursively(&m);
  EXPECT_EQ(MustWrite(m), R"({"B":2,"a":{"y":null,"z":true},"ab":3,"b":1})");
}

TEST(JsonValue, AbsentNullSetErase) {
  Value v = MustParse(R"({"n":null,"s":"x","i":7,"b":false})");
  // Find tells a null member from a missing one, while Get gives a null value for both.
  ASSERT_NE(v.Find("n"), nullptr);
  EXPECT_TRUE(v.Find("n")->IsNull());
  EXPECT_EQ(v.Find("missing"), nullptr);
  EXPECT_TRUE(v.Get("missing").IsNull());
  // A member of another type reads as the empty string in this form; the form with an output
  // pointer reports it as false.
  EXPECT_EQ(v.GetString("i"), "");
  std::string s;
  EXPECT_FALSE(v.GetString("i", &s));
  EXPECT_TRUE(v.GetString("s", &s));
  int64_t i = 0;
  EXPECT_TRUE(v.GetInt64("i", &i));
  EXPECT_EQ(i, 7);
  // Starts as true so that the false read from the text shows the variable was really written.
  bool b = true;
  EXPECT_TRUE(v.GetBool("b", &b));
  EXPECT_FALSE(b);

  v.Set("n", 1);  // replaces in place
  v.Set("z", "new");
  EXPECT_TRUE(v.Erase("s"));
  EXPECT_FALSE(v.Erase("s"));
  // "n" keeps its first place after being replaced, and "z", being new, goes last.
  EXPECT_EQ(*Marshal(v), R"({"n":1,"i":7,"b":false,"z":"new"})");
}

TEST(JsonRecord, FieldMatchingAndTypes) {
  // The bytes E2 84 AA are the Kelvin sign, which folds to k, so that key matches the field name
  // "kind".
  const std::string kText =
      "{\"NAME\":\"upper\",\"did\":\"exact\",\"DID\":\"other\",\"\xE2\x84\xAAind\":\"kelvin\","
      "\"ts\":1700000000123456,\"n\":null,\"x\":1}";
  // A reader over a value given up moves the texts out; it matches and
  // reads the same.
  for (bool giveUp : {false, true}) {
    SCOPED_TRACE(giveUp ? "given up" : "kept");
    Value v = MustParse(kText);
    // "keep" marks the targets that must stay untouched: a field that is absent or null leaves its
    // variable as it was.
    std::string name, did, kind = "keep", absent = "keep", n = "keep";
    int64_t ts = 0;
    // Passing a pointer gives the value up to the reader; passing the value itself only lends it,
    // so v must stay alive while r is used.
    RecordReader r = giveUp ? RecordReader(&v) : RecordReader(v);
    r.String("name", &name).String("did", &did).String("kind", &kind).String("absent", &absent);
    r.String("n", &n).Int64("ts", &ts);
    EXPECT_FALSE(r.error()) << r.error().text();
    EXPECT_EQ(name, "upper");
    EXPECT_EQ(did, "exact");  // an exact match is preferred
    EXPECT_EQ(kind, "kelvin");
    EXPECT_EQ(absent, "keep");
    EXPECT_EQ(n, "keep");
    EXPECT_EQ(ts, 1700000000123456);
    // Holds in both modes: the member that lost to the exact match was not moved out.
    EXPECT_EQ(v.Get("DID").str(), "other");
    Value notRecord = MustParse("[1]");
    EXPECT_TRUE(giveUp ? RecordReader(&notRecord).error() : RecordReader(notRecord).error());
  }
  Value v = MustParse(kText);

  RecordReader strict(v, /*fold=*/false);
  std::string name2 = "keep";
  strict.String("name", &name2);
  // Without folding, "NAME" no longer matches "name".
  EXPECT_EQ(name2, "keep");

  // Integer fields take integer texts only; wrong types are reported.
  Value bad = MustParse(R"({"ts":1.5,"s":3,"u":-1,"f":1e2})");
  int64_t t = 0;
  RecordReader rb(bad);
  rb.Int64("ts", &t);
  EXPECT_EQ(rb.error().text(), "json: cannot unmarshal number into field \"ts\" of type int64");
  std::string s;
  EXPECT_TRUE(RecordReader(bad).String("s", &s).error());
  uint64_t u = 0;
  EXPECT_TRUE(RecordReader(bad).Uint64("u", &u).error());
  // 1e2 is refused for an integer field although its value is whole, but a double field below
  // takes it.
  EXPECT_TRUE(RecordReader(bad).Int64("f", &t).error());
  double d = 0;
  EXPECT_FALSE(RecordReader(bad).Double("f", &d).error());
  EXPECT_EQ(d, 100);
  EXPECT_TRUE(RecordReader(MustParse("[]")).error());
  // A null value counts as a record without fields, unlike the array just above.
  EXPECT_FALSE(RecordReader(Value()).error());

  EXPECT_TRUE(EqualFold("hot_KEY", "HOT_key"));
  EXPECT_TRUE(EqualFold("\xC5\xBF" "ig", "SIG"));            // long s
  EXPECT_TRUE(EqualFold("\xD0\x9F\xD1\x80\xD0\xB8", "\xD0\xBF\xD0\xA0\xD0\x98"));
  EXPECT_FALSE(EqualFold("sig", "sign"));
  // The Kelvin sign does fold to k, but the x after it has no partner, so a match on a prefix is
  // not enough.
  EXPECT_FALSE(EqualFold("k", "\xE2\x84\xAA" "x"));
}

}  // namespace
}  // namespace vox::json
