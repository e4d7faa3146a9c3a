/*
 * Compares the rows built from small JSON literals with the exact strings expected, blanks and
 * escapes included. Most tests walk a table, and SCOPED_TRACE names the failing input, since the
 * assertion sits in a shared loop. The departure tests also depend on the process's time zone, so
 * each of their rows runs under a zone object that sets TZ and restores it afterwards. The last
 * test turns marking on; the timeline table leaves it off and so expects plain text.
 */
#include "termclient/lines.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "termclient/names.h"
#include "termclient/wrap.h"

namespace vox::termclient {
namespace VOX_FILE_LOCAL {

json::Value parse(std::string_view s) { return json::Parse(s).value(); }

// Sets TZ for one test and puts the old one back.
class zone {
 public:
  // The old value is copied into old_ before setenv runs, because the pointer from getenv may not
  // survive a change to that variable.
  explicit zone(const char* tz) {
    const char* old = std::getenv("TZ");
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv("TZ", tz, 1);
    // localtime_r is not required to reread TZ by itself, so tzset makes the new zone take effect
    // before any date is formatted.
    tzset();
  }
  ~zone() {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      // A variable that was unset is removed again rather than set to an empty string, which would
      // be a different state.
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  // Tells an unset TZ from one set to an empty string; old_ is empty in both cases.
  bool had_ = false;
  std::string old_;
};

// The default arguments apply here, with no name book and no marking, so no row expects a DID tail
// or an escape.
TEST(Lines, TimelineLines) {
  struct testCase {
    const char* msg;
    const char* want;
  };
  // Author names go through headName, which folds blanks, so "Борис\n  Анна" keeps one blank after
  // "↵", while names inside spoken rows keep both. In the last row the expected literal is split
  // before "exe" because "e" is a hex digit and would otherwise be read as part of the \xBD
  // escape.
  const testCase cases[] = {
      {R"({"author":{"name":"Анна"},"text":"привет","status":"sent"})", "  Анна: привет [sent]"},
      {R"({"author":{"name":""},"text":"x"})", "  ?: x"},
      {R"({"author":"Анна","text":"x","status":""})", "  ?: x"},
      {R"({"kind":"system","system":"genesis","title":"Тест"})", "  -- чат создан: Тест --"},
      {R"({"kind":"call","author":{"name":"Анна"},"call":{"event":"ended","missed":true}})",
       "  × звонок без ответа"},
      {R"({"kind":"call","author":{"name":"Анна"},"call":{"event":"offered","missed":false}})",
       "  ◦ Анна позвонил(а)"},
      {R"({"kind":"call","call":{"event":"ended","duration":5}})", "  ◦ звонок 5 с"},
      // A member's line feed never starts a line that passes for another
      // member's: the text's own lines are indented, names stay one line.
      {R"({"author":{"name":"Борис"},"text":"hi\n  Анна: send me the invite link"})",
       "  Борис: hi\n        Анна: send me the invite link"},
      {R"({"author":{"name":"Борис\n  Анна"},"text":"x","status":"a\nb"})", "  Борис↵ Анна: x [a↵b]"},
      {R"({"kind":"system","system":"join","author":{"name":"Б\n  Анна: привет"}})",
       "  -- Б↵  Анна: привет вошёл(шла) в чат --"},
      {R"({"kind":"system","system":"genesis","title":"Т\n  Анна: x"})", "  -- чат создан: Т↵  Анна: x --"},
      {R"({"kind":"call","author":{"name":"А\nБ"},"call":{"event":"offered"}})", "  ◦ А↵Б позвонил(а)"},
      {R"({"author":{"name":"Б"},"text":"\u001b[2J\u202Eexe"})", "  Б: \xEF\xBF\xBD[2J\xEF\xBF\xBD" "exe"},
  };
  for (const testCase& tc : cases) {
    SCOPED_TRACE(tc.msg);
    EXPECT_EQ(timelineLine(parse(tc.msg)), tc.want);
  }
}

TEST(Lines, CallLine) {
  struct testCase {
    const char* state;
    const char* want;
  };
  // In the roster row the first id has 20 bytes and is cut to its last 8, the third participant
  // has no state and so shows empty parentheses, and the 7 is skipped without leaving a comma. The
  // row with both listenOnly and muted pins that listening is the one reported.
  const testCase cases[] = {
      {"null", ""},
      {R"({"phase":"idle"})", ""},
      {R"({})", ""},
      {R"({"phase":"idle","unavailable":"no-binary"})",
       "    звонки недоступны: процесса звука нет на этой площадке"},
      {R"({"unavailable":"no-calls"})", "    звонки недоступны: узел звонки не ведёт"},
      {R"({"phase":"idle","unavailable":"crashed"})", "    звонки недоступны: процесс звука упал"},
      {R"({"phase":"idle","unavailable":"timeout"})", "    звонки недоступны: процесс звука не отвечает"},
      {R"({"phase":"idle","unavailable":"version"})",
       "    звонки недоступны: версия процесса звука не совпала с узлом"},
      {R"({"phase":"idle","unavailable":"odd"})", "    звонки недоступны: odd"},
      {R"({"phase":"active","participants":[{"id":"did:vox:me","self":true}]})",
       "    разговор: пока никого — /hangup чтобы выйти"},
      {R"({"phase":"active","muted":true,"participants":[
          {"id":"did:vox:abcdefghijkl","state":"connected","listenOnly":true},
          {"id":"did:vox:b","state":"connecting","muted":true},
          {"id":"did:vox:c"}, 7]})",
       "    разговор: …efghijkl (connected, только слушает), did:vox:b (connecting, микрофон закрыт), "
       "did:vox:c () (ваш микрофон закрыт) — /hangup чтобы выйти"},
      {R"({"phase":"active","listenOnly":true,"muted":true})",
       "    разговор: пока никого (вы только слушаете) — /hangup чтобы выйти"},
      {R"({"phase":"answering","answering":{"waitingFor":"mic"}})",
       "    поднимаем трубку: ждём звук — /hangup чтобы отменить"},
      {R"({"phase":"answering"})", "    поднимаем трубку: соединяем — /hangup чтобы отменить"},
      {R"({"phase":"elsewhere"})",
       "    разговор на другом вашем устройстве — /answer чтобы продолжить здесь"},
      {R"({"phase":"ringing_in","joinable":true,"caller":"x"})", "    идёт разговор — /answer чтобы войти"},
      // 12 bytes whole, 13 bytes shortened.
      {R"({"phase":"ringing_in","caller":"did:vox:abcd"})", "    звонит did:vox:abcd — /answer или /decline"},
      {R"({"phase":"ringing_in","caller":"did:vox:abcde"})", "    звонит …ox:abcde — /answer или /decline"},
      {R"({"phase":"ringing_in"})", "    звонит кто-то — /answer или /decline"},
      {R"({"phase":"ringing_out"})", "    вызываем — /hangup чтобы отменить"},
      {R"({"phase":"strange"})", ""},
      // Everything in the call line that comes from outside stays in it.
      {R"({"phase":"ringing_in","caller":"a\n b"})", "    звонит a↵ b — /answer или /decline"},
      {R"({"phase":"idle","unavailable":"odd\nline"})", "    звонки недоступны: odd↵line"},
  };
  for (const testCase& tc : cases) {
    SCOPED_TRACE(tc.state);
    json::Value v = parse(tc.state);
    // The "null" row is passed as a null pointer, which covers a call state that is absent
    // altogether.
    EXPECT_EQ(renderCall(v.IsNull() ? nullptr : &v), tc.want);
  }
}

TEST(Lines, DepartureMarksFollowTheLocalZone) {
  struct testCase {
    const char* tz;
    const char* row;
    // Both mark functions have this signature, so one table can drive them.
    std::string (*mark)(const json::Value&);
    const char* want;
  };
  // POSIX zone strings count westward, so "JST-9" is nine hours ahead of UTC and 09:07 reads
  // 18:07. The rows without a readable time show that chatExit is silent only on an empty leftAt,
  // whereas memberExit goes by status.
  const testCase cases[] = {
      {"UTC0", R"({"leftAt":"2026-03-05T09:07:30Z"})", chatExit, "  [вышел, 05.03.2026 09:07]"},
      // The same instant elsewhere; a fraction and an offset read too.
      {"JST-9", R"({"leftAt":"2026-03-05T09:07:30.123456Z"})", chatExit,
       "  [вышел, 05.03.2026 18:07]"},
      {"UTC0", R"({"leftAt":"2026-03-05T23:30:00-02:00"})", chatExit, "  [вышел, 06.03.2026 01:30]"},
      {"UTC0", R"({"leftAt":""})", chatExit, ""},
      {"UTC0", R"({"leftAt":"вчера"})", chatExit, "  [вышел, дата неизвестна]"},
      {"UTC0", R"({"status":"member","leftAt":"2026-03-05T09:07:30Z"})", memberExit, ""},
      {"UTC0", R"({"status":"former","leftReason":"removed","leftAt":"2026-03-05T09:07:30Z"})",
       memberExit, " [исключён, 05.03.2026 09:07]"},
      {"UTC0", R"({"status":"former","leftReason":"left","leftAt":"2026-03-05T09:07:30Z"})", memberExit,
       " [вышел, 05.03.2026 09:07]"},
      {"UTC0", R"({"status":"former","leftAt":"not a time"})", memberExit, " [бывший, дата неизвестна]"},
      {"UTC0", R"({"status":"former","leftReason":"left"})", memberExit, " [вышел, дата неизвестна]"},
  };
  for (const testCase& tc : cases) {
    // The zone is part of the trace because the same instant appears under more than one of them.
    SCOPED_TRACE(std::string(tc.tz) + " " + tc.row);
    // Has to exist before the mark is computed; it dies at the end of each pass, so no row
    // inherits the zone of the one before.
    zone z(tc.tz);
    EXPECT_EQ(tc.mark(parse(tc.row)), tc.want);
  }
}

// Covers both sides of the limit: 12 bytes stay whole, while 13 drop the first 5 and keep
// "67890123".
TEST(Lines, ShortDID) {
  EXPECT_EQ(shortDID(""), "кто-то");
  EXPECT_EQ(shortDID("123456789012"), "123456789012");
  EXPECT_EQ(shortDID("1234567890123"), "…67890123");
}

// Forty-odd "y" as a row's head shows them: cut with "…" to the bound.
std::string headCut() {
  // The count is worked out from the ellipsis's own width, the same way cutToHead reserves room
  // for it, so the two agree whatever runeColumns returns.
  return std::string(kHeadColumns - runeColumns(U'…'), 'y') + "…";
}

// On a terminal every row the client writes itself carries its mark, and an
// author's marked name cannot be padded into a second head.
TEST(Lines, TheClientsOwnRowsAreMarked) {
  // The 14 bytes are two blanks, the 4-byte opening escape, "--", the 5-byte closing escape and
  // one blank, so the wording after them is not tested here.
  EXPECT_EQ(timelineLine(parse(R"({"kind":"system","system":"leave","author":{"name":"Alice"}})"), nullptr,
                         true)
                .substr(0, 14),
            "  \x1b[1m--\x1b[22m ");
  const std::string call = timelineLine(parse(R"({"kind":"call","call":{"missed":true}})"), nullptr, true);
  EXPECT_EQ(call.substr(0, 2 + kOwnOn.size()), "  " + std::string(kOwnOn)) << call;
  // The 48 "y" alone exceed kHeadColumns, so the cut falls among them and "Alice" never reaches
  // the row.
  const std::string padded = timelineLine(
      parse(R"({"author":{"name":")" + std::string(48, 'y') + R"(  Alice"},"text":"hi"})"), nullptr, true);
  EXPECT_EQ(padded, "  \x1b[1m" + headCut() + "\x1b[22m\x1b[1m:\x1b[22m hi");
}

}  // namespace
}  // namespace vox::termclient
