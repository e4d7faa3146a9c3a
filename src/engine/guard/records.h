// The keeper guard's three in-memory records, each behind its own lock and
// held only inside its own operations, so passes running on different tasks
// may overlap without tearing any of them:
//   guardWatch   – a phone's record of its keepers' duty answers;
//   guardDuty    – a keeper's duty window, opened by questions in its vault;
//   guardSilence – the chats a phone keeps unsubscribed while a keeper
//                  listens, and the new chats it holds back.
// Nothing here is persisted; none of it calls out.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/thread_annotations.h"

namespace vox::engine {

using guardTime = std::chrono::system_clock::time_point;

// A keeper answer at most this old keeps its keeper live (inclusive), and a
// question at most this old keeps a keeper on duty.
inline constexpr std::chrono::seconds kGuardLiveWindow{330};
// Noting an answer forgets keepers whose latest answer is more than this
// older than it.
inline constexpr std::chrono::seconds kGuardPruneAge{660};
// The silence is looked at again this long after the last pass.
inline constexpr std::chrono::seconds kGuardRecheck{330};

// A keeper node's duty figures shown beside the guard state.
struct GuardDutyInfo {
  std::string Vault;
  guardTime Asked{};  // latest question in the vault; zero when none
  int64_t Forwarded = 0;
  int64_t Pushed = 0;
  bool operator==(const GuardDutyInfo&) const = default;
};

// The guard state the facade shows, built on each call.
struct GuardStatus {
  std::string State;   // "offline", "guarded" or "direct"
  std::string Reason;  // "silent", "none", "chosen" or ""
  std::string Keeper;  // the freshest keeper, or ""
  guardTime Answered{};
  std::string Background;  // "permanent", "temporary" or ""
  std::optional<GuardDutyInfo> Duty;
  bool operator==(const GuardStatus&) const = default;
};

class guardWatch {
 public:
  // Records the keeper's answer taken at `at`; false (nothing changes) when
  // the keeper already has an answer at least as late. Recording prunes
  // every keeper more than kGuardPruneAge older than `at`.
  bool noteAnswer(const std::string& keeper, guardTime at);
  // The keeper with the latest answer; ("", zero) when none.
  std::pair<std::string, guardTime> freshest();
  // Keepers whose answer is at most kGuardLiveWindow before now, by DID.
  std::vector<std::string> live(guardTime now);
  // The state without background mode and duty figures.
  GuardStatus state(bool connected, guardTime now);

 private:
  Mutex mu_;
  std::map<std::string, guardTime> answered_ VOX_GUARDED_BY(mu_);
};

class guardDuty {
 public:
  guardTime askedAt();
  // A question more than the window after the last one starts a new
  // window; closer ones extend the current one with its start unchanged.
  void noteAsked(guardTime at);
  bool onDuty(guardTime now);
  // The start of the window now falls in; none when off duty.
  std::optional<guardTime> dutySince(guardTime now);

 private:
  Mutex mu_;
  guardTime asked_ VOX_GUARDED_BY(mu_){};
  guardTime since_ VOX_GUARDED_BY(mu_){};
};

class guardSilence {
 public:
  bool has(const std::string& chat);
  bool add(const std::string& chat);
  bool drop(const std::string& chat);
  // Replaces the silenced chats by exactly `chats`; answers those newly
  // silenced, in the given order, and fills `left` (when given) with the
  // chats no longer silenced, sorted. Forgets the judgements of new
  // subscriptions.
  std::vector<std::string> set(const std::vector<std::string>& chats,
                               std::vector<std::string>* left = nullptr);
  // Every silenced chat, sorted; empties the set and the judgements and
  // clears the proof.
  std::vector<std::string> take();
  std::vector<std::string> list();
  size_t size();
  void markProven();
  bool confirmed();
  bool hold(const std::string& chat);
  bool wasHeld(const std::string& chat);
  bool release(const std::string& chat);
  std::vector<std::string> takeHeld();
  // True the first time a chat is judged since the last pass.
  bool firstAsk(const std::string& chat);

 private:
  Mutex mu_;
  std::set<std::string> chats_ VOX_GUARDED_BY(mu_);
  std::set<std::string> asked_ VOX_GUARDED_BY(mu_);
  std::set<std::string> held_ VOX_GUARDED_BY(mu_);
  bool proven_ VOX_GUARDED_BY(mu_) = false;
};

// The order in which history envelopes are forwarded: genesis, chat
// metadata, membership, then everything else.
int forwardRank(const std::string& eventType);

}  // namespace vox::engine
