// Serving history: a request from another device is gated, checked against
// its repeat cooldown, collected from the log, cut to the event budget and
// packed into response frames that each stay within the frame budget. The
// drill-downs of an announce that show the announcer lacking events are
// answered the same way, unasked.
#include <algorithm>
#include <iterator>
#include <set>

#include "base/format.h"
#include "base/log.h"
#include "crypto/crypto.h"
#include "sync/reconciler.h"
#include "sync/shorten.h"

namespace vox::sync {

namespace {

using namespace std::chrono_literals;

// How long the same request at the same history waits before it is served
// again, by the number of times it was served again already.
constexpr std::chrono::seconds kCooldownSteps[] = {0s, 10s, 60s, 300s, 1200s};

// Room a frame takes besides its items: keys, the sender's DID and the rid.
constexpr int64_t kFrameOverhead = 512;

size_t streamRank(std::string_view stream) {
  const auto* it = std::find(std::begin(kSyncedStreams), std::end(kSyncedStreams), stream);
  return static_cast<size_t>(it - std::begin(kSyncedStreams));
}

template <class T, class F>
void sortByStream(std::vector<T>& items, F streamOf) {
  std::stable_sort(items.begin(), items.end(), [&](const T& a, const T& b) {
    return streamRank(streamOf(a)) < streamRank(streamOf(b));
  });
}

// The bytes an item adds to a frame: its compact JSON as the frame writes
// it, plus the separating comma.
int64_t jsonSize(const json::Value& item) {
  auto text = json::Marshal(item);
  return text.ok() ? static_cast<int64_t>(text->size()) + 1 : 0;
}

SyncRawEvent syncEvent(const EventPtr& e, const std::string& stream) {
  return SyncRawEvent{e->GetID(), e->GetTSMicros(), e->GetEnvelopeJSON(), stream,
                      e->GetEventType()};
}

std::string sortedJoined(std::vector<std::string> items, std::string_view sep) {
  std::sort(items.begin(), items.end());
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

std::optional<int64_t> parseInt(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  int64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    if (__builtin_mul_overflow(n, 10, &n) || __builtin_add_overflow(n, c - '0', &n)) {
      return std::nullopt;
    }
  }
  return negative ? -n : n;
}

// A chunk named by a request: its long id, or the short "stream:day:seq".
std::optional<ChunkID> namedChunk(std::string_view id) {
  if (auto full = ParseChunkID(id)) return full;
  const size_t a = id.find(':');
  if (a == std::string_view::npos) return std::nullopt;
  const size_t b = id.find(':', a + 1);
  if (b == std::string_view::npos || id.find(':', b + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  auto seq = parseInt(id.substr(b + 1));
  if (!seq) return std::nullopt;
  return ChunkID{"", std::string(id.substr(0, a)), std::string(id.substr(a + 1, b - a - 1)), *seq};
}

// One chunk per group named, whatever sequence numbers the ids carry.
Result<std::vector<ChunkData>> collectChunks(const std::string& chat, const ChatHistory& groups,
                                             const std::vector<std::string>& ids) {
  std::vector<ChunkData> out;
  std::set<std::string> named;
  for (const auto& id : ids) {
    auto c = namedChunk(id);
    if (!c) continue;
    const std::string key = c->Stream + ":" + c->Date;
    if (!named.insert(key).second) continue;
    if (!groups.groups().contains(key)) continue;
    auto events = groups.Events(key);
    if (!events.ok()) return events.error();
    // A chunk goes whole, so its texts are all read.
    auto full = groups.WithTexts(*events);
    if (!full.ok()) return full.error();
    if (full->empty()) continue;
    out.push_back(BuildChunkData(chat, c->Stream, c->Date, c->Seq, std::nullopt, *full));
  }
  return out;
}

// The answers' events are picked without their texts; only those that
// stay after the cut are read. An envelope gone from the log meanwhile is
// left out, and an answer left with nothing goes.
Error fillTexts(const ChatHistory& groups, std::vector<ChunkDrillDownResponse>* answers) {
  std::vector<std::string> ids;
  for (const auto& a : *answers) {
    for (const auto& e : a.Events) {
      if (e.Env.empty()) ids.push_back(e.ID);
    }
  }
  if (ids.empty()) return {};
  auto texts = groups.Texts(ids);
  if (!texts.ok()) return texts.error();
  for (auto& a : *answers) {
    std::erase_if(a.Events, [&](SyncRawEvent& e) {
      if (!e.Env.empty()) return false;
      auto t = texts->find(e.ID);
      if (t == texts->end() || t->second.empty()) return true;
      e.Env = t->second;
      return false;
    });
  }
  std::erase_if(*answers, [](const ChunkDrillDownResponse& a) {
    return a.Events.empty() && a.IDs.empty();
  });
  return {};
}

Result<std::vector<ChunkDrillDownResponse>> collectDrillDown(
    const ChatHistory& groups, const std::vector<ChunkDrillDownRequest>& reqs) {
  std::vector<ChunkDrillDownResponse> out;
  // Each group is read once, however often a request names it.
  std::map<std::string, std::vector<EventPtr>> read;
  for (const auto& r : reqs) {
    const std::string key = r.St + ":" + r.D;
    if (!groups.groups().contains(key)) continue;
    auto it = read.find(key);
    if (it == read.end()) {
      auto events = groups.Events(key);
      if (!events.ok()) return events.error();
      it = read.emplace(key, std::move(*events)).first;
    }
    const auto& events = it->second;
    if (events.empty()) continue;
    ChunkDrillDownResponse a{r.St, r.D, {}, {}};
    if (!r.Hrs.empty()) {
      const std::set<std::string> hours(r.Hrs.begin(), r.Hrs.end());
      if (r.Want == kModeIDs) {
        for (const auto& e : events) {
          if (hours.contains(UTCHourForMicros(e->GetTSMicros()))) a.IDs.push_back(e->GetID());
        }
        std::sort(a.IDs.begin(), a.IDs.end());
      } else {
        for (const auto& e : events) {
          if (!hours.contains(UTCHourForMicros(e->GetTSMicros()))) continue;
          if (r.After > 0 && e->GetTSMicros() <= r.After) continue;
          a.Events.push_back(syncEvent(e, r.St));
        }
      }
    } else if (!r.IDs.empty()) {
      const std::set<std::string> wanted(r.IDs.begin(), r.IDs.end());
      for (const auto& e : events) {
        if (wanted.contains(e->GetID())) a.Events.push_back(syncEvent(e, r.St));
      }
    }
    // Groups keep their events oldest first, so hour answers are in time
    // order already.
    if (!a.Events.empty() || !a.IDs.empty()) out.push_back(std::move(a));
  }
  return out;
}

// Cuts drill-down answers to the event budget left; answers what remains
// of it (never below 0) and sets *more when anything was left out. An
// answer that lists ids only stays while any budget is left.
int64_t cutDrillDown(int64_t left, std::vector<ChunkDrillDownResponse>* answers, bool* more) {
  size_t kept = 0;
  for (; kept < answers->size() && left >= 1; ++kept) {
    auto& events = (*answers)[kept].Events;
    const auto n = static_cast<int64_t>(events.size());
    if (n > left) {
      events.resize(static_cast<size_t>(left));
      *more = true;
      left = 0;
    } else {
      left -= n;
    }
  }
  // An answer dropped whole is held back as much as a cut one, ids-only
  // answers included.
  if (kept < answers->size()) {
    *more = true;
    answers->resize(kept);
  }
  return std::max<int64_t>(left, 0);
}

// Up to room events from the millisecond after sinceMS on, oldest first
// across groups, so that a cut keeps the oldest; *more is set when there
// were more.
Result<std::vector<SyncRawEvent>> collectSince(const ChatHistory& groups, int64_t sinceMS,
                                               int64_t room, bool* more) {
  std::vector<SyncRawEvent> out;
  int64_t from = 0;
  if (sinceMS <= 0 || __builtin_mul_overflow(sinceMS, 1000, &from) ||
      __builtin_add_overflow(from, 1000, &from)) {
    return out;
  }
  auto later = groups.From(from, room, more);
  if (!later.ok()) return later.error();
  out.reserve(later->size());
  for (const EventPtr& e : *later) out.push_back(syncEvent(e, ClassifyEventType(e->GetEventType())));
  return out;
}

int64_t eventCount(const std::vector<ChunkData>& chunks) {
  int64_t n = 0;
  for (const auto& c : chunks) n += static_cast<int64_t>(c.Events.size());
  return n;
}

int64_t eventCount(const std::vector<ChunkDrillDownResponse>& answers) {
  int64_t n = 0;
  for (const auto& a : answers) n += static_cast<int64_t>(a.Events.size());
  return n;
}

}  // namespace

bool Reconciler::mayServe(const std::string& chat, const std::string& asker,
                          const json::Value& fields) {
  bool verified = false;
  if (const json::Value* v = fields.Find("verified"); v != nullptr && v->IsBool()) {
    verified = *v->AsBool();
  }
  return peer_->MayServeHistory(chat, asker, verified);
}

Error Reconciler::handleCRQ(const std::string& chat, const json::Value& fields) {
  auto decoded = decodeCRQ(fields);
  if (!decoded.ok()) return Errorf("reconciler: разбор CRQ: %w", decoded.error());
  const ChunkRequest& crq = *decoded;

  // A refused asker learns nothing, not even that it was refused.
  if (!mayServe(chat, crq.S, fields)) {
    log::Info("реконсиляция: выдача истории закрыта",
              {{"chat", shortForLog(chat)}, {"requester", shortForLog(crq.S)}, {"rid", crq.Rid}});
    return {};
  }
  if (!crq.Sneed.empty() || !crq.Sids.empty()) {
    VOX_RETURN_IF_ERROR(serveState(chat, crq));
    if (crq.Need.empty() && crq.Conflicts.empty() && crq.Dd.empty() && crq.Since == 0) return {};
  }

  size_t hours = 0, ids = 0, wantIDs = 0;
  for (const auto& r : crq.Dd) {
    hours += r.Hrs.size();
    ids += r.IDs.size();
    if (r.Want == kModeIDs) ++wantIDs;
  }
  log::Debug("реконсиляция: просят", {{"chat", shortForLog(chat)},
                                      {"rid", crq.Rid},
                                      {"need", crq.Need.size()},
                                      {"conf", crq.Conflicts.size()},
                                      {"dd", crq.Dd.size()},
                                      {"hours", hours},
                                      {"ids", ids},
                                      {"want_ids", wantIDs},
                                      {"since_ms", crq.Since}});

  // Only the mark is read before the cooldown: a repeat costs no log read.
  auto mark = peer_->HistoryMark(chat);
  if (!mark.ok()) return mark.error();
  if (auto [wait, cooling] = coolingDown(chat, *mark, crq); cooling) {
    log::Debug("реконсиляция: тот же запрос при той же истории — охлаждаем",
               {{"chat", shortForLog(chat)},
                {"requester", shortForLog(crq.S)},
                {"device", crq.D},
                {"ждать", wait}});
    if (tellCooling(chat, *mark, crq)) return refuse(chat, kWhyCool, wait, crq);
    return {};
  }

  auto read = grouped(chat, &*mark);
  if (!read.ok()) return read.error();
  const ChatHistory& groups = **read;

  std::vector<std::string> chunkIDs = crq.Need;
  chunkIDs.insert(chunkIDs.end(), crq.Conflicts.begin(), crq.Conflicts.end());
  auto chunksRead = collectChunks(chat, groups, chunkIDs);
  if (!chunksRead.ok()) return chunksRead.error();
  std::vector<ChunkData> chunks = std::move(*chunksRead);
  auto answersRead = collectDrillDown(groups, crq.Dd);
  if (!answersRead.ok()) return answersRead.error();
  std::vector<ChunkDrillDownResponse> answers = std::move(*answersRead);
  // Chunks go whole; the budget they leave, even below 0, bounds the
  // drill-down answers and then the events since.
  bool more = false;
  const int64_t left = cutDrillDown(eventBudget() - eventCount(chunks), &answers, &more);
  VOX_RETURN_IF_ERROR(fillTexts(groups, &answers));
  auto looseRead = collectSince(groups, crq.Since, left, &more);
  if (!looseRead.ok()) return looseRead.error();
  std::vector<SyncRawEvent> loose = std::move(*looseRead);

  if (chunks.empty() && answers.empty() && loose.empty()) {
    log::Info("реконсиляция: отдавать нечего", {{"chat", shortForLog(chat)}, {"rid", crq.Rid}});
    return refuse(chat, kWhyNothing, {}, crq);
  }
  size_t listed = 0;
  for (const auto& a : answers) listed += a.IDs.size();
  log::Info("реконсиляция: отвечаю", {{"chat", shortForLog(chat)},
                                      {"rid", crq.Rid},
                                      {"chunks", chunks.size()},
                                      {"dd", answers.size()},
                                      {"dd_events", eventCount(answers)},
                                      {"dd_ids", listed},
                                      {"events", loose.size()},
                                      {"more", more}});
  return respondMore(chat, crq.Rid, crq.Mt, std::move(chunks), more, std::move(answers),
                     std::move(loose));
}

Result<bool> Reconciler::answerDrillDown(const std::string& chat, const ChatHistory& groups,
                                         const ChunkStateAnnounce& csa) {
  std::vector<ChunkDrillDownResponse> answers;
  // What is newer than all the announcer holds, its own "since" request
  // asks for: sent unasked as well, it would come twice.
  auto held = [&](const EventPtr& e) { return e->GetTSMicros() / 1000 <= csa.Lt; };
  std::set<std::string> named;
  for (const auto& dd : csa.Dd) {
    const std::string key = dd.St + ":" + dd.D;
    auto local = groups.groups().find(key);
    if (local == groups.groups().end() || !named.insert(key).second) continue;
    // A group whose chunk state the announcer shows alike holds nothing it
    // lacks: its day is not read.
    if (auto st = csa.Cs.find(dd.St); st != csa.Cs.end()) {
      if (auto c = st->second.find(dd.D + ":0");
          c != st->second.end() && c->second.H == local->second.H && c->second.N == local->second.N) {
        continue;
      }
    }
    auto read = groups.Events(key);
    if (!read.ok()) return read.error();
    const auto& events = *read;
    if (events.empty()) continue;
    ChunkDrillDownResponse a{dd.St, dd.D, {}, {}};
    if (dd.M == kModeIDs) {
      const std::set<std::string> theirs(dd.Data.IDs.begin(), dd.Data.IDs.end());
      for (const auto& e : events) {
        if (!theirs.contains(e->GetID()) && held(e)) a.Events.push_back(syncEvent(e, dd.St));
      }
    } else if (dd.M == kModeHours) {
      // Only hours the announcer lacks entirely go unasked: one it holds in
      // part would go whole for a few envelopes missing, and one above the
      // budget would be cut. The announcer asks for those by ids.
      auto hours = groups.Hours(key);
      if (!hours.ok()) return hours.error();
      std::set<std::string> wanted;
      for (const auto& [hour, st] : *hours) {
        auto theirs = dd.Data.Hrs.find(hour);
        const bool lacking = theirs == dd.Data.Hrs.end() || theirs->second.N == 0;
        if (lacking && st.N <= eventBudget()) wanted.insert(hour);
      }
      for (const auto& e : events) {
        if (wanted.contains(UTCHourForMicros(e->GetTSMicros())) && held(e)) {
          a.Events.push_back(syncEvent(e, dd.St));
        }
      }
    }
    if (!a.Events.empty()) answers.push_back(std::move(a));
  }
  if (answers.empty()) return false;
  bool more = false;
  cutDrillDown(eventBudget(), &answers, &more);
  VOX_RETURN_IF_ERROR(fillTexts(groups, &answers));
  if (answers.empty()) return false;
  // Unasked: no request id, no asker's tag.
  if (Error err = respondMore(chat, "", "", {}, more, std::move(answers), {})) return err;
  return true;
}

Error Reconciler::respondMore(const std::string& chat, const std::string& rid,
                              const std::string& tag, std::vector<ChunkData> chunks, bool more,
                              std::vector<ChunkDrillDownResponse> answers,
                              std::vector<SyncRawEvent> loose) {
  sortByStream(chunks, [](const ChunkData& c) -> const std::string& { return c.StreamType; });
  sortByStream(answers, [](const ChunkDrillDownResponse& a) -> const std::string& { return a.St; });
  sortByStream(loose, [](const SyncRawEvent& e) -> const std::string& { return e.St; });

  const std::string did = peer_->DID();
  const std::string device = peer_->Device();
  const int64_t limit = maxFrameBytes_;
  const int64_t overhead =
      kFrameOverhead + static_cast<int64_t>(did.size()) + static_cast<int64_t>(rid.size());

  auto fresh = [&] {
    ChunkResponse f;
    f.T = kTypeCRS;
    f.S = did;
    f.D = device;
    f.Rid = rid;
    return f;
  };
  ChunkResponse frame = fresh();
  int64_t running = overhead;

  auto send = [&]() -> Error {
    if (frame.Chunks.empty() && frame.Dd.empty() && frame.Events.empty()) return {};
    json::Value fields = toMap(frame);
    if (!tag.empty()) fields.Set("rt", tag);
    frame = fresh();
    running = overhead;
    return peer_->Publish(chat, std::move(fields), std::string(kKindCRS));
  };
  // An event too large for any frame still goes, alone in its frame.
  auto addEvent = [&](SyncRawEvent e) -> Error {
    const int64_t size = jsonSize(toJSON(e));
    if (size + running > limit) VOX_RETURN_IF_ERROR(send());
    if (size + overhead > limit) {
      log::Error("реконсиляция: событие больше предела кадра",
                 {{"chat", shortForLog(chat)}, {"id", e.ID}, {"bytes", size}, {"limit", limit}});
    }
    frame.Events.push_back(std::move(e));
    running += size;
    return {};
  };

  for (auto& c : chunks) {
    const int64_t size = jsonSize(toJSON(c));
    if (size + overhead > limit) {
      log::Info("реконсиляция: чанк больше кадра, отдаю событиями", {{"chat", shortForLog(chat)},
                                                                     {"chunk", c.ID},
                                                                     {"events", c.Events.size()},
                                                                     {"bytes", size}});
      for (auto& e : c.Events) VOX_RETURN_IF_ERROR(addEvent(std::move(e)));
      continue;
    }
    if (size + running > limit) VOX_RETURN_IF_ERROR(send());
    frame.Chunks.push_back(std::move(c));
    running += size;
  }
  for (auto& a : answers) {
    const int64_t size = jsonSize(toJSON(a));
    if (size + overhead > limit) {
      for (auto& e : a.Events) VOX_RETURN_IF_ERROR(addEvent(std::move(e)));
      continue;
    }
    if (size + running > limit) VOX_RETURN_IF_ERROR(send());
    frame.Dd.push_back(std::move(a));
    running += size;
  }
  for (auto& e : loose) VOX_RETURN_IF_ERROR(addEvent(std::move(e)));
  frame.More = more;
  return send();
}

std::string Reconciler::serveFingerprint(const engine::HistoryMark& mark, const ChunkRequest& crq) {
  std::vector<std::string> ids = crq.Need;
  ids.insert(ids.end(), crq.Conflicts.begin(), crq.Conflicts.end());
  std::string text = Sprintf("%d|%d|", mark.Events, mark.LatestTS);
  text += "||";
  text += Sprintf("%s|since=%d|dd=%d", sortedJoined(std::move(ids), ","), crq.Since, crq.Dd.size());
  for (const auto& r : crq.Dd) {
    text += Sprintf(";%s/%s/%s/%s/after=%d/%s", r.St, r.D, sortedJoined(r.Hrs, "+"),
                    sortedJoined(r.IDs, "+"), r.After, r.Want);
  }
  return crypto::SHA256Hex(text);
}

std::pair<std::chrono::nanoseconds, bool> Reconciler::pace(const std::string& key,
                                                           std::string print) {
  const TimePoint t = now();
  std::lock_guard lk(mu_);
  auto it = servedAt_.find(key);
  if (it == servedAt_.end() || it->second.print != print) {
    servedAt_[key] = servedMark{std::move(print), t, 0, false};
    keepNewest(servedAt_, kPeerMarksKept);
    return {std::chrono::nanoseconds(0), false};
  }
  servedMark& m = it->second;
  const size_t last = std::size(kCooldownSteps) - 1;
  const std::chrono::nanoseconds step = kCooldownSteps[std::min<size_t>(m.repeats, last)];
  if (t - m.at < step) return {step - (t - m.at), true};
  ++m.repeats;
  m.at = t;
  m.told = false;
  return {std::chrono::nanoseconds(0), false};
}

std::pair<std::chrono::nanoseconds, bool> Reconciler::coolingDown(const std::string& chat,
                                                                  const engine::HistoryMark& mark,
                                                                  const ChunkRequest& crq) {
  return pace(askerKey(chat, crq.S, kTypeCRQ), serveFingerprint(mark, crq));
}

bool Reconciler::tellCooling(const std::string& chat, const engine::HistoryMark& mark,
                             const ChunkRequest& crq) {
  const std::string key = askerKey(chat, crq.S, kTypeCRQ);
  const std::string print = serveFingerprint(mark, crq);
  std::lock_guard lk(mu_);
  auto it = servedAt_.find(key);
  if (it == servedAt_.end() || it->second.print != print || it->second.told) return false;
  it->second.told = true;
  return true;
}

Error Reconciler::refuse(const std::string& chat, std::string_view why,
                         std::chrono::nanoseconds wait, const ChunkRequest& crq) {
  // Only an asker that gave its tag can tell a refusal meant for it.
  if (crq.Mt.empty()) return {};
  ChunkResponse r;
  r.T = kTypeCRS;
  r.S = peer_->DID();
  r.D = peer_->Device();
  r.Rid = crq.Rid;
  r.Why = why;
  if (wait.count() > 0)
    r.WaitMs = std::chrono::duration_cast<std::chrono::milliseconds>(wait).count();
  json::Value fields = toMap(r);
  fields.Set("rt", crq.Mt);
  return peer_->Publish(chat, std::move(fields), std::string(kKindCRS));
}

}  // namespace vox::sync
