// Another device's state announce: compare it with the local state, mark
// the chat in sync, ask for what the other side holds that this node lacks,
// and show the other side what it lacks.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <set>
#include <string_view>
#include <unordered_set>

#include "base/log.h"
#include "base/timefmt.h"
#include "sync/participation.h"
#include "sync/reconciler.h"
#include "sync/shorten.h"

namespace vox::sync {

namespace {

// The membership stream is kept whatever the retention horizon: retention
// never drops a chat's membership journal, and a device that never sees an
// old genesis or join cannot assemble the chat.
constexpr std::string_view kHorizonExempt = "membership";

bool isEmptyState(const ChatChunkState& s) {
  return std::all_of(s.begin(), s.end(), [](const auto& kv) { return kv.second.empty(); });
}

// Whether a day from an announce is a calendar day "YYYY-MM-DD" from the
// Unix epoch to latest: anything else ("0000-00-00") would sort before every
// genuine day and mark the chat as missing older history for good.
bool isHistoryDay(std::string_view d, std::string_view latest) {
  if (d.size() != 10 || d[4] != '-' || d[7] != '-') return false;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (d[i] < '0' || d[i] > '9') return false;
  }
  auto num = [&](size_t from, size_t n) {
    int v = 0;
    for (size_t i = from; i < from + n; ++i) v = v * 10 + (d[i] - '0');
    return v;
  };
  const int year = num(0, 4), month = num(5, 2), day = num(8, 2);
  if (year < 1970 || month < 1 || month > 12 || day < 1) return false;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  const int last = kDays[month - 1] + (month == 2 && leap ? 1 : 0);
  return day <= last && d <= latest;
}

// The smallest valid day among the references, "" when none has one.
std::string oldestNeededDate(const std::vector<ShortChunkRef>& refs, std::string_view latest) {
  std::string oldest;
  for (const auto& r : refs) {
    std::string d = chunkDate(r.ShortID);
    if (!isHistoryDay(d, latest)) continue;
    if (oldest.empty() || d < oldest) oldest = std::move(d);
  }
  return oldest;
}

// Whether a day lies before the horizon day (never without a horizon or a
// day).
bool beforeHorizon(const std::string& date, int64_t h) {
  return h > 0 && !date.empty() && date < HorizonDay(h);
}

// The start of a day label's day, or of one of its hours, in Unix µs; 0
// when the label does not read.
int64_t startMicros(std::string_view day, std::string_view hour = "00") {
  if (day.size() != 10 || hour.size() != 2) return 0;
  int y = 0, m = 0, d = 0, h = 0;
  if (std::sscanf(std::string(day).c_str(), "%4d-%2d-%2d", &y, &m, &d) != 3) return 0;
  if (std::sscanf(std::string(hour).c_str(), "%2d", &h) != 1 || h < 0 || h > 23) return 0;
  const std::chrono::year_month_day ymd{std::chrono::year{y}, std::chrono::month{unsigned(m)},
                                        std::chrono::day{unsigned(d)}};
  if (!ymd.ok()) return 0;
  const auto at = std::chrono::sys_days{ymd} + std::chrono::hours{h};
  return std::chrono::duration_cast<std::chrono::microseconds>(at.time_since_epoch()).count();
}

constexpr const char* kDayHours[] = {"00", "01", "02", "03", "04", "05", "06", "07",
                                     "08", "09", "10", "11", "12", "13", "14", "15",
                                     "16", "17", "18", "19", "20", "21", "22", "23"};

}  // namespace

std::vector<ShortChunkRef> Reconciler::withinHorizon(const std::string& chat,
                                                     const std::vector<ShortChunkRef>& refs) {
  const int64_t h = horizonMS(chat);
  if (h < 1) return refs;
  std::vector<ShortChunkRef> kept;
  for (const auto& r : refs) {
    if (r.Stream == kHorizonExempt || ChunkDateWithinHorizon(chunkDate(r.ShortID), h)) {
      kept.push_back(r);
    }
  }
  if (kept.size() < refs.size()) {
    log::Info("реконсиляция: чанки старше границы хранения не просим",
              {{"chat", shortForLog(chat)},
               {"пропущено", refs.size() - kept.size()},
               {"граница", HorizonDay(h)}});
  }
  return kept;
}

