// Folder links in the engine: creating, changing, removing and listing the
// link records, running passes one at a time and booking their totals and
// newest rejections, the background folder loop, and nodeFolderChat, the
// node as the chat side of the folder-sync Runner.
//
// Locks: the pass lock (folderRuntime::run) is held for a whole RunFolders;
// folderLinkBook::mu only for its sets, the asked runs and the fetch
// back-offs; folderLinkBook::recordMu for each read-change-save of a link record (UpdateFolder, UnlinkFolder, and a
// pass booking its results), so a pass never undoes a command that ran
// during it. recordMu may be taken while run is held, never the other way.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/thread_annotations.h"
#include "engine/files/in_place.h"
#include "engine/ports/ports.h"
#include "foldersync/rules.h"
#include "foldersync/runner.h"
#include "storage/records.h"

namespace vox::engine {

class Node;

// "узел: связки папки нет"
extern const Error ErrNoFolderLink;
// "узел: связки папок не поддержаны этим хранилищем"
extern const Error ErrFolderLinksUnsupported;
using foldersync::ErrFolderUnreachable;

// How often the loop runs every link while the device scans fully. A
// variable so tests can shorten it.
extern std::chrono::milliseconds folderLoopInterval;
// How long a pass that uploaded keeps its chat served.
inline constexpr std::chrono::milliseconds kFolderServingHold = std::chrono::seconds(300);
// The newest rejections a link keeps.
inline constexpr size_t kMaxFolderRejections = 20;
// The longest a received file's fetch may wait for its bytes, counted
// from its start whatever arrives.
inline constexpr std::chrono::seconds kFolderFetchWait{30};
// How long all fetches of one pass may wait together, each against a
// deadline fixed when it starts: a sender who is away, or drips a chunk
// now and then, holds the pass no longer than this. It is the most a local
// upload waits behind a pass under way for what members send (besides
// copying what arrived into the folder); the next pass sends it before it
// fetches anything.
inline constexpr std::chrono::seconds kFolderPassFetchBudget{60};
// A file whose fetch failed is not asked for again before this, doubled
// after each further failure up to kFolderFetchBackoffMax.
inline constexpr std::chrono::seconds kFolderFetchBackoff{60};
inline constexpr std::chrono::seconds kFolderFetchBackoffMax{3600};
// The most files a link book remembers a failed fetch of; past it the
// earliest retry is forgotten first.
inline constexpr size_t kMaxFolderFetchBackoffs = 4096;
// The most distinct links whose asked runs wait for the running drain;
// asking for more turns them into one run of every link.
inline constexpr size_t kMaxAskedFolderRuns = 32;

struct FolderLinkRules {
  std::optional<foldersync::Rules> ToChat;
  std::optional<foldersync::Rules> ToFolder;
};

struct FolderLinkView {
  storage::FolderLink Link;
  std::string State;  // "idle", "running" or "no_access"
  std::optional<foldersync::Totals> Totals;
  std::optional<std::vector<foldersync::Rejected>> Rejections;
  FolderLinkRules Rules;
};

// Every field optional; for the rules an outer value given as nullopt
// clears them.
struct FolderLinkPatch {
  std::optional<bool> Enabled;
  std::optional<std::string> Direction;
  std::optional<std::string> Label;
  std::optional<std::string> ServeMode;
  std::optional<std::optional<foldersync::Rules>> RulesToChat;
  std::optional<std::optional<foldersync::Rules>> RulesToFolder;
};

// The view state of the links, memory only.
class folderLinkBook {
 public:
  void start(const std::string& id);
  void finish(const std::string& id, bool unreachable);
  void forget(const std::string& id);
  std::string state(const std::string& id);

  // A run of id ("" for every link) asked by a command: answers whether
  // the caller must start the drain that runs it; otherwise the drain
  // already started takes it. Asking twice for a link that waits runs it
  // once.
  bool ask(const std::string& id);
  // The runs asked since the last take, in the order asked; empty ends
  // the drain, so the next ask starts a new one.
  std::vector<std::string> takeAsked();

  // Failed fetches: whether fileID may be fetched at nowMS, and what a
  // fetch's end does to its back-off.
  bool mayFetch(const std::string& fileID, int64_t nowMS);
  void fetchEnded(const std::string& fileID, bool ok, int64_t nowMS);
  // A fetch cut off by its deadline. One that brought chunks is tried
  // again after kFolderFetchBackoff, never longer, so a file that keeps
  // coming slowly still comes a share at a time. One that brought nothing
  // (a holder that claims and never sends) held the pass for its whole
  // share: its back-off grows as a failure's, from twice the base, so the
  // next pass goes to the files behind it.
  void fetchCut(const std::string& fileID, bool progressed, int64_t nowMS);

