/*
 * Turns a chat's or a playlist's files into an ordered list of entries and steps a current key
 * through it, fetching coming entries ahead. An operation that needs entries copies the source
 * under the lock, reads the entries unlocked, then takes the lock again to arrange them, move the
 * current key and work out what to fetch. Fetches and the change notice follow once the lock is
 * released. Entries go to the playqueue rules as key and state, and the keys that come back are
 * looked up in the same list. The node builds one keeper on first use and wires it to its store,
 * file port and tasks.
 */
#include "engine/playlists/queue.h"

#include <algorithm>
#include <map>
#include <unordered_map>
#include <utility>

#include "base/log.h"
#include "engine/core/node.h"
#include "engine/playlists/playlists.h"

namespace vox::engine {

const Error ErrQueueNoEntry = Error::New("записи нет в источнике очереди");
const Error ErrQueueIdle = Error::New("очередь не заведена");

namespace pq = playqueue;

namespace {

bool isPlaylist(const QueueSource& src) { return src.Kind == kQueuePlaylist; }

// A shuffled playlist has its order arranged at start and plays it down.
std::string modeFor(const QueueSource& src, const std::string& mode) {
  // The stored mode stays "shuffle" and is swapped only at the point of use, so the view still
  // shows the mode the client asked for.
  if (isPlaylist(src) && mode == pq::kShuffle) return std::string(pq::kDown);
  return mode;
}

// The first match wins when a key occurs twice. The pointer leads into entries, so it holds only
// while that vector lives unchanged.
const QueueEntry* entryByKey(const std::vector<QueueEntry>& entries, const std::string& key) {
  for (const QueueEntry& e : entries) {
    if (e.Key() == key) return &e;
  }
  return nullptr;
}

std::vector<pq::Track> tracksFor(const std::vector<QueueEntry>& entries) {
  std::vector<pq::Track> out;
  out.reserve(entries.size());
  for (const QueueEntry& e : entries) out.push_back(pq::Track{e.Key(), e.State});
  return out;
}

bool isPlayableAudio(const FileItem& row) {
  return row.MIME.starts_with("audio/") && row.PartOf.empty();
}

// Ids in log lines: the first 12 bytes and an ellipsis.
std::string shortened(const std::string& id) {
  // An id of exactly 12 bytes stays whole; one of 13 is cut and gets the ellipsis.
  return id.size() <= 12 ? id : id.substr(0, 12) + "…";
}

}  // namespace

// ---- Entries ----

std::string queueStateOf(const FileItem& row) {
  if (row.State == kFileComplete) return std::string(pq::kHere);
  // Checked before the stall reasons: a file with 3 chunks that is stalled for want of an answer
  // is still "coming". A stall reason not listed below also ends as "coming".
  if (row.ChunksHave > 0) return std::string(pq::kComing);
  if (row.Stalled == filesync::kStallNoAnswer || row.Stalled == filesync::kStallWaitingSender ||
      row.Stalled == filesync::kStallWaitingHolder) {
    return std::string(pq::kUnreachable);
  }
  return std::string(pq::kComing);
}

QueueEntry entryOf(const FileItem& row) {
  return QueueEntry{row.ChatID, row.ID, row.Name, row.MIME, queueStateOf(row)};
}

std::vector<QueueEntry> chatQueueEntries(const std::vector<FileItem>& rows) {
  std::vector<const FileItem*> audio;
  for (const FileItem& r : rows) {
    if (isPlayableAudio(r)) audio.push_back(&r);
  }
  // Sorts pointers, so the file rows are not copied. Rows with equal TS keep the order the file
  // port gave them.
  std::stable_sort(audio.begin(), audio.end(),
                   [](const FileItem* a, const FileItem* b) { return a->TS < b->TS; });
  std::vector<QueueEntry> out;
  out.reserve(audio.size());
  for (const FileItem* r : audio) out.push_back(entryOf(*r));
  return out;
}

std::vector<QueueEntry> playlistQueueEntries(const std::vector<CollectionValueRow>& values,
                                             const std::string& chat,
                                             const queueFileLookup& lookup) {
  std::vector<QueueEntry> out;
  // Any file type plays from a playlist: only a chat source keeps audio.
  for (const playlistTrack& t : playlistTracks(values)) {
    const CollectionValueRow& v = *t.Value;
    if (!v.Pointer || v.Pointer->Y != "file") continue;
    // A pointer without a chat means the file lies in the chat that holds the playlist.
    const std::string& inChat = v.Pointer->C.empty() ? chat : v.Pointer->C;
    if (std::optional<FileItem> row = lookup(inChat, t.File)) {
      QueueEntry e = entryOf(*row);
      // The key is the track's chat and file, whatever chat the row names.
      e.Chat = inChat;
      e.File = t.File;
      out.push_back(std::move(e));
    } else {
      // A track without a row keeps its place in the list and has a usable key; being
      // "unreachable", it is not fetched ahead.
      out.push_back(QueueEntry{inChat, t.File, "", "", std::string(pq::kUnreachable)});
    }
  }
  return out;
}

Result<std::vector<QueueEntry>> queueEntries(Node& n, const QueueSource& src) {
  FilesPort& files = *n.ports().files;
  if (!isPlaylist(src)) {
    // A failed read of a chat source fails the whole call, unlike the lookups of a playlist below.
    VOX_ASSIGN_OR_RETURN(auto rows, files.Files(src.Chat));
    return chatQueueEntries(rows);
  }
  VOX_ASSIGN_OR_RETURN(auto values, n.CollectionValues(src.Chat, src.Owner, src.Name));
  // Each chat's rows are read once per call; unreadable ones count as none.
  std::map<std::string, std::unordered_map<std::string, FileItem>> byChat;
  auto lookup = [&](const std::string& chat, const std::string& file) -> std::optional<FileItem> {
    auto it = byChat.find(chat);
    if (it == byChat.end()) {
      // The empty map goes in before the read, so a chat whose read fails is remembered as having
      // no rows and is not asked again for each further track.
      it = byChat.emplace(chat, std::unordered_map<std::string, FileItem>{}).first;
      if (auto rows = files.Files(chat); rows.ok()) {
        for (FileItem& r : *rows) it->second.emplace(r.ID, std::move(r));
      }
    }
    auto row = it->second.find(file);
    if (row == it->second.end()) return std::nullopt;
    return row->second;
  };
  return playlistQueueEntries(values, src.Chat, lookup);
}

// ---- The keeper ----

queueKeeper::queueKeeper(entriesFunc entries, fetchFunc fetch, std::function<void()> notify)
    : entries_(std::move(entries)), fetch_(std::move(fetch)), notify_(std::move(notify)) {}

// Puts entries into the order made at start. Keys in the order that the source no longer has drop
// out, and entries added since come last in source order: order b, a, c over entries a, b, d gives
// b, a, d.
std::vector<QueueEntry> queueKeeper::arrangedLocked(const std::vector<QueueEntry>& entries) const {
  if (order_.empty()) return entries;
  // A key listed twice takes its later place.
  std::unordered_map<std::string, size_t> place;
  for (size_t i = 0; i < order_.size(); ++i) place[order_[i]] = i;
  std::vector<std::pair<size_t, const QueueEntry*>> listed;
  std::vector<QueueEntry> out;
  out.reserve(entries.size());
  std::vector<const QueueEntry*> rest;
  for (const QueueEntry& e : entries) {
    auto it = place.find(e.Key());
    if (it == place.end()) {
      rest.push_back(&e);
    } else {
      listed.emplace_back(it->second, &e);
    }
  }
  std::stable_sort(listed.begin(), listed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [_, e] : listed) out.push_back(*e);
  for (const QueueEntry* e : rest) out.push_back(*e);
  return out;
}

std::vector<QueueEntry> queueKeeper::preloadLocked(const std::vector<QueueEntry>& entries) const {
  std::vector<QueueEntry> out;
  // A stop may land while the caller reads the entries; without a source there is nothing to fetch
  // ahead.
  if (!src_) return out;
  const std::vector<QueueEntry> arranged = arrangedLocked(entries);
  for (const std::string& key : pq::Preload(tracksFor(arranged), current_, modeFor(*src_, mode_))) {
    if (const QueueEntry* e = entryByKey(arranged, key)) out.push_back(*e);
  }
  return out;
}

// Keeps the order Preload gave, so when the bound on waiting fetches is met it is the later
// entries that are passed over.
void queueKeeper::fetchAll(const std::vector<QueueEntry>& ahead) {
  for (const QueueEntry& e : ahead) fetch_(e);
}

Result<QueueEntry> queueKeeper::start(const std::string& first, const std::string& mode,
                                      const QueueSource& src) {
  VOX_ASSIGN_OR_RETURN(auto entries, entries_(src));
  const QueueEntry* found = entryByKey(entries, first);
  // Nothing has been changed yet, so a failed start leaves a queue that is already playing as it
  // was.
  if (found == nullptr) return ErrQueueNoEntry;
  QueueEntry entry = *found;
  std::vector<QueueEntry> ahead;
  {
    MutexLock lock(mu_);
    src_ = src;
    mode_ = mode;
    current_ = first;
    // An order left from an earlier shuffled source must not arrange this one.
    order_.clear();
    // The source's Shuffle flag decides this, not the mode. The chosen track goes to the head
    // because the order is played down from it: with a, b, c, d and first c, the order is c
    // followed by a, b, d shuffled.
    if (isPlaylist(src) && src.Shuffle) {
      std::vector<std::string> others;
      for (const QueueEntry& e : entries) {
        if (e.Key() != first) others.push_back(e.Key());
      }
      pq::Shuffle(&others);
      order_.push_back(first);
      order_.insert(order_.end(), others.begin(), others.end());
    }
    ahead = preloadLocked(entries);
  }
  fetchAll(ahead);
  notify_();
  return entry;
}

Result<std::optional<QueueEntry>> queueKeeper::next(const std::string& after,
                                                    const std::string& mode) {
  QueueSource src;
  std::string effective;
  {
    MutexLock lock(mu_);
    if (!src_) return ErrQueueIdle;
    src = *src_;
    // A mode given here steers this one step only; it is not stored, and the fetch ahead below
    // goes by the stored mode.
    effective = modeFor(src, mode.empty() ? mode_ : mode);
  }
  VOX_ASSIGN_OR_RETURN(auto entries, entries_(src));
  std::optional<QueueEntry> picked;
  std::vector<QueueEntry> ahead;
  {
    MutexLock lock(mu_);
    const std::vector<QueueEntry> arranged = arrangedLocked(entries);
    std::optional<pq::Pick> pick = pq::Next(tracksFor(arranged), after, effective, false);
    if (pick) {
      picked = *entryByKey(arranged, pick->ID);
      // Set before preloadLocked, which counts from current_. That call arranges the entries
      // itself, so it gets the unarranged list.
      current_ = pick->ID;
      ahead = preloadLocked(entries);
    } else {
      // No pick ends the queue: a further next or at answers ErrQueueIdle until a new start.
      src_.reset();
      current_.clear();
      order_.clear();
    }
  }
  fetchAll(ahead);
  notify_();
  return picked;
}

Error queueKeeper::at(const std::string& key) {
  QueueSource src;
  {
    MutexLock lock(mu_);
    if (!src_) return ErrQueueIdle;
    src = *src_;
  }
  VOX_ASSIGN_OR_RETURN(auto entries, entries_(src));
  // The key is checked against a fresh read, so a jump to a track that has left the source changes
  // nothing.
  if (entryByKey(entries, key) == nullptr) return ErrQueueNoEntry;
  std::vector<QueueEntry> ahead;
  {
    MutexLock lock(mu_);
    // The order stays as it is, so a jump within a shuffled playlist goes on from the key's place
    // in that order.
    current_ = key;
    ahead = preloadLocked(entries);
  }
  fetchAll(ahead);
  notify_();
  return {};
}

// Neither fetches nor rearranges; the new mode takes effect at the next step, jump or view.
void queueKeeper::setMode(const std::string& mode) {
  {
    MutexLock lock(mu_);
    mode_ = mode;
  }
  notify_();
}

void queueKeeper::stop() {
  {
    MutexLock lock(mu_);
    src_.reset();
    current_.clear();
    order_.clear();
  }
  notify_();
}

QueueViewState queueKeeper::view() {
  QueueViewState out;
  std::string current;
  {
    MutexLock lock(mu_);
    if (!src_) {
      out.State = "idle";
      return out;
    }
    out.State = "playing";
    out.Source = *src_;
    out.Mode = mode_;
    current = current_;
  }
  auto entries = entries_(*out.Source);
  // An unreadable source still shows as playing, with source and mode but no current or next
  // entries.
  if (!entries.ok()) return out;
  std::vector<QueueEntry> arranged;
  {
    MutexLock lock(mu_);
    arranged = arrangedLocked(*entries);
  }
  // Current stays unset when the source no longer lists the track.
  if (const QueueEntry* e = entryByKey(arranged, current)) out.Current = *e;
  const std::string effective = modeFor(*out.Source, out.Mode);
  if (effective != pq::kDown && effective != pq::kUp) return out;
  const std::vector<pq::Track> tracks = tracksFor(arranged);
  std::string from = current;
  // Walks ahead by feeding each pick back in as the starting point, without moving the stored key.
  // It ends early when there is no pick.
  while (out.Next.size() < 3) {
    std::optional<pq::Pick> pick = pq::Next(tracks, from, effective, false);
    if (!pick) break;
    out.Next.push_back(*entryByKey(arranged, pick->ID));
    from = pick->ID;
  }
  return out;
}

// ---- The node's keeper ----

namespace {

// The ahead-fetches waiting now, one per entry key.
struct aheadBook {
  Mutex mu;
  std::set<std::string> waiting VOX_GUARDED_BY(mu);
  // Keeps the log to one line for each time the bound is met: with 8 waiting the ninth key is
  // logged and the tenth is not, until a release arms it again.
  bool capSaid VOX_GUARDED_BY(mu) = false;

