#include "file/info.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "base/utf8.h"

namespace vox::file {
namespace VOX_FILE_LOCAL {

std::string Repeat(char c, size_t n) { return std::string(n, c); }

// A document of one block of kind t with a single string pair key=value.
std::string OnePair(std::string_view t, std::string_view key, std::string_view value) {
  return "[{\"t\":\"" + std::string(t) + "\",\"v\":{\"" + std::string(key) + "\":\"" +
         std::string(value) + "\"}}]";
}

TEST(ClampFileInfo, FormsAndOrder) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"empty", "", ""},
      {"blank", " \n\t", ""},
      {"empty array", "[]", ""},
      {"null", "null", ""},
      {"not json", "[{", ""},
      {"not an array", R"({"t":"x"})", ""},
      {"t not a string", R"([{"t":1,"v":{"a":1}}])", ""},
      // The array block alone is skipped.
      {"v not an object",
       R"([{"t":"a","v":{"x":1}},{"t":"b","v":[1,2]},{"t":"c","v":{"y":2}}])",
       R"([{"t":"a","v":{"x":1}},{"t":"c","v":{"y":2}}])"},
      // Duplicate keys in order, never sorted; raw values compacted with
      // escapes kept; HTML characters and non-ASCII written raw.
      {"pairs kept as written",
       R"([ {"t":"id3", "v": {"z": 1.50, "a": "x\u0041<&>", "z": [ 1, {"b" : null} ], "k": "ё"}} ])",
       R"([{"t":"id3","v":{"z":1.50,"a":"x\u0041<&>","z":[1,{"b":null}],"k":"ё"}}])"},
      // References: incomplete ones dropped, "lang" only when set, "{}" for
      // a block of references only, keys written in their order.
      {"references",
       R"([{"r":[{"id":"f_1","k":"part","lang":""},{"k":"x"},{"k":"sub","id":"f_2","lang":"ru"}],"t":"r"}])",
       R"([{"t":"r","v":{},"r":[{"k":"part","id":"f_1"},{"k":"sub","id":"f_2","lang":"ru"}]}])"},
      {"block without items dropped", R"([{"t":"a"},{"t":"b","v":null,"r":[]},{"t":"c","v":{"q":true}}])",
       R"([{"t":"c","v":{"q":true}}])"},
      {"U+2028 escaped", "[{\"t\":\"a\",\"v\":{\"s\":\"x\xE2\x80\xA8y\"}}]",
       R"([{"t":"a","v":{"s":"x\u2028y"}}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ClampFileInfo(c.in), c.want);
  }
}

TEST(ClampFileInfo, InvalidUTF8IsRepairedEverywhere) {
  // Bytes that a "utf-8" tag decoder passes through unchecked reach the
  // document in keys, kinds and raw values alike.
  const std::string in = "[{\"t\":\"a\xFF\",\"v\":{\"k\xC0\":\"v\xED\xA0\x80\",\"n\":[\"\xFE\"]}}]";
  const std::string out = ClampFileInfo(in);
  ASSERT_FALSE(out.empty());
  EXPECT_TRUE(ValidUTF8(out)) << out;
  EXPECT_TRUE(json::Parse(out).ok());
  EXPECT_NE(out.find("\xEF\xBF\xBD"), std::string::npos);
}

TEST(ClampFileInfo, StringLimitCountsDecodedBytes) {
  // 8192 bytes survive, 8193 never do, even alone.
  EXPECT_NE(ClampFileInfo(OnePair("a", "k", Repeat('x', 8192))), "");
  EXPECT_EQ(ClampFileInfo(OnePair("a", "k", Repeat('x', 8193))), "");
  // 4096 escapes of a two-byte letter: 24576 bytes written, 8192 decoded.
  std::string escaped;
  for (int i = 0; i < 4096; ++i) escaped += "\\u0436";
  EXPECT_NE(ClampFileInfo(OnePair("a", "k", escaped)), "");
  EXPECT_EQ(ClampFileInfo(OnePair("a", "k", escaped + "x")), "");
  // A non-string of any size costs 8.
  const std::string big = "[{\"t\":\"a\",\"v\":{\"k\":[\"" + Repeat('y', 20000) + "\"]}}]";
  EXPECT_NE(ClampFileInfo(big), "");
}

