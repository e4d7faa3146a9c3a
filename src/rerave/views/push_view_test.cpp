// The state dispatcher on a real Server: which views draw in which lock
// state, with and without a node, and the slow-build lines.
#include <gtest/gtest.h>

#include <algorithm>

#include "base/log.h"
#include "rerave/conn/testing_facade.h"
#include "rerave/views/single_flight.h"
#include "rerave/views/testing_views.h"

namespace vox::rerave::testing {
namespace VOX_FILE_LOCAL {

// A window read that fails, as a broken store would.
class brokenTimeline : public timelineSteps {
 public:
  // Fails before any argument is looked at, so every chat, anchor and limit gives the same read
  // error.
  Result<TimelineWindowView> window(engine::Node&, const std::string&, int64_t,
                                    const std::string&, int64_t) override {
    return Error::New("лента: чтение окна сломалось");
  }
};

// Fixture with a real Server whose vault is initialised but has no node open; a test that needs
// one calls openNodeWith itself. Views are drawn by calling conn->snapshot(tag), and what was sent
// is read back from wire.
class DispatchTest : public ServerTest {
 protected:
  void SetUp() override {
    serverOptions o = options();
    // The timeline member is read here once, so a derived fixture has to set it in its
    // constructor, which gtest runs before SetUp.
    o.parts.timeline = timeline;
    srv = newServer(std::move(o));
    ASSERT_NE(srv, nullptr);
    auto c = srv->Init(kPassword, "первый", NewClientKeyText(), "");
    ASSERT_TRUE(c.ok()) << c.error().text();
    conn = std::make_shared<connState>(*srv, wire);
  }
  // conn was built on *srv, so it is dropped before the server closes. srv is null when SetUp
  // stopped at its own assertion, hence the check.
  void TearDown() override {
    conn.reset();
    if (srv) srv->Close();
  }
  // Puts a subscription straight into the watch book and draws nothing, so frame numbers in the
  // tests count snapshot calls only.
  void watch(int64_t tag, std::string view, std::string chat = {}) {
    subscription s;
    s.tag = tag;
    s.view = std::move(view);
    s.chat = std::move(chat);
    s.limit = 10;
    ASSERT_TRUE(conn->book().applyWatch(conn->book().beginWatch(tag), s, 0));
  }
  // Counts the lines that contain text, not the occurrences: a line holding it twice adds one.
  size_t countOf(const std::vector<std::string>& lines, std::string_view text) {
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.find(text) != std::string::npos;
    });
  }

  std::shared_ptr<timelineSteps> timeline;  // the node's own when none
  std::unique_ptr<Server> srv;
  std::shared_ptr<fakeWire> wire = std::make_shared<fakeWire>();
  std::shared_ptr<connState> conn;
};

TEST_F(DispatchTest, TheLockStateDecidesWhatIsDrawn) {
  watch(1, "vault");
  watch(2, "timeline", "c");
  watch(3, "pools");
  // No node yet: the empty timeline and the pools state.
  EXPECT_EQ(conn->snapshot(2).status, 0);
  // "view" carries the tag of the watch, here 2, not the name of the view.
  EXPECT_EQ(json::Marshal(wire->frame(0)).value(), R"({"view":2,"state":{"messages":[]}})");
  EXPECT_EQ(conn->snapshot(3).status, 0);
  EXPECT_TRUE(wire->frame(1).Get("state").Get("pools").IsArray());

  VOX_ASSERT_OK(srv->openNodeWith("Анна", "ru"));
  EXPECT_EQ(conn->snapshot(2).status, 0);
  // A chat the node never filled: no rows, and no counts with a total of 0.
  EXPECT_EQ(json::Marshal(wire->frame(2)).value(),
            R"({"view":2,"state":{"messages":[],"hasOlder":false,"hasNewer":false,"filling":true}})");

  ASSERT_TRUE(srv->LockNow());
  // Refused snapshots must leave the count at n, which makes n the index of the next frame, the
  // vault's.
  const size_t n = wire->count();
  EXPECT_EQ(conn->snapshot(2).status, 2);
  // Both views drew while no node had been opened; after a lock the same calls answer 2, so the
  // two states are not the same to the dispatcher.
  EXPECT_EQ(conn->snapshot(3).status, 2);
  EXPECT_EQ(wire->count(), n);
  EXPECT_EQ(conn->snapshot(1).status, 0);
  EXPECT_EQ(wire->frame(n).Get("state").GetString("state"), "locked");
  // Only drawn views leave a record.
  auto sent = conn->book().subsSnapshot().second;
  // Tags 2 and 3 have their record from the draws before the lock; being refused afterwards does
  // not take it away.
  EXPECT_TRUE(sent.contains(1) && sent.contains(2) && sent.contains(3));
}

