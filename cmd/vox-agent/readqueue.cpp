#include "readqueue.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>

#include "base/atomic_file.h"
#include "base/format.h"
#include "base/utf8.h"
#include "json_text.h"

namespace vox::agent {
namespace {

constexpr size_t kMaxQueueLine = 4 << 20;
constexpr size_t kMaxSeenLine = 64 << 10;

// Whole lines of the file; an error when a line is longer than the bound.
Result<std::vector<std::string>> linesOf(const std::string& text, size_t maxLine) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (end - start > maxLine) return Errorf("line %d too long", static_cast<int64_t>(lines.size() + 1));
    lines.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::vector<pendingEntry> entriesOf(const std::vector<std::string>& lines) {
  std::vector<pendingEntry> out;
  for (const std::string& raw : lines) {
    std::string_view line = TrimSpace(raw);
    if (line.empty()) continue;
    auto v = json::Parse(line);
    if (!v.ok() || !v->IsObject()) continue;
    pendingEntry e;
    e.Chat = textOf(v->Find("chat"));
    if (e.Chat.empty()) continue;
    if (const json::Value* u = v->Find("until"); u != nullptr) {
      if (auto d = u->AsDouble()) e.Until = static_cast<int64_t>(std::trunc(*d));
    }
    if (const json::Value* ids = v->Find("ids"); ids != nullptr && ids->IsArray()) {
      for (const json::Value& id : ids->array()) {
        if (id.IsString()) e.IDs.push_back(id.str());
      }
    }
    out.push_back(std::move(e));
  }
  return out;
}

// All entries in one write to the file opened for appending. The write
// happens under a shared lock and only while the path still names the file
// opened: a claim renames the queue away and then waits for the exclusive
// lock, so a line is either in the file it reads or in the next queue, never
// appended to a claim after it was read.
Error appendEntries(const std::string& queue, const std::vector<pendingEntry>& entries) {
  if (entries.empty()) return Error();
  std::string text;
  for (const pendingEntry& e : entries) text += queueLine(e) + "\n";
  for (;;) {
    int fd = ::open(queue.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return Errorf("read queue %s not written: %w", queue, PathError("open", queue, errno));
    if (::flock(fd, LOCK_SH) != 0) {
      int err = errno;
      ::close(fd);
      return Errorf("read queue %s not written: %w", queue, PathError("flock", queue, err));
    }
    struct stat opened {}, named {};
    if (::fstat(fd, &opened) != 0 || ::stat(queue.c_str(), &named) != 0 ||
        opened.st_dev != named.st_dev || opened.st_ino != named.st_ino) {
      ::close(fd);  // claimed between open and lock: write to the new queue
      continue;
    }
    ssize_t n = ::write(fd, text.data(), text.size());
    int err = errno;
    ::close(fd);
    if (n < 0) return PathError("write", queue, err);
    if (static_cast<size_t>(n) != text.size()) return Errorf("write %s: short write", queue);
    return Error();
  }
}

// Waits until no writer that opened the file before it was claimed is still
// writing to it.
void waitForWriters(const std::string& claim) {
  int fd = ::open(claim.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
  }
  ::close(fd);
}

bool processLives(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

// Claim files of processes that no longer live: a process killed between
// its claim and sending would otherwise lose those marks for good.
std::vector<std::string> orphanClaims(const std::string& queue) {
  namespace fs = std::filesystem;
  std::vector<std::string> out;
  const fs::path qp(queue);
  const std::string prefix = qp.filename().string() + ".claim.";
  std::error_code ec;
  const fs::path dir = qp.has_parent_path() ? qp.parent_path() : fs::path(".");
  for (const auto& ent : fs::directory_iterator(dir, ec)) {
    const std::string name = ent.path().filename().string();
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    const std::string digits = name.substr(prefix.size());
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) continue;
    const long pid = std::strtol(digits.c_str(), nullptr, 10);
    if (pid <= 0 || pid == ::getpid() || processLives(static_cast<pid_t>(pid))) continue;
    out.push_back(ent.path().string());
  }
  return out;
}

}  // namespace

std::string queueLine(const pendingEntry& e) {
  std::string out = "{\"chat\":";
  json::WriteString(e.Chat, &out);
  if (e.Until != 0) out += ",\"until\":" + std::to_string(e.Until);
  if (!e.IDs.empty()) {
    out += ",\"ids\":[";
    for (size_t i = 0; i < e.IDs.size(); ++i) {
      if (i > 0) out += ',';
      json::WriteString(e.IDs[i], &out);
    }
    out += ']';
  }
  out += '}';
  return out;
}

Error queueRead(const std::string& queue, const std::string& chat,
                const std::vector<shownRow>& shown, const std::string& ownDID) {
  pendingEntry e;
  e.Chat = chat;
  bool haveUntil = false;
  for (const shownRow& s : shown) {
    const json::Value* pos = s.row.Find("pos");
    if (pos == nullptr || !pos->IsNumber()) continue;
    auto d = pos->AsDouble();
    if (!d) continue;
    const int64_t p = static_cast<int64_t>(std::trunc(*d));
    if (!haveUntil || p > e.Until) e.Until = p;
    haveUntil = true;
  }
  if (!ownDID.empty()) {
    for (const shownRow& s : shown) {
      const std::string id = textOf(s.row.Find("id"));
      const json::Value* author = s.row.Find("author");
      const std::string authorID = author != nullptr ? textOf(author->Find("id")) : std::string();
      if (!id.empty() && !s.line.empty() && !authorID.empty() && authorID != ownDID) {
        e.IDs.push_back(id);
      }
    }
  }
  if (e.Until == 0 && e.IDs.empty()) return Error();
  return appendEntries(queue, {e});
}

Result<int64_t> markPending(const doer& link, const std::string& queue,
                            const std::vector<std::string>& chats) {
  const std::string claim = queue + ".claim." + std::to_string(::getpid());
  std::vector<std::string> claims;
  if (::rename(queue.c_str(), claim.c_str()) == 0) {
    claims.push_back(claim);
  } else if (errno != ENOENT) {
    return Errorf("read queue %s not taken: %w", queue, PathError("rename", queue, errno));
  }
  for (const std::string& orphan : orphanClaims(queue)) {
    // Taken over by renaming it to our own name first, so that two claims
    // never both send it.
    const std::string mine = claim + ".from." + orphan.substr(orphan.rfind('.') + 1);
    if (::rename(orphan.c_str(), mine.c_str()) == 0) claims.push_back(mine);
  }
  if (claims.empty()) return int64_t{0};
  for (const std::string& path : claims) waitForWriters(path);

  std::vector<pendingEntry> entries;
  for (const std::string& path : claims) {
    auto text = ReadFile(path);
    Error bad;
    if (!text.ok()) {
      bad = Errorf("read queue %s not read: %w", path, text.error());
    } else if (auto lines = linesOf(*text, kMaxQueueLine); !lines.ok()) {
      bad = Errorf("read queue %s not read: %w", path, lines.error());
    } else {
      auto more = entriesOf(*lines);
      entries.insert(entries.end(), more.begin(), more.end());
      continue;
    }
    // Kept beside the queue so that no mark is silently dropped; the files
    // already read go back to the queue.
    const std::string kept = path + ".bad";
    ::rename(path.c_str(), kept.c_str());
    for (const std::string& other : claims) {
      if (other != path) ::unlink(other.c_str());
    }
    if (Error e = appendEntries(queue, entries)) {
      return Errorf("%w (kept as %s); queue not restored: %v", bad, kept, e);
    }
    return Errorf("%w (kept as %s)", bad, kept);
  }
  struct removeClaims {
    std::vector<std::string>& paths;
    ~removeClaims() {
      for (const std::string& p : paths) ::unlink(p.c_str());
    }
  } cleanup{claims};

  const std::set<std::string, std::less<>> wanted(chats.begin(), chats.end());
  std::vector<pendingEntry> apart;
  std::vector<std::string> order;
  std::map<std::string, pendingEntry> marks;
  for (const pendingEntry& e : entries) {
    if (!wanted.empty() && wanted.count(e.Chat) == 0) {
      apart.push_back(e);
      continue;
    }
    auto [it, fresh] = marks.try_emplace(e.Chat);
    if (fresh) {
      it->second.Chat = e.Chat;
      order.push_back(e.Chat);
    }
    pendingEntry& m = it->second;
    m.Until = std::max(m.Until, e.Until);
    for (const std::string& id : e.IDs) {
      if (std::find(m.IDs.begin(), m.IDs.end(), id) == m.IDs.end()) m.IDs.push_back(id);
    }
  }

  std::vector<json::Value> frames;
  for (const std::string& chat : order) {
    const pendingEntry& m = marks[chat];
    if (m.Until > 0) {
      json::Value f = json::Value::MakeObject();
      f.Set("do", "chat.read");
      f.Set("chat", chat);
      f.Set("until", m.Until);
      f.Set("origin", "auto");
      f.Set("tag", int64_t{0});
      frames.push_back(std::move(f));
    }
    if (!m.IDs.empty()) {
      json::Value f = json::Value::MakeObject();
      f.Set("do", "receipt.send");
      f.Set("chat", chat);
      json::Value ids = json::Value::MakeArray();
      for (const std::string& id : m.IDs) ids.Append(id);
      f.Set("messages", std::move(ids));
      f.Set("origin", "auto");
      f.Set("tag", int64_t{0});
      frames.push_back(std::move(f));
    }
  }
  int64_t sent = 0;
  for (json::Value& f : frames) {
    auto answer = link(std::move(f));
    if (!answer.ok()) {
      Error refused = Errorf("read mark not accepted: %w", answer.error());
      if (Error e = appendEntries(queue, entries)) {
        return Errorf("read mark not accepted: %w; queue not restored: %v", answer.error(), e);
      }
      return refused;
    }
    ++sent;
  }
  if (Error e = appendEntries(queue, apart)) return e;
  return sent;
}

void seenStore::add(const std::string& key) {
  if (key.empty() || has(key)) return;
  ids_.insert(key);
  order_.push_back(key);
  if (order_.size() > kMaxKeys) {
    const size_t drop = order_.size() - kMaxKeys;
    for (size_t i = 0; i < drop; ++i) ids_.erase(order_[i]);
    order_.erase(order_.begin(), order_.begin() + static_cast<std::ptrdiff_t>(drop));
  }
}

Error seenStore::save() const {
  const std::filesystem::path p(path_);
  if (p.has_parent_path()) {
    if (Error e = MakeDirs(p.parent_path().string(), 0700)) return e;
  }
  std::string text;
  for (const std::string& k : order_) {
    if (withheld_.count(k) == 0) text += k + "\n";
  }
  return WriteFileAtomic(path_, text, 0600);
}

std::pair<seenStore, Error> loadSeen(const std::string& path) {
  seenStore store(path);
  auto text = ReadFile(path);
  if (!text.ok()) {
    if (Is(text.error(), kErrNotExist)) return {std::move(store), Error()};
    return {std::move(store), Errorf("seen store %s not read: %w", path, text.error())};
  }
  size_t start = 0;
  while (start < text->size()) {
    size_t end = text->find('\n', start);
    if (end == std::string::npos) end = text->size();
    if (end - start > kMaxSeenLine) {
      return {std::move(store), Errorf("seen store %s: line too long", path)};
    }
    store.add(std::string(TrimSpace(std::string_view(*text).substr(start, end - start))));
    start = end + 1;
  }
  return {std::move(store), Error()};
}

std::pair<std::vector<json::Value>, int64_t> newLines(seenStore& store, const std::string& chat,
                                                      const std::vector<json::Value>& rows) {
  const bool first = !chat.empty() && !store.has("chat:" + chat);
  std::vector<json::Value> kept;
  int64_t added = 0;
  for (const json::Value& row : rows) {
    if (!row.IsObject()) continue;
    const std::string id = textOf(row.Find("id"));
    if (id.empty() || store.has(id)) continue;
    store.add(id);
    ++added;
    if (!first) kept.push_back(row);
  }
  if (first) store.add("chat:" + chat);
  return {std::move(kept), added};
}

}  // namespace vox::agent
