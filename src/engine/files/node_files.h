// The node's side of the file transfer: the Peer through which the node's
// one Transfer reaches the store and the chats, the projection through
// which "FA", "FD" and "FI" reach it, the node's own transfer port and the
// exchange the file lane hands frames to. None of them keeps state: the
// transfer is the node's (Node::files), built on first use and stopped when
// the node closes.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/pipeline/projection.h"
#include "engine/ports/ports.h"
#include "filesync/transfer.h"

namespace vox::engine {

class Node;

// What the file peer needs of the node besides its public face: the raw
// publishing of a built envelope, which only the node's core may do.
using rawPublish = std::function<void(const std::string& chat, const std::string& envelopeJSON)>;

// The transfer's Peer over the node. Store read failures read as absent
// (with a warning); write failures are returned as they are, so callers can
// still tell a full disk apart.
class nodeFilePeer final : public filesync::Peer, public filesync::ChunkPresence {
 public:
  nodeFilePeer(Node& n, rawPublish publish) : n_(n), publish_(std::move(publish)) {}

  std::string ChatCreator(const std::string& chatID) override;
  std::string DID() override;
  std::string Device() override;
  std::optional<storage::FileRecord> File(const std::string& fileID) override;
  std::optional<std::string> GetChunk(const std::string& chunkID) override;
  Error MarkDeleted(const std::string& fileID, int64_t atMicros) override;
  // Seals the frame as an envelope of the chat and sends it without
  // logging it; class "b" for chunk data. Without a network nothing is
  // sent and nothing fails.
  Error Publish(const std::string& chatID, const json::Value& frame,
                std::string_view lane) override;
  Error PublishTaken(const std::string& chatID, json::Value frame, std::string_view lane) override;
  Error SaveChunk(const std::string& chunkID, const std::string& bytes) override;
  Error SaveChunks(const std::vector<storage::BlobChunk>& chunks, size_t& stored) override;
  Error SaveFile(const storage::FileRecord& rec) override;
  Error MarkDownloaded(const std::string& fileID) override;
  Error MarkBroken(const std::string& fileID) override;
  std::map<std::string, bool> HasChunks(const std::vector<std::string>& chunkIDs) override;

 private:
  Node& n_;
  rawPublish publish_;
};

// "FA", "FD" and "FI" as the pipeline applies them, handed to the transfer;
// a new announcement is then offered to automatic download.
class fileProjection final : public Projection {
 public:
  explicit fileProjection(Node& n) : n_(n) {}
  Error Apply(const Event& ev) override;
  std::vector<std::string> Types() override { return {"FA", "FD", "FI"}; }

 private:
  Node& n_;
};

// The file lane's view of the node's transfer.
class transferExchange final : public fileExchange {
 public:
  explicit transferExchange(std::shared_ptr<filesync::Transfer> t) : t_(std::move(t)) {}
  Error Handle(const std::string& chat, const json::Value& fields, const std::string& blob,
               bool more) override {
    return t_->Handle(chat, fields, blob, more);
  }
  void Stop() override { t_->Stop(); }

 private:
  std::shared_ptr<filesync::Transfer> t_;
};

// The node's own transfer port, answered from its one transfer.
std::shared_ptr<TransferPort> newNodeTransferPort(Node& n);

}  // namespace vox::engine
