/*
 * Drives Serve with recorded steps and a captured log, checking the reason line, the step order
 * and the closing line. Contexts are cancelled before the call, so Serve has nothing to wait for
 * at its start. One test lets the steps finish; the other blocks the facade's step past the limit
 * and frees it afterwards.
 */
#include "nodeprog/serve.h"

#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"

namespace vox::nodeprog {
namespace VOX_FILE_LOCAL {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The steps as they ran, shared with a task that may outlive the test's
// scope.
struct record {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> ran;
  // Guarded by mu; the blocked facade step waits for it to turn true.
  bool released = false;
  void add(std::string what) {
    std::lock_guard lk(mu);
    ran.push_back(std::move(what));
    cv.notify_all();
  }
  // Answers a copy, since the task may still append after the lock goes.
  std::vector<std::string> all() {
    std::lock_guard lk(mu);
    return ran;
  }
};

// Each step holds its own share of the record, which keeps it alive for a task left behind.
stopSteps recorded(const std::shared_ptr<record>& rec) {
  return {.catchUp = [rec] { rec->add("catch-up"); },
          .listener = [rec] { rec->add("listener"); },
          .facade = [rec] { rec->add("facade"); }};
}

// Why serving stops decides the first line; every way stops in the same
// order.
TEST(Serve, SaysWhyItStopsAndStopsInOrder) {
  const Error acceptFailed = Error::New("rerave: приём соединений: Bad file descriptor");
  struct row {
    const char* name;
    std::function<void(const Context& node, const Context& failed)> stop;
    std::string line;
  } rows[] = {
      {"listener failed", [&](const Context&, const Context& failed) { failed.Cancel(acceptFailed); },
       "узел: страница: rerave: приём соединений: Bad file descriptor"},
      {"input ended", [](const Context& node, const Context&) { node.Cancel(errStdinGone); },
       "останавливаюсь: входной поток закрыт — родитель ушёл"},
      {"signal", [](const Context& node, const Context&) { node.Cancel(); },
       "останавливаюсь по сигналу"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    log::CaptureSink capture;
    // Fresh contexts for each row: a cancelled one would carry its cause into the next.
    auto node = WithCancel(Context::Background()).first;
    auto failed = WithCancel(Context::Background()).first;
    auto rec = std::make_shared<record>();
    r.stop(node, failed);
    // Five seconds is just a bound; the steps return at once.
    EXPECT_TRUE(Serve(node, failed, recorded(rec), std::chrono::seconds(5)));
    EXPECT_THAT(rec->all(), ElementsAre("catch-up", "listener", "facade"));
    auto lines = capture.Records();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], r.line);
    EXPECT_THAT(lines[1], HasSubstr("узел закрыт за "));
  }
}

TEST(Serve, AFacadeThatDoesNotCloseInTimeIsLeftBehind) {
  log::CaptureSink capture;
  auto node = WithCancel(Context::Background()).first;
  auto failed = WithCancel(Context::Background()).first;
  auto rec = std::make_shared<record>();
  stopSteps steps = recorded(rec);
  // Replaces the recorded step. The wait releases mu while it blocks, so the test can still take
  // the lock to free it.
  steps.facade = [rec] {
    std::unique_lock lk(rec->mu);
    rec->ran.push_back("facade");
    rec->cv.wait(lk, [&] { return rec->released; });
  };
  node.Cancel();
  EXPECT_FALSE(Serve(node, failed, std::move(steps), std::chrono::milliseconds(50)));
  auto lines = capture.Records();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "узел не закрылся за 50ms — выхожу незакрытым");
  {
    // The task still runs the facade's step; let it end.
    std::lock_guard lk(rec->mu);
    rec->released = true;
    rec->cv.notify_all();
  }
  EXPECT_THAT(rec->all(), ElementsAre("catch-up", "listener", "facade"));
}

}  // namespace
}  // namespace vox::nodeprog
