// The node's own file port: the reading side of a chat's files (the list,
// the pending files, fetching in the background, downloading and keeping
// whole files, the held bytes of a file still arriving, the message that
// carries a file) and the info edits and revocations that clients ask for.
// Node::New makes it over the node when the caller leaves the port empty;
// a test may give a fake, or derive from this one to record a seam.
//
// Any thread, many at once. fetchMu_ guards fetching_ only and is never
// held while fetching or calling the store, the transfer or the node.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "autodownload/rules.h"
#include "base/thread_annotations.h"
#include "engine/ports/ports.h"
#include "filesync/reader.h"

namespace vox::engine {

class Node;

// How long a background fetch may run.
inline constexpr std::chrono::minutes kBackgroundFetchLimit{30};
// Background fetches running at once, each a node task: a file asked for
// beyond them is not fetched until it is asked for again.
inline constexpr size_t kMaxBackgroundFetches = 32;

class nodeFilesPort : public FilesPort {
 public:
  nodeFilesPort() = default;
  // Called once by Node::New, before any task of the node runs.
  void bind(Node& n) { n_ = &n; }

  Result<std::vector<FileItem>> Files(const std::string& chat) override;
  Result<std::vector<storage::FileRecord>> PendingFiles(const std::string& chat) override;
  void ensureFetching(const std::string& chat, const std::string& fileID) override;
  Error ensureFileKnown(const std::string& chat, const std::string& fileID) override;
  Result<std::string> DownloadFile(const std::string& chat, const std::string& fileID,
                                   std::chrono::nanoseconds limit) override;
  Error KeepFile(const std::string& chat, const std::string& fileID,
                 std::chrono::nanoseconds limit, const Context& stop) override;
  std::optional<int64_t> FileAvailableEnd(const std::string& fileID, int64_t offset) override;
  std::optional<int64_t> MediaIndexInTail(const std::string& fileID) override;
  Result<std::optional<std::string>> FileMessage(const std::string& chat,
                                                 const std::string& fileID) override;
  Error EditFileInfo(const std::string& chat, const std::string& fileID,
                     const std::string& info) override;
  Error DeleteFile(const std::string& chat, const std::string& fileID) override;
  bool fileHasAllChunks(const std::string& fileID) override;

  // Publishes a held file's announcement as an own "FA" (forwarding).
  Error publishAnnouncement(const std::string& chat, const fileAnnouncement& a) override;
  // Re-announces a held file (known in source as heldID) in chat under
  // newID and publishes it.
  Error announceHeld(const std::string& chat, const std::string& newID, const std::string& source,
                     const std::string& heldID) override;

  // Why automatic download passes the file by: "size", "age" or "".
  std::string autoSkipReason(const std::optional<storage::FileRecord>& rec,
                             const std::string& state);

  // Seams of automatic download and of the stalled-fetch book, which fill
  // them where they land: the settings in force and the connection kind
  // (until then the defaults and "unknown"), and the end of a fetch
  // (until then nothing).
  virtual autodownload::Settings autoSettings() { return autodownload::Defaults(); }
  virtual std::string connectionKind() { return "unknown"; }
  virtual void noteFetchEnded(const std::string& /*chat*/, const std::string& /*fileID*/) {}

  // Background fetches running now, for tests.
  size_t TEST_Fetching();
  // Background fetches started since the port was made, for tests.
  uint64_t TEST_FetchesStarted() const { return started_.load(); }

 protected:
  Node& node() { return *n_; }

 private:
  std::optional<storage::FileRecord> record(const std::string& fileID);
  void backgroundFetch(const std::string& chat, const std::string& fileID);
  // Checks a file held whole and not yet checked in the background, in a
  // slot of the background fetches (no fetch is started).
  void ensureChecked(const std::string& fileID);
  // Takes a background slot for fileID: false when one runs for it or
  // every slot is taken.
  bool takeSlot(const std::string& fileID);
  // The sender or the chat's creator; err when neither.
  bool mayChange(const std::string& chat, const storage::FileRecord& rec);

  Node* n_ = nullptr;
  std::mutex fetchMu_;
  std::set<std::string> fetching_ VOX_GUARDED_BY(fetchMu_);
  // The cap was met and said so; cleared when a fetch ends.
  bool capSaid_ VOX_GUARDED_BY(fetchMu_) = false;
  std::atomic<uint64_t> started_{0};
};

std::shared_ptr<nodeFilesPort> NewNodeFilesPort();

// A reader over a file whose chunks are all held, once the file is known
// (the port's ensureFileKnown).
Result<filesync::OpenedFile> OpenFile(Node& n, const std::string& chat, const std::string& fileID);
// Starts the background fetch (the port's ensureFetching), then a reader
// whose reads wait up to wait for each chunk still missing, asking for it
// at once, or until ctx ends.
Result<filesync::OpenedFile> OpenFileStream(Node& n, const Context& ctx, const std::string& chat,
                                            const std::string& fileID,
                                            std::chrono::nanoseconds wait);

}  // namespace vox::engine
