#include <gtest/gtest.h>

#include "base/test_ok.h"
#include "engine/keyexchange/chatkey_ask.h"

namespace vox::engine {
namespace VOX_FILE_LOCAL {

using std::chrono::seconds;

struct manualClock {
  std::chrono::steady_clock::time_point now{};
  askBackoff::clock fn() {
    return [this] { return now; };
  }
};

TEST(AskBackoffTest, WaitDoublesUpToAnHourAndAGiveResetsIt) {
  struct step {
    int at;  // seconds since the start
    bool allowed;
    const char* chat = "c";
    bool give = false;  // a give with new material before the ask
  };
  const std::vector<step> steps = {
      {0, true},
      {10, false},
      {70, true},  // 60 s after the first
      {100, false},
      {189, false},
      {190, true},  // 120 s after the last
      {190, true, "other"},  // another chat keeps its own wait
      // 240, 480, 960, 1920 and then 3600 s: the hour is the ceiling.
      {430, true},
      {910, true},
      {1870, true},
      {3790, true},
      {7389, false},
      {7390, true},
      {10989, false},
      {10990, true},
      // A give puts the chat back to 30 s since the last ask.
      {11019, false, "c", true},
      {11020, true},
      {11079, false},
      {11080, true},
  };
  manualClock clk;
  askBackoff b(clk.fn());
  for (const auto& s : steps) {
    SCOPED_TRACE(std::to_string(s.at) + " s, " + s.chat);
    clk.now = std::chrono::steady_clock::time_point{} + seconds(s.at);
    if (s.give) b.chatKeyAskSucceeded(s.chat);
    EXPECT_EQ(b.chatKeyAskAllowed(s.chat), s.allowed);
  }
}

TEST(AskBackoffTest, EpochFingerprintNeedsMaterial) {
  const std::string jwk = R"({"kty":"oct","k":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"})";
  auto text = epochFingerprintOf(R"({"key":)" + jwk + R"(,"version":5,"keyType":"meta"})");
  VOX_ASSERT_OK(text);
  EXPECT_EQ(text->size(), 12u);
  for (const char* bad : {R"({"version":5})", R"({"key":""})", "[1]", "not json"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(epochFingerprintOf(bad).ok());
  }
}

}  // namespace
}  // namespace vox::engine
