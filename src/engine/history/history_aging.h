// How long a chat has really been quiet: its last activity, minus the gaps
// in which the node heard no relay at all. Repeat history asks of quiet
// chats are spaced by that, and the resume pass spreads its asks with it.
// Also the moment the node last heard a relay (kept across restarts, so the
// time the node was down counts as deafness) and the caught-up marks.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "engine/core/hook_gate.h"
#include "storage/store.h"

namespace vox::engine {

class Network;

class historyAging {
 public:
  using TimePoint = std::chrono::system_clock::time_point;
  using Duration = std::chrono::microseconds;

  static constexpr auto kShortestDeafGap = std::chrono::seconds(300);
  static constexpr size_t kDeafGapsKept = 32;
  static constexpr auto kHeardWriteInterval = std::chrono::seconds(60);
  static constexpr auto kQuietFrom = std::chrono::seconds(600);
  static constexpr auto kAskSpacingCap = std::chrono::seconds(21600);
  static constexpr auto kResumeDelayCap = std::chrono::seconds(900);
  static constexpr const char* kHeardKey = "node:heard-until";

  // chats and config may be null (nothing is read or written then); they
  // must outlive this.
  historyAging(storage::ChatStore* chats, storage::ConfigStore* config)
      : chats_(chats), config_(config) {}

  // Raises the chat's last activity to ts (Unix µs); 0 is ignored.
  void noteActivity(const std::string& chat, int64_t tsMicros);
  // Seeds activity from the stored chat-list rows, none later than now.
  void loadActivity(TimePoint now);
  Duration chatQuietFor(const std::string& chat, TimePoint now);
  bool askedRecently(const std::string& chat, TimePoint now);
  void noteHistoryAsk(const std::string& chat, TimePoint t);
  void forgetHistoryAsk(const std::string& chat);
  // Newest activity first; ties (and chats without activity, as 0) by id.
  std::vector<std::string> chatsByFreshness(const std::vector<std::string>& chats);
  // How long the resume pass waits before asking a chat: quiet / 60 (at most
  // 15 min) for chats quiet for more than 10 min, else 0.
  Duration resumeAskDelay(const std::string& chat, TimePoint now);

  bool noteDeafGap(TimePoint from, TimePoint to);
  void loadHeardUntil();
  TimePoint takeHeardAtStart();
  bool noteHeardNow(TimePoint t);
  // Installs the heard hook when the network offers one. The hook writes
  // to the store, so the network must call it with none of its locks held.
  // The hook goes through gate, so that none runs once the owner closed it.
  void listenHearing(Network* net, std::shared_ptr<hookGate> gate = nullptr);
  // The network authorized again at now.
  void noteHearingFrom(Network* net, TimePoint now);

  void noteHistoryCaughtUp(const std::string& chat);
  bool historyCaughtUp(const std::string& chat);

 private:
  struct deafGap {
    TimePoint from;
    TimePoint to;
  };

  storage::ChatStore* chats_;
  storage::ConfigStore* config_;

  std::mutex agingMu_;
  std::map<std::string, int64_t> lastActivity_;
  std::map<std::string, TimePoint> lastHistoryAsk_;
  TimePoint heardSavedAt_{};
  TimePoint heardAtStart_{};
  std::vector<deafGap> deafGaps_;

  std::mutex caughtUpMu_;
  std::set<std::string> caughtUp_;
};

}  // namespace vox::engine
