/*
 * Pins the automatic-download rules from the outside: the JSON form of the settings, the mapping
 * from MIME type to kind and rule, the reasons that wait, and the decision over one file. The JSON
 * tests compare whole marshalled texts, so a renamed key, a changed order or a changed number
 * fails them. The decision test runs a table of cases against variants of Defaults() and a fixed
 * clock, and the pairs that break two rules at once fix which reason wins. The last test takes the
 * age arithmetic to the ends of int64, where a plain subtraction or multiplication would overflow.
 */
#include "autodownload/rules.h"

#include <gtest/gtest.h>

#include <limits>

#include "base/test_ok.h"

namespace vox::autodownload {
namespace VOX_FILE_LOCAL {

// 24 × 60 × 60 × 1000: one day in the milliseconds that the stamps use.
constexpr int64_t kDay = 86'400'000;
// A fixed present, passed to DecideAt as its now, so no case depends on the real clock.
constexpr int64_t kNow = 1'700'000'000'000;
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// A value that fails to marshal is recorded as a test failure and gives an empty text, so the
// calling test goes on to its own comparison instead of reading a missing value.
std::string marshal(const json::Value& v) {
  Result<std::string> text = json::Marshal(v);
  EXPECT_TRUE(text.ok());
  return text.value_or("");
}

TEST(RulesTest, DefaultsAsJSON) {
  // The limits are whole mebibytes: 104857600 is 100 × 1024 × 1024, 52428800 is 50 MiB and
  // 10485760 is 10 MiB. The rule for files carries a limit although it is disabled.
  EXPECT_EQ(marshal(Defaults().ToJSON()),
            R"({"enabled":true,)"
            R"("photos":{"enabled":true,"maxSize":0,"onWifi":true,"onCellular":true},)"
            R"("videos":{"enabled":true,"maxSize":104857600,"onWifi":true,"onCellular":false},)"
            R"("audio":{"enabled":true,"maxSize":52428800,"onWifi":true,"onCellular":true},)"
            R"("files":{"enabled":false,"maxSize":10485760,"onWifi":true,"onCellular":false},)"
            R"("maxAgeDays":0})");
}

TEST(RulesTest, StoredSettingsFillNothingFromDefaults) {
  // Three shapes of absence at once: photos, files and maxAgeDays are missing, audio is null, and
  // videos has two of its four members. All of them must read as false or 0. The videos rule shows
  // it best: onWifi comes back false although its default is true.
  Result<json::Value> stored =
      json::Parse(R"({"enabled":true,"videos":{"maxSize":5,"onCellular":true},"audio":null})");
  VOX_ASSERT_OK(stored);
  Result<Settings> s = Settings::FromJSON(*stored);
  VOX_ASSERT_OK(s);
  EXPECT_EQ(marshal(s->ToJSON()),
            R"({"enabled":true,)"
            R"("photos":{"enabled":false,"maxSize":0,"onWifi":false,"onCellular":false},)"
            R"("videos":{"enabled":false,"maxSize":5,"onWifi":false,"onCellular":true},)"
            R"("audio":{"enabled":false,"maxSize":0,"onWifi":false,"onCellular":false},)"
            R"("files":{"enabled":false,"maxSize":0,"onWifi":false,"onCellular":false},)"
            R"("maxAgeDays":0})");

  // What is written reads back whole.
  Result<Settings> again = Settings::FromJSON(Defaults().ToJSON());
  VOX_ASSERT_OK(again);
  EXPECT_EQ(*again, Defaults());
}

TEST(RulesTest, SettingsOfTheWrongShapeAreRefused) {
  // Each text is valid JSON, so Parse must succeed and the refusal can come only from FromJSON.
  // The cases cover the top level, its direct members and a member inside a rule; 1.5 must be
  // refused, not cut down to 1.
  for (const char* text : {
           R"([])",
           R"({"enabled":"yes"})",
           R"({"maxAgeDays":1.5})",
           R"({"photos":true})",
           R"({"files":{"maxSize":"big"}})",
       }) {
    SCOPED_TRACE(text);
    Result<json::Value> v = json::Parse(text);
    VOX_ASSERT_OK(v);
    EXPECT_FALSE(Settings::FromJSON(*v).ok());
  }
}

TEST(RulesTest, KindOfIsAByteExactPrefix) {
  // The slash belongs to the prefix: "image" alone and "imagex/png" both miss "image/" and fall to
  // "files", as does the empty type.
  struct Case {
    std::string_view mime, kind;
  } cases[] = {
      {"image/png", "photos"}, {"video/mp4", "videos"}, {"audio/ogg", "audio"},
      {"Image/png", "files"},  {"image", "files"},      {"text/plain", "files"},
      {"", "files"},           {"imagex/png", "files"},
  };
  Settings s = Defaults();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mime);
    EXPECT_EQ(KindOf(c.mime), c.kind);
    // The default rules differ from each other, so the value tells which.
    const Rule& want = c.kind == "photos"   ? s.Photos
                       : c.kind == "videos" ? s.Videos
                       : c.kind == "audio"  ? s.Audio
                                            : s.Files;
    EXPECT_EQ(RuleFor(c.mime, s), want);
  }
}

