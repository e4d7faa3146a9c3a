/*
 * Holds the base of the transfer: construction, settings with their defaults, file ids, stopping,
 * and the signals that wake whoever waits for a chunk. A chunk saved through storeChunk goes to
 * the Peer first and then moves two generation counters, one for waitChunkGate and one for readers
 * on the transfer's clock. Stop cancels the context that those gate waits also listen to, then
 * closes the hints and drops the chunks not yet stored.
 */
#include "filesync/transfer.h"

#include <algorithm>
#include <random>

#include "base/encoding.h"

namespace vox::filesync {

const Error ErrTransferStopped = Error::New("filesync: обмен остановлен");

namespace {

// The process's general random generator (file ids need no secrecy, only
// few collisions), one per thread so callers never share its state.
void generalRandom(uint8_t out[8]) {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  uint64_t v = gen();
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

// Members are built in the header's order, not this list's: opts_ must stay declared before
// clock_, which reads it, and the waiting counts before hints_, whose callback reaches them
// through this.
Transfer::Transfer(std::shared_ptr<Peer> peer, TransferOptions opts)
    : peer_(std::move(peer)),
      opts_(std::move(opts)),
      clock_(opts_.clock ? opts_.clock : steadyclock::Real()),
      random_(generalRandom),
      hints_(clock_, [this](const std::string& chunkID, int64_t delta) {
        noteWaiting(chunkID, delta);
      }) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  stop_ = ctx;
  cancelStop_ = cancel;
  // Null when the Peer lacks this ability.
  presence_ = dynamic_cast<ChunkPresence*>(peer_.get());
}

int64_t Transfer::frameLimit() const {
  return opts_.MaxFrameBytes > 0 ? opts_.MaxFrameBytes : kDefaultFrameLimit;
}

size_t Transfer::maxRefusalBytes() const {
  return opts_.MaxRefusalBytes > 0 ? static_cast<size_t>(opts_.MaxRefusalBytes) : kMaxRefusalBytes;
}

int64_t Transfer::maxChunkBytes() const {
  // Base64 turns 3 bytes into 4: the default limit 3145728 less 1024 is 3144704, and three
  // quarters of that is 2358528. A tiny limit is raised to 1024, giving 768, which is
  // kMinChunkBytes.
  return std::max<int64_t>(frameLimit() - 1024, 1024) * 3 / 4;
}

std::chrono::nanoseconds Transfer::initialQuiet() const {
  return opts_.Quiet.count() > 0 ? opts_.Quiet : std::chrono::nanoseconds(kDefaultQuiet);
}

std::chrono::nanoseconds Transfer::hintDuration() const {
  return opts_.HintFor.count() > 0 ? opts_.HintFor : std::chrono::nanoseconds(kDefaultHint);
}

std::chrono::nanoseconds Transfer::refusalHint() const {
  // One HintFor setting overrides both this and hintDuration; only their defaults differ.
  return opts_.HintFor.count() > 0 ? opts_.HintFor
                                   : std::chrono::nanoseconds(kDefaultRefusalHint);
}

int64_t Transfer::tailIndexLimit() const {
  return opts_.TailIndexLimit > 0 ? opts_.TailIndexLimit : kDefaultTailIndexLimit;
}

std::string Transfer::newFileID() {
  uint8_t b[8];
  random_(b);
  return "f_" + HexEncode(std::string_view(reinterpret_cast<const char*>(b), sizeof b));
}

void Transfer::Stop() {
  std::call_once(stopOnce_, [this] {
    cancelStop_();
    hints_.close();
    // Chunks still waiting for their batch were never counted stored: they
    // are fetched again by the next download.
    std::vector<arrivedChunk> dropped;
    std::lock_guard<std::mutex> g(arrivedMu_);
    dropped.swap(arrived_);
    arrivedBytes_ = 0;
  });
}

void Transfer::announceState() {
  if (opts_.stateChanged) opts_.stateChanged();
}

Error Peer::SaveChunks(const std::vector<storage::BlobChunk>& chunks, size_t& stored) {
  stored = 0;
  for (const storage::BlobChunk& c : chunks) {
    // The first failure ends the batch with stored at the count before it: if the second of three
    // fails, stored is 1 and the third is never tried.
    VOX_RETURN_IF_ERROR(SaveChunk(c.ID, c.Data));
    ++stored;
  }
  return {};
}

Error Transfer::storeChunk(const std::string& chunkID, const std::string& bytes) {
  if (Error err = peer_->SaveChunk(chunkID, bytes)) return err;
  // Only after the save, so a woken waiter that looks again can find the chunk.
  wakeChunkWaiters();
  return {};
}

uint64_t Transfer::chunkGate() const { return gate_.Generation(); }

bool Transfer::waitChunkGate(const Context& ctx, uint64_t seen,
                             std::chrono::nanoseconds limit) const {
  auto [bounded, cancel] = WithTimeout(ctx, limit);
  // The stop of the transfer ends the wait as well as the caller's context.
  CancelRegistration onStop = stop_.AfterCancel(cancel);
  uint64_t now = gate_.WaitChanged(bounded, seen);
  onStop.Stop();
  cancel();
  // Compares generations rather than asking why the wait ended, so a chunk stored after seen was
  // taken counts even when the limit passed too. True means some chunk came, not necessarily the
  // caller's, which must look again.
  return now != seen;
}

void Transfer::wakeChunkWaiters() {
  gate_.Notify();
  {
    // Raised under the mutex so that a reader between its check and its sleep cannot miss the
    // change.
    std::lock_guard<std::mutex> g(readerGateMu_);
    ++readerGate_;
  }
  readerGateCv_.notify_all();
}

}  // namespace vox::filesync
