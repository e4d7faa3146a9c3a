// Presence asking on a clock moved by hand, the presence row, and the
// folding of call-view wakes.
#include <gtest/gtest.h>

#include <deque>
#include <thread>

#include "base/test_ok.h"
#include "rerave/conn/testing_facade.h"
#include "rerave/views/presence_asking.h"
#include "rerave/views/testing_views.h"
#include "wakebook/wakebook.h"

namespace vox::rerave::testing {
namespace VOX_FILE_LOCAL {

using namespace std::chrono_literals;

std::string text(const json::Value& v) { return json::Marshal(v).value_or("?"); }

// A row with only an id and a state leaves the other keys out instead of sending them empty. The
// heard time goes out as a whole number of microseconds, so the odd last digit of 1700000000000001
// would show any rounding.
TEST(PresenceEntry, KeysOnlyWhenSet) {
  EXPECT_EQ(text(presenceEntry({"did:b", "unknown", {}, "", "", "", ""})),
            R"({"id":"did:b","state":"unknown"})");
  presenceRow r{"did:b", "here", storage::Time{std::chrono::microseconds(1700000000000001)},
                "relay", "desk", "1.0", "linux"};
  EXPECT_EQ(text(presenceEntry(r)),
            R"({"id":"did:b","state":"here","lastHeard":1700000000000001,"via":"relay",)"
            R"("client":"desk","clientVersion":"1.0","platform":"linux"})");
}

// Answers in the direct chat "d" only, and counts the questions per chat.
class directOnly : public presenceQuestions {
 public:
  bool PresenceAnswerable(const std::string& chat) override { return chat == "d"; }
  // Counts the question before deciding its answer, so a failed one is counted too. The chat is
  // compared first, so only a question in "d" uses up failNext_, and exchange lets exactly one of
  // two concurrent callers fail.
  Error AskPresenceIn(const std::string& chat) override {
    std::lock_guard lk(mu_);
    ++asked_[chat];
    return chat == "d" && failNext_.exchange(false) ? Error::New("реле молчит") : Error();
  }
  // Reading inserts a 0 for a chat never asked about, so even this lookup changes the map and
  // needs the lock.
  int asked(const std::string& chat) {
    std::lock_guard lk(mu_);
    return asked_[chat];
  }
  std::atomic<bool> failNext_{false};