Error Reconciler::handleCSA(const std::string& chat, const json::Value& fields) {
  auto decoded = decodeCSA(fields);
  if (!decoded.ok()) return Errorf("reconciler: разбор CSA: %w", decoded.error());
  const ChunkStateAnnounce& csa = *decoded;

  auto read = grouped(chat);
  if (!read.ok()) return read.error();
  const ChatHistory& groups = **read;
  const ChatChunkState local = groups.State();
  const int64_t localMS = groups.Latest() / 1000;

  const ChunkDiff diff = DiffChunkState(local, csa.Cs);
  const std::vector<ShortChunkRef> kept = withinHorizon(chat, diff.Differs);
  {
    // Membership chunks before the horizon are asked for, not missing:
    // the missing-history mark covers only what the horizon would hide.
    const int64_t h = horizonMS(chat);
    std::vector<ShortChunkRef> missing;
    for (const auto& r : kept) {
      if (!beforeHorizon(chunkDate(r.ShortID), h)) missing.push_back(r);
    }
    // A day after tomorrow (UTC) is no day of anyone's history yet.
    const std::string latest =
        UTCDateForMicros(ToUnixMicro(now() + std::chrono::hours(24)));
    if (std::string oldest = oldestNeededDate(missing, latest); !oldest.empty()) {
      peer_->NoteMissingHistory(chat, oldest);
    }
  }

  const bool remoteEmpty = isEmptyState(csa.Cs);
  const bool localEmpty = isEmptyState(local);
  const bool member = AcceptsNew(peer_->Participation(chat));

  const bool stateDiffers = member && compareState(chat, fields, csa);

  const bool newer = csa.Lt > localMS && !remoteEmpty;
  if (member && !remoteEmpty && kept.empty() && !newer) noteInSync(chat);

  if (member && (!kept.empty() || newer)) {
    auto* tail = dynamic_cast<engine::tailPeer*>(peer_);
    const std::string key = deviceKey(chat, csa.S, csa.D);
    const std::string print = statePairFingerprint(local, localMS, csa.Cs, csa.Lt);
    if (tail != nullptr && tail->DeferUntilDelivered(chat)) {
      log::Info("реконсиляция: история едет хвостом релея, спросим после",
                {{"chat", shortForLog(chat)}, {"peer", shortForLog(csa.S)}});
    } else if (alreadyAsked(key, print)) {
      log::Debug("реконсиляция: об этом состоянии уже спрашивали",
                 {{"chat", shortForLog(chat)}, {"peer", shortForLog(csa.S)}});
    } else {
      bool sent = false;
      if (Error err = requestMissing(chat, groups, diff.Differs, csa, &sent)) {
        log::Error("reconciler: не отправился CRQ", {{"err", err}});
      } else if (sent) {
        // Only a request that went out counts as asked: one held back by
        // the pacing budget is asked again when the same announce returns.
        rememberAsked(key, print);
        std::lock_guard lk(mu_);
        askedAgainst_[chat] = csa;
      }
    }
  }

  // Collection state that differs is answered too: the re-announce lets
  // the announcer compare and ask, as an offer it has no request open for
  // is dropped at its door.
  const bool serve = !localEmpty && (!diff.LocalOnly.empty() || csa.Lt < localMS ||
                                     remoteEmpty || !diff.Differs.empty() || stateDiffers);
  if (!serve) return {};
  if (!mayServe(chat, csa.S, fields)) {
    log::Info("реконсиляция: досылка закрыта",
              {{"chat", shortForLog(chat)}, {"peer", shortForLog(csa.S)}});
    return {};
  }
  // What an announce sets off is paced as requests are, per announcer
  // and state pair: the same announce at the same history is answered
  // again only after the cooldown step, whatever device it names.
  const std::string pairPrint = statePairFingerprint(local, localMS, csa.Cs, csa.Lt);
  if (!csa.Dd.empty()) {
    if (auto [wait, cooling] = pace(askerKey(chat, csa.S, kTypeCSA), pairPrint); cooling) {
      log::Debug("реконсиляция: тот же анонс при той же истории — досылку охлаждаем",
                 {{"chat", shortForLog(chat)}, {"peer", shortForLog(csa.S)}, {"ждать", wait}});
      return {};
    }
    auto answered = answerDrillDown(chat, groups, csa);
    if (!answered.ok()) return answered.error();
    if (*answered) return {};
  }
  if (member && remoteEmpty) {
    // An empty state is answered with a whole announce, a full log read.
    if (auto [wait, cooling] = pace(askerKey(chat, csa.S, "empty"), pairPrint); cooling) {
      log::Debug("реконсиляция: пустое состояние снова — анонс охлаждаем",
                 {{"chat", shortForLog(chat)}, {"peer", shortForLog(csa.S)}, {"ждать", wait}});
      return {};
    }
    return announce(chat);
  }
  // A local day older than all the announcer holds, which no "since" of
  // its own brings: when it lacks one, its announce is answered even if
  // this node announced to the chat just before, as it may not have seen
  // that announce.
  const std::string theirLatest = UTCDateForMicros(csa.Lt * 1000);
  auto older = [&](const ShortChunkRef& r) { return chunkDate(r.ShortID) < theirLatest; };
  const bool lacksOlder = std::any_of(diff.LocalOnly.begin(), diff.LocalOnly.end(), older) ||
                          std::any_of(diff.Differs.begin(), diff.Differs.end(), older);
  if (member && shouldReannounce(chat, csa.S, lacksOlder)) {
    if (!mayReconcile()) {
      log::Debug("реконсиляция: повторный анонс отложен — приём занят",
                 {{"chat", shortForLog(chat)}});
      return {};
    }
    return announce(chat);
  }
  return {};
}

