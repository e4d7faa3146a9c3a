// Taking answers: refusals of this node's requests name a pause or a nothing
// mark, set once the request's answer window closes with no member having
// served it; state parts go to the collection side; events are ordered so
// that a chat's genesis and membership come before what depends on them,
// stripped of what the log already holds, ingested, counted, and followed
// up by a request for ids an answer only listed and a fresh announce when
// the answer was cut.
#include <algorithm>
#include <set>

#include "base/log.h"
#include "sync/participation.h"
#include "sync/reconciler.h"
#include "sync/shorten.h"

namespace vox::sync {

namespace {

// No responder of ours names a longer pause; a larger wait from the wire
// is cut to it rather than left to overflow the clock.
constexpr std::chrono::milliseconds kLongestPause{1200 * 1000};

constexpr std::string_view kMembershipStream = "membership";

// Genesis first, then the other membership events, then everything else.
int applyRank(const SyncRawEvent& e) {
  if (e.Et == "G") return 0;
  return ClassifyEventType(e.Et) == kMembershipStream ? 1 : 2;
}

// The "ts" an envelope's own text names; none when it does not read.
std::optional<int64_t> envelopeTime(const std::string& env) {
  auto v = json::ParseWire(env);
  if (!v.ok() || !v->IsObject()) return std::nullopt;
  int64_t ts = 0;
  json::RecordReader r(*v);
  r.Int64("ts", &ts);
  if (!r.error().ok() || ts <= 0) return std::nullopt;
  return ts;
}

std::vector<std::string> idsOf(const std::vector<SyncRawEvent>& events) {
  std::vector<std::string> ids;
  ids.reserve(events.size());
  for (const auto& e : events) ids.push_back(e.ID);
  return ids;
}

}  // namespace

std::mutex& Reconciler::chatLock(const std::string& chat) {
  std::lock_guard lk(mu_);
  auto& m = chatLocks_[chat];
  if (!m) m = std::make_unique<std::mutex>();
  return *m;
}

Error Reconciler::handleCRS(const std::string& chat, const json::Value& fields) {
  auto decoded = decodeCRS(fields);
  if (!decoded.ok()) return Errorf("reconciler: разбор CRS: %w", decoded.error());
  const ChunkResponse& crs = *decoded;

  std::set<std::string> carried;
  for (const auto& c : crs.Chunks) {
    for (const auto& e : c.Events) carried.insert(e.ID);
  }
  for (const auto& a : crs.Dd) {
    for (const auto& e : a.Events) carried.insert(e.ID);
  }
  for (const auto& e : crs.Events) carried.insert(e.ID);
  noteLostAnswer(chat, crs.Rid, crs.Why, carried);
  // Only the last frame of an answer says "more": the "since" asked is
  // kept from the first frame until a cut answer that brought new history
  // asks on (takeEvents). Any member may answer the request, so one whose
  // cut answer brought nothing leaves it to the others.
  int64_t askedSince = 0;
  if (!crs.Rid.empty()) {
    std::lock_guard lk(mu_);
    if (auto it = sinceAsked_.find(chat); it != sinceAsked_.end() && it->second.rid == crs.Rid) {
      sinceAnswering_[chat] = it->second;
      sinceAsked_.erase(it);
    }
    if (auto it = sinceAnswering_.find(chat);
        crs.More && it != sinceAnswering_.end() && it->second.rid == crs.Rid) {
      askedSince = it->second.sinceMS;
    }
  }

  if (!crs.Why.empty()) {
    // A refusal pauses or ends this node's asking of the chat: one to a
    // request this node did not send (none named, or another node's seen
    // on the relay) is any member's word, and a member could send one
    // per frame. One to ours is its sender's alone, while the request
    // reached every member: it waits for the others (settleRefusals).
    if (!historyAsked(chat, crs.Rid)) {
      log::Debug("реконсиляция: отказ не на наш запрос не слушаем", {{"chat", shortForLog(chat)},
                                                                   {"from", shortForLog(crs.S)},
                                                                   {"rid", crs.Rid},
                                                                   {"why", crs.Why}});
      return {};
    }
    log::Info("реконсиляция: отказ выдачи назван", {{"chat", shortForLog(chat)},
                                                    {"from", shortForLog(crs.S)},
                                                    {"device", crs.D},
                                                    {"rid", crs.Rid},
                                                    {"why", crs.Why},
                                                    {"ждать_мс", crs.WaitMs}});
    holdRefusal(chat, crs);
    return {};
  }
  if (!carried.empty()) noteServed(chat, crs.Rid);

  if (!crs.Spl.empty() || !crs.Srec.empty()) {
    VOX_RETURN_IF_ERROR(acceptState(chat, crs));
    if (crs.Chunks.empty() && crs.Dd.empty() && crs.Events.empty()) return {};
  } else {
    // An answer to the batch of record ids in flight that served none of
    // them is one member's: the others may still serve them, and the
    // asking ends when its time is up.
    (void)continueStateAsk(chat, crs.Rid, stateAnswer::empty);
  }

  std::lock_guard lk(chatLock(chat));
  takeEvents(chat, crs, askedSince);
  return {};
}

void Reconciler::holdRefusal(const std::string& chat, const ChunkResponse& crs) {
  std::optional<coolMark> cool;
  std::optional<engine::HistoryMark> nothing;
  if (crs.Why == kWhyCool && crs.WaitMs > 0) {
    auto mark = markForPause(chat);
    if (!mark) return;
    // The pause runs from the refusal, as its responder counts it.
    cool = coolMark{now() + std::min(std::chrono::milliseconds(crs.WaitMs), kLongestPause), *mark};
  } else if (crs.Why == kWhyNothing) {
    nothing = markForNothing(chat);
    if (!nothing) return;
  } else {
    return;
  }
  std::lock_guard lk(mu_);
  auto it = historyRequests_.find(crs.Rid);
  if (it == historyRequests_.end() || it->second.chat != chat || it->second.served) return;
  if (cool) it->second.cool = cool;
  if (nothing) it->second.nothing = nothing;
}

void Reconciler::noteServed(const std::string& chat, const std::string& rid) {
  if (rid.empty()) return;
  const TimePoint t = now();
  std::lock_guard lk(mu_);
  auto it = historyRequests_.find(rid);
  if (it == historyRequests_.end() || it->second.chat != chat) return;
  if (t - it->second.at >= kAnswerWindow) return;
  it->second.served = true;
  it->second.cool.reset();
  it->second.nothing.reset();
}

void Reconciler::takeEvents(const std::string& chat, const ChunkResponse& crs,
                            int64_t askedSince) {
  std::vector<SyncRawEvent> events;
  for (const auto& c : crs.Chunks) events.insert(events.end(), c.Events.begin(), c.Events.end());
  for (const auto& a : crs.Dd) events.insert(events.end(), a.Events.begin(), a.Events.end());
  events.insert(events.end(), crs.Events.begin(), crs.Events.end());

  // A node on its way out keeps the chat's membership journal only.
  if (!AcceptsNew(peer_->Participation(chat))) {
    const size_t before = events.size();
    std::erase_if(
        events, [](const SyncRawEvent& e) { return ClassifyEventType(e.Et) != kMembershipStream; });
    if (events.size() < before) {
      log::Info("реконсиляция: покинутый чат берёт только членство", {{"chat", shortForLog(chat)},
                                                                      {"rid", crs.Rid},
                                                                      {"было", before},
                                                                      {"взято", events.size()}});
    }
    if (events.empty()) return;
  }
  log::Info("реконсиляция: получено",
            {{"chat", shortForLog(chat)}, {"rid", crs.Rid}, {"events", events.size()}});

  std::stable_sort(events.begin(), events.end(), [](const SyncRawEvent& a, const SyncRawEvent& b) {
    const int ra = applyRank(a), rb = applyRank(b);
    return ra != rb ? ra < rb : a.TS < b.TS;
  });

  // The first frame of the answer to a request that left parts for later:
  // ask the next part before taking this one, leaving out what this answer
  // brings, so that the responder collects it while this node ingests.
  if (continuesPlan(chat, crs.Rid) && !crs.More) {
    if (Error err = askRest(chat)) log::Error("reconciler: не отправился CRQ", {{"err", err}});
  }

  knownSplit split = unknownOnly(chat, events);
  // What the log holds after the ingest: the events it knew, then those
  // that landed. The caught-up mark rises over these only, so that an
  // event that failed to land is asked for again by the next "since".
  std::vector<SyncRawEvent> held = std::move(split.known);
  const size_t knownCount = held.size();
  if (!split.fresh.empty()) {
    if (!held.empty()) {
      log::Info("реконсиляция: известное пропущено", {{"chat", shortForLog(chat)},
                                                      {"rid", crs.Rid},
                                                      {"известных", held.size()},
                                                      {"новых", split.fresh.size()}});
    }
    std::vector<SyncRawEvent> taken = landed(chat, split.fresh, ingest(chat, split.fresh));
    noteBrought(chat, taken);
    auto swept = peer_->Sweep(chat);
    if (!swept.ok()) {
      log::Error("реконсиляция: добивка", {{"chat", shortForLog(chat)}, {"err", swept.error()}});
    } else if (*swept > 0) {
      log::Info("реконсиляция: добивка применила",
                {{"chat", shortForLog(chat)}, {"events", *swept}});
    }
    held.insert(held.end(), taken.begin(), taken.end());
  } else if (!held.empty()) {
    log::Info("реконсиляция: всё известно, укладывать нечего",
              {{"chat", shortForLog(chat)}, {"rid", crs.Rid}, {"известных", held.size()}});
  }
  // An envelope the log already held came by another road (live, or an
  // answer to another request) after its tombstone was taken: that
  // tombstone closes here too, or it would be asked for until given up.
  if (!held.empty()) CloseLost(chat, idsOf(held), "ответ сверки " + crs.Rid);
  noteCaughtUp(chat, asLogged(chat, held, knownCount));
  countPlanFrame(chat, crs);

  if (Error err = requestListed(chat, crs.Dd)) {
    log::Error("реконсиляция: точечный запрос по перечню",
               {{"chat", shortForLog(chat)}, {"err", err}});
  }
  if (crs.More) {
    log::Info("реконсиляция: партнёр отдал не всё, прошу продолжение",
              {{"chat", shortForLog(chat)}, {"peer", shortForLog(crs.S)}});
    // An answer to this node's "since" that was cut asks on from where it
    // left the log, at once, before the announce and its plan, which then
    // leave out what this request brings: waiting for the chase's next
    // round left a catch-up idle for seconds per budget of events. One
    // request per answer that brought new history and moved the mark, so a
    // responder buys no more asks than it sends such answers.
    bool asksOn = false;
    if (askedSince > 0 && !split.fresh.empty()) {
      std::lock_guard lk(mu_);
      // Once: another member's cut answer taken meanwhile may have asked on.
      if (auto it = sinceAnswering_.find(chat);
          it != sinceAnswering_.end() && it->second.rid == crs.Rid) {
        sinceAnswering_.erase(it);
        asksOn = true;
      }
    }
    if (asksOn) {
      const int64_t since = sinceHeld(chat);
      if (since > askedSince) {
        if (Error err = sendCRQWithRid(chat, {}, {}, since, nullptr)) {
          log::Error("reconciler: не отправился CRQ", {{"err", err}});
        }
      }
    }
    if (Error err = announce(chat)) {
      log::Error("реконсиляция: анонс за продолжением",
                 {{"chat", shortForLog(chat)}, {"err", err}});
    }
    // Only an answer that brought something asks again at once: one that
    // brought only known events would be asked again for the same part.
    if (!split.fresh.empty()) {
      {
        std::lock_guard lk(mu_);
        cutPending_[chat] = true;
      }
      if (Error err = askRest(chat)) {
        log::Error("reconciler: не отправился CRQ", {{"err", err}});
      }
    }
  }
}

std::vector<SyncRawEvent> Reconciler::ingest(const std::string& chat,
                                             const std::vector<SyncRawEvent>& fresh) {
  if (auto* group = dynamic_cast<engine::GroupIngester*>(peer_); group != nullptr) {
    std::vector<engine::IngestItem> items;
    items.reserve(fresh.size());
    for (const auto& e : fresh) items.push_back({e.Env, e.Et});
    // All or none: a group that failed counts as not taken.
    if (Error err = group->IngestGroup(chat, items)) {
      log::Error("реконсиляция: пачка не уложилась", {{"chat", shortForLog(chat)}, {"err", err}});
      return {};
    }
    return fresh;
  }
  std::vector<SyncRawEvent> taken;
  for (const auto& e : fresh) {
    if (Error err = peer_->Ingest(chat, e.Env, e.Et)) {
      log::Error("реконсиляция: событие не уложилось", {{"id", e.ID}, {"err", err}});
      continue;
    }
    taken.push_back(e);
  }
  return taken;
}

Reconciler::knownSplit Reconciler::unknownOnly(const std::string& chat,
                                               const std::vector<SyncRawEvent>& events) {
  knownSplit out;
  auto* knowing = dynamic_cast<engine::knowingPeer*>(peer_);
  if (knowing == nullptr || events.empty()) {
    out.fresh = events;
    return out;
  }
  auto held = knowing->KnownEnvelopes(chat, idsOf(events));
  if (!held.ok()) {
    log::Warn("реконсиляция: не спросить лог о известном", {{"err", held.error()}});
    out.fresh = events;
    return out;
  }
  for (const auto& e : events) {
    auto it = held->find(e.ID);
    (it != held->end() && it->second ? out.known : out.fresh).push_back(e);
  }
  return out;
}

std::vector<SyncRawEvent> Reconciler::landed(const std::string& chat,
                                             const std::vector<SyncRawEvent>& fresh,
                                             std::vector<SyncRawEvent> taken) {
  auto* knowing = dynamic_cast<engine::knowingPeer*>(peer_);
  if (knowing == nullptr || fresh.empty()) return taken;
  // The log's word wins over the ingest's: a group that failed may have
  // logged some, and one that succeeded drops envelopes of another chat.
  auto held = knowing->KnownEnvelopes(chat, idsOf(fresh));
  if (!held.ok()) {
    log::Warn("реконсиляция: не спросить лог о известном", {{"err", held.error()}});
    return taken;
  }
  std::vector<SyncRawEvent> out;
  for (const auto& e : fresh) {
    if (auto it = held->find(e.ID); it != held->end() && it->second) out.push_back(e);
  }
  return out;
}

std::vector<SyncRawEvent> Reconciler::asLogged(const std::string& chat,
                                               const std::vector<SyncRawEvent>& held,
                                               size_t known) {
  // An answer's "ts" is the responder's word, for known envelopes and new
  // ones alike: only the time the log holds counts. An envelope just landed
  // was logged at the time its own text names.
  std::vector<SyncRawEvent> out;
  out.reserve(held.size());
  int64_t landedNewest = 0;
  for (size_t i = std::min(known, held.size()); i < held.size(); ++i) {
    auto ts = envelopeTime(held[i].Env);
    if (!ts) continue;
    SyncRawEvent e = held[i];
    e.TS = *ts;
    landedNewest = std::max(landedNewest, e.TS);
    out.push_back(std::move(e));
  }
  // A known envelope may be echoed with any time. Only when its claim would
  // raise the mark past what the landed ones and the mark already reach is
  // the log read for the time it holds.
  const int64_t reached = std::max(landedNewest, caughtUpTo(chat));
  bool verify = false;
  for (size_t i = 0; i < std::min(known, held.size()); ++i) {
    if (held[i].TS > reached) verify = true;
  }
  if (!verify) return out;
  std::map<std::string, int64_t> logged;
  for (size_t i = 0; i < std::min(known, held.size()); ++i) logged.emplace(held[i].ID, 0);
  if (auto* days = dynamic_cast<engine::dayKeptPeer*>(peer_); days != nullptr) {
    // The logged texts of those envelopes alone, each at the time it names.
    std::vector<std::string> ids;
    for (const auto& [id, ts] : logged) ids.push_back(id);
    auto texts = days->EnvelopeTexts(chat, ids);
    if (!texts.ok()) {
      log::Warn("реконсиляция: лог не прочитан — известное метку не двигает",
                {{"chat", shortForLog(chat)}, {"err", texts.error()}});
      return out;
    }
    for (const auto& [id, text] : *texts) {
      if (auto ts = envelopeTime(text); ts) logged[id] = *ts;
    }
  } else {
    auto events = peer_->Events(chat);
    if (!events.ok()) {
      log::Warn("реконсиляция: лог не прочитан — известное метку не двигает",
                {{"chat", shortForLog(chat)}, {"err", events.error()}});
      return out;
    }
    for (const auto& e : *events) {
      if (auto it = logged.find(e->GetID()); it != logged.end()) it->second = e->GetTSMicros();
    }
  }
  for (size_t i = 0; i < std::min(known, held.size()); ++i) {
    auto it = logged.find(held[i].ID);
    if (it == logged.end() || it->second <= 0) continue;
    SyncRawEvent e = held[i];
    e.TS = it->second;
    out.push_back(std::move(e));
  }
  return out;
}

void Reconciler::noteBrought(const std::string& chat, const std::vector<SyncRawEvent>& taken) {
  if (taken.empty()) return;
  std::lock_guard lk(mu_);
  brought_[chat] += static_cast<int64_t>(taken.size());
}

Error Reconciler::requestListed(const std::string& chat,
                                const std::vector<ChunkDrillDownResponse>& answers) {
  if (std::none_of(answers.begin(), answers.end(), [](const auto& a) { return !a.IDs.empty(); })) {
    return {};
  }
  std::set<std::string> have;
  if (dynamic_cast<engine::dayKeptPeer*>(peer_) != nullptr) {
    // An envelope's day is its own: the ids this node holds of a listed
    // day are those its log holds of that day, in any stream.
    auto read = grouped(chat);
    if (!read.ok()) return Errorf("reconciler: лог чата: %w", read.error());
    std::set<std::string> days;
    for (const auto& a : answers) {
      if (!a.IDs.empty()) days.insert(a.D);
    }
    for (const auto& [key, g] : (*read)->groups()) {
      auto split = splitGroupKey(key);
      if (!split || !days.contains(split->second)) continue;
      auto events = (*read)->Events(key);
      if (!events.ok()) return Errorf("reconciler: лог чата: %w", events.error());
      for (const auto& e : *events) have.insert(e->GetID());
    }
  } else {
    auto events = peer_->Events(chat);
    if (!events.ok()) return Errorf("reconciler: лог чата: %w", events.error());
    for (const auto& e : *events) have.insert(e->GetID());
  }

  // One request asks for at most what one answer carries: a list as long
  // as a responder cares to write would otherwise come back as one answer
  // cut to the budget anyway, after a read of every id named.
  const size_t budget = static_cast<size_t>(eventBudget());
  std::vector<ChunkDrillDownRequest> requests;
  size_t asked = 0;
  for (const auto& a : answers) {
    if (asked >= budget) break;
    std::set<std::string> missing;
    for (const auto& id : a.IDs) {
      if (asked + missing.size() >= budget) break;
      if (!have.contains(id)) missing.insert(id);
    }
    if (missing.empty()) continue;
    asked += missing.size();
    requests.push_back({a.St, a.D, {missing.begin(), missing.end()}, {}, 0, ""});
  }
  if (requests.empty()) return {};

  // No device, tag or "since": the answer comes untagged, inside the window
  // of the request that brought the list.
  auto made = newRequest();
  if (!made.ok()) return made.error();
  ChunkRequest crq = std::move(*made);
  crq.Dd = std::move(requests);
  log::Info("реконсиляция: прошу по перечню", {{"chat", shortForLog(chat)}, {"events", asked}});
  return peer_->Publish(chat, toMap(crq), std::string(kKindCRQ));
}

}  // namespace vox::sync
