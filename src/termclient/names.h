// Who wrote a row, as the readers print it. A member chooses their own
// display name, so two members may show the same one: such names get a
// short tail of each member's DID beside them. On a terminal the client's
// own part of a row (the author's name and its punctuation) is printed with
// an attribute, which member text can never carry (terminalSafe takes every
// escape out of it) and which a terminal keeps when it reflows a line.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>

#include "base/json.h"

namespace vox::termclient {

// The attribute of the client's own part of a row (bold), and its end.
inline constexpr std::string_view kOwnOn = "\x1b[1m";
inline constexpr std::string_view kOwnOff = "\x1b[22m";
// The attribute of a DID tail (faint), and its end.
inline constexpr std::string_view kTailOn = "\x1b[2m";
inline constexpr std::string_view kTailOff = "\x1b[22m";

// s between kOwnOn and kOwnOff.
std::string ownPart(std::string_view s);

// The prefix of a client's own notice ("[vox-agent] …"): the bracketed word
// that starts the text, marked with the client's attribute when marked.
std::string markOwnNotice(std::string_view text, bool marked);

// The most columns a name or title takes in the head of a row: with runs
// of white space read as one blank, a member cannot pad the client's own
// part of a row so that, once the terminal narrows, a word of it starts a
// row looking like another head.
inline constexpr int kHeadColumns = 32;

// A name or title as a row's head shows it: on one line, terminal-safe,
// each run of white space one blank, no blanks at its ends, and cut with
// "…" to kHeadColumns columns.
std::string headName(std::string_view s);

// "…" and the last 8 bytes of a DID, terminal-safe; empty for an empty id.
std::string didTail(std::string_view did);

// The names the members of one chat show, and by which DIDs. Filled from
// the states at hand each time rows are printed, so it holds no more than
// they do.
class nameBook {
 public:
  // The member id shows name (an empty one shows as "?").
  void note(std::string_view id, std::string_view name);
  // Every row of a "members" state ("members": "id", "name").
  void noteMembers(const json::Value* membersState);
  // Every author of timeline rows ("author": "id", "name").
  void noteRows(const json::Value* rows);
  // The DID tail to print beside the name: empty unless another member
  // shows a name that reads the same.
  std::string tailFor(std::string_view id, std::string_view name) const;

 private:
  std::map<std::string, std::set<std::string>, std::less<>> ids_;
};

// How a name is compared with the others: as printed on one line, with
// runs of white space read as one blank, blanks at its ends and code points
// drawn as nothing or as a blank that is no white space (default-ignorable
// and format code points, unassigned ones, the braille blank) left out, and
// without a DID tail's form at its end ("Alice …qm587o3R" is "Alice"), since
// they make two names that read the same differ.
std::string nameKey(std::string_view name);

}  // namespace vox::termclient
