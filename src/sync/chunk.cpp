/*
 * Defines how events are cut into chunks and how two sides tell whether they hold the same ones.
 * Event types map to streams and times to UTC days; each stream and day forms a group, whose
 * sorted ids are hashed into a state entry. DiffChunkState compares such entries, drill-downs
 * narrow a difference to ids or hours, and BuildChunkData packs a group with its Merkle root and
 * content hash. The labels and hashes are compared between devices, so a change in any format or
 * order makes equal histories look different.
 */
#include "sync/chunk.h"

#include <algorithm>
#include <cstdio>

#include "base/json.h"
#include "base/timefmt.h"
#include "crypto/crypto.h"

namespace vox::sync {

namespace {

// As long as a SHA-256 in hex, so padding leaves have the same width as real ones.
const std::string kZeroLeaf(64, '0');

// C++ division rounds toward zero, which would put times just before 1970 into day 0: -1 / 86400
// is 0, while this gives -1.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

std::string dateOfDays(int64_t days) {
  int64_t y = 0;
  unsigned m = 0, d = 0;
  CivilFromDays(days, &y, &m, &d);
  char buf[32];
  // Zero padding gives the years 0000 to 9999 a fixed width, which is what lets dates be compared
  // as text.
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u", static_cast<long long>(y), m, d);
  return buf;
}

bool allDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Digits only, empty reading as 0; a number past 64 bits does not parse.
std::optional<int64_t> parseSeq(std::string_view s) {
  if (!allDigits(s)) return std::nullopt;
  int64_t n = 0;
  for (char c : s) {
    // Both steps are checked, since either the multiplication or the added digit can pass the
    // limit. "123" goes 0, 1, 12, 123.
    if (__builtin_mul_overflow(n, 10, &n) || __builtin_add_overflow(n, c - '0', &n)) {
      return std::nullopt;
    }
  }
  return n;
}

// Checks the shape only, four, two and two digits with dashes between; the month and day ranges
// are not tested.
bool validDate(std::string_view d) {
  if (d.size() != 10 || d[4] != '-' || d[7] != '-') return false;
  for (size_t i = 0; i < d.size(); ++i) {
    if (i == 4 || i == 7) continue;
    if (d[i] < '0' || d[i] > '9') return false;
  }
  return true;
}

std::vector<std::string> idsOf(const std::vector<EventPtr>& events) {
  std::vector<std::string> ids;
  ids.reserve(events.size());
  for (const auto& e : events) ids.push_back(e->GetID());
  return ids;
}

}  // namespace

// The match is exact and case matters. The result may be "threads", so callers that want synced
// events also ask IsSyncedStream.
std::string ClassifyEventType(std::string_view t) {
  static const std::map<std::string_view, std::string_view> kStreams = {
      {"M", "messages"},    {"D", "messages"},    {"E", "messages"},    {"ST", "messages"},
      {"G", "membership"},  {"I", "membership"},  {"J", "membership"},  {"K", "membership"},
      {"L", "membership"},  {"R", "membership"},  {"CM", "membership"}, {"SC", "membership"},
      {"AC", "membership"}, {"CK", "membership"}, {"RR", "receipts"},   {"CO", "calls"},
      {"CR", "calls"},      {"CX", "calls"},      {"CN", "calls"},      {"CE", "calls"},
      {"SP", "stickers"},   {"TM", "threads"},    {"TD", "threads"},    {"TE", "threads"},
      {"RX", "reactions"},  {"RC", "reactions"},  {"FA", "media"},      {"FD", "media"},
      {"FI", "media"},
  };
  auto it = kStreams.find(t);
  return it == kStreams.end() ? std::string() : std::string(it->second);
}

bool IsSyncedStream(std::string_view stream) {
  return std::find(std::begin(kSyncedStreams), std::end(kSyncedStreams), stream) !=
         std::end(kSyncedStreams);
}

// None of the three is in the table of ClassifyEventType either, so grouping drops them as events
// without a stream.
bool IsReconciliationType(std::string_view t) { return t == "CSA" || t == "CRQ" || t == "CRS"; }

// Rounds down, so -1 µs falls on 1969-12-31 and not on 1970-01-01.
std::string UTCDateForMicros(int64_t us) { return dateOfDays(floorDiv(us, 86400LL * 1000000)); }

std::string UTCHourForMicros(int64_t us) {
  // Hours since 1970 less the hours of the whole days: 25 hours in gives 25 - 24 = 1, "01"; -1 µs
  // gives -1 + 24 = 23. Flooring both keeps the result within 0 to 23.
  int64_t hour = floorDiv(us, 3600LL * 1000000) - floorDiv(us, 86400LL * 1000000) * 24;
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02d", static_cast<int>(hour));
  return buf;
}

std::string HorizonDay(int64_t ms) { return dateOfDays(floorDiv(ms, 86400LL * 1000)); }

std::string ChunkID::String() const {
  return ChatID + ":" + Stream + ":" + Date + ":" + std::to_string(Seq);
}

// Splits at every colon and reads the last three parts as stream, day and sequence.
// "a:b:messages:2024-05-01:0" has five parts and yields the chat "a:b".
std::optional<ChunkID> ParseChunkID(std::string_view id) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t colon = id.find(':', start);
    if (colon == std::string_view::npos) {
      parts.push_back(id.substr(start));
      break;
    }
    parts.push_back(id.substr(start, colon - start));
    start = colon + 1;
  }
  if (parts.size() < 4) return std::nullopt;
  const size_t n = parts.size();
  auto seq = parseSeq(parts[n - 1]);
  if (!seq) return std::nullopt;
  if (!validDate(parts[n - 2])) return std::nullopt;
  std::string_view stream = parts[n - 3];
  // "threads" is accepted as a well-formed id although that stream is not synced.
  if (!IsSyncedStream(stream) && stream != kThreadsStream) return std::nullopt;
  // The chat id is everything before the stream, colons and all.
  size_t chatLen = static_cast<size_t>(parts[n - 3].data() - id.data()) - 1;
  // An id that starts with a colon, such as ":messages:2024-05-01:0", names no chat.
  if (chatLen == 0) return std::nullopt;
  return ChunkID{std::string(id.substr(0, chatLen)), std::string(stream),
                 std::string(parts[n - 2]), *seq};
}

