/*
 * Checks canonical text byte for byte, mostly against literal strings, so a change in key order,
 * escaping or number form fails a comparison. Where both sides of a signature matter, a value is
 * canonicalised, written out, parsed back and canonicalised again, and the two texts must match.
 * Canon holds the success check for inputs meant to work, while the failure case calls
 * Canonicalize directly. The tests share no state and can run in any order.
 */
#include "protocol/canonical.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vox::protocol {
namespace VOX_FILE_LOCAL {

json::Value Parsed(std::string_view text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v.ok()) << v.error().text();
  return *v;
}

// EXPECT_TRUE records a failure without stopping the test, so the empty string takes the place of
// the missing text and a comparison with a non-empty literal fails as well.
std::string Canon(const json::Value& v) {
  auto r = Canonicalize(v);
  EXPECT_TRUE(r.ok()) << r.error().text();
  return r.ok() ? *r : "";
}

TEST(Canonicalize, KeyOrderEscapesAndLineSeparators) {
  json::Value inner = json::Value::MakeObject();
  inner.Set("z", true);
  inner.Set("y", nullptr);
  json::Value m = json::Value::MakeObject();
  m.Set("b", 1);
  m.Set("a", json::Array{inner});
  m.Set("10", "ten");
  // By bytes "10" would sort before "2"; as array indices 2 comes first.
  m.Set("2", "x\u2028y");
  m.Set("c<d", "<&>");
  EXPECT_EQ(Canon(m), "{\"2\":\"x\u2028y\",\"10\":\"ten\",\"a\":[{\"y\":null,\"z\":true}],"
                      "\"b\":1,\"c\\u003cd\":\"<&>\"}");
}

TEST(Canonicalize, ArrayIndexKeysFirst) {
  json::Value m = json::Value::MakeObject();
  // 4294967294 is the largest index; 4294967295 is the excluded bound and "09" has a leading zero,
  // so both sort as text after the indices, in byte order: '0', '4', 'B', 'a'.
  for (const char* k : {"a", "4294967295", "09", "10", "9", "B", "4294967294", "0"}) m.Set(k, 0);
  std::string got = Canon(m);
  EXPECT_EQ(got,
            R"({"0":0,"9":0,"10":0,"4294967294":0,"09":0,"4294967295":0,"B":0,"a":0})");
  uint32_t idx;
  EXPECT_TRUE(arrayIndex("0", &idx));
  EXPECT_FALSE(arrayIndex("007", &idx));
  EXPECT_FALSE(arrayIndex("", &idx));
  EXPECT_FALSE(arrayIndex("12345678901", &idx));
  EXPECT_FALSE(arrayIndex("-1", &idx));
  EXPECT_TRUE(sortLikeJS("2", "10"));
  EXPECT_TRUE(sortLikeJS("a", "ab"));
  EXPECT_TRUE(sortLikeJS("B", "a"));
}

