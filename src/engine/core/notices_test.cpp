/*
 * Drives notices through its public calls and checks the revisions, the signals and the row cache
 * they leave behind. A revision pair holds the general revision first and the urgent one second,
 * and starts at (1, 0). The signal tests take a signal before the notice and then look at that old
 * handle, since a notice closes the signal it replaces rather than the one handed out next.
 */
#include "engine/core/notices.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace vox::engine {
namespace VOX_FILE_LOCAL {

using Rev = std::pair<uint64_t, uint64_t>;

TEST(Revisions, ScopedGeneralAndUrgent) {
  notices n;
  EXPECT_EQ(n.Revision("timeline", "c1"), Rev(1, 0));

  n.notifyScoped({{"timeline", "c1", ""}});
  auto r1 = n.Revision("timeline", "c1");
  EXPECT_GT(r1.first, 1u);
  EXPECT_EQ(n.Revision("timeline", "c2"), Rev(1, 0));
  EXPECT_EQ(n.Revision("timeline", ""), Rev(1, 0));

  // Same key twice in one call: one epoch step.
  n.notifyScoped({{"timeline", "c1", ""}, {"timeline", "c1", ""}});
  EXPECT_EQ(n.Revision("timeline", "c1").first, r1.first + 1);

  n.notifyOwn({{"chats", "", "c1"}});
  auto own = n.Revision("chats", "");
  // An own notice stamps both halves of the pair with the same epoch.
  EXPECT_EQ(own.first, own.second);

  n.notify();
  // This key was never named before, yet after a general notice it must read the same revision as
  // the keys that were.
  auto all = n.Revision("files", "x").first;
  EXPECT_EQ(n.Revision("timeline", "c1").first, all);
  EXPECT_EQ(n.Revision("chats", "").first, all);
  EXPECT_EQ(n.Revision("chats", "").second, own.second);  // urgent kept
}

TEST(Revisions, KeyIsViewZeroChat) {
  EXPECT_EQ(revisionKey("timeline", ""), "timeline");
  // The length is given because the literal holds a zero byte: 8 letters, the zero and "c" make
  // 10, while a plain C string would end after "timeline".
  EXPECT_EQ(revisionKey("timeline", "c"), std::string("timeline\0c", 10));
  // A chat id cannot fake another view's key.
  notices n;
  n.notifyScoped({{"a", "b", ""}});
  EXPECT_EQ(n.Revision("a\0b", "").first, 1u);
}

TEST(Revisions, OwnEventWithoutScopesRaisesEverythingAndUrgentChats) {
  notices n;
  auto before = n.Revision("chats", "");
  n.notifyOwnEvent("c1", "ZZZ");  // a type without scopes
  auto after = n.Revision("chats", "");
  EXPECT_GT(after.first, before.first);
  EXPECT_GT(after.second, 0u);
  EXPECT_GT(n.Revision("files", "").first, 1u);
}

TEST(Revisions, EventsMergeOrFallBackToGeneral) {
  notices n;
  auto scopesM = eventScopes("c1", "M");
  // Without scopes for M the batch would turn general, and the exact step expected below would not
  // hold.
  if (scopesM.empty()) GTEST_SKIP() << "M has no scopes";
  n.notifyEvents("c1", {"M", "E"});
  auto r = n.Revision(scopesM[0].View, scopesM[0].Chat).first;
  EXPECT_EQ(r, 2u);  // one step for both types, from 1
  // A view outside the batch stays at 1, which shows that the notice was scoped and not general.
  EXPECT_EQ(n.Revision("nothing-here", "").first, 1u);
}

TEST(Signals, WaiterWokenOnceAndFreshSignalOpen) {
  notices n;
  Signal s = n.Changes();
  std::atomic<bool> woke{false};
  // The thread may reach Wait before or after the notice; a signal already closed lets it through
  // at once, so the test needs no start handshake.
  std::thread t([&] {
    s.Wait();
    woke = true;
  });
  n.notifyScoped({{"timeline", "c", ""}});
  t.join();
  EXPECT_TRUE(woke);
  EXPECT_TRUE(s.Closed());
  Signal fresh = n.Changes();
  EXPECT_FALSE(fresh.Closed());
  EXPECT_FALSE(fresh == s);
  // A woken waiter sees the change.
  EXPECT_GT(n.Revision("timeline", "c").first, 1u);
}

TEST(Signals, UrgentOnlyForOwn) {
  notices n;
  Signal u = n.UrgentChanges();
  n.notifyScoped({{"timeline", "c", ""}});
  EXPECT_FALSE(u.Closed());
  n.notifyOwn({{"timeline", "c", ""}});
  EXPECT_TRUE(u.Closed());
}

TEST(Signals, WaitEndsWithContext) {
  Signal s;
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The cancel may come before or during the wait, and both must end it with false, because the
  // signal itself was never closed.
  std::thread t([&] { cancel(); });
  EXPECT_FALSE(s.Wait(ctx));
  t.join();
}

struct rowsSpy : chatRowMarks {
  int drops = 0;
  std::vector<std::string> marked;
  void dropAll() override { ++drops; }
  void markChanged(const std::string& c) override { marked.push_back(c); }
};

TEST(Signals, ChatRowCacheFollowsScopes) {
  notices n;
  rowsSpy rows;
  n.setRowCache(&rows);
  // Only the chats scope reaches the row cache; the timeline scope for the same chat adds no
  // second mark.
  n.notifyScoped({{"chats", "", "c1"}, {"timeline", "c1", ""}});
  EXPECT_EQ(rows.marked, std::vector<std::string>{"c1"});
  EXPECT_EQ(rows.drops, 0);
  n.notifyScoped({{"chats", "", ""}});
  EXPECT_EQ(rows.drops, 1);
  n.notify();
  EXPECT_EQ(rows.drops, 2);
}

}  // namespace
}  // namespace vox::engine
