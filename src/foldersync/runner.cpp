/*
 * Carries files from a linked folder into a chat and keeps the chat's folder paths in step with
 * the disk. A pass lists the folder, drops entries already in the store's seen keys, then filters,
 * opens, hashes, sends and places the rest, and marks each one last. Paths of files that have
 * disappeared are removed afterwards. The listing and the seen sets live in one shared state,
 * which RunFirst leaves in held_ for RunSecond, so both directions work from one reading of the
 * folder. Seen keys are NUL-separated texts whose part count and first word tell their sort.
 */
#include "foldersync/runner.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "base/atomic_file.h"
#include "base/log.h"
#include "foldersync/names.h"

namespace vox::foldersync {

// listOnce wraps this around a failed listing, which sets an unreachable folder apart from other
// errors.
const Error ErrFolderUnreachable = Error::New("foldersync: папка недоступна");

namespace {

// Cuts nanoseconds down to whole milliseconds, so 12.345678 s becomes 12345. The walk and
// changedSince must both use this conversion, or an untouched file would look changed.
int64_t mtimeMS(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
}

// A separator goes between parts even when one is empty, so a trailing "" yields a key ending in
// NUL. A file name cannot contain NUL, so it cannot add a part of its own.
std::string joinNUL(std::initializer_list<std::string_view> parts) {
  std::string out;
  bool first = true;
  for (std::string_view p : parts) {
    if (!first) out += '\0';
    first = false;
    out += p;
  }
  return out;
}

// The whole text must be a number in range: "12x" fails because parsing stops before the end, and
// so does an empty text.
bool parseInt64(std::string_view text, int64_t* out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return ec == std::errc() && end == text.data() + text.size();
}

// "a/b.txt" gives "b.txt", a path ending in a slash gives "/", and an empty path stays empty.
std::string lastElement(const std::string& path) {
  const size_t slash = path.rfind('/');
  std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
  if (last.empty() && !path.empty()) return "/";
  return last;
}

}  // namespace

// ---- Records ----

json::Value Rejected::ToJSON() const {
  json::Value v = json::Value::MakeObject();
  v.Set("name", Name);
  v.Set("reason", Reason);
  v.Set("side", Side);
  v.Set("at", At);
  return v;
}

Result<Rejected> Rejected::FromJSON(const json::Value& v) {
  Rejected r;
  if (!v.IsObject()) return Error::New("foldersync: отказ не объект");
  json::RecordReader rd(v);
  rd.String("name", &r.Name).String("reason", &r.Reason).String("side", &r.Side).Int64("at", &r.At);
  VOX_RETURN_IF_ERROR(rd.error());
  return r;
}

// Only these five counters are stored. Read, Placed, Tombstoned and Rejections, which a pass also
// fills, are lost in a round trip.
json::Value Totals::ToJSON() const {
  json::Value v = json::Value::MakeObject();
  v.Set("uploaded", Uploaded);
  v.Set("downloaded", Downloaded);
  v.Set("failed", Failed);
  v.Set("blocked", Blocked);
  v.Set("skipped", Skipped);
  return v;
}

Result<Totals> Totals::FromJSON(const json::Value& v) {
  Totals t;
  if (!v.IsObject()) return Error::New("foldersync: итоги не объект");
  json::RecordReader rd(v);
  rd.Int64("uploaded", &t.Uploaded)
      .Int64("downloaded", &t.Downloaded)
      .Int64("failed", &t.Failed)
      .Int64("blocked", &t.Blocked)
      .Int64("skipped", &t.Skipped);
  VOX_RETURN_IF_ERROR(rd.error());
  return t;
}

// O_EXCL makes the call fail when the name exists, even as a symbolic link, so nothing present is
// overwritten. The caller owns the returned descriptor.
Result<int> createFreshAt(int dirFD, const std::string& name) {
  const int fd =
      ::openat(dirFD, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return sysError("create", name, errno);
  return fd;
}

// Descends one segment at a time, each opened relative to the directory before it. For "a/b/c.txt"
// it opens a, then b inside a, then the file. O_NOFOLLOW makes a symbolic link in place of an
// inner directory an error, while root itself may be a link. Only one directory descriptor is held
// at a time.
Result<std::unique_ptr<FileReader>> openBeneath(const std::string& root, const std::string& rel) {
  const std::string full = root + "/" + rel;
  int dir = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return PathError("open", root, errno);
  size_t start = 0;
  for (size_t slash = rel.find('/'); slash != std::string::npos; slash = rel.find('/', start)) {
    const std::string seg = rel.substr(start, slash - start);
    start = slash + 1;
    const int next = ::openat(dir, seg.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // Saved before close, which may overwrite errno.
    const int code = errno;
    ::close(dir);
    if (next < 0) return PathError("open", full, code);
    dir = next;
  }
  Result<std::unique_ptr<FileReader>> f = FileReader::OpenAt(dir, rel.substr(start), full);
  ::close(dir);
  return f;
}

// ---- Keys ----

std::string entryKey(const std::string& name, int64_t size, int64_t mtime) {
  // A file whose size or time changes gets a new key, and so becomes a candidate again.
  return joinNUL({name, std::to_string(size), std::to_string(mtime)});
}
std::string recvKey(const std::string& fileID) { return joinNUL({"recv", fileID}); }
// The empty last part brings the count to four. With three parts seenNames would take the key for
// a file entry.
std::string aliasKey(const std::string& local, const std::string& view) {
  return joinNUL({"alias", local, view, ""});
}
// Two parts like recvKey, so seenNames must also check the first word.
std::string goneKey(const std::string& name) { return joinNUL({"gone", name}); }
std::string landedKey(const std::string& fileID, const Entry& at) {
  return joinNUL({"landed", fileID, at.Name, std::to_string(at.Size), std::to_string(at.MTime)});
}
// Must stay equal to "moved", a NUL and the entryKey of the same file, because seenNames builds
// its lookup that way.
std::string movedKey(const std::string& name, int64_t size, int64_t mtime) {
  return joinNUL({"moved", name, std::to_string(size), std::to_string(mtime)});
}

namespace {

// The NUL-separated parts of a key as views into it; at most max+1 parts
// are cut, so a count above max means "more than max".
size_t keyParts(const std::string& key, std::string_view* parts, size_t max) {
  size_t n = 0, start = 0;
  while (n <= max) {
    const size_t at = key.find('\0', start);
    // The extra round past max only counts. With max 3, a key of five parts stores three views and
    // returns 4.
    if (n < max) {
      parts[n] = std::string_view(key).substr(start, at == std::string::npos ? std::string::npos
                                                                              : at - start);
    }
    ++n;
    if (at == std::string::npos) break;
    start = at + 1;
  }
  return n;
}

}  // namespace

std::map<std::string, std::string> aliases(const std::set<std::string>& seenKeys) {
  std::map<std::string, std::string> out;
  std::string_view p[4];
  // Alias keys sort together: they all begin "alias" and a NUL.
  const std::string lead("alias\0", 6);
  for (auto it = seenKeys.lower_bound(lead); it != seenKeys.end(); ++it) {
    if (it->compare(0, lead.size(), lead) != 0) break;
    // Keys come in sorted order, so when one local name has several aliases the last in byte order
    // wins.
    if (keyParts(*it, p, 4) == 4) out[std::string(p[1])] = std::string(p[2]);
  }
  return out;
}

std::map<std::string, Entry> landedAt(const std::set<std::string>& seenKeys) {
  std::map<std::string, Entry> out;
  std::string_view p[5];
  const std::string lead("landed\0", 7);
  for (auto it = seenKeys.lower_bound(lead); it != seenKeys.end(); ++it) {
    if (it->compare(0, lead.size(), lead) != 0) break;
    // Keys with another part count or unreadable numbers are skipped rather than failing the pass.
    // If a file id has several landings, the last in key order wins.
    if (keyParts(*it, p, 5) != 5) continue;
    Entry e{std::string(p[2]), 0, 0};
    if (!parseInt64(p[3], &e.Size) || !parseInt64(p[4], &e.MTime)) continue;
    out[std::string(p[1])] = std::move(e);
  }
  return out;
}

// Returns the names of files once seen and the names once recorded as gone. A name can be in both
// sets, and several versions of one file collapse into one name.
std::pair<std::set<std::string>, std::set<std::string>> seenNames(
    const std::set<std::string>& seenKeys) {
  std::set<std::string> names, gone;
  std::string_view p[3];
  const std::string moved("moved\0", 6);
  for (const std::string& k : seenKeys) {
    const size_t n = keyParts(k, p, 3);
    // An entry key with a matching "moved" key does not count, so its old name is not later taken
    // for a deleted file. Keys are visited in order, which makes the end a good hint.
    if (n == 3 && seenKeys.count(moved + k) == 0) names.emplace_hint(names.end(), p[0]);
    if (n == 2 && p[0] == "gone") gone.emplace(p[1]);
  }
  return {std::move(names), std::move(gone)};
}

// ---- The walk ----

Result<std::vector<Entry>> List(const std::string& folder) {
  struct stat st {};
  // stat follows a symbolic link, so the linked folder itself may be one; the entries below it are
  // examined without following.
  if (::stat(folder.c_str(), &st) != 0) {
    return Errorf("foldersync: папка %s: %w", folder, PathError("stat", folder, errno));
  }
  if (!S_ISDIR(st.st_mode)) return Errorf("foldersync: %s — не папка", folder);
  std::vector<Entry> out;
  VOX_RETURN_IF_ERROR(walk(folder, "", 1, &out));
  return out;
}

// Appends regular files with paths relative to the top, in sorted order within each directory.
// Only a failure to open the top is reported; an unreadable subdirectory simply contributes
// nothing.
Error walk(const std::string& folder, const std::string& prefix, int depth,
           std::vector<Entry>* out) {
  DIR* d = ::opendir(folder.c_str());
  if (d == nullptr) {
    if (depth == 1) {
      return Errorf("foldersync: папка %s не читается: %w", folder,
                    PathError("open", folder, errno));
    }
    return {};
  }
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) {
    // Skips "." and ".." along with all hidden names. walkSees applies the same rule and must
    // change together with this one.
    if (e->d_name[0] == '.') continue;
    names.emplace_back(e->d_name);
  }
  // This descriptor belongs to d, so closedir has to wait until the loop is done.
  const int dfd = ::dirfd(d);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    struct stat st {};
    // Without following links, a symbolic link is neither a regular file nor a directory and drops
    // out below. A file that vanished since readdir is skipped.
    if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const std::string rel = prefix.empty() ? name : prefix + "/" + name;
    if (S_ISREG(st.st_mode)) {
      out->push_back(Entry{rel, static_cast<int64_t>(st.st_size), mtimeMS(st)});
    } else if (S_ISDIR(st.st_mode) && depth < kMaxWalkDepth) {
      walk(folder + "/" + name, rel, depth + 1, out).Ignore();
    }
  }
  ::closedir(d);
  return {};
}

// Tells whether walk could list this path at all, by its rules on hidden names and depth. Empty
// segments fail too: "a/" leaves start at the end of the text, where the last segment is empty.
bool walkSees(const std::string& rel) {
  int segments = 0;
  size_t start = 0;
  while (start <= rel.size()) {
    size_t slash = rel.find('/', start);
    if (slash == std::string::npos) slash = rel.size();
    if (slash == start || rel[start] == '.') return false;
    if (++segments > kMaxWalkDepth) return false;
    start = slash + 1;
  }
  return true;
}

// Oldest files go first, with ties settled by name, so the sending order does not depend on the
// directory layout.
std::vector<Entry> Candidates(const std::vector<Entry>& entries,
                              const std::set<std::string>& seenKeys) {
  std::vector<Entry> out;
  for (const Entry& e : entries) {
    if (seenKeys.count(entryKey(e.Name, e.Size, e.MTime)) == 0) out.push_back(e);
  }
  std::stable_sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) {
    if (a.MTime != b.MTime) return a.MTime < b.MTime;
    return a.Name < b.Name;
  });
  return out;
}

