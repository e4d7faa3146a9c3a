// The chunk model under history sync: which stream an event type belongs to,
// UTC day and hour labels, chunk ids, grouping a chat's events by stream and
// day, the chunk state two devices compare, drill-downs, chunk contents with
// their Merkle root and content hash, the diff of two states, and the
// retention-horizon tests.
//
// Everything here is a pure function of its arguments: no state, no lock, no
// input or output; any thread may call it. Day labels compare correctly as
// text, and every date comparison of history sync is a plain text
// comparison.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/history/reconciler.h"

namespace vox::sync {

using engine::EventForChunking;
using engine::SimpleEvent;
using EventPtr = std::shared_ptr<EventForChunking>;

// The synced streams in the one order every walk over streams follows.
// "threads" is a stream too, but it is never synced.
inline constexpr std::string_view kSyncedStreams[] = {
    "membership", "messages", "media", "reactions", "receipts", "stickers", "calls"};
inline constexpr std::string_view kThreadsStream = "threads";

// The stream of an event type; "" for a type without one (call signalling,
// sync frames, anything unknown).
std::string ClassifyEventType(std::string_view type);
bool IsSyncedStream(std::string_view stream);
// The sync frame types "CSA", "CRQ" and "CRS", which are never chunked.
bool IsReconciliationType(std::string_view type);

// "yyyy-mm-dd" and "hh" in UTC.
std::string UTCDateForMicros(int64_t us);
std::string UTCHourForMicros(int64_t us);
std::string HorizonDay(int64_t ms);

// One chunk: a stream's events of one UTC day. Every chunk this node builds
// or announces has sequence number 0.
struct ChunkID {
  std::string ChatID;
  std::string Stream;
  std::string Date;
  int64_t Seq = 0;
  // "chat:stream:day:seq".
  std::string String() const;
  bool operator==(const ChunkID&) const = default;
};

// Reads a long id from the right, since chat ids hold colons themselves.
std::optional<ChunkID> ParseChunkID(std::string_view id);

// A chunk within one stream: "day:seq".
struct ShortChunkRef {
  std::string Stream;
  std::string ShortID;
  // The long id in the given chat; nullopt when the short form does not
  // parse. The day is not checked here.
  std::optional<std::string> FullID(const std::string& chat) const;
  bool operator==(const ShortChunkRef&) const = default;
};

// The day part of a short form: the text before the first colon, or all of
// it.
std::string chunkDate(std::string_view shortID);

struct ChunkStateEntry {
  std::string H;  // ChunkStateHash of the chunk's ids
  int64_t N = 0;  // events in the chunk
  bool operator==(const ChunkStateEntry&) const = default;
};
// Short form to entry.
using StreamState = std::map<std::string, ChunkStateEntry>;
// Stream to its chunks. A state built here names all seven synced streams.
using ChatChunkState = std::map<std::string, StreamState>;

struct HourState {
  int64_t N = 0;
  std::string H;
  bool operator==(const HourState&) const = default;
};

struct DrillDownData {
  std::vector<std::string> IDs;
  std::map<std::string, HourState> Hrs;  // hour label to its state
  std::vector<std::string> Tail;         // never filled, never read
  bool operator==(const DrillDownData&) const = default;
};

// One group in detail: its ids up to 100 events, per-hour states above.
struct ChunkDrillDown {
  std::string St;
  std::string D;
  std::string M;  // "ids" or "hours"
  int64_t N = 0;
  int64_t T = 0;  // newest event, Unix µs
  DrillDownData Data;
  bool operator==(const ChunkDrillDown&) const = default;
};

inline constexpr std::string_view kModeIDs = "ids";
inline constexpr std::string_view kModeHours = "hours";
// Groups with more events than this are drilled down by hour.
inline constexpr size_t kDrillDownIDLimit = 100;

// One logged envelope as sync frames carry it.
struct SyncRawEvent {
  std::string ID;
  int64_t TS = 0;  // Unix µs
  std::string Env;
  std::string St;
  std::string Et;
  bool operator==(const SyncRawEvent&) const = default;
};

// A whole chunk as served. The root and the hash are informational:
// receivers take the events without checking either.
struct ChunkData {
  std::string ID;
  std::string StreamType;
  std::string Date;
  int64_t Seq = 0;
  std::vector<SyncRawEvent> Events;
  std::string MerkleRoot;
  std::string Hash;
  std::optional<std::string> PreviousChunkHash;
  bool operator==(const ChunkData&) const = default;
};

// Group key ("stream:day") to its events, oldest first.
using Groups = std::map<std::string, std::vector<EventPtr>>;

// Cuts a group key at its first colon; nullopt without one.
std::optional<std::pair<std::string, std::string>> splitGroupKey(std::string_view key);

Groups GroupByStreamAndDate(const std::vector<EventPtr>& events);
ChatChunkState BuildChatChunkState(const Groups& groups);
// Newest event time over all groups, Unix µs; 0 when none.
int64_t LatestTS(const Groups& groups);
std::vector<ChunkDrillDown> BuildDrillDown(const Groups& groups);
std::map<std::string, HourState> HourStates(const std::vector<EventPtr>& events);

// Lower-case hex SHA-256 of "id:envelope".
std::string HashRawEvent(std::string_view id, std::string_view envelopeJSON);
// 64 "0" for no leaf; a single leaf is its own root.
std::string MerkleRoot(const std::vector<std::string>& leaves);
// The ids sorted as bytes, joined by ":", hashed; "" for no id.
std::string ChunkStateHash(std::vector<std::string> ids);
// The hash of the chunk's description in compact JSON; "" when it cannot be
// encoded.
std::string ChunkContentHash(const std::string& longID, const std::string& chat,
                             const std::string& stream, const std::string& date, int64_t seq,
                             const std::vector<std::string>& eventIDs,
                             const std::string& merkleRoot,
                             const std::optional<std::string>& previousHash);
ChunkData BuildChunkData(const std::string& chat, const std::string& stream,
                         const std::string& date, int64_t seq,
                         const std::optional<std::string>& previousHash,
                         const std::vector<EventPtr>& events);

struct ChunkDiff {
  // Remote chunks the local side does not match.
  std::vector<ShortChunkRef> Differs;
  // Local chunks the remote side does not name.
  std::vector<ShortChunkRef> LocalOnly;
};
ChunkDiff DiffChunkState(const ChatChunkState& local, const ChatChunkState& remote);

// A horizon is a chat's retention limit in Unix ms; 0 or below: no limit.
bool ChunkDateWithinHorizon(std::string_view date, int64_t horizonMS);
// since raised to the horizon when it lies above 0 and below it.
int64_t SinceWithHorizon(int64_t sinceMS, int64_t horizonMS);

}  // namespace vox::sync