std::optional<std::string> ShortChunkRef::FullID(const std::string& chat) const {
  size_t colon = ShortID.find(':');
  if (colon == std::string::npos) return std::nullopt;
  // Everything after the first colon must be digits. An empty number reads as 0, so "2024-05-01:"
  // gives the same long id as "2024-05-01:0".
  auto seq = parseSeq(std::string_view(ShortID).substr(colon + 1));
  if (!seq) return std::nullopt;
  return ChunkID{chat, Stream, ShortID.substr(0, colon), *seq}.String();
}

std::string chunkDate(std::string_view shortID) {
  // Without a colon, find returns npos and substr then takes the whole text.
  return std::string(shortID.substr(0, shortID.find(':')));
}

// Stream names hold no colon, so the first one ends the stream and the rest is the day.
std::optional<std::pair<std::string, std::string>> splitGroupKey(std::string_view key) {
  size_t colon = key.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return std::make_pair(std::string(key.substr(0, colon)), std::string(key.substr(colon + 1)));
}

// Null events and those of no synced stream are dropped. A group exists only once an event falls
// into it, so no list in the result is empty.
Groups GroupByStreamAndDate(const std::vector<EventPtr>& events) {
  Groups groups;
  for (const auto& e : events) {
    if (!e) continue;
    std::string stream = ClassifyEventType(e->GetEventType());
    if (stream.empty() || !IsSyncedStream(stream)) continue;
    groups[stream + ":" + UTCDateForMicros(e->GetTSMicros())].push_back(e);
  }
  for (auto& [key, list] : groups) {
    // Equal times keep their input order; a plain sort could order them differently from run to
    // run of the library.
    std::stable_sort(list.begin(), list.end(), [](const EventPtr& a, const EventPtr& b) {
      return a->GetTSMicros() < b->GetTSMicros();
    });
  }
  return groups;
}

