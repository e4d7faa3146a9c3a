/*
 * Replays a chat's membership events in time order and builds one Period per stay, then answers
 * who was a member at a given time. While folding, a period is shared between the result and a map
 * of open stays, so closing it through the map updates the result too. Bound marks are kept beside
 * the periods and are gone when the fold ends.
 */
#include "engine/readmodels/periods.h"

#include <algorithm>
#include <map>

namespace vox::engine {

Periods FoldPeriods(const std::vector<storage::MembershipEvent>& events) {
  std::vector<storage::MembershipEvent> sorted = events;
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
    if (a.TS != b.TS) return a.TS < b.TS;
    return a.ID < b.ID;
  });

  Periods out;
  // Holds at most one open stay per DID: a further join updates that stay instead of opening
  // another.
  std::map<std::string, std::shared_ptr<Period>> open;
  std::map<const Period*, bool> bound;  // opened or confirmed by a bound join
  // Whether the latest end of a DID's stay was bound; a DID with no end yet reads as false, so its
  // first join always opens a stay.
  std::map<std::string, bool> closedBound;
  std::string creator;
  bool genesisSeen = false;

  auto close = [&](const std::string& did, const storage::MembershipEvent& ev,
                   const char* reason, const std::string& remover) {
    auto it = open.find(did);
    if (it == open.end()) return;
    if (bound[it->second.get()] && !ev.Bound) return;
    it->second->To = ev.TS;
    it->second->LeftReason = reason;
    it->second->RemovedBy = remover;
    open.erase(it);
    closedBound[did] = ev.Bound;
  };

  for (const auto& ev : sorted) {
    if (ev.Type == "G") {
      if (genesisSeen) continue;
      genesisSeen = true;
      if (auto it = open.find(ev.Sender); it != open.end()) it->second->InviterDID.clear();
      creator = ev.Sender;
    } else if (ev.Type == "J") {
      if (auto it = open.find(ev.Sender); it != open.end()) {
        if (!ev.Name.empty()) it->second->Name = ev.Name;
        // Only ever raised: a later unbound join does not take the binding away.
        if (ev.Bound) bound[it->second.get()] = true;
        continue;
      }
      if (closedBound[ev.Sender] && !ev.Bound) continue;
      auto p = std::make_shared<Period>();
      p->DID = ev.Sender;
      p->Name = ev.Name.empty() ? ev.Sender : ev.Name;
      p->From = ev.TS;
      if (ev.InviterDID != ev.Sender) p->InviterDID = ev.InviterDID;
      out.push_back(p);
      open[ev.Sender] = p;
      bound[p.get()] = ev.Bound;
    } else if (ev.Type == "L") {
      close(ev.Sender, ev, "left", "");
    } else if (ev.Type == "R") {
      const std::string& who = ev.Subject.empty() ? ev.Sender : ev.Subject;
      close(who, ev, "removed", ev.Sender);
    }
  }
  // Done after the replay so that every stay of the creator is marked, including those opened
  // before or after the genesis.
  if (!creator.empty()) {
    for (auto& p : out) {
      if (p->DID == creator) p->IsCreator = true;
    }
  }
  return out;
}

std::shared_ptr<Period> periodAt(const Periods& periods, const std::string& did, int64_t ts) {
  for (const auto& p : periods) {
    if (p->DID == did && p->From <= ts && (p->To == 0 || ts < p->To)) return p;
  }
  return nullptr;
}

bool WasMemberAt(const Periods& periods, const std::string& did, int64_t ts) {
  return periodAt(periods, did, ts) != nullptr;
}

}  // namespace vox::engine
