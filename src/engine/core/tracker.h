// Rows of the files the node is sending, kept in memory while their chat has
// files in flight and removed a short time after the chat's last file ends:
// 1.5 s after success, 15 s after a failure.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>


namespace vox::engine {

// Cancels a timer; harmless after it fired.
using CancelTimer = std::function<void()>;

using SendingPhase = std::string;
inline const SendingPhase kPhaseQueued = "queued";
inline const SendingPhase kPhaseEncrypting = "encrypting";
inline const SendingPhase kPhaseAnnouncing = "announcing";
inline const SendingPhase kPhaseDone = "done";
inline const SendingPhase kPhaseFailed = "failed";

struct SendingStart {
  std::string ID;
  std::string ChatID;
  std::string Name;
  int64_t Size = 0;
};

struct SendingRow {
  std::string ID;
  std::string ChatID;
  std::string Name;
  int64_t Size = 0;
  int64_t BytesSealed = 0;
  SendingPhase Phase;
  std::string Error;
  uint64_t order = 0;
  bool operator==(const SendingRow&) const = default;
};

class SendingTracker {
 public:
  // Starts a one-shot timer running work after the delay; answers its
  // cancel operation.
  using AfterFunc = std::function<CancelTimer(std::chrono::nanoseconds, std::function<void()>)>;

  static constexpr std::chrono::milliseconds kDoneLinger{1500};
  static constexpr std::chrono::milliseconds kFailedLinger{15000};

  SendingTracker(std::function<void()> changed, AfterFunc after)
      : changed_(std::move(changed)), after_(std::move(after)) {}
  SendingTracker(const SendingTracker&) = delete;
  SendingTracker& operator=(const SendingTracker&) = delete;

  void Accept(const std::vector<SendingStart>& starts);
  void Start(const std::string& id);
  void Progress(const std::string& id, int64_t bytesSealed);
  void Announcing(const std::string& id);
  void Finish(const std::string& id);
  void Fail(const std::string& id, const std::string& message);
  // The rows of one chat, or of every chat when chat is empty, in
  // acceptance order.
  std::vector<SendingRow> Rows(const std::string& chat) const;

 private:
  void update(const std::string& id, const std::function<bool(SendingRow&)>& change);
  void holdChat(const std::string& chat);
  void retireChatWhenIdle(const std::string& chat);
  void retire(const std::string& id, std::chrono::nanoseconds delay);
  void cancelTimer(const std::string& id);

  mutable std::mutex mu_;
  std::map<std::string, SendingRow> rows_;
  // A pending removal: its cancel operation and the token its work checks,
  // so that work whose timer fired just before a cancel does nothing.
  struct removal {
    uint64_t token = 0;
    CancelTimer cancel;
  };
  std::map<std::string, removal> stop_;
  uint64_t seq_ = 0;
  uint64_t timerSeq_ = 0;
  std::function<void()> changed_;
  AfterFunc after_;
};

}  // namespace vox::engine
