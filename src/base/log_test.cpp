/*
 * Pins the text of log records and the way levels filter them. One test calls FormatRecord
 * directly, so neither sink nor clock takes part; the other sends lines through the logger into a
 * CaptureSink and reads them back. The level is process-wide state, so that test saves it and puts
 * it back.
 */
#include "base/log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>

#include "base/error.h"

namespace vox {
namespace VOX_FILE_LOCAL {

using namespace std::chrono_literals;

TEST(Log, RecordFormatQuotesOnlyWhatNeedsIt) {
  const Error err = Error::New("нет связи: timeout");
  // A blank, '=', '"', line feed, no-break space, invalid byte or empty value forces quotes;
  // Cyrillic letters alone do not.
  EXPECT_EQ(log::FormatRecord(log::Level::kWarn, "сообщение",
                              {{"chat", "abc"},
                               {"n", 3},
                               {"ok", true},
                               {"wait", 1500ms},
                               {"x", 0.5},
                               {"err", err},
                               {"empty", ""},
                               {"eq", "a=b"},
                               {"quote", "a\"b"},
                               {"nl", "a\nb"},
                               {"ru", "привет"},
                               {"nbsp", "a\u00a0b"},
                               {"bad", "\xff"},
                               {"list", std::vector<std::string>{"a", "b"}},
                               {"nil", Error()}}),
            "WARN сообщение chat=abc n=3 ok=true wait=1.5s x=0.5 err=\"нет связи: timeout\" "
            "empty=\"\" eq=\"a=b\" quote=\"a\\\"b\" nl=\"a\\nb\" ru=привет nbsp=\"a\u00a0b\" "
            "bad=\"\\xff\" list=\"[a b]\" nil=<nil>");
}

TEST(Log, LinesCarryStampAndRespectLevel) {
  log::CaptureSink sink;
  const log::Level old = log::GetLevel();
  log::SetLevel(log::Level::kInfo);
  log::Debug("скрыто");
  log::Info("видно", {{"k", 1}});
  log::Error("ошибка");
  log::Print("простая строка");
  log::SetLevel(log::Level::kDebug);
  log::Debug("теперь видно");
  // Restored before the checks, because a failing ASSERT leaves the test at once and would skip a
  // later reset.
  log::SetLevel(old);

  auto lines = sink.Lines();
  ASSERT_EQ(lines.size(), 4u);
  const std::regex stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  for (const auto& l : lines) EXPECT_TRUE(std::regex_search(l, stamp)) << l;
  // Records cuts 20 bytes, the 19 of the stamp and its blank, so this comparison does not depend
  // on the time.
  EXPECT_EQ(sink.Records(),
            (std::vector<std::string>{"INFO видно k=1", "ERROR ошибка", "простая строка",
                                      "DEBUG теперь видно"}));
}

}  // namespace
}  // namespace vox