  // Held around every read-change-save of a link record.
  std::mutex recordMu;

  // Where the folder loop is, for tests that move the clock: waiting (and
  // whether a timer will wake it), and how many waits it began.
  std::atomic<bool> loopWaiting{false};
  std::atomic<bool> loopTimed{false};
  std::atomic<int> loopWaits{0};

 private:
  Mutex mu_;
  std::set<std::string> running_ VOX_GUARDED_BY(mu_);
  std::set<std::string> noAccess_ VOX_GUARDED_BY(mu_);
  std::vector<std::string> asked_ VOX_GUARDED_BY(mu_);
  struct backoff {
    int64_t retryAt = 0;  // Unix ms
    int failures = 0;
  };
  std::map<std::string, backoff> fetchBackoff_ VOX_GUARDED_BY(mu_);
  // fileID's entry, made room for under kMaxFolderFetchBackoffs.
  backoff& backoffOf(const std::string& fileID) VOX_REQUIRES(mu_);
  bool draining_ VOX_GUARDED_BY(mu_) = false;
};

// sendSince: Unix ms; none seeds every listed file, 0 seeds none.
Result<storage::FolderLink> LinkFolder(Node& n, const std::string& chat, const std::string& path,
                                       const std::string& label, const std::string& direction,
                                       const std::optional<foldersync::Rules>& toChat,
                                       const std::optional<foldersync::Rules>& toFolder,
                                       const std::string& serveMode,
                                       std::optional<int64_t> sendSince);
Result<storage::FolderLink> UpdateFolder(Node& n, const std::string& id,
                                         const FolderLinkPatch& patch);
Error UnlinkFolder(Node& n, const std::string& id);
// Whether a link has the id: ErrNoFolderLink when none has (or
// ErrFolderLinksUnsupported when the store keeps no links).
Error FolderLinkKnown(Node& n, const std::string& id);
Result<std::vector<FolderLinkView>> FolderLinks(Node& n);
// One link, or every link for "", each as it is once the pass lock is
// held. A pass's own failure is never returned. A stop ends the pass
// between files and skips the links not yet run.
Error RunFolders(Node& n, const std::string& id, const Context& stop = Context::Background());
// The folder book's ask and take for the node; a node without folder links
// asks for nothing.
bool AskFolderRun(Node& n, const std::string& id);
std::vector<std::string> TakeFolderRuns(Node& n);

// The chat side of the folder passes over the node's files, its chats'
// folder views (the "files" collection of the chat's creator) and its
// transfer.
class nodeFolderChat final : public foldersync::Chat,
                             public foldersync::ChatFolder,
                             public foldersync::Receiver {
 public:
  // stop ends the hashing of a local file between blocks.
  explicit nodeFolderChat(Node& n, Context stop = Context::Background())
      : n_(n), stop_(std::move(stop)) {}
  Result<std::map<std::string, std::string>> ChatFileHashes(const std::string& chat) override;
  Result<std::string> HashAt(const std::string& path) override;
  Result<std::string> Send(const std::string& chat, const std::string& linkID,
                           const std::string& path, const std::string& name,
                           bool inPlace) override;
  Result<std::string> HashOf(FileReader& f, const std::string& path) override;
  Result<std::string> SendOpened(const std::string& chat, const std::string& linkID,
                                 std::shared_ptr<FileReader> f, const std::string& path,
                                 const std::string& name, bool inPlace) override;
  Result<std::map<std::string, std::string>> FolderPaths(const std::string& chat) override;
  Error PlacePath(const std::string& chat, const foldersync::Placed& p) override;
  Error RemovePath(const std::string& chat, const std::string& path) override;
  Result<std::vector<foldersync::ChatFile>> ChatFiles(const std::string& chat) override;
  Error FetchTo(const std::string& chat, const foldersync::ChatFile& f, int dirFD,
                const std::string& name) override;

 private:
  Result<std::string> creatorOf(const std::string& chat);
  Node& n_;
  Context stop_;
  // What is left of this pass's fetch budget.
  std::chrono::nanoseconds fetchLeft_ = kFolderPassFetchBudget;
};

// The folder loop: every link every folderLoopInterval while the device
// scans fully, one last pass when it goes dark, woken by the power state.
std::unique_ptr<Worker> newFolderLoop(Node& n);

}  // namespace vox::engine
