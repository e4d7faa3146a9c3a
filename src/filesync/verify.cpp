// The check of a file whose chunks are all held against the hash its
// announcement names. Every chunk is a valid seal of some bytes under the
// announced key whatever the announcer put in "hash" and "size": only the
// whole file tells whether those claims hold, and the file is neither
// shown complete nor served until they do.
#include <algorithm>

#include "base/encoding.h"
#include "base/log.h"
#include "crypto/crypto.h"
#include "crypto/primitives.h"
#include "file/cipher.h"
#include "filesync/frames.h"
#include "filesync/transfer.h"

namespace vox::filesync {

const Error ErrBroken = Error::New("filesync: файл не сошёлся со своим объявлением");

Error Transfer::verifyHeld(const std::string& fileID) {
  auto rec = peer_->File(fileID);
  if (!rec) return Errorf("filesync: файл %s неизвестен", fileID);
  // Our own announcements and files checked before are downloaded; a file
  // without a key (held blind) has nothing to check against.
  if (rec->Downloaded || rec->EK.empty()) return {};
  if (isBroken(*rec)) return Errorf("%w: %s", ErrBroken, fileID);

  auto key = Base64StdDecode(rec->EK);
  if (!key.ok()) return Errorf("filesync: ключ файла: %w", key.error());
  auto iv = Base64StdDecode(rec->IV);
  if (!iv.ok()) return Errorf("filesync: вектор файла: %w", iv.error());
  // One chunk at a time: the plaintext hashes are all that is kept.
  std::string fault;
  std::vector<std::string> hashes;
  hashes.reserve(rec->Chunks.size());
  int64_t size = 0;
  for (size_t i = 0; i < rec->Chunks.size() && fault.empty(); ++i) {
    auto sealed = peer_->GetChunk(rec->Chunks[i]);
    if (!sealed) return Errorf("filesync: пропал кусок %s", rec->Chunks[i]);
    auto nonce = file::ComputeChunkIV(*iv, static_cast<int64_t>(i));
    if (!nonce.ok()) return nonce.error();
    auto plain = crypto::OpenAESGCM(*key, *nonce, *sealed);
    if (!plain.ok()) {
      fault = Sprintf("chunk %d: %s", i, plain.error().text());
      break;
    }
    size += static_cast<int64_t>(plain->size());
    hashes.push_back(crypto::SHA256Hex(*plain));
  }
  if (fault.empty()) {
    const std::string got = file::MerkleHash(hashes);
    if (got != rec->Hash) {
      fault = Sprintf("merkle hash mismatch: got %s want %s", got, rec->Hash);
    } else if (size != rec->Size) {
      fault = Sprintf("size %d, announced %d", size, rec->Size);
    }
  }
  if (!fault.empty()) {
    markBroken(fileID);
    log::Warn("обмен файлами: файл не сошёлся со своим объявлением",
              {{"file", shortID(fileID)}, {"sender", shortID(rec->SenderDID)}, {"fault", fault}});
    return Errorf("%w: %s: %s", ErrBroken, fileID, fault);
  }
  markDownloaded(*rec);
  return {};
}

std::unique_lock<std::mutex> Transfer::lockRecord(const std::string& fileID) const {
  return std::unique_lock(recordMu_[std::hash<std::string>{}(fileID) % kRecordStripes]);
}

void Transfer::markDownloaded(const storage::FileRecord& checked) {
  auto lk = lockRecord(checked.FileID);
  auto now = peer_->File(checked.FileID);
  if (!now || now->Downloaded || now->EK != checked.EK || now->IV != checked.IV ||
      now->Hash != checked.Hash || now->Size != checked.Size || now->Chunks != checked.Chunks) {
    return;
  }
  if (Error err = peer_->MarkDownloaded(checked.FileID)) {
    log::Warn("filesync: отметка о загрузке не сохранена",
              {{"file", shortID(checked.FileID)}, {"err", err}});
  }
}

bool Transfer::brokenHere(const std::string& fileID) const {
  std::lock_guard lk(brokenMu_);
  return std::find(broken_.begin(), broken_.end(), fileID) != broken_.end();
}

bool Transfer::isBroken(const storage::FileRecord& rec) const {
  return rec.Broken || brokenHere(rec.FileID);
}

bool Transfer::isBroken(const std::string& fileID) const {
  if (brokenHere(fileID)) return true;
  auto rec = peer_->File(fileID);
  return rec && rec->Broken;
}

void Transfer::markBroken(const std::string& fileID) {
  {
    std::lock_guard lk(brokenMu_);
    if (std::find(broken_.begin(), broken_.end(), fileID) != broken_.end()) return;
    if (broken_.size() >= kMaxBrokenFiles) broken_.pop_front();
    broken_.push_back(fileID);
  }
  // Kept with the record, so that a restart neither shows the file
  // complete nor opens it; the memory mark stands in while a save fails.
  {
    auto lk = lockRecord(fileID);
    if (auto rec = peer_->File(fileID); rec && !rec->Broken) {
      if (Error err = peer_->MarkBroken(fileID)) {
        log::Warn("filesync: отметка о порче не сохранена",
                  {{"file", shortID(fileID)}, {"err", err}});
      }
    }
  }
  announceState();
}

}  // namespace vox::filesync
