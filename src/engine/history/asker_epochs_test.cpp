#include "engine/history/asker_epochs.h"

#include <functional>

#include <gtest/gtest.h>

#include "base/test_ok.h"
#include "engine/chatkeys/withdrawn.h"
#include "sqlitestore/testing_fixture.h"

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

// An answer goes under the asker's epoch only while that epoch is held,
// vouched for, not withdrawn, and older than the newest; otherwise the
// newest serves.
TEST(AskerEpochs, SealOnlyWithAnOlderEpochStillServing) {
  const std::vector<EpochKey> metas = {epoch(1), epoch(2)};
  const std::vector<EpochKey> contents = {epoch(1), epoch(2)};
  struct row {
    const char* name;
    EpochKey meta, content;
    std::function<void(storage::ConfigStore&)> setup;
    bool seals;
  };
  const std::vector<row> rows = {
      {"older and serving", epoch(1), epoch(1), {}, true},
      {"the newest already", epoch(2), epoch(2), {}, false},
      {"meta not held", epoch(0), epoch(1), {}, false},
      {"meta material differs", EpochKey{1, "id1", "other"}, epoch(1), {}, false},
      {"content not held", epoch(1), epoch(3), {}, false},
      {"unvouched",
       epoch(1),
       epoch(1),
       [](storage::ConfigStore& c) { VOX_ASSERT_OK(c.SetConfig(unprovenEpochsKey("c"), "id1")); },
       false},
      {"withdrawn by version",
       epoch(1),
       epoch(1),
       [](storage::ConfigStore& c) { VOX_ASSERT_OK(c.SetConfig(withdrawnEpochsKey("c"), "v1")); },
       false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    sqlitestore::testing::TempStore store;
    if (r.setup) r.setup(store.store());
    EXPECT_EQ(askerEpochSeals(store.store(), "c", metas, contents, r.meta, r.content), r.seals);
  }
}

}  // namespace
}  // namespace vox::engine
