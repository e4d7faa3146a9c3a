// The running-download registry, stall verdicts, chunk presence, the
// refusal records and the waiting machinery readers share with the loop.
#include <algorithm>
#include <tuple>

#include "base/atomic_file.h"
#include "base/log.h"
#include "filesync/frames.h"
#include "filesync/transfer.h"

namespace vox::filesync {

const Error ErrStalled = Error::New("filesync: загрузка ждёт");
const Error ErrNoSpace = Error::New("filesync: нет места на диске");

StalledError::StalledError(std::string fileID, std::string reason, int64_t missing)
    : ErrorNode(Sprintf("filesync: загрузка файла %s ждёт (%s): все ответившие отказали, "
                        "не хватает %d",
                        fileID, reason, missing),
                {ErrStalled}),
      FileID(std::move(fileID)),
      Reason(std::move(reason)),
      Missing(missing) {}

std::pair<std::string, bool> StalledReason(const Error& err) {
  if (const auto* s = As<StalledError>(err)) return {s->Reason, true};
  return {"", false};
}

bool isNoSpace(const Error& err) { return Is(err, kErrNoSpace); }

Nanos smooth(Nanos old, Nanos sample) {
  if (old.count() == 0) return sample;
  return Nanos(static_cast<int64_t>(0.7 * static_cast<double>(old.count()) +
                                    0.3 * static_cast<double>(sample.count())));
}

// ---- The download record ------------------------------------------------

std::string download::stallReason() const {
  if (!deniedVerdict.empty()) return deniedVerdict;
  if (silentBeacons >= kVerdictBeacons) return std::string(kStallNoAnswer);
  if (idleHolderBeacons >= kVerdictBeacons) return std::string(kStallIdleHolder);
  return "";
}

bool download::isLive(const claim& c, TimePoint now) const {
  if (c.lastAnswered < seq - 1) return false;
  bool awaiting = false;
  for (const auto& id : c.chunks) {
    if (!pending.count(id)) {
      awaiting = true;
      break;
    }
  }
  if (!awaiting) return true;
  Nanos elapsed = now - c.grantedAt;
  if (isSet(c.lastChunkAt) && c.lastChunkAt > c.grantedAt) elapsed = now - c.lastChunkAt;
  if (c.avgInterval.count() == 0) return elapsed < kLivenessWithoutPace;
  return elapsed < std::max(quiet, 5 * c.avgInterval);
}

std::vector<std::string> download::respondentList() const {
  return {respondents.begin(), respondents.end()};
}

bool download::heardFrom(const std::string& did) const {
  // Keys are the DID alone or the DID, a blank and the device.
  auto it = respondents.lower_bound(did);
  return it != respondents.end() && (*it == did || it->starts_with(did + " "));
}

std::vector<std::string> download::roster() const {
  std::vector<std::string> out;
  for (const auto& [key, c] : claims) {
    if (c.lastAnswered >= seq - 1) out.push_back(key);
  }
  return out;
}

bool download::flowing(TimePoint now) const {
  if (!pending.empty()) return true;
  if (!isSet(lastChunkAt)) return false;
  return now - lastChunkAt < quiet;
}

Nanos download::adaptiveQuiet(Nanos initialQuiet) const {
  if (avgInterval.count() == 0) return initialQuiet;
  return std::max<Nanos>(5 * avgInterval, kMinAdaptiveQuiet);
}

Nanos download::beaconCooldown() const {
  Nanos r = rtt.count() > 0 ? rtt : Nanos(kUnmeasuredRTT);
  return std::max<Nanos>(2 * r, kMinCooldown);
}

void download::admit(const std::string& peer) {
  if (claims.count(peer) || respondents.count(peer)) return;
  peerOrder.push_back(peer);
  while (peerOrder.size() > kMaxPeersPerDownload) {
    const std::string old = peerOrder.front();
    peerOrder.pop_front();
    claims.erase(old);
    respondents.erase(old);
    if (!peerBoundLogged) {
      peerBoundLogged = true;
      log::Warn("обмен файлами: слишком много отвечающих, старейший забыт",
                {{"file", shortID(fileID)}, {"peer", shortID(old)},
                 {"limit", static_cast<int64_t>(kMaxPeersPerDownload)}});
    }
  }
}

void download::respond(const std::string& peer, TimePoint now) {
  admit(peer);
  respondents.insert(peer);
  lastAnswerAt = now;
  auto it = claims.find(peer);
  if (it != claims.end()) it->second.lastAnswered = seq;
}

void download::checkWindow(claim& c) {
  const int64_t size = static_cast<int64_t>(c.chunks.size());
  if (size == 0 && c.granted > 0) {
    c.granted = 0;
    topUp = true;
    signal();
  } else if (size > 0 && !c.topUpAsked && size <= c.granted / 2) {
    c.topUpAsked = true;
    topUp = true;
    signal();
  }
}

// ---- The registry -------------------------------------------------------

DownloadPtr Transfer::openDownload(const std::string& chatID, const std::string& fileID,
                                   const std::vector<std::string>& fileChunks) {
  const uint64_t attempt = ++attemptSeq_;
  auto dl = std::make_shared<filesync::download>(
      chatID, fileID, attempt, initialQuiet(),
      fileChunks.empty() ? nullptr : std::make_shared<const ChunkPositions>(fileChunks));
  {
    std::lock_guard<std::mutex> g(dlMu_);
    downloads_[fileID] = dl;
  }
  announceState();
  return dl;
}

void Transfer::closeDownload(const std::string& fileID, const filesync::download* only) {
  DownloadPtr dl;
  {
    std::lock_guard<std::mutex> g(dlMu_);
    auto it = downloads_.find(fileID);
    // A second loop of the same file replaced this one's entry: the entry
    // is that loop's to close.
    if (it != downloads_.end() && (only == nullptr || it->second.get() == only)) {
      dl = std::move(it->second);
      downloads_.erase(it);
    }
  }
  if (dl) {
    std::string verdict;
    {
      std::lock_guard<std::mutex> g(dl->mu);
      verdict = dl->stallReason();
    }
    rememberStall(fileID, verdict);
    // The verdict is what clients see from now on; the refusals behind it
    // would only hold memory until the next attempt asks everyone again.
    if (!verdict.empty()) forgetAbsent(fileID);
  }
  announceState();
}

DownloadPtr Transfer::download(const std::string& fileID) const {
  std::lock_guard<std::mutex> g(dlMu_);
  auto it = downloads_.find(fileID);
  return it == downloads_.end() ? nullptr : it->second;
}

std::vector<Holder> Transfer::HoldersOf(const std::string& fileID) const {
  std::vector<Holder> out;
  DownloadPtr dl = download(fileID);
  if (!dl) return out;
  {
    std::lock_guard<std::mutex> g(dl->mu);
    for (const auto& [key, c] : dl->claims) {
      out.push_back({c.did, c.device, static_cast<int64_t>(c.chunks.size())});
    }
  }
  std::sort(out.begin(), out.end(), [](const Holder& a, const Holder& b) {
    return std::tie(a.DID, a.Device) < std::tie(b.DID, b.Device);
  });
  return out;
}

// ---- Stall verdicts -----------------------------------------------------

std::string Transfer::StallOf(const std::string& fileID) const {
  if (DownloadPtr dl = download(fileID)) {
    std::string v;
    {
      std::lock_guard<std::mutex> g(dl->mu);
      v = dl->stallReason();
    }
    if (!v.empty()) return v;
  }
  return rememberedStall(fileID);
}

std::string Transfer::rememberedStall(const std::string& fileID) const {
  std::lock_guard<std::mutex> g(stallMu_);
  auto it = lastStall_.find(fileID);
  return it == lastStall_.end() ? "" : it->second;
}

void Transfer::rememberStall(const std::string& fileID, const std::string& verdict) {
  if (verdict.empty()) return;
  std::lock_guard<std::mutex> g(stallMu_);
  lastStall_[fileID] = verdict;
}

void Transfer::forgetStall(const std::string& fileID) {
  bool had;
  {
    std::lock_guard<std::mutex> g(stallMu_);
    had = lastStall_.erase(fileID) > 0;
  }
  if (had) announceState();
}

// ---- Chunk presence -----------------------------------------------------

std::map<std::string, bool> Transfer::hasChunks(const std::vector<std::string>& chunkIDs) const {
  if (chunkIDs.empty()) return {};
  if (presence_ != nullptr) return presence_->HasChunks(chunkIDs);
  std::map<std::string, bool> out;
  for (const auto& id : chunkIDs) out[id] = peer_->GetChunk(id).has_value();
  return out;
}

std::vector<std::string> Transfer::missingChunks(const storage::FileRecord& rec) const {
  const auto have = hasChunks(rec.Chunks);
  std::vector<std::string> out;
  for (const auto& id : awaitedFirst(rec.Chunks)) {
    auto it = have.find(id);
    if (it == have.end() || !it->second) out.push_back(id);
  }
  return out;
}

std::vector<std::string> Transfer::missingOf(filesync::download& dl,
                                             const storage::FileRecord& rec, bool look) const {
  if (look) {
    uint64_t asked;
    {
      std::lock_guard<std::mutex> g(dl.mu);
      asked = dl.storeds;
    }
    std::map<std::string, uint64_t> held;
    for (const auto& [id, has] : hasChunks(rec.Chunks)) {
      if (has && dl.ofFile(id)) held.emplace(id, 0);
    }
    std::lock_guard<std::mutex> g(dl.mu);
    // A chunk stored after the question may be missing from the answer:
    // counted missing, it would be asked for and sent again.
    for (const auto& [id, when] : dl.held) {
      if (when > asked) held.emplace(id, when);
    }
    dl.held = std::move(held);
  }
  const std::vector<std::string> order = awaitedFirst(rec.Chunks);
  std::vector<std::string> out;
  std::lock_guard<std::mutex> g(dl.mu);
  for (const auto& id : order) {
    if (!dl.held.count(id)) out.push_back(id);
  }
  return out;
}

// ---- Refusal records ----------------------------------------------------

namespace {

constexpr size_t kBookPeerOverhead = 96;  // map node, key, counters

bool testBit(const std::vector<uint64_t>& bits, uint32_t pos) {
  const size_t w = pos / 64;
  return w < bits.size() && (bits[w] >> (pos % 64)) & 1u;
}

size_t bitsCost(const std::string& peer, const std::vector<uint64_t>& bits) {
  return bits.size() * sizeof(uint64_t) + peer.size() + kBookPeerOverhead;
}

}  // namespace

ChunkPositions::ChunkPositions(std::vector<std::string> list) : ids(std::move(list)) {
  at.reserve(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) at.try_emplace(ids[i], static_cast<uint32_t>(i));
}

std::optional<uint32_t> ChunkPositions::find(const std::string& id) const {
  auto it = at.find(id);
  if (it == at.end()) return std::nullopt;
  return it->second;
}

bool RefusalView::refused(const std::string& peer, const std::string& chunkID) const {
  if (!chunks) return false;
  auto b = bits.find(peer);
  if (b == bits.end()) return false;
  auto pos = chunks->find(chunkID);
  return pos && testBit(b->second, *pos);
}

Transfer::refusalBook* Transfer::bookFor(const std::string& fileID, const PositionsPtr& chunks,
                                         bool create) {
  auto it = refusals_.find(fileID);
  if (it != refusals_.end()) return &it->second;
  if (!create || !chunks || chunks->size() == 0) return nullptr;
  refusalBook& book = refusals_[fileID];
  book.chunks = chunks;
  refusalFiles_.push_back(fileID);
  return &book;
}

void Transfer::dropRefusals(refusalBook& book, const std::string& peer) {
  auto b = book.refused.find(peer);
  if (b == book.refused.end()) return;
  const size_t cost = bitsCost(peer, b->second);
  book.bytes -= cost;
  refusalBytes_ -= cost;
  book.refused.erase(b);
}

std::vector<uint64_t>& Transfer::refusedBitsOf(const std::string& fileID, refusalBook& book,
                                               const std::string& peer) {
  auto b = book.refused.find(peer);
  if (b != book.refused.end()) return b->second;
  std::vector<uint64_t> bits((book.chunks->size() + 63) / 64, 0);
  const size_t cost = bitsCost(peer, bits);
  // Other files' books go, oldest first, until this one fits.
  while (refusalBytes_ + cost > maxRefusalBytes() && !refusalFiles_.empty() &&
         refusalFiles_.front() != fileID) {
    const std::string old = refusalFiles_.front();
    refusalFiles_.pop_front();
    if (auto o = refusals_.find(old); o != refusals_.end()) {
      refusalBytes_ -= o->second.bytes;
      refusals_.erase(o);
    }
    if (!refusalBoundSaid_) {
      refusalBoundSaid_ = true;
      log::Warn("обмен файлами: отказы старейшего файла забыты",
                {{"file", shortID(old)}, {"limit", static_cast<int64_t>(maxRefusalBytes())}});
    }
  }
  book.bytes += cost;
  refusalBytes_ += cost;
  return book.refused.emplace(peer, std::move(bits)).first->second;
}

void Transfer::forgetAbsentFor(const std::string& fileID, const std::string& peer,
                               const std::vector<std::string>& chunkIDs) {
  if (chunkIDs.empty()) return;
  std::lock_guard<std::mutex> g(absentMu_);
  auto f = refusals_.find(fileID);
  if (f == refusals_.end()) return;
  auto b = f->second.refused.find(peer);
  if (b == f->second.refused.end()) return;
  for (const auto& id : chunkIDs) {
    if (auto pos = f->second.chunks->find(id)) b->second[*pos / 64] &= ~(uint64_t{1} << (*pos % 64));
  }
}

std::map<std::string, std::set<std::string>> Transfer::deniedBy(const std::string& fileID) const {
  std::map<std::string, std::set<std::string>> out;
  std::lock_guard<std::mutex> g(absentMu_);
  auto f = refusals_.find(fileID);
  if (f == refusals_.end()) return out;
  const refusalBook& book = f->second;
  for (const auto& [peer, bits] : book.refused) {
    for (uint32_t pos = 0; pos < book.chunks->size(); ++pos) {
      if (testBit(bits, pos)) out[book.chunks->ids[pos]].insert(peer);
    }
  }
  return out;
}

RefusalView Transfer::refusalsOf(const std::string& fileID,
                                 const std::vector<std::string>& peers) const {
  RefusalView out;
  std::lock_guard<std::mutex> g(absentMu_);
  auto f = refusals_.find(fileID);
  if (f == refusals_.end()) return out;
  out.chunks = f->second.chunks;
  for (const auto& p : peers) {
    auto b = f->second.refused.find(p);
    if (b != f->second.refused.end()) out.bits.emplace(p, b->second);
  }
  return out;
}

size_t Transfer::refusalBytes() const {
  std::lock_guard<std::mutex> g(absentMu_);
  return refusalBytes_;
}

bool Transfer::everyoneDeniedChunks(const std::string& fileID,
                                    const std::vector<std::string>& peers,
                                    const std::vector<std::string>& chunkIDs) const {
  if (peers.empty()) return false;
  std::lock_guard<std::mutex> g(absentMu_);
  auto f = refusals_.find(fileID);
  if (f == refusals_.end()) return false;
  const refusalBook& book = f->second;
  std::vector<const std::vector<uint64_t>*> bits;
  bits.reserve(peers.size());
  for (const auto& p : peers) {
    auto b = book.refused.find(p);
    if (b == book.refused.end()) return chunkIDs.empty();
    bits.push_back(&b->second);
  }
  for (const auto& id : chunkIDs) {
    auto pos = book.chunks->find(id);
    if (!pos) return false;
    for (const auto* b : bits) {
      if (!testBit(*b, *pos)) return false;
    }
  }
  return true;
}

void Transfer::forgetAbsent(const std::string& fileID) {
  std::lock_guard<std::mutex> g(absentMu_);
  auto f = refusals_.find(fileID);
  if (f == refusals_.end()) return;
  refusalBytes_ -= f->second.bytes;
  refusals_.erase(f);
  std::erase(refusalFiles_, fileID);
  if (refusalBytes_ < maxRefusalBytes() / 2) refusalBoundSaid_ = false;
}

void Transfer::voidStaleDenial(const std::string& fileID, const std::string& peer,
                               const filesync::download* dl) {
  if (dl == nullptr) return;
  std::lock_guard<std::mutex> g(absentMu_);
  auto f = refusals_.find(fileID);
  if (f == refusals_.end()) return;
  auto at = f->second.denialAt.find(peer);
  if (at == f->second.denialAt.end() || at->second >= dl->attempt) return;
  f->second.denialAt.erase(at);
  dropRefusals(f->second, peer);
}

void Transfer::noteHeard(const std::string& fileID, const std::string& peer,
                         const std::string& did, bool force) {
  PositionsPtr chunks;
  if (force) chunks = chunksOfFile(fileID, download(fileID).get());
  std::lock_guard<std::mutex> g(absentMu_);
  refusalBook* book = bookFor(fileID, chunks, force);
  if (book == nullptr) return;
  admitRefusingPeer(fileID, *book, peer);
  book->heard[peer] = did;
}

void Transfer::admitRefusingPeer(const std::string& fileID, refusalBook& book,
                                 const std::string& peer) {
  auto& order = book.peers;
  if (std::find(order.begin(), order.end(), peer) != order.end()) return;
  order.push_back(peer);
  if (order.size() <= kMaxRefusingPeersPerFile) return;
  const std::string old = order.front();
  order.pop_front();
  // The book stays (it only says holders were heard of).
  if (book.heard.size() > 1) book.heard.erase(old);
  book.denialAt.erase(old);
  dropRefusals(book, old);
  log::Debug("обмен файлами: отказ старейшего держателя забыт",
             {{"file", shortID(fileID)}, {"peer", shortID(old)}});
}

// ---- Readers waiting for chunks -----------------------------------------

void Transfer::noteWaiting(const std::string& chunkID, int64_t delta) {
  std::lock_guard<std::mutex> g(waitMu_);
  int64_t& n = waiting_[chunkID];
  n += delta;
  if (n < 1) waiting_.erase(chunkID);
}

bool Transfer::anyAwaited(const std::vector<std::string>& chunkIDs) const {
  std::lock_guard<std::mutex> g(waitMu_);
  for (const auto& id : chunkIDs) {
    auto it = waiting_.find(id);
    if (it != waiting_.end() && it->second > 0) return true;
  }
  return false;
}

std::vector<std::string> Transfer::AwaitedChunks() const {
  std::lock_guard<std::mutex> g(waitMu_);
  std::vector<std::string> out;
  for (const auto& [id, n] : waiting_) {
    if (n > 0) out.push_back(id);
  }
  return out;
}

std::vector<std::string> Transfer::awaitedFirst(const std::vector<std::string>& chunkIDs) const {
  std::set<std::string> awaited;
  {
    std::lock_guard<std::mutex> g(waitMu_);
    for (const auto& id : chunkIDs) {
      auto it = waiting_.find(id);
      if (it != waiting_.end() && it->second > 0) awaited.insert(id);
    }
  }
  if (awaited.empty()) return chunkIDs;
  std::vector<std::string> out;
  out.reserve(chunkIDs.size());
  for (const auto& id : chunkIDs) {
    if (awaited.count(id)) out.push_back(id);
  }
  for (const auto& id : chunkIDs) {
    if (!awaited.count(id)) out.push_back(id);
  }
  return out;
}

bool Transfer::mayWait(const std::string& fileID) const {
  std::lock_guard<std::mutex> g(waitSpentMu_);
  return !waitSpent_.count(fileID);
}

void Transfer::spendWait(const std::string& fileID) {
  std::lock_guard<std::mutex> g(waitSpentMu_);
  waitSpent_.insert(fileID);
}

void Transfer::restoreWait(const std::string& fileID) {
  std::lock_guard<std::mutex> g(waitSpentMu_);
  waitSpent_.erase(fileID);
}

void Transfer::wantNow(const std::string& fileID, const std::string& chunkID) {
  DownloadPtr dl = download(fileID);
  if (!dl) return;
  const TimePoint now = clock_->Now();
  std::lock_guard<std::mutex> g(dl->mu);
  if (!dl->ofFile(chunkID)) return;
  auto it = dl->viewerAsk.find(chunkID);
  if (it != dl->viewerAsk.end() && now - it->second < kWantNowSpacing) return;
  dl->viewerAsk[chunkID] = now;
  dl->viewerWake = true;
  dl->signal();
}

}  // namespace vox::filesync
