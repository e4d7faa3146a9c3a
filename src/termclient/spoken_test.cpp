/*
 * Checks the wording of timeline rows and of durations through two tables of input and expected
 * text. The rows go through spoken as parsed JSON, so callWords and the reading of the duration
 * member are tested by way of it, while humanDuration also has direct cases at its boundaries.
 */
#include "termclient/spoken.h"

#include <gtest/gtest.h>

namespace vox::termclient {
namespace VOX_FILE_LOCAL {

// Takes the value without a check, so each row in the table must be valid JSON.
json::Value parse(std::string_view s) { return json::Parse(s).value(); }

TEST(Spoken, RowsAndCalls) {
  struct testCase {
    const char* row;
    const char* want;
  };
  // Besides the plain wordings, the rows cover members of the wrong type (a title of 5, a call of
  // "x"), absent names and unknown events. For the huge duration, 1e300 is held to 9.0e15 seconds,
  // which divides evenly by 60 into 150000000000000 minutes.
  const testCase cases[] = {
      // A ready text wins over the kind.
      {R"({"text":"сам","kind":"system","system":"join"})", "сам"},
      {R"({"kind":"system","system":"join","author":{"name":"Анна"}})", "Анна вошёл(шла) в чат"},
      {R"({"kind":"system","system":"leave","author":{"name":""}})", "? покинул(а) чат"},
      // The removed person is the target, never the author.
      {R"({"kind":"system","system":"removed","author":{"name":"Анна"}})", "? исключён(а) из чата"},
      {R"({"kind":"system","system":"removed","target":{"name":"Борис"}})", "Борис исключён(а) из чата"},
      {R"({"kind":"system","system":"key_rotation","author":{"name":"Анна"}})",
       "Анна обновил(а) ключи шифрования"},
      {R"({"kind":"system","system":"genesis","title":"Тест"})", "чат создан: Тест"},
      {R"({"kind":"system","system":"genesis","title":5})", "чат создан"},
      {R"({"kind":"system","system":"pinned"})", ""},
      {R"({"kind":"system"})", ""},
      {R"({"kind":"call","author":{"name":"Анна"},"call":{"event":"offered"}})", "Анна позвонил(а)"},
      {R"({"kind":"call","author":{"name":"Анна"},"call":{"event":"entered"}})", "Анна в разговоре"},
      {R"({"kind":"call","call":{"event":"exited"}})", "? вышел(шла) из разговора"},
      {R"({"kind":"call","call":{"event":"ended","missed":true,"duration":30}})", "звонок без ответа"},
      {R"({"kind":"call","call":{"event":"ended","duration":75.9,"participants":[1,2,3]}})",
       "звонок 1 мин 15 с, участников 3"},
      {R"({"kind":"call","call":{"event":"ended","duration":75,"participants":[1]}})", "звонок 1 мин 15 с"},
      {R"({"kind":"call","call":{"event":"ended","duration":120}})", "звонок 2 мин"},
      {R"({"kind":"call","call":{"event":"ended"}})", "звонок меньше секунды"},
      {R"({"kind":"call","call":{"event":"ended","duration":1e300}})", "звонок 150000000000000 мин"},
      {R"({"kind":"call","call":{"event":"ringing"}})", "звонок"},
      {R"({"kind":"call","call":"x"})", "звонок"},
  };
  for (const testCase& tc : cases) {
    // Names the row in a failure message, as all cases share one EXPECT line.
    SCOPED_TRACE(tc.row);
    EXPECT_EQ(spoken(parse(tc.row)), tc.want);
  }
}

TEST(Spoken, HumanDuration) {
  // Both sides of each switch in wording: 0 and 1 around the first second, 59, 60 and 61 around
  // the first minute.
  const std::pair<int64_t, const char*> cases[] = {
      {-5, "меньше секунды"}, {0, "меньше секунды"}, {1, "1 с"},   {59, "59 с"},
      {60, "1 мин"},          {61, "1 мин 1 с"},     {3600, "60 мин"},
  };
  for (const auto& [s, want] : cases) EXPECT_EQ(humanDuration(s), want) << s;
}

}  // namespace
}  // namespace vox::termclient