Error Reconciler::askRest(const std::string& chat, bool repeat) {
  std::vector<missingPlan> queued;
  {
    std::lock_guard lk(mu_);
    if (auto it = plans_.find(chat); it != plans_.end()) queued = it->second.queued;
  }
  if (!queued.empty()) {
    // Planned already: asked without reading the log again. One set off by
    // an answer takes no pacing budget: only one request per answer goes.
    bool sent = false;
    return sendPlan(chat, std::move(queued), &sent, /*paced=*/repeat);
  }
  ChunkStateAnnounce csa;
  {
    std::lock_guard lk(mu_);
    auto it = askedAgainst_.find(chat);
    if (it == askedAgainst_.end()) {
      cutPending_.erase(chat);
      return {};
    }
    csa = it->second;
  }
  auto read = grouped(chat);
  if (!read.ok()) return read.error();
  const ChatHistory& groups = **read;
  const ChatChunkState local = groups.State();
  const int64_t localMS = groups.Latest() / 1000;
  const ChunkDiff diff = DiffChunkState(local, csa.Cs);
  const bool newer = csa.Lt > localMS && !isEmptyState(csa.Cs);
  if (withinHorizon(chat, diff.Differs).empty() && !newer) {
    std::lock_guard lk(mu_);
    cutPending_.erase(chat);
    return {};
  }
  const std::string key = deviceKey(chat, csa.S, csa.D);
  const std::string print = statePairFingerprint(local, localMS, csa.Cs, csa.Lt);
  if (repeat && alreadyAsked(key, print)) {
    log::Debug("реконсиляция: об этом состоянии уже спрашивали",
               {{"chat", shortForLog(chat)}, {"peer", shortForLog(csa.S)}});
    return {};
  }
  auto planned = planMissing(chat, groups, diff.Differs, csa, inFlight(chat));
  if (!planned.ok()) return planned.error();
  std::vector<missingPlan> plans = std::move(*planned);
  // What is still missing is on its way: its answer asks on.
  const missingPlan& first = plans.front();
  if (first.skipped && first.chunkIDs.empty() && first.requests.empty()) return {};
  bool sent = false;
  VOX_RETURN_IF_ERROR(sendPlan(chat, std::move(plans), &sent));
  if (sent) rememberAsked(key, print);
  return {};
}

