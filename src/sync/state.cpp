// Collection state on the sync frames. An announce's summary (state key to
// chunk hash) is compared with the local one: differing keys are asked for
// and the local ones the announcer lacks are offered; partitions are
// compared by id and the missing ids asked for, one answer's worth at a
// time; the records themselves are served from the node and replayed
// through its receive path. The marks kept here (listings served and
// asked for, ids still to ask) are taken under mu_ for a map access only;
// without the node's state ability every step does nothing.
#include <algorithm>
#include <set>

#include "base/log.h"
#include "crypto/crypto.h"
#include "sync/participation.h"
#include "sync/reconciler.h"
#include "sync/shorten.h"

namespace vox::sync {

namespace {

// Record ids served from one request, and asked for in one: the asker
// asks for the next ones once the answer came.
constexpr size_t kStateIDsPerAnswer = 500;
// Chunk keys listed from one request, repeats counted once; a peer lacking
// more asks again at the next comparison.
constexpr size_t kStateKeysPerAnswer = 64;
// The least time between two chunk listings for one asker in one chat. A
// peer pages through more than one answer's records by asking the same
// keys again at its next comparison, so identical requests are not
// refused for long, only kept from coming faster than comparisons do.
constexpr std::chrono::seconds kStateListingInterval{1};

// A key the summary lacks counts as a chunk with no records.
const std::string& hashOf(const std::map<std::string, std::string>& summary,
                          const std::string& key) {
  static const std::string kNone;
  auto it = summary.find(key);
  return it == summary.end() ? kNone : it->second;
}

}  // namespace

bool Reconciler::compareState(const std::string& chat, const json::Value& fields,
                              const ChunkStateAnnounce& csa) {
  auto* state = dynamic_cast<engine::StatePeer*>(peer_);
  if (state == nullptr) return false;
  const auto local = state->StateAnnounce(chat);
  if (Error err = pullState(chat, local, csa.Sst)) {
    log::Error("реконсиляция: запрос коллекций", {{"err", err}});
  }
  if (Error err = offerState(chat, local, fields, csa)) {
    log::Error("реконсиляция: предложение коллекций", {{"err", err}});
  }
  for (const auto* side : {&local, &csa.Sst}) {
    const auto& other = side == &local ? csa.Sst : local;
    for (const auto& [key, hash] : *side) {
      if (hashOf(other, key) != hash) return true;
    }
  }
  return false;
}

Error Reconciler::pullState(const std::string& chat,
                            const std::map<std::string, std::string>& local,
                            const std::map<std::string, std::string>& sst) {
  // Keys only this side holds are offered, not asked for. The map keeps
  // the keys in byte order.
  std::vector<std::string> keys;
  for (const auto& [key, hash] : sst) {
    if (hashOf(local, key) != hash) keys.push_back(key);
  }
  if (keys.empty()) return {};
  // A catch-up in flight carries on with its answers; a listing asked now
  // would only restart it. The announce after it ends compares again.
  if (stateAskDue(chat) || !statePullDue(chat, keys)) return {};
  return sendStateCRQ(chat, std::move(keys), {});
}

Error Reconciler::offerState(const std::string& chat,
                             const std::map<std::string, std::string>& local,
                             const json::Value& fields, const ChunkStateAnnounce& csa) {
  std::vector<std::string> keys;
  for (const auto& [key, hash] : local) {
    if (hashOf(csa.Sst, key) != hash) keys.push_back(key);
  }
  if (keys.empty() || !mayServe(chat, csa.S, fields)) return {};
  // Served as if the announcer had asked for them.
  ChunkRequest offer;
  offer.T = kTypeCRQ;
  offer.S = csa.S;
  offer.Sneed = std::move(keys);
  return serveState(chat, offer, /*offered=*/true);
}

Error Reconciler::serveState(const std::string& chat, const ChunkRequest& crq, bool offered) {
  auto* state = dynamic_cast<engine::StatePeer*>(peer_);
  if (state == nullptr || !TakesPart(peer_->Participation(chat))) return {};
  ChunkResponse r;
  r.T = kTypeCRS;
  r.S = peer_->DID();
  r.Rid = crq.Rid;
  std::set<std::string> keys(crq.Sneed.begin(), crq.Sneed.end());
  while (keys.size() > kStateKeysPerAnswer) keys.erase(std::prev(keys.end()));
  // Each listing reads the store: a flood of requests gets one listing per
  // interval, the same one once per repeat; the record ids it asks for are
  // still served.
  if (!keys.empty() && !stateListingDue(chat, crq.S, keys, offered)) {
    log::Debug("реконсиляция: список коллекций отложен", {{"chat", shortForLog(chat)},
                                                         {"requester", shortForLog(crq.S)}});
    keys.clear();
    if (crq.Sids.empty()) return {};
  }
  for (const auto& key : keys) {
    auto buckets = state->StatePartitions(chat, key);
    if (buckets.empty()) continue;
    auto& parts = r.Spl[key];
    for (auto& [n, ids] : buckets) {
      std::sort(ids.begin(), ids.end());
      parts[std::to_string(n)] = std::move(ids);
    }
  }
  if (!crq.Sids.empty()) {
    std::vector<std::string> ids = crq.Sids;
    if (ids.size() > kStateIDsPerAnswer) {
      ids.resize(kStateIDsPerAnswer);
      r.More = true;
    }
    for (const auto& text : state->StateEnvelopes(chat, ids)) {
      auto v = json::Parse(text, {.keep_number_text = true});
      if (!v.ok()) {
        log::Warn("реконсиляция: запись коллекции не разобрана",
                  {{"chat", shortForLog(chat)}, {"err", v.error()}});
        continue;
      }
      r.Srec.push_back(std::move(*v));
    }
  }
  // Sent even when it holds nothing: the asker then knows there is nothing.
  return peer_->Publish(chat, toMap(r), std::string(kKindCRS));
}

namespace {

// The keys of a listing as one digest: keys come from the asker and run to
// megabytes, and a mark is kept per asker.
template <class Keys>
std::string listingPrint(const Keys& keys) {
  std::string text;
  for (const auto& k : keys) {
    text += std::to_string(k.size());
    text += ':';
    text += k;
  }
  return crypto::SHA256Hex(text);
}

}  // namespace

bool Reconciler::stateListingDue(const std::string& chat, const std::string& asker,
                                 const std::set<std::string>& keys, bool offered) {
  const std::string key = askerKey(chat, asker, offered ? "sst-offer" : "sst");
  std::string print = listingPrint(keys);
  const TimePoint t = now();
  std::lock_guard lk(mu_);
  auto it = servedAt_.find(key);
  if (it != servedAt_.end()) {
    const auto since = t - it->second.at;
    if (since < kStateListingInterval) return false;
    if (it->second.print == print && since < kStateListingRepeat) return false;
  }
  servedAt_[key] = servedMark{std::move(print), t, 0, false};
  keepNewest(servedAt_, kPeerMarksKept);
  return true;
}

bool Reconciler::statePullDue(const std::string& chat, const std::vector<std::string>& keys) {
  std::string print = listingPrint(keys);
  const TimePoint t = now();
  std::lock_guard lk(mu_);
  auto it = statePulled_.find(chat);
  if (it != statePulled_.end() && it->second.print == print &&
      t - it->second.at < kStateListingRepeat) {
    return false;
  }
  statePulled_[chat] = askedMark{std::move(print), t};
  keepNewest(statePulled_, kStateAskChats);
  return true;
}

Error Reconciler::acceptState(const std::string& chat, const ChunkResponse& crs) {
  auto* state = dynamic_cast<engine::StatePeer*>(peer_);
  if (state == nullptr) return {};
  // Records come only as the answer to a request of this node's: an unasked
  // answer could carry anything a member chose, records of other chats
  // among them. The request goes to the whole chat, so any member may
  // answer its id first: only records of the batch it named count for the
  // batch, and one that serves none of it moves the asking nowhere.
  const std::set<std::string> flight = stateFlightOf(chat, crs.Rid);
  auto ofFlight = [&](const json::Value& v) {
    return v.IsObject() && flight.contains(std::string(v.GetString("id")));
  };
  stateAnswer answer = stateAnswer::empty;
  if (!crs.Srec.empty() && !stateRecordsAsked(chat, crs.Rid)) {
    if (std::any_of(crs.Srec.begin(), crs.Srec.end(), ofFlight)) answer = stateAnswer::refused;
    log::Info("реконсиляция: записи коллекций без нашего запроса не взяты",
              {{"chat", shortForLog(chat)},
               {"from", shortForLog(crs.S)},
               {"rid", crs.Rid},
               {"records", crs.Srec.size()}});
  } else if (!crs.Srec.empty()) {
    // Records of the batch go to the roads apart from the others, so that
    // only the batch's own count for it. An answer to any other request
    // of ours goes as one.
    std::vector<std::string> batch, others;
    for (const auto& v : crs.Srec) {
      auto text = json::MarshalNoHTMLEscape(v);
      if (!text.ok()) continue;
      (flight.empty() || ofFlight(v) ? batch : others).push_back(std::move(*text));
    }
    if (!others.empty()) {
      log::Debug("реконсиляция: записи вне запрошенной пачки", {{"chat", shortForLog(chat)},
                                                               {"from", shortForLog(crs.S)},
                                                               {"rid", crs.Rid},
                                                               {"records", others.size()}});
    }
    // Records the roads refused (one signed with a key its writer gave up,
    // brought long after this node learnt of it) brought nothing: such an
    // answer does not carry the asking on; the others asked may still.
    if (!batch.empty() && state->StateReceive(chat, batch) > 0) answer = stateAnswer::taken;
    if (!others.empty()) (void)state->StateReceive(chat, others);
  }
  std::vector<std::string> next;
  // A listing while a batch's answer is still due is left unread: the
  // asking goes on at the pace of the answers. Restarted by every listing
  // (an announce's offer brings one), a slow peer got the same batch asked
  // again and again and fell further behind with each.
  if (!crs.Spl.empty() && stateAskDue(chat)) {
    log::Debug("реконсиляция: список коллекций во время догонки не читан",
               {{"chat", shortForLog(chat)}});
  } else if (!crs.Spl.empty()) {
    std::set<std::string> wanted;
    for (const auto& [key, buckets] : crs.Spl) {
      std::set<std::string> local;
      for (auto& [n, ids] : state->StatePartitions(chat, key)) local.insert(ids.begin(), ids.end());
      for (const auto& [n, ids] : buckets) {
        for (const auto& id : ids) {
          if (!local.contains(id)) wanted.insert(id);
        }
      }
    }
    // A listing shows the whole picture again: it starts the asking over.
    next = startStateAsk(chat, {wanted.begin(), wanted.end()});
  } else {
    next = continueStateAsk(chat, crs.Rid, answer);
  }
  if (next.empty()) return {};
  return sendStateCRQ(chat, {}, std::move(next));
}

bool Reconciler::stateRecordsAsked(const std::string& chat, const std::string& rid) {
  if (rid.empty()) return false;
  const TimePoint t = now();
  std::lock_guard lk(mu_);
  auto it = stateRequests_.find(rid);
  return it != stateRequests_.end() && it->second.chat == chat &&
         t - it->second.at < kStateAnswerPatience;
}

std::set<std::string> Reconciler::stateFlightOf(const std::string& chat, const std::string& rid) {
  if (rid.empty()) return {};
  std::lock_guard lk(mu_);
  auto it = stateAsks_.find(chat);
  if (it == stateAsks_.end() || it->second.rid != rid) return {};
  return {it->second.flight.begin(), it->second.flight.end()};
}

bool Reconciler::stateAskDue(const std::string& chat) {
  const TimePoint t = now();
  std::lock_guard lk(mu_);
  auto it = stateAsks_.find(chat);
  return it != stateAsks_.end() && t - it->second.at < kStateAnswerPatience;
}

std::vector<std::string> Reconciler::startStateAsk(const std::string& chat,
                                                   std::vector<std::string> wanted) {
  std::lock_guard lk(mu_);
  if (wanted.empty()) {
    stateAsks_.erase(chat);
    return {};
  }
  // A listing is the lister's to fill: what lies beyond the queue waits
  // for the next one.
  if (wanted.size() > kStateIDsPerAnswer + kStateIDsQueued) {
    wanted.resize(kStateIDsPerAnswer + kStateIDsQueued);
  }
  const size_t n = std::min(wanted.size(), kStateIDsPerAnswer);
  std::vector<std::string> first(wanted.begin(), wanted.begin() + static_cast<std::ptrdiff_t>(n));
  wanted.erase(wanted.begin(), wanted.begin() + static_cast<std::ptrdiff_t>(n));
  // Kept for the last batch too: while its answer is due, nothing asks
  // for it again.
  stateAsks_[chat] = stateAskMark{std::move(wanted), "", now(), first};
  keepNewest(stateAsks_, kStateAskChats);
  return first;
}

std::vector<std::string> Reconciler::continueStateAsk(const std::string& chat,
                                                      const std::string& rid,
                                                      stateAnswer answer) {
  std::lock_guard lk(mu_);
  auto it = stateAsks_.find(chat);
  if (it == stateAsks_.end() || rid.empty() || it->second.rid != rid) return {};
  if (answer == stateAnswer::empty) return {};
  if (answer == stateAnswer::refused) {
    it->second.rid.clear();
    it->second.at = now();
    return it->second.flight;
  }
  if (it->second.ids.empty()) {
    stateAsks_.erase(it);
    return {};
  }
  auto& ids = it->second.ids;
  const size_t n = std::min(ids.size(), kStateIDsPerAnswer);
  std::vector<std::string> batch(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(n));
  ids.erase(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(n));
  // The batch in flight is the one sendStateCRQ names next.
  it->second.rid.clear();
  it->second.at = now();
  it->second.flight = batch;
  return batch;
}

Error Reconciler::sendStateCRQ(const std::string& chat, std::vector<std::string> keys,
                               std::vector<std::string> ids) {
  // No device, tag, drill-down or "since": the answer is untagged and is
  // taken inside the window of the chat's last history request.
  auto made = newRequest();
  if (!made.ok()) return made.error();
  ChunkRequest crq = std::move(*made);
  crq.Sneed = std::move(keys);
  crq.Sids = std::move(ids);
  // The answer is this node's to take: it comes untagged, so the request
  // opens the chat's answer window as a history request does. Without it a
  // catch-up longer than the window of the last history request stalled,
  // every answer dropped at the door.
  noteOpenRequest(chat);
  if (!crq.Sids.empty()) {
    std::lock_guard lk(mu_);
    if (auto it = stateAsks_.find(chat); it != stateAsks_.end()) it->second.rid = crq.Rid;
    stateRequests_[crq.Rid] = requestMark{chat, now()};
    keepNewest(stateRequests_, kStateRequestsKept);
  }
  log::Info("реконсиляция: запрос коллекций", {{"chat", shortForLog(chat)},
                                               {"rid", crq.Rid},
                                               {"chunks", crq.Sneed.size()},
                                               {"ids", crq.Sids.size()}});
  return peer_->Publish(chat, toMap(crq), std::string(kKindCRQ));
}

}  // namespace vox::sync
