// The download loop: the request, the beacons and their timing, the stall
// and timeout verdicts, assembly and the completion frame.
#include <algorithm>
#include <cmath>

#include "base/encoding.h"
#include "base/log.h"
#include "file/cipher.h"
#include "filesync/frames.h"
#include "filesync/transfer.h"

namespace vox::filesync {

const Error ErrPastDeadline = Error::New("filesync: срок привоза вышел");

namespace {

// t + d, held at the clock's end instead of overflowing.
TimePoint addSat(TimePoint t, Nanos d) {
  const auto room = TimePoint::max() - t;
  if (d >= room) return TimePoint::max();
  return t + std::chrono::duration_cast<TimePoint::duration>(d);
}

}  // namespace

namespace {

// How much plaintext assembly sets aside before opening: the announced
// size only up to a bound, since any member may announce gigabytes over
// chunks of a few bytes.
size_t assembleReserve(const storage::FileRecord& rec) {
  return static_cast<size_t>(std::clamp<int64_t>(rec.Size, 0, Transfer::kMaxAssembleReserve));
}

}  // namespace

Error Transfer::Fetch(const std::string& chatID, const std::string& fileID, Nanos patience,
                      const Context& caller) {
  auto rec = peer_->File(fileID);
  if (!rec) return Errorf("filesync: файл %s неизвестен", fileID);
  // The file hash is taken as the chunks arrive, so a file that holds
  // together is marked downloaded here, without reading it all again.
  std::shared_ptr<runningAssembly> assembly;
  if (!rec->EK.empty() && !rec->Downloaded && !isBroken(*rec)) {
    if (auto a = runningAssembly::New(*rec, false, 0); a.ok()) assembly = std::move(*a);
  }
  VOX_RETURN_IF_ERROR(collect(chatID, *rec, patience, caller, assembly));
  if (!assembly) return {};
  auto get = [this](const std::string& id) { return peer_->GetChunk(id); };
  // A file that does not hold together is left to the check that follows
  // a fetch, which marks and reports it.
  if (!assembly->finish(get, *rec).ok() || assembly->openedBytes() != rec->Size ||
      !assembly->sameFile(*rec)) {
    return {};
  }
  markDownloaded(*rec);
  return {};
}

Result<std::string> Transfer::Download(const std::string& chatID, const std::string& fileID,
                                       Nanos patience) {
  auto rec = peer_->File(fileID);
  if (!rec) return Errorf("filesync: файл %s неизвестен", fileID);
  std::shared_ptr<runningAssembly> assembly;
  if (!rec->EK.empty()) {
    // A key that does not read fails assembly below, with its own error.
    if (auto a = runningAssembly::New(*rec, true, assembleReserve(*rec)); a.ok()) {
      assembly = std::move(*a);
    }
  }
  VOX_RETURN_IF_ERROR(collect(chatID, *rec, patience, Context::Background(), assembly));
  auto fresh = peer_->File(fileID);
  if (!fresh) fresh = rec;
  if (assembly && assembly->sameFile(*fresh)) return completeAssembly(*fresh, *assembly);
  return assemble(*fresh);
}

Error Transfer::collect(const std::string& chatID, const storage::FileRecord& rec,
                        Nanos patience, const Context& caller,
                        std::shared_ptr<runningAssembly> assembly) {
  auto stopped = [&] { return stop_.Done() || caller.Done(); };
  auto pastDeadline = [&](size_t missing) {
    return Errorf("%w: файл %s, не хватает %d", ErrPastDeadline, rec.FileID, missing);
  };
  // Only the caller's deadline passing (not its stop, nor the transfer's)
  // is the deadline's error.
  auto stoppedErr = [&](size_t missing) {
    if (!stop_.Done() && Is(caller.Err(), kErrDeadlineExceeded)) return pastDeadline(missing);
    return ErrTransferStopped;
  };
  if (stopped()) return stoppedErr(missingChunks(rec).size());
  std::vector<std::string> missing = missingChunks(rec);
  if (missing.empty()) return {};

  const std::string& fileID = rec.FileID;
  DownloadPtr dl = openDownload(chatID, fileID, rec.Chunks);
  // A chunk that cannot be read back (one found broken and removed, say)
  // is not held, whatever the download counted.
  auto get = [this, d = dl.get()](const std::string& id) {
    auto bytes = peer_->GetChunk(id);
    if (!bytes) {
      std::lock_guard<std::mutex> g(d->mu);
      d->held.erase(id);
    }
    return bytes;
  };
  const std::set<std::string> absent(missing.begin(), missing.end());
  if (assembly) {
    for (const auto& id : rec.Chunks) {
      if (!absent.count(id)) assembly->markHeld(id);
    }
  }
  {
    std::lock_guard<std::mutex> g(dl->mu);
    dl->senderDID = rec.SenderDID;
    for (const auto& id : rec.Chunks) {
      if (!absent.count(id)) dl->held.emplace(id, 0);
    }
    dl->assembly = assembly;
  }
  struct Closer {
    Transfer* t;
    DownloadPtr dl;
    ~Closer() { t->closeDownload(dl->fileID, dl.get()); }
  } closer{this, dl};
  auto wakeLoop = [d = dl.get()] {
    std::lock_guard<std::mutex> g(d->mu);
    d->cv.notify_all();
  };
  CancelRegistration onStop = stop_.AfterCancel(wakeLoop);
  CancelRegistration onCallerStop = caller.AfterCancel(wakeLoop);

  // A top-up or a reader's wish goes out before the next chunk is opened:
  // holders run dry while the loop opens what already arrived.
  auto beaconDue = [d = dl.get()] {
    std::lock_guard<std::mutex> g(d->mu);
    return d->topUp || d->viewerWake;
  };
  steadyclock::Clock& clk = *clock_;
  // The caller's deadline on this transfer's clock: progress renews the
  // patience, never past it.
  TimePoint hardEnd = TimePoint::max();
  if (const std::optional<Context::Clock::time_point> until = caller.Deadline()) {
    const Nanos left = std::max<Nanos>(Nanos(0), *until - Context::Clock::now());
    hardEnd = addSat(clk.Now(), left);
  }
  TimePoint deadline = std::min(addSat(clk.Now(), patience), hardEnd);
  // Until then only the file's sender's own answer lets refusals stall it.
  const TimePoint senderWaitEnd = addSat(clk.Now(), kSenderClaimWait);
  size_t best = missing.size();
  sendBRQ(*dl, missing);
  {
    std::lock_guard<std::mutex> g(dl->mu);
    dl->silenceAt = addSat(clk.Now(), dl->quiet);
  }

  while (true) {
    // Opens what was stored since the last round; a chunk that could not
    // be read back is tried again at the next, and at the end.
    if (assembly) assembly->advance(get, false, beaconDue).Ignore();
    missing = missingOf(*dl, rec, false);
    TimePoint now = clk.Now();
    std::vector<std::string> respondents;
    bool flowing = false;
    bool answered = false;
    bool settled = false;
    bool senderHeard = true;
    {
      std::lock_guard<std::mutex> g(dl->mu);
      settled = missing.empty() && dl->pending.empty();
      respondents = dl->respondentList();
      flowing = dl->flowing(now);
      senderHeard = dl->senderDID.empty() || dl->heardFrom(dl->senderDID);
      // Members who never held the file answer before a slow sender: their
      // refusals say nothing of the sender's copy until it answered, or
      // the wait for it ended.
      answered = isSet(dl->lastAnswerAt) && now - dl->lastAnswerAt >= kAnswerAgeForStall &&
                 (senderHeard || now >= senderWaitEnd);
    }
    // The end and the verdicts go by what the store holds now: a chunk
    // counted held may have been found broken since.
    if (settled || now >= deadline ||
        (!flowing && answered && everyoneDeniedChunks(fileID, respondents, missing))) {
      missing = missingOf(*dl, rec, true);
    }
    {
      std::lock_guard<std::mutex> g(dl->mu);
      // A chunk's bytes can be in place before its batch is stored, and a
      // batch that fails late takes them back: the download is done only
      // once nothing it took is still arriving.
      if (missing.empty() && dl->pending.empty()) break;
      if (dl->storeErr) return dl->storeErr;
    }
    if (missing.size() < best) {
      best = missing.size();
      deadline = std::min(addSat(now, patience), hardEnd);
    }
    if (!flowing && answered && everyoneDeniedChunks(fileID, respondents, missing)) {
      std::string reason = deniedVerdictFor(rec, respondents);
      bool changed;
      {
        std::lock_guard<std::mutex> g(dl->mu);
        changed = dl->deniedVerdict != reason;
        dl->deniedVerdict = reason;
      }
      if (changed) announceState();
      return Error::Make<StalledError>(fileID, reason, static_cast<int64_t>(missing.size()));
    }
    if (now >= deadline) {
      if (deadline == hardEnd) return pastDeadline(missing.size());
      return Errorf("filesync: истёк срок ожидания кусков файла %s (не хватает %d)", fileID,
                    missing.size());
    }

    std::string reason;
    {
      std::unique_lock<std::mutex> lk(dl->mu);
      TimePoint wakeAt = dl->silenceAt;
      if (!senderHeard && now < senderWaitEnd && senderWaitEnd < wakeAt) wakeAt = senderWaitEnd;
      if (isSet(dl->rollcallAt) && dl->rollcallAt < wakeAt) wakeAt = dl->rollcallAt;
      if (isSet(dl->pendingAt) && dl->pendingAt < wakeAt) wakeAt = dl->pendingAt;
      if (dl->topUp || dl->viewerWake) wakeAt = now;
      const TimePoint until = std::min(deadline, wakeAt);
      clk.WaitUntil(lk, dl->cv, until, [&] { return stopped() || dl->wake; });
      if (stopped()) return stoppedErr(missing.size());
      // A wake goes round the loop again, unless a beacon is due: fresh
      // arrivals come every few milliseconds and would hold it back.
      if (dl->wake) {
        dl->wake = false;
        if (!dl->topUp && !dl->viewerWake) continue;
      }
      now = clk.Now();
      if (dl->viewerWake) {
        dl->viewerWake = false;
        reason = kReasonUrgent;
      } else if (now >= dl->silenceAt) {
        reason = kReasonSilence;
      } else if (dl->topUp) {
        dl->topUp = false;
        reason = kReasonWindow;
      } else if (isSet(dl->pendingAt) && now >= dl->pendingAt) {
        dl->pendingAt = TimePoint{};
        reason = dl->pendingReason;
      } else if (isSet(dl->rollcallAt) && now >= dl->rollcallAt) {
        dl->rollcallAt = TimePoint{};
        reason = kReasonRollcall;
      }
    }
    if (reason.empty()) continue;
    const bool sent = beacon(*dl, rec, reason);
    if (reason == kReasonSilence) {
      std::lock_guard<std::mutex> g(dl->mu);
      if (sent) {
        const Nanos grown(static_cast<int64_t>(static_cast<double>(dl->quiet.count()) * 1.5));
        const Nanos cap = std::max<Nanos>(dl->adaptiveQuiet(initialQuiet()), kSilenceCap);
        dl->quiet = std::min(grown, cap);
      }
      dl->silenceAt = addSat(clk.Now(), dl->quiet);
    }
  }

  complete(chatID, fileID);
  forgetAbsent(fileID);
  return {};
}

std::string Transfer::deniedVerdictFor(const storage::FileRecord& rec,
                                       const std::vector<std::string>& respondents) const {
  if (rec.SenderDID.empty()) return std::string(kStallWaitingHolder);
  const std::string prefix = rec.SenderDID + " ";
  for (const auto& r : respondents) {
    if (r == rec.SenderDID || r.starts_with(prefix)) return std::string(kStallWaitingHolder);
  }
  return std::string(kStallWaitingSender);
}

std::vector<std::string> Transfer::askWindow(const filesync::download& dl,
                                            const std::vector<std::string>& ids) const {
  if (ids.size() <= kMaxAskIDs) return ids;
  // Positions every respondent refused: asked again only when the window
  // has room left.
  std::vector<uint64_t> allRefused;
  const std::vector<std::string> respondents = dl.respondentList();
  const RefusalView refused = refusalsOf(dl.fileID, respondents);
  if (!respondents.empty() && refused.chunks && refused.bits.size() == respondents.size()) {
    allRefused = refused.bits.begin()->second;
    for (const auto& [peer, bits] : refused.bits) {
      for (size_t w = 0; w < allRefused.size(); ++w) {
        allRefused[w] &= w < bits.size() ? bits[w] : 0;
      }
    }
  }
  auto byAll = [&](const std::string& id) {
    if (allRefused.empty()) return false;
    auto pos = refused.chunks->find(id);
    return pos && *pos / 64 < allRefused.size() && ((allRefused[*pos / 64] >> (*pos % 64)) & 1u);
  };
  std::vector<std::string> out;
  out.reserve(kMaxAskIDs);
  std::vector<const std::string*> later;
  for (const auto& id : ids) {
    if (out.size() >= kMaxAskIDs) break;
    if (byAll(id)) {
      if (later.size() < kMaxAskIDs) later.push_back(&id);
    } else {
      out.push_back(id);
    }
  }
  for (const std::string* id : later) {
    if (out.size() >= kMaxAskIDs) break;
    out.push_back(*id);
  }
  return out;
}

void Transfer::sendBRQ(filesync::download& dl, const std::vector<std::string>& all) {
  std::vector<std::string> need;
  {
    std::lock_guard<std::mutex> g(dl.mu);
    need = askWindow(dl, all);
  }
  log::Info("обмен файлами: запрос кусков", {{"chat", shortID(dl.chatID)},
                                              {"file", shortID(dl.fileID)},
                                              {"need", need.size()}});
  {
    std::lock_guard<std::mutex> g(dl.mu);
    dl.seq += 1;
    dl.lastBeaconAt = clock_->Now();
    dl.firstAnswer = false;
    dl.storedSinceBeacon = 0;
  }
  json::Value frame = json::Value::MakeObject();
  frame.Set("T", kFrameRequest);
  frame.Set("S", peer_->DID());
  frame.Set("D", peer_->Device());
  frame.Set("fid", dl.fileID);
  frame.Set("need", stringArray(need));
  Error err = peer_->Publish(dl.chatID, frame, laneOf(kFrameRequest));
  if (err) {
    log::Warn("обмен файлами: запрос не отправлен", {{"file", shortID(dl.fileID)}, {"err", err}});
  }
  std::lock_guard<std::mutex> g(dl.mu);
  dl.asked = !err;
}

bool Transfer::beacon(filesync::download& dl, const storage::FileRecord& rec,
                      std::string_view reason) {
  const TimePoint now = clock_->Now();
  // Chunks may come by another way (one stored for another file, say):
  // the store is asked before a rollcall or a beacon into silence. Top-ups
  // and a reader's wishes, which set the pace, go by what the download
  // counted.
  if (reason == kReasonSilence || reason == kReasonRollcall) missingOf(dl, rec, true);
  BuiltBeacon b;
  {
    std::lock_guard<std::mutex> g(dl.mu);
    b = buildBeacon(dl, rec, reason, now);
    if (b.built) {
      dl.seq += 1;
      dl.lastBeaconAt = now;
      dl.lastKey = b.key;
      dl.firstAnswer = false;
      dl.storedSinceBeacon = 0;
    }
  }
  if (b.verdictChanged) announceState();
  if (!b.built) return false;
  Error err = peer_->Publish(dl.chatID, b.frame, laneOf(kFrameBeacon));
  if (err) {
    log::Warn("обмен файлами: маяк не отправлен", {{"file", shortID(dl.fileID)}, {"err", err}});
  }
  std::lock_guard<std::mutex> g(dl.mu);
  dl.asked = !err;
  return true;
}

namespace {

// Every holder of the roster answered the latest request or beacon. A
// beacon sent before a holder's answer came in would leave that holder out
// of the roster, and the chunks it is sending would be given out again.
bool everyHolderAnswered(const filesync::download& dl) {
  return std::none_of(dl.claims.begin(), dl.claims.end(),
                      [&](const auto& kv) { return kv.second.lastAnswered == dl.seq - 1; });
}

}  // namespace

Transfer::BuiltBeacon Transfer::buildBeacon(filesync::download& dl,
                                            const storage::FileRecord& rec,
                                            std::string_view reason, TimePoint now) {
  BuiltBeacon out;
  const Nanos cooldown = dl.beaconCooldown();
  const bool earned = reason == kReasonWindow && dl.storedSinceBeacon >= kEarnedTopUpChunks &&
                      everyHolderAnswered(dl);
  const bool senderFirst = reason == kReasonRollcall && dl.seq == 1 && dl.senderRollcall;
  if (isSet(dl.lastBeaconAt) && now - dl.lastBeaconAt < cooldown && reason != kReasonUrgent &&
      !earned && !senderFirst) {
    if (!isSet(dl.pendingAt)) {
      dl.pendingAt = dl.lastBeaconAt + cooldown;
      dl.pendingReason = std::string(reason);
    }
    return out;
  }

  std::set<std::string> liveKeys;
  std::set<std::string> liveChunks;
  for (const auto& [key, c] : dl.claims) {
    if (!dl.isLive(c, now)) continue;
    liveKeys.insert(key);
    liveChunks.insert(c.chunks.begin(), c.chunks.end());
  }
  std::set<std::string> awaited;
  if (reason == kReasonUrgent) {
    for (auto& id : AwaitedChunks()) awaited.insert(std::move(id));
  }
  std::vector<std::string> missing;
  std::vector<std::string> open;
  for (const auto& id : awaitedFirst(rec.Chunks)) {
    if (dl.held.count(id) || dl.pending.count(id)) continue;
    missing.push_back(id);
    if (!liveChunks.count(id) || awaited.count(id)) open.push_back(id);
  }
  if (missing.empty() || (open.empty() && reason != kReasonSilence)) return out;
  open = askWindow(dl, open);

  const std::vector<std::string> roster = dl.roster();
  std::string key = Sprintf("%v|%v", roster, open);
  if (reason == kReasonRollcall && key == dl.lastKey) return out;

  std::vector<std::string> need;
  json::Array to;
  if (roster.empty()) {
    need = open;
  } else {
    struct Share {
      const std::string* key;
      const claim* c;
      int64_t room;
      std::vector<std::string> given;
    };
    const int64_t bonus =
        awaited.empty() ? 0 : std::min<int64_t>(static_cast<int64_t>(awaited.size()), kHolderWindow);
    std::vector<Share> first;
    std::vector<Share> second;
    for (const auto& h : roster) {
      const claim& c = dl.claims.at(h);
      const bool live = liveKeys.count(h) > 0;
      int64_t room = kHolderWindow - (live ? static_cast<int64_t>(c.chunks.size()) : 0);
      room = std::max<int64_t>(room, 0) + bonus;
      if (room == 0) continue;
      Share s{&h, &c, room, {}};
      if (!live && !c.chunks.empty() && c.granted > 0) {
        second.push_back(std::move(s));
      } else {
        first.push_back(std::move(s));
      }
    }
    // Holders that went quiet with work outstanding take turns at the head
    // of their list, one beacon each. In key order the first of them would
    // take every reassignment, and one whose chunk data never arrives (a
    // path that loses data frames but carries claims) would hold the
    // download until the patience ran out, while another holder answered
    // every beacon with the same chunks.
    if (second.size() > 1) {
      const auto turn = static_cast<std::ptrdiff_t>(static_cast<uint64_t>(dl.seq) % second.size());
      std::rotate(second.begin(), second.begin() + turn, second.end());
    }
    if (reason == kReasonRollcall &&
        std::none_of(first.begin(), first.end(),
                     [](const Share& s) { return s.room >= kRollcallMinRoom; })) {
      return out;
    }
    const int64_t openN = static_cast<int64_t>(open.size());
    const int64_t lists = std::max<int64_t>(static_cast<int64_t>(first.size()), 1);
    const int64_t perHolder = (openN + lists - 1) / lists;
    const RefusalView refused = refusalsOf(dl.fileID, roster);
    std::set<std::string> given;
    auto give = [&](Share& s, int64_t cap) {
      for (const auto& id : open) {
        if (static_cast<int64_t>(s.given.size()) >= cap) break;
        if (given.count(id)) continue;
        if (refused.refused(*s.key, id)) continue;
        given.insert(id);
        s.given.push_back(id);
      }
    };
    for (auto& s : first) give(s, std::min(perHolder, s.room));
    for (auto& s : first) give(s, s.room);
    for (auto& s : second) give(s, s.room);
    for (auto* list : {&first, &second}) {
      for (const auto& s : *list) {
        if (s.given.empty()) continue;
        json::Value entry = json::Value::MakeObject();
        entry.Set("d", s.c->did);
        entry.Set("f", static_cast<int64_t>(need.size()));
        entry.Set("n", static_cast<int64_t>(s.given.size()));
        if (!s.c->device.empty()) entry.Set("dv", s.c->device);
        to.push_back(std::move(entry));
        need.insert(need.end(), s.given.begin(), s.given.end());
      }
    }
    for (const auto& id : open) {
      if (!given.count(id)) need.push_back(id);
    }
  }
  for (const auto& id : missing) {
    if (need.size() >= kMaxAskIDs) break;
    if (liveChunks.count(id)) need.push_back(id);
  }

  out.frame = json::Value::MakeObject();
  out.frame.Set("T", kFrameBeacon);
  out.frame.Set("S", peer_->DID());
  out.frame.Set("D", peer_->Device());
  out.frame.Set("fid", dl.fileID);
  out.frame.Set("need", stringArray(need));
  const size_t assigned = to.size();
  if (!roster.empty()) out.frame.Set("to", json::Value(std::move(to)));

  const std::string before = dl.stallReason();
  const bool overdue = !isSet(dl.lastBeaconAt) || now - dl.lastBeaconAt >= initialQuiet();
  if (!roster.empty()) {
    dl.silentBeacons = 0;
    if (dl.lastChunkAt > dl.idleChunkMark) {
      dl.idleChunkMark = dl.lastChunkAt;
      dl.idleHolderBeacons = 0;
    } else if (overdue) {
      dl.idleHolderBeacons += 1;
    }
  } else if (dl.asked && overdue) {
    dl.silentBeacons += 1;
    dl.idleHolderBeacons = 0;
  }
  out.verdictChanged = dl.stallReason() != before;

  log::Info("обмен файлами: маяк", {{"chat", shortID(dl.chatID)},
                                      {"file", shortID(dl.fileID)},
                                      {"reason", reason},
                                      {"open", open.size()},
                                      {"missing", missing.size()},
                                      {"assigned", assigned},
                                      {"roster", roster.size()},
                                      {"держатели", shortPeers(roster)}});
  out.key = std::move(key);
  out.built = true;
  return out;
}

Result<std::string> Transfer::assemble(const storage::FileRecord& rec) {
  if (rec.EK.empty()) {
    // Grown from what is read, never from the announced size, which any
    // member may set to tens of gigabytes.
    std::string joined;
    for (const auto& id : rec.Chunks) {
      auto bytes = peer_->GetChunk(id);
      if (!bytes) return Errorf("filesync: пропал кусок %s", id);
      joined += *bytes;
    }
    return joined;
  }
  auto a = runningAssembly::New(rec, true, assembleReserve(rec));
  if (!a.ok()) return a.error();
  return completeAssembly(rec, **a);
}

Result<std::string> Transfer::completeAssembly(const storage::FileRecord& rec,
                                               runningAssembly& a) {
  auto get = [this](const std::string& id) { return peer_->GetChunk(id); };
  auto plain = a.finish(get, rec);
  if (!plain.ok()) {
    // A chunk gone from the store says nothing of the file.
    if (!a.fault()) return plain.error();
    markBroken(rec.FileID);
    const Error& err = plain.error();
    return Errorf("filesync: сборка файла: %w", Join(err.text(), {err, ErrBroken}));
  }
  // The hash covers the content, not the announced size.
  if (a.openedBytes() != rec.Size) {
    markBroken(rec.FileID);
    return Errorf("filesync: сборка файла: %w: %d bytes, announced %d", ErrBroken,
                  a.openedBytes(), rec.Size);
  }
  if (!rec.Downloaded) markDownloaded(rec);
  return std::move(plain).value();
}

void Transfer::complete(const std::string& chatID, const std::string& fileID) {
  json::Value frame = json::Value::MakeObject();
  frame.Set("T", kFrameComplete);
  frame.Set("S", peer_->DID());
  frame.Set("D", peer_->Device());
  frame.Set("fid", fileID);
  if (Error err = peer_->Publish(chatID, frame, laneOf(kFrameComplete))) {
    log::Debug("обмен файлами: не сказали «хватит»", {{"file", shortID(fileID)}, {"err", err}});
  }
}

}  // namespace vox::filesync
