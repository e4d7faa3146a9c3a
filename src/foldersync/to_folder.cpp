// The chat-to-folder pass. Every write lands beneath the link's folder
// without following a link: the folder is opened once, each segment is
// walked with openat(O_NOFOLLOW) and made with mkdirat, the temporary file
// is created exclusively beside its destination and renamed within that
// folder. A segment that is a link or not a folder makes the view path
// unsafe, and the file lands at the top under its safe name instead.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>

#include "base/atomic_file.h"
#include "base/log.h"
#include "foldersync/names.h"
#include "foldersync/runner.h"

namespace vox::foldersync {

namespace {

inline constexpr std::string_view kRecvPrefix = ".vox-recv-";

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

}  // namespace

bool Runner::previousVersionAt(const std::string& path, const std::set<std::string>& chatHashes) {
  Result<std::string> h = chat_.HashAt(path);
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
  const std::string top = link.Path + "/";

  // A name is taken when listed, or when anything else (a hidden file, a
  // link, a folder) already lies there: nothing of the person's is replaced.
  auto taken = [&](const std::string& rel) {
    if (localNames.count(rel) > 0) return true;
    struct stat st {};
    return ::fstatat(root.get(), rel.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  };
  auto freeName = [&](const std::string& wanted) {
    if (localNames.count(wanted) > 0) {
      t->Compared++;
      if (previousVersionAt(top + wanted, chatHashes)) return wanted;
    }
    return UniqueName(wanted, taken);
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
    const std::string rel = freeName(wanted);
    openedDir dir = openDirs(root.get(), splitParent(rel).first);
    if (dir.fd.get() < 0) {
      log::Info("связка папки: файл не перенесён в свою подпапку",
                {{"link", link.ID}, {"file", from}, {"err", sysError("mkdir", rel, dir.code)}});
      return {};
    }
    const std::string leaf = splitParent(rel).second;
    if (::renameat(root.get(), from.c_str(), dir.fd.get(), leaf.c_str()) != 0) {
      log::Info("связка папки: файл не перенесён в свою подпапку",
                {{"link", link.ID}, {"file", from}, {"err", sysError("rename", rel, errno)}});
      return {};
    }
    const Entry moved{rel, e->Size, e->MTime};
    VOX_RETURN_IF_ERROR(mark(link, s, movedKey(from, e->Size, e->MTime), ""));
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
          Result<std::string> h = chat_.HashAt(top + name);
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
    std::string rel = freeName(wanted);

    openedDir dir = openDirs(root.get(), splitParent(rel).first);
    if (dir.fd.get() < 0 && dir.code == ENAMETOOLONG) {
      rel = freeName(fitPath(rel));
      dir = openDirs(root.get(), splitParent(rel).first);
    }
    if (dir.fd.get() < 0 && dir.unsafe) {
      rel = freeName(topName);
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
    std::string leaf = splitParent(rel).second;
    int rc = ::renameat(dir.fd.get(), tmp.c_str(), dir.fd.get(), leaf.c_str());
    if (rc != 0 && errno == ENAMETOOLONG) {
      const std::string parent = splitParent(rel).first;
      const std::string fitted = fitSegment(leaf);
      rel = freeName(parent.empty() ? fitted : parent + "/" + fitted);
      leaf = splitParent(rel).second;
      rc = ::renameat(dir.fd.get(), tmp.c_str(), dir.fd.get(), leaf.c_str());
    }
    if (rc != 0) {
      const int code = errno;
      ::unlinkat(dir.fd.get(), tmp.c_str(), 0);
      t->Failed++;
      log::Warn("связка папки: файл не лёг в папку",
                {{"link", link.ID}, {"file", f.Name}, {"err", sysError("rename", rel, code)}});
      continue;
    }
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