TEST_F(DispatchTest, SlowBuildsAreLoggedButNotTheVault) {
  // With a threshold of zero even an instant build counts as slow, so the test needs no delay.
  scopedEnv slow("VOX_SLOW_SNAPSHOT", "0s");
  VOX_ASSERT_OK(srv->openNodeWith("Анна", "ru"));
  watch(1, "vault");
  watch(7, "timeline", "c");
  // Installed after the node is open, so the lines searched come from the two snapshots.
  log::CaptureSink logs;
  conn->snapshot(1);
  EXPECT_EQ(countOf(logs.Records(), "снимок собран долго"), 0u);
  conn->snapshot(7);
  auto lines = logs.Records();
  EXPECT_EQ(countOf(lines, "rerave: снимок собран долго view=timeline chat=c ms="), 1u)
      << ::testing::PrintToString(lines);
  auto parts = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("rerave: лента собиралась долго — по частям") != std::string::npos;
  });
  ASSERT_NE(parts, lines.end()) << ::testing::PrintToString(lines);
  // The keys in their order.
  size_t at = 0;
  // Each search starts where the previous key ended, so a key that is present but out of order
  // fails too. If "chat=c" is found at 40, the next key is looked for from 46.
  for (std::string_view key : {"chat=c", "строк=0", "вложений=0", "предел=10", "вокруг=",
                               "метка=7", "окно_мс=", "опись_мс=", "сборка_мс="}) {
    const size_t found = parts->find(key, at);
    ASSERT_NE(found, std::string::npos) << key << " in " << *parts;
    at = found + key.size();
  }
}

class DispatchWithoutReadsTest : public DispatchTest {
 protected:
  // Set in the constructor because SetUp hands timeline to the server options.
  DispatchWithoutReadsTest() { timeline = std::make_shared<brokenTimeline>(); }
};

TEST_F(DispatchWithoutReadsTest, AWindowThatCannotBeReadSendsNothing) {
  VOX_ASSERT_OK(srv->openNodeWith("Анна", "ru"));
  watch(1, "timeline", "c");
  log::CaptureSink logs;
  EXPECT_EQ(conn->snapshot(1).status, 1);
  // The second failure gives the same status, yet the log count below stays at 1: a repeated
  // failure of one watch is not logged again.
  EXPECT_EQ(conn->snapshot(1).status, 1);
  EXPECT_EQ(wire->count(), 0u);
  EXPECT_EQ(countOf(logs.Records(), "вид не нарисован: чтение не удалось"), 1u);
}

// The first run sets runs to 1 and its two nested asks return without running anything; one
// follow-up run then makes it 2. The last ask arrives when nothing is running and runs at once,
// giving 3.
TEST(SingleFlight, AsksDuringARunAreFoldedIntoOneMoreRun) {
  singleFlight f;
  int runs = 0;
  // A std::function captured by reference lets the lambda hand itself back to f.run.
  std::function<void()> work = [&] {
    if (++runs == 1) {
      // Asked twice while running: both are answered by one later run.
      f.run(work);
      f.run(work);
    }
  };
  f.run(work);
  EXPECT_EQ(runs, 2);
  f.run(work);
  EXPECT_EQ(runs, 3);
}

}  // namespace
}  // namespace vox::rerave::testing