std::string writingBefore(const std::string&, const std::string&, int64_t size, int64_t mtime,
                          int64_t now) {
  // An empty file is held back only while it is fresh; once kFreshEmptyMS has passed since its
  // mtime it goes through as a real empty file.
  if (size == 0 && now - mtime < kFreshEmptyMS) return "пуст и только что создан";
  return {};
}

// A file that can no longer be examined counts as changed. lstat looks at the name itself, so a
// link put in its place is not followed.
bool changedSince(const std::string& full, const std::string&, int64_t size, int64_t mtime) {
  struct stat st {};
  if (::lstat(full.c_str(), &st) != 0) return true;
  return static_cast<int64_t>(st.st_size) != size || mtimeMS(st) != mtime;
}

// ---- The folder-to-chat pass ----

Runner::Runner(storage::FolderLinkStore& links, Chat& chat, std::function<int64_t()> nowMS,
               Context stop)
    : links_(links),
      chat_(chat),
      folder_(dynamic_cast<ChatFolder*>(&chat)),
      receiver_(dynamic_cast<Receiver*>(&chat)),
      nowMS_(std::move(nowMS)),
      stop_(std::move(stop)) {}

Result<std::string> Runner::hashBeneath(const std::string& root, const std::string& rel,
                                        FileStamp* stamp) {
  VOX_ASSIGN_OR_RETURN(std::unique_ptr<FileReader> f, openBeneath(root, rel));
  // A directory can be opened for reading as well, so it is turned away here.
  if (f->isDirectory()) return sysError("open", rel, EISDIR);
  // Taken from the open reader, not from the path, so the stamp describes the very file that is
  // hashed.
  if (stamp != nullptr) *stamp = FileStamp{f->device(), f->inode(), f->size(), f->modMs()};
  return chat_.HashOf(*f, root + "/" + rel);
}

