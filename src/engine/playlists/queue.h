// The node's play queue: what a client plays now and what comes next, over
// the audio files of one chat or one playlist. The node plays no sound; it
// keeps the source, the mode and the current track, answers which entry
// comes next, lists the next ones for the "queue" view, and fetches coming
// tracks ahead so that they are at hand when their turn comes. Nothing is
// stored: the queue is idle after a restart.
//
// Entries are never cached: every operation reads its source again, with
// no lock held, so a concurrent stop or start may land between the read
// and the update (the later update wins). One lock (mu_) guards source,
// mode, current key and order; it is never held while reading the source,
// fetching ahead or raising the change notice.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/thread_annotations.h"
#include "engine/collections/node_collections.h"
#include "engine/files/file_item.h"
#include "playqueue/playqueue.h"

namespace vox::engine {

class Node;

// "записи нет в источнике очереди"; returned unwrapped.
extern const Error ErrQueueNoEntry;
// "очередь не заведена"; returned unwrapped.
extern const Error ErrQueueIdle;

inline constexpr std::string_view kQueueChat = "chat";
inline constexpr std::string_view kQueuePlaylist = "playlist";

// How long an ahead-fetch waits for its file.
inline constexpr std::chrono::seconds kQueueAheadWait{300};
// Ahead-fetches waiting at once, each a node task: a client stepping
// through a long list faster than files arrive gets no more than these,
// and one per entry key.
inline constexpr size_t kMaxQueueAheadFetches = 8;

struct QueueSource {
  std::string Kind;   // "playlist", else read as "chat"
  std::string Chat;   // the chat; for a playlist the one holding it
  std::string Owner;  // a playlist's owner DID
  std::string Name;   // a playlist's collection name
  bool Shuffle = false;  // play a playlist in an order shuffled at start
  bool operator==(const QueueSource&) const = default;
};

struct QueueEntry {
  std::string Chat;
  std::string File;
  std::string Name;
  std::string MIME;
  playqueue::State State;
  // Chat, "/", File: identifies the entry everywhere in the queue.
  std::string Key() const { return Chat + "/" + File; }
  bool operator==(const QueueEntry&) const = default;
};

// "here", "coming" or "unreachable" from a file row.
std::string queueStateOf(const FileItem& row);
QueueEntry entryOf(const FileItem& row);
// The chat's audio files that are not parts, oldest first (stable by TS);
// deleted rows stay.
std::vector<QueueEntry> chatQueueEntries(const std::vector<FileItem>& rows);
// A file row by chat and file id; none when the chat has no such row.
using queueFileLookup =
    std::function<std::optional<FileItem>(const std::string& chat, const std::string& file)>;
// The playlist's values with a state and a "file" pointer, in track order;
// a file without a row is "unreachable" with empty name and MIME.
std::vector<QueueEntry> playlistQueueEntries(const std::vector<CollectionValueRow>& values,
                                             const std::string& chat,
                                             const queueFileLookup& lookup);
// The source's entries, read from the node's store and file port.
Result<std::vector<QueueEntry>> queueEntries(Node& n, const QueueSource& src);

// What QueueView answers.
struct QueueViewState {
  std::string State;  // "playing" or "idle"
  std::optional<QueueSource> Source;
  std::string Mode;  // as stored
  std::optional<QueueEntry> Current;
  std::vector<QueueEntry> Next;  // up to 3, for "down" and "up" only
};

// The queue's state and rules over three functions: the source's entries,
// the ahead-fetch of one entry and the change notice.
class queueKeeper {
 public:
  using entriesFunc = std::function<Result<std::vector<QueueEntry>>(const QueueSource&)>;
  using fetchFunc = std::function<void(const QueueEntry&)>;
  queueKeeper(entriesFunc entries, fetchFunc fetch, std::function<void()> notify);

  Result<QueueEntry> start(const std::string& first, const std::string& mode,
                           const QueueSource& src);
  // Steps from after (not the stored current key); an empty mode means the
  // queue's. None without a pick: the queue is idle then.
  Result<std::optional<QueueEntry>> next(const std::string& after, const std::string& mode);
  Error at(const std::string& key);
  void setMode(const std::string& mode);
  void stop();
  QueueViewState view();

 private:
  std::vector<QueueEntry> arrangedLocked(const std::vector<QueueEntry>& entries) const
      VOX_REQUIRES(mu_);
  // The entries to fetch ahead from the current key.
  std::vector<QueueEntry> preloadLocked(const std::vector<QueueEntry>& entries) const
      VOX_REQUIRES(mu_);
  void fetchAll(const std::vector<QueueEntry>& ahead);

  mutable Mutex mu_;
  std::optional<QueueSource> src_ VOX_GUARDED_BY(mu_);
  std::string mode_ VOX_GUARDED_BY(mu_);
  std::string current_ VOX_GUARDED_BY(mu_);
  std::vector<std::string> order_ VOX_GUARDED_BY(mu_);
  const entriesFunc entries_;
  const fetchFunc fetch_;
  const std::function<void()> notify_;
};

// The node's keeper: entries from queueEntries, ahead-fetches as counted
// node tasks through the file port's DownloadNow, notices for the view
// scope "queue".
std::shared_ptr<queueKeeper> newNodeQueue(Node& n);

// The node's operations; each builds the keeper on first use.
Result<QueueEntry> QueueStart(Node& n, const std::string& first, const std::string& mode,
                              const QueueSource& src);
Result<std::optional<QueueEntry>> QueueNext(Node& n, const std::string& after,
                                            const std::string& mode);
Error QueueAt(Node& n, const std::string& key);
void QueueMode(Node& n, const std::string& mode);
void QueueStop(Node& n);
QueueViewState QueueView(Node& n);

}  // namespace vox::engine