TEST(ClampFileInfo, BudgetEdgeAndRefusedItemsDoNotEndThePass) {
  // Two string pairs of 8192 bytes with one-byte keys cost 16386: the
  // second is refused. Keys of 0 bytes make exactly 16384.
  auto two = [](std::string_view k1, size_t n1, std::string_view k2, size_t n2) {
    return "[{\"t\":\"a\",\"v\":{\"" + std::string(k1) + "\":\"" + Repeat('x', n1) + "\",\"" +
           std::string(k2) + "\":\"" + Repeat('y', n2) + "\",\"z\":1}}]";
  };
  // 8192 + (8191 + 1) = 16384, then "z" (1 + 8) does not fit.
  auto exact = ClampFileInfo(two("", 8192, "b", 8191));
  EXPECT_NE(exact.find("yyy"), std::string::npos);
  EXPECT_EQ(exact.find("\"z\""), std::string::npos);
  EXPECT_EQ(FileInfoDroppedCount(two("", 8192, "b", 8191)), 1);
  // 8192 + (8192 + 1) = 16385 is refused, and the cheap "z" after it kept.
  auto over = ClampFileInfo(two("", 8192, "b", 8192));
  EXPECT_EQ(over.find("yyy"), std::string::npos);
  EXPECT_NE(over.find("\"z\":1"), std::string::npos);
  EXPECT_EQ(FileInfoDroppedCount(two("", 8192, "b", 8192)), 1);
}

TEST(ClampFileInfo, UserPairsServedFirstAndReferencesBeforePairs) {
  // The "user" block comes last but its pair is served before the id3 one.
  std::string doc = "[{\"t\":\"id3\",\"v\":{\"a\":\"" + Repeat('x', 8000) + "\",\"b\":\"" +
                    Repeat('x', 8000) + "\"}},{\"t\":\"user\",\"v\":{\"d\":\"" + Repeat('u', 8000) +
                    "\"}}]";
  const std::string out = ClampFileInfo(doc);
  EXPECT_NE(out.find("uuu"), std::string::npos);
  EXPECT_NE(out.find("\"a\""), std::string::npos);
  EXPECT_EQ(out.find("\"b\""), std::string::npos);
  EXPECT_LT(out.find("\"id3\""), out.find("\"user\""));  // input order kept
  EXPECT_EQ(FileInfoDroppedCount(doc), 1);
}

TEST(ClampFileInfo, ReferenceCost) {
  // An "id3" block's overhead is 26; a "part" reference with an 18-byte id
  // is 38 bytes written and costs 65 with it; 16384 - 65 = 16319 are left.
  const std::string id(18, 'f');
  auto doc = [&](size_t value) {
    return "[{\"t\":\"id3\",\"v\":{\"\":\"" + Repeat('x', 8192) + "\",\"\":\"" +
           Repeat('y', value - 8192) + "\"},\"r\":[{\"k\":\"part\",\"id\":\"" + id + "\"}]}]";
  };
  EXPECT_NE(ClampFileInfo(doc(16319)).find("yy"), std::string::npos);
  EXPECT_EQ(ClampFileInfo(doc(16320)).find("yy"), std::string::npos);
  // A second reference in the same block costs only its length plus 1.
  const std::string refs = "[{\"t\":\"id3\",\"v\":{\"\":\"" + Repeat('x', 8192) + "\",\"\":\"" +
                           Repeat('y', 16319 - 8192 - 39) +
                           "\"},\"r\":[{\"k\":\"part\",\"id\":\"" + id +
                           "\"},{\"k\":\"part\",\"id\":\"" + id + "\"}]}]";
  EXPECT_NE(ClampFileInfo(refs).find("yy"), std::string::npos);
  EXPECT_EQ(FileInfoDroppedCount(refs), 0);
}

TEST(ClampFileInfo, OversizedReferenceSkippedSmallerKept) {
  const std::string big(16400, 'b');
  const std::string doc =
      R"([{"t":"a","r":[{"k":"x","id":")" + big + R"("},{"k":"x","id":"small"}]}])";
  EXPECT_EQ(ClampFileInfo(doc), R"([{"t":"a","v":{},"r":[{"k":"x","id":"small"}]}])");
  EXPECT_EQ(FileInfoDroppedCount(doc), 1);
}

