/*
 * Decides whether an envelope may come by the road it arrived on. The outer fields and the opened
 * type give its kind, kind and road pick a cell of one table, and a state answer must also match
 * the chat it was asked for. When the answer is no, refusedEnd gives the word the envelope ends
 * with.
 */
#include "engine/core/origin.h"

#include <array>
#include <set>

#include "engine/pipeline/event_types.h"

namespace vox::engine {
namespace {

// Both sizes must follow the enums in origin.h: enum values index the table directly and
// unchecked, so a new road needs a column and a new kind a row, in declaration order.
constexpr size_t kRoads = 5;
constexpr size_t kKinds = 7;

// Rows: frameKind in declaration order; columns: live, forwarded, history
// answer, state answer, local apply.
constexpr std::array<std::array<bool, kRoads>, kKinds> kCarries{{
    /* knock      */ {true, false, false, false, false},
    /* syncFrame  */ {true, false, false, false, false},
    /* fileFrame  */ {true, false, false, false, false},
    /* stateValue */ {true, false, false, true, true},
    /* unlogged   */ {true, false, false, false, false},
    /* chatEvent  */ {true, true, true, false, false},
    /* undecoded  */ {true, true, true, false, false},
}};

}  // namespace

frameKind FrameKindOf(std::string_view type) {
  if (type == "CRQ" || type == "CRS" || type == "CSA") return frameKind::syncFrame;
  static const std::set<std::string_view> files{"BRA", "BRC", "BSC", "BRN", "BRQ", "BRS"};
  if (files.count(type) > 0) return frameKind::fileFrame;
  if (type == "SV") return frameKind::stateValue;
  if (type == "PR" || type == "FW" || isNeverLogged(type)) return frameKind::unlogged;
  // A type not matched above counts as an event of the chat's log, so it may also come forwarded
  // or in a history answer.
  return frameKind::chatEvent;
}

frameKind EnvelopeKindOf(std::string_view route, std::string_view cls, std::string_view type) {
  if (route == "knock") return frameKind::knock;
  // Tested before the type, so a sync class that did not open is a sync frame and not undecoded,
  // which forwards and history answers may carry.
  if (!cls.empty()) return frameKind::syncFrame;
  if (type.empty()) return frameKind::undecoded;
  return FrameKindOf(type);
}

bool roadAdmitsChat(const ReceiveOrigin& origin, std::string_view chat) {
  return origin.road != receiveRoad::stateAnswer || chat == origin.chat;
}

bool roadCarries(const ReceiveOrigin& origin, frameKind kind, std::string_view chat) {
  // For example, "SV" from a forward meets false in the stateValue row and is refused; in a state
  // answer it meets true and then passes only if its chat is origin.chat.
  return kCarries[static_cast<size_t>(kind)][static_cast<size_t>(origin.road)] &&
         roadAdmitsChat(origin, chat);
}

ReceiveEnd refusedEnd(receiveRoad road) {
  return road == receiveRoad::forwarded ? kEndForwardRefused : kEndRoadRefused;
}

std::string_view roadName(receiveRoad road) {
  switch (road) {
    case receiveRoad::live:
      return "live";
    case receiveRoad::forwarded:
      return "forwarded";
    case receiveRoad::historyAnswer:
      return "history-answer";
    case receiveRoad::stateAnswer:
      return "state-answer";
    case receiveRoad::localApply:
      return "local-apply";
  }
  return "?";
}

}  // namespace vox::engine
