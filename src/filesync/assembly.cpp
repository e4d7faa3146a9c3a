/*
 * Turns the encrypted chunks of one file back into plaintext in list order, whatever order they
 * arrive in. Chunks come in either as bytes, parked by position, or as a mark that the store holds
 * them; the opening loop takes the parked bytes first and otherwise reads the store. One lock
 * guards the parked bytes, the marks and the next position, while decryption and store reads run
 * outside it. Finishing drains the rest and then checks the hash.
 */
#include "filesync/assembly.h"

#include "base/encoding.h"

namespace vox::filesync {

Result<std::shared_ptr<runningAssembly>> runningAssembly::New(const storage::FileRecord& rec,
                                                              bool keep, size_t reserve) {
  auto key = Base64StdDecode(rec.EK);
  if (!key.ok()) return Errorf("filesync: ключ файла: %w", key.error());
  auto iv = Base64StdDecode(rec.IV);
  if (!iv.ok()) return Errorf("filesync: вектор файла: %w", iv.error());
  auto opener = file::FileOpener::New(*key, *iv, reserve, keep);
  if (!opener.ok()) return Errorf("filesync: сборка файла: %w", opener.error());
  // The constructor is private, so make_shared could not reach it.
  return std::shared_ptr<runningAssembly>(new runningAssembly(rec, std::move(*opener)));
}

runningAssembly::runningAssembly(const storage::FileRecord& rec, file::FileOpener opener)
    : chunks_(std::make_shared<const ChunkPositions>(rec.Chunks)),
      ek_(rec.EK),
      iv_(rec.IV),
      hash_(rec.Hash),
      size_(rec.Size),
      chunkSize_(rec.ChunkSize),
      held_(rec.Chunks.size(), false),
      opener_(std::move(opener)) {}

bool runningAssembly::sameFile(const storage::FileRecord& rec) const {
  return rec.EK == ek_ && rec.IV == iv_ && rec.Hash == hash_ && rec.Size == size_ &&
         rec.Chunks == chunks_->ids;
}

void runningAssembly::offer(const std::string& chunkID, std::string sealed) {
  auto pos = chunks_->find(chunkID);
  if (!pos) return;
  std::lock_guard lk(mu_);
  // A chunk already opened, marked held or waiting is dropped, so its bytes are counted once.
  if (*pos < next_ || held_[*pos] || ahead_.count(*pos)) return;
  const auto bytes = static_cast<int64_t>(sealed.size());
  // The chunk whose turn it is goes at the next round, whatever waits.
  if (*pos != next_ && aheadBytes_ + bytes > kMaxAssembleAhead) {
    // With sealed chunks of 2 MiB + 16 bytes, 15 fit under the 32 MiB bound; a 16th would pass it
    // by 256 bytes, so it is marked here and its bytes let go.
    held_[*pos] = true;
    return;
  }
  aheadBytes_ += bytes;
  ahead_.emplace(*pos, std::move(sealed));
}

void runningAssembly::prefault(const std::string& chunkID) {
  auto pos = chunks_->find(chunkID);
  // A negative size would become a huge one in the casts below.
  if (!pos || chunkSize_ <= 0) return;
  {
    std::lock_guard lk(mu_);
    if (*pos < next_) return;
  }
  // Where a well-formed file puts the chunk; elsewhere it costs a touch.
  opener_.Prefault(static_cast<size_t>(*pos) * static_cast<size_t>(chunkSize_),
                   static_cast<size_t>(chunkSize_));
}

void runningAssembly::markHeld(const std::string& chunkID) {
  auto pos = chunks_->find(chunkID);
  if (!pos) return;
  std::lock_guard lk(mu_);
  // Bytes already waiting stay; advance prefers them to the mark.
  held_[*pos] = true;
}

Error runningAssembly::advance(const ChunkGet& get, bool all, const std::function<bool()>& pause) {
  const std::vector<std::string>& ids = chunks_->ids;
  while (!fault_) {
    if (pause && pause()) return {};
    std::optional<std::string> sealed;
    bool readBack = all;
    size_t at = 0;
    {
      std::lock_guard lk(mu_);
      at = next_;
      if (at >= ids.size()) break;
      if (auto it = ahead_.find(static_cast<uint32_t>(at)); it != ahead_.end()) {
        aheadBytes_ -= static_cast<int64_t>(it->second.size());
        sealed = std::move(it->second);
        ahead_.erase(it);
      } else {
        // An id listed twice was stored when its first place was opened.
        readBack = readBack || held_[at] || *chunks_->find(ids[at]) < at;
      }
    }
    if (!sealed) {
      if (!readBack) return {};
      sealed = get(ids[at]);
      // next_ has not moved and fault_ is unset, so a later call tries this same chunk again.
      if (!sealed) return Errorf("filesync: пропал кусок %s", ids[at]);
    }
    if (Error err = opener_.Add(*sealed)) {
      // The fault is kept here and advance still returns no error, so callers must ask fault().
      fault_ = err;
      break;
    }
    std::lock_guard lk(mu_);
    ++next_;
  }
  // What waits ahead is of no use once the file is broken.
  if (fault_) {
    std::lock_guard lk(mu_);
    ahead_.clear();
    aheadBytes_ = 0;
  }
  return {};
}

Result<std::string> runningAssembly::finish(const ChunkGet& get, const storage::FileRecord& rec) {
  VOX_RETURN_IF_ERROR(advance(get, true));
  if (fault_) return fault_;
  // Read before Finish, which consumes opener_.
  opened_ = opener_.openedBytes();
  auto plain = std::move(opener_).Finish(rec.Hash);
  if (!plain.ok()) fault_ = plain.error();
  return plain;
}

int64_t runningAssembly::TEST_AheadBytes() {
  std::lock_guard lk(mu_);
  return aheadBytes_;
}

}  // namespace vox::filesync
