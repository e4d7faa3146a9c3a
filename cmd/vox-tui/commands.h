// The lines a person types into vox-tui: commands that begin with a slash,
// and text that goes into the open chat. Each sends at most one facade
// command or watches one view and prints its outcome; every text from the
// node is made terminal-safe before it is printed.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "facade.h"

namespace vox::tui {

enum class next { kGoOn, kQuit };

// Handles one trimmed, non-empty line.
next dispatch(std::string_view line, facade& f, const printer& out);

// Joins by an invite link or "@file" (the /join command and the -join flag).
void join(std::string_view arg, facade& f, const printer& out);

// "Команды: …" with the 18 commands.
std::string commandsHelp();

// At most one pair of enclosing quotes goes, and a backslash before one of
// the shell's special characters.
std::string unshell(std::string_view text);
// "@path" reads the file (trimmed); anything else is the text itself. With
// unquote the result goes through unshell.
Result<std::string> resolveArg(std::string_view text, bool unquote = true);
// No "it=" and longer than 959 bytes: cut by a terminal on its way here.
bool looksTruncatedInvite(std::string_view link);

struct directRequest {
  std::string to, text;
  bool confirmed = false;
};
Result<directRequest> parseDirect(std::string_view line);
struct importRequest {
  std::string file, password;
};
Result<importRequest> parseImport(std::string_view line);
Result<std::string> parseKnockID(std::string_view line, std::string_view prefix);

// The lines of the "knocks" view's state; state may be null.
std::string knockLines(const json::Value* state);

// The largest file "@path" reads: the node takes no bigger frame anyway.
inline constexpr size_t kArgFileLimit = size_t{64} << 20;

}  // namespace vox::tui