std::set<std::string> Reconciler::inFlight(const std::string& chat) {
  const TimePoint t = now();
  std::lock_guard lk(mu_);
  auto it = plans_.find(chat);
  // An answer that has not come within the window is not coming.
  if (it == plans_.end() || t - it->second.at >= kAnswerWindow) return {};
  if (it->second.continued && it->second.received >= it->second.expected) return {};
  return it->second.parts;
}

bool Reconciler::planUnderWay(const std::string& chat) {
  const TimePoint t = now();
  std::lock_guard lk(mu_);
  auto it = plans_.find(chat);
  if (it == plans_.end() || t - it->second.at >= kAnswerWindow) return false;
  const planMark& m = it->second;
  return !m.queued.empty() || !m.continued || m.received < m.expected;
}

bool Reconciler::continuesPlan(const std::string& chat, const std::string& rid) {
  if (rid.empty()) return false;
  std::lock_guard lk(mu_);
  auto it = plans_.find(chat);
  if (it == plans_.end() || it->second.rid != rid || it->second.continued) return false;
  it->second.continued = true;
  return it->second.rest;
}

void Reconciler::countPlanFrame(const std::string& chat, const ChunkResponse& crs) {
  if (crs.Rid.empty()) return;
  int64_t n = static_cast<int64_t>(crs.Events.size());
  for (const auto& c : crs.Chunks) n += static_cast<int64_t>(c.Events.size());
  for (const auto& a : crs.Dd) n += static_cast<int64_t>(a.Events.size());
  std::lock_guard lk(mu_);
  auto it = plans_.find(chat);
  if (it == plans_.end() || it->second.rid != crs.Rid) return;
  planMark& m = it->second;
  m.received += n;
  // Only the last frame of an answer says "more": nothing else comes.
  if (crs.More) m.expected = std::min(m.expected, m.received);
}

namespace {

// One part of what an announce holds that this node lacks, in the order it
// is asked for.
struct wantedPart {
  enum kind { kListed, kHour, kHourByIDs, kChunk };
  kind k;
  std::string st, d;
  std::vector<std::string> ids;  // kListed
  std::string hour;              // kHour, kHourByIDs
  std::string chunkID;           // kChunk
  std::string name;
  int64_t n = 0;  // events, as the announce counts them
};

// The requests for a run of parts: the drill-downs of each group in the
// order the groups first come (ids, then hours as events, then hours as
// ids), then the chunk ids.
void addRequests(const std::vector<const wantedPart*>& run, std::vector<ChunkDrillDownRequest>* out,
                 std::vector<std::string>* chunkIDs) {
  struct slot {
    std::string st, d;
    std::vector<std::string> ids, small, big;
  };
  std::vector<slot> slots;
  std::map<std::string, size_t> at;
  for (const wantedPart* p : run) {
    if (p->k == wantedPart::kChunk) {
      chunkIDs->push_back(p->chunkID);
      continue;
    }
    auto [it, fresh] = at.emplace(p->st + ":" + p->d, slots.size());
    if (fresh) slots.push_back({p->st, p->d, {}, {}, {}});
    slot& s = slots[it->second];
    if (p->k == wantedPart::kListed) s.ids.insert(s.ids.end(), p->ids.begin(), p->ids.end());
    if (p->k == wantedPart::kHour) s.small.push_back(p->hour);
    if (p->k == wantedPart::kHourByIDs) s.big.push_back(p->hour);
  }
  for (auto& s : slots) {
    if (!s.ids.empty()) out->push_back({s.st, s.d, std::move(s.ids), {}, 0, ""});
    if (!s.small.empty()) out->push_back({s.st, s.d, {}, std::move(s.small), 0, ""});
    if (!s.big.empty()) {
      out->push_back({s.st, s.d, {}, std::move(s.big), 0, std::string(kModeIDs)});
    }
  }
}

}  // namespace

