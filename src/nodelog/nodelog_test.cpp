/*
 * Exercises the rotating writer, the reader of both generations and the start of the file log on
 * real files. Each test gets its own temporary directory, which is removed afterwards. Tests of
 * the path check move a clock by hand instead of sleeping. Those that change the process-wide
 * logger hold a LoggerState, because startFileLog leaves its sink installed even after the file is
 * closed.
 */
#include "nodelog/nodelog.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/atomic_file.h"
#include "base/log.h"
#include "base/test_ok.h"
#include "base/timefmt.h"

namespace vox::nodelog {
namespace VOX_FILE_LOCAL {

namespace fs = std::filesystem;
using std::chrono::seconds;
using SysTime = std::chrono::system_clock::time_point;

class NodeLogTest : public ::testing::Test {
 protected:
  // mkdtemp overwrites the X characters in place, which is why the template is a mutable string
  // and is copied to root_ only after the call.
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "vox-nodelog-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
  }
  void TearDown() override {
    // The error_code overload keeps a failed cleanup from throwing out of TearDown.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  std::string at(const std::string& name) const { return root_ + "/" + name; }
  // A file that cannot be read becomes a marker text, so a comparison fails with a readable
  // message instead of touching a failed Result.
  static std::string read(const std::string& path) {
    auto r = ReadFile(path);
    return r.ok() ? *r : "<missing>";
  }
  // Replaces earlier content; binary mode keeps carriage returns and line feeds as given.
  static void put(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }

  std::string root_;
};

// A writer whose path check runs on a hand-moved clock.
struct ManualClock {
  std::chrono::steady_clock::time_point now{seconds(1000)};
  // The returned function holds a pointer to this object, so the clock must live until the
  // writer's last Write. Destroying the writer later is fine, as its destructor does not read the
  // clock.
  Writer::Clock fn() {
    return [this] { return now; };
  }
};

TEST_F(NodeLogTest, RotatesBeforeALineThatWouldPassTheLimit) {
  const int64_t max = kDefaultMaxBytes;  // Open with 0 takes the default
  const std::string path = at("node.log");
  auto w = Writer::Open(path, 0);
  VOX_ASSERT_OK(w);

  // Exactly at the limit: no rotation.
  const std::string big(static_cast<size_t>(max - 10), 'a');
  // 8388598 bytes now and 10 more reach 8388608, the limit itself; rotation needs the sum to be
  // greater than the limit.
  VOX_ASSERT_OK((*w)->Write(big));
  VOX_ASSERT_OK((*w)->Write("0123456789"));
  EXPECT_EQ(fs::file_size(path), static_cast<uintmax_t>(max));
  EXPECT_FALSE(fs::exists(path + ".1"));

  // One byte more rotates first; the line starts the new file.
  VOX_ASSERT_OK((*w)->Write("x"));
  EXPECT_EQ(fs::file_size(path + ".1"), static_cast<uintmax_t>(max));
  EXPECT_EQ(read(path), "x");

  // An oversize line goes whole into an empty file only; the next rotates.
  const std::string huge(static_cast<size_t>(max + 5), 'h');
  VOX_ASSERT_OK((*w)->Write(huge));  // "x" is there: rotates, then writes whole
  EXPECT_EQ(read(path + ".1"), "x");
  EXPECT_EQ(fs::file_size(path), static_cast<uintmax_t>(max + 5));
  VOX_ASSERT_OK((*w)->Write("after\n"));
  EXPECT_EQ(fs::file_size(path + ".1"), static_cast<uintmax_t>(max + 5));
  EXPECT_EQ(read(path), "after\n");
  // Two rotations have happened, and the second replaced PATH.1 instead of shifting it to a
  // further generation.
  EXPECT_FALSE(fs::exists(path + ".2"));
}

TEST_F(NodeLogTest, ContinuesAnExistingFileAndCountsItsSize) {
  const std::string path = at("node.log");
  put(path, std::string(60, 'o'));
  // Open takes the 60 bytes already there as the starting size: 60 + 40 = 100 still fits, and one
  // byte more makes 101 and rotates. A count starting at zero would let the file grow past the
  // limit.
  auto w = Writer::Open(path, 100);
  VOX_ASSERT_OK(w);
  VOX_ASSERT_OK((*w)->Write(std::string(40, 'n')));
  EXPECT_FALSE(fs::exists(path + ".1"));
  VOX_ASSERT_OK((*w)->Write("z"));
  EXPECT_EQ(read(path + ".1"), std::string(60, 'o') + std::string(40, 'n'));
  EXPECT_EQ(read(path), "z");
}

TEST_F(NodeLogTest, FollowsAFileDeletedOrReplacedFromOutside) {
  const std::string path = at("node.log");
  auto w = Writer::Open(path, 0);
  VOX_ASSERT_OK(w);
  ManualClock clock;
  (*w)->SetClock(clock.fn());
  VOX_ASSERT_OK((*w)->Write("one\n"));  // the first write checks

  fs::remove(path);
  clock.now += std::chrono::milliseconds(999);
  // The write succeeds because the open descriptor still refers to the deleted file; its bytes
  // vanish with that file, so "lost" is absent below.
  VOX_ASSERT_OK((*w)->Write("lost\n"));  // within the second: still the old file
  EXPECT_FALSE(fs::exists(path));
  // Completes 1000 ms since the last check. The interval is over at exactly one second, so this
  // write notices the missing path and creates the file again.
  clock.now += std::chrono::milliseconds(1);
  VOX_ASSERT_OK((*w)->Write("two\n"));
  EXPECT_EQ(read(path), "two\n");

  // Replaced by rename: the new file gets the lines.
  put(at("other"), "other\n");
  fs::rename(at("other"), path);
  // The previous write made a check and restarted the interval, so another full second is needed
  // before the replacement is noticed.
  clock.now += seconds(1);
  VOX_ASSERT_OK((*w)->Write("three\n"));
  EXPECT_EQ(read(path), "other\nthree\n");
}

TEST_F(NodeLogTest, RecoversFromAFailedRotationAtTheNextPathCheck) {
  const std::string path = at("node.log");
  auto w = Writer::Open(path, 10);
  VOX_ASSERT_OK(w);
  ManualClock clock;
  (*w)->SetClock(clock.fn());
  // Nine bytes of ten: the four-byte lines below would make 13 and so force a rotation.
  VOX_ASSERT_OK((*w)->Write("12345678\n"));
  // A non-empty directory in the way of ".1" makes the rename fail.
  fs::create_directories(path + ".1/x");
  // The rotation closes the file before the rename fails, which leaves the writer without a
  // descriptor.
  EXPECT_FALSE((*w)->Write("abc\n").ok());
  EXPECT_FALSE((*w)->Write("abc\n").ok());  // no file held until the next check
  fs::remove_all(path + ".1");
  clock.now += seconds(1);
  // The path check reopens the old file and reads its size of 9 again; 9 + 4 is over 10, so the
  // rotation that failed before now runs to its end.
  VOX_ASSERT_OK((*w)->Write("def\n"));  // reopened, then rotated
  EXPECT_EQ(read(path + ".1"), "12345678\n");
  EXPECT_EQ(read(path), "def\n");
}

TEST_F(NodeLogTest, ModesAreSetWhateverTheUmask) {
  // A umask of 0 removes no bits, so the modes seen on disk are the ones the writer asked for. The
  // umask belongs to the whole process and is put back before the first assertion that could leave
  // the test.
  const mode_t old = ::umask(0);
  const std::string path = at("a/b/node.log");
  auto w = Writer::Open(path, 0);
  ::umask(old);
  VOX_ASSERT_OK(w);
  auto mode = [](const std::string& p) {
    return fs::status(p).permissions() & fs::perms::mask;
  };
  EXPECT_EQ(mode(path), fs::perms(0640));
  EXPECT_EQ(mode(at("a/b")), fs::perms(0750));
  EXPECT_EQ(mode(at("a")), fs::perms(0750));
}

TEST_F(NodeLogTest, OpenAndWriteFailures) {
  EXPECT_EQ(Writer::Open("", 0).error().text(), "журнал узла: не назван путь");
  // An ordinary file where a directory is needed makes creating the directory fail. The rest of
  // that message comes from the system, so only its start is compared.
  put(at("plain"), "");
  auto underFile = Writer::Open(at("plain/node.log"), 0);
  ASSERT_FALSE(underFile.ok());
  EXPECT_EQ(underFile.error().text().rfind("журнал узла: каталог " + at("plain") + ": ", 0), 0u)
      << underFile.error().text();

  auto w = Writer::Open(at("node.log"), 0);
  VOX_ASSERT_OK(w);
  VOX_EXPECT_OK((*w)->Close());
  // The closed state is tested before the path check, so a late write cannot open the file again.
  EXPECT_EQ((*w)->Write("x\n").error().text(), "журнал узла: файл закрыт");
}

std::string stamped(SysTime t, const std::string& rest) { return FormatLogStamp(t) + " " + rest; }

TEST_F(NodeLogTest, SliceKeepsLinesFromSinceOn) {
  // Cut to whole seconds so that since survives being formatted as a stamp and parsed back;
  // otherwise the case of an equal stamp would compare as earlier.
  const SysTime since = std::chrono::floor<seconds>(std::chrono::system_clock::now());
  const SysTime before = since - seconds(5);
  const SysTime after = since + seconds(5);
  const std::string path = at("node.log");
  struct Case {
    const char* name;
    std::string older;    // content of PATH.1, "" for none
    std::string current;  // content of PATH, "" for none
    std::string want;
  };
  // In the last case the 18-byte line looks like the beginning of an old stamp but is one byte too
  // short to be parsed as one, so it follows the kept line above it.
  const std::vector<Case> cases = {
      {"no files", "", "", ""},
      {"stamp equal to since is taken", "", stamped(since, "INFO a\n"), stamped(since, "INFO a\n")},
      {"continuation follows its line",
       stamped(before, "old\n") + "cont-dropped\n" + stamped(after, "new\n") + "cont-kept\n", "",
       stamped(after, "new\n") + "cont-kept\n"},
      // The top of the current file starts as "drop", whatever .1 ended with.
      {"top of the current file drops unstamped lines", stamped(after, "kept\n"),
       "orphan\n" + stamped(after, "next\n"),
       stamped(after, "kept\n") + stamped(after, "next\n")},
      {"carriage return before line feed dropped, last line without one", "",
       stamped(after, "crlf\r\n") + stamped(after, "tail"),
       stamped(after, "crlf\n") + stamped(after, "tail\n")},
      {"eighteen bytes never hold a stamp", "",
       stamped(after, "x\n") + FormatLogStamp(before).substr(0, 18) + "\n",
       stamped(after, "x\n") + FormatLogStamp(before).substr(0, 18) + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty string in a case means no file, so what the previous case left must be removed
    // first.
    fs::remove(path);
    fs::remove(path + ".1");
    if (!c.older.empty()) put(path + ".1", c.older);
    if (!c.current.empty()) put(path, c.current);
    auto got = Slice(path, since);
    VOX_ASSERT_OK(got);
    EXPECT_EQ(got->bytes, c.want);
    // Each kept line ends in one line feed, so counting them in the wanted text gives the expected
    // number of lines.
    EXPECT_EQ(got->lines, std::count(c.want.begin(), c.want.end(), '\n'));
  }
}

TEST_F(NodeLogTest, SliceRefusesAnOverlongLine) {
  const std::string path = at("node.log");
  // One byte over the 4 MiB line limit; the whole call fails rather than skipping the line.
  put(path, std::string((4 << 20) + 1, 'x') + "\n");
  auto got = Slice(path, SysTime{});
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text().rfind("журнал узла: чтение " + path + ": ", 0), 0u);
}

// Restores the logger's sink and level after a test that changes them.
class LoggerState {
 public:
  // SetSink returns the sink it replaces, so an empty one is installed for a moment to get hold of
  // the current sink, which is then put back.
  LoggerState() : sink_(log::SetSink({})), level_(log::GetLevel()) { log::SetSink(sink_); }
  ~LoggerState() {
    log::SetSink(sink_);
    log::SetLevel(level_);
  }

