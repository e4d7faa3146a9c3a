/*
 * Pins the JSON that toMap writes for the three frames and checks what the decoders make of it.
 * One test compares exact text. Another sends filled records through toMap, text and decoder and
 * compares whole records. The last two feed hand-written JSON to the decoders, first with unusual
 * but accepted keys, then with types that must be refused. The tests share no state, just the two
 * helpers that turn values into text and text into values.
 */
#include "sync/frames.h"

#include <gtest/gtest.h>

#include "base/test_ok.h"

namespace vox::sync {
namespace VOX_FILE_LOCAL {

// A failed marshal is reported here and yields an empty string, so the calling test goes on and
// its own comparison fails too.
std::string text(const json::Value& v) {
  auto t = json::MarshalNoHTMLEscape(v);
  EXPECT_TRUE(t.ok());
  return t.ok() ? *t : "";
}

// Reports malformed JSON by its text. Without that, a mistyped row in WrongTypesFailTheRead could
// pass because of its syntax, not its field type.
json::Value parse(std::string_view s) {
  auto v = json::Parse(s);
  EXPECT_TRUE(v.ok()) << s;
  return v.ok() ? *v : json::Value();
}

// Whole strings are compared, so a moved key, or an empty optional key that starts to appear,
// fails here.
TEST(SyncFrames, GoldenFrames) {
  ChunkStateAnnounce csa;
  csa.T = "CSA";
  csa.S = "did:vox:a";
  csa.D = "device-a";
  // An empty history still names its seven streams, which is why "cst" below is not simply {}.
  csa.Cs = BuildChatChunkState({});
  csa.Pv = kProtocolVersion;
  EXPECT_EQ(text(toMap(csa)),
            R"({"T":"CSA","S":"did:vox:a","D":"device-a","cst":{"calls":{},"media":{},)"
            R"("membership":{},"messages":{},"reactions":{},"receipts":{},"stickers":{}},)"
            R"("lt":0,"pv":1})");

  ChunkRequest crq;
  crq.T = "CRQ";
  crq.S = "did:vox:a";
  crq.D = "device-a";
  crq.Rid = "0123456789abcdef0123456789abcdef";
  EXPECT_EQ(text(toMap(crq)),
            R"({"T":"CRQ","S":"did:vox:a","D":"device-a",)"
            R"("rid":"0123456789abcdef0123456789abcdef","need":[]})");
  auto back = decodeCRQ(parse(text(toMap(crq))));
  VOX_ASSERT_OK(back);
  EXPECT_TRUE(back->Need.empty());

  // An answer to a CSA's drill-downs: the empty rid is written all the same.
  ChunkResponse crs;
  crs.T = "CRS";
  crs.S = "did:vox:a";
  EXPECT_EQ(text(toMap(crs)), R"({"T":"CRS","S":"did:vox:a","rid":"","chunks":[]})");

  // This answer holds ids alone, yet its empty "events" is still written; the response's own empty
  // D is left out.
  crs.Dd.push_back({"messages", "2024-03-01", {}, {"e1"}});
  crs.Why = "cool";
  crs.WaitMs = 60000;
  EXPECT_EQ(text(toMap(crs)),
            R"({"T":"CRS","S":"did:vox:a","rid":"","chunks":[],)"
            R"("dd":[{"st":"messages","d":"2024-03-01","events":[],"ids":["e1"]}],)"
            R"("why":"cool","wait_ms":60000})");
}

// The defaulted operator== compares whole records, so a field lost in writing or reading shows,
// provided it is set here to something other than its default.
TEST(SyncFrames, EveryFieldSurvivesTheRoundTrip) {
  ChunkStateAnnounce csa;
  csa.T = "CSA";
  csa.S = "did:vox:a";
  csa.D = "device-a";
  csa.Cs = BuildChatChunkState({});
  csa.Cs["messages"]["2024-03-01:0"] = {"abc", 3};
  csa.Lt = 1700000000123;
  csa.Pv = 1;
  ChunkDrillDown ids{"messages", "2024-03-01", "ids", 3, 1700000000123456, {{"a", "b", "c"}, {}, {}}};
  ChunkDrillDown hours{"calls", "2024-03-02", "hours", 101, 5, {{}, {{"07", {101, "h7"}}}, {}}};
  csa.Dd = {ids, hours};
  // The length is given because the key holds NULs: 3 + 1 + 5 + 1 + 1 = 11 bytes, where a plain C
  // string would end after "did". The literal is split so that the last digit does not join the \0
  // before it as one octal escape.
  csa.Sst = {{std::string("did\0notes\0" "0", 11), "ff"}};
  auto csaBack = decodeCSA(parse(text(toMap(csa))));
  VOX_ASSERT_OK(csaBack);
  EXPECT_EQ(*csaBack, csa);

  ChunkRequest crq;
  crq.T = "CRQ";
  crq.S = "did:vox:a";
  crq.D = "device-a";
  crq.Rid = "r1";
  crq.Need = {"c:messages:2024-03-01:0"};
  crq.Conflicts = {"c:calls:2024-03-01:0"};
  crq.Dd = {{"messages", "2024-03-01", {"a"}, {}, 0, ""},
            {"messages", "2024-03-01", {}, {"07", "08"}, 77, "ids"}};
  crq.Since = 1700000000000;
  crq.Sneed = {"k1"};
  crq.Sids = {"r1", "r2"};
  crq.Mt = "0123456789abcdef";
  auto crqBack = decodeCRQ(parse(text(toMap(crq))));
  VOX_ASSERT_OK(crqBack);
  EXPECT_EQ(*crqBack, crq);

  ChunkResponse crs;
  crs.T = "CRS";
  crs.S = "did:vox:b";
  crs.D = "device-b";
  crs.Rid = "r1";
  // The embedded JSON text holds quotes and <, & and >, which must come back unchanged.
  SyncRawEvent e{"e1", 1700000000000001, R"({"id":"e1","b":"<&>"})", "messages", "M"};
  crs.Chunks = {ChunkData{"c:messages:2024-03-01:0", "messages", "2024-03-01", 0, {e}, "m", "h",
                          std::nullopt}};
  crs.Dd = {{"messages", "2024-03-01", {e}, {}}};
  crs.Events = {e};
  crs.More = true;
  crs.Spl = {{"k1", {{"3", {"a", "b"}}}}};
  crs.Srec = {parse(R"({"id":"s1","v":3})")};
  crs.Why = "nothing";
  crs.WaitMs = 5;
  const std::string crsText = text(toMap(crs));
  // A missing previous hash is written as null, not left out.
  EXPECT_NE(crsText.find(R"("previousChunkHash":null)"), std::string::npos);
  auto crsBack = decodeCRS(parse(crsText));
  VOX_ASSERT_OK(crsBack);
  EXPECT_EQ(*crsBack, crs);
}

TEST(SyncFrames, ReadingIsLenientAboutCaseAndExtraKeys) {
  // What the node hands over: the envelope's fields plus "verified" and "rt".
  auto csa = decodeCSA(parse(
      R"({"T":"CSA","S":"did:vox:b","verified":true,"rt":"x","LT":42,"cst":{"messages":{}},"zz":[1]})"));
  VOX_ASSERT_OK(csa);
  EXPECT_EQ(csa->Lt, 42);
  EXPECT_EQ(csa->S, "did:vox:b");
  EXPECT_TRUE(csa->D.empty());
  // Reading does not fill in the streams the sender left out: one came, one is held.
  EXPECT_EQ(csa->Cs.size(), 1u);

  // An explicit null reads like an absent key and leaves the default.
  auto crs = decodeCRS(parse(R"({"T":"CRS","rid":"r","chunks":null,"more":null})"));
  VOX_ASSERT_OK(crs);
  EXPECT_TRUE(crs->Chunks.empty());
  EXPECT_FALSE(crs->More);
}

TEST(SyncFrames, WrongTypesFailTheRead) {
  // Each row breaks one thing. 1.5 is no whole number, 99999999999 exceeds a 32-bit int, and the
  // last row is valid JSON but not an object.
  const char* csaRows[] = {
      R"({"cst":"x"})",
      R"({"cst":{"messages":[]}})",
      R"({"cst":{"messages":{"2024-03-01:0":{"n":"3"}}}})",
      R"({"lt":"1"})",
      R"({"lt":1.5})",
      R"({"pv":99999999999})",
      R"({"dd":{}})",
      R"({"dd":[{"data":{"hrs":{"07":{"n":true}}}}]})",
      R"({"dd":[{"data":{"ids":[1]}}]})",
      R"({"sst":{"k":1}})",
      R"("CSA")",
  };
  for (const char* row : csaRows) {
    SCOPED_TRACE(row);
    EXPECT_FALSE(decodeCSA(parse(row)).ok());
  }
  const char* crqRows[] = {
      R"({"need":[1]})", R"({"need":"a"})", R"({"since":"1"})", R"({"dd":[{"ids":"a"}]})",
      R"({"dd":[{"after":"1"}]})", R"({"mt":5})",
  };
  for (const char* row : crqRows) {
    SCOPED_TRACE(row);
    EXPECT_FALSE(decodeCRQ(parse(row)).ok());
  }
  const char* crsRows[] = {
      R"({"chunks":{}})",
      R"({"chunks":[{"events":[{"ts":"1"}]}]})",
      R"({"chunks":[{"previousChunkHash":1}]})",
      R"({"dd":[{"events":{}}]})",
      R"({"more":"yes"})",
      R"({"spl":{"k":{"3":"a"}}})",
      R"({"srec":{}})",
      R"({"wait_ms":"5"})",
  };
  for (const char* row : crsRows) {
    SCOPED_TRACE(row);
    EXPECT_FALSE(decodeCRS(parse(row)).ok());
  }
}

}  // namespace
}  // namespace vox::sync