Result<std::vector<Reconciler::missingPlan>> Reconciler::planMissing(
    const std::string& chat, const ChatHistory& groups, const std::vector<ShortChunkRef>& differs,
    const ChunkStateAnnounce& csa, const std::set<std::string>& inFlight) {
  const int64_t h = horizonMS(chat);
  std::set<std::string> covered;
  std::vector<wantedPart> wanted;
  bool skipped = false;
  // What an open "since" request brings is not asked again: the hours and
  // days from its first millisecond on.
  int64_t covers = 0;
  if (const int64_t since = sinceAsked(chat); since > 0) covers = since * 1000 + 1000;
  auto flying = [&](const std::string& part, std::string_view day, std::string_view hour) {
    const int64_t from = covers > 0 ? startMicros(day, hour) : 0;
    if (!inFlight.contains(part) && (from == 0 || from < covers)) return false;
    skipped = true;
    return true;
  };

  if (!csa.Dd.empty()) {
    // A group whose chunk matches on both sides lacks nothing in any hour:
    // only differing groups are compared, and the local ids are gathered
    // only when one of them lists ids.
    std::set<std::string> differing;
    for (const auto& r : differs) differing.insert(r.Stream + ":" + chunkDate(r.ShortID));
    for (const auto& dd : csa.Dd) {
      if (dd.St != kHorizonExempt && beforeHorizon(dd.D, h)) continue;
      const std::string key = dd.St + ":" + dd.D;
      // A group named twice is compared once.
      if (!differing.contains(key) || covered.contains(key)) continue;
      if (dd.M == kModeIDs) {
        covered.insert(key);
        // An envelope's day and stream are its own, so the ids this node
        // holds of the announcer's group are those of its own group.
        std::unordered_set<std::string> have;
        if (auto g = groups.groups().find(key); g != groups.groups().end()) {
          if (g->second.N <= static_cast<int64_t>(kDrillDownIDLimit)) {
            have.insert(g->second.IDs.begin(), g->second.IDs.end());
          } else {
            auto events = groups.Events(key);
            if (!events.ok()) return events.error();
            for (const auto& e : *events) have.insert(e->GetID());
          }
        }
        std::vector<std::string> missing;
        for (const auto& id : dd.Data.IDs) {
          if (!have.contains(id)) missing.push_back(id);
        }
        if (missing.empty() || flying(key, "", "")) continue;
        const auto n = static_cast<int64_t>(missing.size());
        wanted.push_back({wantedPart::kListed, dd.St, dd.D, std::move(missing), "", "", key, n});
      } else if (dd.M == kModeHours) {
        covered.insert(key);
        auto hours = groups.Hours(key);
        if (!hours.ok()) return hours.error();
        const std::map<std::string, HourState>& localHours = *hours;
        // The map walks its hours in order already, oldest first.
        for (const auto& [hour, st] : dd.Data.Hrs) {
          auto l = localHours.find(hour);
          if (l != localHours.end() && l->second == st) continue;
          const std::string part = key + "/" + hour;
          if (flying(part, dd.D, hour)) continue;
          // An hour above the budget comes as ids: it costs no events here.
          // So does one this node holds in part: asked whole, it would bring
          // back every envelope of the hour for the few missing.
          const bool partly = l != localHours.end() && l->second.N > 0;
          const bool byIDs = st.N > eventBudget() || partly;
          wanted.push_back({byIDs ? wantedPart::kHourByIDs : wantedPart::kHour, dd.St, dd.D, {},
                            hour, "", part, byIDs ? 0 : st.N});
        }
      }
    }
  }

  for (const auto& r : differs) {
    const std::string date = chunkDate(r.ShortID);
    const std::string key = r.Stream + ":" + date;
    if (covered.contains(key)) continue;
    if (r.Stream != kHorizonExempt && beforeHorizon(date, h)) continue;
    if (flying(key, date, "00")) continue;
    int64_t n = 0;
    if (auto s = csa.Cs.find(r.Stream); s != csa.Cs.end()) {
      if (auto e = s->second.find(r.ShortID); e != s->second.end()) n = e->second.N;
    }
    // A day this node holds in part, not drilled down by the announce, is
    // listed by ids: asked whole, it would bring back every envelope of
    // the day for the few missing.
    if (groups.groups().contains(key)) {
      for (const char* hour : kDayHours) {
        wanted.push_back({wantedPart::kHourByIDs, r.Stream, date, {}, hour, "", key + "/" + hour, 0});
      }
      continue;
    }
    if (auto id = r.FullID(chat)) {
      wanted.push_back({wantedPart::kChunk, r.Stream, date, {}, "", std::move(*id), key, n});
    }
  }

  // One answer carries at most the event budget; asking more only gets the
  // rest cut off mid-day, and the announce that the cut answer sets off
  // brings that rest unasked while the next request asks for it again. The
  // first part of each request goes whatever its size, so that every
  // request moves on.
  std::vector<std::vector<const wantedPart*>> runs(1);
  int64_t room = eventBudget();
  bool bounded = false;
  for (const auto& p : wanted) {
    if (!runs.back().empty() && p.n > room) {
      if (runs.size() > kPlansQueued) {
        bounded = true;
        break;
      }
      runs.emplace_back();
      room = eventBudget();
    }
    runs.back().push_back(&p);
    room -= p.n;
  }
  std::vector<missingPlan> plans(runs.size());
  for (size_t i = 0; i < runs.size(); ++i) {
    missingPlan& plan = plans[i];
    addRequests(runs[i], &plan.requests, &plan.chunkIDs);
    for (const wantedPart* p : runs[i]) {
      plan.parts.insert(p->name);
      plan.events += p->n;
    }
    // Past the bound, the answer to the last request planned asks for a
    // fresh look at what is left.
    plan.rest = i + 1 < runs.size() || bounded;
  }
  plans.front().skipped = skipped;
  return plans;
}

