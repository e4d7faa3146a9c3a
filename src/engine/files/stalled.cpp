/*
 * Keeps a bounded record of stalled fetches and restarts them when a sign of a holder appears. A
 * fetch that ends incomplete is recorded; presence, a returned connection or an overheard exchange
 * frame then removes the entry under the lock and, with the lock released, asks the host to fetch
 * again. Removal comes before the restart, so a fetch that stalls again has to be recorded anew.
 * Entries and back-offs sit in separate hash maps, each paired with a map ordered by sequence
 * number that picks what to evict. Taking an entry leaves its back-off in place, which is how the
 * gaps grow across repeated stalls.
 */
#include "engine/files/stalled.h"

#include <algorithm>

#include "base/log.h"

namespace vox::engine {

namespace {

int64_t wallNowMS() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A non-object, a missing key and a value of another type all read as "", so callers need one
// check for all three.
std::string textField(const json::Value& fields, std::string_view key) {
  if (!fields.IsObject()) return "";
  const json::Value* v = fields.Find(key);
  return v != nullptr && v->IsString() ? v->str() : "";
}

}  // namespace

// ---- stalledFiles ----

stalledFiles::stalledFiles(Clock now) : now_(now ? std::move(now) : Clock(wallNowMS)) {}

int64_t stalledFiles::clock() const { return now_(); }

// The order map goes first: the sequence number is read through the iterator, which the second
// erase invalidates.
void stalledFiles::eraseFileLocked(std::unordered_map<std::string, entry>::iterator it) {
  filesOrder_.erase(it->second.seq);
  files_.erase(it);
}

void stalledFiles::eraseBackoffLocked(std::unordered_map<std::string, wakeBackoff>::iterator it) {
  backoffOrder_.erase(it->second.seq);
  backoff_.erase(it);
}

void stalledFiles::remember(const std::string& chat, const std::string& fileID) {
  if (chat.empty() || fileID.empty()) return;
  bool logFull = false;
  {
    MutexLock lk(mu_);
    auto it = files_.find(fileID);
    if (it != files_.end()) {
      // A repeated stall keeps its sequence number, so it also keeps its place in the eviction
      // order.
      it->second.chat = chat;
      return;
    }
    if (files_.size() >= kMaxStalledFiles) {
      // The lowest sequence number is the oldest entry. Evicting before the insert holds the
      // bound: 20,000 entries drop to 19,999 and return to 20,000.
      eraseFileLocked(files_.find(filesOrder_.begin()->second));
      // exchange returns the previous flag, so the warning is due at the first eviction and not at
      // later ones.
      logFull = !std::exchange(fullLogged_, true);
    }
    // Both order maps draw from this one counter, so numbers are unique and rise with time.
    const uint64_t seq = ++seq_;
    files_.emplace(fileID, entry{chat, seq});
    filesOrder_.emplace(seq, fileID);
  }
  if (logFull) {
    log::Warn("узел: книга замерших загрузок полна, старейшие уходят",
              {{"limit", kMaxStalledFiles}});
  }
}

// Ignores the back-off and leaves it as it was.
bool stalledFiles::takeFile(const std::string& chat, const std::string& fileID) {
  MutexLock lk(mu_);
  auto it = files_.find(fileID);
  if (it == files_.end() || it->second.chat != chat) return false;
  eraseFileLocked(it);
  return true;
}

void stalledFiles::forget(const std::string& fileID) {
  MutexLock lk(mu_);
  if (auto it = files_.find(fileID); it != files_.end()) eraseFileLocked(it);
  if (auto it = backoff_.find(fileID); it != backoff_.end()) eraseBackoffLocked(it);
}

std::map<std::string, std::string> stalledFiles::take(
    const std::optional<std::set<std::string>>& chats) {
  MutexLock lk(mu_);
  std::map<std::string, std::string> out;
  for (auto it = files_.begin(); it != files_.end();) {
    // A set that is given but empty matches no chat and takes nothing; only nullopt takes
    // everything.
    if (chats && !chats->contains(it->second.chat)) {
      ++it;
      continue;
    }
    out.emplace(it->first, it->second.chat);
    // Erased by hand rather than through eraseFileLocked, because the loop needs the iterator that
    // files_.erase returns.
    filesOrder_.erase(it->second.seq);
    it = files_.erase(it);
  }
  return out;
}

std::map<std::string, std::string> stalledFiles::snapshot() const {
  MutexLock lk(mu_);
  std::map<std::string, std::string> out;
  for (const auto& [file, e] : files_) out.emplace(file, e.chat);
  return out;
}

bool stalledFiles::takeByPresence(const std::string& chat, const std::string& fileID,
                                  bool fresh) {
  // Read before locking, so the supplied clock function does not run under mu_.
  const int64_t now = now_();
  MutexLock lk(mu_);
  auto it = files_.find(fileID);
  if (it == files_.end() || it->second.chat != chat) return false;
  auto bo = backoff_.find(fileID);
  if (bo == backoff_.end() || fresh) {
    if (bo == backoff_.end()) {
      if (backoff_.size() >= kMaxStalledFiles) {
        // A file that loses its back-off here counts as new at its next presence wake and restarts
        // at once.
        eraseBackoffLocked(backoff_.find(backoffOrder_.begin()->second));
      }
      const uint64_t seq = ++seq_;
      bo = backoff_.emplace(fileID, wakeBackoff{0, kStallFirstGap, seq}).first;
      backoffOrder_.emplace(seq, fileID);
    }
    bo->second.gap = kStallFirstGap;
  } else if (now < bo->second.next) {
    // The entry stays recorded, so a later presence call can still take it.
    return false;
  }
  // The current gap sets the next time, then doubles. A first wake at 0 s allows the next at 10 s,
  // that one the next at 30 s, then 70 s; 160 s doubles to 320 s and is cut to 300 s.
  bo->second.next = now + bo->second.gap.count();
  bo->second.gap = std::min(bo->second.gap * 2, kStallMaxGap);
  eraseFileLocked(it);
  return true;
}

void stalledFiles::resetBackoff(const std::string& fileID) {
  MutexLock lk(mu_);
  if (auto it = backoff_.find(fileID); it != backoff_.end()) eraseBackoffLocked(it);
}

size_t stalledFiles::TEST_Backoffs() const {
  MutexLock lk(mu_);
  return backoff_.size();
}

// ---- stallWakes ----

void stallWakes::noteFetchEnded(const std::string& chat, const std::string& fileID) {
  if (host_.fileHasAllChunks(fileID)) {
    forgetStalledFile(fileID);
    host_.sayHeldComplete(fileID);
    return;
  }
  book_.remember(chat, fileID);
}

void stallWakes::forgetStalledFile(const std::string& fileID) {
  book_.forget(fileID);
  host_.forgetTransferStall(fileID);
}

void stallWakes::wakeStalledFor(const std::vector<std::string>& dids,
                                const std::vector<std::string>& fresh) {
  // Only a list of candidates: another path may take an entry while the host is being asked, so
  // takeByPresence checks each one again.
  const std::map<std::string, std::string> stalled = book_.snapshot();
  if (stalled.empty()) return;
  const std::string own = host_.ownDID();
  std::set<std::string> online;
  for (const std::string& did : dids) {
    if (!did.empty() && did != own) online.insert(did);
  }
  if (online.empty()) return;
  const std::set<std::string> freshSet(fresh.begin(), fresh.end());

  // Each chat's members are listed once; a failed list counts nobody.
  std::map<std::string, std::vector<std::string>> onlineOf;
  for (const auto& [file, chat] : stalled) {
    if (onlineOf.contains(chat)) continue;
    // The empty list is created before the members are read, so a chat whose read failed is not
    // asked again for its other files.
    std::vector<std::string>& here = onlineOf[chat];
    auto members = host_.memberDIDs(chat);
    if (!members.ok()) continue;
    for (const std::string& did : *members) {
      if (online.contains(did)) here.push_back(did);
    }
  }
  std::map<std::string, std::string> wake;
  for (const auto& [file, chat] : stalled) {
    const std::vector<std::string>& here = onlineOf[chat];
    if (here.empty()) continue;
    // One fresh member who is online in the chat is enough to start the series over.
    const bool isFresh = std::any_of(here.begin(), here.end(),
                                     [&](const std::string& d) { return freshSet.contains(d); });
    if (book_.takeByPresence(chat, file, isFresh)) wake.emplace(file, chat);
  }
  wakeStalled(wake, "участник в сети");
}

// Back-offs are neither consulted nor changed here.
void stallWakes::wakeAllStalled() { wakeStalled(book_.take(std::nullopt), "связь вернулась"); }

void stallWakes::wakeStalledOnExchange(const std::string& chat, const json::Value& fields) {
  const std::string type = textField(fields, "T");
  if (type != "BSC" && type != "BRS" && type != "BRC") return;
  const std::string fileID = textField(fields, "fid");
  if (fileID.empty()) return;
  // The node's own device is not a holder coming back; another device of
  // the same person is.
  if (textField(fields, "S") == host_.ownDID() && textField(fields, "D") == host_.ownDevice()) {
    return;
  }
  bool claims = false;
  if (type == "BSC") {
    const json::Value* claim = fields.Find("claim");
    // A claim that is missing, empty or not an array does not count.
    claims = claim != nullptr && claim->IsArray() && claim->size() > 0;
  }
  if (type == "BRS" || claims) book_.resetBackoff(fileID);
  // A frame heard in a chat other than the recorded one takes nothing.
  if (book_.takeFile(chat, fileID)) wakeStalled({{fileID, chat}}, "слышен обмен файлом");
}

void stallWakes::wakeStalled(const std::map<std::string, std::string>& files,
                             std::string_view reason) {
  for (const auto& [file, chat] : files) {
    log::Info("узел: замершая загрузка возобновлена",
              {{"file", file}, {"chat", chat}, {"reason", reason}});
    host_.restartStalledFetch(chat, file);
  }
}

}  // namespace vox::engine
