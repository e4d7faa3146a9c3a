#include "engine/core/origin.h"

#include <array>

namespace vox::engine {
namespace {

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

bool roadAdmitsChat(const ReceiveOrigin& origin, std::string_view chat) {
  return origin.road != receiveRoad::stateAnswer || chat == origin.chat;
}

bool roadCarries(const ReceiveOrigin& origin, frameKind kind, std::string_view chat) {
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