TEST(Canonicalize, TypedAndDecodedValuesAgree) {
  // What a signer holds: native integers, a double, nested map and list.
  json::Value typed = json::Value::MakeObject();
  // This integer is below 2^53 (9007199254740992), so the double made by parsing holds it exactly
  // and prints the same digits.
  typed.Set("tb", int64_t{1700000000123456});
  typed.Set("o", int64_t{-1500});
  typed.Set("u", uint64_t{42});
  typed.Set("f", 0.5);
  typed.Set("big", 1e21);
  typed.Set("tiny", 1e-7);
  typed.Set("s", "a\"b\\c\n\x01\x7f<>&\u2029");
  json::Value rec = json::Value::MakeObject();
  rec.Set("sig", "x");
  rec.Set("ch", "y");
  typed.Set("csg", rec);
  typed.Set("k", json::Array{json::Value(1), json::Value("2"), json::Value(nullptr)});
  std::string signer = Canon(typed);
  EXPECT_EQ(signer,
            "{\"big\":1e+21,\"csg\":{\"ch\":\"y\",\"sig\":\"x\"},\"f\":0.5,"
            "\"k\":[1,\"2\",null],\"o\":-1500,"
            "\"s\":\"a\\\"b\\\\c\\n\\u0001\x7f<>&\u2029\",\"tb\":1700000000123456,"
            "\"tiny\":1e-7,\"u\":42}");

  // What the verifier holds: the same map, written and read back.
  auto text = json::Marshal(typed);
  ASSERT_TRUE(text.ok());
  json::Value decoded = Parsed(*text);
  EXPECT_EQ(Canon(decoded), signer);
  auto nohtml = MarshalJSONNoHTMLEscape(typed);
  ASSERT_TRUE(nohtml.ok());
  EXPECT_EQ(Canon(Parsed(*nohtml)), signer);

  // Number texts that are not integers become their double.
  EXPECT_EQ(Canon(Parsed(R"({"a":1.0,"b":1e2,"c":-0.0,"d":1700000000123456.0})")),
            R"({"a":1,"b":100,"c":-0,"d":1700000000123456})");
  // A number kept as text is written as that text.
  EXPECT_EQ(Canon(json::Value::Lexeme("1.50")), "1.50");
}

TEST(Canonicalize, EscapedBackslashBeforeU2028StaysEscaped) {
  json::Value m = json::Value::MakeObject();
  m.Set("k\\u2028", "v\\u2028");
  EXPECT_EQ(Canon(m), R"({"k\\u2028":"v\\u2028"})");
  // Raw separators in keys come out raw too.
  json::Value k = json::Value::MakeObject();
  k.Set("a\u2028", 1);
  EXPECT_EQ(Canon(k), "{\"a\u2028\":1}");
}

TEST(Canonicalize, InvalidUTF8ReadsBackTheSame) {
  json::Value m = json::Value::MakeObject();
  // 0xff never occurs in UTF-8, and 0xc3 opens a two-byte sequence that "z" does not continue.
  m.Set("s", std::string("a\xff\xc3z"));
  std::string signer = Canon(m);
  auto text = MarshalJSONNoHTMLEscape(m);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(Canon(Parsed(*text)), signer);
}

TEST(Canonicalize, ForSigningDropsSigOnlyAtTopLevel) {
  json::Value m = Parsed(R"({"sig":"x","T":"M","n":{"sig":1}})");
  json::Value before = m;
  auto with = CanonicalizeForSigning(m);
  ASSERT_TRUE(with.ok());
  EXPECT_EQ(*with, R"({"T":"M","n":{"sig":1}})");
  EXPECT_EQ(m, before);
  m.Erase("sig");
  EXPECT_EQ(Canon(m), *with);
}

TEST(Canonicalize, EmptyAndFailures) {
  EXPECT_EQ(Canon(json::Value::MakeObject()), "{}");
  EXPECT_EQ(Canon(json::Value::MakeArray()), "[]");
  EXPECT_EQ(Canon(json::Value("x")), "\"x\"");
  // Infinity has no JSON number form, so the error from WriteNumber must pass up through
  // WriteObject.
  json::Value bad = json::Value::MakeObject();
  bad.Set("n", std::numeric_limits<double>::infinity());
  auto r = Canonicalize(bad);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().text().find("encode canonical"), std::string::npos);
  for (const char* t : {R"({"a":"x\n"})", R"({"a":[1,2]})", "{}"}) {
    std::string c = Canon(Parsed(t));
    EXPECT_NE(c.back(), '\n');
  }
}

TEST(MarshalJSONNoHTMLEscape, SortedRawHTMLEscapedSeparators) {
  json::Value m = json::Value::MakeObject();
  m.Set("b", "<&>\u2028");
  m.Set("a", json::Value::MakeObject());
  auto r = MarshalJSONNoHTMLEscape(m);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "{\"a\":{},\"b\":\"<&>\\u2028\"}");
}

}  // namespace
}  // namespace vox::protocol
