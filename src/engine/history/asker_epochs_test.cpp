#include "engine/history/asker_epochs.h"

#include <gtest/gtest.h>

namespace vox::engine {
namespace VOX_FILE_LOCAL {

EpochKey epoch(int64_t v) { return EpochKey{v, "id" + std::to_string(v), "key" + std::to_string(v)}; }

// Routes are kept per chat, the latest request's epoch wins, and a flood
// of fresh routes keeps the bound, pushing out the oldest first.
TEST(AskerEpochs, KeptPerChatAndRouteWithinTheBound) {
  askerEpochs a;
  a.note("c", "", epoch(1), epoch(1));
  EXPECT_EQ(a.kept(), 0u);
  a.note("c", "r", epoch(1), epoch(1));
  a.note("d", "r", epoch(2), epoch(2));
  a.note("c", "r", epoch(3), epoch(3));
  EXPECT_EQ(a.of("c", "r")->first.Version, 3);
  EXPECT_EQ(a.of("d", "r")->second.Version, 2);
  EXPECT_FALSE(a.of("c", "other").has_value());
  EXPECT_EQ(a.kept(), 2u);

  for (size_t i = 0; i < askerEpochs::kMaxAskerRoutes + 100; ++i) {
    a.note("c", "flood" + std::to_string(i), epoch(9), epoch(9));
  }
  EXPECT_EQ(a.kept(), askerEpochs::kMaxAskerRoutes);
  EXPECT_FALSE(a.of("c", "r").has_value());
  EXPECT_FALSE(a.of("c", "flood0").has_value());
  EXPECT_TRUE(a.of("c", "flood" + std::to_string(askerEpochs::kMaxAskerRoutes + 99)).has_value());
}

}  // namespace
}  // namespace vox::engine