Error Runner::stopped() const { return Errorf("foldersync: проход прерван: %w", stop_.Err()); }

// The chat folder as one pass knows it: paths maps a chat path to its file id, with an empty id
// for a removed path, and aliases maps local names to chat paths. A null port turns off both
// placing and removing. The link is borrowed and must outlive the pass.
struct Runner::chatFolderPass {
  const storage::FolderLink* link = nullptr;
  ChatFolder* port = nullptr;
  std::map<std::string, std::string> paths;
  std::map<std::string, std::string> aliases;

  std::string pathOf(const std::string& name) const {
    auto it = aliases.find(name);
    return it == aliases.end() ? name : it->second;
  }
  bool mapped(const std::string& path) const {
    auto it = paths.find(path);
    return it != paths.end() && !it->second.empty();
  }

  // Returns true only when a path was newly written. A missing id, an unchanged mapping and a
  // failed write all give false, and a failure is logged without stopping the pass.
  bool place(const std::string& name, int64_t size, int64_t mtime, const std::string& fileID,
             const std::string& hash) {
    const std::string path = pathOf(name);
    if (port == nullptr || fileID.empty()) return false;
    if (auto it = paths.find(path); it != paths.end() && it->second == fileID) return false;
    Placed p{path, fileID, lastElement(path), size, hash, mtime};
    if (Error err = port->PlacePath(link->ChatID, p)) {
      log::Warn("связка папки: путь не лёг в папку чата",
                {{"link", link->ID}, {"path", path}, {"err", err}});
      return false;
    }
    // Keeps the map current, so the later steps of this pass see the path as mapped.
    paths[path] = fileID;
    return true;
  }
};