ChatChunkState BuildChatChunkState(const Groups& groups) {
  ChatChunkState state;
  // Names every synced stream up front, so a chat without events still yields a full state with
  // empty streams.
  for (auto s : kSyncedStreams) state[std::string(s)];
  for (const auto& [key, events] : groups) {
    auto split = splitGroupKey(key);
    if (!split) continue;
    state[split->first][split->second + ":0"] =
        ChunkStateEntry{ChunkStateHash(idsOf(events)), static_cast<int64_t>(events.size())};
  }
  return state;
}

int64_t LatestTS(const Groups& groups) {
  // Starting at 0 means that times before 1970 never show: such a history reports 0.
  int64_t latest = 0;
  for (const auto& [key, events] : groups) {
    for (const auto& e : events) latest = std::max(latest, e->GetTSMicros());
  }
  return latest;
}

std::vector<ChunkDrillDown> BuildDrillDown(const Groups& groups) {
  std::vector<ChunkDrillDown> out;
  // std::map walks its keys in byte order already.
  for (const auto& [key, events] : groups) {
    auto split = splitGroupKey(key);
    // Empty groups are skipped, and must be, because the first event is read below.
    if (!split || events.empty()) continue;
    ChunkDrillDown dd;
    dd.St = split->first;
    dd.D = split->second;
    dd.N = static_cast<int64_t>(events.size());
    dd.T = events.front()->GetTSMicros();
    for (const auto& e : events) dd.T = std::max(dd.T, e->GetTSMicros());
    // The same limit as in the stored summaries, so both ways of building a drill-down choose the
    // same mode for a group.
    if (events.size() > kDrillDownIDLimit) {
      dd.M = kModeHours;
      dd.Data.Hrs = HourStates(events);
    } else {
      dd.M = kModeIDs;
      dd.Data.IDs = idsOf(events);
    }
    out.push_back(std::move(dd));
  }
  return out;
}

// Expects one day's events: the label is the hour alone, so 09:00 on two days would share a
// bucket. Hours without events get no entry.
std::map<std::string, HourState> HourStates(const std::vector<EventPtr>& events) {
  std::map<std::string, std::vector<std::string>> buckets;
  for (const auto& e : events) buckets[UTCHourForMicros(e->GetTSMicros())].push_back(e->GetID());
  std::map<std::string, HourState> out;
  for (auto& [hour, ids] : buckets) {
    // Braced initializers are evaluated left to right, so the size is taken before the ids are
    // moved away. Swapping the two would lose the count.
    out[hour] = HourState{static_cast<int64_t>(ids.size()), ChunkStateHash(std::move(ids))};
  }
  return out;
}

std::string HashRawEvent(std::string_view id, std::string_view envelopeJSON) {
  std::string text;
  text.reserve(id.size() + 1 + envelopeJSON.size());
  text.append(id).append(":").append(envelopeJSON);
  return crypto::SHA256Hex(text);
}

// Pads the leaves to a power of two and hashes neighbours pair by pair, as joined hex text, until
// one is left. Three leaves become four, then two, then the root: H(H(a+b)+H(c+zero)). A single
// leaf has width 1, so the loop does not run and the leaf is returned unhashed.
std::string MerkleRoot(const std::vector<std::string>& leaves) {
  if (leaves.empty()) return kZeroLeaf;
  size_t width = 1;
  while (width < leaves.size()) width *= 2;
  std::vector<std::string> level = leaves;
  level.resize(width, kZeroLeaf);
  while (level.size() > 1) {
    std::vector<std::string> up;
    up.reserve(level.size() / 2);
    for (size_t i = 0; i + 1 < level.size(); i += 2) up.push_back(crypto::SHA256Hex(level[i] + level[i + 1]));
    level = std::move(up);
  }
  return level.front();
}

// Sorting makes the hash depend on the set of ids and not on arrival order: "b","a" and "a","b"
// both hash "a:b". The vector is taken by value because it is sorted in place.
std::string ChunkStateHash(std::vector<std::string> ids) {
  if (ids.empty()) return "";
  std::sort(ids.begin(), ids.end());
  std::string joined;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) joined += ':';
    joined += ids[i];
  }
  return crypto::SHA256Hex(joined);
}

