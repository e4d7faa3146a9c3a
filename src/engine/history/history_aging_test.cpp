/*
 * Checks historyAging by plain arithmetic around a fixed moment: time is passed in as an argument,
 * so the tests neither sleep nor read a clock. Tests of gaps, spacing and marks pass null stores;
 * those that load or save pass one configRows object as both the chat store and the config store.
 * The usual order is activity first, then gaps or asks, then a question at a chosen moment, since
 * the answers depend on what was noted before.
 */
#include "engine/history/history_aging.h"

#include <gtest/gtest.h>

#include <limits>

#include "base/log.h"
#include "engine/history/history_testing.h"
#include "storage/testing_null_store.h"

namespace vox::engine {
namespace VOX_FILE_LOCAL {

using namespace std::chrono_literals;
using TimePoint = historyAging::TimePoint;

const TimePoint kNow = TimePoint(std::chrono::seconds(1700000000));

int64_t micros(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

class configRows : public storage::testing::NullStore {
 public:
  Result<std::optional<std::string>> GetConfig(const std::string& key) override {
    auto it = values.find(key);
    if (it == values.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  Error SetConfig(const std::string& key, const std::string& value) override {
    ++writes;
    values[key] = value;
    return {};
  }
  Result<std::map<std::string, storage::ChatState>> ChatStates() override {
    std::map<std::string, storage::ChatState> out;
    for (const auto& [chat, ts] : lastTS) {
      storage::ChatState st;
      st.ChatID = chat;
      st.LastTS = ts;
      out[chat] = st;
    }
    return out;
  }
  std::map<std::string, int64_t> lastTS{{"b", micros(kNow - 1h)}};
  std::map<std::string, std::string> values;
  int writes = 0;
};

TEST(HistoryAging, DeafGapsDoNotCountAsQuiet) {
  historyAging a(nullptr, nullptr);
  a.noteActivity("c", micros(kNow - 2h));
  a.noteActivity("c", 0);
  a.noteActivity("c", micros(kNow - 3h));  // older: ignored
  EXPECT_TRUE(a.noteDeafGap(kNow - 30min, kNow));
  // Two hours since the newest activity less the 30 min gap leave 90 min.
  EXPECT_EQ(a.chatQuietFor("c", kNow), std::chrono::microseconds(90min));
  // Repeat asks 9 min apart.
  a.noteHistoryAsk("c", kNow - 8min);
  EXPECT_TRUE(a.askedRecently("c", kNow));
  // The 9 min spacing is a tenth of the 90 min quiet, and its far edge already lets a new ask
  // through.
  a.noteHistoryAsk("c", kNow - 9min);
  EXPECT_FALSE(a.askedRecently("c", kNow));
  EXPECT_EQ(a.chatQuietFor("none", kNow), std::chrono::microseconds(0));
  EXPECT_EQ(a.chatQuietFor("c", kNow - 3h), std::chrono::microseconds(0));
}

TEST(HistoryAging, GapsShorterThanFiveMinutesAndTheOldestAreDropped) {
  historyAging a(nullptr, nullptr);
  EXPECT_FALSE(a.noteDeafGap(kNow - 299s, kNow));
  // A default TimePoint is the epoch; it must not turn into a gap, however long the span looks.
  EXPECT_FALSE(a.noteDeafGap(TimePoint{}, kNow));
  EXPECT_FALSE(a.noteDeafGap(kNow, kNow - 1h));
  EXPECT_TRUE(a.noteDeafGap(kNow - 300s, kNow));

  historyAging b(nullptr, nullptr);
  b.noteActivity("c", micros(kNow - 100h));
  // 33 gaps of 5 min, one an hour; the first one falls out.
  for (int i = 0; i < 33; ++i) {
    // The gaps start 99 h to 67 h before kNow, all after the activity at 100 h, so each one still
    // kept shortens the quiet time.
    const auto from = kNow - 99h + std::chrono::hours(i);
    ASSERT_TRUE(b.noteDeafGap(from, from + 5min));
  }
  // 32 gaps take off 160 min, giving 97 h 20 min; a 33rd would give 97 h 15 min.
  EXPECT_EQ(b.chatQuietFor("c", kNow), std::chrono::microseconds(100h - 32 * 5min));
}

TEST(HistoryAging, SpacingOfRepeatAsks) {
  historyAging a(nullptr, nullptr);
  a.noteActivity("busy", micros(kNow - 10min));
  a.noteHistoryAsk("busy", kNow - 1s);
  // Quiet for exactly 10 min is not yet more than kQuietFrom, so even an ask one second old holds
  // nothing back.
  EXPECT_FALSE(a.askedRecently("busy", kNow));
  EXPECT_EQ(a.resumeAskDelay("busy", kNow), std::chrono::microseconds(0));

  a.noteActivity("old", micros(kNow - 100h));
  a.noteHistoryAsk("old", kNow - 5h - 59min);
  // A tenth of 100 h would be 10 h; kAskSpacingCap cuts it to 6 h, hence the edge between 5 h 59
  // min and 6 h.
  EXPECT_TRUE(a.askedRecently("old", kNow));
  a.noteHistoryAsk("old", kNow - 6h);
  EXPECT_FALSE(a.askedRecently("old", kNow));
  // 100 h / 60 would be 100 min; kResumeDelayCap cuts it to 15 min.
  EXPECT_EQ(a.resumeAskDelay("old", kNow), std::chrono::microseconds(15min));
  a.forgetHistoryAsk("old");
  EXPECT_FALSE(a.askedRecently("old", kNow));

  a.noteActivity("mid", micros(kNow - 1h));
  EXPECT_EQ(a.resumeAskDelay("mid", kNow), std::chrono::microseconds(1min));
}

TEST(HistoryAging, ChatsByFreshness) {
  configRows rows;
  historyAging a(&rows, &rows);
  a.noteActivity("c", micros(kNow));
  const std::vector<std::string> in{"b", "a", "c"};
  // No rows are loaded yet: a and b both count as 0 and fall back to id order.
  EXPECT_EQ(a.chatsByFreshness(in), (std::vector<std::string>{"c", "a", "b"}));
  a.loadActivity(kNow);
  EXPECT_EQ(a.chatsByFreshness(in), (std::vector<std::string>{"c", "b", "a"}));
  EXPECT_EQ(in, (std::vector<std::string>{"b", "a", "c"}));
}

// A chat row dated in the future (a sender's clock ahead, or a value past
// what the clock holds) counts as active at load time: it grows quiet like
// any other and does not lead the freshness order for ever.
TEST(HistoryAging, RowsFromTheFutureCountAsActiveNow) {
  configRows rows;
  rows.lastTS = {{"ahead", micros(kNow + 24h * 365)},
                 {"far", std::numeric_limits<int64_t>::max()},
                 {"b", micros(kNow - 1h)}};
  historyAging a(&rows, &rows);
  a.loadActivity(kNow);
  EXPECT_EQ(a.chatQuietFor("ahead", kNow + 2h), std::chrono::microseconds(2h));
  EXPECT_EQ(a.chatQuietFor("far", kNow + 2h), std::chrono::microseconds(2h));
  a.noteActivity("fresh", micros(kNow + 1h));
  EXPECT_EQ(a.chatsByFreshness({"ahead", "b", "fresh"}),
            (std::vector<std::string>{"fresh", "ahead", "b"}));
}

TEST(HistoryAging, HearingIsWrittenOncePerMinute) {
  configRows rows;
  historyAging a(&rows, &rows);
  int written = 0;
  for (int i = 0; i < 13; ++i) written += a.noteHeardNow(kNow + std::chrono::seconds(10 * i));
  EXPECT_EQ(written, 3);  // at 0 s, 60 s and 120 s
  EXPECT_EQ(rows.writes, 3);
  // The key is spelled out here, so changing kHeardKey fails this test; a moment saved under the
  // old key would no longer be found.
  EXPECT_EQ(rows.values["node:heard-until"], std::to_string(micros(kNow + 120s)));
}

TEST(HistoryAging, StoredHearingBecomesTheFirstDeafGap) {
  struct tc {
    std::string stored;
    bool gap;
  };
  // A value past what the clock holds is no time long ago.
  for (const auto& c : {tc{"abc", false}, tc{"0", false}, tc{"", false},
                        tc{std::to_string(std::numeric_limits<int64_t>::max()), false},
                        tc{std::to_string(micros(kNow - 2h)), true}}) {
    SCOPED_TRACE(c.stored);
    configRows rows;
    rows.values["node:heard-until"] = c.stored;
    historyAging a(&rows, &rows);
    log::CaptureSink logs;
    a.loadHeardUntil();
    a.noteActivity("c", micros(kNow - 3h));
    a.noteHearingFrom(nullptr, kNow);
    // With a moment stored 2 h ago the gap covers 2 h of the 3 h, leaving 1 h; an unusable value
    // makes no gap.
    EXPECT_EQ(a.chatQuietFor("c", kNow), c.gap ? std::chrono::microseconds(1h)
                                               : std::chrono::microseconds(3h));
    if (c.stored == "abc" || c.stored == "0") {
      ASSERT_EQ(logs.Records().size(), 1u);
      EXPECT_NE(logs.Records()[0].find("миг слуха на диске не разобран"), std::string::npos);
    }
    // Handed out once.
    a.noteHearingFrom(nullptr, kNow + 1h);
    // Were the stored moment used again, the gap would grow to 3 h and the quiet time would stay 1
    // h.
    EXPECT_EQ(a.chatQuietFor("c", kNow + 1h), c.gap ? std::chrono::microseconds(2h)
                                                    : std::chrono::microseconds(4h));
  }
}

TEST(HistoryAging, CaughtUpMarks) {
  historyAging a(nullptr, nullptr);
  a.noteHistoryCaughtUp("");
  a.noteHistoryCaughtUp("c");
  EXPECT_TRUE(a.historyCaughtUp("c"));
  EXPECT_FALSE(a.historyCaughtUp(""));
  EXPECT_FALSE(a.historyCaughtUp("d"));
}

}  // namespace
}  // namespace vox::engine