Runner::chatFolderPass Runner::openChatFolder(const std::set<std::string>& seenKeys,
                                              const storage::FolderLink& link) {
  chatFolderPass cf;
  cf.link = &link;
  cf.aliases = aliases(seenKeys);
  // folder_ is null when the chat does not implement ChatFolder. The port is set only after the
  // paths were read; otherwise decisions would rest on an empty map.
  if (folder_ != nullptr) {
    Result<std::map<std::string, std::string>> paths = folder_->FolderPaths(link.ChatID);
    if (paths.ok()) {
      cf.port = folder_;
      cf.paths = std::move(*paths);
    } else {
      log::Warn("связка папки: папка чата не прочитана, пути не пишутся",
                {{"link", link.ID}, {"err", paths.error()}});
    }
  }
  return cf;
}

Error Runner::listOnce(const storage::FolderLink& link, shared& s) {
  if (s.all) return {};
  // Before anything else looks at the folder: a file a crash left hidden
  // in the middle of a landing is the person's until shown again.
  if (const int root = ::open(link.Path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); root >= 0) {
    std::vector<std::string> restored, failed;
    restoreLeftovers(root, "", 1, &restored, &failed);
    ::close(root);
    for (const std::string& at : restored) {
      log::Warn("связка папки: файл, скрытый сбоем, возвращён на видное место",
                {{"link", link.ID}, {"file", at}});
    }
    for (const std::string& at : failed) {
      log::Warn("связка папки: файл, скрытый сбоем, не возвращён: ещё раз следующим проходом",
                {{"link", link.ID}, {"file", at}});
    }
  }
  Result<std::vector<Entry>> all = List(link.Path);
  if (!all.ok()) return Errorf("%w: %v", ErrFolderUnreachable, all.error());
  s.all = std::move(*all);
  return {};
}

