#include "protocol/envelope.h"

#include <gtest/gtest.h>

namespace vox::protocol {
namespace {

json::Value Obj(std::string_view text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v.ok()) << v.error().text();
  return *v;
}

std::string Keys(const json::Value& v) {
  std::string out;
  for (const auto& m : v.object()) out += m.first + " ";
  return out;
}

TEST(SplitEnvelope, ByTypeTables) {
  struct Case {
    const char* fields;
    const char* meta_keys;
    const char* content_keys;  // nullptr: no content half
  };
  const Case cases[] = {
      {R"({"T":"M","S":"d","m":"hi","rids":[],"x":1})", "T S x ", "m rids "},
      // "cl" is content only for "PR".
      {R"({"T":"PR","S":"d","cl":"x","pq":1})", "T S ", "cl pq "},
      {R"({"T":"M","S":"d","cl":"x","m":"y"})", "T S cl ", "m "},
      // "D" is content only for call types.
      {R"({"T":"CO","S":"d","D":"x","md":1})", "T S ", "D md "},
      {R"({"T":"M","S":"d","D":"x","m":"y"})", "T S D ", "m "},
      // "env" only for "FW".
      {R"({"T":"FW","S":"d","env":"x"})", "T S ", "env "},
      {R"({"T":"SV","S":"d","env":"x","m":"y"})", "T S env ", "m "},
      // Content-bearing but nothing of it is content: no half at all.
      {R"({"T":"M","S":"d","x":1})", "T S x ", nullptr},
      // Never split.
      {R"({"T":"G","S":"d","m":"x"})", "T S m ", nullptr},
      {R"({"T":"TY","S":"d","m":"x"})", "T S m ", nullptr},
      {R"({"T":1,"m":"x"})", "T m ", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fields);
    json::Value fields = Obj(c.fields);
    json::Value before = fields;
    SplitResult s = SplitEnvelope(fields);
    EXPECT_EQ(fields, before);
    EXPECT_EQ(Keys(s.metadata), c.meta_keys);
    if (c.content_keys) {
      ASSERT_TRUE(s.content.has_value());
      EXPECT_EQ(Keys(*s.content), c.content_keys);
    } else {
      EXPECT_FALSE(s.content.has_value());
    }
    SplitResult moved = SplitEnvelope(std::move(fields));
    EXPECT_EQ(moved.metadata, s.metadata);
    EXPECT_EQ(moved.content, s.content);
  }
}

TEST(TypeTables, Membership) {
  EXPECT_TRUE(IsContentBearingType("FW"));
  EXPECT_FALSE(IsContentBearingType("m"));
  EXPECT_FALSE(IsContentBearingType("G"));
  EXPECT_TRUE(IsBlobProtocolType("BRQ"));
  EXPECT_FALSE(IsBlobProtocolType("BRN"));
  EXPECT_TRUE(IsEphemeralType("BRN"));
  EXPECT_TRUE(IsStateType("SV"));
  EXPECT_TRUE(IsRetiredType("DL"));
  EXPECT_TRUE(IsCallEnvelopeType("CX"));
  EXPECT_FALSE(IsCallEnvelopeType("CK"));
  EXPECT_TRUE(IsMessageFormat("adoc"));
  EXPECT_FALSE(IsMessageFormat("MD"));
  EXPECT_EQ(SenderCheckClassOf("J"), "deferred");
  EXPECT_EQ(SenderCheckClassOf("BRN"), "unsigned");
  EXPECT_EQ(SenderCheckClassOf("LR"), "unclassified");
  EXPECT_EQ(SenderCheckClassOf("M"), "seated");
  EXPECT_EQ(SenderCheckClassOf(""), "seated");
  EXPECT_EQ(SenderCheckClassOf("g"), "seated");
}

TEST(SelfKeyed, DeclaringChatMetadata) {
  struct Case {
    const char* meta;
    bool self_keyed;
  };
  const Case cases[] = {
      {R"({"T":"G"})", true},
      {R"({"T":"J"})", true},
      {R"({"T":"CM","ct":""})", false},
      {R"({"T":"CM","ct":"group"})", true},
      {R"({"T":"CM","td":"x"})", true},
      {R"({"T":"CM","kp":null})", true},
      {R"({"T":"CM","em":1})", false},
      {R"({"T":"M","kp":1})", false},
      {R"({"T":"g"})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.meta);
    EXPECT_EQ(isSelfKeyed(Obj(c.meta)), c.self_keyed);
  }
  EXPECT_TRUE(HasBindings(Obj(R"({"cb":null,"tb":"x","ib":0})")));
  EXPECT_FALSE(HasBindings(Obj(R"({"cb":"c","tb":1})")));
}

TEST(IsLanguageTag, AcceptsAndRefuses) {
  for (const char* ok : {"en", "pt-BR", "zh-Hant-TW", "abc-12345678"}) {
    EXPECT_TRUE(IsLanguageTag(ok)) << ok;
  }
  for (const char* bad : {"EN", "e", "en_US", "en-", "abcd", "en-x", "en-123456789", "", "en\n",
                          "en-US-"}) {
    EXPECT_FALSE(IsLanguageTag(bad)) << bad;
  }
  // The length test: 36 characters are refused even when well-formed.
  std::string long_tag = "en";
  while (long_tag.size() < 36) long_tag += "-ab";
  long_tag.resize(36);
  if (long_tag.back() == '-') long_tag.back() = 'x';
  EXPECT_FALSE(IsLanguageTag(long_tag));
  EXPECT_TRUE(IsLanguageTag("en-ab-ab-ab-ab-ab-ab-ab-ab-ab-ab-ab"));  // 35
}

TEST(EnvelopeJSON, KeyOrderOmitsEmptyAndRoundTrips) {
  Envelope env;
  env.V = 3;
  env.ID = "00112233445566778899aabbccddeeff";
  env.C = "chat<1>";
  env.TS = 1700000000000001;
  env.E = "E";
  env.Cl = "b";
  EXPECT_EQ(MarshalEnvelope(env),
            R"({"v":3,"id":"00112233445566778899aabbccddeeff","c":"chat\u003c1\u003e",)"
            R"("ts":1700000000000001,"e":"E","cl":"b"})");
  env.P = "P";
  env.B = "B";
  env.Route = "knock";
  env.Sy = "q";
  env.Rt = "rt";
  env.PM = "pm";
  env.PC = "pc";
  std::string text = MarshalEnvelope(env);
  EXPECT_EQ(text,
            R"({"v":3,"id":"00112233445566778899aabbccddeeff","c":"chat\u003c1\u003e",)"
            R"("ts":1700000000000001,"e":"E","p":"P","b":"B","route":"knock","sy":"q",)"
            R"("rt":"rt","cl":"b","pm":"pm","pc":"pc"})");
  auto back = UnmarshalEnvelope(text);
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(*back, env);

  // Keys match without regard to case; unknown keys are ignored.
  auto folded = UnmarshalEnvelope(R"({"V":3,"ID":"x","TS":5,"extra":[1]})");
  ASSERT_TRUE(folded.ok());
  EXPECT_EQ(folded->ID, "x");
  EXPECT_EQ(folded->TS, 5);
  EXPECT_FALSE(UnmarshalEnvelope(R"({"ts":"5"})").ok());
  EXPECT_FALSE(UnmarshalEnvelope(R"({"ts":1.5})").ok());
  EXPECT_FALSE(UnmarshalEnvelope(R"([1])").ok());
  EXPECT_FALSE(UnmarshalEnvelope(R"({"v":3)").ok());
}

TEST(EnvelopeJSON, ClassPrefersCl) {
  Envelope env;
  env.Sy = "q";
  EXPECT_EQ(env.Class(), "q");
  env.Cl = "x";
  EXPECT_EQ(env.Class(), "x");
}

}  // namespace
}  // namespace vox::protocol
