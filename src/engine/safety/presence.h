// Presence: which chat members are at a client right now and when each
// person was last seen. Chat answers to "PR" questions show a person
// "here" for 15 s; relay online reports give at most "away" for 300 s and
// survive restarts as last-seen marks ("presence:last-seen", Unix ms, the
// 2000 newest).
//
// Locks: the registry's mu_ guards its maps only; presenceBook::mu_ guards
// the client identity and the visibility function. Neither is held across
// a store, network or port call, nor while the visibility function runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "engine/core/network.h"
#include "engine/core/notices.h"
#include "engine/pipeline/decoder.h"

namespace vox::engine {

class Node;

using presenceClock = std::chrono::system_clock;

inline constexpr std::chrono::seconds kPresenceHereWindow{15};
inline constexpr std::chrono::seconds kPresenceRelayWindow{300};
inline constexpr std::chrono::seconds kPresenceSweepDelay{16};
inline constexpr size_t kLastSeenLimit = 2000;
inline constexpr std::string_view kLastSeenKey = "presence:last-seen";
// Relay reports of people the registry keeps in memory; beyond it the
// oldest are forgotten, so that a relay naming ever new DIDs cannot grow
// the node for good.
inline constexpr size_t kMaxOnlineTimes = 4 * kLastSeenLimit;
// A relay's report time later than our clock by more than this counts as
// now: a relay's clock never moves our marks into the future.
inline constexpr std::chrono::seconds kPresenceReportSkew{60};

// A question id longer than this is no honest one (ours are under 40
// bytes): the frame is dropped rather than echoed back.
inline constexpr size_t kMaxPresenceQuestionBytes = 64;
// Answers to one asker in one chat within one window; questions past it go
// unanswered until the window turns. An honest asker asks once per 10 s
// per client it runs, plus the guard's and push notices' questions.
inline constexpr std::chrono::seconds kPresenceAnswerWindow{10};
inline constexpr int kPresenceAnswersPerWindow = 8;
// Askers whose window is counted; past it the stalest is forgotten.
inline constexpr size_t kMaxPresenceAskers = 1024;

// How many answers each asker got in its current window.
class answerBudget {
 public:
  using time_point = presenceClock::time_point;
  // Whether one more answer to the asker in the chat fits at now; counts
  // it when it does.
  bool take(const std::string& chat, const std::string& asker, time_point now);
  size_t size();

 private:
  struct window {
    time_point start;
    int answered = 0;
  };
  std::mutex mu_;  // guards the fields below only
  std::map<std::pair<std::string, std::string>, window> askers_;
  bool overLogged_ = false;
};

struct PresenceClient {
  std::string Kind;
  std::string Version;
  std::string Platform;
  bool operator==(const PresenceClient&) const = default;
};

struct PresenceRow {
  std::string DID;
  std::string State;  // "unknown", "here" or "away"
  presenceClock::time_point LastHeard{};
  std::string Via;  // "chat", "relay" or "" when never heard
  PresenceClient Client;
  bool operator==(const PresenceRow&) const = default;
};

// The in-memory registry of chat answers and relay reports.
class presenceRegistry {
 public:
  using time_point = presenceClock::time_point;

  bool noteHeard(const std::string& chat, const std::string& did, time_point at,
                 const PresenceClient& client, const std::string& via);
  bool noteOnline(const std::string& did, time_point at);
  time_point lastOnline(const std::string& did);
  std::vector<PresenceRow> rows(const std::string& chat, const std::vector<std::string>& dids,
                                const std::string& own, time_point now);
  bool anyHere(time_point now);
  std::vector<std::string> agedChats(time_point since, time_point now);
  // The online times as Unix ms, and filling them from stored marks.
  std::map<std::string, int64_t> onlineMillis();
  void loadOnline(const std::map<std::string, int64_t>& millis);
  // Whether a sweep is pending; begin answers false when one already is.
  bool beginSweep();
  void endSweep();
  size_t onlineCount();

 private:
  struct heardEntry {
    time_point at;
    std::string via;
    PresenceClient client;
  };
  void pruneOnlineLocked();

  std::mutex mu_;  // guards the fields below only
  std::map<std::pair<std::string, std::string>, heardEntry> heard_;
  std::map<std::string, time_point> online_;
  bool sweeping_ = false;
};

// The n newest marks (newest first; equal times in no fixed order).
std::map<std::string, int64_t> newestOf(const std::map<std::string, int64_t>& marks, size_t n);

// "pq-" and the Unix time in nanoseconds in lower-case base 36.
std::string presenceQuestionID(presenceClock::time_point now);

// The node's presence: frames, answers, rows, relay reports, last-seen
// marks and the client identity. Lives as long as its node.
class presenceBook {
 public:
  explicit presenceBook(Node& n) : n_(n) {}

  Error AskPresence(const std::string& chat, const std::string& questionID);
  Error AskPresenceIn(const std::string& chat);
  Error AnswerPresence(const std::string& chat, const std::string& questionID,
                       const std::string& device, bool visible);
  Result<std::string> buildAnswer(const std::string& chat, const std::string& questionID,
                                  const std::string& device, bool visible);
  Result<std::string> buildPresence(const std::string& chat, const json::Value& fields);
  void receivePresence(const Event& ev);

  void SetClientIdentity(const std::string& kind, const std::string& version,
                         const std::string& platform);
  PresenceClient ClientIdentity();
  void SetPresenceVisible(std::function<bool()> visible);
  bool PresenceVisible();

  bool presenceAnswerable(const std::string& chat);
  std::vector<PresenceRow> Presence(const std::string& chat);
  void NotePresenceOnline(const PresenceSeen& seen);
  std::vector<std::string> presenceWatchList();
  std::vector<ViewScope> presenceScopesOf(const std::vector<std::string>& dids);
  void loadLastSeen();
  void saveLastSeen();
  void schedulePresenceSweep();

  presenceRegistry& registry() { return reg_; }
  answerBudget& answers() { return answers_; }

 private:
  presenceClock::time_point now();
  std::vector<std::string> activeSeats(const std::string& chat, bool* ok);

  Node& n_;
  presenceRegistry reg_;
  answerBudget answers_;
  std::mutex mu_;  // guards client_ and visible_ only
  PresenceClient client_;
  std::function<bool()> visible_;
};

}  // namespace vox::engine
