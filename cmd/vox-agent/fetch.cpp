#include "fetch.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "agentclient/views.h"
#include "base/atomic_file.h"
#include "base/flags.h"
#include "base/format.h"
#include "base/place_file.h"
#include "chats.h"
#include "httpclient/httpclient.h"
#include "termclient/terminal_safe.h"

namespace vox::agent {
namespace {

std::string statusLine(int status) {
  static const std::pair<int, const char*> kReasons[] = {
      {400, "Bad Request"},  {401, "Unauthorized"},          {403, "Forbidden"},
      {404, "Not Found"},    {405, "Method Not Allowed"},    {410, "Gone"},
      {416, "Range Not Satisfiable"}, {500, "Internal Server Error"},
      {502, "Bad Gateway"},  {503, "Service Unavailable"}};
  for (const auto& [code, reason] : kReasons) {
    if (code == status) return Sprintf("%d %s", status, reason);
  }
  return Sprintf("%d", status);
}

// Where the bytes go until their count is checked: beside the final name,
// so the rename stays on one file system, and hidden. The pid tells whose
// it is, so a later fetch can tell a killed one's leftover from a live one.
std::string tempPrefix(const std::filesystem::path& target) {
  return "." + target.filename().string() + ".vox-fetch-";
}
std::string tempSibling(const std::string& out) {
  const std::filesystem::path target(out);
  return (target.parent_path() / (tempPrefix(target) + std::to_string(::getpid()))).string();
}

// A fetch that was killed leaves its hidden sibling behind under a pid
// that no later run has. Before writing its own, a fetch removes those of
// the same target whose process is gone: only names of that exact pattern,
// only regular files, never through a link. A process that still runs, or
// one of another user (EPERM), keeps its file.
void removeLeftovers(const std::string& out) {
  const std::filesystem::path target(out);
  const std::string dir = target.parent_path().empty() ? "." : target.parent_path().string();
  const std::string prefix = tempPrefix(target);
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return;
  }
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name(e->d_name);
    if (name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix) continue;
    // The pid, and the number of a fresh name taken where the first one
    // was already there ("<pid>-<n>").
    std::string_view digits = name.substr(prefix.size());
    if (const size_t dash = digits.find('-'); dash != std::string_view::npos) {
      const std::string_view n = digits.substr(dash + 1);
      if (n.empty() || n.size() > 9 || n[0] == '0' ||
          n.find_first_not_of("0123456789") != std::string_view::npos) {
        continue;
      }
      digits = digits.substr(0, dash);
    }
    if (digits.empty() || digits.size() > 9 || digits[0] == '0' ||
        digits.find_first_not_of("0123456789") != std::string_view::npos) {
      continue;
    }
    const pid_t pid = static_cast<pid_t>(std::stol(std::string(digits)));
    if (pid == ::getpid() || ::kill(pid, 0) == 0 || errno != ESRCH) continue;
    struct stat st {};
    if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    ::unlinkat(fd, e->d_name, 0);
  }
  ::closedir(d);
}

// The extension a numbered name keeps after its number: at most 16 bytes
// with the dot, no blank, none for a hidden name, and "x.tar.gz" keeps
// ".tar.gz"; the same rule as the numbered names of the folder links.
std::pair<std::string, std::string> stemAndExt(const std::string& name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || name.size() - dot > 16 ||
      name.find(' ', dot) != std::string::npos) {
    return {name, {}};
  }
  size_t extAt = dot;
  const size_t dot2 = dot > 0 ? name.rfind('.', dot - 1) : std::string::npos;
  if (dot2 != std::string::npos && dot2 != 0 && dot - dot2 == 4) {
    std::string first = name.substr(dot2 + 1, 3);
    for (char& c : first) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (first == "tar") extAt = dot2;
  }
  return {name.substr(0, extAt), name.substr(extAt)};
}

// Not a real failure: the sink stops an answer that is not the bytes.
const Error kErrNotTheBytes = Error::New("not the bytes");

}  // namespace

Result<std::string> httpBase(const std::string& facade) {
  auto u = httpclient::ParseURL(facade);
  if (!u.ok()) return Errorf("facade address %q: %w", facade, u.error());
  if (u->scheme == "ws") return "http://" + u->host;
  if (u->scheme == "wss") return "https://" + u->host;
  return Errorf("facade address %q: expected ws:// or wss://", facade);
}

