#include "store/composite.h"

#include <set>
#include <unordered_set>

#include "base/log.h"

namespace vox::store {

const Error kErrNoBlobStore = Error::New("store: хранилища кусков нет");

// Shared by every composite over one node, the batch views included.
struct Composite::Shared {
  std::shared_ptr<blobstore::Store> blobs;
  ChunkGuard guard;
};

// What a batch view defers to the end of its batch.
struct Composite::BatchState {
  struct Drop {
    storage::StringList ids;
    uint64_t start = 0;
  };
  std::vector<Drop> drops;
  storage::StringList pins;
  storage::StringList unlinks;
};

// One removal's start mark, ended when the removal is over; a batch takes
// it over when the deletions wait for its commit.
class Composite::Removal {
 public:
  explicit Removal(ChunkGuard& guard) : guard_(guard), start_(guard.BeginRemoval()) {}
  ~Removal() {
    if (!handedOver_) guard_.EndRemoval(start_);
  }
  Removal(const Removal&) = delete;
  Removal& operator=(const Removal&) = delete;
  uint64_t start() const { return start_; }
  void HandOver() { handedOver_ = true; }

 private:
  ChunkGuard& guard_;
  const uint64_t start_;
  bool handedOver_ = false;
};

Composite::Composite(storage::Store* inner, std::shared_ptr<Shared> shared, BatchState* batch)
    : ForwardingStore(inner), shared_(std::move(shared)), batch_(batch) {}

Composite::~Composite() = default;

std::unique_ptr<Composite> Composite::New(storage::Store* wrapped,
                                          std::shared_ptr<blobstore::Store> blobs) {
  auto shared = std::make_shared<Shared>();
  shared->blobs = std::move(blobs);
  return std::unique_ptr<Composite>(new Composite(wrapped, std::move(shared), nullptr));
}

Result<std::unique_ptr<Composite>> Composite::OpenNode(storage::Store* wrapped,
                                                       const std::string& dir) {
  auto blobs = blobstore::Store::Open(dir);
  if (!blobs.ok()) return Errorf("store: хранилище кусков: %w", blobs.error());
  return New(wrapped, *blobs);
}

Error Composite::Close() {
  if (!shared_->blobs) return {};
  return shared_->blobs->Close();
}

blobstore::Store* Composite::blobs() const { return shared_->blobs.get(); }

void Composite::pin(const storage::StringList& ids) {
  shared_->guard.Pin(ids);
  if (batch_ != nullptr) batch_->pins.insert(batch_->pins.end(), ids.begin(), ids.end());
}

void Composite::unpin(const storage::StringList& ids) {
  // Inside a batch the record is invisible to others until the commit.
  if (batch_ == nullptr) shared_->guard.Unpin(ids);
}

// ---- Batches -----------------------------------------------------------------

Error Composite::RunBatch(const std::function<Error(storage::Store&)>& fn) {
  auto* writer = dynamic_cast<storage::BatchWriter*>(inner_);
  if (writer == nullptr) return fn(*this);

  BatchState state;
  Error err = writer->RunBatch([&](storage::Store& tx) -> Error {
    Composite view(&tx, shared_, &state);
    return fn(view);
  });
  // Chunk files go only once the records that used them are gone for good;
  // a rolled-back batch brings its records back with their chunks.
  Error dropErr;
  for (const BatchState::Drop& d : state.drops) {
    if (!err && !dropErr) dropErr = dropChunks(d.ids, d.start);
    shared_->guard.EndRemoval(d.start);
  }
  for (const std::string& chat : state.unlinks) {
    if (err || dropErr) break;
    if (Error e = blobs()->UnlinkChat(chat)) dropErr = Errorf("store: отвязка чата: %w", e);
  }
  shared_->guard.Unpin(state.pins);
  if (err) return err;
  return dropErr;
}

// ---- Chunks ------------------------------------------------------------------

namespace {
Result<std::vector<storage::FileChunks>> AllFiles(storage::Store& store, const std::string& chat);
}  // namespace

Error Composite::SaveBlobChunk(const std::string& chunkID, const std::string& data) {
  if (!blobs()) return kErrNoBlobStore;
  pin({chunkID});
  Error err = blobs()->Put(chunkID, data, "");
  unpin({chunkID});
  return err;
}

Error Composite::SaveBlobChunks(const std::vector<storage::BlobChunk>& chunks, size_t& stored) {
  stored = 0;
  if (!blobs()) return kErrNoBlobStore;
  storage::StringList ids;
  ids.reserve(chunks.size());
  for (const storage::BlobChunk& c : chunks) ids.push_back(c.ID);
  pin(ids);
  Error err = blobs()->PutAll(chunks, "", stored);
  unpin(ids);
  return err;
}

Result<std::optional<std::string>> Composite::GetBlobChunk(const std::string& chunkID) {
  if (!blobs()) return inner_->GetBlobChunk(chunkID);
  auto data = blobs()->Get(chunkID);
  if (data.ok()) return std::optional<std::string>(std::move(data).value());
  if (data.error().SameAs(blobstore::kErrMissing)) return inner_->GetBlobChunk(chunkID);
  return data.error();
}

Result<std::map<std::string, bool>> Composite::HasBlobChunks(const storage::StringList& chunkIDs) {
  if (!blobs()) return inner_->HasBlobChunks(chunkIDs);
  std::map<std::string, bool> out;
  storage::StringList rest;
  for (const std::string& id : chunkIDs) {
    const bool held = blobs()->Has(id);
    out[id] = held;
    if (!held) rest.push_back(id);
  }
  if (rest.empty()) return out;
  VOX_ASSIGN_OR_RETURN(auto below, inner_->HasBlobChunks(rest));
  for (const auto& [id, held] : below) {
    if (held) out[id] = true;
  }
  return out;
}

Error Composite::SaveFile(const storage::FileRecord& f) {
  pin(f.Chunks);
  Error err = inner_->SaveFile(f);
  // Every chunk the record lists, held or not: chunks that arrive later
  // from other devices are stored with no chat, and a receiving node never
  // saves the record again, so their chat must be known before they come.
  if (!err && !f.ChatID.empty() && blobs()) {
    if (Error e = blobs()->LinkAll(f.Chunks, f.ChatID)) {
      err = Errorf("store: связь куска с чатом: %w", e);
    }
  }
  unpin(f.Chunks);
  return err;
}

// The index version from which every record's chunks are linked to its
// chat as the record is saved.
constexpr int64_t kListedChunksLinked = 1;

Error Composite::LinkListedChunksOnce(int64_t& records) {
  records = 0;
  if (!blobs()) return kErrNoBlobStore;
  VOX_ASSIGN_OR_RETURN(int64_t version, blobs()->IndexVersion());
  if (version >= kListedChunksLinked) return {};
  VOX_RETURN_IF_ERROR(LinkListedChunks(records));
  return blobs()->SetIndexVersion(kListedChunksLinked);
}

Error Composite::LinkListedChunks(int64_t& records) {
  records = 0;
  if (!blobs()) return kErrNoBlobStore;
  VOX_ASSIGN_OR_RETURN(auto files, AllFiles(*inner_, ""));
  for (const storage::FileChunks& f : files) {
    if (f.ChatID.empty() || f.Chunks.empty()) continue;
    if (Error err = blobs()->LinkAll(f.Chunks, f.ChatID)) {
      return Errorf("store: связь кусков файла %s с чатом: %w", f.FileID, err);
    }
    ++records;
  }
  return {};
}

// ---- Legacy chunks -----------------------------------------------------------

Error Composite::adoptChunk(const std::string& id, bool& skip) {
  skip = false;
  if (!blobs()->Has(id)) {
    auto data = inner_->GetBlobChunk(id);
    if (!data.ok()) {
      skip = true;
      return Errorf("store: чтение куска %s: %w", id, data.error());
    }
    if (data->has_value()) {
      pin({id});
      Error err = blobs()->Put(id, **data, "");
      unpin({id});
      if (err) {
        skip = Is(err, blobstore::kErrHashMismatch);
        return Errorf("store: перенос куска %s: %w", id, err);
      }
    }
  }
  // The row goes only once its file exists: an interruption leaves at worst
  // both, and the next run only deletes the row.
  if (Error err = dynamic_cast<storage::LegacyChunks*>(inner_)->DeleteBlobChunk(id)) {
    return Errorf("store: удаление куска %s из базы: %w", id, err);
  }
  return {};
}

Error Composite::AdoptLegacyChunks(int batch, int64_t& moved) {
  moved = 0;
  auto* legacy = dynamic_cast<storage::LegacyChunks*>(inner_);
  if (legacy == nullptr) return {};
  if (!blobs()) return kErrNoBlobStore;
  if (batch <= 0) batch = kDefaultAdoptBatch;

  // Rows left behind stay first in line; asking for as many more keeps the
  // listing moving past them.
  std::set<std::string> skipped;
  Error err;
  while (true) {
    auto ids = legacy->ListBlobChunkHashes(batch + static_cast<int>(skipped.size()));
    if (!ids.ok()) {
      err = Errorf("store: список кусков в базе: %w", ids.error());
      break;
    }
    bool any = false;
    for (const std::string& id : *ids) {
      if (skipped.count(id) != 0) continue;
      any = true;
      bool skip = false;
      Error e = adoptChunk(id, skip);
      if (!e) {
        ++moved;
        continue;
      }
      if (!skip) {
        err = e;
        break;
      }
      log::Warn("кусок не переехал из базы", {{"кусок", id}, {"err", e}});
      skipped.insert(id);
    }
    if (err || !any) break;
  }
  if (err) return err;
  if (moved > 0) log::Info("куски переехали из базы на диск", {{"кусков", moved}});
  return {};
}

// ---- Removals ----------------------------------------------------------------

namespace {

// Every file row below: through FileChunkScan when the store below has it,
// else by walking the chat list, with chat last added when it has no chat row
// (files of other chats without one then go unseen: a store that keeps such
// rows must offer the scan).
Result<std::vector<storage::FileChunks>> AllFiles(storage::Store& store,
                                                  const std::string& chat) {
  if (auto* scan = storage::Port<storage::FileChunkScan>(&store)) {
    auto all = scan->AllFileChunks();
    if (!all.ok()) return Errorf("store: файлы чата %s: %w", chat, all.error());
    return all;
  }
  auto chats = store.ListChats();
  if (!chats.ok()) return Errorf("store: список чатов: %w", chats.error());
  std::vector<std::string> ids;
  bool listed = false;
  for (const storage::Chat& c : *chats) {
    ids.push_back(c.ID);
    listed = listed || c.ID == chat;
  }
  if (!listed) ids.push_back(chat);
  std::vector<storage::FileChunks> out;
  for (const std::string& id : ids) {
    auto files = store.ListFiles(id);
    if (!files.ok()) return Errorf("store: файлы чата %s: %w", id, files.error());
    for (storage::FileRecord& f : *files) {
      out.push_back({f.FileID, f.ChatID, f.TS, f.Deleted, std::move(f.Chunks)});
    }
  }
  return out;
}

// The chunks of the files that mine picks, in order and without repeats,
// that no other file row that counts lists.
storage::StringList OnlyOf(const std::vector<storage::FileChunks>& files,
                           const std::function<bool(const storage::FileChunks&)>& mine,
                           const std::function<bool(const storage::FileChunks&)>& counts) {
  std::unordered_set<std::string> used;
  for (const storage::FileChunks& f : files) {
    if (!mine(f) && counts(f)) used.insert(f.Chunks.begin(), f.Chunks.end());
  }
  storage::StringList out;
  std::unordered_set<std::string> seen;
  for (const storage::FileChunks& f : files) {
    if (!mine(f)) continue;
    for (const std::string& id : f.Chunks) {
      if (used.count(id) != 0 || !seen.insert(id).second) continue;
      out.push_back(id);
    }
  }
  return out;
}

}  // namespace

Result<storage::StringList> Composite::chatOnlyChunks(const std::string& chatID) {
  auto own = inner_->ListFiles(chatID);
  if (!own.ok()) return Errorf("store: файлы чата: %w", own.error());
  if (own->empty()) return storage::StringList{};
  VOX_ASSIGN_OR_RETURN(auto files, AllFiles(*inner_, chatID));
  // Withdrawn files of other chats keep their chunks too.
  return OnlyOf(
      files, [&](const storage::FileChunks& f) { return f.ChatID == chatID; },
      [](const storage::FileChunks&) { return true; });
}

Result<storage::StringList> Composite::chunksOnlyOf(const storage::FileRecord& f) {
  VOX_ASSIGN_OR_RETURN(auto files, AllFiles(*inner_, f.ChatID));
  // The record as read before the marking: its chunks are the candidates.
  files.push_back({f.FileID, f.ChatID, f.TS, false, f.Chunks});
  const storage::FileChunks* self = &files.back();
  return OnlyOf(
      files, [&](const storage::FileChunks& o) { return &o == self; },
      [&](const storage::FileChunks& o) { return o.FileID != f.FileID && !o.Deleted; });
}

Result<storage::StringList> Composite::chatChunksBefore(const std::string& chatID,
                                                        int64_t cutMicros) {
  VOX_ASSIGN_OR_RETURN(auto files, AllFiles(*inner_, chatID));
  std::unordered_set<std::string> erased, kept;
  for (const storage::FileChunks& f : files) {
    const bool goes = f.ChatID == chatID && f.TS > 0 && f.TS < cutMicros;
    (goes ? erased : kept).insert(f.Chunks.begin(), f.Chunks.end());
  }
  storage::StringList out;
  for (const std::string& id : erased) {
    if (kept.count(id) == 0) out.push_back(id);
  }
  return out;
}

Error Composite::dropAfterRemoval(Removal& removal, const storage::StringList& ids) {
  if (ids.empty()) return {};
  if (batch_ != nullptr) {
    batch_->drops.push_back({ids, removal.start()});
    removal.HandOver();
    return {};
  }
  return dropChunks(ids, removal.start());
}

// The chat's files are gone: the chunks another chat still lists, and
// those it listed but never held, no longer count for it.
Error Composite::unlinkAfterRemoval(const std::string& chatID) {
  if (batch_ != nullptr) {
    batch_->unlinks.push_back(chatID);
    return {};
  }
  if (Error err = blobs()->UnlinkChat(chatID)) return Errorf("store: отвязка чата: %w", err);
  return {};
}

Error Composite::dropChunks(const storage::StringList& ids, uint64_t start) {
  for (const std::string& id : ids) {
    // A save that began after the chunk list was made may be using it.
    if (!shared_->guard.BeginDelete(id, start)) continue;
    Error err = blobs()->Delete(id);
    shared_->guard.EndDelete(id);
    if (err && !err.SameAs(blobstore::kErrMissing)) return Errorf("store: удаление куска: %w", err);
  }
  return {};
}

Error Composite::RetireChat(const std::string& chatID,
                            const std::function<bool(const std::string&)>& keep) {
  if (!blobs()) return inner_->RetireChat(chatID, keep);
  Removal removal(shared_->guard);
  VOX_ASSIGN_OR_RETURN(storage::StringList ids, chatOnlyChunks(chatID));
  VOX_RETURN_IF_ERROR(inner_->RetireChat(chatID, keep));
  VOX_RETURN_IF_ERROR(dropAfterRemoval(removal, ids));
  return unlinkAfterRemoval(chatID);
}

Error Composite::DeleteChat(const std::string& chatID) {
  if (!blobs()) return inner_->DeleteChat(chatID);
  Removal removal(shared_->guard);
  VOX_ASSIGN_OR_RETURN(storage::StringList ids, chatOnlyChunks(chatID));
  VOX_RETURN_IF_ERROR(inner_->DeleteChat(chatID));
  VOX_RETURN_IF_ERROR(dropAfterRemoval(removal, ids));
  return unlinkAfterRemoval(chatID);
}

Error Composite::MarkFileDeleted(const std::string& fileID, int64_t deletedTS) {
  if (!blobs()) return inner_->MarkFileDeleted(fileID, deletedTS);
  Removal removal(shared_->guard);
  VOX_ASSIGN_OR_RETURN(std::optional<storage::FileRecord> f, inner_->GetFile(fileID));
  VOX_RETURN_IF_ERROR(inner_->MarkFileDeleted(fileID, deletedTS));
  if (!f || f->Chunks.empty()) return {};
  VOX_ASSIGN_OR_RETURN(storage::StringList ids, chunksOnlyOf(*f));
  return dropAfterRemoval(removal, ids);
}

Error Composite::EraseChatBefore(const std::string& chatID, int64_t cutMicros,
                                 storage::Erased& erased) {
  erased = {};
  if (chatID.empty() || cutMicros <= 0) return {};
  if (!blobs()) return inner_->EraseChatBefore(chatID, cutMicros, erased);
  Removal removal(shared_->guard);
  VOX_ASSIGN_OR_RETURN(storage::StringList ids, chatChunksBefore(chatID, cutMicros));
  int64_t bytes = 0;
  if (!ids.empty()) {
    auto sizes = blobs()->SizesByHash(ids);
    if (!sizes.ok()) return Errorf("store: размеры стираемых кусков: %w", sizes.error());
    for (const auto& [id, size] : *sizes) bytes += size;
  }
  VOX_RETURN_IF_ERROR(inner_->EraseChatBefore(chatID, cutMicros, erased));
  VOX_RETURN_IF_ERROR(dropAfterRemoval(removal, ids));
  erased.Chunks = static_cast<int64_t>(ids.size());
  erased.Bytes = bytes;
  return {};
}

// ---- Blob space and age ------------------------------------------------------

Result<storage::BlobUsage> Composite::BlobUsage() {
  if (!blobs()) return kErrNoBlobStore;
  return blobs()->Usage();
}

Result<std::map<std::string, int64_t>> Composite::BlobSizes(const storage::StringList& chunkIDs) {
  if (!blobs()) return kErrNoBlobStore;
  return blobs()->SizesByHash(chunkIDs);
}

Result<std::map<std::string, storage::Time>> Composite::BlobStoredAt(
    const storage::StringList& chunkIDs) {
  if (!blobs()) return kErrNoBlobStore;
  VOX_ASSIGN_OR_RETURN(auto ms, blobs()->StoredAtByHash(chunkIDs));
  std::map<std::string, storage::Time> out;
  for (const auto& [id, at] : ms) out[id] = storage::FromUnixMilli(at);
  return out;
}

Result<int64_t> Composite::BlobFreeBytes() {
  if (!blobs()) return kErrNoBlobStore;
  return blobs()->FreeBytes();
}

Result<int64_t> Composite::DropBlobChunks(const storage::StringList& chunkIDs) {
  if (!blobs()) return kErrNoBlobStore;
  // Reclaiming space races saves as removals do: a chunk a save has begun
  // to use stays.
  Removal removal(shared_->guard);
  VOX_ASSIGN_OR_RETURN(auto sizes, blobs()->SizesByHash(chunkIDs));
  int64_t freed = 0;
  for (const std::string& id : chunkIDs) {
    if (!shared_->guard.BeginDelete(id, removal.start())) continue;
    Error err = blobs()->Delete(id);
    shared_->guard.EndDelete(id);
    if (err.SameAs(blobstore::kErrMissing)) continue;
    if (err) return Errorf("store: удаление куска: %w", err);
    auto it = sizes.find(id);
    if (it != sizes.end()) freed += it->second;
  }
  return freed;
}

}  // namespace vox::store
