/*
 * Links local folders to chats: stores one record per link and runs passes that send folder files
 * into the chat and bring chat files back. Records live in the store, and changes to an existing
 * one are made under recordMu; running marks, unreachable folders, asked runs and fetch backoffs
 * are held in memory by folderLinkBook. RunFolders takes the pass lock, lets a foldersync runner
 * do the sending half of the links and then their fetching half, with nodeFolderChat as the
 * runner's access to the chat. Each finished link has its totals booked back onto its record. The
 * loop worker starts passes over all links, on a timer or when poked.
 */
#include "engine/files/folder_links.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/atomic_file.h"
#include "base/encoding.h"
#include "base/log.h"
#include "crypto/primitives.h"
#include "engine/chores/activity.h"
#include "engine/core/node.h"
#include "engine/files/auto_download.h"
#include "engine/files/file_port.h"
#include "engine/files/in_place.h"
#include "engine/files/node_runtimes.h"
#include "engine/files/send_files.h"
#include "file/cipher.h"
#include "filesync/download.h"
#include "foldersync/names.h"
#include "storage/store.h"

namespace vox::engine {

using foldersync::Rules;
using std::chrono::milliseconds;

// bookPass tests for this very error to tell a removed link from a failed store read, so a lookup
// must not wrap other failures in it.
const Error ErrNoFolderLink = Error::New("узел: связки папки нет");
const Error ErrFolderLinksUnsupported =
    Error::New("узел: связки папок не поддержаны этим хранилищем");

// Not const: the loop reads it each time it arms its timer, so a new value takes effect from the
// next wait.
std::chrono::milliseconds folderLoopInterval = std::chrono::seconds(60);

namespace {

constexpr std::string_view kFolderCollection = "files";

// ---- folderLinkBook helpers ----

struct folderParts {
  storage::FolderLinkStore* links;
  nodeFileRuntimes* rt;
};

// Both the store's link port and the node's file runtimes are required. If either is absent the
// operation ends with ErrFolderLinksUnsupported, which the folder loop ignores quietly.
Result<folderParts> partsOf(Node& n) {
  auto* links = storage::Port<storage::FolderLinkStore>(n.store());
  nodeFileRuntimes* rt = fileRuntimesOf(n);
  if (links == nullptr || rt == nullptr) return ErrFolderLinksUnsupported;
  return folderParts{links, rt};
}

// Scans the full list, so the cost grows with the number of links. The returned record is a copy:
// edits reach the store only through SaveFolderLink.
Result<storage::FolderLink> folderLinkByID(storage::FolderLinkStore& links, const std::string& id) {
  VOX_ASSIGN_OR_RETURN(std::vector<storage::FolderLink> all, links.FolderLinks());
  for (storage::FolderLink& l : all) {
    if (l.ID == id) return std::move(l);
  }
  return ErrNoFolderLink;
}

// Eight random bytes become 16 hex digits, so an ID is 19 characters long with its prefix. A
// failing random source fails the link's creation.
Result<std::string> newFolderLinkID() {
  VOX_ASSIGN_OR_RETURN(std::string raw, crypto::RandomBytes(8));
  return "fl_" + HexEncode(raw);
}

Error checkDirection(const std::string& d) {
  if (d == "toChat" || d == "toFolder" || d == "both") return {};
  return Errorf("узел: направление связки %q: ждали toChat, toFolder или both", d);
}

Error checkServeMode(const std::string& m) {
  if (m == "copy" || m == "in-place") return {};
  return Errorf("узел: режим отдачи %q: ждали copy или in-place", m);
}

// In-place serving needs the store to offer chunk places; a null port means this store cannot do
// it.
bool hasChunkPlaces(Node& n) { return storage::Port<storage::ChunkPlaceStore>(n.store()) != nullptr; }

void notifyFolders(Node& n) { n.notifyOwn({ViewScope{"folders", "", ""}}); }

// Unreadable rules and absent rules both come out as none, so callers cannot tell the two apart.
std::optional<Rules> parsedOrNone(const std::string& text) {
  Result<std::optional<Rules>> r = foldersync::parseRules(text);
  return r.ok() ? *r : std::nullopt;
}

// All or nothing: empty text, text that is not an array, or a single bad item gives an empty list
// with ok false. A stored empty array gives an empty list with ok true, which FolderLinks relies
// on.
std::vector<foldersync::Rejected> parseRejections(const std::string& text, bool* ok) {
  std::vector<foldersync::Rejected> out;
  *ok = false;
  if (text.empty()) return out;
  Result<json::Value> v = json::Parse(text);
  if (!v.ok() || !v->IsArray()) return out;
  for (const json::Value& item : v->array()) {
    Result<foldersync::Rejected> r = foldersync::Rejected::FromJSON(item);
    if (!r.ok()) return {};
    out.push_back(std::move(*r));
  }
  *ok = true;
  return out;
}

// Empty or unreadable text yields none; bookPass then counts from zero, while FolderLinks shows
// the link without totals.
std::optional<foldersync::Totals> parseTotals(const std::string& text) {
  if (text.empty()) return std::nullopt;
  Result<json::Value> v = json::Parse(text);
  if (!v.ok()) return std::nullopt;
  Result<foldersync::Totals> t = foldersync::Totals::FromJSON(*v);
  if (!t.ok()) return std::nullopt;
  return *t;
}

// Books one pass onto the link record as it is now: only the totals, the
// rejections and the time of the run, so a command that changed the link
// during the pass keeps its change, and a removed link stays removed.
void bookPass(Node& n, folderParts p, const std::string& id, const foldersync::Totals& pass) {
  // Held from the read to the save. UpdateFolder and UnlinkFolder take the same lock, so neither
  // can slip a change in between and have it overwritten by this older copy.
  std::lock_guard lk(p.rt->folders().recordMu);
  Result<storage::FolderLink> fresh = folderLinkByID(*p.links, id);
  if (!fresh.ok()) {
    if (Is(fresh.error(), ErrNoFolderLink)) {
      // Unlinked during the pass: drop the marks the pass wrote after.
      if (Error err = p.links->DeleteFolderLink(id)) {
        log::Warn("связка папки: итог не записан", {{"link", id}, {"err", err}});
      }
      return;
    }
    log::Warn("связка папки: итог не записан", {{"link", id}, {"err", fresh.error()}});
    return;
  }
  storage::FolderLink& link = *fresh;
  // Totals accumulate over the link's life: 10 stored uploads and 3 in this pass are saved as 13.
  // Read, Compared, Placed and Tombstoned are not added here.
  foldersync::Totals sum = parseTotals(link.Totals).value_or(foldersync::Totals{});
  sum.Uploaded += pass.Uploaded;
  sum.Downloaded += pass.Downloaded;
  sum.Failed += pass.Failed;
  sum.Blocked += pass.Blocked;
  sum.Skipped += pass.Skipped;
  // If the totals cannot be encoded, the previous text stays and the rest of the record is still
  // saved.
  if (Result<std::string> text = json::Marshal(sum.ToJSON()); text.ok()) link.Totals = *text;

  bool ok = false;
  std::vector<foldersync::Rejected> stored = parseRejections(link.Rejections, &ok);
  // Reversed, so what the pass recorded last comes first. Stored entries follow, which means the
  // cap cuts from the oldest end.
  std::vector<foldersync::Rejected> merged(pass.Rejections.rbegin(), pass.Rejections.rend());
  // A file still refused is refused again on every pass: keep only its
  // newest entry, or its repeats would push every other refusal out.
  auto seen = [&merged](const foldersync::Rejected& r) {
    return std::any_of(merged.begin(), merged.end(), [&r](const foldersync::Rejected& m) {
      return m.Name == r.Name && m.Reason == r.Reason && m.Side == r.Side;
    });
  };
  for (const foldersync::Rejected& r : stored) {
    // Stored entries only fill the room left. With a limit of 3 and 2 refusals from this pass,
    // just the first stored entry not already present is kept.
    if (merged.size() >= kMaxFolderRejections) break;
    if (!seen(r)) merged.push_back(r);
  }
  // The loop above bounds only the stored entries; a single pass may bring more than the limit by
  // itself.
  if (merged.size() > kMaxFolderRejections) merged.resize(kMaxFolderRejections);
  json::Value list = json::Value::MakeArray();
  for (const foldersync::Rejected& r : merged) list.Append(r.ToJSON());
  if (Result<std::string> text = json::Marshal(list); text.ok()) link.Rejections = *text;

  // Milliseconds times 1000 gives microseconds, the same unit as CreatedAt.
  link.LastRunAt = n.nowMS() * 1000;
  if (Error err = p.links->SaveFolderLink(link)) {
    log::Warn("связка папки: итог не записан", {{"link", id}, {"err", err}});
  }
}

// Folds the sending half into the fetching half's totals, so that one link gets one log line and
// one booking per pass.
void addCounts(foldersync::Totals* into, const foldersync::Totals& t) {
  into->Uploaded += t.Uploaded;
  into->Failed += t.Failed;
  into->Skipped += t.Skipped;
  into->Blocked += t.Blocked;
  into->Read += t.Read;
  into->Placed += t.Placed;
  into->Tombstoned += t.Tombstoned;
  into->Rejections.insert(into->Rejections.end(), t.Rejections.begin(), t.Rejections.end());
}

// One link's pass between its two halves.
struct linkPass {
  // Borrowed from the list of links in RunFolders, which must stay alive and unmodified until the
  // second half is over.
  const storage::FolderLink* link;
  // Taken before the first half, so the logged duration also covers the time spent on other links
  // between the two halves.
  std::chrono::steady_clock::time_point started;
  foldersync::Totals up;
  Error err;
};

// Marks the link as running and does its sending half. The mark is cleared only in
// fetchFolderLink, so every pass begun here must be handed on to it, even when this half failed.
linkPass sendFolderLink(Node& n, folderParts p, foldersync::Runner& runner,
                        const storage::FolderLink& link) {
  p.rt->folders().start(link.ID);
  notifyFolders(n);
  linkPass lp{&link, std::chrono::steady_clock::now(), {}, {}};
  lp.err = runner.RunFirst(link, &lp.up);
  return lp;
}

// Completes the pass that sendFolderLink began. An error from the first half skips the second, but
// the running mark, the totals and the notification are still dealt with.
void fetchFolderLink(Node& n, folderParts p, foldersync::Runner& runner, linkPass& lp,
                     const Context& stop) {
  const storage::FolderLink& link = *lp.link;
  foldersync::Totals t;
  Error err = lp.err;
  if (!err) err = runner.RunSecond(link, &t);
  addCounts(&t, lp.up);
  // A pass that touched nothing logs nothing, otherwise idle links would add a line on every round
  // of the loop.
  if (t.Read > 0 || t.Compared > 0 || t.Uploaded > 0 || t.Downloaded > 0 || t.Skipped > 0 ||
      t.Blocked > 0 || t.Failed > 0 || t.Placed > 0 || t.Tombstoned > 0) {
    const int64_t ms = std::chrono::duration_cast<milliseconds>(
                           std::chrono::steady_clock::now() - lp.started).count();
    log::Info("связка папки: проход",
              {{"link", link.ID}, {"read", t.Read}, {"compared", t.Compared},
               {"uploaded", t.Uploaded}, {"downloaded", t.Downloaded}, {"skipped", t.Skipped},
               {"blocked", t.Blocked}, {"failed", t.Failed}, {"placed", t.Placed},
               {"tombstoned", t.Tombstoned}, {"ms", ms}});
  }
  // An unreachable folder is not logged as a warning: it becomes the link's no_access state, which
  // stays until a pass ends without that error or the link is forgotten.
  const bool unreachable = err && Is(err, ErrFolderUnreachable);
  p.rt->folders().finish(link.ID, unreachable);
  // Once the stop has fired, errors are expected, so they are reported as an interruption and not
  // as a failure.
  if (err && stop.Done()) {
    log::Info("связка папки: проход прерван закрытием узла", {{"link", link.ID}});
  } else if (err && !unreachable) {
    log::Warn("связка папки: проход не сделан", {{"link", link.ID}, {"err", err}});
  }
  bookPass(n, p, link.ID, t);
  // Only a pass that uploaded something asks for the serving hold on the chat.
  if (t.Uploaded > 0) p.rt->power().HoldServing(link.ChatID, kFolderServingHold);
  // Comes last, so whoever reads the links on this notice finds the new state and the booked
  // totals.
  notifyFolders(n);
}

}  // namespace

// ---- folderLinkBook ----

void folderLinkBook::start(const std::string& id) {
  MutexLock lk(mu_);
  running_.insert(id);
}

// The running mark and the access mark change under one lock, so state never shows a moment
// between them.
void folderLinkBook::finish(const std::string& id, bool unreachable) {
  MutexLock lk(mu_);
  running_.erase(id);
  if (unreachable) {
    noAccess_.insert(id);
  } else {
    noAccess_.erase(id);
  }
}

void folderLinkBook::forget(const std::string& id) {
  MutexLock lk(mu_);
  // Only the access mark goes; a pass still under way removes its own running mark in finish.
  noAccess_.erase(id);
}

std::string folderLinkBook::state(const std::string& id) {
  MutexLock lk(mu_);
  // Running is checked first, so a link that was unreachable last time shows as running while it
  // is retried.
  if (running_.count(id) > 0) return "running";
  if (noAccess_.count(id) > 0) return "no_access";
  return "idle";
}

// Queues a run and tells the caller whether to start a drainer: true is returned only when none is
// active. An empty ID asks for all links.
bool folderLinkBook::ask(const std::string& id) {
  MutexLock lk(mu_);
  // A request for all links is stored as one empty string at the front, and it absorbs later ones.
  // With a and b queued, asking for all leaves just the empty entry, and asking for c then adds
  // nothing.
  const bool all = !asked_.empty() && asked_.front().empty();
  if (!all && std::find(asked_.begin(), asked_.end(), id) == asked_.end()) {
    // A full queue collapses into a request for all links: more work than asked for, but no
    // request is lost and the queue stays bounded.
    if (id.empty() || asked_.size() >= kMaxAskedFolderRuns) {
      asked_.assign(1, std::string());
    } else {
      asked_.push_back(id);
    }
  }
  if (draining_) return false;
  draining_ = true;
  return true;
}

// A file with no backoff entry may be fetched at once; one with an entry waits until its retry
// time has come.
bool folderLinkBook::mayFetch(const std::string& fileID, int64_t nowMS) {
  MutexLock lk(mu_);
  auto it = fetchBackoff_.find(fileID);
  return it == fetchBackoff_.end() || it->second.retryAt <= nowMS;
}

// Success drops the entry. Each failure in a row doubles the wait up to the maximum: with a base
// of 1000 ms the waits are 1000, 2000, then 4000.
void folderLinkBook::fetchEnded(const std::string& fileID, bool ok, int64_t nowMS) {
  MutexLock lk(mu_);
  if (ok) {
    fetchBackoff_.erase(fileID);
    return;
  }
  backoff& b = backoffOf(fileID);
  // Capping the count at 16 keeps the shift below at 15 or less, so a long row of failures cannot
  // shift the base out of range.
  b.failures = std::min(b.failures + 1, 16);
  const int64_t base = std::chrono::duration_cast<milliseconds>(kFolderFetchBackoff).count();
  const int64_t most = std::chrono::duration_cast<milliseconds>(kFolderFetchBackoffMax).count();
  b.retryAt = nowMS + std::min(most, base << (b.failures - 1));
}

// For a fetch that ran into its deadline. If chunks arrived, the failure count is reset and the
// file waits just one base interval, so a large file can come in over several passes.
void folderLinkBook::fetchCut(const std::string& fileID, bool progressed, int64_t nowMS) {
  MutexLock lk(mu_);
  backoff& b = backoffOf(fileID);
  const int64_t base = std::chrono::duration_cast<milliseconds>(kFolderFetchBackoff).count();
  if (progressed) {
    b.failures = 0;
    b.retryAt = nowMS + base;
    return;
  }
  const int64_t most = std::chrono::duration_cast<milliseconds>(kFolderFetchBackoffMax).count();
  b.failures = std::min(b.failures + 1, 16);
  // Without progress the wait starts at twice that of an ordinary failure: with a base of 1000 ms
  // it is 2000, then 4000, up to the same maximum.
  b.retryAt = nowMS + std::min(most, (2 * base) << (b.failures - 1));
}

// The caller must hold mu_. When the table is full, a new file pushes out the entry with the
// earliest retry time, the one whose wait matters least; the pushed-out file may then be fetched
// at once.
folderLinkBook::backoff& folderLinkBook::backoffOf(const std::string& fileID) {
  if (fetchBackoff_.count(fileID) == 0 && fetchBackoff_.size() >= kMaxFolderFetchBackoffs) {
    auto earliest = std::min_element(
        fetchBackoff_.begin(), fetchBackoff_.end(),
        [](const auto& a, const auto& b) { return a.second.retryAt < b.second.retryAt; });
    fetchBackoff_.erase(earliest);
  }
  return fetchBackoff_[fileID];
}

// The drainer must call this until it gets an empty list, as only that clears the draining flag.
// Both happen under the lock, so a concurrent ask either lands in a later batch or is told to
// start a new drainer.
std::vector<std::string> folderLinkBook::takeAsked() {
  MutexLock lk(mu_);
  std::vector<std::string> out;
  out.swap(asked_);
  if (out.empty()) draining_ = false;
  return out;
}

// ---- Operations ----

Result<storage::FolderLink> LinkFolder(Node& n, const std::string& chat, const std::string& path,
                                       const std::string& label, const std::string& direction,
                                       const std::optional<Rules>& toChat,
                                       const std::optional<Rules>& toFolder,
                                       const std::string& serveMode,
                                       std::optional<int64_t> sendSince) {
  VOX_ASSIGN_OR_RETURN(folderParts p, partsOf(n));
  if (chat.empty() || path.empty()) return Error::New("узел: связка: нужны чат и путь");
  const std::string dir = direction.empty() ? "both" : direction;
  const std::string mode = serveMode.empty() ? "copy" : serveMode;
  VOX_RETURN_IF_ERROR(checkDirection(dir));
  VOX_RETURN_IF_ERROR(checkServeMode(mode));
  if (mode == "in-place" && !hasChunkPlaces(n)) return ErrInPlaceUnsupported;
  // The folder is listed before anything is written, so an unreachable path leaves no trace in the
  // store.
  Result<std::vector<foldersync::Entry>> listed = foldersync::List(path);
  if (!listed.ok()) return Errorf("%w: %v", ErrFolderUnreachable, listed.error());
  VOX_ASSIGN_OR_RETURN(std::string chatRules, foldersync::rulesJSON(toChat));
  VOX_ASSIGN_OR_RETURN(std::string folderRules, foldersync::rulesJSON(toFolder));

  storage::FolderLink link;
  VOX_ASSIGN_OR_RETURN(link.ID, newFolderLinkID());
  link.ChatID = chat;
  link.Path = path;
  link.Label = label;
  link.Enabled = true;
  link.Direction = dir;
  link.RulesToChat = chatRules;
  link.RulesToFolder = folderRules;
  link.ServeMode = mode;
  link.CreatedAt = n.nowMS() * 1000;

  // Nothing from the past: what lies there now (or before the send-since
  // time) is marked seen, so only later files go out.
  for (const foldersync::Entry& e : *listed) {
    // A file at or after the limit stays unmarked and will be sent: with a limit of 1000, an mtime
    // of 999 is marked and 1000 is not. Without a limit everything listed is marked.
    if (sendSince && e.MTime >= *sendSince) continue;
    VOX_RETURN_IF_ERROR(
        p.links->MarkFolderSeen(link.ID, foldersync::entryKey(e.Name, e.Size, e.MTime), ""));
  }
  // Saved only after the marks: a pass finds links by their records, so it cannot see this one
  // while old files are still unmarked. No recordMu is needed, since nobody else knows the new ID.
  VOX_RETURN_IF_ERROR(p.links->SaveFolderLink(link));
  notifyFolders(n);
  return link;
}

Result<storage::FolderLink> UpdateFolder(Node& n, const std::string& id,
                                         const FolderLinkPatch& patch) {
  VOX_ASSIGN_OR_RETURN(folderParts p, partsOf(n));
  storage::FolderLink link;
  bool rulesChanged = false;
  {
    // Read, patch and save form one step under the lock shared with bookPass. A rejected field
    // returns before the save, so a patch is applied whole or not at all.
    std::lock_guard lk(p.rt->folders().recordMu);
    VOX_ASSIGN_OR_RETURN(link, folderLinkByID(*p.links, id));
    if (patch.Enabled) link.Enabled = *patch.Enabled;
    if (patch.Label) link.Label = *patch.Label;
    if (patch.Direction) {
      VOX_RETURN_IF_ERROR(checkDirection(*patch.Direction));
      link.Direction = *patch.Direction;
    }
    if (patch.ServeMode) {
      VOX_RETURN_IF_ERROR(checkServeMode(*patch.ServeMode));
      link.ServeMode = *patch.ServeMode;
    }
    if (patch.RulesToChat) {
      // Compared with the old rules before they are overwritten on the next line. Only the rules
      // towards the chat matter, because the seen marks concern files going out.
      rulesChanged = !foldersync::SameRules(parsedOrNone(link.RulesToChat), *patch.RulesToChat);
      VOX_ASSIGN_OR_RETURN(link.RulesToChat, foldersync::rulesJSON(*patch.RulesToChat));
    }
    if (patch.RulesToFolder) {
      VOX_ASSIGN_OR_RETURN(link.RulesToFolder, foldersync::rulesJSON(*patch.RulesToFolder));
    }
    VOX_RETURN_IF_ERROR(p.links->SaveFolderLink(link));
  }
  // Reached only after the save succeeded, so a failed update leaves the seeded marks in place.
  if (rulesChanged) {
    VOX_ASSIGN_OR_RETURN(int64_t forgotten, p.links->ForgetFolderSeeded(id));
    if (forgotten > 0) {
      log::Info("связка папки: новые правила отменяют «ничего из прошлого»",
                {{"link", id}, {"снято_засеянных", forgotten}});
    }
  }
  notifyFolders(n);
  return link;
}

Error UnlinkFolder(Node& n, const std::string& id) {
  VOX_ASSIGN_OR_RETURN(folderParts p, partsOf(n));
  {
    // The lookup and the deletion share the lock with bookPass, so a pass cannot save the record
    // back after it is gone. Unlinking an unknown ID returns ErrNoFolderLink.
    std::lock_guard lk(p.rt->folders().recordMu);
    VOX_RETURN_IF_ERROR(folderLinkByID(*p.links, id).error());
    VOX_RETURN_IF_ERROR(p.links->DeleteFolderLink(id));
  }
  p.rt->folders().forget(id);
  notifyFolders(n);
  return {};
}

// An empty error means the link exists.
Error FolderLinkKnown(Node& n, const std::string& id) {
  VOX_ASSIGN_OR_RETURN(folderParts p, partsOf(n));
  return folderLinkByID(*p.links, id).error();
}

Result<std::vector<FolderLinkView>> FolderLinks(Node& n) {
  VOX_ASSIGN_OR_RETURN(folderParts p, partsOf(n));
  VOX_ASSIGN_OR_RETURN(std::vector<storage::FolderLink> links, p.links->FolderLinks());
  std::vector<FolderLinkView> out;
  out.reserve(links.size());
  for (storage::FolderLink& l : links) {
    FolderLinkView v;
    v.State = p.rt->folders().state(l.ID);
    v.Totals = parseTotals(l.Totals);
    bool ok = false;
    std::vector<foldersync::Rejected> rej = parseRejections(l.Rejections, &ok);
    // Unreadable rejections leave the field at its default, while a readable empty list is passed
    // on as empty.
    if (ok) v.Rejections = std::move(rej);
    v.Rules.ToChat = parsedOrNone(l.RulesToChat);
    v.Rules.ToFolder = parsedOrNone(l.RulesToFolder);
    // The record is moved away last, because the lines above still read its fields.
    v.Link = std::move(l);
    out.push_back(std::move(v));
  }
  return out;
}

// Runs one link, or all when the ID is empty. Failures of single links are logged and shown in
// their state but not returned; the error here concerns the store, the support or an unknown ID.
Error RunFolders(Node& n, const std::string& id, const Context& stop) {
  VOX_ASSIGN_OR_RETURN(folderParts p, partsOf(n));
  std::lock_guard run(p.rt->power().run);
  // Read under the pass lock: a link unlinked or changed while this pass
  // waited for the one before is run as it is now.
  VOX_ASSIGN_OR_RETURN(std::vector<storage::FolderLink> links, p.links->FolderLinks());
  // One instance serves the whole pass, so its fetch time budget is shared by all links.
  nodeFolderChat chat(n, stop);
  foldersync::Runner runner(*p.links, chat, [&n] { return n.nowMS(); }, stop);
  bool found = false;
  // Every link's files go out before any link fetches: a member who is
  // away holds up no local upload, only the fetches after it.
  std::vector<linkPass> begun;
  for (const storage::FolderLink& l : links) {
    if (!id.empty() && l.ID != id) continue;
    // Set before the stop check, so a known link interrupted by closing is not reported as
    // missing.
    found = true;
    if (stop.Done()) break;
    begun.push_back(sendFolderLink(n, p, runner, l));
  }
  // Runs for every begun link even after a stop, or those links would stay marked as running.
  for (linkPass& lp : begun) fetchFolderLink(n, p, runner, lp, stop);
  if (!id.empty() && !found) return ErrNoFolderLink;
  return {};
}

// True tells the caller to start draining. False means that a drainer is already active or that
// the node has no file runtimes.
bool AskFolderRun(Node& n, const std::string& id) {
  nodeFileRuntimes* rt = fileRuntimesOf(n);
  return rt != nullptr && rt->folders().ask(id);
}

std::vector<std::string> TakeFolderRuns(Node& n) {
  nodeFileRuntimes* rt = fileRuntimesOf(n);
  if (rt == nullptr) return {};
  return rt->folders().takeAsked();
}

// ---- nodeFolderChat ----

Result<std::map<std::string, std::string>> nodeFolderChat::ChatFileHashes(const std::string& chat) {
  VOX_ASSIGN_OR_RETURN(std::vector<storage::FileRecord> recs, n_.store()->ListFiles(chat));
  std::map<std::string, std::string> out;
  for (const storage::FileRecord& r : recs) {
    // Files sharing a hash collapse into one entry, and the one listed last gives the ID.
    if (!r.Deleted && !r.Hash.empty()) out[r.Hash] = r.FileID;
  }
  return out;
}

Result<std::vector<foldersync::ChatFile>> nodeFolderChat::ChatFiles(const std::string& chat) {
  VOX_ASSIGN_OR_RETURN(std::vector<storage::FileRecord> recs, n_.store()->ListFiles(chat));
  std::vector<foldersync::ChatFile> out;
  for (const storage::FileRecord& r : recs) {
    if (r.Deleted || r.Hash.empty()) continue;
    out.push_back(foldersync::ChatFile{r.FileID, r.Name, r.Size, r.Hash, r.MIME, r.TS / 1000});
  }
  return out;
}

Result<std::string> nodeFolderChat::HashAt(const std::string& path) {
  return PlaintextHashAt(path, stop_);
}

Result<std::string> nodeFolderChat::HashOf(FileReader& f, const std::string&) {
  return PlaintextHashOf(f, stop_);
}

Result<std::string> nodeFolderChat::Send(const std::string& chat, const std::string& linkID,
                                         const std::string& path, const std::string& name,
                                         bool inPlace) {
  // The null reader means that the file is named by its path alone.
  return SendOpened(chat, linkID, nullptr, path, name, inPlace);
}

// The attachment carries the pass's stop, so closing the node can interrupt the send as well.
Result<std::string> nodeFolderChat::SendOpened(const std::string& chat, const std::string& linkID,
                                               std::shared_ptr<FileReader> f,
                                               const std::string& path, const std::string& name,
                                               bool inPlace) {
  Attachment a;
  a.Path = path;
  a.Name = name;
  a.Opened = std::move(f);
  a.Stop = stop_;
  if (inPlace) {
    // Checked on every send, not only at link creation, since the mode can also be set by a later
    // patch.
    if (storage::Port<storage::ChunkPlaceStore>(n_.store()) == nullptr) return ErrInPlaceUnsupported;
    a.InPlace = InPlaceSource{linkID};
  }
  VOX_ASSIGN_OR_RETURN(FileSendResult res,
                       SendFilesWithOptions(n_, chat, "", {a}, std::nullopt, "", ""));
  if (res.FileIDs.empty()) return Errorf("связка папки: отправка не назвала файл %s", name);
  return res.FileIDs.front();
}

// The folder's paths are kept in the chat creator's collection, so until the creator is known,
// listing, placing and removing paths all fail.
Result<std::string> nodeFolderChat::creatorOf(const std::string& chat) {
  std::string creator = chatCreatorFrom(n_.store(), chat);
  if (creator.empty()) return Errorf("связка папки: создатель чата %s ещё не известен", chat);
  return creator;
}

// Maps each path to its file ID. A key that has records but no value is returned with an empty ID,
// so the caller can tell a path it cannot resolve from one that does not exist.
Result<std::map<std::string, std::string>> nodeFolderChat::FolderPaths(const std::string& chat) {
  VOX_ASSIGN_OR_RETURN(std::string creator, creatorOf(chat));
  const std::string name(kFolderCollection);
  VOX_ASSIGN_OR_RETURN(std::vector<storage::CollectionValue> values,
                       n_.ports().collections->CollectionValues(chat, creator, name));
  std::map<std::string, std::string> out;
  std::set<std::string> withValue;
  for (const storage::CollectionValue& v : values) {
    // Noted before the pointer is checked: a value with an empty or unreadable pointer is left out
    // of the result, and the second loop must not bring it back as unresolved.
    withValue.insert(v.Key);
    if (v.Pointer.empty()) continue;
    Result<json::Value> ptr = json::Parse(v.Pointer);
    if (!ptr.ok() || !ptr->IsObject()) continue;
    const json::Value* id = ptr->FindFold("i");
    if (id == nullptr || !id->IsString()) continue;
    out[v.Key] = id->str();
  }
  VOX_ASSIGN_OR_RETURN(std::vector<storage::CollectionRecord> recs,
                       n_.store()->CollectionRecords(chat, creator, name));
  for (const storage::CollectionRecord& r : recs) {
    if (r.Chunk == -1 || withValue.count(r.Key) > 0) continue;
    // Several records of one key give one entry, as emplace keeps the first.
    out.emplace(r.Key, "");
  }
  return out;
}

Error nodeFolderChat::PlacePath(const std::string& chat, const foldersync::Placed& p) {
  VOX_ASSIGN_OR_RETURN(std::string creator, creatorOf(chat));
  json::Value pointer = json::Value::MakeObject();
  pointer.Set("y", "file");
  // FolderPaths reads the file ID back from this field, so the two must change together.
  pointer.Set("i", p.FileID);
  json::Value state = json::Value::MakeObject();
  state.Set("n", p.Name);
  state.Set("z", p.Size);
  state.Set("h", p.Hash);
  state.Set("mt", p.MTime);
  return n_.ports()
      .collections->WriteState(chat, creator, std::string(kFolderCollection), p.Path, pointer,
                               state)
      .error();
}

Error nodeFolderChat::RemovePath(const std::string& chat, const std::string& path) {
  VOX_ASSIGN_OR_RETURN(std::string creator, creatorOf(chat));
  return n_.ports()
      .collections->WriteState(chat, creator, std::string(kFolderCollection), path, json::Value(),
                               json::Value())
      .error();
}

// Fetches the file's chunks into the store, then copies its content into the open folder under the
// given name. The cheap refusals come first: backoff, spent budget, space pause, free room in the
// folder.
Error nodeFolderChat::FetchTo(const std::string& chat, const foldersync::ChatFile& f, int dirFD,
                              const std::string& name) {
  nodeFileRuntimes* rt = fileRuntimesOf(n_);
  if (rt != nullptr && !rt->folders().mayFetch(f.FileID, n_.nowMS())) {
    return Errorf("связка папки: файл %s не приехал и ждёт нового срока", f.FileID);
  }
  // The budget may go below zero, since the time actually spent is subtracted after each fetch.
  if (fetchLeft_.count() <= 0) return Error::New("связка папки: время приёма в этом проходе вышло");
  // No room for the chunks, or none in the folder for the file: nothing is
  // fetched that could not land.
  if (rt != nullptr && rt->downloads().spacePaused(n_.nowMS())) {
    return Errorf("связка папки: %w", filesync::ErrNoSpace);
  }
  struct statvfs vfs {};
  // Free room is blocks times block size: 1000 blocks of 4096 bytes hold 4096000, so a file of
  // 5000000 is refused. If the query itself fails, the fetch goes on.
  if (::fstatvfs(dirFD, &vfs) == 0 &&
      static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize < static_cast<uint64_t>(f.Size)) {
    return Errorf("связка папки: в папке нет места для %s (%d байт)", f.Name, f.Size);
  }
  // How many of its chunks are held: a cut fetch that brought none is no
  // progress.
  auto held = [&]() -> int64_t {
    auto rec = n_.store()->GetFile(f.FileID);
    // Minus one stands for a count that cannot be told; if it is so both before and after, the
    // fetch counts as no progress.
    if (!rec.ok() || !rec->has_value() || (*rec)->Chunks.empty()) return -1;
    auto got = n_.store()->HasBlobChunks((*rec)->Chunks);
    if (!got.ok()) return -1;
    int64_t n = 0;
    for (const auto& [id, have] : *got) n += have ? 1 : 0;
    return n;
  };
  const int64_t heldBefore = held();
  const auto began = std::chrono::steady_clock::now();
  // A deadline fixed now and joined with the pass's stop: chunks that keep
  // coming, however slowly, hold the pass (and every upload behind it) no
  // longer than this fetch's share of the budget, and closing or sealing
  // never waits out a member at all.
  auto [fetchStop, endFetch] = WithDeadline(
      stop_, began + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                         std::min<std::chrono::nanoseconds>(kFolderFetchWait, fetchLeft_)));
  Error kept = n_.ports().files->KeepFile(chat, f.FileID, kFolderFetchWait, fetchStop);
  endFetch();
  fetchLeft_ -= std::chrono::steady_clock::now() - began;
  if (rt != nullptr) {
    // Running out of time is judged by progress through fetchCut; every other outcome, success
    // included, goes to fetchEnded.
    if (Is(kept, filesync::ErrPastDeadline)) {
      const int64_t heldAfter = held();
      rt->folders().fetchCut(f.FileID, heldAfter > heldBefore, n_.nowMS());
    } else {
      rt->folders().fetchEnded(f.FileID, !kept, n_.nowMS());
    }
    if (Is(kept, filesync::ErrNoSpace)) {
      // The pause is node-wide, so the following files are refused by the check above without
      // trying.
      rt->downloads().pauseForSpace(n_.nowMS() + kNoSpacePause.count());
    }
  }
  // Errors leave here before the target is created, so a failed fetch puts no file into the
  // folder.
  VOX_RETURN_IF_ERROR(kept);
  VOX_ASSIGN_OR_RETURN(filesync::OpenedFile opened, OpenFile(n_, chat, f.FileID));
  VOX_ASSIGN_OR_RETURN(int fd, foldersync::createFreshAt(dirFD, name));
  std::string buf(1 << 16, '\0');
  while (true) {
    Result<size_t> got = opened.reader->Read(buf.data(), buf.size());
    if (!got.ok()) {
      if (Is(got.error(), kErrEOF)) break;
      ::close(fd);
      return got.error();
    }
    size_t off = 0;
    // A write may accept fewer bytes than given, so the rest is offered again from the new offset.
    while (off < *got) {
      const ssize_t w = ::write(fd, buf.data() + off, *got - off);
      if (w < 0) {
        if (errno == EINTR) continue;
        // Saved before close, which may overwrite errno.
        const int code = errno;
        ::close(fd);
        return foldersync::sysError("write", name, code);
      }
      off += static_cast<size_t>(w);
    }
  }
  // Some file systems report a failed write only on close, so its result decides whether the copy
  // succeeded.
  if (::close(fd) != 0) return foldersync::sysError("close", name, errno);
  return {};
}

