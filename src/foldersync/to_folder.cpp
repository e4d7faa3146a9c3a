// The chat-to-folder pass. Every write lands beneath the link's folder
// without following a link: the folder is opened once, each segment is
// walked with openat(O_NOFOLLOW) and made with mkdirat, the temporary file
// is created exclusively beside its destination and renamed within that
// folder. A segment that is a link or not a folder makes the view path
// unsafe, and the file lands at the top under its safe name instead.
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <map>
#include <optional>

#include "base/atomic_file.h"
#include "base/log.h"
#include "base/place_file.h"
#include "foldersync/names.h"
#include "foldersync/runner.h"

namespace vox::foldersync {

namespace {

// A fetch writes its bytes under this name and nothing else ever lies
// there: a leftover is received bytes only.
inline constexpr std::string_view kRecvPrefix = ".vox-incoming-";
// Older builds fetched into these names and also swapped the earlier
// version out to them, so a crash could leave the person's own edit there,
// and nothing tells it from part of a fetch: a leftover is shown like a
// swapped-out version, under its name without the leading dot.
inline constexpr std::string_view kOldRecvPrefix = ".vox-recv-";
// A version swapped out of its name lies under this prefix and its old
// name until it is judged; no fetch uses it, and every pass first puts a
// leftover back at a free visible name.
inline constexpr std::string_view kSwapPrefix = ".vox-swap-";

class fdGuard {
 public:
  explicit fdGuard(int fd = -1) : fd_(fd) {}
  ~fdGuard() { reset(); }
  fdGuard(const fdGuard&) = delete;
  fdGuard& operator=(const fdGuard&) = delete;
  fdGuard(fdGuard&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  fdGuard& operator=(fdGuard&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.fd_;
      o.fd_ = -1;
    }
    return *this;
  }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

std::pair<std::string, std::string> splitParent(const std::string& rel) {
  const size_t slash = rel.rfind('/');
  if (slash == std::string::npos) return {"", rel};
  return {rel.substr(0, slash), rel.substr(slash + 1)};
}

// The folder of parent beneath root, made where missing, never through a
// link. code: 0, or the errno that stopped it; unsafe: a segment is a link
// or not a folder.
struct openedDir {
  fdGuard fd;
  int code = 0;
  bool unsafe = false;
};

openedDir openDirs(int rootFD, const std::string& parent) {
  openedDir out;
  out.fd = fdGuard(::fcntl(rootFD, F_DUPFD_CLOEXEC, 0));
  if (out.fd.get() < 0) {
    out.code = errno;
    return out;
  }
  if (parent.empty()) return out;
  size_t start = 0;
  while (start <= parent.size()) {
    size_t slash = parent.find('/', start);
    if (slash == std::string::npos) slash = parent.size();
    const std::string seg = parent.substr(start, slash - start);
    start = slash + 1;
    constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int next = ::openat(out.fd.get(), seg.c_str(), kFlags);
    if (next < 0 && errno == ENOENT) {
      if (::mkdirat(out.fd.get(), seg.c_str(), 0755) != 0 && errno != EEXIST) {
        out.code = errno;
        out.fd.reset();
        return out;
      }
      next = ::openat(out.fd.get(), seg.c_str(), kFlags);
    }
    if (next < 0) {
      out.code = errno;
      out.unsafe = out.code == ELOOP || out.code == ENOTDIR;
      out.fd.reset();
      return out;
    }
    out.fd = fdGuard(next);
  }
  return out;
}

std::optional<FileStamp> stampAt(int dirFD, const std::string& name) {
  struct stat st {};
  if (::fstatat(dirFD, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return FileStamp{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                   static_cast<int64_t>(st.st_size),
                   static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000};
}

// replaceJudged swapped the person's changed file out of its name and
// could not swap it back.
inline constexpr int kSwappedOut = -1;

// How a landing ended: 0, kSwappedOut, or the errno (EEXIST: the name was
// taken by the time the file came to it). kept: the file to be landed is
// no longer at from, or what lies there now is not ours to remove. aside:
// with kSwappedOut, the hidden name (beneath the destination's folder)
// the person's file lies under.
struct landing {
  int code = 0;
  bool kept = false;
  std::string aside;
};

bool existsAt(int dirFD, const std::string& name) {
  struct stat st {};
  return ::fstatat(dirFD, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// A free hidden swap name beside leaf, short enough for the folder.
std::string freeSwapName(int dirFD, const std::string& leaf) {
  const std::string want = fitSegment(std::string(kSwapPrefix) + leaf);
  return UniqueName(want, [&](const std::string& n) { return existsAt(dirFD, n); });
}

// Moves from to to only where nothing lies (PlaceNoReplace): whatever the
// person saved there meanwhile stays.
landing placeFresh(int fromDir, const std::string& from, int toDir, const std::string& to) {
  const int code = PlaceNoReplace(fromDir, from, toDir, to);
  return {code, code == 0, ""};
}

// Puts from in place of the earlier version at to, and only while that
// still is the file the pass judged (was). The file to land first takes a
// hidden swap name of its own beside to; the two are then swapped in one
// step, so the version swapped out lies under that swap name, never under
// a fetch's, and is removed when it is the file judged, else swapped back
// untouched (EEXIST) and the file to land goes back to from. A crash
// between any two steps leaves a swap name that the next pass puts back
// at a free visible name before anything else. Nothing the person wrote
// after the judging is ever removed or hidden for good.
landing replaceJudged(int fromDir, const std::string& from, int toDir, const std::string& to,
                      const FileStamp& was, const std::function<void(std::string_view)>& seam) {
  const std::string swap = freeSwapName(toDir, to);
  if (const int code = PlaceNoReplace(fromDir, from, toDir, swap); code != 0) {
    return {code, false, ""};
  }
  // Back to from, where the caller looks for it; failing that it stays
  // at the swap name and the next pass shows it.
  auto giveBack = [&](int code) -> landing {
    if (PlaceNoReplace(toDir, swap, fromDir, from) != 0) return {code, true, ""};
    return {code, false, ""};
  };
  if (seam) seam("set aside");
  if (::renameat2(toDir, swap.c_str(), toDir, to.c_str(), RENAME_EXCHANGE) != 0) {
    const int code = errno;
    if (code == ENOENT) {
      const landing fresh = placeFresh(toDir, swap, toDir, to);
      return fresh.code == 0 ? fresh : giveBack(fresh.code);
    }
    if (code != EINVAL && code != ENOSYS) return giveBack(code);
    // No swapping here: the place is judged just before a plain rename.
    if (stampAt(toDir, to) != was) return giveBack(EEXIST);
    if (::renameat(toDir, swap.c_str(), toDir, to.c_str()) != 0) return giveBack(errno);
    return {0, true, ""};
  }
  // The earlier version now lies at the swap name.
  if (seam) seam("swapped out");
  if (stampAt(toDir, swap) == was) {
    ::unlinkat(toDir, swap.c_str(), 0);
    return {0, true, ""};
  }
  if (::renameat2(toDir, swap.c_str(), toDir, to.c_str(), RENAME_EXCHANGE) == 0) {
    if (seam) seam("swapped back");
    return giveBack(EEXIST);
  }
  // The received file lies at to, the person's at the swap name: the
  // caller puts the person's file beside it under a free name.
  return {kSwappedOut, true, swap};
}

}  // namespace

int restoreLeftovers(int dirFD, const std::string& rel, int depth,
                     std::vector<std::string>* restored, std::vector<std::string>* failed) {
  const int dup = ::openat(dirFD, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dup < 0) return 0;
  DIR* d = ::fdopendir(dup);
  if (d == nullptr) {
    ::close(dup);
    return 0;
  }
  std::vector<std::string> subdirs, swaps, incoming;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name(e->d_name);
    if (name.starts_with(kSwapPrefix) || name.starts_with(kOldRecvPrefix)) {
      swaps.emplace_back(name);
    } else if (name.starts_with(kRecvPrefix)) {
      incoming.emplace_back(name);
    } else if (name.front() != '.' && depth < kMaxWalkDepth &&
               (e->d_type == DT_DIR || e->d_type == DT_UNKNOWN)) {
      subdirs.emplace_back(name);
    }
  }
  int found = 0;
  auto where = [&](const std::string& n) { return rel.empty() ? n : rel + "/" + n; };
  for (const std::string& name : incoming) {
    // A fetch's bytes that also took their visible name by link (a crash
    // between the link and the unlink): the visible name keeps them.
    struct stat st {};
    if (::fstatat(dup, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
        st.st_nlink > 1) {
      ::unlinkat(dup, name.c_str(), 0);
    }
  }
  for (const std::string& name : swaps) {
    struct stat st {};
    if (::fstatat(dup, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
      continue;
    }
    const bool old = name.starts_with(kOldRecvPrefix);
    if (old && st.st_nlink > 1) {
      // Also under a visible name already (an older landing's link and
      // unlink cut short): that name keeps it.
      ::unlinkat(dup, name.c_str(), 0);
      continue;
    }
    ++found;
    std::string base = old ? name.substr(1) : name.substr(kSwapPrefix.size());
    if (base.empty() || base.front() == '.') base = "vox-swap" + base;
    int code = EEXIST;
    std::string to;
    for (int tries = 0; code == EEXIST && tries < kMaxLandingTries; ++tries) {
      to = UniqueName(base, [&](const std::string& n) { return existsAt(dup, n); });
      code = PlaceNoReplace(dup, name, dup, to);
    }
    (code == 0 ? restored : failed)->push_back(code == 0 ? where(to) : where(name));
  }
  for (const std::string& name : subdirs) {
    const int sub = ::openat(dup, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) continue;
    found += restoreLeftovers(sub, where(name), depth + 1, restored, failed);
    ::close(sub);
  }
  ::closedir(d);
  return found;
}

bool Runner::previousVersionAt(const std::string& root, const std::string& rel,
                               const std::set<std::string>& chatHashes, FileStamp* stamp) {
  Result<std::string> h = hashBeneath(root, rel, stamp);
  return h.ok() && !h->empty() && chatHashes.count(*h) > 0;
}

Error Runner::toFolder(const storage::FolderLink& link, shared& s, Totals* t) {
  *t = Totals{};
  if (!link.Enabled || link.Direction == "toChat") return {};
  if (receiver_ == nullptr) return Error::New("foldersync: сторона чата не умеет приёма");
  VOX_ASSIGN_OR_RETURN(std::optional<Rules> parsed, parseRules(link.RulesToFolder));
  // Executables stay out of a folder unless the rules let them in.
  std::optional<Rules> rules = parsed ? parsed : Rules{};
  if (!rules->BlockExecutables) rules->BlockExecutables = true;

  VOX_ASSIGN_OR_RETURN(std::vector<ChatFile> files, receiver_->ChatFiles(link.ChatID));
  VOX_RETURN_IF_ERROR(readSeenOnce(link, s));
  VOX_RETURN_IF_ERROR(listOnce(link, s));
  std::vector<Entry>& all = *s.all;
  fdGuard root(::open(link.Path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root.get() < 0) {
    return Errorf("%w: %v", ErrFolderUnreachable, PathError("open", link.Path, errno));
  }

  std::map<std::string, std::string> view;
  if (folder_ != nullptr) {
    Result<std::map<std::string, std::string>> got = folder_->FolderPaths(link.ChatID);
    if (!got.ok()) {
      log::Warn("связка папки: папка чата не прочитана, приём в корень",
                {{"link", link.ID}, {"err", got.error()}});
    } else {
      view = std::move(*got);
    }
  }
  // Built for the first file not yet seen: a pass over an unchanged folder
  // and chat needs none of them.
  std::set<std::string> localNames;
  std::map<int64_t, std::vector<Entry>> bySize;
  std::map<std::string, std::string> viewByFile;
  std::set<std::string> viewNames;
  std::set<std::string> chatHashes;
  bool indexed = false;
  auto index = [&] {
    if (indexed) return;
    indexed = true;
    for (const Entry& e : all) {
      localNames.insert(e.Name);
      bySize[e.Size].push_back(e);
    }
    for (const auto& [path, id] : view) {
      if (!id.empty()) viewByFile[id] = path;
      viewNames.insert(splitParent(path).second);
    }
    for (const ChatFile& f : files) chatHashes.insert(f.Hash);
  };
  // Kept current by mark().
  const std::set<std::string>& seenHashes = s.seen->Hashes;
  std::map<std::string, std::string> hashCache;
  const int64_t now = nowMS_();

  // A name is taken when listed, or when anything else (a hidden file, a
  // link, a folder) already lies there: nothing of the person's is replaced.
  auto taken = [&](const std::string& rel) {
    if (localNames.count(rel) > 0) return true;
    struct stat st {};
    return ::fstatat(root.get(), rel.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  };
  // earlier, when given, gets the file to be replaced when the name holds
  // an earlier version from the chat, and is reset otherwise.
  auto freeName = [&](const std::string& wanted, std::optional<FileStamp>* earlier) {
    if (earlier != nullptr) earlier->reset();
    if (localNames.count(wanted) > 0) {
      t->Compared++;
      FileStamp judged;
      if (previousVersionAt(link.Path, wanted, chatHashes, &judged)) {
        if (earlier != nullptr) *earlier = judged;
        return wanted;
      }
    }
    return UniqueName(wanted, taken);
  };
  // Lands from (beneath fromDir) at *rel (beneath toDir, the folder of
  // *rel) without replacing anything but the judged earlier version; a
  // name taken by then gives way to the next free one after base.
  auto land = [&](int fromDir, const std::string& from, int toDir, std::string* rel,
                  const std::string& base, std::optional<FileStamp> earlier) {
    for (int tries = 1;; ++tries) {
      const std::string leaf = splitParent(*rel).second;
      const landing l = earlier ? replaceJudged(fromDir, from, toDir, leaf, *earlier, seam_)
                                : placeFresh(fromDir, from, toDir, leaf);
      if (l.code == kSwappedOut) {
        // The received file took the name; the person's goes beside it. A
        // set-aside that fails leaves it at its swap name, shown by the
        // next pass, and this landing a failure.
        const std::string aside = splitParent(UniqueName(base, taken)).second;
        if (seam_) seam_("setting aside");
        const landing put = placeFresh(toDir, l.aside, toDir, aside);
        log::Warn("связка папки: свой файл лёг рядом с принятым",
                  {{"link", link.ID}, {"file", *rel}, {"рядом", put.code == 0 ? aside : l.aside},
                   {"err", put.code == 0 ? Error() : sysError("rename", aside, put.code)}});
        return landing{put.code, true, ""};
      }
      if (l.code != EEXIST || l.kept || tries >= kMaxLandingTries) return l;
      earlier.reset();
      *rel = UniqueName(base, taken);
    }
  };

  // Received files that landed at the top for want of a view path; each
  // goes where the view puts it once the sender's path arrives.
  const std::map<std::string, Entry> landed = landedAt(s.seen->Keys);
  auto moveLanded = [&](const ChatFile& f) -> Error {
    auto at = landed.find(f.FileID);
    if (at == landed.end()) return {};
    index();
    auto viewIt = viewByFile.find(f.FileID);
    if (viewIt == viewByFile.end()) return {};
    const std::string from = at->second.Name;
    const std::string wanted = safeRelPath(viewIt->second);
    if (wanted.empty() || wanted == from) return {};
    // Only the file as this node wrote it: one the person changed or
    // replaced since stays where it is.
    auto e = std::find(all.begin(), all.end(), at->second);
    if (e == all.end() || s.seen->Keys.count(movedKey(from, e->Size, e->MTime)) > 0) return {};
    std::optional<FileStamp> earlier;
    std::string rel = freeName(wanted, &earlier);
    openedDir dir = openDirs(root.get(), splitParent(rel).first);
    if (dir.fd.get() < 0) {
      log::Info("связка папки: файл не перенесён в свою подпапку",
                {{"link", link.ID}, {"file", from}, {"err", sysError("mkdir", rel, dir.code)}});
      return {};
    }
    // The mark goes first: a pass that ends between the two (a kill, a
    // lost disk) leaves the file where it landed and known as moved, never
    // its old name taken as gone while the file lies elsewhere.
    VOX_RETURN_IF_ERROR(mark(link, s, movedKey(from, e->Size, e->MTime), ""));
    const landing l = land(root.get(), from, dir.fd.get(), &rel, wanted, earlier);
    if (l.code != 0) {
      log::Info("связка папки: файл не перенесён в свою подпапку",
                {{"link", link.ID}, {"file", from}, {"err", sysError("rename", rel, l.code)}});
      return {};
    }
    const Entry moved{rel, e->Size, e->MTime};
    std::erase(bySize[moved.Size], *e);
    bySize[moved.Size].push_back(moved);
    all.erase(e);
    localNames.erase(from);
    localNames.insert(rel);
    if (rel != viewIt->second) VOX_RETURN_IF_ERROR(mark(link, s, aliasKey(rel, viewIt->second), ""));
    return mark(link, s, entryKey(rel, moved.Size, moved.MTime), f.Hash);
  };

  for (const ChatFile& f : files) {
    if (stop_.Done()) return stopped();
    if (f.Hash.empty()) continue;
    if (seenHashes.count(f.Hash) > 0) {
      VOX_RETURN_IF_ERROR(moveLanded(f));
      continue;
    }
    index();
    auto viewIt = viewByFile.find(f.FileID);
    if (viewIt == viewByFile.end() && viewNames.count(f.Name) > 0) continue;
    const std::string viewPath = viewIt == viewByFile.end() ? "" : viewIt->second;
    const std::string idSeg = idSegment(f.FileID);
    const std::string topName = safeFileName(f.Name, idSeg);
    std::string wanted = safeRelPath(viewPath);
    if (wanted.empty()) wanted = topName;
    const std::optional<int64_t> added =
        f.AddedAt >= 1 ? std::optional<int64_t>(f.AddedAt) : std::nullopt;
    // Judged by the names that can land, never by the member's raw name:
    // "setup.exe/" lands as "setup.exe", and a view path names its own
    // leaf. The top name is where an unsafe view path falls back to.
    std::string why = Rejection(splitParent(wanted).second, f.Size, added, f.MIME, rules, now);
    if (why.empty() && wanted != topName) {
      why = Rejection(topName, f.Size, added, f.MIME, rules, now);
    }
    if (!why.empty()) {
      (why == "blockExecutables" ? t->Blocked : t->Skipped)++;
      t->Rejections.push_back(Rejected{f.Name, why, "toFolder", now * 1000});
      continue;
    }

    bool present = false;
    if (auto sz = bySize.find(f.Size); sz != bySize.end()) {
      for (const Entry& local : sz->second) {
        // A local file marked with its content is known not to hold this
        // unseen one: a member announcing a file of a large local file's
        // size does not make every pass read it again.
        const std::string key = entryKey(local.Name, local.Size, local.MTime);
        if (s.seen->Keys.count(key) > 0 && s.seen->Unhashed.count(key) == 0) continue;
        const std::string& name = local.Name;
        auto c = hashCache.find(name);
        if (c == hashCache.end()) {
          t->Compared++;
          Result<std::string> h = hashBeneath(link.Path, name);
          if (!h.ok()) {
            log::Info("связка папки: файл папки не прочитан для сверки",
                      {{"link", link.ID}, {"file", name}, {"err", h.error()}});
          }
          c = hashCache.emplace(name, h.ok() ? *h : std::string()).first;
        }
        if (!c->second.empty() && c->second == f.Hash) {
          present = true;
          break;
        }
      }
    }
    if (present) {
      VOX_RETURN_IF_ERROR(mark(link, s, recvKey(f.FileID), f.Hash));
      continue;
    }

    // Fetching.
    const std::string aliasTo = viewPath.empty() ? wanted : viewPath;
    std::optional<FileStamp> earlier;
    std::string base = wanted;
    std::string rel = freeName(base, &earlier);

    openedDir dir = openDirs(root.get(), splitParent(rel).first);
    if (dir.fd.get() < 0 && dir.code == ENAMETOOLONG) {
      base = fitPath(rel);
      rel = freeName(base, &earlier);
      dir = openDirs(root.get(), splitParent(rel).first);
    }
    if (dir.fd.get() < 0 && dir.unsafe) {
      base = topName;
      rel = freeName(base, &earlier);
      dir = openDirs(root.get(), "");
    }
    if (dir.fd.get() < 0) {
      t->Failed++;
      log::Warn("связка папки: подпапка не создана",
                {{"link", link.ID}, {"file", rel}, {"err", sysError("mkdir", rel, dir.code)}});
      continue;
    }
    const std::string tmp = std::string(kRecvPrefix) + idSeg;
    ::unlinkat(dir.fd.get(), tmp.c_str(), 0);
    if (Error err = receiver_->FetchTo(link.ChatID, f, dir.fd.get(), tmp)) {
      ::unlinkat(dir.fd.get(), tmp.c_str(), 0);
      t->Failed++;
      log::Info("связка папки: файл не привезён, достанется следующим проходом",
                {{"link", link.ID}, {"file", f.Name}, {"err", err}});
      continue;
    }
    // Placed, never replacing what the person saved at the name while the
    // bytes came: that name is then taken and the next free one is used.
    landing l = land(dir.fd.get(), tmp, dir.fd.get(), &rel, base, earlier);
    if (l.code == ENAMETOOLONG && !l.kept) {
      const std::string parent = splitParent(rel).first;
      const std::string fitted = fitSegment(splitParent(rel).second);
      base = parent.empty() ? fitted : parent + "/" + fitted;
      rel = freeName(base, &earlier);
      l = land(dir.fd.get(), tmp, dir.fd.get(), &rel, base, earlier);
    }
    if (l.code != 0) {
      if (!l.kept) ::unlinkat(dir.fd.get(), tmp.c_str(), 0);
      t->Failed++;
      log::Warn("связка папки: файл не лёг в папку",
                {{"link", link.ID}, {"file", f.Name}, {"err", sysError("rename", rel, l.code)}});
      continue;
    }
    const std::string leaf = splitParent(rel).second;
    localNames.insert(rel);
    if (rel != aliasTo) VOX_RETURN_IF_ERROR(mark(link, s, aliasKey(rel, aliasTo), ""));
    struct stat st {};
    if (::fstatat(dir.fd.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      const int64_t mt =
          static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
      const Entry written{rel, static_cast<int64_t>(st.st_size), mt};
      VOX_RETURN_IF_ERROR(mark(link, s, entryKey(rel, written.Size, written.MTime), f.Hash));
      if (viewPath.empty() && rel.find('/') == std::string::npos) {
        VOX_RETURN_IF_ERROR(mark(link, s, landedKey(f.FileID, written), ""));
      }
    }
    t->Downloaded++;
    VOX_RETURN_IF_ERROR(mark(link, s, recvKey(f.FileID), f.Hash));
  }
  return {};
}

}  // namespace vox::foldersync
