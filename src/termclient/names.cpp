#include "termclient/names.h"

#include <unicode/uchar.h>

#include "base/utf8.h"
#include "termclient/fields.h"
#include "termclient/terminal_safe.h"
#include "termclient/wrap.h"

namespace vox::termclient {

namespace {

// Code points drawn as nothing, or as a blank that is no white space: every
// default-ignorable code point (joiners, soft hyphens, variation selectors,
// tags, Hangul fillers, the musical and Khmer format marks), every other
// format control (the interlinear annotation marks among them), code points
// no version of Unicode the terminal knows has assigned, and the braille
// blank.
bool takesNoRoom(char32_t r) {
  const UChar32 c = static_cast<UChar32>(r);
  if (u_hasBinaryProperty(c, UCHAR_DEFAULT_IGNORABLE_CODE_POINT)) return true;
  const int8_t type = u_charType(c);
  return type == U_FORMAT_CHAR || type == U_UNASSIGNED || r == 0x2800;
}

}  // namespace

std::string ownPart(std::string_view s) {
  return std::string(kOwnOn) + std::string(s) + std::string(kOwnOff);
}

namespace {

// Each run of white space as one blank, none at the ends.
std::string oneBlankRuns(std::string_view line, bool dropInvisible) {
  std::string out;
  for (size_t i = 0; i < line.size();) {
    const DecodedRune d = DecodeRune(line, i);
    const size_t w = d.width == 0 ? 1 : d.width;
    if (u_isUWhiteSpace(static_cast<UChar32>(d.rune))) {
      if (!out.empty() && out.back() != ' ') out.push_back(' ');
    } else if (!dropInvisible || !takesNoRoom(d.rune)) {
      out.append(line, i, w);
    }
    i += w;
  }
  return std::string(TrimSpace(out));
}

// At most kHeadColumns columns, the last of them "…" when cut.
std::string cutToHead(std::string s) {
  if (columnsOf(s) <= kHeadColumns) return s;
  std::string out;
  int cols = 0;
  for (size_t i = 0; i < s.size();) {
    const DecodedRune d = DecodeRune(s, i);
    const size_t w = d.width == 0 ? 1 : d.width;
    const int c = runeColumns(d.rune);
    if (cols + c > kHeadColumns - runeColumns(U'…')) break;
    out.append(s, i, w);
    cols += c;
    i += w;
  }
  return std::string(TrimSpace(out)) + "…";
}

}  // namespace

std::string markOwnNotice(std::string_view text, bool marked) {
  if (!marked || text.empty() || text[0] != '[') return std::string(text);
  const size_t close = text.find(']');
  if (close == std::string_view::npos || text.substr(0, close).find(' ') != std::string_view::npos) {
    return std::string(text);
  }
  return ownPart(text.substr(0, close + 1)) + std::string(text.substr(close + 1));
}

std::string headName(std::string_view s) { return cutToHead(oneBlankRuns(oneLine(s), false)); }

std::string didTail(std::string_view did) {
  if (did.empty()) return "";
  size_t from = did.size() > 8 ? did.size() - 8 : 0;
  // Never from the middle of a code point.
  while (from > 0 && (static_cast<unsigned char>(did[from]) & 0xC0) == 0x80) --from;
  return "…" + oneLine(did.substr(from));
}

namespace {

// A DID tail as the clients print it, or a lookalike of its ellipsis: a
// name ending in one reads as another member's name and tail.
bool endsInTailForm(std::string_view key, size_t* cut) {
  for (std::string_view dots : {"…", "...", "⋯", "︙"}) {
    const size_t at = key.rfind(dots);
    if (at == std::string_view::npos || at + dots.size() == key.size()) continue;
    const std::string_view rest = key.substr(at + dots.size());
    if (rest.find(' ') != std::string_view::npos || RuneCount(rest) > 16) continue;
    *cut = at;
    return true;
  }
  return false;
}

}  // namespace

std::string nameKey(std::string_view name) {
  std::string key = oneBlankRuns(oneLine(name), true);
  for (size_t cut; endsInTailForm(key, &cut);) key = std::string(TrimSpace(key.substr(0, cut)));
  // Two names that differ only past the cut read the same in a head.
  key = cutToHead(std::move(key));
  return key.empty() ? "?" : key;
}

void nameBook::note(std::string_view id, std::string_view name) {
  if (id.empty()) return;
  ids_[nameKey(name)].emplace(id);
}

void nameBook::noteMembers(const json::Value* membersState) {
  if (membersState == nullptr) return;
  const json::Value* list = listOf(*membersState, "members");
  if (list == nullptr) return;
  for (const json::Value& m : list->array()) {
    if (m.IsObject()) note(textOf(m, "id"), textOf(m, "name"));
  }
}

void nameBook::noteRows(const json::Value* rows) {
  if (rows == nullptr || !rows->IsArray()) return;
  for (const json::Value& r : rows->array()) {
    const json::Value* author = objectOf(r, "author");
    if (author != nullptr) note(textOf(*author, "id"), textOf(*author, "name"));
  }
}

std::string nameBook::tailFor(std::string_view id, std::string_view name) const {
  auto it = ids_.find(nameKey(name));
  if (it == ids_.end()) return "";
  // Another DID shows the name: this one's tail tells them apart.
  for (const std::string& other : it->second) {
    if (other != id) return didTail(id.empty() ? std::string_view("?") : id);
  }
  return "";
}

}  // namespace vox::termclient
