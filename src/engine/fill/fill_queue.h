// The fill worker's record: the queue of chats waiting to be filled, the
// wake-up and idle signals, the progress of the running fill, and what the
// last fills of each chat left behind (incomplete marks, unread and blind
// envelopes, failure causes). It lives in memory only and starts empty with
// every node.
//
// Locks: mu_ guards every field; no operation calls out while holding it.
// The wake-up slot has its own lock and is poked after mu_ is released.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace vox::engine {

// Envelopes kept per chat in the blind list.
inline constexpr size_t kBlindKept = 16;
// Unread envelope ids kept per chat after an incomplete fill (the newest);
// a fill that left more marks the list partial.
inline constexpr size_t kUnreadKept = 1024;
// Distinct failure texts kept per fill; further ones count under kOtherCause.
inline constexpr size_t kCausesKept = 8;
inline constexpr std::string_view kOtherCause = "прочее";

// Journal and key counts at the end of a chat's incomplete fill.
struct fillMark {
  int64_t envelopes = 0;
  int64_t epochs = 0;  // stored chat keys of the "meta" and "content" streams
  bool operator==(const fillMark&) const = default;
};

// The newest envelope a fill met: a later refill of an incomplete chat
// walks only the envelopes above it.
struct fillFrontier {
  std::string id;
  int64_t ts = 0;
};

// What one fill read: pages of the log, envelopes fetched by id, decodes.
struct fillCost {
  int64_t pages = 0;
  int64_t byID = 0;
  int64_t decoded = 0;
};

// The failure causes of one fill.
struct fillCauses {
  std::map<std::string, int64_t> byText;
  std::string sample;  // the first envelope that failed: the newest one
};

// Counts err's text in the tally, or kOtherCause once kCausesKept distinct
// texts are held.
void noteFailure(fillCauses& c, const std::string& text);
// "%s x%d" per text, by count (highest first) then text, joined by "; ".
std::string failureSummary(const fillCauses& c);

// A wake-up signal with room for one pending poke, which also carries the
// worker's start delay and its stop. Waits end at once after stop.
class fillWaker {
 public:
  void poke();
  void endDelay();
  void stop();
  // Until the start delay ended; false when stopped.
  bool waitDelay();
  // Until a poke (taking it); false when stopped.
  bool waitPoke();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool poked_ = false, delayed_ = true, stopped_ = false;
};

class timelineFill {
 public:
  // Queues a chat; an urgent push marks it wanted and moves it to the front.
  void push(const std::string& chat, bool urgent);
  std::optional<std::string> pop();
  void markScanned();
  void finished();
  void stopped();

  void setBusy(const std::string& chat);
  void noteProgress(int64_t done, int64_t total);
  std::optional<std::pair<int64_t, int64_t>> progress(const std::string& chat);
  bool filling(const std::string& chat);
  bool frontIsAwaited(const std::string& chat);

  // The newest kBlindKept envelopes by time, each once.
  void noteBlind(const std::string& chat, const std::string& id, int64_t ts);
  std::vector<std::string> blindOf(const std::string& chat);
  void forgetBlind(const std::string& chat);

  // How far down the chat's rows are whole from its newest envelope: the
  // oldest envelope time the fill's walks have written, INT64_MIN once a
  // walk reached the log's start. Only ever lowered; clearIncomplete drops
  // it with the rows it spoke of.
  void noteReach(const std::string& chat, int64_t ts);
  std::optional<int64_t> reachOf(const std::string& chat);

  void markIncomplete(const std::string& chat, fillMark mark, std::vector<std::string> unread,
                      fillFrontier newest = {});
  // The newest envelope of the last incomplete fill; none without one.
  std::optional<fillFrontier> frontierOf(const std::string& chat);
  void noteCost(const std::string& chat, fillCost c);
  std::optional<fillCost> costOf(const std::string& chat);
  std::optional<fillMark> incompleteMark(const std::string& chat);
  std::optional<std::vector<std::string>> unreadAfterFill(const std::string& chat);
  // The last incomplete fill left more than kUnreadKept envelopes unread.
  bool unreadPartial(const std::string& chat);
  void clearIncomplete(const std::string& chat);

  void noteFilled(const std::string& chat, int64_t n);
  std::optional<int64_t> filledOf(const std::string& chat);
  void noteCauses(const std::string& chat, const fillCauses& c);
  std::optional<fillCauses> causesOf(const std::string& chat);

  // Waits at most d for the worker to be quiet (scanned, queue empty,
  // nothing claimed); answers whether it was.
  bool waitIdle(std::chrono::nanoseconds d);
  std::vector<std::string> queued();

  fillWaker& waker() { return wake_; }

 private:
  void settleLocked();

  std::mutex mu_;
  std::condition_variable idleCv_;
  std::deque<std::string> queue_;
  std::set<std::string> known_;
  std::set<std::string> wanted_;
  bool scanned_ = false;
  bool claimed_ = false;
  bool idle_ = false;
  int64_t done_ = 0, total_ = 0;
  std::string busy_;
  std::map<std::string, int64_t> filled_;
  std::map<std::string, fillMark> incomplete_;
  std::map<std::string, int64_t> reach_;
  std::map<std::string, std::vector<std::string>> unread_;
  std::set<std::string> unreadPartial_;
  std::map<std::string, fillFrontier> frontier_;
  std::map<std::string, fillCost> cost_;
  // newest first: (time, id)
  std::map<std::string, std::vector<std::pair<int64_t, std::string>>> blind_;
  std::map<std::string, fillCauses> causes_;
  fillWaker wake_;
};

}  // namespace vox::engine