 private:
  log::Sink sink_;
  log::Level level_;
};

TEST_F(NodeLogTest, ApplyLogLevel) {
  LoggerState keep;
  struct Case {
    std::string word;
    log::Level want;
    std::string line;  // "" for none
  };
  const std::vector<Case> cases = {
      {"", log::Level::kInfo, ""},
      {"info", log::Level::kInfo, ""},
      {"debug", log::Level::kDebug, "журнал узла: подробность debug"},
      {"Debug", log::Level::kInfo, "журнал узла: непонятная подробность \"Debug\", оставляю info"},
      {"warn", log::Level::kInfo, "журнал узла: непонятная подробность \"warn\", оставляю info"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    // Starts from a level that no case expects, so a word that left the level untouched would be
    // caught.
    log::SetLevel(log::Level::kError);
    log::CaptureSink capture;
    applyLogLevel(c.word);
    EXPECT_EQ(log::GetLevel(), c.want);
    std::vector<std::string> want;
    if (!c.line.empty()) want.push_back(c.line);
    EXPECT_EQ(capture.Records(), want);
  }
}

TEST_F(NodeLogTest, StartFileLogWritesStampedLinesToTheFile) {
  LoggerState keep;
  // Stamps hold whole seconds; an unrounded start could be later than the stamp of a line written
  // in the same second.
  const SysTime start = std::chrono::floor<seconds>(std::chrono::system_clock::now());
  FileLog fl = startFileLog("", at("data"));
  ASSERT_TRUE(fl.close);
  EXPECT_EQ(fl.path, at("data/vox-dozaz.log"));
  log::Warn("два\nряда", {{"pool", "default"}});
  VOX_EXPECT_OK(fl.close());
  // The sink is still installed and its writer refuses the line, so the count of three lines below
  // also proves that nothing was added after closing.
  log::Print("после закрытия");  // dropped by the closed writer

  const std::string text = read(fl.path);
  std::vector<std::string> lines;
  for (size_t at = 0; at < text.size();) {
    size_t lf = text.find('\n', at);
    lines.push_back(text.substr(at, lf - at));
    at = lf + 1;
  }
  ASSERT_EQ(lines.size(), 3u) << text;
  for (int i : {0, 1}) {
    // The stamp takes bytes 0 to 18 and a space takes byte 19, so the message begins at byte 20.
    auto stamp = ParseLogStamp(lines[i].substr(0, 19));
    VOX_ASSERT_OK(stamp);
    EXPECT_GE(*stamp, start);
    EXPECT_EQ(lines[i][19], ' ');
  }
  EXPECT_EQ(lines[0].substr(20), "журнал узла: " + fl.path);
  EXPECT_EQ(lines[1].substr(20), "WARN два");
  EXPECT_EQ(lines[2], "ряда pool=default");  // a continuation carries no stamp
  auto sliced = Slice(fl.path, start);
  VOX_ASSERT_OK(sliced);
  // The continuation has no stamp but is counted, as it follows a kept line.
  EXPECT_EQ(sliced->lines, 3);
}

TEST_F(NodeLogTest, StartFileLogWithoutAFile) {
  LoggerState keep;
  log::CaptureSink capture;
  FileLog none = startFileLog("-", at("data"));
  // An empty close function is how the caller learns that there is no file to close.
  EXPECT_FALSE(none.close);
  EXPECT_EQ(none.path, "");
  EXPECT_TRUE(capture.Lines().empty());

  put(at("plain"), "");
  FileLog failed = startFileLog(at("plain/x.log"), at("data"));
  EXPECT_FALSE(failed.close);
  EXPECT_EQ(failed.path, "");
  // The capturing sink still receives the report because startFileLog installs its own sink only
  // after the file has been opened.
  ASSERT_EQ(capture.Records().size(), 1u);
  EXPECT_EQ(capture.Records()[0].rfind("журнал узла пишется только в поток: журнал узла: каталог ", 0),
            0u)
      << capture.Records()[0];
  // Neither "-" nor an explicit path makes use of the data directory, so it must not have been
  // created.
  EXPECT_FALSE(fs::exists(at("data")));
}

}  // namespace
}  // namespace vox::nodelog
