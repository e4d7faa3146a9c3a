// For tests of the node's files: a node over a real SQL store with the
// composite chunk store on top (chunk files in the store's temporary
// directory), a files port that records what is offered to automatic
// download, and a store layer whose chunk reads and writes fail on demand.
#pragma once

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <random>
#include <thread>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/atomic_file.h"
#include "engine/chats/invites.h"
#include "engine/chats/testing_chats.h"
#include "engine/core/node.h"
#include "engine/files/file_port.h"
#include "engine/membership/testing_kit.h"
#include "seal/sealed_store.h"
#include "sqlitestore/testing_fixture.h"
#include "storage/blob_batch.h"
#include "storage/forwarding_store.h"
#include "store/composite.h"

namespace vox::engine::testing {

inline const KeySharingGrant kInvite{"invite", true};

// Polls f until it holds or the bound passes.
inline bool within(const std::function<bool()>& f, std::chrono::seconds bound) {
  auto until = std::chrono::steady_clock::now() + bound;
  while (!f()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// size bytes from a generator seeded with seed.
inline std::string seeded(size_t size, uint32_t seed) {
  std::string s(size, '\0');
  std::mt19937 g(seed);
  for (auto& ch : s) ch = static_cast<char>(g());
  return s;
}

class recordingFiles final : public nodeFilesPort {
 public:
  struct offer {
    std::string chat, fileID;
    int64_t at = 0;
    bool operator==(const offer&) const = default;
  };
  void offerFileForDownload(const std::string& chat, const std::string& fileID,
                            int64_t at) override {
    std::lock_guard lk(mu_);
    offers_.push_back({chat, fileID, at});
  }
  std::vector<offer> offers() {
    std::lock_guard lk(mu_);
    return offers_;
  }

 private:
  std::mutex mu_;
  std::vector<offer> offers_;
};

// Chunk reads and presence questions fail while failing is set; chunk
// writes fail as on a full disk (ENOSPC) while full is set.
class chunkFault final : public storage::ForwardingStore, public storage::BlobBatchStore {
 public:
  using ForwardingStore::ForwardingStore;
  Result<std::optional<std::string>> GetBlobChunk(const std::string& id) override {
    if (failing) return Error::New("диск: чтение подстроенно не удалось");
    return ForwardingStore::GetBlobChunk(id);
  }
  Result<std::map<std::string, bool>> HasBlobChunks(const storage::StringList& ids) override {
    if (failing) return Error::New("диск: спрос подстроенно не удался");
    return ForwardingStore::HasBlobChunks(ids);
  }
  Error SaveBlobChunk(const std::string& id, const std::string& data) override {
    if (full) return PathError("write", "blobs/" + id, ENOSPC);
    return ForwardingStore::SaveBlobChunk(id, data);
  }
  Error SaveBlobChunks(const std::vector<storage::BlobChunk>& chunks, size_t& stored) override {
    stored = 0;
    if (full && !chunks.empty()) return PathError("write", "blobs/" + chunks[0].ID, ENOSPC);
    return storage::SaveBlobChunks(*inner_, chunks, stored);
  }
  std::atomic<bool> failing{false};
  std::atomic<bool> full{false};
};

// A node whose store is SQL, then the composite chunk layer, then the
// fault layer; ports and parts may be set before start().
struct fileNode {
  kitMember self;
  sqlitestore::testing::TempStore sql;
  std::unique_ptr<store::Composite> chunks;
  std::unique_ptr<seal::Store> sealed;  // on the node's whole stack only
  std::unique_ptr<chunkFault> fault;
  std::shared_ptr<fakeAccount> account = std::make_shared<fakeAccount>();
  std::shared_ptr<recordingFiles> files = std::make_shared<recordingFiles>();
  NodeParts parts = kitNodeParts();
  std::unique_ptr<Node> node;
  // The node keeps its own collections (real records, replicated between
  // members) instead of the fake account.
  bool ownCollections = false;

  // nodeStack: the sealed layer over the composite too, under a seal key,
  // as the node's own stack is (store::OpenNodeStack).
  explicit fileNode(const std::string& name = "node", bool startNow = true, bool nodeStack = false)
      : self(newMember(name)) {
    auto c = store::Composite::OpenNode(&sql.store(), sql.dir().File("blobs"));
    EXPECT_TRUE(c.ok()) << c.error().text();
    if (c.ok()) chunks = std::move(c).value();
    storage::Store* top = chunks.get();
    if (nodeStack && chunks) {
      auto w = seal::Wrap(chunks.get(), seal::Key(std::string(seal::kKeySize, 'f')));
      EXPECT_TRUE(w.ok()) << w.error().text();
      if (w.ok()) {
        sealed = std::move(w).value();
        top = sealed.get();
      }
    }
    fault = std::make_unique<chunkFault>(top);
    account->ownerDID = self.did();
    if (startNow) start();
  }
  void start() {
    if (!ownCollections) parts.ports.collections = account;
    if (!parts.ports.files) parts.ports.files = files;
    auto n = Node::New(self.id, fault.get(), std::move(parts));
    EXPECT_TRUE(n.ok()) << n.error().text();
    if (n.ok()) node = std::move(n).value();
  }
  ~fileNode() {
    if (node) node->Close();
    node.reset();
    fault.reset();
    sealed.reset();
    if (chunks) (void)chunks->Close();
  }
  storage::Store& store() { return *fault; }
};

}  // namespace vox::engine::testing
