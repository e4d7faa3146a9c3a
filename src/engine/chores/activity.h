// Three small pieces around a chat's other devices: activity indications
// (typing, recording, ...) sent, heard for a few seconds and shown; the
// per-chat sync tags that address history answers to the device that asked;
// and the assembly chase, which keeps asking the history of chats whose
// genesis or creator's join has not arrived.
#pragma once

#include "wakebook/loops.h"

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "engine/pipeline/decoder.h"
#include "engine/history/history_executor.h"
#include "storage/store.h"

namespace vox::engine {

// In this order.
inline constexpr std::string_view ActivityKinds[] = {"typing", "recording", "note", "uploading",
                                                     "sticker"};
bool isActivityKind(std::string_view kind);

// An indication counts as current for this long (an age of exactly this
// still counts).
inline constexpr std::chrono::seconds kActivityCurrent{5};
inline constexpr std::chrono::seconds kActivitySweepDelay{6};
inline constexpr std::chrono::seconds kAssemblyChasePeriod = wakebook::kAssemblyChasePeriod;
// The name of the chase in the wake book of periodic loops.
inline constexpr std::string_view kAssemblyLoopName = wakebook::kAssemblyChaseLoop;

struct ActivityRow {
  std::string DID;
  std::string Name;  // the member's seat name; may be empty
  std::string Kind;
  bool operator==(const ActivityRow&) const = default;
};

struct activityKey {
  std::string chat;
  std::string did;
  std::string kind;
  auto operator<=>(const activityKey&) const = default;
};

// What sending an indication needs of the node.
class activityHost {
 public:
  virtual ~activityHost() = default;
  // (value, found) of a boolean account setting.
  virtual std::pair<bool, bool> AccountSettingBool(const std::string& name) = 0;
  // Publishes an event of the type with the fields in the chat.
  virtual Error publishActivity(const std::string& chat, const std::string& type,
                             const json::Value& fields) = 0;
};

// "человек выбрал не показывать, что он печатает: настройка учётки
// shareActivityIndicators": a sign turned on while the account keeps them.
extern const Error ErrActivityNotShared;

// Sends the node's own indication as a "TY" frame. An unknown kind sends
// nothing; turning an indication off is always sent.
Error AnnounceActivity(activityHost& host, const std::string& chat, const std::string& kind,
                       bool on);

// The indications heard from others. Entries live about 11 s after their
// last "on": 5 s current plus the sweep delay.
class activityState {
 public:
  using TimePoint = historyExecutor::Clock::time_point;
  using Notice = std::function<void(const std::string& chat)>;

  // The executor gives the time and runs the sweeps; it must be stopped
  // before this state is destroyed. notice raises the "activity" view
  // notice of a chat; it is called with no lock held.
  activityState(historyExecutor& exec, Notice notice)
      : exec_(exec), notice_(std::move(notice)) {}

  void NoteActivity(const std::string& chat, const std::string& did, const std::string& kind,
                    bool on);
  void noteActivityAt(const std::string& chat, const std::string& did, const std::string& kind,
                      bool on, TimePoint at);
  // A received "TY": its sender, "act" and "on".
  void noteActivityFrame(const std::string& chat, const Event& ev);

  // The current indications of others in the chat, ordered by DID then
  // kind; names from the chat's seats (none when they cannot be read).
  std::vector<ActivityRow> Activity(const std::string& chat, const std::string& selfDID,
                                    storage::IntroductionStore* seats);

 private:
  void scheduleActivitySweep();
  void sweep();

  historyExecutor& exec_;
  Notice notice_;
  std::mutex mu_;  // guards entries_ and sweeping_
  std::map<activityKey, TimePoint> entries_;
  bool sweeping_ = false;
};

// The node's per-chat tags, 16 lower-case hex digits, in memory only: they
// live until the network authorizes again.
class sessionTags {
 public:
  using Random = std::function<Result<std::string>(size_t n)>;
  sessionTags();
  explicit sessionTags(Random random) : random_(std::move(random)) {}

  // Made on first use; "" when the random source failed (nothing stored).
  std::string SessionTag(const std::string& chat);
  void forgetSessionTags();

 private:
  Random random_;
  std::mutex tagMu_;
  std::map<std::string, std::string> tags_;
};

// What judging a sync frame asks of the node; every call is short and takes
// only narrow locks.
class syncFrameHost {
 public:
  virtual ~syncFrameHost() = default;
  virtual std::string SessionTag(const std::string& chat) = 0;
  // Whether the reconciler has an open request for the chat.
  virtual bool awaitsAnswer(const std::string& chat) = 0;
  // A live call or an overloaded receive path.
  virtual bool defersForeignSync() = 0;
};

// Whether the receive path drops a parsed frame of this class and reply
// route before routing it.
bool dropsSyncFrame(syncFrameHost& host, const std::string& chat, std::string_view cls,
                    const std::string& replyRoute);

// What the assembly chase asks of the node.
class assemblyHost {
 public:
  virtual ~assemblyHost() = default;
  virtual Result<std::vector<storage::Chat>> ListChats() = 0;
  virtual std::string evaluateParticipation(const std::string& chat) = 0;
  // "" when the creator is not known.
  virtual std::string chatCreator(const std::string& chat) = 0;
  // "genesis", "creator_join" or "" when assembled.
  virtual std::string assemblyMissing(const std::string& chat, const std::string& creator) = 0;
  virtual void requestHistoryAsync(const std::string& chat) = 0;
};

// One pass: asks the history of every taking-part chat with a missing
// assembly piece; answers the number asked.
int askUnassembledChats(assemblyHost& host);

// The creator's DID from "membership:creator:" + chat; "" when absent or
// unreadable.
std::string chatCreatorFrom(storage::ConfigStore* cfg, const std::string& chat);
// "genesis" when the chat's class is not recorded yet or no creator is
// given, "creator_join" when the creator's seat is missing or unreadable,
// "" when the chat is assembled.
std::string assemblyMissingWhen(bool classKnown, storage::IntroductionStore* seats,
                                const std::string& chat, const std::string& creator);

// The periodic chase, at most one per owner. The first pass comes one
// period after the start.
class assemblyChase {
 public:
  // Counts one wake of the periodic loop with its reason; may be empty.
  using Wake = std::function<void(const std::string& reason)>;

  assemblyChase(historyExecutor& exec, assemblyHost& host, Wake wake = {})
      : exec_(exec), host_(host), wake_(std::move(wake)) {}
  ~assemblyChase();

  // Starts the chase until ctx ends; false when it already runs.
  bool startAssemblyChase(const Context& ctx);
  bool running();

 private:
  void arm();
  void tick();
  void stop();

  historyExecutor& exec_;
  assemblyHost& host_;
  Wake wake_;
  std::mutex mu_;  // guards the fields below
  bool up_ = false;
  Context ctx_;
  historyExecutor::Cancel pending_;
  CancelRegistration onCancel_;
};

}  // namespace vox::engine
