/*
 * Ties a node to its single file transfer in both directions. Outgoing, the transfer reaches the
 * store and the chats through nodeFilePeer, which seals each frame into an envelope before
 * publishing it. Incoming, fileProjection turns pipeline events back into frames, hands them to
 * the transfer and then offers new files for download. The transfer is built on first request and
 * shared by the projection and the port; once the node has closed, a request still gets one, but
 * stopped.
 */
#include "engine/files/node_files.h"

#include "base/log.h"
#include "engine/chores/activity.h"
#include "engine/core/node.h"
#include "engine/files/node_runtimes.h"
#include "filesync/frames.h"
#include "protocol/envelope.h"

namespace vox::engine {

// ---- The node's transfer ----

std::shared_ptr<filesync::Transfer> Node::files() {
  // The lock covers the whole build, so two threads asking first at the same time get the same
  // transfer.
  std::lock_guard lk(filesMu_);
  if (transfer_) return transfer_;
  Node* self = this;
  // The peer and the callbacks below hold the bare node pointer, so the node must outlive whatever
  // the transfer still runs.
  auto peer = std::make_shared<nodeFilePeer>(
      *self, [self](const std::string& chat, const std::string& text) {
        self->publish(chat, text);
      });
  filesync::TransferOptions o;
  o.MaxFrameBytes = filesync::kDefaultFrameLimit;
  o.stateChanged = [self] { self->notify(); };
  // The send task is the node's, joined at close after the transfer stops.
  o.startTask = [self](std::function<void()> fn) { return self->goTask(std::move(fn)); };
  // The disk's syncs run beside the lane that verifies the next frames.
  o.storeTask = true;
  // So does sealing the chunk frames beside the task that reads the next.
  o.publishTask = true;
  transfer_ = std::make_shared<filesync::Transfer>(std::move(peer), std::move(o));
  // Asked for only after close: it is born stopped, so nothing of it runs.
  if (filesClosed_) transfer_->Stop();
  return transfer_;
}

// The flag and the pointer are handled under one lock: either the transfer exists and is stopped
// here, or files() later sees the flag and stops it at birth. Stop runs after the lock is
// released, so a task that calls files() meanwhile is not held up by it.
void Node::stopTransfer() {
  std::shared_ptr<filesync::Transfer> t;
  {
    std::lock_guard lk(filesMu_);
    filesClosed_ = true;
    t = transfer_;
  }
  if (t) t->Stop();
}

// ---- nodeFilePeer ----

std::string nodeFilePeer::ChatCreator(const std::string& chatID) {
  return chatCreatorFrom(n_.store(), chatID);
}

std::string nodeFilePeer::DID() { return n_.DID(); }

std::string nodeFilePeer::Device() { return n_.Device(); }

// A failed read and an absent record look the same to the caller, and neither is logged here.
std::optional<storage::FileRecord> nodeFilePeer::File(const std::string& fileID) {
  auto rec = n_.store()->GetFile(fileID);
  if (!rec.ok() || !rec->has_value()) return std::nullopt;
  return std::move(**rec);
}

std::optional<std::string> nodeFilePeer::GetChunk(const std::string& chunkID) {
  auto b = n_.store()->GetBlobChunk(chunkID);
  // Only a failed read is worth a warning; a chunk that is simply not held comes back empty
  // without one.
  if (!b.ok()) {
    log::Warn("узел: чтение куска файла", {{"hash", chunkID}, {"err", b.error()}});
    return std::nullopt;
  }
  return std::move(*b);
}

Error nodeFilePeer::MarkDeleted(const std::string& fileID, int64_t atMicros) {
  // The record is marked first. If that fails, nothing is forgotten or notified, and the caller
  // gets the store's error.
  if (Error err = n_.store()->MarkFileDeleted(fileID, atMicros)) return err;
  n_.ports().files->forgetStalledFile(fileID);
  n_.notify();
  return {};
}

Error nodeFilePeer::Publish(const std::string& chatID, const json::Value& frame,
                            std::string_view lane) {
  // PublishTaken takes its frame by value, so this call copies it and the caller's frame stays
  // usable for another send.
  return PublishTaken(chatID, frame, lane);
}

Error nodeFilePeer::PublishTaken(const std::string& chatID, json::Value frame,
                                 std::string_view lane) {
  auto args = n_.envelopeArgs(chatID, std::move(frame), 0);
  if (!args.ok()) return Errorf("узел: сборка кадра %s: %w", lane, args.error());
  protocol::BuildParams p = std::move(*args);
  // Set before the envelope is built, since the class is part of it. Other lanes keep what
  // envelopeArgs chose.
  if (lane == "brs") p.Class = std::string(filesync::kBulkClass);
  auto env = protocol::BuildEnvelope(std::move(p));
  if (!env.ok()) return Errorf("узел: сборка кадра %s: %w", lane, env.error());
  // The publisher returns nothing, so success means the envelope was built and handed over, not
  // that it arrived.
  publish_(chatID, protocol::MarshalEnvelope(*env));
  return {};
}

Error nodeFilePeer::SaveChunk(const std::string& chunkID, const std::string& bytes) {
  return n_.store()->SaveBlobChunk(chunkID, bytes);
}

Error nodeFilePeer::SaveChunks(const std::vector<storage::BlobChunk>& chunks, size_t& stored) {
  return storage::SaveBlobChunks(*n_.store(), chunks, stored);
}

Error nodeFilePeer::SaveFile(const storage::FileRecord& rec) { return n_.store()->SaveFile(rec); }

Error nodeFilePeer::MarkDownloaded(const std::string& fileID) {
  return n_.store()->MarkFileDownloaded(fileID);
}

Error nodeFilePeer::MarkBroken(const std::string& fileID) {
  return n_.store()->MarkFileBroken(fileID);
}

std::map<std::string, bool> nodeFilePeer::HasChunks(const std::vector<std::string>& chunkIDs) {
  auto held = n_.store()->HasBlobChunks(chunkIDs);
  if (held.ok()) return std::move(*held);
  log::Warn("узел: спрос о кусках файла", {{"err", held.error()}});
  // Every id asked for gets an entry even when the store fails: asked about c1 and c2, the answer
  // is false for both, not an empty map.
  std::map<std::string, bool> none;
  for (const auto& id : chunkIDs) none[id] = false;
  return none;
}

// ---- fileProjection ----

Error fileProjection::Apply(const Event& ev) {
  json::Value frame = json::Value::MakeObject();
  frame.Set("T", ev.Type);
  frame.Set("S", ev.Sender);
  const json::Value& meta = ev.Meta;
  // Null both for a missing key and for metadata that is not an object. The pointer leads into
  // ev.Meta and is good only while the event lives.
  auto metaValue = [&meta](std::string_view key) -> const json::Value* {
    return meta.IsObject() ? meta.Find(key) : nullptr;
  };
  std::shared_ptr<filesync::Transfer> t = n_.files();
  if (ev.Type == "FD" || ev.Type == "FI") {
    const json::Value* target = metaValue("t");
    // An event without a target still reaches the transfer, with an empty "t" that matches no
    // file.
    frame.Set("t", target != nullptr ? *target : json::Value(""));
    if (ev.Type == "FD") return t->HandleFD(ev.ChatID, frame);
    if (const json::Value* info = metaValue("info")) frame.Set("info", *info);
    return t->HandleFI(ev.ChatID, frame);
  }
  if (ev.Type != "FA") return {};
  // Content may be absent or not an object; the announcement then goes on with its metadata alone.
  const json::Value* f = ev.Content && ev.Content->IsObject() ? ev.Content->Find("f") : nullptr;
  if (f != nullptr) frame.Set("f", *f);
  if (const json::Value* fid = metaValue("fid")) frame.Set("fid", *fid);
  if (const json::Value* fch = metaValue("fch")) frame.Set("fch", *fch);
  // The offer below passes only ids and a time, so the announcement must have been applied first;
  // a failure here means no offer.
  if (Error err = t->HandleFA(ev.ChatID, frame, ev.TS)) return err;

  std::string fileID;
  // The metadata id wins, and the content's id is used when "fid" is missing, empty or not a
  // string. With neither, the event is applied but not offered.
  if (const json::Value* fid = metaValue("fid"); fid != nullptr && fid->IsString()) {
    fileID = fid->str();
  }
  if (fileID.empty() && f != nullptr && f->IsObject()) {
    const json::Value& id = f->Get("id");
    if (id.IsString()) fileID = id.str();
  }
  if (!fileID.empty()) n_.ports().files->offerFileForDownload(ev.ChatID, fileID, ev.TS);
  return {};
}

// ---- The node's transfer port ----

namespace {

// Holds only the node and asks it for the transfer on each call, so creating the port does not
// build one.
class nodeTransferPort final : public TransferPort {
 public:
  explicit nodeTransferPort(Node& n) : n_(n) {}
  std::shared_ptr<fileExchange> makeTransfer() override {
    // The exchange shares the node's transfer, so stopping the exchange stops it for everyone.
    return std::make_shared<transferExchange>(n_.files());
  }
  std::string newFileID() override { return n_.files()->newFileID(); }
  // A held file announced again in another chat; its full-info side file
  // is not carried along, so the reference to it is dropped.
  Result<fileAnnouncement> Reannounce(const std::string& target, const storage::FileRecord& rec,
                                      const reannounceOptions& opts) override {
    filesync::ReannounceOptions o;
    o.Record = rec;
    o.FileID = opts.NewID;
    o.CoverID = opts.CoverID;
    o.CoverOf = opts.CoverOf;
    o.Role = opts.Role;
    VOX_ASSIGN_OR_RETURN(auto a, n_.files()->Reannounce(target, o));
    return fileAnnouncement{std::move(a.FileID), std::move(a.Payload)};
  }
  void complete(const std::string& chat, const std::string& fileID) override {
    n_.files()->AnnounceComplete(chat, fileID);
  }
  void SetOpen(const std::vector<std::string>& chats) override {
    // Without file runtimes on the node there are no downloads to tell, and the call does nothing.
    if (nodeFileRuntimes* rt = fileRuntimesOf(n_)) rt->downloads().SetOpen(chats);
  }

 private:
  Node& n_;
};

}  // namespace

// The port keeps a reference to n, which must outlive it.
std::shared_ptr<TransferPort> newNodeTransferPort(Node& n) {
  return std::make_shared<nodeTransferPort>(n);
}

}  // namespace vox::engine