namespace {

// The first bytes of s, at most n, never splitting a code point.
std::string_view cutBytes(std::string_view s, size_t n) {
  if (s.size() <= n) return s;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

// A name longer than the file system takes (with the hidden sibling's
// additions) keeps its start and its extension.
std::string fitted(const std::string& name) {
  if (name.size() <= kMaxSavedNameBytes) return name;
  const size_t dot = name.rfind('.');
  std::string_view ext;
  if (dot != std::string::npos && dot > 0 && name.size() - dot <= 16) ext = std::string_view(name).substr(dot);
  return std::string(cutBytes(std::string_view(name).substr(0, name.size() - ext.size()),
                              kMaxSavedNameBytes - ext.size())) +
         std::string(ext);
}

}  // namespace

std::string safeName(const std::string& name, const std::string& fileID) {
  std::string clean = std::filesystem::path("/" + name).lexically_normal().string();
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  const std::string last = std::filesystem::path(clean).filename().string();
  if (last.empty() || last == "/" || last == "." || last == "..") {
    return fitted(termclient::fileNameSafe(fileID));
  }
  return fitted(termclient::fileNameSafe(last));
}

namespace {

// wanted when nothing lies at that path (not even a link), else the first
// "stem (N)ext" from N = 2 that is free.
std::string freeName(const std::string& wanted) {
  struct stat st {};
  auto taken = [&st](const std::string& n) { return ::lstat(n.c_str(), &st) == 0; };
  if (!taken(wanted)) return wanted;
  const auto [stem, ext] = stemAndExt(wanted);
  for (int n = 2;; ++n) {
    std::string c = stem + " (" + std::to_string(n) + ")" + ext;
    if (!taken(c)) return c;
  }
}

}  // namespace

namespace {

// A new file at *path, or at the first free "*path-N" from N = 2 when a
// name lies there already: created exclusively, so a link or a file
// planted at the name (the directory may be shared, and the name is
// foreseeable) is never written through or truncated.
Result<int> createFresh(std::string* path) {
  const std::string first = *path;
  for (int n = 2;; ++n) {
    const int fd =
        ::open(path->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) return fd;
    if (errno != EEXIST || n > kMaxFetchTempTries) return PathError("open", *path, errno);
    *path = first + "-" + std::to_string(n);
  }
}

}  // namespace

Result<int64_t> downloadTo(const std::string& url, const std::string& token, std::string* path) {
  // *path names a file only once this call made it: a refusal before the
  // body leaves nothing of ours, and whatever lies at the name is not ours
  // to remove.
  std::string name = std::move(*path);
  path->clear();
  httpclient::Request req;
  req.url = url;
  if (!token.empty()) req.headers.push_back({"Authorization", "Bearer " + token});
  httpclient::Options o;
  o.timeout = std::chrono::minutes(10);
  int fd = -1;
  int status = 0;
  int64_t written = 0;
  Error fileErr;
  o.bodySink = [&](const httpclient::Response& head, std::string_view bytes) -> Error {
    if (fd < 0) {
      status = head.status;
      if (status != 200) return kErrNotTheBytes;
      Result<int> made = createFresh(&name);
      if (!made.ok()) return fileErr = made.error();
      fd = *made;
      *path = name;
    }
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return fileErr = PathError("write", *path, errno);
      }
      bytes.remove_prefix(static_cast<size_t>(n));
      written += n;
    }
    return {};
  };
  auto resp = httpclient::Do(Context(), req, o);
  if (fd >= 0) {
    // A file renamed into place after a crash must not come back empty.
    if (!fileErr && resp.ok() && !resp->bodyError && ::fsync(fd) != 0) {
      fileErr = PathError("sync", *path, errno);
    }
    if (::close(fd) != 0 && !fileErr) fileErr = PathError("close", *path, errno);
  }
  if (fileErr) return fileErr;
  if (status != 200 && status != 0) {
    return Errorf("the node refused the bytes: %s", statusLine(status));
  }
  if (!resp.ok()) return Errorf("the node did not give the bytes: %w", resp.error());
  if (resp->bodyError) return Errorf("the node did not give the bytes: %w", resp->bodyError);
  return written;
}

