/*
 * Checks how a note is flattened and cut, that it reaches the log as one record, and which lines
 * the measured log window holds. The measuring test writes both log files itself, with stamps
 * relative to the server's start time, and compares byte and line counts with text it assembles by
 * hand. The server therefore has to be started before the files are written.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "base/atomic_file.h"
#include "base/log.h"
#include "rerave/commands/log_commands.h"
#include "rerave/commands/testing_commands.h"

namespace vox::rerave::testing {
namespace VOX_FILE_LOCAL {

TEST(NoteLine, BreaksBecomeSpacesAndLongNotesAreCut) {
  // Each "я" takes two bytes in UTF-8, so 500 of them are 1000 bytes. A limit that counted bytes
  // would cut the 500-letter case, which has to come back whole.
  std::string cyrillic600;
  for (int i = 0; i < 600; ++i) cyrillic600 += "я";
  std::string cyrillic500;
  for (int i = 0; i < 500; ++i) cyrillic500 += "я";
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"a\r\nb", "a b"},
      {"a\n\rb", "a  b"},  // two breaks, not one pair
      {"a\rb\nc", "a b c"},
      {"  \t x \r\n", "x"},
      {"\r\n \n\r ", ""},
      {cyrillic500, cyrillic500},
      {cyrillic600, cyrillic500 + "…"},
      {" " + cyrillic600 + "\n", cyrillic500 + "…"},  // trimmed before counting
  };
  for (const Case& tc : cases) {
    // The label is cut at 20 bytes, ten Cyrillic letters, to keep a failure on the long cases
    // readable.
    SCOPED_TRACE(tc.in.substr(0, 20));
    EXPECT_EQ(noteLine(tc.in), tc.want);
  }
}

class LogCommandsTest : public CommandTest {};

TEST_F(LogCommandsTest, NotesReachTheSinkAsOneLine) {
  start(false);  // notes are taken before a profile exists
  // The capture has to exist before the note is sent, or the record would go by unseen.
  log::CaptureSink capture;
  json::Value f = answer(R"({"do":"log.note","tag":1,"line":"страница\nподдельная строка"})");
  EXPECT_EQ(f.Get("ok"), json::Value(1));
  EXPECT_EQ(f.Get("result"), json::Value::MakeObject());
  // The expected record is built with the log's own formatter, so the test fixes the level, the
  // message and the field but not the layout of a line.
  const std::string want =
      log::FormatRecord(log::Level::kInfo, "страница", {{"line", "страница поддельная строка"}});
  const auto records = capture.Records();
  // The record is searched for rather than expected alone, so other log lines written meanwhile do
  // not matter.
  EXPECT_NE(std::find(records.begin(), records.end(), want), records.end()) << want;

  // A line of breaks and spaces, an absent line and a number all end as an empty note and get the
  // same refusal.
  for (const char* frame : {R"({"do":"log.note","tag":2,"line":" \r\n\n "})",
                            R"({"do":"log.note","tag":2})",
                            R"({"do":"log.note","tag":2,"line":5})"}) {
    SCOPED_TRACE(frame);
    f = answer(frame);
    EXPECT_EQ(codeOf(f), "bad_request");
    EXPECT_EQ(messageOf(f), "log.note: пустая строка");
  }
}

TEST_F(LogCommandsTest, MeasureCountsTheWindowOfBothGenerations) {
  start();
  const Time started = srv->startedAt();
  // Formats a moment some seconds away from the start. The stamp holds whole seconds, so a start
  // at 12:00:00.5 gives the stamp of 12:00:00 for an offset of zero.
  auto stamp = [&](std::chrono::seconds from) {
    return FormatLogStamp(started.ToSystem() + from);
  };
  using std::chrono::seconds;
  // The older generation opens with a continuation, which is never kept.
  VOX_ASSERT_OK(WriteFileAtomic(dir.file("vox-dozaz.log.1"),
                                "  tail of a line before the file\n" +
                                    stamp(seconds(-60)) + " INFO old\n" +
                                    "  old continued\n" +
                                    stamp(seconds(-1)) + " INFO a second before\n" +
                                    stamp(seconds(0)) + " INFO the same second\n" +
                                    stamp(seconds(1)) + " INFO new one\n" +
                                    "  new one continued\n",
                                0600));
  // This file also opens with a continuation. It is missing from the expected text below although
  // the line before it, in the older file, is kept: a continuation counts only after a kept line
  // of the same file.
  VOX_ASSERT_OK(WriteFileAtomic(dir.file("vox-dozaz.log"),
                                "  continued across files\n" + stamp(seconds(2)) +
                                    " INFO new two\n" + stamp(seconds(30)) + " INFO later\n",
                                0600));
  // The facade started half a second into the stamp's second: that second's
  // lines are kept.
  const std::string fromStart = stamp(seconds(0)) + " INFO the same second\n" +
                                stamp(seconds(1)) + " INFO new one\n" +
                                "  new one continued\n" + stamp(seconds(2)) + " INFO new two\n" +
                                stamp(seconds(30)) + " INFO later\n";
  // The five lines expected from the start are four stamped ones and the continuation of "new
  // one", which is counted as a line of its own.
  struct Case {
    std::string frame;
    int64_t bytes, lines, since;
  };
  // The reply gives the start in milliseconds, unlike the stamps, so an absent, zero or negative
  // "since" has to return this exact value.
  const int64_t startMs = started.UnixMilli();
  // A window from 30.5 s on keeps the line stamped 30 s: stamps hold whole
  // seconds.
  const int64_t laterMs = startMs + 30000;
  // The last case sends a fraction, and the reply's "since" has lost the .9. Its single line is
  // the stamp plus the 12 bytes of " INFO later" and the line break.
  const Case cases[] = {
      // Without "since" the window starts when the facade was built.
      {R"({"do":"log.measure","tag":1})", static_cast<int64_t>(fromStart.size()), 5, startMs},
      {R"({"do":"log.measure","tag":1,"since":0})", static_cast<int64_t>(fromStart.size()), 5,
       startMs},
      {R"({"do":"log.measure","tag":1,"since":-5})", static_cast<int64_t>(fromStart.size()), 5,
       startMs},
      {R"({"do":"log.measure","tag":1,"since":)" + std::to_string(laterMs) + ".9}",
       static_cast<int64_t>(stamp(seconds(30)).size() + 12), 1, laterMs},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.frame);
    json::Value f = answer(tc.frame);
    ASSERT_EQ(f.Get("ok"), json::Value(1)) << json::Marshal(f).value();
    const json::Value& r = f.Get("result");
    EXPECT_EQ(r.Get("bytes"), json::Value(tc.bytes));
    EXPECT_EQ(r.Get("lines"), json::Value(tc.lines));
    EXPECT_EQ(r.Get("since"), json::Value(tc.since));
    // 8 << 20 is 8388608, written out so that a change of the constant shows up here.
    EXPECT_EQ(r.Get("limit"), json::Value(8388608));
  }

  // A log path of its own is read instead of the data directory's.
  srv->LogPath = dir.root() + "/elsewhere.log";
  json::Value f = answer(R"({"do":"log.measure","tag":2})");
  // A log file that does not exist measures as empty and is not an error.
  EXPECT_EQ(f.Get("result").Get("bytes"), json::Value(0));
  // A log that cannot be read.
  srv->LogPath = dir.root();
  // The path now names a directory, which cannot be read as a log, so the command fails instead of
  // reporting zero bytes.
  f = answer(R"({"do":"log.measure","tag":3})");
  EXPECT_EQ(codeOf(f), "internal");
}

}  // namespace
}  // namespace vox::rerave::testing
