// Replaying a chat's quarantine through the receive path whenever a seat
// or a key may have arrived, and the two start-up version checks of the
// read models: the intake rules, whose change clears every logged
// verdict, and the materialisation profile, whose change replays every
// chat's log into the projections.
//
// At most one recheck per chat runs at a time; rechecks of different chats
// run in parallel on their callers' threads. mu_ guards only the three
// maps and is never held while envelopes are replayed.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"
#include "engine/core/receive.h"
#include "engine/pipeline/quarantine.h"

namespace vox::engine {

class Node;

// Cycles of one recheck, however many extra cycles are asked for.
inline constexpr int kMaxRecheckCycles = 8;

// The intake-rules version and the materialisation-profile version with
// their configuration keys (the names are as stored by every release).
inline constexpr std::string_view kIntakeRulesVersion = "3";
inline constexpr std::string_view kIntakeRulesVersionKey = "engine:materialization-profile-version";
inline constexpr std::string_view kProfileVersion = "4";
inline constexpr std::string_view kProfileVersionKey = "engine:profile-version";

// Whether an outcome word ends an entry's wait for good.
bool endsQuarantineWait(const ReceiveEnd& end);

class quarantineRechecks {
 public:
  // receive: one held entry's frame through the node's receive path, as if
  // it came from a relay when the entry was received; answers the outcome
  // word.
  quarantineRechecks(std::shared_ptr<Quarantine> q,
                     std::function<ReceiveEnd(const storage::QuarantineEntry&)> receive);

  // Rechecks the chat unless a recheck of it runs; returns when done.
  void recheckQuarantine(const std::string& chat);
  // Rechecks the chat, or asks the running recheck for one more cycle and
  // waits until it ends.
  void recheckQuarantineNow(const std::string& chat);
  // Every chat with held entries, one after the other.
  void recheckQuarantineAll();

 private:
  struct doneSignal {
    std::mutex mu;
    std::condition_variable cv;
    bool closed = false;
  };

  bool beginRecheck(const std::string& chat);
  // (done signal, started)
  std::pair<std::shared_ptr<doneSignal>, bool> beginOrJoinRecheck(const std::string& chat);
  bool finishRecheck(const std::string& chat);
  void endRecheck(const std::string& chat);
  void endLocked(const std::string& chat);
  void runRecheck(const std::string& chat);
  void recheckPasses(const std::string& chat);

  std::shared_ptr<Quarantine> q_;
  std::function<ReceiveEnd(const storage::QuarantineEntry&)> receive_;

  std::mutex mu_;  // guards the three maps only
  std::map<std::string, bool> rechecking_;
  std::map<std::string, bool> recheckAgain_;
  std::map<std::string, std::shared_ptr<doneSignal>> recheckDone_;
};

// The start-up checks, in the node's start order.
Error ensureProfileVersion(Node& n);
void stampMaterializationProfile(Node& n);
// The number of chats whose verdicts were cleared.
Result<int> RecheckAfterRulesChange(Node& n);
// Replays one chat's log into the projections; the applied count.
Result<int> Rematerialize(Node& n, const std::string& chat);

}  // namespace vox::engine
