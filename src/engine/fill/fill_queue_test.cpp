// The fill worker's record on its own: queue order under plain and urgent
// pushes, the awaited-front check, the blind list, the cause tally and the
// idle signal.
#include "engine/fill/fill_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace vox::engine {
namespace VOX_FILE_LOCAL {

struct pushStep {
  std::string chat;
  bool urgent;
};

TEST(TimelineFillQueue, PushesKeepOneEntryPerChatAndUrgentOnesGoFirst) {
  struct Case {
    const char* name;
    std::vector<pushStep> pushes;
    std::vector<std::string> want;
  } cases[] = {
      {"plain pushes append", {{"a", false}, {"b", false}, {"c", false}}, {"a", "b", "c"}},
      {"a plain push of a queued chat changes nothing",
       {{"a", false}, {"b", false}, {"a", false}},
       {"a", "b"}},
      {"an urgent push moves a queued chat to the front, the rest keep their order",
       {{"a", false}, {"b", false}, {"c", false}, {"c", true}},
       {"c", "a", "b"}},
      {"an urgent push of a new chat goes first", {{"a", false}, {"b", true}}, {"b", "a"}},
      {"a later urgent push goes before an earlier one",
       {{"a", true}, {"b", true}},
       {"b", "a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    timelineFill f;
    for (const auto& p : c.pushes) f.push(p.chat, p.urgent);
    EXPECT_EQ(f.queued(), c.want);
  }
}

TEST(TimelineFillQueue, TheChatBeingFilledIsQueuedAgainAndAwaitedFrontsAreSeen) {
  timelineFill f;
  f.push("a", false);
  ASSERT_EQ(f.pop(), "a");
  f.setBusy("a");
  f.push("a", false);  // pushed while it is filled
  EXPECT_EQ(f.queued(), std::vector<std::string>{"a"});
  // Only another chat that a reader waits for makes a fill step aside.
  EXPECT_FALSE(f.frontIsAwaited("a"));
  f.push("a", true);
  EXPECT_FALSE(f.frontIsAwaited("a"));
  f.push("b", false);
  EXPECT_TRUE(f.frontIsAwaited("b"));  // the awaited "a" is at the front
  f.push("b", true);
  EXPECT_TRUE(f.frontIsAwaited("a"));
  ASSERT_EQ(f.pop(), "b");
  // Popped chats are no longer wanted: queued again plain, they wait.
  f.push("b", false);
  EXPECT_EQ(f.queued(), (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(f.frontIsAwaited("a"));
  EXPECT_TRUE(f.frontIsAwaited("b"));

  EXPECT_TRUE(f.filling("a"));
  f.noteProgress(64, 2000);
  EXPECT_EQ(f.progress("a"), std::make_pair(int64_t{64}, int64_t{2000}));
  EXPECT_FALSE(f.progress("b").has_value());
  f.setBusy("");
  EXPECT_FALSE(f.filling(""));
  EXPECT_FALSE(f.progress("").has_value());
}

TEST(TimelineFillQueue, TheBlindListKeepsTheNewestSixteenByTimeOnce) {
  timelineFill f;
  // Twenty envelopes met newest first, as a fill walks, one of them twice.
  for (int i = 20; i >= 1; --i) f.noteBlind("c", "e" + std::to_string(i), i * 1000);
  f.noteBlind("c", "e20", 20'000);
  std::vector<std::string> want;
  for (int i = 20; i >= 5; --i) want.push_back("e" + std::to_string(i));
  EXPECT_EQ(f.blindOf("c"), want);
  // A later fill adds to the list an earlier one left: a newer envelope
  // pushes out the oldest, an older one does not get in.
  f.noteBlind("c", "e21", 21'000);
  f.noteBlind("c", "e0", 0);
  EXPECT_EQ(f.blindOf("c").front(), "e21");
  EXPECT_EQ(f.blindOf("c").back(), "e6");
  EXPECT_EQ(f.blindOf("c").size(), kBlindKept);
  f.noteBlind("", "x", 1);
  f.noteBlind("d", "", 1);
  EXPECT_TRUE(f.blindOf("d").empty());
  f.forgetBlind("c");
  EXPECT_TRUE(f.blindOf("c").empty());
}

TEST(TimelineFillQueue, CauseTallyKeepsEightTextsAndOrdersByCountThenText) {
  fillCauses c;
  for (int i = 0; i < 10; ++i) noteFailure(c, "ошибка " + std::to_string(9 - i));
  noteFailure(c, "ошибка 9");
  EXPECT_EQ(failureSummary(c),
            "ошибка 9 x2; прочее x2; ошибка 2 x1; ошибка 3 x1; ошибка 4 x1; ошибка 5 x1; "
            "ошибка 6 x1; ошибка 7 x1; ошибка 8 x1");
  EXPECT_EQ(failureSummary(fillCauses{}), "");

  timelineFill f;
  f.noteCauses("c", c);
  EXPECT_TRUE(f.causesOf("c").has_value());
  f.noteCauses("c", fillCauses{});
  EXPECT_FALSE(f.causesOf("c").has_value());
}

TEST(TimelineFillQueue, IncompleteMarksCarryTheUnreadIds) {
  timelineFill f;
  EXPECT_FALSE(f.unreadAfterFill("c").has_value());
  f.markIncomplete("c", {10, 2}, {"x", "y"});
  EXPECT_EQ(f.incompleteMark("c"), (fillMark{10, 2}));
  EXPECT_EQ(f.unreadAfterFill("c"), (std::vector<std::string>{"x", "y"}));
  EXPECT_FALSE(f.unreadPartial("c"));
  f.clearIncomplete("c");
  EXPECT_FALSE(f.incompleteMark("c").has_value());
  EXPECT_FALSE(f.unreadAfterFill("c").has_value());

  // A fill that left a flood unread keeps the newest ids and says so.
  std::vector<std::string> flood;
  for (size_t i = 0; i < kUnreadKept + 5; ++i) flood.push_back("u" + std::to_string(i));
  f.markIncomplete("c", {10, 2}, flood);
  ASSERT_TRUE(f.unreadAfterFill("c").has_value());
  EXPECT_EQ(f.unreadAfterFill("c")->size(), kUnreadKept);
  EXPECT_EQ(f.unreadAfterFill("c")->front(), "u0");
  EXPECT_TRUE(f.unreadPartial("c"));
  f.markIncomplete("c", {11, 2}, {"x"});
  EXPECT_FALSE(f.unreadPartial("c"));
  f.markIncomplete("c", {12, 2}, flood);
  f.clearIncomplete("c");
  EXPECT_FALSE(f.unreadPartial("c"));
}

TEST(TimelineFillQueue, IdleOnlyOnceScannedWithNothingQueuedOrClaimed) {
  timelineFill f;
  EXPECT_FALSE(f.waitIdle(std::chrono::milliseconds(0)));
  f.push("a", false);
  f.markScanned();
  EXPECT_FALSE(f.waitIdle(std::chrono::milliseconds(0)));
  ASSERT_EQ(f.pop(), "a");
  EXPECT_FALSE(f.waitIdle(std::chrono::milliseconds(0)));  // claimed
  std::thread done([&] { f.finished(); });
  EXPECT_TRUE(f.waitIdle(std::chrono::seconds(5)));
  done.join();
  f.push("b", false);
  EXPECT_FALSE(f.waitIdle(std::chrono::milliseconds(0)));
  f.stopped();
  EXPECT_TRUE(f.waitIdle(std::chrono::milliseconds(0)));
  EXPECT_TRUE(f.queued().empty());
}

TEST(TimelineFillQueue, WakerHoldsOnePokeAndStopEndsEveryWait) {
  fillWaker w;
  w.poke();
  w.poke();
  EXPECT_TRUE(w.waitPoke());  // the two pokes were one
  std::thread stopper([&] { w.stop(); });
  EXPECT_FALSE(w.waitPoke());
  EXPECT_FALSE(w.waitDelay());
  stopper.join();
  fillWaker d;
  d.endDelay();
  EXPECT_TRUE(d.waitDelay());
}

}  // namespace
}  // namespace vox::engine
