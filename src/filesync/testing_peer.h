// An in-memory Peer for tests of the file transfer: records and chunks in
// maps, a log of published frames, a settable identity and chat creators,
// and saves that fail on demand. Safe to call from many threads.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "filesync/transfer.h"

namespace vox::filesync::testing {

struct PublishedFrame {
  std::string chatID;
  json::Value frame;
  std::string lane;
};

// One mutex guards every field, and it is not recursive, so no method may call another locking
// method while it holds the lock. Getters answer copies made under the lock, never references into
// the maps.
class FakePeer : public Peer {
 public:
  std::string ChatCreator(const std::string& chatID) override {
    std::lock_guard lk(mu_);
    auto it = creators_.find(chatID);
    return it == creators_.end() ? "" : it->second;
  }
  std::string DID() override {
    std::lock_guard lk(mu_);
    return did_;
  }
  std::string Device() override {
    std::lock_guard lk(mu_);
    return device_;
  }
  std::optional<storage::FileRecord> File(const std::string& fileID) override {
    std::lock_guard lk(mu_);
    auto it = files_.find(fileID);
    if (it == files_.end()) return std::nullopt;
    return it->second;
  }
  std::optional<std::string> GetChunk(const std::string& chunkID) override {
    std::lock_guard lk(mu_);
    auto it = chunks_.find(chunkID);
    if (it == chunks_.end()) return std::nullopt;
    return it->second;
  }
  // Deletion is only a mark: the record and its chunks stay, so File still answers it with Deleted
  // set. A repeated call overwrites the time, and an unknown id is an error that creates nothing.
  Error MarkDeleted(const std::string& fileID, int64_t atMicros) override {
    std::lock_guard lk(mu_);
    auto it = files_.find(fileID);
    if (it == files_.end()) return Error::New("fake: no such file");
    it->second.Deleted = true;
    it->second.DeletedTS = atMicros;
    return {};
  }
  Error Publish(const std::string& chatID, const json::Value& frame,
                std::string_view lane) override {
    std::lock_guard lk(mu_);
    // The lane arrives as a view that may end with the call, so the log keeps a string of its own.
    // Frames given through the default PublishTaken land here too.
    frames_.push_back({chatID, frame, std::string(lane)});
    return {};
  }
  Error MarkDownloaded(const std::string& fileID) override {
    std::lock_guard lk(mu_);
    auto it = files_.find(fileID);
    if (it == files_.end()) return Error::New("fake: no such file");
    it->second.Downloaded = true;
    return {};
  }
  Error MarkBroken(const std::string& fileID) override {
    std::lock_guard lk(mu_);
    auto it = files_.find(fileID);
    if (it == files_.end()) return Error::New("fake: no such file");
    it->second.Broken = true;
    return {};
  }
  Error SaveChunk(const std::string& chunkID, const std::string& bytes) override {
    std::lock_guard lk(mu_);
    // Checked before the write, so a refused save leaves any bytes already held under that id as
    // they were.
    if (failChunks_) return Error::New("fake: chunk store full");
    chunks_[chunkID] = bytes;
    return {};
  }
  Error SaveChunks(const std::vector<storage::BlobChunk>& chunks, size_t& stored) override {
    {
      // The lock covers only the log entry and must be let go before the base method runs: that
      // calls SaveChunk for each chunk, which takes mu_ again and would deadlock. The size is
      // noted before storing, so a batch that then fails is logged too.
      std::lock_guard lk(mu_);
      batches_.push_back(chunks.size());
    }
    return Peer::SaveChunks(chunks, stored);
  }
  // The size of every batch stored, in order.
  std::vector<size_t> batches() {
    std::lock_guard lk(mu_);
    return batches_;
  }
  Error SaveFile(const storage::FileRecord& rec) override {
    std::lock_guard lk(mu_);
    // Either switch refuses the save before the map or the counter is touched, so fileSaves counts
    // only saves that succeeded.
    if (failFileIDs_.count(rec.FileID) || failAllFiles_) {
      return Error::New("fake: record store refused");
    }
    files_[rec.FileID] = rec;
    ++fileSaves_;
    return {};
  }

  void setIdentity(std::string did, std::string device) {
    std::lock_guard lk(mu_);
    did_ = std::move(did);
    device_ = std::move(device);
  }
  void setCreator(const std::string& chatID, std::string did) {
    std::lock_guard lk(mu_);
    creators_[chatID] = std::move(did);
  }
  // Seeds a record directly: it ignores the failure switches and does not raise fileSaves_, so a
  // test's setup leaves the count at zero.
  void put(const storage::FileRecord& rec) {
    std::lock_guard lk(mu_);
    files_[rec.FileID] = rec;
  }
  // Puts the bytes in the map even while chunk saves fail. It touches nothing of a Transfer, so a
  // reader waiting there is not woken by it.
  void putChunk(const std::string& id, std::string bytes) {
    std::lock_guard lk(mu_);
    chunks_[id] = std::move(bytes);
  }
  // As a read that found the chunk broken does.
  void dropChunk(const std::string& id) {
    std::lock_guard lk(mu_);
    chunks_.erase(id);
  }
  void failChunkSaves(bool on) {
    std::lock_guard lk(mu_);
    failChunks_ = on;
  }
  // Ids add up and stay refused, even after failAllFileSaves(false). Only SaveFile looks at them;
  // the mark methods still succeed.
  void failFileSave(const std::string& fileID) {
    std::lock_guard lk(mu_);
    failFileIDs_.insert(fileID);
  }
  void failAllFileSaves(bool on) {
    std::lock_guard lk(mu_);
    failAllFiles_ = on;
  }
  // A whole copy, so a test can walk it while other threads go on saving.
  std::map<std::string, storage::FileRecord> files() const {
    std::lock_guard lk(mu_);
    return files_;
  }
  std::map<std::string, std::string> chunks() const {
    std::lock_guard lk(mu_);
    return chunks_;
  }
  std::vector<PublishedFrame> frames() const {
    std::lock_guard lk(mu_);
    return frames_;
  }
  int fileSaves() const {
    std::lock_guard lk(mu_);
    return fileSaves_;
  }

 private:
  mutable std::mutex mu_;
  std::string did_ = "did:key:zSelf";
  std::string device_ = "device-self";
  std::map<std::string, std::string> creators_;
  std::map<std::string, storage::FileRecord> files_;
  std::map<std::string, std::string> chunks_;
  std::vector<size_t> batches_;
  std::vector<PublishedFrame> frames_;
  bool failChunks_ = false;
  bool failAllFiles_ = false;
  std::set<std::string> failFileIDs_;
  int fileSaves_ = 0;
};

// A FakePeer that also answers which chunks it holds in one question.
class FakePresencePeer : public FakePeer, public ChunkPresence {
 public:
  std::map<std::string, bool> HasChunks(const std::vector<std::string>& ids) override {
    std::map<std::string, bool> out;
    // Every id asked gets an entry, and repeats fall together: a, b, a with only a held gives a
    // true and b false. GetChunk locks once per id, so the answer is not one snapshot if chunks
    // change meanwhile.
    for (const auto& id : ids) out[id] = GetChunk(id).has_value();
    return out;
  }
};

}  // namespace vox::filesync::testing