std::string ChunkContentHash(const std::string& longID, const std::string& chat,
                             const std::string& stream, const std::string& date, int64_t seq,
                             const std::vector<std::string>& eventIDs,
                             const std::string& merkleRoot,
                             const std::optional<std::string>& previousHash) {
  json::Array ids;
  ids.reserve(eventIDs.size());
  for (const auto& id : eventIDs) ids.emplace_back(id);
  // The text itself is hashed, so the field names and their order are part of the result. The
  // event ids keep the order given, unlike in ChunkStateHash, and a missing previous hash is
  // written as null rather than as an empty string.
  json::Value payload = json::Object{
      {"id", longID},
      {"chatId", chat},
      {"streamType", stream},
      {"date", date},
      {"seq", seq},
      {"eventIds", std::move(ids)},
      {"merkleRoot", merkleRoot},
      {"previousChunkHash", previousHash ? json::Value(*previousHash) : json::Value(nullptr)},
  };
  auto text = json::MarshalNoHTMLEscape(payload);
  if (!text.ok()) return "";
  return crypto::SHA256Hex(*text);
}

// The envelopes are hashed and copied as they stand, so events read without texts need them filled
// in beforehand. The leaves, ids and raw events all follow the order of the input.
ChunkData BuildChunkData(const std::string& chat, const std::string& stream,
                         const std::string& date, int64_t seq,
                         const std::optional<std::string>& previousHash,
                         const std::vector<EventPtr>& events) {
  ChunkData c;
  std::vector<std::string> leaves;
  std::vector<std::string> ids;
  leaves.reserve(events.size());
  ids.reserve(events.size());
  c.Events.reserve(events.size());
  for (const auto& e : events) {
    leaves.push_back(HashRawEvent(e->GetID(), e->GetEnvelopeJSON()));
    c.Events.push_back(
        SyncRawEvent{e->GetID(), e->GetTSMicros(), e->GetEnvelopeJSON(), stream, e->GetEventType()});
    ids.push_back(e->GetID());
  }
  c.ID = ChunkID{chat, stream, date, seq}.String();
  c.StreamType = stream;
  c.Date = date;
  c.Seq = seq;
  c.MerkleRoot = MerkleRoot(leaves);
  // Needs the id and the root set above, since both go into the hash.
  c.Hash = ChunkContentHash(c.ID, chat, stream, date, seq, ids, c.MerkleRoot, previousHash);
  c.PreviousChunkHash = previousHash;
  return c;
}

ChunkDiff DiffChunkState(const ChatChunkState& local, const ChatChunkState& remote) {
  // Static, so the references below can bind to it when a side does not name a stream at all.
  static const StreamState kEmpty;
  ChunkDiff diff;
  for (auto sv : kSyncedStreams) {
    const std::string stream(sv);
    auto li = local.find(stream);
    auto ri = remote.find(stream);
    const StreamState& l = li == local.end() ? kEmpty : li->second;
    const StreamState& r = ri == remote.end() ? kEmpty : ri->second;
    for (const auto& [k, e] : r) {
      auto it = l.find(k);
      // Either a different hash or a different count makes a chunk differ. If local has day 1 as A
      // and remote has day 1 as B and day 2, both days land in Differs.
      if (it == l.end() || it->second != e) diff.Differs.push_back({stream, k});
    }
    for (const auto& [k, e] : l) {
      // Only absence counts here; a chunk both sides name but disagree on is already in Differs,
      // so no chunk is in both lists.
      if (!r.contains(k)) diff.LocalOnly.push_back({stream, k});
    }
  }
  return diff;
}

bool ChunkDateWithinHorizon(std::string_view date, int64_t horizonMS) {
  if (horizonMS <= 0 || date.empty()) return true;
  // Works on whole days: with the horizon at noon on 2024-05-02, the chunk of 2024-05-02 still
  // passes and that of 2024-05-01 does not.
  return date >= HorizonDay(horizonMS);
}

int64_t SinceWithHorizon(int64_t sinceMS, int64_t horizonMS) {
  // With a horizon of 800, a since of 500 becomes 800, 900 stays, and 0 stays 0. A horizon of 0 or
  // below changes nothing, as no positive since lies under it.
  if (sinceMS > 0 && sinceMS < horizonMS) return horizonMS;
  return sinceMS;
}

}  // namespace vox::sync