int runFetch(const fetchDeps& deps, const std::vector<std::string>& words) {
  const verbEnv& env = deps.env;
  size_t split = 0;
  while (split < words.size() && (words[split].empty() || words[split][0] != '-')) ++split;
  if (split != 2) {
    env.say("fetch: name the chat and the file id (watch prints it as id=…)");
    return 2;
  }
  const std::string chatWord = words[0], fileID = words[1];
  flags::FlagSet fs("fetch");
  std::string outFlag;
  std::chrono::nanoseconds wait{};
  fs.String("o", &outFlag, "", "where to write the file (default: its name in the current directory)");
  fs.Duration("wait", &wait, std::chrono::minutes(2), "how long to wait for the bytes to arrive");
  if (Error e = fs.Parse(std::vector<std::string>(words.begin() + 2, words.end()))) {
    env.say(e.text() + "\n" + fs.Usage());
    return 2;
  }
  auto base = httpBase(deps.facade);
  if (!base.ok()) {
    env.say("[vox-agent] " + base.error().text());
    return 2;
  }
  auto link = env.open();
  if (!link.ok()) {
    env.say("[vox-agent] " + link.error().text());
    return 1;
  }
  agentclient::client& c = **link;
  // The link is closed on every way out.
  struct closer {
    agentclient::client& c;
    ~closer() { c.Close(); }
  } closeOnExit{c};

  auto list = chatsOf(c);
  if (!list.ok()) {
    env.say("[vox-agent] " + list.error().text());
    return 1;
  }
  auto chat = chatFor("fetch", *list, chatWord);
  if (!chat.ok()) {
    env.say("[vox-agent] " + chat.error().text());
    return 2;
  }
  if (!chat->note.empty()) env.say("[vox-agent] " + chat->note);

  agentclient::viewRequest req;
  req.view = "files";
  req.params.emplace_back("chat", json::Value(chat->id));
  auto files = agentclient::Snapshot(c, req);
  if (!files.ok()) {
    env.say("[vox-agent] " + files.error().text());
    return 1;
  }
  std::string name;
  int64_t size = 0;
  bool found = false;
  if (const json::Value* state = files->Find("state"); state != nullptr && state->IsObject()) {
    if (const json::Value* list = state->Find("files"); list != nullptr && list->IsArray()) {
      for (const json::Value& f : list->array()) {
        if (!f.IsObject() || f.GetString("id") != fileID) continue;
        found = true;
        name = std::string(f.GetString("name"));
        if (const json::Value* s = f.Find("size"); s != nullptr && s->IsNumber()) {
          size = s->AsInt64().value_or(static_cast<int64_t>(s->AsDouble().value_or(0)));
        }
        break;
      }
    }
  }
  if (!found) {
    env.say(Sprintf("[vox-agent] no file %s in chat %s", fileID, chatWord));
    return 2;
  }

  const auto deadline = deps.now() + wait;
  for (;;) {
    json::Value f = json::Value::MakeObject();
    f.Set("do", "file.download");
    f.Set("chat", chat->id);
    f.Set("file", fileID);
    auto answer = c.Do(std::move(f));
    Error failed;
    if (!answer.ok()) {
      failed = answer.error();
    } else {
      const json::Value* result = answer->Find("result");
      const std::string_view stalled =
          result != nullptr && result->IsObject() ? result->GetString("stalled") : "";
      if (stalled.empty()) break;
      failed = Errorf("the download waits (%s) and resumes by itself", stalled);
    }
    if (deps.now() > deadline || wait.count() <= 0) {
      env.say(Sprintf("[vox-agent] the bytes did not arrive in %s: %s", FormatDuration(wait),
                      failed.text()));
      return 1;
    }
    env.say("[vox-agent] waiting for the bytes: " + failed.text());
    deps.sleep(std::chrono::seconds(3));
  }

  json::Value open = json::Value::MakeObject();
  open.Set("do", "file.open");
  open.Set("chat", chat->id);
  open.Set("file", fileID);
  auto ticket = c.Do(std::move(open));
  if (!ticket.ok()) {
    env.say("[vox-agent] " + ticket.error().text());
    return 1;
  }
  std::string url, token;
  if (const json::Value* r = ticket->Find("result"); r != nullptr && r->IsObject()) {
    url = std::string(r->GetString("url"));
    token = std::string(r->GetString("token"));
  }
  if (url.empty()) {
    env.say("[vox-agent] the node gave no ticket for the bytes");
    return 1;
  }
  // The bytes go to a hidden sibling first and take the final name only
  // when complete, so that name never holds a broken or wrong-sized file
  // and an older file of that name survives a failed fetch.
  // A name from the announcement is the member's choice, so it never
  // replaces a file of the person's: the bytes take the next free name.
  // Only a path the person gave with -o is replaced.
  const std::string out = outFlag.empty() ? freeName(safeName(name, fileID)) : outFlag;
  std::string tmp = tempSibling(out);
  // A file that was there before the fetch is replaced, as asked; one the
  // person saved at the name while the bytes came is not.
  struct stat before {};
  const bool wasThere = ::lstat(out.c_str(), &before) == 0;
  removeLeftovers(out);
  auto got = deps.download(*base + url, token, &tmp);
  if (!got.ok()) {
    if (!tmp.empty()) ::unlink(tmp.c_str());
    env.say("[vox-agent] " + got.error().text());
    return 1;
  }
  if (*got != size) {
    ::unlink(tmp.c_str());
    env.say(Sprintf("[vox-agent] got %d bytes, the chat announces %d: file removed", *got, size));
    return 1;
  }
  // The same file means the same device and inode: one saved at the name
  // meanwhile is another file, even when the earlier one was there.
  struct stat now {};
  const bool isThere = ::lstat(out.c_str(), &now) == 0;
  const bool sameFile =
      wasThere && isThere && now.st_dev == before.st_dev && now.st_ino == before.st_ino;
  const int placed = sameFile  ? (::rename(tmp.c_str(), out.c_str()) == 0 ? 0 : errno)
                     : isThere ? EEXIST
                               : PlaceNoReplace(AT_FDCWD, tmp, AT_FDCWD, out);
  if (placed != 0) {
    ::unlink(tmp.c_str());
    if (placed == EEXIST) {
      env.say(Sprintf("[vox-agent] %s appeared while the bytes came and is left as it is: "
                      "fetch again, or name another file with -o",
                      out));
    } else {
      env.say("[vox-agent] " + PathError("rename", out, placed).text());
    }
    return 1;
  }
  json::Value done = json::Value::MakeObject();
  done.Set("fetched", out);
  done.Set("chat", chat->id);
  done.Set("file", fileID);
  done.Set("name", name);
  done.Set("size", size);
  agentclient::Emit(done);
  return 0;
}

}  // namespace vox::agent
