// Tombstones for envelopes a relay reported lost. Each waits until its
// envelope arrives after all (live or in a history answer), the log shows it
// held, or asking for it has plainly failed. The next history requests of
// the chat carry them as drill-down requests by id; past kLostKept in a
// chat the newer ones fold into one floor mark, which lowers the request's
// "since".
//
// Every call may come from another engine thread (eviction hook, receive
// lanes, history tasks, answer intake). mu_ guards the three maps and is
// held only for a map access or a short loop over one chat, never across a
// peer call and never together with the reconciler's own lock.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "engine/history/reconciler.h"
#include "sync/frames.h"

namespace vox::sync {

class lostLedger {
 public:
  // What a history request carries for the chat's tombstones.
  struct ask {
    std::vector<ChunkDrillDownRequest> requests;
    int64_t floorMS = 0;  // 0: no floor
  };

  // floorMicros 0: none.
  void NoteLost(const std::string& chat, const std::vector<engine::Lost>& lost,
                int64_t floorMicros);
  // Closes the tombstones of envelopes that reached the log; road names
  // how, for the log line.
  void CloseLost(const std::string& chat, const std::vector<std::string>& ids,
                 const std::string& road);
  // Whether the chat has a tombstone or a floor mark.
  bool waiting(const std::string& chat);
  // Chooses what the chat's next request asks for and counts the round.
  // known may be null; it is asked which tombstones the log already holds.
  ask lostAsk(const std::string& chat, engine::knowingPeer* known);
  // The request that carries the chat's tombstones; set before it goes out.
  void noteAsked(const std::string& chat, const std::string& rid);
  // The first answer frame of a request. A "cool" pause is not an answer.
  // A tombstone that this answer brings to the give-up limit goes at once,
  // unless carried names it (the answer brings its envelope, and taking it
  // closes the tombstone): no later request may come to drop it, and an id
  // that names no envelope of the chat (a relay reports every frame it
  // dropped, sync frames too) would otherwise wait for ever.
  void noteAnswer(const std::string& chat, const std::string& rid, const std::string& why,
                  const std::set<std::string>& carried = {});

  // For tests: the chat's tombstone ids, and its floor time (0: none).
  std::vector<std::string> TEST_ids(const std::string& chat);
  int64_t TEST_floor(const std::string& chat);

 private:
  struct lostEntry {
    int64_t ts = 0;  // Unix µs
    int asked = 0;   // answers to requests that carried it
    int rounds = 0;  // requests that carried it
    bool inFlight = false;
  };
  static bool givenUp(const lostEntry& e);
  struct droppedEntry {
    std::string id;
    int asked;
    int rounds;
  };
  static void logGivenUp(const std::string& chat, const std::vector<droppedEntry>& gone);

  std::mutex mu_;
  std::map<std::string, std::map<std::string, lostEntry>> lost_;  // chat → id → entry
  std::map<std::string, lostEntry> floor_;                          // chat → floor mark
  std::map<std::string, std::string> rid_;                          // chat → request id
};

}  // namespace vox::sync
