/*
 * Joins one node to its power, stall and download runtimes in both directions. Calls from the
 * engine enter through the files port at the end and go straight to the runtime concerned; what a
 * runtime needs from the node goes out through its own side class to the store, the transfer, the
 * executor or the ports. The power and download runtimes also meet here: a power report wakes the
 * download task through powerSide, and the download task reads the power facts back through
 * downloadSide. All of them hold plain references, so the node must outlive the port.
 */
#include "engine/files/node_runtimes.h"

#include <mutex>
#include <set>

#include "base/log.h"
#include "engine/core/node.h"
#include "engine/files/file_port.h"
#include "engine/guard/node_guard.h"
#include "filesync/transfer.h"

namespace vox::engine {

using std::chrono::milliseconds;

// ---- The three host seams over the node ----

class nodeFileRuntimes::powerSide final : public powerHost {
 public:
  // Keeps the references and calls nothing: rt is still being built at this point, and its
  // runtimes do not exist yet.
  powerSide(Node& n, nodeFileRuntimes& rt) : n_(n), rt_(rt) {}
  int64_t nowMS() override { return n_.nowMS(); }
  int activeDownloads() override { return rt_.downloads().queue().Active(); }
  // The recheck is asked for before the poke, so a task woken by the poke runs with the request
  // already made. The poke goes out in both cases.
  void wakeDownloads(bool recheck) override {
    autoDownloadRuntime& dl = rt_.downloads();
    if (recheck) dl.recheck();
    dl.poke();
  }
  void releaseGuardSilence() override { n_.ports().safety->releaseGuardSilence(); }
  void startGuardWatch() override { n_.ports().safety->startGuardWatch(); }
  // A node without a keeper guard answers false, as for a chat that was not silenced, and
  // HoldServing then stops before keepChatFresh.
  bool dropGuardSilence(const std::string& chat) override {
    keeperGuard* g = guardOf(n_);
    return g != nullptr && g->dropSilence(chat);
  }
  // Reached from HoldServing only after dropGuardSilence answered true, so a hold that is merely
  // renewed neither subscribes again nor raises another notice.
  void keepChatFresh(const std::string& chat) override {
    n_.ensureSubscribed(chat);
    n_.notifyScoped({ViewScope{"connection", "", ""}});
  }

 private:
  Node& n_;
  nodeFileRuntimes& rt_;
};

// Needs the node alone: unlike the other two sides it never reaches into a sibling runtime, so it
// takes no nodeFileRuntimes.
class nodeFileRuntimes::stallSide final : public stallHost {
 public:
  explicit stallSide(Node& n) : n_(n) {}
  std::string ownDID() override { return n_.DID(); }
  std::string ownDevice() override { return n_.Device(); }
  // A failed member read is returned as the error, never as an empty list, so the caller can tell
  // the two apart.
  Result<std::vector<std::string>> memberDIDs(const std::string& chat) override {
    VOX_ASSIGN_OR_RETURN(std::vector<Member> members, n_.Members(chat));
    std::vector<std::string> dids;
    dids.reserve(members.size());
    for (const Member& m : members) dids.push_back(m.ID);
    return dids;
  }
  bool fileHasAllChunks(const std::string& fileID) override {
    return n_.ports().files->fileHasAllChunks(fileID);
  }
  // One shared pointer serves both calls, so the stall and the denials are cleared on the same
  // Transfer, and it stays alive until the second call returns.
  void forgetTransferStall(const std::string& fileID) override {
    std::shared_ptr<filesync::Transfer> t = n_.files();
    t->forgetStall(fileID);
    t->ForgetDenials(fileID);
  }
  void sayHeldComplete(const std::string& fileID) override { n_.sayHeldComplete(fileID); }
  void restartStalledFetch(const std::string& chat, const std::string& fileID) override {
    n_.ports().files->ensureFetching(chat, fileID);
  }

 private:
  Node& n_;
};

class nodeFileRuntimes::downloadSide final : public downloadHost {
 public:
  downloadSide(Node& n, nodeFileRuntimes& rt) : n_(n), rt_(rt) {}
  int64_t nowMS() override { return n_.nowMS(); }
  // Two layers of answer: an error when the read failed, an empty optional when the store has no
  // such record.
  Result<std::optional<storage::FileRecord>> fileRecord(const std::string& fileID) override {
    return n_.store()->GetFile(fileID);
  }
  Result<std::map<std::string, bool>> hasChunks(const std::vector<std::string>& ids) override {
    return n_.store()->HasBlobChunks(ids);
  }
  bool fileBroken(const std::string& fileID) override { return n_.files()->isBroken(fileID); }
  // Reads the key that storeSettings writes; the two must keep using the same one, or saved
  // settings would not be found again.
  Result<std::optional<std::string>> storedSettings() override {
    return n_.store()->GetConfig(std::string(kAutoDownloadSettingsKey));
  }
  Error storeSettings(const std::string& text) override {
    return n_.store()->SetConfig(std::string(kAutoDownloadSettingsKey), text);
  }
  Result<std::vector<std::string>> chatIDs() override {
    VOX_ASSIGN_OR_RETURN(std::vector<storage::Chat> chats, n_.store()->ListChats());
    std::vector<std::string> ids;
    ids.reserve(chats.size());
    for (const storage::Chat& c : chats) ids.push_back(c.ID);
    return ids;
  }
  Result<std::vector<storage::FileRecord>> pendingFiles(const std::string& chat) override {
    return n_.ports().files->PendingFiles(chat);
  }
  Error ensureFileKnown(const std::string& chat, const std::string& fileID) override {
    return n_.ports().files->ensureFileKnown(chat, fileID);
  }
  // The context is not passed on. The fetch runs under the background context that
  // nodeFileRuntimes::keepFile supplies, with the deadline as its limit.
  Error keepFile(const Context&, const std::string& chat, const std::string& fileID,
                 milliseconds deadline) override {
    return rt_.keepFile(chat, fileID, deadline);
  }
  // The facts are a copy made under the power state's lock, so a decision based on them sees one
  // moment and holds no lock.
  powerFacts power() override { return rt_.power().facts(); }
  void notifyDownloads() override { n_.notifyScoped({ViewScope{"downloads", "", ""}}); }
  bool goTask(std::function<void()> fn) override { return n_.goTask(std::move(fn)); }
  std::function<void()> after(milliseconds d, std::function<void()> fn) override {
    return n_.executor().after(d, std::move(fn));
  }

