// Asking other members for chat keys the node lacks, and giving keys to a
// member who asks. Both travel as sealed knocks to a person's mailbox, so a
// member can be reached while the chat's own traffic is unreadable to it.
// An ask names the epochs the node holds (by fingerprint) and a few
// envelopes it cannot open; the answer is the current epochs the asker
// lacks and the epochs that open the named envelopes. A per-chat back-off
// keeps a node from asking too often.
//
// The sender of an ask or a give is the DID the knock path proved (cold-key
// proof and signature of the opened knock), never a DID named inside the
// content. The handlers never fail: every outcome is a log line. Key
// material never reaches a log line; fingerprints and versions do.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/thread_annotations.h"
#include "knock/contents.h"
#include "storage/records.h"

namespace vox::engine {

class Node;

// The per-chat wait between asks: 30 s at first; every ask let through
// doubles the wait it was measured against, up to an hour; a give with new
// material puts the chat back to 30 s. Check and update are one step under
// one lock, so two racing asks never both pass.
class askBackoff {
 public:
  using clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::chrono::seconds kFirstWait{30};
  static constexpr std::chrono::seconds kLongestWait{3600};

  explicit askBackoff(clock now = {});
  // Whether an ask may go now; a yes is counted as an ask made.
  bool chatKeyAskAllowed(const std::string& chat);
  // A give brought new material: the next ask waits only kFirstWait.
  void chatKeyAskSucceeded(const std::string& chat);

 private:
  clock now_;
  std::mutex chatKeyAskMu_;
  std::map<std::string, std::chrono::steady_clock::time_point> chatKeyAsked_
      VOX_GUARDED_BY(chatKeyAskMu_);
  std::map<std::string, std::chrono::steady_clock::duration> chatKeyAskWait_
      VOX_GUARDED_BY(chatKeyAskMu_);
};

// The fingerprint of the material of an exported epoch {"key", ...}.
Result<std::string> epochFingerprintOf(std::string_view exported);

// One per node. Any thread; the only state is the back-off.
class chatKeyExchange {
 public:
  static constexpr size_t kMaxHave = 20;
  static constexpr size_t kMaxBlind = 8;
  static constexpr int kAskSends = 3;
  static constexpr int kMaxServed = 2;

  // nowMS answers Unix ms for the future test of given epochs; the system
  // clock when empty.
  chatKeyExchange(Node& n, askBackoff::clock steady = {}, std::function<int64_t()> nowMS = {});

  // Answers how many members were asked; (0, no error) while the back-off
  // holds.
  Result<int> AskChatKey(const std::string& chat);
  bool chatKeyAskAllowed(const std::string& chat) { return backoff_.chatKeyAskAllowed(chat); }
  void chatKeyAskSucceeded(const std::string& chat) { backoff_.chatKeyAskSucceeded(chat); }
  // Active seats of others that name a mailbox, in the store's order.
  Result<std::vector<std::string>> chatKeyPeers(const std::string& chat);

  void handleChatKeyAsk(const std::string& sender, std::string_view content);
  void handleChatKeyGive(const std::string& sender, std::string_view content);

  // The stream's records of that version whose fingerprint the asker does
  // not hold, each fingerprint once, in the store's order.
  Result<std::vector<storage::ChatKey>> lackedOfVersion(const std::string& chat,
                                                        const std::string& stream,
                                                        int64_t version,
                                                        const std::set<std::string>& have);
  Error giveEpochPair(const std::string& asker, const knock::ChatKeyAsk& ask,
                      const storage::ChatKey& meta, const storage::ChatKey& content);
  int serveBlindEpochs(const std::string& asker, const knock::ChatKeyAsk& ask);
  Result<std::pair<storage::ChatKey, storage::ChatKey>> epochRecords(const std::string& chat,
                                                                     const std::string& metaID,
                                                                     const std::string& contentID);
  // Rewrites the chat's timeline rows stored blind that now open.
  void rereadBlindRows(const std::string& chat);
  // Asks in the background when a meta epoch is newer than every content
  // epoch.
  void askIfMetaOutrunsContent(const std::string& chat);

 private:
  // Fingerprints of the usable epochs, content oldest first, then meta.
  std::vector<std::string> heldFingerprints(const std::string& chat);
  // "epoch-key" quarantine entries, then the fill's blind list.
  std::vector<std::string> blindNamed(const std::string& chat);

  Node& n_;
  askBackoff backoff_;
  std::function<int64_t()> nowMS_;
};

}  // namespace vox::engine