Error Runner::readSeenOnce(const storage::FolderLink& link, shared& s) {
  if (s.seen) return {};
  VOX_ASSIGN_OR_RETURN(s.seen, links_.FolderSeen(link.ID));
  return {};
}

// The store is written first, so a failed write leaves the memory copy unmarked as well. An empty
// hash files the key under Unhashed, and a later mark with a hash takes it out again.
Error Runner::mark(const storage::FolderLink& link, shared& s, const std::string& key,
                   const std::string& hash) {
  VOX_RETURN_IF_ERROR(links_.MarkFolderSeen(link.ID, key, hash));
  if (s.seen) {
    s.seen->Keys.insert(key);
    if (hash.empty()) {
      s.seen->Unhashed.insert(key);
    } else {
      s.seen->Hashes.insert(hash);
      s.seen->Unhashed.erase(key);
    }
  }
  return {};
}

Error Runner::RunToChat(const storage::FolderLink& link, Totals* t) {
  shared s;
  return toChat(link, s, t);
}

Error Runner::RunToFolder(const storage::FolderLink& link, Totals* t) {
  shared s;
  return toFolder(link, s, t);
}

Error Runner::Run(const storage::FolderLink& link, Totals* down, Totals* up) {
  *down = Totals{};
  // If the first direction fails the second does not run, and the caller finds zeroed totals in
  // down.
  VOX_RETURN_IF_ERROR(RunFirst(link, up));
  return RunSecond(link, down);
}

Error Runner::RunFirst(const storage::FolderLink& link, Totals* up) {
  shared& s = held_[link.ID];
  // Clears whatever an earlier RunFirst left unused, so the folder and the seen keys are read
  // anew.
  s = shared{};
  Error err = toChat(link, s, up);
  // After a failure nothing is kept, and RunSecond then starts from its own reading.
  if (err) held_.erase(link.ID);
  return err;
}

