/*
 * Drives the book through the calls a connection makes and checks what survives a re-watch, an
 * unwatch and a change of the access watcher. The helper watch runs one frame from its turn to its
 * end, and timeline builds the patched subscription that most cases vary. Where frames must
 * overlap, the test calls beginWatch and endWatch itself.
 */
#include "rerave/views/watch_book.h"

#include <gtest/gtest.h>

namespace vox::rerave {
namespace VOX_FILE_LOCAL {

subscription timeline(int64_t tag, std::string chat, int64_t limit) {
  subscription s;
  s.tag = tag;
  s.view = "timeline";
  s.chat = std::move(chat);
  s.limit = limit;
  // Patches are on by default because only a patched timeline can be marked for growth.
  s.patch = true;
  return s;
}

bool watch(watchBook& book, const subscription& s, uint64_t seq) {
  const uint64_t turn = book.beginWatch(s.tag);
  const bool applied = book.applyWatch(turn, s, seq);
  book.endWatch(s.tag);
  return applied;
}

TEST(WatchBook, ARewatchKeepsTheDrawingOnlyWhenItContinuesIt) {
  struct Case {
    const char* name;
    subscription again;
    uint64_t seq;
    bool kept;
    bool grows;
  };
  // Each variant also raises the limit from 50 to 80, so the one field it changes is what must
  // prevent the growth or drop the drawing.
  subscription anchored = timeline(1, "c", 80);
  anchored.around = "m1";
  subscription unpatched = timeline(1, "c", 80);
  unpatched.patch = false;
  subscription members = timeline(1, "c", 80);
  members.view = "members";
  const Case cases[] = {
      {"a larger limit with the drawing's seq", timeline(1, "c", 80), 3, true, true},
      {"the same limit", timeline(1, "c", 50), 3, true, false},
      {"a smaller limit", timeline(1, "c", 20), 3, true, false},
      {"an anchor", anchored, 3, true, false},
      {"no patches any more", unpatched, 3, true, false},
      {"another chat", timeline(1, "d", 80), 3, false, false},
      {"another view", members, 3, false, false},
      {"no seq", timeline(1, "c", 80), 0, false, false},
      {"an older seq", timeline(1, "c", 80), 2, false, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    watchBook book;
    ASSERT_TRUE(watch(book, timeline(1, "c", 50), 0));
    // The drawing is remembered under seq 3, so only a re-watch that names 3 continues it; 0 and 2
    // must lose it.
    book.rememberDrawn(1, drawnView{3, {viewRow{"m1", 5, "d", json::Value()}}, json::Value()});
    ASSERT_TRUE(watch(book, tc.again, tc.seq));
    EXPECT_EQ(book.drawnOf(1).seq, tc.kept ? 3u : 0u);
    EXPECT_EQ(book.takeGrowth(1), tc.grows);
    EXPECT_FALSE(book.takeGrowth(1)) << "the mark is read once";
  }
}

TEST(WatchBook, AnUnwatchForgetsTheTagAndOvertakesWatchesInFlight) {
  watchBook book;
  ASSERT_TRUE(watch(book, timeline(1, "c", 50), 0));
  book.recordPush(1, sentView{4, {}, {}});
  book.noteViewFailure(1, "сломалось");
  // The turn is taken before the unwatch and applied after it, as when a slow watch task is
  // overtaken. The unwatch gets the higher turn, so the late watch must be refused.
  const uint64_t late = book.beginWatch(1);
  ASSERT_TRUE(book.unwatch(1));
  EXPECT_FALSE(book.applyWatch(late, timeline(1, "c", 50), 0));
  book.endWatch(1);
  EXPECT_FALSE(book.current(1));
  EXPECT_TRUE(book.subsSnapshot().second.empty());
  EXPECT_FALSE(book.clearViewFailure(1));
  // Records of a tag no longer watched are not kept.
  book.recordPush(1, sentView{5, {}, {}});
  book.rememberDrawn(1, drawnView{1, {}, json::Value()});
  EXPECT_TRUE(book.subsSnapshot().second.empty());
  EXPECT_EQ(book.drawnOf(1).seq, 0u);
  EXPECT_FALSE(book.unwatch(1)) << "an unknown tag is harmless";
}

// Each release adds its own amount, so the sum tells which watchers went. Replacing the first
// gives 1, the call for the unwatched tag 2 releases the second for 11, and the unwatch of tag 2
// brings 111.
TEST(WatchBook, OnlyTheNewestAccessWatchFollowsChanges) {
  watchBook book;
  subscription access;
  access.tag = 1;
  access.view = "access";
  ASSERT_TRUE(watch(book, access, 0));
  int released = 0;
  book.replaceAccessWatch(1, [&] { return std::function<void()>([&] { ++released; }); });
  book.replaceAccessWatch(1, [&] { return std::function<void()>([&] { released += 10; }); });
  EXPECT_EQ(released, 1) << "the older watcher goes";
  book.replaceAccessWatch(2, [&] { return std::function<void()>([&] { released += 100; }); });
  EXPECT_EQ(released, 11) << "a tag no longer watched registers nothing";
  access.tag = 2;
  ASSERT_TRUE(watch(book, access, 0));
  book.replaceAccessWatch(2, [&] { return std::function<void()>([&] { released += 100; }); });
  book.unwatch(2);
  EXPECT_EQ(released, 111);
  // The unwatch has already cleared the watcher, so a second release must add nothing.
  book.releaseAccessWatch();
  EXPECT_EQ(released, 111);
}

}  // namespace
}  // namespace vox::rerave