 private:
  std::mutex mu_;
  std::map<std::string, int> asked_;
};

// A fatal assertion here returns from this helper only; the calling test goes on with the failure
// recorded.
void watch(watchBook& book, int64_t tag, std::string view, std::string chat) {
  subscription s;
  s.tag = tag;
  s.view = std::move(view);
  s.chat = std::move(chat);
  ASSERT_TRUE(book.applyWatch(book.beginWatch(tag), s, 0));
}

// The total of the one entry with this name, or -1 when there is none, which lets a caller tell
// "not registered" from "registered and never woken".
int64_t wakesOf(std::string_view name) {
  int64_t total = -1;
  for (const wakebook::Entry& e : wakebook::Entries()) {
    if (e.Name == name) {
      EXPECT_EQ(total, -1) << "one entry per name";
      total = e.Total;
    }
  }
  return total;
}

TEST(PresenceAsking, TwoConnectionsAskEachTickUnderOneWakeEntry) {
  const std::string loopName = "присутствие: вопрос смотрящего";
  auto questions = std::make_shared<directOnly>();
  manualPushClock clock;
  watchBook a, b;
  // Each connection watches the direct chat twice over and a group chat;
  // b also has a timeline view, which asks nothing.
  watch(a, 1, "presence", "d");
  watch(a, 2, "presence", "d");
  watch(a, 3, "presence", "g");
  watch(b, 1, "presence", "d");
  watch(b, 2, "timeline", "t");

  auto [done, stop] = WithCancel(Context::Background());
  bool nodeOpen = false;
  std::mutex nodeMu;
  // Both task threads call this at each pass, so nodeOpen is read under nodeMu, the lock the test
  // takes to change it.
  auto asker = [&]() -> std::shared_ptr<presenceQuestions> {
    std::lock_guard lk(nodeMu);
    return nodeOpen ? questions : nullptr;
  };
  std::thread ta([&] { presenceAskLoop(done, clock, a, asker); });
  std::thread tb([&] { presenceAskLoop(done, clock, b, asker); });
  // Waits are numbered from 0 across both loops, so number 1 means that both are waiting. Each
  // tick adds two waits, hence 3, 5 and 7 below; advancing sooner could let a loop miss the tick.
  ASSERT_TRUE(clock.call(1));
  // Later counts are compared with this one, so wakes already on the entry do not matter.
  const int64_t before = wakesOf(loopName);
  ASSERT_GE(before, 0) << "registered before the first tick";

  // No node: the tick is counted, nothing is asked.
  clock.advance(10s);
  ASSERT_TRUE(clock.call(3));
  EXPECT_EQ(questions->asked("d"), 0);

  {
    std::lock_guard lk(nodeMu);
    nodeOpen = true;
  }
  // Set while both tasks wait, so that one of the next tick's two questions fails. It still
  // counts, which gives 2 after this tick and 4 after the next.
  questions->failNext_ = true;  // a failed question is dropped, the next tick asks again
  clock.advance(10s);
  ASSERT_TRUE(clock.call(5));
  EXPECT_EQ(questions->asked("d"), 2) << "one question per connection and chat";
  clock.advance(10s);
  ASSERT_TRUE(clock.call(7));
  EXPECT_EQ(questions->asked("d"), 4);
  EXPECT_EQ(questions->asked("g"), 0) << "a chat the node does not answer in";
  EXPECT_EQ(questions->asked("t"), 0);
  // Three ticks of two connections make 6; the tick without a node counts as well.
  EXPECT_EQ(wakesOf(loopName) - before, 6) << "both connections' ticks on one entry";

  // The loops end only with their context, so joining before stop would block for good.
  stop();
  ta.join();
  tb.join();
}

class PresenceWatchTest : public FacadeTest {};

TEST_F(PresenceWatchTest, AWatchAsksAtOnceWhereTheNodeAnswers) {
  auto questions = std::make_shared<directOnly>();
  serveInitialised([&](Server& s) { s.PresenceQuestions = questions; });
  VOX_ASSERT_OK(srv->openNodeWith("Анна", "ru"));
  std::unique_ptr<TestClient> c = opened(first);
  ASSERT_NE(c, nullptr);
  // Sends one request and returns the next frame as text. A missing frame becomes text too, so the
  // comparison shows the reason instead of reading an absent value.
  auto answer = [&](const char* frame) {
    c->SendSealed(json::Parse(frame).value());
    auto f = c->Next();
    return f.ok() ? text(*f) : "no frame: " + f.error().text();
  };
  EXPECT_EQ(answer(R"({"watch":"presence","tag":1,"chat":"d"})"),
            R"({"view":1,"state":{"presence":[]}})");
  EXPECT_EQ(questions->asked("d"), 1) << "asked before the first draw";
  // A group chat the node does not answer in is never asked.
  EXPECT_EQ(answer(R"({"watch":"presence","tag":2,"chat":"g"})"),
            R"({"view":2,"state":{"presence":[]}})");
  EXPECT_EQ(questions->asked("g"), 0);
  // Without a chat the watch is refused: the answer carries the tag under "err" and no view frame
  // comes first.
  EXPECT_EQ(answer(R"({"watch":"presence","tag":3})"),
            R"x({"err":3,"code":"bad_request","message":"вид presence: нужен чат (chat)"})x");
}

TEST(CallWakes, ABurstBeforeTheTaskStartsIsOneRedraw) {
  callWakes wakes;
  std::deque<std::function<void()>> queued;
  // Only queues the task, so the test decides when it runs and can wake again before or during it.
  auto start = [&](std::function<void()> fn) {
    queued.push_back(std::move(fn));
    return true;
  };
  int redraws = 0;
  // Declared as std::function because the body passes itself on by name, which auto would not
  // allow. The counter grows before the check, so only the first run wakes again and the chain
  // ends at two.
  std::function<void()> redraw = [&] {
    // The first redraw is woken again while it works.
    if (++redraws == 1) wakes.wake(start, redraw);
  };
  for (int i = 0; i < 5; ++i) wakes.wake(start, redraw);
  ASSERT_EQ(queued.size(), 1u);
  // The task runs in place while its own wake appends to the queue; a deque keeps references to
  // its elements valid on push_back, where a vector could move the running function.
  queued.front()();
  queued.pop_front();
  EXPECT_EQ(redraws, 1);
  ASSERT_EQ(queued.size(), 1u) << "a wake during the work starts one more task";
  queued.front()();
  queued.pop_front();
  EXPECT_EQ(redraws, 2);

  // A task that cannot start leaves no wake pending.
  wakes.wake([](std::function<void()>) { return false; }, redraw);
  wakes.wake(start, redraw);
  EXPECT_EQ(queued.size(), 1u);
}

}  // namespace
}  // namespace vox::rerave::testing