Error Runner::RunSecond(const storage::FolderLink& link, Totals* down) {
  auto it = held_.find(link.ID);
  // The state is moved out and erased before use, so it serves one pass only. Without a preceding
  // RunFirst an empty state makes the pass read for itself.
  shared s = it != held_.end() ? std::move(it->second) : shared{};
  if (it != held_.end()) held_.erase(it);
  return toFolder(link, s, down);
}

// Each candidate runs through the checks in order, and its mark comes last. Any step that
// continues earlier leaves the file unmarked, so the next pass tries it again. A disabled link, or
// one that only goes to the folder, succeeds with zero totals.
Error Runner::toChat(const storage::FolderLink& link, shared& s, Totals* t) {
  *t = Totals{};
  if (!link.Enabled || link.Direction == "toFolder") return {};
  VOX_ASSIGN_OR_RETURN(std::optional<Rules> rules, parseRules(link.RulesToChat));
  VOX_RETURN_IF_ERROR(listOnce(link, s));
  VOX_RETURN_IF_ERROR(readSeenOnce(link, s));
  const std::vector<Entry>& all = *s.all;
  storage::FolderSeenSets& seen = *s.seen;
  VOX_ASSIGN_OR_RETURN(auto hashToID, chat_.ChatFileHashes(link.ChatID));
  // A content is known when marked seen or when some chat file holds it.
  auto known = [&](const std::string& h) {
    return seen.Hashes.count(h) > 0 || hashToID.count(h) > 0;
  };
  chatFolderPass cf = openChatFolder(seen.Keys, link);
  // Read once, so each file in the pass is judged against the same moment.
  const int64_t now = nowMS_();
  const bool inPlace = link.ServeMode == "in-place";

  for (const Entry& e : Candidates(all, seen.Keys)) {
    if (stop_.Done()) return stopped();
    // No mime is known here, so kinds come from the name. A refused file is not marked: it is
    // reported again on the next pass and gets through if the rules loosen.
    if (std::string why = Rejection(e.Name, e.Size, e.MTime, "", rules, now); !why.empty()) {
      t->Skipped++;
      // Milliseconds times 1000: the record's time is in microseconds.
      t->Rejections.push_back(Rejected{e.Name, why, "toChat", now * 1000});
      continue;
    }
    const std::string full = link.Path + "/" + e.Name;
    if (std::string why = writingBefore(full, e.Name, e.Size, e.MTime, now); !why.empty()) {
      log::Info("связка папки: файл ещё пишется — ждём следующего прохода",
                {{"link", link.ID}, {"file", e.Name}, {"why", why}});
      continue;
    }
    t->Read++;
    // Opened once, beneath the root, following no link; what is hashed and
    // sent is this open file, and it must be the one the walk listed.
    Result<std::unique_ptr<FileReader>> opened = openBeneath(link.Path, e.Name);
    if (!opened.ok() || (*opened)->isDirectory()) {
      t->Failed++;
      log::Warn("связка папки: файл не открыт",
                {{"link", link.ID}, {"file", e.Name},
                 {"err", opened.ok() ? Error::New("каталог, а не файл") : opened.error()}});
      continue;
    }
    std::shared_ptr<FileReader> file = std::move(*opened);
    // Catches a file replaced or written to between the walk and the open.
    if (file->size() != e.Size || file->modMs() != e.MTime) {
      log::Info("связка папки: файл ещё пишется — ждём следующего прохода",
                {{"link", link.ID}, {"file", e.Name}, {"why", "изменился после обхода"}});
      continue;
    }
    Result<std::string> hash = chat_.HashOf(*file, full);
    if (!hash.ok()) {
      t->Failed++;
      log::Warn("связка папки: хеш не посчитан",
                {{"link", link.ID}, {"file", e.Name}, {"err", hash.error()}});
      continue;
    }
    // Repeats the comparison after hashing, since a write during the read would leave a hash that
    // matches no finished state of the file.
    if (changedSince(full, e.Name, e.Size, e.MTime)) {
      log::Info("связка папки: файл ещё пишется — ждём следующего прохода",
                {{"link", link.ID}, {"file", e.Name}, {"why", "изменился во время чтения"}});
      continue;
    }
    if (!known(*hash)) {
      Result<std::string> id =
          chat_.SendOpened(link.ChatID, link.ID, file, full, lastElement(e.Name), inPlace);
      if (!id.ok()) {
        t->Failed++;
        log::Warn("связка папки: файл не отправлен",
                  {{"link", link.ID}, {"file", e.Name}, {"err", id.error()}});
        continue;
      }
      t->Uploaded++;
      // A second file with the same bytes is now known in this very pass: two copies give one
      // upload, and each still gets its own path and mark.
      hashToID[*hash] = *id;
    }
    // A hash known only from the seen sets has no chat file; place then gets an empty id and
    // writes nothing.
    auto idIt = hashToID.find(*hash);
    if (cf.place(e.Name, e.Size, e.MTime, idIt == hashToID.end() ? "" : idIt->second, *hash)) {
      t->Placed++;
    }
    VOX_RETURN_IF_ERROR(mark(link, s, entryKey(e.Name, e.Size, e.MTime), *hash));
  }
  return tombstones(cf, all, seen.Keys, hashToID, t, link);
}