 private:
  Node& n_;
  nodeFileRuntimes& rt_;
};

// ---- nodeFileRuntimes ----

nodeFileRuntimes::nodeFileRuntimes(Node& n)
    : n_(n),
      powerHost_(std::make_unique<powerSide>(n, *this)),
      stallHost_(std::make_unique<stallSide>(n)),
      downloadHost_(std::make_unique<downloadSide>(n, *this)),
      power_(std::make_unique<folderRuntime>(*powerHost_)),
      stalls_(std::make_unique<stallWakes>(*stallHost_, [&n] { return n.nowMS(); })),
      downloads_(std::make_unique<autoDownloadRuntime>(*downloadHost_)) {}

// Defined here because the unique_ptr members need the three side classes complete. Members go in
// reverse order of declaration: the runtimes first, then the hosts they refer to. Moving a host
// below its runtime in the class would break that.
nodeFileRuntimes::~nodeFileRuntimes() = default;

Error nodeFileRuntimes::keepFile(const std::string& chat, const std::string& fileID,
                                 milliseconds deadline) {
  // The port's KeepFile tells the stall book how the fetch ended.
  return n_.ports().files->KeepFile(chat, fileID, deadline, Context::Background());
}

// ---- The node's files port ----

namespace {

// Run hands its context to the loop and returns when the loop does. Stop cancels nothing itself;
// it sends the same poke that a power report sends.
class downloadWorker final : public Worker {
 public:
  explicit downloadWorker(autoDownloadRuntime& rt) : rt_(rt) {}
  void Run(const Context& ctx) override { rt_.downloadLoop(ctx); }
  void Stop() override { rt_.poke(); }

 private:
  autoDownloadRuntime& rt_;
};

// The reading side of the files is the file port's; this one adds the
// runtimes behind its seams.
class ownFilesPort final : public nodeFilesPort {
 public:
  explicit ownFilesPort(Node& n) : rt_(n) {}

  autodownload::Settings autoSettings() override { return rt_.downloads().current(); }
  std::string connectionKind() override { return rt_.downloads().downloadConnection(); }
  void noteFetchEnded(const std::string& chat, const std::string& fileID) override {
    rt_.stalls().noteFetchEnded(chat, fileID);
  }
  void wakeStalledOnExchange(const std::string& chat, const json::Value& fields) override {
    rt_.stalls().wakeStalledOnExchange(chat, fields);
  }
  void wakeAllStalled() override { rt_.stalls().wakeAllStalled(); }
  void offerFileForDownload(const std::string& chat, const std::string& fileID,
                            int64_t atMicros) override {
    rt_.downloads().offerFileForDownload(chat, fileID, atMicros);
  }
  void forgetStalledFile(const std::string& fileID) override {
    rt_.stalls().forgetStalledFile(fileID);
  }
  void wakeStalledFor(const std::vector<std::string>& dids,
                      const std::vector<std::string>& returned) override {
    rt_.stalls().wakeStalledFor(dids, returned);
  }
  void assumeUnheardPhone() override { rt_.power().assumeUnheardPhone(); }
  bool deviceCharging() override { return rt_.power().deviceCharging(); }
  bool screenOn() override { return rt_.power().screenOn(); }
  bool servingHeld(const std::string& chat) override { return rt_.power().servingHeld(chat); }
  Error DownloadNow(const Context& ctx, const std::string& chat, const std::string& fileID,
                    std::chrono::milliseconds wait) override {
    return rt_.downloads().DownloadNow(ctx, chat, fileID, wait);
  }
  std::unique_ptr<Worker> folderLoop() override { return newFolderLoop(rt_.node()); }
  // Each call makes a new worker, but they all refer to the one download runtime held in rt_.
  std::unique_ptr<Worker> downloadLoop() override {
    return std::make_unique<downloadWorker>(rt_.downloads());
  }

  // Held by value, so the runtimes live exactly as long as the port. It is public because
  // fileRuntimesOf hands out its address.
  nodeFileRuntimes rt_;
};

}  // namespace

std::shared_ptr<FilesPort> newNodeFilesPort(Node& n) { return std::make_shared<ownFilesPort>(n); }

// The pointer is borrowed from the port and is valid only while that port lives. The cast gives
// null for another kind of port and also for an empty pointer, so callers must check the answer.
nodeFileRuntimes* fileRuntimesOf(const Node& n) {
  auto* own = dynamic_cast<ownFilesPort*>(n.ports().files.get());
  return own == nullptr ? nullptr : &own->rt_;
}

}  // namespace vox::engine