TEST(FullFileInfo, SideFileAndReference) {
  const std::string info =
      R"([{"t":"a","v":{"x":1},"r":[{"k":"","id":"f_0"}]},{"t":"b"},{"t":"c","r":[{"k":"p","id":"f_1"}]}])";
  EXPECT_EQ(FullFileInfoBytes(info),
            R"([{"t":"a","v":{"x":1}},{"t":"c","v":{},"r":[{"k":"p","id":"f_1"}]}])");
  EXPECT_EQ(FullFileInfoBytes("[]"), "");
  EXPECT_EQ(FullFileInfoBytes("nope"), "");

  EXPECT_EQ(WithFullFileInfoRef(info, "", "xyz"), ClampFileInfo(info));
  EXPECT_EQ(WithFullFileInfoRef("[", "f_9", "xyz"), "");
  const std::string with = WithFullFileInfoRef(info, "f_9", "12345");
  EXPECT_EQ(with,
            R"([{"t":"a","v":{"x":1}},{"t":"c","v":{},"r":[{"k":"p","id":"f_1"}]},)"
            R"({"t":"full","v":{"bytes":5,"blocks":3},"r":[{"k":"info","id":"f_9"}]}])");
  const FullInfoRef ref = FullFileInfoRef(with);
  EXPECT_TRUE(ref.found);
  EXPECT_EQ(ref.id, "f_9");
  EXPECT_EQ(ref.bytes, 5);
  EXPECT_EQ(ref.blocks, 3);

  // "bytes" as a string of digits reads as 0; a later pair of a key wins.
  const FullInfoRef odd = FullFileInfoRef(
      R"([{"t":"full","v":{"bytes":"12","blocks":1,"blocks":4},"r":[{"k":"info","id":"f_2"}]}])");
  EXPECT_TRUE(odd.found);
  EXPECT_EQ(odd.bytes, 0);
  EXPECT_EQ(odd.blocks, 4);
  EXPECT_FALSE(FullFileInfoRef(R"([{"t":"full","r":[{"k":"info","id":""}]}])").found);
}

TEST(FullFileInfo, StripAndRetargetGiveTheInputBackWhenIdle) {
  // Spacing that the writer would change shows a byte-for-byte return.
  const std::string noFull = R"([ {"t":"a", "v":{"x" : 1}} ])";
  EXPECT_EQ(StripFullFileInfoRef(noFull), noFull);
  EXPECT_EQ(StripFullFileInfoRef("not json"), "not json");
  EXPECT_EQ(StripFullFileInfoRef(R"([{"t":"full","v":{"bytes":1},"r":[{"k":"info","id":"f"}]}])"), "");
  EXPECT_EQ(StripFullFileInfoRef(
                R"([{"t":"a","r":[{"k":"x"}]},{"t":"full","r":[{"k":"info","id":"f"}]},{"t":"b"}])"),
            R"([{"t":"a","v":{},"r":[{"k":"x","id":""}]},{"t":"b","v":{}}])");

  const std::string incomplete = R"([ {"t":"full", "r":[{"k":"info","id":""},{"k":"other","id":"f_1"}]} ])";
  EXPECT_EQ(RetargetFullFileInfoRef(incomplete, "f_new"), incomplete);
  EXPECT_EQ(RetargetFullFileInfoRef(
                R"([{"t":"a","v":{"k":1}},{"t":"full","v":{"bytes":3},"r":[{"k":"info","id":"f_old"}]}])",
                "f_new"),
            R"([{"t":"a","v":{"k":1}},{"t":"full","v":{"bytes":3},"r":[{"k":"info","id":"f_new"}]}])");
  EXPECT_EQ(RetargetFullFileInfoRef(R"([{"t":"a","v":{"k":1}},{"t":"full","r":[{"k":"info","id":"f"}]}])", ""),
            R"([{"t":"a","v":{"k":1}}])");
}

}  // namespace
}  // namespace vox::file
