// One object of a view state as one plain line of vox-tui: a timeline
// message, the call line under the chat header, and the departure marks of
// the chat and member lists. Leading spaces are part of the lines. The
// lines are terminal-safe: names and the call line never span lines, and a
// text's own line feeds start lines indented by kContinuation.
#pragma once

#include <string>
#include <string_view>

#include "base/json.h"

namespace vox::termclient {

class nameBook;

// A message's files follow its text as "[файл <name>]" each (the type, or
// "файл", when a file has no name). With names, an author whose name
// another member shows too gets that member's DID tail beside the name;
// marked (a terminal) prints the name and its colon with the client's
// attribute and the tail faint (names.h).
std::string timelineLine(const json::Value& message, const nameBook* names = nullptr,
                         bool marked = false);
// The author part of a row: the name ("?" when none) and the DID tail when
// its name is not alone, marked as timelineLine says.
std::string authorLabel(const json::Value& message, const nameBook* names, bool marked);
// Empty when there is nothing to show.
std::string renderCall(const json::Value* callState);
// The other participants, or "пока никого".
std::string callRoster(const json::Value& callState);
// "  [вышел, <date>]" for a left chat, else empty.
std::string chatExit(const json::Value& row);
// " [<word>, <date>]" for a former member, else empty.
std::string memberExit(const json::Value& row);
// Up to 12 bytes whole, longer as "…" and the last 8 bytes, empty as
// "кто-то".
std::string shortDID(std::string_view did);
// An RFC 3339 time in the machine's zone as "dd.mm.yyyy hh:mm"; "дата
// неизвестна" when it does not read.
std::string departureDate(std::string_view rfc3339);

}  // namespace vox::termclient
