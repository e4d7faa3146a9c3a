/*
 * Turns a chat's log into one summary per stream and UTC day, and fetches events, hour states and
 * texts behind those summaries on request. ReadChatHistory fills the object once, either from a
 * peer that keeps days, reusing stored summaries whose generation still matches, or from one full
 * listing. The null test on days_ then decides in the readers which source answers. After that
 * only the small cache of days changes, under mu_, while the summaries stay fixed.
 */
#include "sync/chat_history.h"

#include <algorithm>

#include "base/json.h"
#include "base/timefmt.h"

namespace vox::sync {

namespace {

constexpr int64_t kDayMicros = 86400LL * 1000000;

// Fills either Hrs or IDs, by the same limit DrillDownOf applies later. The ids keep the order of
// the events given, so callers pass them oldest first.
GroupSummary summarizeGroup(const std::vector<EventPtr>& events) {
  GroupSummary g;
  g.N = static_cast<int64_t>(events.size());
  std::vector<std::string> ids;
  ids.reserve(events.size());
  // Seeded from an event and not from 0, so a group wholly before 1970 keeps its negative newest
  // time.
  if (!events.empty()) g.T = events.front()->GetTSMicros();
  for (const auto& e : events) {
    ids.push_back(e->GetID());
    g.T = std::max(g.T, e->GetTSMicros());
  }
  if (events.size() > kDrillDownIDLimit) {
    g.Hrs = HourStates(events);
  } else {
    // Copied, since the hash below takes the vector over and sorts it.
    g.IDs = ids;
  }
  g.H = ChunkStateHash(std::move(ids));
  return g;
}

// The day of a group key's date, nullopt when it names none.
std::optional<int64_t> dayOfKey(const std::string& key) {
  auto split = splitGroupKey(key);
  if (!split) return std::nullopt;
  const std::string& d = split->second;
  // The shape is tested before any conversion, so stoll and stoi see digits only and cannot throw.
  // "messages:1970-01-02" passes and gives day 1.
  if (d.size() != 10 || d[4] != '-' || d[7] != '-') return std::nullopt;
  for (size_t i = 0; i < d.size(); ++i) {
    if (i != 4 && i != 7 && (d[i] < '0' || d[i] > '9')) return std::nullopt;
  }
  const int64_t y = std::stoll(d.substr(0, 4));
  const unsigned m = static_cast<unsigned>(std::stoi(d.substr(5, 2)));
  const unsigned day = static_cast<unsigned>(std::stoi(d.substr(8, 2)));
  return DaysFromCivil(y, m, day);
}

bool synced(const EventPtr& e) {
  const std::string stream = ClassifyEventType(e->GetEventType());
  // Both tests matter: a thread event has a stream name, yet that stream is not synced.
  return !stream.empty() && IsSyncedStream(stream);
}

}  // namespace

// Takes the events as one day's without looking at their dates; null events are skipped. A stream
// gets an entry only once it has an event, so N is at least 1 in each summary.
std::map<std::string, GroupSummary> SummarizeDay(const std::vector<EventPtr>& events) {
  std::map<std::string, std::vector<EventPtr>> byStream;
  for (const auto& e : events) {
    if (!e) continue;
    std::string stream = ClassifyEventType(e->GetEventType());
    if (stream.empty() || !IsSyncedStream(stream)) continue;
    byStream[stream].push_back(e);
  }
  std::map<std::string, GroupSummary> out;
  for (auto& [stream, list] : byStream) {
    // Stable, so events with equal times keep the order they were given in, and the id list comes
    // out the same for the same input.
    std::stable_sort(list.begin(), list.end(), [](const EventPtr& a, const EventPtr& b) {
      return a->GetTSMicros() < b->GetTSMicros();
    });
    out[stream] = summarizeGroup(list);
  }
  return out;
}

std::string EncodeDaySummary(const std::map<std::string, GroupSummary>& streams) {
  json::Object root;
  for (const auto& [stream, g] : streams) {
    json::Object o{{"n", g.N}, {"t", g.T}, {"h", g.H}};
    // Exactly one of "hrs" and "ids" is written per stream; the decoder relies on finding one of
    // them.
    if (!g.Hrs.empty()) {
      json::Object hrs;
      for (const auto& [hour, st] : g.Hrs) {
        hrs.emplace_back(hour, json::Object{{"n", st.N}, {"h", st.H}});
      }
      o.emplace_back("hrs", std::move(hrs));
    } else {
      json::Array ids;
      for (const auto& id : g.IDs) ids.emplace_back(id);
      o.emplace_back("ids", std::move(ids));
    }
    root.emplace_back(stream, std::move(o));
  }
  auto text = json::Marshal(json::Value(std::move(root)));
  return text.ok() ? *text : std::string();
}

// All or nothing: a single unknown stream, missing field or wrong type rejects the whole text, and
// ReadChatHistory then rebuilds the day from its events.
std::optional<std::map<std::string, GroupSummary>> DecodeDaySummary(std::string_view text) {
  auto v = json::Parse(text);
  if (!v.ok() || !v->IsObject()) return std::nullopt;
  std::map<std::string, GroupSummary> out;
  for (const auto& [stream, o] : v->object()) {
    if (!IsSyncedStream(stream) || !o.IsObject()) return std::nullopt;
    GroupSummary g;
    if (!o.GetInt64("n", &g.N) || !o.GetInt64("t", &g.T) || !o.GetString("h", &g.H)) {
      return std::nullopt;
    }
    if (const json::Value* hrs = o.Find("hrs"); hrs != nullptr) {
      if (!hrs->IsObject()) return std::nullopt;
      for (const auto& [hour, st] : hrs->object()) {
        HourState h;
        if (!st.IsObject() || !st.GetInt64("n", &h.N) || !st.GetString("h", &h.H)) {
          return std::nullopt;
        }
        g.Hrs[hour] = std::move(h);
      }
    } else if (const json::Value* ids = o.Find("ids"); ids != nullptr && ids->IsArray()) {
      for (const auto& id : ids->array()) {
        if (!id.IsString()) return std::nullopt;
        g.IDs.push_back(id.str());
      }
    } else {
      return std::nullopt;
    }
    // SummarizeDay makes no entry for an empty stream, so a count of 0 or below cannot come from a
    // real summary.
    if (g.N <= 0) return std::nullopt;
    out[stream] = std::move(g);
  }
  return out;
}

ChunkDrillDown DrillDownOf(const std::string& stream, const std::string& day,
                           const GroupSummary& g) {
  ChunkDrillDown dd;
  dd.St = stream;
  dd.D = day;
  dd.N = g.N;
  dd.T = g.T;
  // Must agree with the limit in summarizeGroup, or the chosen field would be empty: 100 events
  // show ids, 101 show hours.
  if (g.N > static_cast<int64_t>(kDrillDownIDLimit)) {
    dd.M = kModeHours;
    dd.Data.Hrs = g.Hrs;
  } else {
    dd.M = kModeIDs;
    dd.Data.IDs = g.IDs;
  }
  return dd;
}

ChatChunkState ChatHistory::State() const {
  ChatChunkState state;
  // Indexing creates the empty entry, so a stream without events is still named in the state.
  for (auto s : kSyncedStreams) state[std::string(s)];
  for (const auto& [key, g] : groups_) {
    auto split = splitGroupKey(key);
    if (!split) continue;
    // The key "messages:2024-05-01" becomes stream "messages" with short id "2024-05-01:0"; the
    // sequence number is always 0 here.
    state[split->first][split->second + ":0"] = ChunkStateEntry{g.H, g.N};
  }
  return state;
}

int64_t ChatHistory::Latest() const {
  int64_t latest = 0;
  for (const auto& [key, g] : groups_) latest = std::max(latest, g.T);
  return latest;
}

// A key without events gives an empty list and not an error; only a failed read of the log is an
// error. With a day-keeping peer, the cache is tried first, then the log.
Result<std::vector<EventPtr>> ChatHistory::Events(const std::string& key) const {
  if (days_ == nullptr) {
    auto it = held_.find(key);
    return it == held_.end() ? std::vector<EventPtr>{} : it->second;
  }
  // A group without a summary has no events, so the log need not be read for it.
  if (!groups_.contains(key)) return std::vector<EventPtr>{};
  const std::optional<int64_t> day = dayOfKey(key);
  if (!day) return std::vector<EventPtr>{};
  {
    std::lock_guard lk(mu_);
    if (auto it = read_.find(*day); it != read_.end()) {
      auto g = it->second.find(key);
      return g == it->second.end() ? std::vector<EventPtr>{} : g->second;
    }
  }
  // Read without holding mu_, so a slow log does not block other threads. Two threads may
  // therefore read the same day at once.
  auto events = days_->DayEvents(chat_, *day);
  if (!events.ok()) return events.error();
  // The day is grouped for all its synced streams, so a later call for another stream of that day
  // is answered from the cache.
  Groups grouped = GroupByStreamAndDate(*events);
  std::vector<EventPtr> out;
  // Copied out before grouped is moved into the cache below.
  if (auto g = grouped.find(key); g != grouped.end()) out = g->second;
  std::lock_guard lk(mu_);
  // When another thread stored the day first, emplace inserts nothing and the order list is left
  // alone; a day listed twice would later be dropped too early.
  if (read_.emplace(*day, std::move(grouped)).second) {
    readOrder_.push_back(*day);
    // A hit does not refresh a day's place: with days 1, 2, 3 and 4 held, reading 5 drops 1 even
    // if it was just used.
    if (readOrder_.size() > kDaysHeld) {
      read_.erase(readOrder_.front());
      readOrder_.erase(readOrder_.begin());
    }
  }
  return out;
}

Result<std::map<std::string, HourState>> ChatHistory::Hours(const std::string& key) const {
  auto it = groups_.find(key);
  if (it == groups_.end()) return std::map<std::string, HourState>{};
  // Summaries hold hour states only above the drill-down limit; for smaller groups they are worked
  // out from the events.
  if (!it->second.Hrs.empty()) return it->second.Hrs;
  auto events = Events(key);
  if (!events.ok()) return events.error();
  return HourStates(*events);
}

Result<std::map<std::string, std::string>> ChatHistory::Texts(
    const std::vector<std::string>& ids) const {
  if (ids.empty() || days_ == nullptr) return std::map<std::string, std::string>{};
  return days_->EnvelopeTexts(chat_, ids);
}

// Only events with an empty envelope are looked up. When there are none, or the peer keeps no
// days, the input comes back unchanged.
Result<std::vector<EventPtr>> ChatHistory::WithTexts(const std::vector<EventPtr>& events) const {
  std::vector<std::string> ids;
  for (const auto& e : events) {
    if (e->GetEnvelopeJSON().empty()) ids.push_back(e->GetID());
  }
  if (ids.empty() || days_ == nullptr) return events;
  auto texts = Texts(ids);
  if (!texts.ok()) return texts.error();
  std::vector<EventPtr> out;
  out.reserve(events.size());
  for (const auto& e : events) {
    if (!e->GetEnvelopeJSON().empty()) {
      out.push_back(e);
      continue;
    }
    auto t = texts->find(e->GetID());
    if (t == texts->end() || t->second.empty()) continue;
    // A fresh event is built because the one passed in may be shared with the cache, which other
    // threads read without a lock on the event.
    auto full = std::make_shared<SimpleEvent>();
    full->ID = e->GetID();
    full->TSMicros = e->GetTSMicros();
    full->EventType = e->GetEventType();
    full->Envelope = t->second;
    out.push_back(std::move(full));
  }
  return out;
}

// The flag behind more is only ever set to true here, so the caller must clear it first. A
// negative room counts as 0, which returns no events but can still report that there are some.
Result<std::vector<EventPtr>> ChatHistory::From(int64_t fromMicros, int64_t room,
                                                bool* more) const {
  std::vector<EventPtr> out;
  room = std::max<int64_t>(room, 0);
  if (days_ == nullptr) {
    // Ordered by reference first: a long history is not copied to be cut.
    std::vector<const EventPtr*> later;
    for (const auto& [key, events] : held_) {
      for (const auto& e : events) {
        if (e->GetTSMicros() >= fromMicros) later.push_back(&e);
      }
    }
    // The groups are walked in key order, stream by stream, so the times must be merged across
    // them before the cut to room.
    std::stable_sort(later.begin(), later.end(), [](const EventPtr* a, const EventPtr* b) {
      return (*a)->GetTSMicros() < (*b)->GetTSMicros();
    });
    if (static_cast<int64_t>(later.size()) > room) {
      later.resize(static_cast<size_t>(room));
      *more = true;
    }
    out.reserve(later.size());
    for (const EventPtr* e : later) out.push_back(*e);
    return out;
  }
  // The log is read from the time on, a little past the room; what no
  // synced stream holds is skipped, and the read grows while it is all
  // that was read.
  int64_t limit = room + 1 + 16;
  // With room 50 the first read asks for 67 rows, the next for 134, then 268. One synced event
  // beyond room is enough to know there is more.
  for (;;) {
    const int asked = static_cast<int>(std::min<int64_t>(limit, 1 << 30));
    auto events = days_->EventsFrom(chat_, fromMicros, asked);
    if (!events.ok()) return events.error();
    // Each round reads again from the same start, so the previous round's events must go or they
    // would appear twice.
    out.clear();
    for (const auto& e : *events) {
      if (synced(e)) out.push_back(e);
    }
    if (static_cast<int64_t>(out.size()) > room) {
      out.resize(static_cast<size_t>(room));
      *more = true;
      return out;
    }
    // Fewer rows than asked means the log has ended; the second test stops the doubling at the
    // largest request.
    if (static_cast<int64_t>(events->size()) < asked || asked >= (1 << 30)) return out;
    limit *= 2;
  }
}

Result<std::shared_ptr<const ChatHistory>> ReadChatHistory(engine::Peer& peer,
                                                           const std::string& chat) {
  auto h = std::make_shared<ChatHistory>();
  h->chat_ = chat;
  if (auto* days = dynamic_cast<engine::dayKeptPeer*>(&peer); days != nullptr) {
    // If the days cannot be listed, control falls through to the full listing below instead of
    // failing.
    if (auto listed = days->HistoryDays(chat); listed.ok()) {
      // A plain pointer to the peer, not owned: the peer must outlive the history returned.
      h->days_ = days;
      for (auto& d : *listed) {
        std::optional<std::map<std::string, GroupSummary>> sum;
        // Equal generations mean the summary still describes the day's rows; otherwise, or when it
        // does not decode, the day is read again.
        if (d.SummaryGen == d.Gen) sum = DecodeDaySummary(d.Summary);
        if (!sum) {
          // A day changed since its summary: read again, and kept for the
          // next reader.
          auto events = days->DayEvents(chat, d.Day);
          if (!events.ok()) return events.error();
          sum = SummarizeDay(*events);
          // Stored under the generation listed before the events were read, not one fetched
          // afterwards.
          days->KeepDaySummary(chat, d.Day, d.Gen, sum->empty() ? "" : EncodeDaySummary(*sum));
        }
        int64_t start = 0;
        // A day number too large to express in microseconds has no date label, so it is left out.
        if (__builtin_mul_overflow(d.Day, kDayMicros, &start)) continue;
        const std::string date = UTCDateForMicros(start);
        for (auto& [stream, g] : *sum) h->groups_[stream + ":" + date] = std::move(g);
      }
      return std::shared_ptr<const ChatHistory>(std::move(h));
    }
  }
  auto events = peer.Events(chat);
  if (!events.ok()) return events.error();
  // These events stay in memory as long as the history does, and the summaries below are computed
  // from them.
  h->held_ = GroupByStreamAndDate(*events);
  for (const auto& [key, list] : h->held_) {
    if (!list.empty()) h->groups_[key] = summarizeGroup(list);
  }
  return std::shared_ptr<const ChatHistory>(std::move(h));
}

}  // namespace vox::sync