  // False when the key waits already or the bound is met.
  bool claim(const std::string& key) {
    MutexLock lock(mu);
    if (waiting.contains(key)) return false;
    if (waiting.size() >= kMaxQueueAheadFetches) {
      if (!capSaid) {
        capSaid = true;
        log::Info("очередь: заранее приводится предельное число записей",
                  {{"limit", static_cast<int64_t>(kMaxQueueAheadFetches)}});
      }
      return false;
    }
    waiting.insert(key);
    return true;
  }
  void release(const std::string& key) {
    MutexLock lock(mu);
    waiting.erase(key);
    capSaid = false;
  }
};

}  // namespace

std::shared_ptr<queueKeeper> newNodeQueue(Node& n) {
  // Shared by the fetch function and its tasks, so a task that outlasts the keeper still has a
  // book to release its key in.
  auto book = std::make_shared<aheadBook>();
  auto fetch = [&n, book](const QueueEntry& e) {
    if (e.State != pq::kComing) return;
    const std::string key = e.Key();
    // Claimed before the task is made, so two quick steps onto the same entry start one download.
    if (!book->claim(key)) return;
    const bool started = n.goTask([&n, book, e, key] {
      Error err = n.ports().files->DownloadNow(n.context(), e.Chat, e.File, kQueueAheadWait);
      if (err) {
        log::Warn("очередь: запись заранее не приведена",
                  {{"chat", shortened(e.Chat)}, {"file", shortened(e.File)}, {"err", err}});
      }
      // Released after failure as well as success, so the entry can be fetched again later.
      book->release(key);
    });
    // A task that never started will not release its key, which would otherwise hold one of the 8
    // places for good.
    if (!started) book->release(key);
  };
  return std::make_shared<queueKeeper>(
      [&n](const QueueSource& src) { return queueEntries(n, src); }, std::move(fetch),
      [&n] { n.notifyOwn({ViewScope{"queue", "", ""}}); });
}

queueKeeper& Node::queue() {
  // Concurrent first calls build one keeper, and the others wait until it is ready.
  std::call_once(queueOnce_, [this] { queueState_ = newNodeQueue(*this); });
  return *queueState_;
}

Result<QueueEntry> QueueStart(Node& n, const std::string& first, const std::string& mode,
                              const QueueSource& src) {
  return n.queue().start(first, mode, src);
}
Result<std::optional<QueueEntry>> QueueNext(Node& n, const std::string& after,
                                            const std::string& mode) {
  return n.queue().next(after, mode);
}
Error QueueAt(Node& n, const std::string& key) { return n.queue().at(key); }
void QueueMode(Node& n, const std::string& mode) { n.queue().setMode(mode); }
void QueueStop(Node& n) { n.queue().stop(); }
// Works before any start too: the keeper is built on the spot and answers "idle".
QueueViewState QueueView(Node& n) { return n.queue().view(); }

}  // namespace vox::engine
