/*
 * Builds terminal rows as strings from JSON view-state objects, holding no state between calls. A
 * message goes through timelineLine, which branches on its kind and takes the head of an ordinary
 * row from authorLabel. Call state goes through callLineOf, whose result renderCall flattens with
 * oneLine in one place, so the helpers it uses pass ids, states and reasons on raw. chatExit and
 * memberExit share departureDate, whose output depends on the process's time zone.
 */
#include "termclient/lines.h"

#include <ctime>

#include "base/format.h"
#include "base/timefmt.h"
#include "termclient/fields.h"
#include "termclient/names.h"
#include "termclient/spoken.h"
#include "termclient/terminal_safe.h"

namespace vox::termclient {

std::string authorLabel(const json::Value& message, const nameBook* names, bool marked) {
  const json::Value* author = objectOf(message, "author");
  const std::string raw = textOf(author, "name");
  std::string name = headName(raw);
  if (name.empty()) name = "?";
  // The raw name goes in, since nameKey folds and cuts it by itself and turns an empty one into
  // "?" too.
  const std::string tail = names != nullptr ? names->tailFor(textOf(author, "id"), raw) : "";
  if (!marked) return tail.empty() ? name : name + " " + tail;
  if (tail.empty()) return ownPart(name);
  // The tail stays outside ownPart because kOwnOff and kTailOff are the same escape: nested, the
  // tail's end would switch off the bold as well.
  return ownPart(name) + " " + std::string(kTailOn) + tail + std::string(kTailOff);
}

std::string timelineLine(const json::Value& message, const nameBook* names, bool marked) {
  const std::string kind = textOf(message, "kind");
  // The client's own rows carry its mark too: member text padded to start
  // a row once the terminal narrows never looks like one of them.
  auto own = [marked](std::string_view s) { return marked ? ownPart(s) : std::string(s); };
  if (kind == "system") return "  " + own("--") + " " + indentedLines(spoken(message)) + " " + own("--");
  if (kind == "call") {
    const json::Value* call = objectOf(message, "call");
    // A call row without a call object counts as not missed and gets "◦".
    const bool missed = call != nullptr && trueOf(*call, "missed");
    return "  " + own(missed ? "×" : "◦") + " " + indentedLines(spoken(message));
  }
  const std::string author = authorLabel(message, names, marked);
  const std::string status = oneLine(textOf(message, "status"));
  std::string body = indentedLines(textOf(message, "text"));
  // A row that carries files names them: without, a file alone reads as
  // an empty line of its sender.
  if (const json::Value* files = listOf(message, "files")) {
    for (const json::Value& f : files->array()) {
      if (!f.IsObject()) continue;
      std::string name = textOf(f, "name");
      if (name.empty()) name = textOf(f, "mime");
      if (name.empty()) name = "файл";
      // With no text and one file "a.png" the body is just "[файл a.png]", with no blank before
      // it.
      if (!body.empty()) body += " ";
      body += "[файл " + oneLine(name) + "]";
    }
  }
  // The colon is marked on its own, as the closing escape of the name or tail has already ended
  // the attribute.
  return "  " + author + (marked ? ownPart(":") : std::string(":")) + " " + body +
         (status.empty() ? std::string() : " [" + status + "]");
}

std::string shortDID(std::string_view did) {
  if (did.empty()) return "кто-то";
  if (did.size() <= 12) return std::string(did);
  return "…" + std::string(did.substr(did.size() - 8));
}

std::string callRoster(const json::Value& callState) {
  std::string out;
  const json::Value* people = listOf(callState, "participants");
  if (people != nullptr) {
    for (const json::Value& p : people->array()) {
      // Skipped entries add nothing to out, so the comma test still holds when the first
      // participant is self.
      if (!p.IsObject() || trueOf(p, "self")) continue;
      if (!out.empty()) out += ", ";
      out += shortDID(textOf(p, "id")) + " (" + textOf(p, "state");
      // listenOnly wins: a participant with both flags set is not also reported as muted.
      if (trueOf(p, "listenOnly")) {
        out += ", только слушает";
      } else if (trueOf(p, "muted")) {
        out += ", микрофон закрыт";
      }
      out += ")";
    }
  }
  return out.empty() ? "пока никого" : out;
}

namespace {

std::string unavailableText(const std::string& why) {
  if (why == "crashed") return "процесс звука упал";
  if (why == "timeout") return "процесс звука не отвечает";
  if (why == "version") return "версия процесса звука не совпала с узлом";
  if (why == "no-calls") return "узел звонки не ведёт";
  if (why == "no-binary") return "процесса звука нет на этой площадке";
  // An unknown reason is shown as it came.
  return why;
}

}  // namespace

namespace {

std::string callLineOf(const json::Value* callState) {
  if (callState == nullptr || !callState->IsObject()) return "";
  const json::Value& s = *callState;
  const std::string phase = textOf(s, "phase");
  // A state without a phase counts as idle. The unavailable reason is read only here, so it never
  // shows beside a call.
  if (phase.empty() || phase == "idle") {
    const std::string why = textOf(s, "unavailable");
    return why.empty() ? "" : "    звонки недоступны: " + unavailableText(why);
  }
  if (phase == "active") {
    std::string mic;
    if (trueOf(s, "listenOnly")) {
      mic = " (вы только слушаете)";
    } else if (trueOf(s, "muted")) {
      mic = " (ваш микрофон закрыт)";
    }
    return "    разговор: " + callRoster(s) + mic + " — /hangup чтобы выйти";
  }
  if (phase == "answering") {
    const bool mic = textOf(objectOf(s, "answering"), "waitingFor") == "mic";
    return std::string("    поднимаем трубку: ") + (mic ? "ждём звук" : "соединяем") +
           " — /hangup чтобы отменить";
  }
  if (phase == "elsewhere") {
    return "    разговор на другом вашем устройстве — /answer чтобы продолжить здесь";
  }
  if (phase == "ringing_in") {
    if (trueOf(s, "joinable")) return "    идёт разговор — /answer чтобы войти";
    return "    звонит " + shortDID(textOf(s, "caller")) + " — /answer или /decline";
  }
  if (phase == "ringing_out") return "    вызываем — /hangup чтобы отменить";
  return "";
}

}  // namespace

// The caller, the roster and a reason come from the node and the members:
// the line stays one line.
std::string renderCall(const json::Value* callState) { return oneLine(callLineOf(callState)); }

std::string departureDate(std::string_view rfc3339) {
  auto read = ReadRFC3339(rfc3339);
  if (!read.ok()) return "дата неизвестна";
  // Only whole seconds are used; 23:30 at -02:00 becomes 01:30 the next day when the zone is UTC.
  const time_t t = static_cast<time_t>(read->unix_sec);
  struct tm local {};
  if (localtime_r(&t, &local) == nullptr) return "дата неизвестна";
  // tm_mon counts from 0 and tm_year from 1900, so 2 and 126 print as 03 and 2026.
  return Sprintf("%02d.%02d.%04d %02d:%02d", local.tm_mday, local.tm_mon + 1,
                 local.tm_year + 1900, local.tm_hour, local.tm_min);
}

std::string chatExit(const json::Value& row) {
  const std::string left = textOf(row, "leftAt");
  if (left.empty()) return "";
  return "  [вышел, " + departureDate(left) + "]";
}

std::string memberExit(const json::Value& row) {
  // status decides, not leftAt: a current member with a leftAt gets no mark, and a former one
  // without a time gets "дата неизвестна".
  if (textOf(row, "status") != "former") return "";
  const std::string reason = textOf(row, "leftReason");
  const char* word = reason == "removed" ? "исключён" : reason == "left" ? "вышел" : "бывший";
  return std::string(" [") + word + ", " + departureDate(textOf(row, "leftAt")) + "]";
}

}  // namespace vox::termclient
