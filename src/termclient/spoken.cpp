#include "termclient/spoken.h"

#include <cmath>

#include "base/format.h"
#include "termclient/fields.h"
#include "termclient/terminal_safe.h"

namespace vox::termclient {

// Zero and negative lengths count as under a second. Hours are not split out: 75 gives "1 мин 15
// с", 120 gives "2 мин" and 3600 gives "60 мин".
std::string humanDuration(int64_t seconds) {
  if (seconds < 1) return "меньше секунды";
  if (seconds < 60) return Sprintf("%d с", seconds);
  if (seconds % 60 != 0) return Sprintf("%d мин %d с", seconds / 60, seconds % 60);
  return Sprintf("%d мин", seconds / 60);
}

namespace {

// The integer part of a number member; 0 when missing or unreadable, and
// held to a range a call can have so a peer's huge value cannot overflow.
int64_t wholeSeconds(const json::Value& call, std::string_view key) {
  const json::Value* v = call.Find(key);
  if (v == nullptr || !v->IsNumber()) return 0;
  const double d = v->AsDouble().value_or(0);
  if (!std::isfinite(d)) return 0;
  constexpr double kMax = 9.0e15;
  // Clamped before the cast, since converting a double outside int64_t's range is undefined: 1e300
  // becomes 9.0e15, and 75.9 is cut to 75.
  return static_cast<int64_t>(std::trunc(std::fmax(-kMax, std::fmin(kMax, d))));
}

}  // namespace

std::string callWords(const std::string& actor, const json::Value* call) {
  if (call == nullptr || !call->IsObject()) return "звонок";
  const std::string event = textOf(*call, "event");
  if (event == "offered") return actor + " позвонил(а)";
  if (event == "entered") return actor + " в разговоре";
  if (event == "exited") return actor + " вышел(шла) из разговора";
  if (event != "ended") return "звонок";
  // Tested before the duration is read, so a missed call that carries one still shows no length.
  if (trueOf(*call, "missed")) return "звонок без ответа";
  std::string out = "звонок " + humanDuration(wholeSeconds(*call, "duration"));
  const json::Value* people = listOf(*call, "participants");
  // The count is said from two participants up; a list of one adds nothing.
  if (people != nullptr && people->size() > 1) {
    out += Sprintf(", участников %d", static_cast<int64_t>(people->size()));
  }
  return out;
}

std::string spoken(const json::Value& row) {
  std::string text = textOf(row, "text");
  if (!text.empty()) return text;
  // Names and titles stay inside the sentence's line.
  std::string actor = oneLine(textOf(objectOf(row, "author"), "name"));
  if (actor.empty()) actor = "?";
  if (textOf(row, "kind") == "call") return callWords(actor, objectOf(row, "call"));
  const std::string system = textOf(row, "system");
  if (system == "join") return actor + " вошёл(шла) в чат";
  if (system == "leave") return actor + " покинул(а) чат";
  if (system == "removed") {
    std::string target = oneLine(textOf(objectOf(row, "target"), "name"));
    return (target.empty() ? "?" : target) + " исключён(а) из чата";
  }
  if (system == "key_rotation") return actor + " обновил(а) ключи шифрования";
  if (system == "genesis") {
    const std::string title = oneLine(textOf(row, "title"));
    return title.empty() ? "чат создан" : "чат создан: " + title;
  }
  // No wording for this event, "pinned" for example: the empty string leaves the choice to the
  // caller.
  return "";
}

}  // namespace vox::termclient
