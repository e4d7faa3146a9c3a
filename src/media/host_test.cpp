// The bridge against the stand-in audio program, on the spawn and the
// socket roads. The stand-in is started from the build by its path.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/test_ok.h"
#include "base/testing_temp_dir.h"
#include "codec/codec.h"
#include "media/media.h"
#include "testing/vox-media/knobs.h"

extern char** environ;

namespace vox::media {
namespace VOX_FILE_LOCAL {

namespace fs = std::filesystem;
namespace knob = standin_media;
using namespace std::chrono_literals;

// Waits (bounded) until cond holds.
template <class F>
bool WaitFor(F cond, std::chrono::milliseconds bound = 10s) {
  // Takes the steady clock, so a change of the system time cannot stretch or cut the wait. The
  // condition is tested before the deadline in each round, which means false is returned only
  // after a test that failed.
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

using vox::testing::TempDir;

// Sets variables of this process for as long as it lives; the spawned
// program inherits them.
class ScopedEnv {
 public:
  explicit ScopedEnv(const std::map<std::string, std::string>& vars) {
    for (const auto& [k, v] : vars) {
      const char* old = std::getenv(k.c_str());
      // The value is copied before setenv runs, because the pointer from getenv may stop being
      // valid then. An empty optional records that the variable was not set at all, which is
      // different from being set to an empty text.
      saved_[k] = old ? std::optional<std::string>(old) : std::nullopt;
      ::setenv(k.c_str(), v.c_str(), 1);
    }
  }
  ~ScopedEnv() {
    for (const auto& [k, v] : saved_) {
      // A variable that did not exist before is removed again, not left behind as empty.
      if (v) {
        ::setenv(k.c_str(), v->c_str(), 1);
      } else {
        ::unsetenv(k.c_str());
      }
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// The stand-in serving a socket: started with its knobs, stopped with
// SIGTERM and reaped at the end.
class Listener {
 public:
  // Returns only after the program has printed its line or the wait has ended, so a caller that
  // finds the line can connect at once without retrying.
  Listener(const std::string& path, const std::map<std::string, std::string>& vars) {
    int out[2];
    // Close-on-exec keeps both pipe ends out of the program; it gets only the copy on descriptor 1
    // made below, since dup2 clears the flag on the copy.
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    std::vector<std::string> envText;
    for (char** e = environ; *e; ++e) envText.emplace_back(*e);
    for (const auto& [k, v] : vars) envText.push_back(k + "=" + v);
    std::vector<char*> envp;
    // Pointers are taken in a second pass, after the last push_back: growing the vector moves the
    // strings and would leave earlier pointers dangling.
    for (auto& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);
    // argv needs writable char pointers, so the texts live in named strings that last until the
    // spawn call is over.
    std::string program = VOX_MEDIA_PROGRAM, flag = "-listen", p = path;
    char* argv[] = {program.data(), flag.data(), p.data(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    ::posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    // The one line it prints once it listens.
    std::string line;
    char c;
    // Reads one byte at a time up to the newline, waiting at most ten seconds for each. The
    // parent's write end is closed by now, so a program that dies ends the loop with end of file
    // instead of using up the wait.
    pollfd pfd{out[0], POLLIN, 0};
    while (::poll(&pfd, 1, 10000) > 0 && ::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    line_ = line;
  }
  ~Listener() {
    // The guard matters: with pid_ still -1 after a failed pipe, kill would signal every process
    // this user may signal.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      // Waiting here reaps the program, so none is left as a zombie or still writing when the next
      // test begins.
      int st;
      ::waitpid(pid_, &st, 0);
    }
  }
  const std::string& line() const { return line_; }

 private:
  pid_t pid_ = -1;
  std::string line_;
};

enum class Road { kSpawn, kSocket };
// gtest finds this by the type's namespace and uses it to show the parameter in failure messages
// instead of raw bytes.
void PrintTo(Road r, std::ostream* os) { *os << (r == Road::kSpawn ? "spawn" : "socket"); }

// One bridge start on a road with the stand-in's knobs.
struct Bench {
  // Declared first and so destroyed last: the transcript path is built from it, and the listener
  // is stopped while the directory with its socket and transcript still exists.
  TempDir dir;
  std::string transcript = dir / "transcript.jsonl";
  std::unique_ptr<Listener> listener;

  // Takes the variables by value because the transcript path is added to them on both roads.
  Result<std::unique_ptr<Host>> Start(Road road, std::map<std::string, std::string> vars,
                                      Options o = {}) {
    vars[knob::kTranscriptEnv] = transcript;
    if (road == Road::kSocket) {
      const std::string sock = dir / "media.sock";
      // Here the knobs go to the listener's own environment and this process stays unchanged. Once
      // the constructor is back the program listens, so the connect below does not race with it.
      listener = std::make_unique<Listener>(sock, vars);
      EXPECT_EQ(listener->line(), "MEDIA unix:" + sock);
      o.Socket = sock;
      return media::Start(o);
    }
    // On this road the program inherits the environment of the test process, so the knobs are set
    // only for the duration of media::Start, which spawns it before it returns.
    ScopedEnv env(vars);
    o.Binary = VOX_MEDIA_PROGRAM;
    return media::Start(o);
  }

  // Reads the file afresh on each call, because the program is still appending to it while tests
  // poll. A file that does not exist yet gives no lines.
  std::vector<std::string> Lines() const {
    std::ifstream in(transcript);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  // Compares whole lines, so the order of the JSON members in the expected text matters.
  bool Saw(const std::string& line) const {
    for (const auto& l : Lines()) {
      if (l == line) return true;
    }
    return false;
  }
  // The process id the session noted first.
  int Pid() const {
    for (const auto& l : Lines()) {
      std::smatch m;
      // Only a line made of nothing but the pid matches, and the first one wins. Callers must
      // check the result, since kill gives -1 a meaning of its own.
      if (std::regex_match(l, m, std::regex(R"(\{"pid":(\d+)\})"))) return std::stoi(m[1]);
    }
    return -1;
  }
};

// Null for an error that is no Unavailable. The tests use this to tell a link without sound from a
// single command that was refused.
const Unavailable* Why(const Error& err) { return As<Unavailable>(err); }

class BridgeOnRoad : public ::testing::TestWithParam<Road> {
 protected:
  Road road() const { return GetParam(); }
  // The words the host puts into its messages. They differ from the suite's own names: the socket
  // road is called "attach" there.
  std::string roadName() const { return road() == Road::kSpawn ? "spawn" : "attach"; }
};

// Silent and stubborn: the greeting times out, the program is told "bye",
// its input is closed, and a spawned one is killed and reaped.
TEST_P(BridgeOnRoad, SilentProgramTimesOutAndIsTakenDown) {
  Bench b;
  auto host = b.Start(road(), {{knob::kSilentEnv, "1"}, {knob::kStubbornEnv, "1"}},
                      // Long enough for the program to start and note itself on a
                      // loaded machine: a program killed before it ran saw no "bye".
                      Options{.Handshake = 3s});
  ASSERT_FALSE(host.ok());
  const Unavailable* u = Why(host.error());
  ASSERT_NE(u, nullptr) << host.error().text();
  EXPECT_EQ(u->Why(), "timeout");
  // Only the shape of the duration is fixed, as whole milliseconds or as seconds with a fraction,
  // because the measured time varies from run to run.
  EXPECT_TRUE(std::regex_match(
      u->Reason(), std::regex("процесс не назвал версию за срок рукопожатия: дорога " + roadName() +
                              ", ждали (\\d+ms|\\d+(\\.\\d+)?s)")))
      << u->Reason();
  // Polled because the program writes its transcript on its own time; on the socket road the close
  // does not wait for it to exit.
  EXPECT_TRUE(WaitFor([&] { return b.Saw(R"({"op":"bye"})"); }));
  EXPECT_TRUE(WaitFor([&] { return b.Saw(R"({"end":"input"})"); }));
  if (road() == Road::kSpawn) {
    const int pid = b.Pid();
    // Has to stop the test on -1, because a signal sent to pid -1 goes to many processes and the
    // check below would mean something else.
    ASSERT_GT(pid, 0);
    // Killed and reaped by Start's close: nothing is left, not even a zombie.
    EXPECT_NE(::kill(pid, 0), 0);
    // Signal 0 only asks whether the pid exists, and a zombie still counts as existing. ESRCH
    // therefore shows that the program was reaped, not merely killed.
    EXPECT_EQ(errno, ESRCH);
  }
}

TEST_P(BridgeOnRoad, OtherVersionIsRefused) {
  Bench b;
  // The greeting arrives in time but names version 2. The host compares it with its own and closes
  // the link before returning, which is why "bye" still reaches the program.
  auto host = b.Start(road(), {{knob::kVersionEnv, "2"}});
  ASSERT_FALSE(host.ok());
  const Unavailable* u = Why(host.error());
  ASSERT_NE(u, nullptr) << host.error().text();
  EXPECT_EQ(host.error().text(),
            "звука нет (version): процесс говорит версией 2, узел — 1: искажённый звук "
            "диагностируется хуже, чем его отсутствие");
  EXPECT_TRUE(WaitFor([&] { return b.Saw(R"({"op":"bye"})"); }));
}

TEST_P(BridgeOnRoad, ProgramLeavingMidCallEndsTheLink) {
  Bench b;
  auto host = b.Start(road(), {{knob::kExitOnCaptureEnv, "1"}});
  VOX_ASSERT_OK(host);
  EXPECT_EQ((*host)->Codecs(), std::vector<std::string>{"pcmu"});
  EXPECT_EQ((*host)->Backends(), (std::vector<std::string>{"null", "tone", "wav"}));
  // The answer never comes. The reader meets end of file, stores the error and then ends the
  // context that the command waits on, so the command returns that stored cause instead of waiting
  // out its deadline.
  Error err = (*host)->OpenCapture(1, "tone:440");
  EXPECT_EQ(err.text(), "звука нет (crashed): EOF");
  // The background context never expires, so the call can come back empty only because the reader
  // closed the queue on its way out.
  EXPECT_EQ((*host)->Captured().Pop(Context::Background()), std::nullopt);
  const Unavailable* u = Why((*host)->Failure());
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->Why(), "crashed");
  EXPECT_EQ(u->Reason(), "EOF");
  // Commands on a dead link fail at once with the same cause.
  EXPECT_EQ((*host)->CloseCapture(1).text(), "звука нет (crashed): EOF");
}

TEST_P(BridgeOnRoad, RefusalIsAPlainError) {
  Bench b;
  // The knob names the operation, the code and the reason, split by colons. The reason contains
  // spaces, non-ASCII letters and angle brackets and has to come through the JSON link unchanged.
  auto host = b.Start(road(), {{knob::kRefuseEnv, "capture.open:busy:микрофон <занят>"}});
  VOX_ASSERT_OK(host);
  Error err = (*host)->OpenCapture(1, "device");
  EXPECT_EQ(err.text(), "capture.open отказано (busy): микрофон <занят>");
  // A refusal answers one command and leaves the link alive, so it must not look like lost sound.
  // The playback command that follows succeeds on the same link.
  EXPECT_EQ(Why(err), nullptr);
  VOX_EXPECT_OK((*host)->OpenPlayback(2, "null"));
  EXPECT_FALSE((*host)->Dead());
}

TEST_P(BridgeOnRoad, LateAnswerTimesOutAndIsDropped) {
  Bench b;
  // The answer takes 300 ms and the command waits 100 ms. When the command gives up it removes its
  // waiter, so the answer that arrives about 200 ms later finds no entry and is counted as
  // dropped.
  auto host = b.Start(road(), {{knob::kReplyDelayMsEnv, "300"}}, Options{.Deadline = 100ms});
  VOX_ASSERT_OK(host);
  Error err = (*host)->OpenCapture(1, "null");
  EXPECT_EQ(err.text(), "звука нет (timeout): на capture.open ответа нет");
  // The answer comes later, finds nobody waiting and changes nothing.
  EXPECT_TRUE(WaitFor([&] { return (*host)->DroppedAnswers() == 1; }));
  // A timeout ends only the command: the context of the link stays open and no failure is stored.
  EXPECT_FALSE((*host)->Dead());
  EXPECT_FALSE((*host)->Failure());
}

TEST_P(BridgeOnRoad, OversizedFrameKillsTheLink) {
  Bench b;
  auto host = b.Start(road(), {{knob::kOversizeEnv, "1"}});
  VOX_ASSERT_OK(host);
  EXPECT_TRUE(WaitFor([&] { return (*host)->Dead(); }));
  // The limit is 1048576 bytes and the frame claims one more. The reader stops at that point,
  // because it can no longer tell where the next frame begins.
  EXPECT_EQ((*host)->Failure().text(),
            "звука нет (crashed): кадр в 1048577 байт больше предела 1048576: поток испорчен");
  // Needs no polling of its own: the reader closes the queue before it marks the link as ended.
  EXPECT_TRUE((*host)->Captured().Closed());
}

// Nobody takes the captured frames: only the newest five wait, the rest are
// counted as dropped.
TEST_P(BridgeOnRoad, StalledConsumerKeepsTheNewestFive) {
  Bench b;
  // The program leaves by itself after 600 ms, which stops the counters so that they can be
  // compared exactly.
  auto host = b.Start(road(), {{knob::kExitAfterMsEnv, "600"}});
  VOX_ASSERT_OK(host);
  VOX_ASSERT_OK((*host)->OpenCapture(1, "tone:440"));
  ASSERT_TRUE(WaitFor([&] { return (*host)->Dead(); }));
  const uint64_t got = (*host)->CapturedCount();
  // Must hold before the subtraction below: the count is unsigned, and with fewer than five frames
  // got - 5 would wrap round to a huge number.
  ASSERT_GT(got, 5u);
  EXPECT_EQ((*host)->Captured().Size(), 5u);
  // Each push into a full queue throws out the oldest frame and is counted. With 30 frames
  // received, 25 are dropped and the last 5 stay.
  EXPECT_EQ((*host)->DroppedCaptured(), got - 5);
  EXPECT_EQ(Why((*host)->Failure())->Reason(), "EOF");
}

TEST_P(BridgeOnRoad, ClosingAStreamNeverOpenedIsSentAndAnswered) {
  Bench b;
  auto host = b.Start(road(), {});
  VOX_ASSERT_OK(host);
  // The host keeps no list of open streams, so it sends the command anyway and the program's
  // answer decides the result.
  VOX_EXPECT_OK((*host)->CloseCapture(1));
  VOX_EXPECT_OK((*host)->ClosePlayback(3));
  (*host)->Close();
  // Close sets its closing flag before it touches the descriptors, so the end of file that the
  // reader then meets is not stored as a crash.
  EXPECT_FALSE((*host)->Failure());  // an orderly close records nothing
  // "bye" is the last message sent, so once it is in the transcript the two commands before it are
  // there too and need no polling.
  EXPECT_TRUE(WaitFor([&] { return b.Saw(R"({"op":"bye"})"); }));
  EXPECT_TRUE(b.Saw(R"({"op":"capture.close","stream":1})"));
  EXPECT_TRUE(b.Saw(R"({"op":"playback.close","stream":3})"));
}

// Runs each test of the suite once on each road. The lambda returns plain letters because gtest
// allows only alphanumeric characters and underscores in these names.
INSTANTIATE_TEST_SUITE_P(Roads, BridgeOnRoad, ::testing::Values(Road::kSpawn, Road::kSocket),
                         [](const auto& info) {
                           return info.param == Road::kSpawn ? "Spawn" : "Socket";
                         });

TEST(Start, FailuresBeforeAnyGreeting) {
  TempDir dir;
  // Replaces PATH, so a vox-media installed on the machine cannot be found and turn the first case
  // into a success.
  ScopedEnv path({{"PATH", dir.path()}});  // nothing named vox-media there
  int pipeFds[2];
  // Gives a descriptor that is open but is no socket, so its case gets past the copying step and
  // fails at the check of its type.
  ASSERT_EQ(::pipe(pipeFds), 0);
  struct Case {
    const char* name;
    Options o;
    std::string want;
  };
  // Each case sets at most one way of reaching the program and breaks it. The kind is "no-binary"
  // in all of them, even for sockets and descriptors, so only the reason text tells them apart.
  const Case cases[] = {
      {"nothing beside the node or on PATH", Options{},
       "звука нет (no-binary): процесса звука (vox-media) нет ни рядом с узлом, ни в PATH"},
      {"given path missing", Options{.Binary = dir / "gone"},
       "звука нет (no-binary): процесса звука нет по пути \"" + dir / "gone" + "\""},
      {"socket nobody listens on", Options{.Socket = dir / "none.sock"},
       "звука нет (no-binary): dial unix " + dir / "none.sock" + ": No such file or directory"},
      {"descriptor not open", Options{.Descriptor = 987},
       "звука нет (no-binary): описатель 987 не скопировался: Bad file descriptor"},
      {"descriptor not a socket", Options{.Descriptor = pipeFds[0]},
       Sprintf("звука нет (no-binary): описатель %d не потоковый сокет", pipeFds[0])},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto host = Start(c.o);
    ASSERT_FALSE(host.ok());
    EXPECT_EQ(host.error().text(), c.want);
    ASSERT_NE(Why(host.error()), nullptr);
    EXPECT_EQ(Why(host.error())->Why(), "no-binary");
  }
  ::close(pipeFds[0]);
  ::close(pipeFds[1]);
}

TEST(Start, FindsTheProgramOnPath) {
  TempDir dir;
  fs::create_symlink(VOX_MEDIA_PROGRAM, dir / "vox-media");
  // The leading colon makes an empty first element, which PATH rules read as the current
  // directory. The search has to go on past it to the second element.
  ScopedEnv path({{"PATH", ":" + dir.path()}});
  Result<std::string> found = findBinary("");
  VOX_ASSERT_OK(found);
  // The result is the path of the link inside the directory, not the file it points to.
  EXPECT_EQ(*found, dir / "vox-media");
}

TEST(Start, ProgramLeavingBeforeTheGreeting) {
  // This program exits at once without a word. The reader's end of file ends the greeting wait
  // early, and because the link is already dead the host reports a crash, not a timeout.
  auto host = Start(Options{.Binary = "/bin/true"});
  ASSERT_FALSE(host.ok());
  EXPECT_TRUE(std::regex_match(
      host.error().text(),
      std::regex("звука нет \\(crashed\\): процесс ушёл, не назвав версию: дорога spawn, прошло "
                 "(\\d+ms|\\d+(\\.\\d+)?s)")))
      << host.error().text();
}

// The defaults: 3 s for the greeting.
TEST(Start, SilentProgramOnTheDefaults) {
  Bench b;
  auto host = b.Start(Road::kSpawn, {{knob::kSilentEnv, "1"}});
  ASSERT_FALSE(host.ok());
  // Accepts 3 s up to 3.999 s. The host measures before it closes the link, so the time spent
  // waiting for the program to go does not count.
  EXPECT_TRUE(std::regex_match(
      host.error().text(),
      std::regex("звука нет \\(timeout\\): процесс не назвал версию за срок рукопожатия: дорога "
                 "spawn, ждали 3(\\.\\d{1,3})?s")))
      << host.error().text();
}

// The program holds none of the node's descriptors, close-on-exec or not.
TEST(Start, SpawnedProgramInheritsNoDescriptors) {
  const int leaked = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(leaked, 0);
  // A fixed high number that the program is not expected to open by itself, so finding it there
  // would mean it was inherited.
  const int high = 250;
  ASSERT_EQ(::dup2(leaked, high), high);
  Bench b;
  auto host = b.Start(Road::kSpawn, {});
  VOX_ASSERT_OK(host);
  // The host has to stay alive up to the end of the checks, as they look into /proc of the running
  // program.
  const int pid = b.Pid();
  ASSERT_GT(pid, 0);
  EXPECT_FALSE(fs::exists(Sprintf("/proc/%d/fd/%d", pid, high)));
  // Shows that the process and its /proc directory are there. Without this, the check above would
  // also pass for a program that had already gone.
  EXPECT_TRUE(fs::exists(Sprintf("/proc/%d/fd/0", pid)));
  ::close(high);
  ::close(leaked);
}

// A socket another user listens on is refused; the same user's is taken
// (every socket-road test above).
TEST(Start, SocketOfAnotherUserIsRefused) {
  // Only root can switch the child to another user id.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  TempDir dir;
  // The child no longer runs as root when it binds, so it needs write permission in this directory
  // to create the socket.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
  const std::string sock = dir / "other.sock";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  // The child gives up its group before its user: once it is no longer root it could not change
  // the group any more.
  if (child == 0) {
    // Only async-signal-safe calls between fork and _exit.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copied byte by byte, which calls no library function. The structure was zeroed and the last
    // byte is left alone, so the path stays terminated.
    for (size_t i = 0; i < sock.size() && i < sizeof addr.sun_path - 1; ++i)
      addr.sun_path[i] = sock[i];
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0) {
      ::_exit(1);
    }
    char c = 1;
    // Sent only after listen has succeeded, so the parent does not connect too early.
    if (::write(ready[1], &c, 1) != 1) ::_exit(1);
    const int conn = ::accept(fd, nullptr, nullptr);
    if (conn >= 0) {
      // Hold the connection until the node hangs up.
      while (::read(conn, &c, 1) > 0) {
      }
    }
    ::_exit(0);
  }
  ::close(ready[1]);
  char c;
  // The parent has closed its own write end, so a child that exits early gives end of file and
  // fails this line instead of blocking it.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  auto host = Start(Options{.Socket = sock, .Handshake = 500ms});
  ASSERT_FALSE(host.ok());
  // The child never sends a greeting, yet the error is not a timeout: the owner of the socket is
  // checked before the handshake starts.
  EXPECT_EQ(host.error().text(),
            "звука нет (no-binary): сокет " + sock + " слушает чужой пользователь (uid 65534)");
  // The child leaves its read loop only when the connection ends, so this wait returning shows
  // that the refused connection was closed by the node.
  int st = 0;
  ::waitpid(child, &st, 0);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
}

// A program that greets and then stops reading holds no writer for longer
// than the deadline: the stream is given up, commands fail at once and the
// close returns.
TEST(Host, ProgramThatStopsReadingCannotHoldTheNode) {
  TempDir dir;
  const std::string sock = dir / "deaf.sock";
  const int lfd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Leaves the last byte of the zeroed field untouched as the terminator, since string::copy adds
  // none.
  sock.copy(addr.sun_path, sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(lfd, 1), 0);
  int conn = -1;
  // Runs beside the main thread because Start returns only after it has received the greeting. The
  // thread greets and ends, and the connection stays open with nobody reading from it.
  std::thread peer([&] {
    conn = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    wire::FdSink sink(conn);
    wire::Writer w(&sink);
    w.WriteControl(wire::Control{.op = "hello", .v = 1}).Ignore();
  });
  auto host = Start(Options{.Socket = sock, .Deadline = 200ms});
  // Joined before the assertion, which may leave the test: destroying a joinable thread would end
  // the whole process. After the join conn can also be read without a race.
  peer.join();
  VOX_ASSERT_OK(host);
  const std::string big(256 << 10, '\x01');
  // Eight frames of 256 KiB make 2 MiB, while each one stays under the 1048576-byte frame limit.
  // Play only queues them, so this loop does not block; the host's writing task does.
  for (int i = 0; i < 8; ++i) (*host)->Play(2, big);
  // The writer blocks on the full socket until the 200 ms deadline. That first error is kept, and
  // each later command gets it back without writing. Polling covers the time until then.
  EXPECT_TRUE(WaitFor([&] {
    return (*host)->OpenCapture(1, "null").text() == "звука нет (crashed): write: timed out";
  }));
  // The frame that was cut off in mid-write counts as dropped, so the counter is at least one
  // whatever the queue itself discarded.
  EXPECT_GE((*host)->DroppedPlayback(), 1u);
  (*host)->Close();
  // Destroys the host, which waits for its tasks, while the peer's end is still open. The shutdown
  // therefore cannot rely on the peer hanging up.
  host->reset();
  ::close(conn);
  ::close(lfd);
}

// The stand-in checked through the bridge: a 440 Hz tone captured for two
// seconds and played into a second host's WAV file.
TEST(StandIn, ToneCapturedAndPlayedBack) {
  if (std::system("command -v sox >/dev/null 2>&1") != 0) {
    FAIL() << "sox is missing: scripts/setup.sh installs it";
  }
  Bench capture, playback;
  auto in = capture.Start(Road::kSpawn, {});
  VOX_ASSERT_OK(in);
  auto out = playback.Start(Road::kSocket, {});
  VOX_ASSERT_OK(out);
  const std::string wav = playback.dir / "out.wav";
  // Opened before the capture, so the first captured frames already have a stream to go to.
  VOX_ASSERT_OK((*out)->OpenPlayback(2, "wav:" + wav));
  VOX_ASSERT_OK((*in)->OpenCapture(1, "tone:440"));

  auto [ctx, cancel] = WithTimeout(Context::Background(), 2s);
  int frames = 0;
  // Ends when the two seconds are up: the context expires and the queue returns nothing.
  while (auto f = (*in)->Captured().Pop(ctx)) {
    ++frames;
    EXPECT_EQ(f->Stream, 1u);
    // 160 bytes of 8 kHz mu-law, one byte per sample, are 20 ms of sound. Two seconds are
    // therefore 100 frames, and the bounds below allow ten either way.
    EXPECT_EQ(f->Payload.size(), 160u);
    (*out)->Play(2, f->Payload);
  }
  cancel();
  EXPECT_GE(frames, 90);
  EXPECT_LE(frames, 110);
  VOX_ASSERT_OK((*in)->CloseCapture(1));
  // Returns after the program has answered, so sox reads the file only once the stream has been
  // closed.
  VOX_ASSERT_OK((*out)->ClosePlayback(2));

  const std::string report = playback.dir / "stat.txt";
  // The stat effect prints its report on standard error, hence the redirection of descriptor 2.
  ASSERT_EQ(std::system(("sox " + wav + " -n stat 2>" + report).c_str()), 0);
  std::ifstream r(report);
  std::stringstream text;
  text << r.rdbuf();
  std::smatch m;
  const std::string s = text.str();
  ASSERT_TRUE(std::regex_search(s, m, std::regex(R"(Rough\s+frequency:\s+(\d+))"))) << s;
  // Five percent of 440 is 22. The tolerance is wide because sox itself calls this figure rough.
  EXPECT_NEAR(std::stod(m[1]), 440.0, 22.0) << s;
  ASSERT_TRUE(std::regex_search(s, m, std::regex(R"(Length \(seconds\):\s+([\d.]+))"))) << s;
  EXPECT_NEAR(std::stod(m[1]), 2.0, 0.3) << s;
  // The stand-in's transcript counted the frames that reached the stream.
  bool counted = false;
  for (const auto& l : playback.Lines()) {
    // Requires a nonzero count for stream 2, so a file of the right length cannot hide that no
    // frame arrived.
    counted = counted || std::regex_match(l, std::regex(R"(\{"frames":\{"2":[1-9]\d*\}\})"));
  }
  EXPECT_TRUE(counted);
}

// A WAV file captured: its sound first, then silence.
TEST(StandIn, WavCaptureThenSilence) {
  Bench b;
  const std::string wav = b.dir / "in.wav";
  // Makes 0.4 s of a 1000 Hz tone in the link's own format, mono mu-law at 8 kHz, which is 3200
  // samples.
  ASSERT_EQ(std::system(("sox -n -r 8000 -c 1 -e mu-law " + wav + " synth 0.4 sine 1000").c_str()),
            0);
  auto host = b.Start(Road::kSpawn, {});
  VOX_ASSERT_OK(host);
  VOX_ASSERT_OK((*host)->OpenCapture(1, "wav:" + wav));
  std::vector<bool> silent;
  // Thirty frames cover 0.6 s, so about ten frames of silence are expected after the sound.
  for (int i = 0; i < 30; ++i) {
    auto f = (*host)->Captured().Pop(Context::Background());
    ASSERT_TRUE(f);
    // 0xff is the mu-law code for zero, so a frame made only of it is pure silence.
    silent.push_back(f->Payload == std::string(160, '\xff'));
  }
  // 0.4 s is twenty frames of sound; a late consumer may have lost some,
  // but never the order.
  EXPECT_FALSE(silent.front());
  EXPECT_TRUE(silent.back());
  // false sorts before true, so a sorted list means a single change from sound to silence: no
  // silent frame comes before a sounding one.
  EXPECT_TRUE(std::is_sorted(silent.begin(), silent.end()));
  Error bad = (*host)->OpenCapture(1, "wav:" + (b.dir / "missing.wav"));
  EXPECT_EQ(bad.text(),
            "capture.open отказано (device): " + (b.dir / "missing.wav") + ": cannot open");
}

TEST(StandIn, NullCaptureIsSilence) {
  Bench b;
  auto host = b.Start(Road::kSpawn, {});
  VOX_ASSERT_OK(host);
  VOX_ASSERT_OK((*host)->OpenCapture(1, "null"));
  double sum = 0;
  for (int i = 0; i < 5; ++i) {
    auto f = (*host)->Captured().Pop(Context::Background());
    ASSERT_TRUE(f);
    ASSERT_EQ(f->Payload.size(), 160u);
    // Decoding first makes the test independent of which mu-law code stands for zero: it is the
    // resulting samples that must be silent.
    for (int16_t s : codec::PCMU.Decode(f->Payload)) sum += double(s) * s;
  }
  // The root mean square over 5 * 160 = 800 samples. Comparing with exactly 0.0 works because a
  // sum of squares is zero only if each sample is, and no rounding comes in.
  EXPECT_EQ(std::sqrt(sum / (5 * 160)), 0.0);
}

}  // namespace
}  // namespace vox::media