// Waiting is decided by exact text: "No-space" differs from a waiting reason by one capital and
// must not wait. The empty reason, which stands for a download, does not wait either.
TEST(RulesTest, WaitingReasons) {
  for (std::string_view r : {kReasonNoSpace, kReasonWifiDenied, kReasonCellularDenied}) {
    EXPECT_TRUE(waits(r)) << r;
  }
  for (std::string_view r : {kReasonNoBody, kReasonOff, kReasonKindOff, kReasonTooOld,
                             kReasonTooBig, kReasonAlreadyHere, kReasonNoHolder,
                             std::string_view(""), std::string_view("No-space")}) {
    EXPECT_FALSE(waits(r)) << r;
  }
}

// Cases that break two rules fix the order of the checks: a missing body is reported before the
// master switch, the switch before a complete local copy, size before connection, and connection
// before the local copy. Reordering the checks in DecideAt changes the reason that callers see,
// and with it whether waits() holds.
TEST(RulesTest, DecideAt) {
  Settings on = Defaults();
  Settings off = on;
  off.Enabled = false;
  Settings aged = on;
  aged.MaxAgeDays = 1;
  Settings forever = on;
  // kMax / kDay is 106751991167 days; one more day times 86400000 no longer fits int64. The
  // matching case has stamps of 1, so a limit that wrapped to a negative number would wrongly give
  // "too-old".
  forever.MaxAgeDays = kMax / kDay + 1;  // the limit in ms leaves int64
  // Both connections are closed and the size is capped at 100 bytes. The size cases therefore pass
  // an empty connection, which denies nothing, so that the size alone decides.
  Settings tight = on;
  tight.Photos.MaxSize = 100;
  tight.Photos.OnWifi = false;
  tight.Photos.OnCellular = false;

  struct Case {
    const char* name;
    std::string_view mime;
    int64_t size;
    std::string_view local;
    bool body;
    int64_t received, announced;
    const Settings* s;
    std::string_view conn;
    std::string_view want;  // empty: download
  } cases[] = {
      {"plain photo", "image/png", 10, "", true, kNow, kNow, &on, "wifi", ""},
      {"no body beats off", "image/png", 10, "", false, kNow, kNow, &off, "wifi", "no-body"},
      {"off beats complete", "image/png", 10, "complete", true, kNow, kNow, &off, "wifi", "off"},
      {"files are off by default", "text/plain", 10, "", true, kNow, kNow, &on, "wifi",
       "kind-off"},
      {"capitalised MIME is a file", "Image/png", 10, "", true, kNow, kNow, &on, "wifi",
       "kind-off"},
      // Age: the earlier stamp above 0 counts.
      {"exactly one day", "image/png", 10, "", true, kNow - kDay, kNow, &aged, "wifi", ""},
      {"a millisecond older", "image/png", 10, "", true, kNow, kNow - kDay - 1, &aged, "wifi",
       "too-old"},
      {"only received set", "image/png", 10, "", true, kNow - kDay - 1, 0, &aged, "wifi",
       "too-old"},
      {"only announced set", "image/png", 10, "", true, -5, kNow - kDay - 1, &aged, "wifi",
       "too-old"},
      {"both stamps 0", "image/png", 10, "", true, 0, 0, &aged, "wifi", ""},
      {"stamp from the future", "image/png", 10, "", true, kMax, kMax, &aged, "wifi", ""},
      {"no age limit", "image/png", 10, "", true, 1, 1, &on, "wifi", ""},
      {"huge age limit", "image/png", 10, "", true, 1, 1, &forever, "wifi", ""},
      // Size: exactly MaxSize passes; 0 is no limit.
      {"exactly the size limit", "image/png", 100, "", true, kNow, kNow, &tight, "", ""},
      {"a byte over", "image/png", 101, "", true, kNow, kNow, &tight, "", "too-big"},
      {"too big beats connection", "image/png", 101, "", true, kNow, kNow, &tight, "cellular",
       "too-big"},
      {"photos have no size limit", "image/png", kMax, "", true, kNow, kNow, &on, "cellular", ""},
      {"video over 100 MiB", "video/mp4", 104857601, "", true, kNow, kNow, &on, "wifi",
       "too-big"},
      {"video on cellular", "video/mp4", 10, "", true, kNow, kNow, &on, "cellular",
       "cellular-denied"},
      {"photo on wifi denied", "image/png", 10, "", true, kNow, kNow, &tight, "wifi",
       "wifi-denied"},
      {"unknown connection denies nothing", "image/png", 10, "", true, kNow, kNow, &tight,
       "unknown", ""},
      {"connection is case-sensitive", "video/mp4", 10, "", true, kNow, kNow, &on, "Cellular",
       ""},
      {"complete comes last", "image/png", 10, "complete", true, kNow, kNow, &on, "wifi",
       "already-here"},
      {"denied before already here", "video/mp4", 10, "complete", true, kNow, kNow, &on,
       "cellular", "cellular-denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The stamps come from the case while now stays kNow. For "a millisecond older" the earlier
    // stamp is kNow - 86400001, so the age passes the one-day limit by 1.
    Decision d = DecideAt(c.mime, c.size, c.local, c.body, c.received, c.announced, kNow, *c.s,
                          c.conn);
    EXPECT_EQ(d.Why, c.want);
    // Download and Why must agree: a download has no reason, and a refusal always names one.
    EXPECT_EQ(d.Download, c.want.empty());
  }
}

TEST(RulesTest, AgeMarkAndLimitAtTheEdges) {
  // A stamp of 0 or less counts as unset and must not win as the smaller number: (5, -1) gives 5,
  // while (5, 3) gives the earlier 3.
  EXPECT_EQ(ageMark(5, 3), 3);
  EXPECT_EQ(ageMark(0, 3), 3);
  EXPECT_EQ(ageMark(5, -1), 5);
  EXPECT_EQ(ageMark(0, 0), std::nullopt);
  EXPECT_EQ(ageMark(-1, -1), std::nullopt);

  EXPECT_FALSE(tooOld(1, kMax, 0));   // no limit
  EXPECT_FALSE(tooOld(1, kMax, -3));  // no limit either
  // The limit is 106751991167 × 86400000 = 9223372036828800000 ms and the age is kMax - 1, about
  // seven hours more, so it is exceeded. One day more on the limit leaves the range, and the
  // answer turns to false.
  EXPECT_TRUE(tooOld(1, kMax, kMax / kDay));  // the largest limit that fits still counts
  EXPECT_FALSE(tooOld(1, kMax, kMax / kDay + 1));
  EXPECT_FALSE(tooOld(1, kMax, kMax));
  EXPECT_FALSE(tooOld(kMax, kMin, 1));  // now − mark below the range
}

}  // namespace
}  // namespace vox::autodownload
