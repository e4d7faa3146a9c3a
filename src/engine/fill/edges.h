// A timeline window's older edge: why nothing older is shown (the chat's
// projection is still being built, older envelopes wait for a key,
// retention erased them, the node created the chat, or member devices hold
// history this node has not fetched), the two notes that naming relies on,
// and the two ways a client extends a window upward: the next older page
// of a ready chat's projection (TimelineGrow) and filling the projection
// on demand below a boundary (MaterializeBefore).
//
// Edge naming and growth take no chat lock and never fail: a store error
// counts as nothing known. MaterializeBefore holds the chat's pipeline lock
// for its whole run.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "engine/timeline/items.h"

namespace vox::engine {

class Node;
class timelineFiller;

// Edge names.
inline constexpr std::string_view kEdgeNotMaterialized = "not-materialized";
inline constexpr std::string_view kEdgeUnreadable = "unreadable";
inline constexpr std::string_view kEdgeRetention = "retention";
inline constexpr std::string_view kEdgeEnd = "end";
inline constexpr std::string_view kEdgeNotFetched = "not-fetched";

// "retention:erased-until:" and "history:missing-oldest:" followed by the
// chat id.
std::string erasedUntilKey(const std::string& chat);
std::string missingOldestKey(const std::string& chat);

// The most rows one MaterializeBefore writes, whatever count it is asked
// for, and the most envelopes it reads in one page: the pipeline lock it
// holds stops the chat's intake, so one call stays a bounded chunk.
inline constexpr int kMaterializeMaxRows = 500;
inline constexpr int kMaterializePageMax = 500;

// "узел: чат не назван"
extern const Error ErrChatNotNamed;
// "дозаполнение: размер куска не назван"
extern const Error ErrChunkSizeNotNamed;

class timelineEdges {
 public:
  // The offset east of UTC, in seconds, of the local time at a moment.
  using zoneFunc = std::function<long(std::time_t)>;

  timelineEdges(Node& n, timelineFiller& fill) : n_(n), fill_(fill) {}

  void nameTimelineEdges(const std::string& chat, TimelinePage& page);
  // (count, oldest time in µs or 0) of the chat's envelopes waiting for a
  // key epoch.
  std::pair<int64_t, int64_t> unreadableState(const std::string& chat);
  void noteRetentionErased(const std::string& chat, int64_t horizonMS);
  bool retentionErasedOlder(const std::string& chat);
  // date: "YYYY-MM-DD", the oldest day reported missing.
  void noteMissingHistory(const std::string& chat, const std::string& date);
  bool peerHasOlderHistory(const std::string& chat, const TimelinePage& page);
  bool chatIsOurs(const std::string& chat);

  // The next count items older than the border of a ready chat; none when
  // the chat is not ready, the border has no row or nothing older makes
  // items (unless the border is the oldest row).
  Result<std::optional<TimelinePage>> TimelineGrow(const std::string& chat,
                                                   const std::string& border, int count);
  bool borderIsOldest(const std::string& chat, const std::string& border);
  // Writes the rows of up to count envelopes below before (the newest when
  // empty) that have none; answers the rows written, also beside an error.
  std::pair<int, Error> MaterializeBefore(const std::string& chat, const std::string& before,
                                          int count);

  // The node's local time zone by default.
  void TEST_setZone(zoneFunc z) { zone_ = std::move(z); }
  // The local calendar day of a time in µs, "YYYY-MM-DD".
  std::string localDate(int64_t micros) const;

 private:
  Node& n_;
  timelineFiller& fill_;
  zoneFunc zone_;
};

}  // namespace vox::engine
