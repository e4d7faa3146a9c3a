#include "playqueue/playqueue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <thread>

namespace vox::playqueue {
namespace VOX_FILE_LOCAL {

// "a:here b:coming" → tracks.
std::vector<Track> tracks(std::string_view layout) {
  std::vector<Track> out;
  std::istringstream in{std::string(layout)};
  std::string word;
  while (in >> word) {
    size_t colon = word.find(':');
    out.push_back(Track{word.substr(0, colon), word.substr(colon + 1)});
  }
  return out;
}

// Installs a seeded source for the test's lifetime.
class SeededRandom {
 public:
  explicit SeededRandom(uint64_t seed) : prev_(SetRandomSource(SeededSource(seed))) {}
  ~SeededRandom() { SetRandomSource(prev_); }

 private:
  RandomSource prev_;
};

TEST(PlayqueueTest, NextAndPreload) {
  const char* mixed = "a:here b:coming c:unreachable d:here e:coming";
  const char* twice = "x:here y:here x:here z:coming";
  struct Case {
    const char* list;
    std::string_view current, mode;
    bool hereOnly;
    std::optional<Pick> next;
    std::vector<std::string> preload;
  } cases[] = {
      // down: the first playable below, never wrapping
      {mixed, "a", "down", false, Pick{"b", true}, {"b", "e"}},
      {mixed, "b", "down", false, Pick{"d", false}, {"e"}},
      {mixed, "e", "down", false, std::nullopt, {}},
      {mixed, "a", "down", true, Pick{"d", false}, {"b", "e"}},
      {mixed, "d", "down", true, std::nullopt, {"e"}},
      {"a:here b:unreachable c:unreachable", "a", "down", false, std::nullopt, {}},
      // up: the first playable above
      {mixed, "e", "up", false, Pick{"d", false}, {"b"}},
      {mixed, "d", "up", false, Pick{"b", true}, {"b"}},
      {mixed, "a", "up", false, std::nullopt, {}},
      // any other mode steps down but fetches nothing ahead
      {mixed, "b", "", false, Pick{"d", false}, {}},
      {mixed, "b", "Down", false, Pick{"d", false}, {}},
      // one: the same track whatever its state
      {mixed, "c", "one", false, Pick{"c", true}, {}},
      {mixed, "a", "one", true, Pick{"a", false}, {}},
      // stop, an unknown key and an empty list give nothing
      {mixed, "a", "stop", false, std::nullopt, {}},
      {mixed, "zz", "down", false, std::nullopt, {}},
      {mixed, "zz", "one", false, std::nullopt, {}},
      {"", "a", "down", false, std::nullopt, {}},
      // a key held twice steps from its first occurrence
      {twice, "x", "down", false, Pick{"y", false}, {"z"}},
      {twice, "x", "up", false, std::nullopt, {}},
      // shuffle with no other playable track: nothing
      {"a:here b:unreachable", "a", "shuffle", false, std::nullopt, {}},
      {"a:here a:coming", "a", "shuffle", false, std::nullopt, {}},
      {"a:here b:coming c:here", "c", "shuffle", true, Pick{"a", false}, {}},
      // fetching ahead: the next two coming tracks, skipping the rest
      {"h:here c1:coming u:unreachable c2:coming c3:coming", "h", "down", false,
       Pick{"c1", true}, {"c1", "c2"}},
      {"c1:coming u:unreachable c2:coming h2:here c3:coming", "c3", "up", false,
       Pick{"h2", false}, {"c2", "c1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.list) + " from " + std::string(c.current) + " " +
                 std::string(c.mode) + (c.hereOnly ? " here-only" : ""));
    std::vector<Track> list = tracks(c.list);
    EXPECT_EQ(Next(list, c.current, c.mode, c.hereOnly), c.next);
    EXPECT_EQ(Preload(list, c.current, c.mode), c.preload);
  }
}

TEST(PlayqueueTest, ShuffleDrawsUniformlyAmongTheOtherPlayableTracks) {
  SeededRandom seeded(42);
  std::vector<Track> list = tracks("a:here b:coming c:unreachable d:here a:coming e:coming");
  std::map<std::string, int> seen;
  constexpr int kDraws = 3000;
  for (int i = 0; i < kDraws; ++i) {
    std::optional<Pick> p = Next(list, "a", "shuffle", false);
    ASSERT_TRUE(p);
    ++seen[p->ID];
    EXPECT_EQ(p->Wait, p->ID != "d");
  }
  // Neither the current key (at any place) nor the unreachable track; each
  // of the three others about a third of the time.
  EXPECT_EQ(seen.size(), 3u);
  for (const char* id : {"b", "d", "e"}) {
    EXPECT_GT(seen[id], kDraws / 3 - kDraws / 10) << id;
    EXPECT_LT(seen[id], kDraws / 3 + kDraws / 10) << id;
  }
}

TEST(PlayqueueTest, RandomSourceIsReplaceableAndSeeded) {
  std::vector<size_t> first, second;
  {
    SeededRandom seeded(7);
    for (int i = 0; i < 20; ++i) first.push_back(RandomIndex(1000));
  }
  {
    SeededRandom seeded(7);
    for (int i = 0; i < 20; ++i) second.push_back(RandomIndex(1000));
  }
  EXPECT_EQ(first, second);

  // A source answering out of range still gives an index in range.
  RandomSource prev = SetRandomSource([](size_t n) { return n + 3; });
  EXPECT_EQ(RandomIndex(5), 3u);
  EXPECT_EQ(RandomIndex(0), 0u);
  SetRandomSource(prev);

  // The default source, restored by an empty one, answers in range.
  SetRandomSource({});
  for (int i = 0; i < 100; ++i) EXPECT_LT(RandomIndex(3), 3u);
  SetRandomSource(prev);
}

TEST(PlayqueueTest, ShuffleReachesEveryOrder) {
  SeededRandom seeded(3);
  const std::vector<std::string> keys = {"k1", "k2", "k3"};
  std::set<std::vector<std::string>> orders;
  for (int i = 0; i < 300; ++i) {
    std::vector<std::string> shuffled = keys;
    Shuffle(&shuffled);
    EXPECT_TRUE(std::is_permutation(shuffled.begin(), shuffled.end(), keys.begin()));
    orders.insert(shuffled);
  }
  EXPECT_EQ(orders.size(), 6u);

  std::vector<std::string> none;
  Shuffle(&none);
  EXPECT_TRUE(none.empty());
}

TEST(PlayqueueTest, DrawsWhileTheSourceIsReplaced) {
  RandomSource prev = SetRandomSource(SeededSource(1));
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([] {
      std::vector<Track> list = tracks("a:here b:here c:coming");
      for (int i = 0; i < 2000; ++i) {
        std::optional<Pick> p = Next(list, "a", "shuffle", false);
        ASSERT_TRUE(p);
        ASSERT_NE(p->ID, "a");
      }
    });
  }
  threads.emplace_back([] {
    for (uint64_t seed = 0; seed < 200; ++seed) SetRandomSource(SeededSource(seed));
  });
  for (std::thread& t : threads) t.join();
  SetRandomSource(prev);
}

}  // namespace
}  // namespace vox::playqueue