Error Reconciler::requestMissing(const std::string& chat, const ChatHistory& groups,
                                 const std::vector<ShortChunkRef>& differs,
                                 const ChunkStateAnnounce& csa, bool* sent) {
  *sent = false;
  // Another announce of the device the last plan was made against (its
  // state shown again while the plan's answers come) does not ask again
  // for what is on its way.
  bool again = false;
  {
    std::lock_guard lk(mu_);
    auto it = askedAgainst_.find(chat);
    again = it != askedAgainst_.end() && it->second.S == csa.S && it->second.D == csa.D;
  }
  auto planned =
      planMissing(chat, groups, differs, csa, again ? inFlight(chat) : std::set<std::string>{});
  if (!planned.ok()) return planned.error();
  std::vector<missingPlan> plans = std::move(*planned);
  // All of it is on its way, or comes with the "since" request already
  // asked.
  const missingPlan& first = plans.front();
  if (first.skipped && first.chunkIDs.empty() && first.requests.empty()) return {};
  return sendPlan(chat, std::move(plans), sent);
}

Error Reconciler::sendPlan(const std::string& chat, std::vector<missingPlan> plans, bool* sent,
                           bool paced) {
  *sent = false;
  if (paced && !mayReconcile()) {
    log::Debug("реконсиляция: запрос недостающего отложен — приём занят",
               {{"chat", shortForLog(chat)}});
    return {};
  }
  missingPlan plan = std::move(plans.front());
  plans.erase(plans.begin());
  const bool rest = plan.rest;
  const TimePoint at = now();
  std::string sentRid;
  // Noted before publishing: the answer may come before the publish
  // returns.
  auto onRid = [&](const std::string& rid) {
    sentRid = rid;
    std::lock_guard lk(mu_);
    plans_[chat] =
        planMark{rid, std::move(plan.parts), plan.events, 0, rest, false, at, std::move(plans)};
    if (rest) cutPending_[chat] = true;
  };
  Error err = sendCRQWithRid(chat, std::move(plan.chunkIDs), std::move(plan.requests), 0, onRid);
  *sent = !err;
  if (err && !sentRid.empty()) {
    std::lock_guard lk(mu_);
    if (auto it = plans_.find(chat); it != plans_.end() && it->second.rid == sentRid) {
      plans_.erase(it);
    }
  }
  return err;
}

}  // namespace vox::sync
