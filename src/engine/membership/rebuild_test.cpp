#include "engine/membership/rebuild.h"

#include <gtest/gtest.h>

#include <vector>

namespace vox::engine {
namespace VOX_FILE_LOCAL {

using Clock = rebuildPace::Clock;
using std::chrono::milliseconds;

// Passes asked for at every chance from start to end, each rebuilding a
// chat: when each ran, in ms from the start.
std::vector<int64_t> passesAtEveryChance(rebuildPace& pace, Clock::time_point start,
                                         Clock::time_point end) {
  std::vector<int64_t> at;
  for (auto t = pace.earliest(start); t <= end; t = pace.earliest(t)) {
    pace.rebuilt(t);
    at.push_back(std::chrono::duration_cast<milliseconds>(t - start).count());
  }
  return at;
}

TEST(RebuildPace, AMemberAskingWithoutEndGetsOnePassAPause) {
  const Clock::time_point t0{};
  rebuildPace pace;
  // The first pass comes after the gathering delay, each next one four
  // times further, then one a minute.
  const auto first = passesAtEveryChance(pace, t0, t0 + milliseconds(200'000));
  EXPECT_EQ(first, (std::vector<int64_t>{200, 1000, 4200, 17000, 68200, 128200, 188200}));
  // Ten minutes of asking buy a pass a minute.
  rebuildPace flood;
  EXPECT_EQ(passesAtEveryChance(flood, t0, t0 + std::chrono::minutes(10)).size(), 13u);

  // After twice the longest pause without a pass, the pause starts over:
  // a theft found long after the last one is undone soon.
  const auto later = t0 + milliseconds(188'200) + 2 * kMaxMembershipRebuildPause + milliseconds(1);
  EXPECT_EQ(pace.earliest(later), later + kMembershipRebuildDelay);
  pace.rebuilt(later + kMembershipRebuildDelay);
  EXPECT_EQ(pace.earliest(later + kMembershipRebuildDelay),
            later + kMembershipRebuildDelay + kMembershipRebuildPause);
}

}  // namespace
}  // namespace vox::engine
