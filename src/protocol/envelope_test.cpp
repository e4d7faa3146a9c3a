#include "protocol/envelope.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "base/test_ok.h"

namespace vox::protocol {
namespace VOX_FILE_LOCAL {

json::Value Obj(std::string_view text) {
  auto v = json::Parse(text);
  VOX_EXPECT_OK(v);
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

// Every code or key of one to three letters from the alphabet.
std::vector<std::string> AllCodes(std::string_view alphabet) {
  std::vector<std::string> out{""};
  for (size_t begin = 0, len = 1; len <= 3; ++len) {
    const size_t end = out.size();
    for (size_t i = begin; i < end; ++i) {
      for (char c : alphabet) out.push_back(out[i] + c);
    }
    begin = end;
  }
  out.erase(out.begin());
  return out;
}

template <class Pred>
std::set<std::string> Members(const std::vector<std::string>& universe, Pred pred) {
  std::set<std::string> out;
  for (const std::string& s : universe) {
    if (pred(s)) out.insert(s);
  }
  return out;
}

std::set<std::string> Set(std::initializer_list<const char*> members) {
  return {members.begin(), members.end()};
}

// The type tables of the wire contract, whole: every member and nothing
// else among all codes and keys of one to three letters. Dropping or adding
// one member of any table fails here.
TEST(TypeTables, WholeTablesMembersAndCounts) {
  const auto codes = AllCodes("ABCDEFGHIJKLMNOPQRSTUVWXYZ");
  const auto keys = AllCodes("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ");
  struct Table {
    const char* name;
    std::set<std::string> got, want;
    size_t count;
  };
  const Table tables[] = {
      {"content-bearing types", Members(codes, IsContentBearingType),
       Set({"M", "E", "RC", "RX", "FA", "TM", "TE", "J", "RR", "CK", "CO", "CN",
            "CX", "CE", "CR", "CJ", "CQ", "CL", "CD", "CS", "SC", "SV", "PR", "FW"}),
       24},
      {"content fields", Members(keys, isContentField),
       Set({"m", "mf", "a", "f", "em", "img", "rids", "rat", "fw", "sm", "sl", "sd", "ke", "q",
            "ctt", "vt", "vs", "lg", "imf"}),
       18},  // "rids" has four letters: checked below
      {"call types", Members(codes, IsCallEnvelopeType),
       Set({"CD", "CE", "CJ", "CL", "CN", "CO", "CQ", "CR", "CS", "CX"}), 10},
      {"call content fields", Members(keys, isCallContentField),
       Set({"md", "st", "dur", "ps", "hold", "mute", "recv", "D", "dr", "pd", "pv"}),
       8},  // "hold", "mute" and "recv" have four letters: checked below
      {"ephemeral types", Members(codes, IsEphemeralType),
       Set({"SQ", "SR", "SA", "CSA", "CRQ", "CRS", "TY", "PR", "RR", "RP", "BRQ", "BRS", "BRN",
            "BRA", "BRC", "BSC", "CJ", "CQ", "CL", "CD", "CS", "FW"}),
       22},
      {"state types", Members(codes, IsStateType), Set({"SV", "PR", "FW"}), 3},
      {"retired types", Members(codes, IsRetiredType), Set({"DL"}), 1},
      {"blob-protocol types", Members(codes, IsBlobProtocolType),
       Set({"BRQ", "BRS", "BRA", "BRC", "BSC"}), 5},
      {"sync classes", Members(keys, isSyncClass), Set({"a", "q", "r"}), 3},
      {"message formats", Members(keys, IsMessageFormat), Set({"md", "adoc", "html"}),
       1},  // "adoc" and "html" have four letters: checked below
      {"deferred sender check",
       Members(codes, [](std::string_view t) { return SenderCheckClassOf(t) == kSenderDeferred; }),
       Set({"G", "J", "SR", "SA", "SQ", "CRQ", "CRS", "CSA"}), 8},
      {"unsigned sender check",
       Members(codes, [](std::string_view t) { return SenderCheckClassOf(t) == kSenderUnsigned; }),
       Set({"BRN", "BRQ", "BRS", "BRA", "BRC", "BSC"}), 6},
      {"unclassified sender check",
       Members(codes,
               [](std::string_view t) { return SenderCheckClassOf(t) == kSenderUnclassified; }),
       Set({"LR"}), 1},
  };
  for (const Table& t : tables) {
    SCOPED_TRACE(t.name);
    std::set<std::string> want_short;  // the members the universe reaches
    for (const std::string& m : t.want) {
      if (m.size() <= 3) want_short.insert(m);
    }
    EXPECT_EQ(t.got, want_short);
    EXPECT_EQ(t.got.size(), t.count);
  }
  // The members longer than three letters, and their near misses.
  EXPECT_TRUE(IsMessageFormat("adoc"));
  EXPECT_TRUE(IsMessageFormat("html"));
  EXPECT_TRUE(isContentField("rids"));
  EXPECT_FALSE(isCallContentField("rids"));
  for (const char* k : {"hold", "mute", "recv"}) EXPECT_TRUE(isCallContentField(k)) << k;
  for (const char* k : {"ridss", "Rids", "HOLD", "env", "Html"}) {
    EXPECT_FALSE(isContentField(k) || isCallContentField(k) || IsMessageFormat(k)) << k;
  }

  // "PR" and "FW" have content fields of their own, seen through the split:
  // an event of that type carrying every key splits into the common content
  // fields, its own fields, and nothing more.
  auto ContentKeysOf = [&](const char* type, std::vector<std::string> extra) {
    json::Object fields;
    fields.emplace_back("T", type);
    for (const std::string& k : keys) {
      if (k != "T") fields.emplace_back(k, 1);
    }
    for (std::string& k : extra) fields.emplace_back(std::move(k), 1);
    SplitResult split = SplitEnvelope(json::Value(std::move(fields)));
    std::set<std::string> got;
    if (split.content) {
      for (const auto& m : split.content->object()) got.insert(m.first);
    }
    return got;
  };
  std::set<std::string> common = Set({"m", "mf", "a", "f", "em", "img", "rids", "rat", "fw", "sm",
                                      "sl", "sd", "ke", "q", "ctt", "vt", "vs", "lg", "imf"});
  EXPECT_EQ(common.size(), 19u);
  std::set<std::string> pr = common;
  for (const char* k : {"pq", "pa", "dv", "fg", "gd", "cl", "cv", "cp"}) pr.insert(k);
  EXPECT_EQ(ContentKeysOf("PR", {"rids"}), pr);
  std::set<std::string> fw = common;
  fw.insert("env");
  EXPECT_EQ(ContentKeysOf("FW", {"rids", "env"}), fw);
  EXPECT_EQ(ContentKeysOf("M", {"rids", "env"}), common);

  std::vector<std::string> sig(std::begin(kContentSigFields), std::end(kContentSigFields));
  EXPECT_EQ(sig, (std::vector<std::string>{"a", "em", "f", "m", "sl"}));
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
  VOX_ASSERT_OK(back);
  EXPECT_EQ(*back, env);

  // Keys match without regard to case; unknown keys are ignored.
  auto folded = UnmarshalEnvelope(R"({"V":3,"ID":"x","TS":5,"extra":[1]})");
  VOX_ASSERT_OK(folded);
  EXPECT_EQ(folded->ID, "x");
  EXPECT_EQ(folded->TS, 5);
  EXPECT_FALSE(UnmarshalEnvelope(R"({"ts":"5"})").ok());
  EXPECT_FALSE(UnmarshalEnvelope(R"({"ts":1.5})").ok());
  EXPECT_FALSE(UnmarshalEnvelope(R"([1])").ok());
  EXPECT_FALSE(UnmarshalEnvelope(R"({"v":3)").ok());

  // Two members naming one field in different case are one text that two
  // readers could read as two envelopes: refused, equal values or not.
  // Unknown keys that differ in case name nothing and stay ignored.
  for (const char* ambiguous : {R"({"p":"a","P":"b"})", R"({"id":"x","Id":"x"})",
                                R"({"P":"a","p":"b"})", R"({"ts":1,"TS":1})"}) {
    SCOPED_TRACE(ambiguous);
    EXPECT_FALSE(UnmarshalEnvelope(ambiguous).ok());
    EXPECT_FALSE(EnvelopeFromJSON(json::Parse(ambiguous).value()).ok());
  }
  VOX_EXPECT_OK(UnmarshalEnvelope(R"({"id":"x","xy":1,"XY":2})"));

  // An envelope comes from others: its nesting is bounded far below the
  // general limit.
  const std::string deep = R"({"v":3,"x":)" + std::string(40, '[') + std::string(40, ']') + "}";
  VOX_EXPECT_OK(json::Parse(deep));
  auto refused = UnmarshalEnvelope(deep);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().text().find("exceeded max depth"), std::string::npos);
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
