// A node whose relay port is left to its default counts the wakes of its
// periodic loops in the process's wake book, under the names and periods the
// book lists.
#include <gtest/gtest.h>

#include <optional>

#include "base/test_ok.h"
#include "engine/core/node.h"
#include "engine/history/history_executor.h"
#include "identity/identity.h"
#include "sqlitestore/testing_fixture.h"
#include "wakebook/loops.h"
#include "wakebook/wakebook.h"

namespace vox::engine {
namespace VOX_FILE_LOCAL {

std::optional<wakebook::Entry> entryOf(std::string_view name) {
  for (const auto& e : wakebook::Entries()) {
    if (e.Name == name) return e;
  }
  return std::nullopt;
}

int64_t totalOf(std::string_view name) {
  auto e = entryOf(name);
  return e ? e->Total : 0;
}

TEST(NodeWakeBook, DefaultPortCountsTheSamplerAndTheAssemblyChase) {
  auto id = identity::Generate("A");
  VOX_ASSERT_OK(id);
  sqlitestore::testing::TempStore store;
  auto exec = std::make_shared<manualExecutor>();
  NodeParts parts;
  parts.executor = exec;
  auto n = Node::New(*id, &store.store(), std::move(parts));
  VOX_ASSERT_OK(n);

  const int64_t samplerBefore = totalOf(wakebook::kLoadSamplerLoop);
  const int64_t chaseBefore = totalOf(wakebook::kAssemblyChaseLoop);
  // A received frame, even a broken one, starts a sampling run; the chase
  // ticks once a period.
  (void)(*n)->Receive("not an envelope");
  exec->advance(wakebook::kLoadSamplerPeriod);
  exec->advance(wakebook::kAssemblyChasePeriod);

  auto sampler = entryOf(wakebook::kLoadSamplerLoop);
  ASSERT_TRUE(sampler.has_value());
  EXPECT_GT(sampler->Total, samplerBefore);
  EXPECT_EQ(sampler->Period, wakebook::kLoadSamplerPeriod);
  auto chase = entryOf(wakebook::kAssemblyChaseLoop);
  ASSERT_TRUE(chase.has_value());
  EXPECT_GT(chase->Total, chaseBefore);
  EXPECT_EQ(chase->Period, wakebook::kAssemblyChasePeriod);
  (*n)->Close();
}

}  // namespace
}  // namespace vox::engine
