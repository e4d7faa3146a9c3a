/*
 * Answers questions about event type codes by comparing them with fixed tables and literals, and
 * holds two shared error values. The lookups keep no changing state, so they can be called in any
 * order. They are tied in one place: whether a type is logged depends partly on its category, so
 * giving an ephemeral code a category here also makes it enter the log.
 */
#include "engine/pipeline/event_types.h"

#include <algorithm>

#include "protocol/envelope.h"

namespace vox::engine {

const Error ErrNoDeclaredEntry = Error::New("узел: событие не объявляет входа в этот чат");
const Error ErrOutOfProfile = Error::New("engine: event type out of profile");

namespace {

struct TwoLetter {
  std::string_view code;
  std::string_view category;
};

// Searched from the top with the first match winning, so a code belongs here once. One-letter
// codes are handled by the switch below and would never be found in this table.
constexpr TwoLetter kTwoLetter[] = {
    {"AC", "membership"}, {"CK", "membership"}, {"CM", "membership"}, {"SC", "membership"},
    {"ST", "messages"},   {"SP", "stickers"},   {"TM", "threads"},    {"TD", "threads"},
    {"TE", "threads"},    {"RR", "receipts"},   {"RC", "reactions"},  {"RX", "reactions"},
    {"CO", "calls"},      {"CR", "calls"},      {"CX", "calls"},      {"CN", "calls"},
    {"CE", "calls"},      {"FA", "media"},      {"FD", "media"},      {"FI", "media"},
};

}  // namespace

// Length picks the lookup, and case matters: "K" gives "membership", while "k" and "ABC" give "".
std::string_view ClassifyEventType(std::string_view type) {
  if (type.size() == 1) {
    switch (type[0]) {
      case 'G':
      case 'I':
      case 'J':
      case 'K':
      case 'L':
      case 'R':
        return "membership";
      case 'D':
      case 'E':
      case 'M':
        return "messages";
      default:
        return "";
    }
  }
  if (type.size() == 2) {
    for (const auto& t : kTwoLetter) {
      if (t.code == type) return t.category;
    }
  }
  return "";
}

// Retirement is tested first and wins over a category; an ephemeral type that has a category is
// still logged.
bool isNeverLogged(std::string_view type) {
  if (protocol::IsRetiredType(type)) return true;
  return protocol::IsEphemeralType(type) && ClassifyEventType(type).empty();
}

// The braces fill View, Chat, Row in that order: {"chats", "", chat} marks one row of the
// unnarrowed list, {"timeline", chat, ""} a view narrowed to the chat.
std::vector<ViewScope> eventScopes(const std::string& chat, std::string_view type) {
  if (type == "M" || type == "D" || type == "E") {
    return {{"timeline", chat, ""}, {"chats", "", chat}, {"diagnostics", "", ""}};
  }
  if (type == "FA") {
    return {{"timeline", chat, ""},
            {"files", chat, ""},
            {"chats", "", chat},
            {"queue", "", ""},
            {"diagnostics", "", ""}};
  }
  if (type == "RC" || type == "RX") return {{"reactions", chat, ""}, {"diagnostics", "", ""}};
  if (type == "RR") return {{"receipts", chat, ""}, {"diagnostics", "", ""}};
  if (type == "TY") return {{"activity", chat, ""}};
  return {};
}

bool IsTimelineVisibleType(std::string_view type) {
  return std::find(std::begin(kTimelineVisibleTypes), std::end(kTimelineVisibleTypes), type) !=
         std::end(kTimelineVisibleTypes);
}

// Built on the first call and shared afterwards, so the reference stays valid: 16 visible types
// plus these three make 19.
const std::vector<std::string>& timelineTypes() {
  static const std::vector<std::string> types = [] {
    std::vector<std::string> t(std::begin(kTimelineVisibleTypes), std::end(kTimelineVisibleTypes));
    t.insert(t.end(), {"RC", "RX", "RR"});
    return t;
  }();
  return types;
}

std::string_view syncLetter(std::string_view frame) {
  if (frame == "csa") return "a";
  if (frame == "crq") return "q";
  if (frame == "crs") return "r";
  return "";
}

}  // namespace vox::engine
