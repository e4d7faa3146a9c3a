// Where an envelope handed to Node::Receive came from, and the one table of
// what each road may carry. Every caller names its road: the relay's frames
// (live), a keeper's forward, an answer of history sync, the records of a
// collection state answer, and the node's own apply of a stored record.
// Only a live frame has passed the relay's proof of work for a knock, and
// only the roads that bring chat envelopes may hand on chat envelopes, so a
// member cannot smuggle a knock, a sync frame or another chat's record into
// an answer it sends.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "engine/core/receive.h"

namespace vox::engine {

enum class receiveRoad : uint8_t {
  live,           // a frame the relay delivered (and a held one replayed)
  forwarded,      // taken out of a keeper's "FW"
  historyAnswer,  // an envelope of a chat's log brought by history sync
  stateAnswer,    // a record of a collection state answer this node asked for
  localApply,     // a stored record the node applies itself (own writes, retries)
};

// What an envelope is, as far as the roads differ on it.
enum class frameKind : uint8_t {
  knock,        // route "knock"
  syncFrame,    // "CRQ", "CRS", "CSA", or a sync class that does not open
  fileFrame,    // the file exchange's frames
  stateValue,   // "SV"
  unlogged,     // presence, forwards, typing and call frames never logged
  chatEvent,    // an event of the chat's log
  undecoded,    // a chat envelope that does not open (yet)
};

// The state records of one answer, held back to be applied together;
// defined by the collections.
struct stateBatch;

// What a local apply made of its record, filled by the collections when the
// record reached its apply on this call.
struct localApplyOutcome {
  std::string id;
  bool seen = false;
  std::string outcome;
  Error err;
};

struct ReceiveOrigin {
  receiveRoad road = receiveRoad::live;
  // stateAnswer: the chat whose state was asked for; every record must be
  // of it.
  std::string chat;
  // stateAnswer: where the records wait for one apply; none applies each
  // at once.
  stateBatch* batch = nullptr;
  // localApply: where the outcome goes; none drops it.
  localApplyOutcome* outcome = nullptr;
  // live: when the envelope reached this node (Unix µs on its clock), for
  // one held since; 0 for now.
  int64_t arrivedAt = 0;

  static ReceiveOrigin Live() { return {}; }
  static ReceiveOrigin LiveHeldSince(int64_t arrivedAt) {
    return {receiveRoad::live, "", nullptr, nullptr, arrivedAt};
  }
  static ReceiveOrigin Forwarded() { return {receiveRoad::forwarded, "", nullptr, nullptr}; }
  static ReceiveOrigin HistoryAnswer() {
    return {receiveRoad::historyAnswer, "", nullptr, nullptr};
  }
  static ReceiveOrigin StateAnswer(std::string chat, stateBatch* batch = nullptr) {
    return {receiveRoad::stateAnswer, std::move(chat), batch, nullptr};
  }
  static ReceiveOrigin LocalApply(localApplyOutcome* out) {
    return {receiveRoad::localApply, "", nullptr, out};
  }
};

// The kind of an envelope that opened, by its type.
frameKind FrameKindOf(std::string_view type);
// The kind of an envelope as it stands: a knock or a sync class by its
// outer fields, else by the type it opened to; undecoded when it did not
// open (type empty).
frameKind EnvelopeKindOf(std::string_view route, std::string_view cls, std::string_view type);

// The table: whether the road may carry an envelope of the kind in chat
// (the state answer's records must be of the chat it answered).
bool roadCarries(const ReceiveOrigin& origin, frameKind kind, std::string_view chat);
// Whether an envelope of the chat may come by the road at all.
bool roadAdmitsChat(const ReceiveOrigin& origin, std::string_view chat);

// The word an envelope that its road may not carry ends with.
inline const ReceiveEnd kEndForwardRefused = "forward-refused";
inline const ReceiveEnd kEndRoadRefused = "road-refused";
ReceiveEnd refusedEnd(receiveRoad road);

std::string_view roadName(receiveRoad road);

}  // namespace vox::engine
