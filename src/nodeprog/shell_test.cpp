/*
 * Feeds the reader through a real pipe and judges it by its log, then checks the interface lines
 * directly. readerLog swaps in a collecting sink, starts listenShell, writes the input from
 * another thread and waits for the end handler before it restores the old sink. The tests cover
 * the line limit, repeated and refused name servers, and interfaces with and without readable
 * addresses.
 */
#include "nodeprog/shell.h"

#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "base/log.h"

namespace vox::nodeprog {
namespace VOX_FILE_LOCAL {

// Runs the reader over a pipe fed with input and answers the log lines it
// wrote before its end handler ran.
std::string readerLog(const std::string& input) {
  // The detached reader refers to these locals, so the function must wait for the end handler
  // before it returns.
  std::mutex mu;
  std::condition_variable cv;
  std::string lines;
  bool ended = false;
  log::Sink old = log::SetSink([&](std::string_view line) {
    std::lock_guard lk(mu);
    lines += line;
  });
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  listenShell(fds[0], supplyFacts, [&] {
        std::lock_guard lk(mu);
        ended = true;
        cv.notify_all();
      });
  // A full pipe blocks write, so a thread of its own leaves this one free for the timed wait.
  std::thread writer([&] {
    size_t at = 0;
    while (at < input.size()) {
      ssize_t n = ::write(fds[1], input.data() + at, input.size() - at);
      if (n <= 0) break;
      // write may take only part of the input; the rest goes in the next round.
      at += static_cast<size_t>(n);
    }
    ::close(fds[1]);
  });
  std::unique_lock lk(mu);
  EXPECT_TRUE(cv.wait_for(lk, std::chrono::seconds(10), [&] { return ended; }));
  lk.unlock();
  writer.join();
  ::close(fds[0]);
  log::SetSink(old);
  return lines;
}

TEST(ShellReader, LinesUpToTheLimit) {
  const std::string facts = R"(VOX-IFACES {"interfaces":[]})";
  // A line of exactly 64 KiB with its line feed is read; the facts after
  // it still arrive.
  std::string longest = std::string(kShellLineMax - 1, 'x') + "\n";
  std::string out = readerLog(longest + facts + "\n");
  EXPECT_NE(out.find("строка не о сети — пропущена"), std::string::npos);
  EXPECT_NE(out.find("оболочка назвала сеть: сети нет ни одной"), std::string::npos) << out;
  EXPECT_EQ(out.find("оборвался"), std::string::npos) << out;

  // One byte more ends the reader; nothing after it is read.
  out = readerLog(std::string(kShellLineMax, 'x') + "\n" + facts + "\n");
  EXPECT_NE(out.find("узел: приватный канал оболочки оборвался: строка длиннее 65536 байт"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("оболочка назвала сеть"), std::string::npos) << out;
}

TEST(ShellReader, ShellServersReplaceTheListOnlyWhenChanged) {
  const std::string line = R"(VOX-IFACES {"interfaces":[],"dns":["192.0.2.53"]})" "\n";
  // The same list twice, then a name that is not an address: the first line logs a change, the
  // second nothing, the third a refusal.
  std::string out = readerLog(line + line + R"(VOX-IFACES {"dns":["ns1"]})" "\n");
  const std::string used = "имена разрешаются серверами: [192.0.2.53:53]";
  size_t first = out.find(used);
  ASSERT_NE(first, std::string::npos) << out;
  EXPECT_EQ(out.find(used, first + 1), std::string::npos) << "an unchanged list writes nothing";
  EXPECT_NE(out.find("узел: серверы имён от оболочки не приняты: netdns: \"ns1\""),
            std::string::npos)
      << out;
}

TEST(ShellReader, DescribeInterfaces) {
  ifacelist::Interface lo{1, 65536, "lo", "", ifacelist::kUp | ifacelist::kLoopback};
  ifacelist::Interface dummy{7, 1500, "dummy0", "", 0};
  auto lines = describeInterfaces({lo, dummy}, [](const ifacelist::Interface& i)
                                                   -> Result<std::vector<ifacelist::IPNet>> {
    // Only the interface with index 7 fails, which shows that the error stays in its own line.
    if (i.Index == 7) return Error::New("нет доступа");
    return std::vector<ifacelist::IPNet>{ifacelist::ParsePrefix("127.0.0.1/8").value_or({})};
  });
  EXPECT_EQ(lines, (std::vector<std::string>{"1 lo up|loopback 127.0.0.1/8",
                                             "7 dummy0 0 адреса не отдались: нет доступа"}));
  // The empty function is not called, because an empty list returns first.
  EXPECT_EQ(describeInterfaces({}, {}),
            std::vector<std::string>{"интерфейсов нет вовсе — ICE собирать нечего"});
}

}  // namespace
}  // namespace vox::nodeprog