// Works in two steps: files that returned get their paths back, then seen names missing from the
// listing lose theirs. Without a chat folder port there is nothing to do.
Error Runner::tombstones(chatFolderPass& cf, const std::vector<Entry>& all,
                         const std::set<std::string>& seenKeys,
                         const std::map<std::string, std::string>& hashToID, Totals* t,
                         const storage::FolderLink& link) {
  if (cf.port == nullptr) return {};
  const auto [names, gone] = seenNames(seenKeys);
  std::set<std::string> present;
  for (const Entry& e : all) {
    // Stopping here also prevents removals based on a half-filled present set.
    if (stop_.Done()) return stopped();
    present.insert(e.Name);
    if (gone.count(e.Name) == 0 || cf.mapped(cf.pathOf(e.Name))) continue;
    // The file came back after its path was removed.
    t->Read++;
    Result<std::string> hash = hashBeneath(link.Path, e.Name);
    // The path stays unmapped, so a later pass will try the file again.
    if (!hash.ok()) continue;
    auto it = hashToID.find(*hash);
    if (cf.place(e.Name, e.Size, e.MTime, it == hashToID.end() ? "" : it->second, *hash)) {
      t->Placed++;
    }
  }
  // An entirely empty listing is not read as everything having been deleted. One remaining file is
  // enough for the others' removals to be recorded.
  if (all.empty() && !names.empty()) {
    log::Warn("связка папки: папка пуста целиком, надгробия не пишутся",
              {{"link", link.ID}, {"seen", static_cast<int64_t>(names.size())}});
    return {};
  }
  for (const std::string& name : names) {
    // A file the walk cannot list (one the other direction wrote deeper
    // than the walk goes) is not known to be gone.
    if (present.count(name) > 0 || !walkSees(name)) continue;
    const std::string path = cf.pathOf(name);
    // Already removed or never placed, so names seen long ago do not cause repeated removals.
    if (!cf.mapped(path)) continue;
    if (Error err = cf.port->RemovePath(link.ChatID, path)) {
      log::Warn("связка папки: надгробие не легло",
                {{"link", link.ID}, {"path", path}, {"err", err}});
      continue;
    }
    cf.paths[path] = "";
    t->Tombstoned++;
    // Recorded only after the path was removed. A later pass finds the name among the gone ones
    // and can place the file again if it returns.
    VOX_RETURN_IF_ERROR(links_.MarkFolderSeen(link.ID, goneKey(name), ""));
  }
  return {};
}

}  // namespace vox::foldersync
