/*
 * Keeps, per chat, the envelopes reported lost and decides which of them the next history request
 * asks for. NoteLost adds entries, lostAsk picks a few and marks them in flight, noteAsked stores
 * the id of the request that carries them, and noteAnswer counts the answer to that request. An
 * entry leaves through CloseLost, through the peer's log in lostAsk, by folding into the floor
 * mark, or by reaching a give-up limit. Log lines are written after mu_ is released, from values
 * copied under it.
 */
#include "sync/lost.h"

#include <algorithm>
#include <optional>
#include <tuple>

#include "base/log.h"
#include "sync/limits.h"
#include "sync/shorten.h"

namespace vox::sync {

// Either limit is enough: three answers without the envelope, or twenty requests even if nobody
// answered.
bool lostLedger::givenUp(const lostEntry& e) {
  return e.asked >= kLostAnswersLimit || e.rounds >= kLostRoundsLimit;
}

void lostLedger::NoteLost(const std::string& chat, const std::vector<engine::Lost>& lost,
                          int64_t floorMicros) {
  size_t folded = 0;
  int64_t floor = floorMicros > 0 ? floorMicros : 0;
  size_t waiting = 0;
  {
    std::lock_guard lk(mu_);
    auto& held = lost_[chat];
    for (const auto& l : lost) {
      // try_emplace leaves a known id as it is, so a repeated report does not reset its counts and
      // cannot keep it waiting for ever.
      if (!l.ID.empty()) held.try_emplace(l.ID, lostEntry{l.TS, 0, 0, false});
    }
    if (held.size() > kLostKept) {
      // Oldest first, with the id breaking ties. With 258 held, the entries at 256 and 257 are
      // erased and the floor drops to the time of entry 256, unless floorMicros was already lower.
      std::vector<std::pair<int64_t, std::string>> order;
      order.reserve(held.size());
      for (const auto& [id, e] : held) order.emplace_back(e.ts, id);
      std::sort(order.begin(), order.end());
      for (size_t i = kLostKept; i < order.size(); ++i) {
        const int64_t ts = order[i].first;
        if (floor == 0 || ts < floor) floor = ts;
        held.erase(order[i].second);
        ++folded;
      }
    }
    if (floor > 0) {
      auto it = floor_.find(chat);
      // The lower of the old and new floor wins, so neither range is lost. Either way the counts
      // start again and inFlight is cleared, so an answer to an earlier request cannot remove the
      // renewed mark.
      if (it != floor_.end() && it->second.ts <= floor) {
        it->second = lostEntry{it->second.ts, 0, 0, false};
      } else {
        floor_[chat] = lostEntry{floor, 0, 0, false};
      }
    }
    waiting = held.size();
    // lost_[chat] above may have made an empty map; waiting() goes by the key alone and would
    // report a tombstone that is not there.
    if (held.empty()) lost_.erase(chat);
  }
  if (folded > 0) {
    log::Warn("надгробия свёрнуты в отметку",
              {{"chat", shortForLog(chat)}, {"свёрнуто", folded}, {"с", floor}});
  }
  log::Info("надгробия приняты", {{"chat", shortForLog(chat)},
                                  {"конвертов", lost.size()},
                                  {"ждут", waiting},
                                  {"свёрнуто_с", floor}});
}

void lostLedger::CloseLost(const std::string& chat, const std::vector<std::string>& ids,
                           const std::string& road) {
  size_t closed = 0;
  size_t left = 0;
  {
    std::lock_guard lk(mu_);
    auto it = lost_.find(chat);
    if (it == lost_.end()) return;
    for (const auto& id : ids) closed += it->second.erase(id);
    left = it->second.size();
    if (left == 0) lost_.erase(it);
  }
  if (closed > 0) {
    log::Info("надгробия закрыты: конверт лёг в журнал",
              {{"chat", shortForLog(chat)}, {"закрыто", closed}, {"дорога", road}, {"ждут", left}});
  }
}

bool lostLedger::waiting(const std::string& chat) {
  std::lock_guard lk(mu_);
  return lost_.contains(chat) || floor_.contains(chat);
}

// Works in three steps: copy the ids and settle the floor under the lock, ask the peer without it,
// then lock again to choose. Ids may come or go between the steps, so the chat is looked up afresh
// each time.
lostLedger::ask lostLedger::lostAsk(const std::string& chat, engine::knowingPeer* known) {
  std::vector<std::string> ids;
  int64_t floorTime = 0;
  struct droppedFloor {
    int64_t ts;
    int rounds;
  };
  std::optional<droppedFloor> dropped;
  {
    std::lock_guard lk(mu_);
    if (auto it = lost_.find(chat); it != lost_.end()) {
      for (const auto& [id, e] : it->second) ids.push_back(id);
    }
    if (auto it = floor_.find(chat); it != floor_.end()) {
      // Tested before the round is counted, so a floor goes out up to twenty times and is dropped
      // by the call after that.
      if (givenUp(it->second)) {
        dropped = droppedFloor{it->second.ts, it->second.rounds};
        floor_.erase(it);
      } else {
        ++it->second.rounds;
        it->second.inFlight = true;
        floorTime = it->second.ts;
      }
    }
  }
  if (dropped) {
    log::Warn("отметка свёрнутого снята: ответа нет",
              {{"chat", shortForLog(chat)}, {"с", dropped->ts}, {"просьб", dropped->rounds}});
  }

  if (known != nullptr && !ids.empty()) {
    auto held = known->KnownEnvelopes(chat, ids);
    if (held.ok() && !held->empty()) {
      size_t closed = 0;
      {
        std::lock_guard lk(mu_);
        if (auto it = lost_.find(chat); it != lost_.end()) {
          for (const auto& [id, yes] : *held) {
            if (yes) closed += it->second.erase(id);
          }
          if (it->second.empty()) lost_.erase(it);
        }
      }
      if (closed > 0) {
        log::Info("надгробия закрыты: конверты на месте",
                  {{"chat", shortForLog(chat)}, {"закрыто", closed}});
      }
    }
  }

  std::vector<droppedEntry> gone;
  std::map<std::string, std::vector<std::string>> byDay;
  {
    std::lock_guard lk(mu_);
    if (auto it = lost_.find(chat); it != lost_.end()) {
      auto& held = it->second;
      // The pointers stay good while other entries are erased, because std::map nodes do not move.
      std::vector<std::pair<std::string, lostEntry*>> candidates;
      for (auto e = held.begin(); e != held.end();) {
        if (givenUp(e->second)) {
          gone.push_back({e->first, e->second.asked, e->second.rounds});
          e = held.erase(e);
        } else {
          candidates.emplace_back(e->first, &e->second);
          ++e;
        }
      }
      // Least asked first, then oldest, so that the entries take turns. With six new ones, the
      // first request takes the four oldest; the next takes the other two and the two oldest of
      // the first four.
      std::sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) {
        return std::tie(a.second->rounds, a.second->ts, a.first) <
               std::tie(b.second->rounds, b.second->ts, b.first);
      });
      if (candidates.size() > kLostAskedPerRequest) candidates.resize(kLostAskedPerRequest);
      for (auto& [id, e] : candidates) {
        ++e->rounds;
        e->inFlight = true;
        byDay[UTCDateForMicros(e->ts)].push_back(id);
      }
      if (held.empty()) lost_.erase(it);
    }
  }
  logGivenUp(chat, gone);

  ask out;
  for (auto& [day, dayIDs] : byDay) {
    std::sort(dayIDs.begin(), dayIDs.end());
    // A relay does not say which stream a lost envelope was of.
    for (auto stream : kSyncedStreams) {
      ChunkDrillDownRequest r;
      r.St = std::string(stream);
      r.D = day;
      r.IDs = dayIDs;
      out.requests.push_back(std::move(r));
    }
  }
  // Microseconds become milliseconds, but never 0, which would mean no floor: 500 µs gives 1, not
  // 0.
  if (floorTime > 0) out.floorMS = std::max<int64_t>(floorTime / 1000, 1);
  return out;
}

