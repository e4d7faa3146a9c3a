#include "engine/membership/rebuild.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/log.h"
#include "base/test_ok.h"
#include "engine/membership/testing_kit.h"

namespace vox::engine {
namespace VOX_FILE_LOCAL {

using namespace testing;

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

// A chain of joins, each by a link of a member whose own join is dated
// after it: the replay in time order seats one link of the chain a pass,
// from its far end. Longer than kMaxRebuildPasses, the rebuild stops at
// the cap, says so, and leaves the rest to the chat's sweep, which seats
// them all as they were.
TEST(RebuildChatMembership, AChainLongerThanThePassCapEndsAsItWas) {
  constexpr int kChain = kMaxRebuildPasses + 8;
  constexpr int64_t kT0 = 1'700'000'000'000'000;
  kitMember c = newMember("C");
  built g = buildGenesis(c, json::Parse(R"({"ct":"group","em":"basic","im":"open"})").value(),
                         "default", true, kT0)
                .value();
  const std::string chat = g.env.C;
  std::vector<kitMember> m;
  for (int i = 0; i < kChain; ++i) m.push_back(newMember("M" + std::to_string(i)));
  std::vector<built> frames{g, buildJoin(c, chat, {.ts = kT0 + 1}).value()};
  for (int i = 0; i < kChain; ++i) {
    // M[i] came by M[i+1]'s link, the last one by the creator's.
    const kitMember& inviter = i + 1 < kChain ? m[i + 1] : c;
    frames.push_back(buildJoin(m[i], chat,
                               {.token = makeToken(chat, inviter).value(), .ts = kT0 + 100 + i})
                         .value());
  }
  kitNode n({chat}, kitOpenParts());
  for (const auto& f : frames) n.node->Receive(f.json);
  auto seated = [&] {
    int k = 0;
    for (const auto& s : n.store->ListIntroductions(chat).value()) k += s.IsActive ? 1 : 0;
    return k;
  };
  ASSERT_TRUE(eventually([&] { return seated() == kChain + 1; }));
  const auto seats = n.store->ListIntroductions(chat).value();
  const auto journal = n.store->ListMembershipEvents(chat).value();

  log::CaptureSink sink;
  VOX_ASSERT_OK(RebuildChatMembership(*n.node, chat, {}));
  int capped = 0;
  for (const auto& l : sink.Records()) capped += l.find("ждут после всех проходов") != std::string::npos;
  EXPECT_EQ(capped, 1);
  ASSERT_TRUE(eventually([&] { return seated() == kChain + 1; }));
  EXPECT_EQ(n.store->ListIntroductions(chat).value(), seats);
  EXPECT_EQ(n.store->ListMembershipEvents(chat).value().size(), journal.size());
}

}  // namespace
}  // namespace vox::engine