// ---- The folder loop ----

namespace {

class folderLoopWorker final : public Worker {
 public:
  explicit folderLoopWorker(Node& n) : n_(n) {}

  void Run(const Context& ctx) override {
    // Without link support or file runtimes the worker ends at once and no timer is armed.
    if (storage::Port<storage::FolderLinkStore>(n_.store()) == nullptr) return;
    nodeFileRuntimes* rt = fileRuntimesOf(n_);
    if (rt == nullptr) return;
    folderRuntime& power = rt->power();
    while (!ctx.Done()) {
      // The first value decides whether a pass may run now, the second whether the timer is armed
      // for the next one.
      const auto [mayRun, full] = power.scanAllowed();
      if (mayRun) {
        Error err = RunFolders(n_, "", ctx);
        if (err && !Is(err, ErrFolderLinksUnsupported)) {
          log::Warn("связки папок: проход не сделан", {{"err", err}});
        }
      }
      // The interval is a timer of the node's executor poking the wake slot;
      // a dark device waits for a wake alone.
      historyExecutor::Cancel cancel;
      if (full) cancel = n_.executor().after(folderLoopInterval, [&power] { power.poke(); });
      folderLinkBook& book = rt->folders();
      book.loopTimed = full;
      book.loopWaits++;
      book.loopWaiting = true;
      power.wake.wait(ctx);
      book.loopWaiting = false;
      // After a wake from elsewhere the timer may still be pending; cancelled here, it does not
      // cause a needless extra pass.
      if (cancel) cancel();
    }
  }
  void Stop() override {
    // Wakes the loop from its wait so that it checks its context again.
    if (nodeFileRuntimes* rt = fileRuntimesOf(n_)) rt->power().poke();
  }

 private:
  Node& n_;
};

}  // namespace

std::unique_ptr<Worker> newFolderLoop(Node& n) { return std::make_unique<folderLoopWorker>(n); }

}  // namespace vox::engine
