// The read queue: "watch" writes the read marks of what it showed, and
// "read" or "say" claim them later and send them to the node. And the seen
// store, which remembers the timeline rows "watch" already handled.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace vox::agent {

struct pendingEntry {
  std::string Chat;
  int64_t Until = 0;
  std::vector<std::string> IDs;
};

// One queue line without its line feed: keys chat, until, ids in that order.
std::string queueLine(const pendingEntry& e);

// A row "watch" printed, with the line it printed for it.
struct shownRow {
  json::Value row;
  std::string line;
};

Error queueRead(const std::string& queue, const std::string& chat,
                const std::vector<shownRow>& shown, const std::string& ownDID);

// Sends one command and waits for its answer; the facade link is one.
using doer = std::function<Result<json::Value>(json::Value)>;

// Claims the queue, sends the marks of the given chats (all when none) and
// puts everything else back. The number of frames the node accepted.
Result<int64_t> markPending(const doer& link, const std::string& queue,
                            const std::vector<std::string>& chats);

class seenStore {
 public:
  static constexpr size_t kMaxKeys = 5000;
  explicit seenStore(std::string path) : path_(std::move(path)) {}

  void add(const std::string& key);
  bool has(const std::string& key) const { return ids_.count(key) != 0; }
  bool empty() const { return ids_.empty(); }
  // A key known to this run but kept out of the file until released: a
  // row the watch holds back is handled only once it is printed, so a run
  // stopped before that shows it again.
  void withhold(const std::string& key) { withheld_.insert(key); }
  void release(const std::string& key) { withheld_.erase(key); }
  Error save() const;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::set<std::string, std::less<>> ids_;
  std::vector<std::string> order_;  // oldest first
  // At most the watch's held announcements (kMaxHeldAnnouncements).
  std::set<std::string, std::less<>> withheld_;
};

// Always a usable store; the error only says what could not be read.
std::pair<seenStore, Error> loadSeen(const std::string& path);

// The rows not handled before, and how many keys were added. The first push
// of a chat only records its rows.
std::pair<std::vector<json::Value>, int64_t> newLines(seenStore& store, const std::string& chat,
                                                      const std::vector<json::Value>& rows);

}  // namespace vox::agent
