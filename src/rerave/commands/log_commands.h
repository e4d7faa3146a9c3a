// "log.note" and "log.measure".
#pragma once

#include <string>
#include <string_view>

#include "rerave/commands/command_table.h"

namespace vox::rerave {

// The longest note line in code points, before the "…" that marks a cut.
inline constexpr size_t kNoteRunes = 500;
// The most that "log.send" sends of the log, reported by "log.measure".
inline constexpr int64_t kLogSendLimit = 8 << 20;

// A page's note as one log line: every line break becomes one space, the
// white space around it goes, and a longer text keeps its first kNoteRunes
// characters followed by "…". One line per note, so a page cannot forge log
// lines.
std::string noteLine(std::string_view text);

void logNote(const commandCall& c);
void logMeasure(const commandCall& c);

}  // namespace vox::rerave