void lostLedger::noteAsked(const std::string& chat, const std::string& rid) {
  std::lock_guard lk(mu_);
  rid_[chat] = rid;
}

// Matches the answer to the last noted request by rid and ignores others. A "cool" answer returns
// before the rid is touched, so a later real answer to the same request still counts.
void lostLedger::noteAnswer(const std::string& chat, const std::string& rid,
                            const std::string& why, const std::set<std::string>& carried) {
  if (rid.empty() || why == kWhyCool) return;
  std::vector<droppedEntry> gone;
  {
    std::lock_guard lk(mu_);
    auto r = rid_.find(chat);
    if (r == rid_.end() || r->second != rid) return;
    // Forgetting the rid makes further frames of the same answer fail the match, so one answer
    // adds one to asked.
    rid_.erase(r);
    if (auto it = lost_.find(chat); it != lost_.end()) {
      auto& held = it->second;
      for (auto e = held.begin(); e != held.end();) {
        // Entries added or passed over since the request went out were not asked for, so this
        // answer says nothing about them.
        if (!e->second.inFlight) {
          ++e;
          continue;
        }
        ++e->second.asked;
        e->second.inFlight = false;
        // With asked at 2, this answer makes it 3 and the entry goes. If carried names it, it
        // stays for CloseLost to remove.
        if (givenUp(e->second) && !carried.contains(e->first)) {
          gone.push_back({e->first, e->second.asked, e->second.rounds});
          e = held.erase(e);
        } else {
          ++e;
        }
      }
      if (held.empty()) lost_.erase(it);
    }
    // One answer is enough for the floor, but a mark renewed after the request went out is not in
    // flight and stays.
    if (auto it = floor_.find(chat); it != floor_.end() && it->second.inFlight) floor_.erase(it);
  }
  logGivenUp(chat, gone);
}

void lostLedger::logGivenUp(const std::string& chat, const std::vector<droppedEntry>& gone) {
  for (const auto& g : gone) {
    log::Warn("надгробие снято: конверт не вернулся", {{"chat", shortForLog(chat)},
                                                       {"id", g.id},
                                                       {"отвечено", g.asked},
                                                       {"просьб", g.rounds}});
  }
}

std::vector<std::string> lostLedger::TEST_ids(const std::string& chat) {
  std::lock_guard lk(mu_);
  std::vector<std::string> ids;
  if (auto it = lost_.find(chat); it != lost_.end()) {
    for (const auto& [id, e] : it->second) ids.push_back(id);
  }
  return ids;
}

int64_t lostLedger::TEST_floor(const std::string& chat) {
  std::lock_guard lk(mu_);
  auto it = floor_.find(chat);
  return it == floor_.end() ? 0 : it->second.ts;
}

}  // namespace vox::sync
