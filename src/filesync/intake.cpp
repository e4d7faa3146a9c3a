// What holders send a requester: claims ("BSC"), chunk data ("BRS") and
// refusals ("BRN"), and the bookkeeping of arriving chunks. Frames come
// from any member of the chat: only ids of the file's chunk list (or
// chunks a reader awaits) are taken from them.
#include <algorithm>

#include "base/encoding.h"
#include "base/log.h"
#include "file/cipher.h"
#include "filesync/frames.h"
#include "filesync/transfer.h"

namespace vox::filesync {

namespace {

std::string peerKey(const std::string& did, const std::string& device) {
  return device.empty() ? did : did + " " + device;
}

}  // namespace

PositionsPtr Transfer::chunksOfFile(const std::string& fileID,
                                   const filesync::download* dl) const {
  if (dl != nullptr && dl->fileChunks) return dl->fileChunks;
  auto rec = peer_->File(fileID);
  if (!rec) return dl != nullptr ? nullptr : std::make_shared<const ChunkPositions>(
                                                 std::vector<std::string>{});
  return std::make_shared<const ChunkPositions>(std::move(rec->Chunks));
}

// ---- Claims ---------------------------------------------------------------

Error Transfer::handleBSC(const std::string& chatID, const json::Value& frame) {
  const std::string fileID = str(frame.Get("fid"));
  const std::string did = str(frame.Get("S"));
  if (fileID.empty() || did.empty()) return {};
  if (isOwnFrame(frame, peer_->DID(), peer_->Device())) return {};
  const std::string device = str(frame.Get("D"));
  const std::vector<std::string> claimed = strList(frame.Get("claim"));
  const std::string peer = peerOf(frame);

  DownloadPtr dl = download(fileID);
  noteHeard(fileID, peer, did, dl != nullptr);
  voidStaleDenial(fileID, peer, dl.get());
  forgetAbsentFor(fileID, peer, claimed);
  if (!dl) return {};

  std::vector<std::string> ours;
  for (const auto& id : claimed) {
    if (dl->ofFile(id)) ours.push_back(id);
  }
  const auto held = hasChunks(ours);

  std::lock_guard<std::mutex> g(dl->mu);
  const TimePoint now = clock_->Now();
  // Claims go to the whole chat: one that answered another device's request
  // can come before this download's own request went out. Measured from
  // that unset time it would be a round trip as long as the clock's age,
  // and the cooldown twice that would hold back every beacon but an urgent
  // one until the patience ran out.
  if (!dl->firstAnswer && isSet(dl->lastBeaconAt)) {
    dl->firstAnswer = true;
    dl->rtt = smooth(dl->rtt, now - dl->lastBeaconAt);
  }
  auto it = dl->claims.find(peer);
  if (it == dl->claims.end()) {
    dl->admit(peer);
    claim fresh;
    fresh.did = did;
    fresh.device = device;
    fresh.grantedAt = now;
    it = dl->claims.emplace(peer, std::move(fresh)).first;
    log::Debug("обмен файлами: отклик держателя",
               {{"chat", shortID(chatID)}, {"file", shortID(fileID)}, {"держатель", did},
                {"устройство", device}, {"заявлено", ours.size()}});
  } else if (ours.empty() && it->second.chunks.empty()) {
    log::Debug("обмен файлами: держатель откликается впустую",
               {{"chat", shortID(chatID)}, {"file", shortID(fileID)}, {"держатель", did},
                {"устройство", device}});
  }
  dl->respond(peer, now);
  claim& c = it->second;

  std::set<std::string> taken;
  for (const auto& [key, other] : dl->claims) {
    if (key == peer || !dl->isLive(other, now)) continue;
    taken.insert(other.chunks.begin(), other.chunks.end());
  }
  const size_t oldSize = c.chunks.size();
  std::set<std::string> next;
  for (const auto& id : c.chunks) {
    if (dl->pending.count(id)) next.insert(id);
  }
  for (const auto& id : ours) {
    auto h = held.find(id);
    if ((h != held.end() && h->second) || taken.count(id)) continue;
    next.insert(id);
  }
  c.chunks = std::move(next);
  if (c.chunks.size() > oldSize) {
    c.granted = static_cast<int64_t>(c.chunks.size());
    c.grantedAt = now;
    c.topUpAsked = false;
  }
  dl->checkWindow(c);
  // A top-up held back only for this answer goes now.
  if (dl->storedSinceBeacon >= kEarnedTopUpChunks && isSet(dl->pendingAt) &&
      dl->pendingReason == kReasonWindow) {
    dl->topUp = true;
  }
  dl->rollcallAt = now + kRollcallDelay;
  // The file's sender holds all of it: its answer to the request starts the
  // transfer at once rather than after the wait that gathers holders, who
  // get their shares at the rollcall their own answers call.
  if (dl->seq == 1 && !dl->senderDID.empty() && did == dl->senderDID) {
    dl->rollcallAt = now;
    dl->senderRollcall = true;
  }
  dl->signal();
  return {};
}

// ---- Chunk data -----------------------------------------------------------

Error Transfer::handleBRS(const std::string& chatID, const json::Value& frame,
                          std::string_view data, bool more) {
  takeArrived(chatID, frame, data);
  if (storeTask()) {
    std::unique_lock<std::mutex> lk(arrivedMu_);
    storeCv_.notify_all();
    // The disk sets the pace: the lane waits for room rather than hold
    // more than the bound of chunks in memory, waiting or being stored.
    storeCv_.wait(lk, [&] {
      return arrivedBytes_ + storingBytes_ < kMaxStoreQueueBytes || stop_.Done();
    });
    return {};
  }
  if (more) {
    std::lock_guard<std::mutex> g(arrivedMu_);
    if (arrivedBytes_ < kStoreBatchBytes && arrived_.size() < kStoreBatchChunks) return {};
  }
  return storeArrived();
}

void Transfer::takeArrived(const std::string& chatID, const json::Value& frame,
                           std::string_view data) {
  const std::string fileID = str(frame.Get("fid"));
  if (fileID.empty()) return;
  const std::string did = str(frame.Get("S"));
  const std::string device = str(frame.Get("D"));

  // The base64 texts are read where they lie in the frame: a chunk's is
  // megabytes.
  struct incoming {
    std::string hash;
    std::string_view encoded;
  };
  std::vector<incoming> in;
  for (const auto& e : list(frame.Get("bchunks"))) {
    if (!e.IsObject()) continue;
    std::string h = str(e.Get("h"));
    const json::Value& d = e.Get("d");
    if (h.empty() || !d.IsString() || d.str().empty()) continue;
    in.push_back({std::move(h), d.str()});
  }
  const std::string bh = str(frame.Get("bh"));
  if (!bh.empty() && !data.empty()) in.push_back({bh, data});
  if (in.empty()) return;

  std::vector<std::string> ids;
  ids.reserve(in.size());
  for (const auto& c : in) ids.push_back(c.hash);
  DownloadPtr dl = download(fileID);
  if (!dl && !anyAwaited(ids)) {
    log::Info("обмен файлами: кусок не нашей закачки отброшен",
              {{"chat", shortID(chatID)}, {"file", shortID(fileID)}, {"from", shortID(did)},
               {"кусков", in.size()}});
    return;
  }
  // Only chunks of this file, or chunks a reader waits for, are stored: the
  // store checks nothing but the hash, so any member could otherwise fill
  // the disks of downloading devices with data of its choice.
  const auto ofFile = chunksOfFile(fileID, dl.get());
  std::vector<incoming> taken;
  taken.reserve(in.size());
  for (auto& c : in) {
    if ((!ofFile || ofFile->at.count(c.hash)) || anyAwaited({c.hash})) {
      taken.push_back(std::move(c));
    } else {
      log::Debug("обмен файлами: чужой кусок пропущен",
                 {{"file", shortID(fileID)}, {"hash", shortID(c.hash)}, {"from", shortID(did)}});
    }
  }
  if (taken.empty()) return;

  // Only a chunk whose bytes hash to its id is an answer: garbage under
  // real ids must neither keep a download "flowing" nor clear its verdict,
  // nor cancel the sender's refusals.
  struct verified {
    std::string hash;
    std::string bytes;
  };
  std::vector<verified> good;
  good.reserve(taken.size());
  for (auto& c : taken) {
    auto bytes = Base64StdDecode(c.encoded);
    if (!bytes.ok()) {
      log::Warn("обмен файлами: кусок не декодирован",
                {{"hash", shortID(c.hash)}, {"err", bytes.error()}});
      continue;
    }
    if (file::HashEncrypted(*bytes) != c.hash) {
      log::Warn("обмен файлами: кусок не сошёлся с хешем", {{"hash", shortID(c.hash)}});
      continue;
    }
    good.push_back({std::move(c.hash), std::move(*bytes)});
  }
  if (good.empty()) return;
  ids.clear();
  for (const auto& c : good) ids.push_back(c.hash);

  if (!did.empty()) {
    const std::string peer = peerOf(frame);
    noteHeard(fileID, peer, did, dl != nullptr);
    voidStaleDenial(fileID, peer, dl.get());
    forgetAbsentFor(fileID, peer, ids);
  }
  noteArrival(fileID, did, device, ids);

  std::lock_guard<std::mutex> g(arrivedMu_);
  for (auto& c : good) {
    arrivedBytes_ += static_cast<int64_t>(c.bytes.size());
    // Hashed to its id above: the store need not hash it again.
    arrived_.push_back({fileID, {std::move(c.hash), std::move(c.bytes), true}});
  }
}

// The chunks of a batch count as stored only once the batch is on disk:
// until then they are arriving, so no download finishes, no reader opens
// them and no holder is told enough on their account.
Error Transfer::storeArrived() {
  std::vector<arrivedChunk> batch;
  {
    std::lock_guard<std::mutex> g(arrivedMu_);
    takeStorable(batch);
    storeCv_.notify_all();
  }
  if (batch.empty()) return {};
  // The batch's ids are free for other batches once it ends, whichever way.
  struct unmark {
    Transfer* t;
    std::vector<std::string> ids;
    int64_t bytes = 0;
    ~unmark() {
      std::lock_guard<std::mutex> g(t->arrivedMu_);
      for (const auto& id : ids) {
        if (auto it = t->storing_.find(id); it != t->storing_.end()) t->storing_.erase(it);
      }
      t->storingBytes_ -= bytes;
      t->storeCv_.notify_all();
    }
  } done{this, {}};
  done.ids.reserve(batch.size());
  for (const auto& a : batch) {
    done.ids.push_back(a.chunk.ID);
    done.bytes += static_cast<int64_t>(a.chunk.Data.size());
  }
  std::vector<storage::BlobChunk> chunks;
  chunks.reserve(batch.size());
  for (auto& a : batch) chunks.push_back(std::move(a.chunk));
  size_t stored = 0;
  Error err = peer_->SaveChunks(chunks, stored);
  if (stored > 0) wakeChunkWaiters();
  // The stored bytes go on to the download that opens its file as it
  // arrives, before it hears they are stored.
  std::map<std::string, std::shared_ptr<runningAssembly>> opening;
  std::vector<std::pair<runningAssembly*, std::string>> rooms;
  for (size_t i = 0; i < stored; ++i) {
    auto [it, fresh] = opening.try_emplace(batch[i].fileID);
    if (fresh) {
      if (DownloadPtr dl = download(batch[i].fileID)) {
        std::lock_guard<std::mutex> g(dl->mu);
        it->second = dl->assembly;
      }
    }
    if (it->second) {
      it->second->offer(chunks[i].ID, std::move(chunks[i].Data));
      rooms.emplace_back(it->second.get(), chunks[i].ID);
    }
  }
  // Per file, in the order the files came.
  std::vector<std::string> files;
  std::map<std::string, std::pair<std::vector<std::string>, std::vector<std::string>>> outcome;
  for (size_t i = 0; i < batch.size(); ++i) {
    auto [it, fresh] = outcome.try_emplace(batch[i].fileID);
    if (fresh) files.push_back(batch[i].fileID);
    (i < stored ? it->second.first : it->second.second).push_back(std::move(chunks[i].ID));
  }
  for (const std::string& fileID : files) {
    auto& [held, rejected] = outcome[fileID];
    noteStored(fileID, held);
    noteRejected(fileID, rejected);
    if (err && !rejected.empty() && isNoSpace(err)) noteNoSpace(fileID, err);
    if (!err) hintTailIndexOnHead(fileID);
  }
  // Only once the chunks count stored: the window waits for that, the
  // assembly's room does not.
  for (auto& [a, id] : rooms) a->prefault(id);
  if (err) return Errorf("filesync: сохранение куска: %w", err);
  return {};
}

void Transfer::takeStorable(std::vector<arrivedChunk>& batch) {
  std::vector<arrivedChunk> held;
  int64_t heldBytes = 0;
  for (auto& a : arrived_) {
    if (storing_.count(a.chunk.ID) > 0) {
      heldBytes += static_cast<int64_t>(a.chunk.Data.size());
      held.push_back(std::move(a));
    } else {
      batch.push_back(std::move(a));
    }
  }
  for (const auto& a : batch) {
    storing_.insert(a.chunk.ID);
    storingBytes_ += static_cast<int64_t>(a.chunk.Data.size());
  }
  arrived_ = std::move(held);
  arrivedBytes_ = heldBytes;
}

bool Transfer::anyStorable() const {
  return std::any_of(arrived_.begin(), arrived_.end(),
                     [&](const arrivedChunk& a) { return storing_.count(a.chunk.ID) == 0; });
}

bool Transfer::storeTask() {
  if (!opts_.storeTask || !opts_.startTask) return false;
  std::call_once(storeStart_, [this] {
    // A closing owner starts nothing: the lane stores as before.
    for (size_t i = 0; i < kStoreTasks; ++i) {
      if (opts_.startTask([this] { runStores(); })) storeTask_ = true;
    }
  });
  return storeTask_;
}

void Transfer::runStores() {
  CancelRegistration onStop = stop_.AfterCancel([this] {
    std::lock_guard<std::mutex> g(arrivedMu_);
    storeCv_.notify_all();
  });
  while (true) {
    {
      std::unique_lock<std::mutex> lk(arrivedMu_);
      storeCv_.wait(lk, [&] { return anyStorable() || stop_.Done(); });
      // What waits at the stop goes unstored: its downloads are ending.
      if (stop_.Done()) return;
    }
    Error err = storeArrived();
    if (err) log::Error("обмен файлами: куски не сохранены", {{"err", err}});
  }
}

Error Transfer::drainStores() {
  if (!storeTask_) return storeArrived();
  std::unique_lock<std::mutex> lk(arrivedMu_);
  storeCv_.wait(lk, [&] { return (arrived_.empty() && storing_.empty()) || stop_.Done(); });
  return {};
}

int64_t Transfer::TEST_WaitingToStore() {
  std::lock_guard<std::mutex> g(arrivedMu_);
  return arrivedBytes_;
}

int64_t Transfer::TEST_HeldForStore() {
  std::lock_guard<std::mutex> g(arrivedMu_);
  return arrivedBytes_ + storingBytes_;
}

void Transfer::noteArrival(const std::string& fileID, const std::string& did,
                           const std::string& device, const std::vector<std::string>& chunkIDs) {
  DownloadPtr dl = download(fileID);
  if (!dl) return;
  {
    std::lock_guard<std::mutex> g(dl->mu);
    const TimePoint now = clock_->Now();
    std::vector<std::string> fresh;
    // What the download counted held, not the store: asking it would cost
    // the lane a query per frame.
    for (const auto& id : chunkIDs) {
      if (dl->pending.count(id) || dl->held.count(id)) continue;
      dl->pending.insert(id);
      fresh.push_back(id);
    }
    if (fresh.empty()) return;
    if (isSet(dl->lastChunkAt) && dl->flowExpected) {
      dl->avgInterval = smooth(dl->avgInterval, now - dl->lastChunkAt);
    }
    dl->lastChunkAt = now;
    dl->quiet = dl->adaptiveQuiet(initialQuiet());
    dl->silenceAt = now + dl->quiet;

    const std::string peer = peerKey(did, device);
    dl->respond(peer, now);
    auto it = dl->claims.find(peer);
    if (it != dl->claims.end()) {
      claim& c = it->second;
      if (isSet(c.lastChunkAt) && c.midStream) c.avgInterval = smooth(c.avgInterval, now - c.lastChunkAt);
      c.lastChunkAt = now;
      c.midStream = std::any_of(c.chunks.begin(), c.chunks.end(),
                                [&](const std::string& id) { return !dl->pending.count(id); });
    }
    bool expected = dl->claims.empty();
    for (const auto& [key, c] : dl->claims) {
      if (expected) break;
      if (!dl->isLive(c, now)) continue;
      expected = std::any_of(c.chunks.begin(), c.chunks.end(),
                             [&](const std::string& id) { return !dl->pending.count(id); });
    }
    dl->flowExpected = expected;
    dl->signal();
  }
  // Chunks move again: the last attempt's verdict no longer holds.
  forgetStall(fileID);
}

void Transfer::noteStored(const std::string& fileID, const std::vector<std::string>& chunkIDs) {
  if (anyAwaited(chunkIDs)) restoreWait(fileID);
  DownloadPtr dl = download(fileID);
  if (!dl) return;
  std::lock_guard<std::mutex> g(dl->mu);
  for (const auto& id : chunkIDs) {
    if (dl->ofFile(id)) dl->held[id] = ++dl->storeds;
    if (dl->pending.erase(id) > 0) ++dl->storedSinceBeacon;
    for (auto& [key, c] : dl->claims) {
      if (c.chunks.erase(id) > 0) dl->checkWindow(c);
    }
  }
  dl->signal();
}

void Transfer::noteRejected(const std::string& fileID, const std::vector<std::string>& chunkIDs) {
  if (chunkIDs.empty()) return;
  DownloadPtr dl = download(fileID);
  if (!dl) return;
  std::lock_guard<std::mutex> g(dl->mu);
  for (const auto& id : chunkIDs) dl->pending.erase(id);
  dl->signal();
}

void Transfer::noteNoSpace(const std::string& fileID, const Error& err) {
  DownloadPtr dl = download(fileID);
  if (!dl) return;
  std::lock_guard<std::mutex> g(dl->mu);
  if (!dl->storeErr) dl->storeErr = Errorf("%w: %v", ErrNoSpace, err);
  dl->signal();
}

// ---- Refusals -------------------------------------------------------------

Error Transfer::handleBRN(const std::string&, const json::Value& frame) {
  const std::string fileID = str(frame.Get("fid"));
  const std::vector<std::string> listed = strList(frame.Get("absent"));
  const std::string did = str(frame.Get("S"));
  if (fileID.empty() || listed.empty() || did.empty()) return {};
  if (isOwnFrame(frame, peer_->DID(), peer_->Device())) return {};
  const std::string peer = peerOf(frame);
  DownloadPtr dl = download(fileID);
  if (!dl) {
    // Most refusals name files this device neither fetches nor heard of:
    // drop them before reading any record.
    std::lock_guard<std::mutex> g(absentMu_);
    if (!refusals_.count(fileID)) return {};
  }
  const PositionsPtr chunks = chunksOfFile(fileID, dl.get());
  std::vector<uint32_t> positions;
  std::vector<std::string> refused;
  for (const auto& id : listed) {
    if (auto pos = chunks ? chunks->find(id) : std::nullopt) {
      positions.push_back(*pos);
      refused.push_back(id);
    }
  }
  if (refused.empty()) return {};

  {
    std::lock_guard<std::mutex> g(absentMu_);
    refusalBook* book = bookFor(fileID, chunks, dl != nullptr);
    if (book == nullptr) return {};
    admitRefusingPeer(fileID, *book, peer);
    book->heard[peer] = did;
    if (dl) {
      auto old = book->denialAt.find(peer);
      if (old != book->denialAt.end() && old->second < dl->attempt) {
        book->denialAt.erase(old);
        dropRefusals(*book, peer);
      }
    }
    book->denialAt[peer] = dl ? dl->attempt : 0;
    // The book keeps the positions it was made over: a record announced
    // again under another list does not move them.
    std::vector<uint64_t>& bits = refusedBitsOf(fileID, *book, peer);
    for (size_t i = 0; i < refused.size(); ++i) {
      auto pos = book->chunks == chunks ? std::optional<uint32_t>(positions[i])
                                         : book->chunks->find(refused[i]);
      if (pos && *pos / 64 < bits.size()) bits[*pos / 64] |= uint64_t{1} << (*pos % 64);
    }
  }
  if (!dl) return {};
  std::lock_guard<std::mutex> g(dl->mu);
  dl->respond(peer, clock_->Now());
  auto it = dl->claims.find(peer);
  if (it != dl->claims.end()) {
    size_t removed = 0;
    for (const auto& id : refused) removed += it->second.chunks.erase(id);
    if (removed > 0) dl->checkWindow(it->second);
  }
  dl->signal();
  return {};
}

}  // namespace vox::filesync
