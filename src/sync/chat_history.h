// A chat's history as the reconciler reads it: the summary of every chunk
// (stream and UTC day) that announces and asks compare, and the events of
// a chunk read only when one is drilled into or sent.
//
// From a peer whose log keeps its days (engine::dayKeptPeer), the summaries
// come from the log, and only the days whose rows changed since their
// summary was kept are read again (and their new summaries kept); events
// are read a day at a time without their texts, and texts only for the
// envelopes sent. From any other peer the whole log is listed once.
//
// Immutable once read, but for the days it read on demand (under its own
// lock): any thread may use it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "engine/history/reconciler.h"
#include "sync/chunk.h"

namespace vox::sync {

// One chunk as a summary: the count, the newest time (µs), the chunk state
// hash, and the drill-down an announce shows of it: its ids (oldest first)
// up to kDrillDownIDLimit events, its hour states above.
struct GroupSummary {
  int64_t N = 0;
  int64_t T = 0;
  std::string H;
  std::vector<std::string> IDs;
  std::map<std::string, HourState> Hrs;
  bool operator==(const GroupSummary&) const = default;
};

// The summaries of one day's events by stream (events oldest first; those
// of no synced stream are left out).
std::map<std::string, GroupSummary> SummarizeDay(const std::vector<EventPtr>& events);
std::string EncodeDaySummary(const std::map<std::string, GroupSummary>& streams);
// nullopt when the text is not one EncodeDaySummary wrote.
std::optional<std::map<std::string, GroupSummary>> DecodeDaySummary(std::string_view text);
// The drill-down an announce shows of a group "stream:day".
ChunkDrillDown DrillDownOf(const std::string& stream, const std::string& day,
                           const GroupSummary& g);

class ChatHistory {
 public:
  // Summaries by group key ("stream:day"), non-empty groups only.
  const std::map<std::string, GroupSummary>& groups() const { return groups_; }
  ChatChunkState State() const;
  // Newest event time over all groups, µs; 0 when none.
  int64_t Latest() const;
  // The events of a group, oldest first; their texts may be empty
  // (WithTexts).
  Result<std::vector<EventPtr>> Events(const std::string& key) const;
  // The hour states of a group (empty when it holds nothing).
  Result<std::map<std::string, HourState>> Hours(const std::string& key) const;
  // The events with their texts, in their order; one whose text the log no
  // longer holds is left out.
  Result<std::vector<EventPtr>> WithTexts(const std::vector<EventPtr>& events) const;
  // The texts of the envelopes by id; an id the log no longer holds as
  // history is absent. Nothing from a whole listing, whose events carry
  // their texts.
  Result<std::map<std::string, std::string>> Texts(const std::vector<std::string>& ids) const;
  // Up to room events of the synced streams from fromMicros on, oldest
  // first, with their texts; *more is set when there were more.
  Result<std::vector<EventPtr>> From(int64_t fromMicros, int64_t room, bool* more) const;
  // Whether it reads the log by days (for tests).
  bool kept() const { return days_ != nullptr; }

 private:
  friend Result<std::shared_ptr<const ChatHistory>> ReadChatHistory(engine::Peer& peer,
                                                                    const std::string& chat);
  std::string chat_;
  std::map<std::string, GroupSummary> groups_;
  // The whole log, grouped, when the peer keeps no days.
  Groups held_;
  engine::dayKeptPeer* days_ = nullptr;
  mutable std::mutex mu_;
  // Days read on demand (their events without texts), by day; at most
  // kDaysHeld, the first read go first. An announce drills into the newest
  // two days, and an ask names a few: a day's events are held while the
  // history is (the reconciler keeps two chats' for seconds).
  static constexpr size_t kDaysHeld = 4;
  mutable std::map<int64_t, Groups> read_;
  mutable std::vector<int64_t> readOrder_;
};

// Reads the chat's history through the peer, as described above.
Result<std::shared_ptr<const ChatHistory>> ReadChatHistory(engine::Peer& peer,
                                                           const std::string& chat);

}  // namespace vox::sync
