// Retention: a chat's rule, set on this node only, to keep the chat
// forever, keep at least a number of days of it (the floor space
// reclamation honours), and keep at most a number of days of it (the
// horizon). Below the horizon the node keeps nothing of the chat but its
// membership stream: sweeps erase older envelopes, rows, search terms,
// receipts and files (hourly for every chat, and at once after a rule
// change), and the pipeline's intake filter drops older received envelopes.
//
// Each chat's erase runs under its pipeline lock, so that a fill or an
// on-demand fill holding the lock never writes rows of envelopes that an
// erase took away meanwhile. The clock is the node executor's wall time.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "engine/ports/ports.h"
#include "storage/records.h"

namespace vox::engine {

class Node;
class timelineEdges;

inline constexpr std::chrono::hours kRetentionSweepPeriod{1};
inline constexpr int64_t kDayMS = 86'400'000;

// "узел: срок хранения отрицательный"
extern const Error ErrRetentionNegative;

struct retentionRule {
  bool forever = false;
  int days = 0;     // floor; 0: none
  int horizon = 0;  // ceiling in days; 0: none
  bool operator==(const retentionRule&) const = default;
};

// "chat:retention:" followed by the chat id.
std::string retentionKey(const std::string& chat);
// "forever" or "days:N", then "horizon:M", joined by ";"; empty for no rule.
std::string encodeRetention(bool forever, int days, int horizon);
// Unknown pieces and numbers that do not parse or are not above 0 are
// ignored; a later piece of a kind wins.
retentionRule decodeRetention(const std::string& text);
// Unix ms; 0 when forever or without a horizon, else now minus
// max(days, horizon) whole days.
int64_t horizonMSOf(bool forever, int days, int horizon, int64_t nowMS);

class retentionBook {
 public:
  retentionBook(Node& n, timelineEdges& edges) : n_(n), edges_(edges) {}

  Error SetChatRetention(const std::string& chat, bool forever, int days, int horizon);
  // No rule when the chat is empty or the value cannot be read.
  retentionRule ChatRetention(const std::string& chat);
  int64_t horizonMS(const std::string& chat);
  int64_t nowMS();

  // The counts are filled also beside an error.
  std::pair<storage::Erased, Error> SweepChatRetention(const std::string& chat);
  Result<storage::Erased> SweepAllRetention();
  void SweepChatRetentionSoon(const std::string& chat);
  // The hourly sweep: its first pass at once, then one hour after the end
  // of each pass, until the node closes.
  std::unique_ptr<Worker> retentionLoop();

  bool dropsOlderThanHorizon(const storage::RawEnvelope& raw);

 private:
  void hourlyPass();

  Node& n_;
  timelineEdges& edges_;
};

}  // namespace vox::engine
