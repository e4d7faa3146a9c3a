#include "foldersync/runner.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/testing_temp_dir.h"
#include "crypto/crypto.h"
#include "foldersync/names.h"

namespace vox::foldersync {
namespace VOX_FILE_LOCAL {

namespace fs = std::filesystem;
using namespace std::string_literals;

constexpr int64_t kNow = 1'800'000'000'000;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Sets a file's modification time (Unix ms).
void setMTime(const std::string& path, int64_t ms) {
  struct timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = ms / 1000;
  ts[0].tv_nsec = ts[1].tv_nsec = (ms % 1000) * 1'000'000;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0);
}

class memLinks final : public storage::FolderLinkStore {
 public:
  Error DeleteFolderLink(const std::string& id) override {
    marks.erase(id);
    return {};
  }
  Result<std::vector<storage::FolderLink>> FolderLinks() override {
    return std::vector<storage::FolderLink>{};
  }
  Result<storage::FolderSeenSets> FolderSeen(const std::string& id) override {
    storage::FolderSeenSets s;
    for (const auto& [k, h] : marks[id]) {
      s.Keys.insert(k);
      if (h.empty()) {
        s.Unhashed.insert(k);
      } else {
        s.Hashes.insert(h);
      }
    }
    return s;
  }
  Result<int64_t> ForgetFolderSeeded(const std::string&) override { return int64_t{0}; }
  Error MarkFolderSeen(const std::string& id, const std::string& key,
                       const std::string& hash) override {
    if (failMarks || (failKey && failKey(key))) return Error::New("марка не записана");
    marks[id][key] = hash;
    return {};
  }
  Error SaveFolderLink(const storage::FolderLink&) override { return {}; }

  bool has(const std::string& key) { return marks["fl_1"].count(key) > 0; }

  std::map<std::string, std::map<std::string, std::string>> marks;
  bool failMarks = false;
  std::function<bool(const std::string&)> failKey;
};

// An in-memory chat: files with their bytes, a folder view, a receiver
// that writes the given bytes.
class memChat final : public Chat, public ChatFolder, public Receiver {
 public:
  Result<std::map<std::string, std::string>> ChatFileHashes(const std::string&) override {
    if (afterWalk) afterWalk();
    std::map<std::string, std::string> out;
    for (const ChatFile& f : files) out[f.Hash] = f.FileID;
    return out;
  }
  Result<std::string> HashAt(const std::string& path) override {
    hashed.push_back(path);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return Error::New("нет файла");
    return crypto::SHA256Hex(readFile(path));
  }
  // Read from the open file, as the node does.
  Result<std::string> HashOf(FileReader& f, const std::string& path) override {
    hashed.push_back(path);
    VOX_ASSIGN_OR_RETURN(std::string bytes, readAll(f));
    return crypto::SHA256Hex(bytes);
  }
  Result<std::string> SendOpened(const std::string&, const std::string&,
                                 std::shared_ptr<FileReader> f, const std::string& path,
                                 const std::string& name, bool) override {
    std::string bytes = readFile(path);
    if (f) {
      VOX_ASSIGN_OR_RETURN(bytes, readAll(*f));
    }
    add("f_" + std::to_string(1000000000000000 + files.size()), name, bytes);
    sent.push_back(name);
    events.push_back("send " + name);
    return files.back().FileID;
  }
  static Result<std::string> readAll(FileReader& f) {
    std::string out(static_cast<size_t>(f.size()), '\0');
    size_t got = 0;
    while (got < out.size()) {
      VOX_ASSIGN_OR_RETURN(size_t k, f.ReadAt(out.data() + got, out.size() - got,
                                              static_cast<int64_t>(got)));
      got += k;
    }
    return out;
  }
  Result<std::string> Send(const std::string&, const std::string&, const std::string& path,
                           const std::string& name, bool) override {
    add("f_" + std::to_string(1000000000000000 + files.size()), name, readFile(path));
    sent.push_back(name);
    return files.back().FileID;
  }
  Result<std::map<std::string, std::string>> FolderPaths(const std::string&) override {
    return view;
  }
  Error PlacePath(const std::string&, const Placed& p) override {
    view[p.Path] = p.FileID;
    return {};
  }
  Error RemovePath(const std::string&, const std::string& path) override {
    view[path] = "";
    return {};
  }
  Result<std::vector<ChatFile>> ChatFiles(const std::string&) override { return files; }
  Error FetchTo(const std::string&, const ChatFile& f, int dirFD,
                const std::string& name) override {
    events.push_back("fetch " + f.Name);
    if (duringFetch) duringFetch(f);
    if (failFetch.count(f.FileID) > 0) {
      // Half a file, then the failure.
      Result<int> fd = createFreshAt(dirFD, name);
      if (fd.ok()) ::close(*fd);
      return Error::New("обрыв");
    }
    VOX_ASSIGN_OR_RETURN(int fd, createFreshAt(dirFD, name));
    const std::string& b = bytes[f.FileID];
    const bool ok = ::write(fd, b.data(), b.size()) == static_cast<ssize_t>(b.size());
    ::close(fd);
    return ok ? Error() : Error::New("запись");
  }

  void add(const std::string& id, const std::string& name, const std::string& content,
           const std::string& mime = "") {
    files.push_back(ChatFile{id, name, static_cast<int64_t>(content.size()),
                             crypto::SHA256Hex(content), mime, kNow - 1000});
    bytes[id] = content;
  }

  std::vector<ChatFile> files;
  std::map<std::string, std::string> bytes;
  std::map<std::string, std::string> view;
  std::set<std::string> failFetch;
  std::vector<std::string> sent, hashed;
  std::vector<std::string> events;  // sends and fetches in order
  // Runs once the folder-to-chat pass has walked the folder.
  std::function<void()> afterWalk;
  // Runs while a file's bytes are on their way.
  std::function<void(const ChatFile&)> duringFetch;
};

// Only the Chat port: no view, no receiving.
class bareChat final : public Chat {
 public:
  Result<std::map<std::string, std::string>> ChatFileHashes(const std::string&) override {
    return std::map<std::string, std::string>{};
  }
  Result<std::string> HashAt(const std::string& path) override {
    return crypto::SHA256Hex(readFile(path));
  }
  Result<std::string> Send(const std::string&, const std::string&, const std::string&,
                           const std::string& name, bool) override {
    sent.push_back(name);
    return "f_" + std::to_string(sent.size());
  }
  std::vector<std::string> sent;
};

storage::FolderLink linkTo(const std::string& path, const std::string& dir = "both") {
  storage::FolderLink l;
  l.ID = "fl_1";
  l.ChatID = "c1";
  l.Path = path;
  l.Enabled = true;
  l.Direction = dir;
  l.ServeMode = "copy";
  return l;
}

struct Fixture {
  testing::TempDir tmp{"vox-foldersync"};
  memLinks links;
  memChat chat;
  int64_t now = kNow;
  Runner runner{links, chat, [this] { return now; }};
  std::string root() const { return tmp.path(); }
  std::string write(const std::string& name, const std::string& bytes, int64_t mt = kNow - 60000) {
    std::string p = tmp.Write(name, bytes);
    setMTime(p, mt);
    return p;
  }
  Totals toChat(const storage::FolderLink& l) {
    Totals t;
    Error err = runner.RunToChat(l, &t);
    EXPECT_FALSE(err) << err.text();
    return t;
  }
  Totals toFolder(const storage::FolderLink& l) {
    Totals t;
    Error err = runner.RunToFolder(l, &t);
    EXPECT_FALSE(err) << err.text();
    return t;
  }
};

TEST(FolderWalk, SeesOnlyVisibleRegularFilesWithinDepth) {
  testing::TempDir tmp;
  tmp.Write("b.txt", "b");
  tmp.Write("a/x.txt", "x");
  tmp.Write(".hidden/x.txt", "h");
  tmp.Write(".dot", "d");
  std::string deep, deeper;
  for (int i = 0; i < 15; ++i) deep += "d" + std::to_string(i) + "/";
  tmp.Write(deep + "ok.txt", "15 levels down");
  tmp.Write(deep + "e/no.txt", "16 levels down");
  fs::create_symlink(tmp / "b.txt", tmp / "link.txt");
  fs::create_directory_symlink(tmp / "a", tmp / "linkdir");
  std::vector<Entry> got = List(tmp.path()).value();
  std::vector<std::string> names;
  for (const Entry& e : got) names.push_back(e.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"a/x.txt", "b.txt", deep + "ok.txt"}));

  EXPECT_FALSE(List(tmp / "b.txt").ok());
  EXPECT_FALSE(List(tmp / "missing").ok());

  const std::vector<Entry> es = {{"b", 1, 5}, {"a", 1, 5}, {"c", 1, 1}, {"seen", 1, 0}};
  std::vector<Entry> c = Candidates(es, {entryKey("seen", 1, 0)});
  ASSERT_EQ(c.size(), 3u);
  EXPECT_EQ(c[0].Name, "c");
  EXPECT_EQ(c[1].Name, "a");
  EXPECT_EQ(c[2].Name, "b");
}

TEST(FolderKeys, PartsParseBack) {
  const std::set<std::string> keys = {entryKey("a/b.txt", 3, 7), goneKey("old.txt"),
                                      aliasKey("x (2).pdf", "docs/x.pdf"), recvKey("f_1")};
  EXPECT_EQ(aliasKey("l", "v"), "alias\0l\0v\0"s);
  EXPECT_EQ(aliases(keys), (std::map<std::string, std::string>{{"x (2).pdf", "docs/x.pdf"}}));
  const auto [names, gone] = seenNames(keys);
  EXPECT_EQ(names, std::set<std::string>{"a/b.txt"});
  EXPECT_EQ(gone, std::set<std::string>{"old.txt"});
  // A landed file's place parses back; an entry this node moved away is
  // no name of the folder any more, the same name at another size is.
  std::set<std::string> more = keys;
  more.insert({landedKey("f_2", Entry{"x.pdf", 3, 4}), entryKey("x.pdf", 3, 4),
               movedKey("x.pdf", 3, 4), entryKey("y.txt", 1, 2), movedKey("y.txt", 1, 9)});
  EXPECT_EQ(landedAt(more), (std::map<std::string, Entry>{{"f_2", Entry{"x.pdf", 3, 4}}}));
  EXPECT_EQ(seenNames(more).first, (std::set<std::string>{"a/b.txt", "y.txt"}));
}

TEST(FolderToChat, SendsOncePerContentAndPlacesEveryPath) {
  Fixture f;
  f.write("a.txt", "same", kNow - 3000);
  f.write("sub/b.txt", "same", kNow - 2000);
  f.write("c.txt", "other", kNow - 1000);
  Totals t = f.toChat(linkTo(f.root()));
  EXPECT_EQ(t.Uploaded, 2);
  EXPECT_EQ(t.Placed, 3);
  EXPECT_EQ(t.Read, 3);
  EXPECT_EQ(f.chat.sent, (std::vector<std::string>{"a.txt", "c.txt"}));
  EXPECT_EQ(f.chat.view["a.txt"], f.chat.view["sub/b.txt"]);
  // Nothing new: nothing read again.
  Totals again = f.toChat(linkTo(f.root()));
  EXPECT_EQ(again.Read, 0);
  EXPECT_EQ(again.Placed, 0);

  // A move: placed under the new name with the old id, the old path removed.
  const std::string id = f.chat.view["c.txt"];
  fs::rename(f.tmp / "c.txt", f.tmp / "d.txt");
  Totals moved = f.toChat(linkTo(f.root()));
  EXPECT_EQ(moved.Uploaded, 0);
  EXPECT_EQ(moved.Tombstoned, 1);
  EXPECT_EQ(f.chat.view["d.txt"], id);
  EXPECT_EQ(f.chat.view["c.txt"], "");
  EXPECT_TRUE(f.links.has(goneKey("c.txt")));
  EXPECT_EQ(f.toChat(linkTo(f.root())).Tombstoned, 0);

  // An emptied folder never clears the view.
  fs::remove_all(f.tmp / "sub");
  fs::remove(f.tmp / "a.txt");
  fs::remove(f.tmp / "d.txt");
  EXPECT_EQ(f.toChat(linkTo(f.root())).Tombstoned, 0);
  EXPECT_EQ(f.chat.view["d.txt"], id);
}

TEST(FolderToChat, WaitsForFilesStillBeingWrittenAndRefusedOnes) {
  Fixture f;
  f.write("empty.log", "", kNow - 5000);  // empty and young
  f.write("setup.exe", "MZ");
  storage::FolderLink l = linkTo(f.root());
  l.RulesToChat = R"({"blockExecutables":true})";
  Totals t = f.toChat(l);
  EXPECT_EQ(t.Uploaded, 0);
  EXPECT_EQ(t.Skipped, 1);
  EXPECT_EQ(t.Blocked, 0);
  ASSERT_EQ(t.Rejections.size(), 1u);
  EXPECT_EQ(t.Rejections[0], (Rejected{"setup.exe", "blockExecutables", "toChat", kNow * 1000}));
  // Judged again every pass; the empty file goes once it is old enough.
  f.now += 10'000;
  t = f.toChat(l);
  EXPECT_EQ(t.Skipped, 1);
  EXPECT_EQ(t.Uploaded, 1);
  EXPECT_EQ(f.chat.sent, std::vector<std::string>{"empty.log"});
}

// A chat side whose hashing changes the file: the pass must not send what
// it did not read whole.
class growingChat final : public Chat {
 public:
  Result<std::map<std::string, std::string>> ChatFileHashes(const std::string&) override {
    return std::map<std::string, std::string>{};
  }
  Result<std::string> HashAt(const std::string& path) override {
    if (grow) std::ofstream(path, std::ios::app) << "more";
    return crypto::SHA256Hex(readFile(path));
  }
  Result<std::string> Send(const std::string&, const std::string&, const std::string&,
                           const std::string& name, bool) override {
    sent.push_back(name);
    return std::string("f_1");
  }
  bool grow = true;
  std::vector<std::string> sent;
};

TEST(FolderToChat, FileChangedWhileHashedWaitsAndBareChatPlacesNothing) {
  testing::TempDir tmp;
  tmp.Write("log.txt", "start");
  memLinks links;
  growingChat chat;
  Runner r(links, chat, [] { return kNow; });
  Totals t;
  ASSERT_FALSE(r.RunToChat(linkTo(tmp.path()), &t));
  EXPECT_TRUE(chat.sent.empty());
  EXPECT_TRUE(links.marks["fl_1"].empty());
  chat.grow = false;
  ASSERT_FALSE(r.RunToChat(linkTo(tmp.path()), &t));
  EXPECT_EQ(chat.sent, std::vector<std::string>{"log.txt"});

  bareChat bare;
  memLinks links2;
  Runner r2(links2, bare, [] { return kNow; });
  ASSERT_FALSE(r2.RunToChat(linkTo(tmp.path()), &t));
  EXPECT_EQ(t.Uploaded, 1);
  EXPECT_EQ(t.Placed, 0);
  Error err = r2.RunToFolder(linkTo(tmp.path()), &t);
  EXPECT_EQ(err.text(), "foldersync: сторона чата не умеет приёма");
}

// A local process swaps a listed file, or a folder above it, for a link
// between the walk and the send: the pass opens beneath the root without
// following links, so what the link points to never goes out.
TEST(FolderToChat, ALinkSwappedInAfterTheWalkSendsNothing) {
  Fixture f;
  testing::TempDir outside{"vox-outside"};
  // Same sizes and times as the listed files, so only the link gives it away.
  const std::string secret = outside.Write("note.txt", "SECRET");
  setMTime(secret, kNow - 60000);
  f.write("top.txt", "public");
  f.write("sub/note.txt", "public");
  f.chat.afterWalk = [&] {
    fs::remove(f.tmp / "top.txt");
    fs::create_symlink(secret, f.tmp / "top.txt");
    fs::rename(f.tmp / "sub", f.tmp / "sub.was");
    fs::create_directory_symlink(outside.path(), f.tmp / "sub");
  };
  Totals t = f.toChat(linkTo(f.root(), "toChat"));
  EXPECT_EQ(t.Failed, 2);
  EXPECT_TRUE(f.chat.sent.empty());
  for (const ChatFile& c : f.chat.files) EXPECT_NE(f.chat.bytes[c.FileID], "SECRET");
}

TEST(FolderToChat, EndsOnUnreachableFolderOrFailedMark) {
  Fixture f;
  Totals t;
  Error err = f.runner.RunToChat(linkTo(f.tmp / "gone"), &t);
  EXPECT_TRUE(Is(err, ErrFolderUnreachable)) << err.text();
  err = f.runner.RunToFolder(linkTo(f.tmp / "gone"), &t);
  EXPECT_TRUE(Is(err, ErrFolderUnreachable)) << err.text();
  f.write("a.txt", "a");
  f.write("b.txt", "b");
  f.links.failMarks = true;
  err = f.runner.RunToChat(linkTo(f.root()), &t);
  EXPECT_EQ(err.text(), "марка не записана");
  EXPECT_EQ(t.Uploaded, 1);  // the totals so far come back
  // Disabled links and the other direction do nothing.
  storage::FolderLink off = linkTo(f.root());
  off.Enabled = false;
  EXPECT_FALSE(f.runner.RunToChat(off, &t));
  EXPECT_FALSE(f.runner.RunToChat(linkTo(f.root(), "toFolder"), &t));
  EXPECT_EQ(t.Read, 0);
}

TEST(FolderToFolder, FetchesComparesAndNamesFreely) {
  Fixture f;
  f.write("mine.txt", "local");               // content in no chat file
  f.write("copy.txt", "already here");        // content of a chat file
  f.chat.add("f_0000000000000001", "mine.txt", "from chat");
  f.chat.add("f_0000000000000002", "whatever.bin", "already here");
  f.chat.add("f_0000000000000003", "setup.exe", "MZ");
  f.chat.add("f_0000000000000004", "twice.txt", "first");
  f.chat.add("f_0000000000000005", "twice.txt", "second");
  f.chat.add("f_0000000000000006", "docs.pdf", "placed");
  f.chat.add("f_0000000000000007", "removed.txt", "gone");
  f.chat.add("f_0000000000000008", "broken.txt", "never");
  f.chat.view["docs/2024/a.pdf"] = "f_0000000000000006";
  f.chat.view["removed.txt"] = "";
  f.chat.failFetch.insert("f_0000000000000008");
  Totals t = f.toFolder(linkTo(f.root()));
  EXPECT_EQ(t.Downloaded, 4);
  EXPECT_EQ(t.Blocked, 1);
  EXPECT_EQ(t.Failed, 1);
  EXPECT_EQ(readFile(f.tmp / "mine.txt"), "local");
  EXPECT_EQ(readFile(f.tmp / "mine (2).txt"), "from chat");
  EXPECT_EQ(readFile(f.tmp / "twice.txt"), "second");
  EXPECT_EQ(readFile(f.tmp / "docs/2024/a.pdf"), "placed");
  EXPECT_FALSE(fs::exists(f.tmp / "setup.exe"));
  EXPECT_FALSE(fs::exists(f.tmp / "removed.txt"));
  EXPECT_FALSE(fs::exists(f.tmp / "whatever.bin"));
  for (const auto& e : fs::directory_iterator(f.root())) {
    EXPECT_NE(e.path().filename().string().rfind(".vox-", 0), 0u) << e.path();
  }
  EXPECT_TRUE(f.links.has(recvKey("f_0000000000000002")));
  EXPECT_TRUE(f.links.has(aliasKey("mine (2).txt", "mine.txt")));
  EXPECT_FALSE(f.links.has(recvKey("f_0000000000000008")));
  // Received files are known to the folder-to-chat pass: only the person's
  // own file goes out.
  EXPECT_EQ(f.toChat(linkTo(f.root())).Uploaded, 1);
  EXPECT_EQ(f.chat.sent, std::vector<std::string>{"mine.txt"});
  // Nothing is fetched twice; the failed one is tried again.
  f.chat.failFetch.clear();
  t = f.toFolder(linkTo(f.root()));
  EXPECT_EQ(t.Downloaded, 1);
  EXPECT_EQ(readFile(f.tmp / "broken.txt"), "never");

  // Rules that let executables in.
  storage::FolderLink open = linkTo(f.root());
  open.RulesToFolder = R"({"blockExecutables":false})";
  EXPECT_EQ(f.toFolder(open).Downloaded, 1);
  EXPECT_EQ(readFile(f.tmp / "setup.exe"), "MZ");
}

// The rules judge the name a file lands under: a trailing separator, a
// backslash or a "." segment, or a view path with another leaf, does not
// carry an executable past them.
TEST(FolderToFolder, RulesJudgeTheNameThatLands) {
  Fixture f;
  f.chat.add("f_0000000000000001", "setup.exe/", "MZ1");
  f.chat.add("f_0000000000000002", "setup.exe\\", "MZ2");
  f.chat.add("f_0000000000000003", "run.sh/.", "#!3");
  f.chat.add("f_0000000000000004", "evil.desktop/", "[D]4");
  f.chat.add("f_0000000000000005", "notes.txt", "MZ5");
  f.chat.add("f_0000000000000006", "ok.txt", "fine");
  f.chat.view["bin/tool.exe"] = "f_0000000000000005";
  Totals t = f.toFolder(linkTo(f.root()));
  EXPECT_EQ(t.Blocked, 5);
  EXPECT_EQ(t.Downloaded, 1);
  std::vector<std::string> landed;
  for (const auto& e : fs::recursive_directory_iterator(f.root())) {
    if (e.is_regular_file()) landed.push_back(fs::relative(e.path(), f.root()).string());
  }
  EXPECT_EQ(landed, std::vector<std::string>{"ok.txt"});

  // Extension rules read the landing name too: "x.pdf/" is a PDF.
  Fixture g;
  g.chat.add("f_0000000000000001", "x.pdf/", "pdf");
  storage::FolderLink only = linkTo(g.root());
  only.RulesToFolder = R"({"onlyExtensions":["pdf"]})";
  EXPECT_EQ(g.toFolder(only).Downloaded, 1);
  EXPECT_EQ(readFile(g.tmp / "x.pdf"), "pdf");
}

TEST(FolderToFolder, LongSegmentFittedAndUnsafeViewPathsAtTheTop) {
  Fixture f;
  const std::string longSeg = std::string(296, 'a') + ".pdf";
  f.chat.add("f_0000000000000001", "long.pdf", "long");
  f.chat.add("f_0000000000000002", "esc.txt", "escape");
  f.chat.add("f_0000000000000003", "colon.txt", "colon");
  f.chat.view["dir/" + longSeg] = "f_0000000000000001";
  f.chat.view["../esc.txt"] = "f_0000000000000002";
  f.chat.view["a:b/colon.txt"] = "f_0000000000000003";
  Totals t = f.toFolder(linkTo(f.root()));
  EXPECT_EQ(t.Downloaded, 3);
  const std::string fitted = "dir/" + std::string(227, 'a') + "~1cfa3906.pdf";
  EXPECT_EQ(readFile(f.tmp / fitted), "long");
  EXPECT_TRUE(f.links.has(aliasKey(fitted, "dir/" + longSeg)));
  EXPECT_EQ(readFile(f.tmp / "esc.txt"), "escape");
  EXPECT_TRUE(f.links.has(aliasKey("esc.txt", "../esc.txt")));
  EXPECT_TRUE(f.links.has(aliasKey("colon.txt", "a:b/colon.txt")));
}

// Both directions over one walk and one read of the marks must do what two
// separate passes do: in particular, what the first direction fetched is
// neither read, sent nor removed from the view by the second.
TEST(FolderRun, OneWalkDoesWhatTwoPassesDo) {
  auto scene = [](Fixture& f) {
    f.write("old.txt", "moved away");
    f.write("mine.txt", "local");
    f.chat.add("f_0000000000000001", "a.pdf", "placed");
    f.chat.add("f_0000000000000002", "twice.txt", "first");
    f.chat.add("f_0000000000000003", "twice.txt", "second");
    f.chat.add("f_0000000000000004", "mine.txt", "from chat");
    f.chat.add("f_0000000000000005", "setup.exe", "MZ");
    f.chat.view["docs/2024/a.pdf"] = "f_0000000000000001";
    f.chat.view["twice.txt"] = "f_0000000000000003";
  };
  auto settle = [](Fixture& f) {
    // A file already sent, then moved before the pass.
    EXPECT_EQ(f.toChat(linkTo(f.root())).Uploaded, 2);
    fs::rename(f.tmp / "old.txt", f.tmp / "new.txt");
  };
  auto tree = [](const std::string& dir) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      if (e.is_regular_file()) out[fs::relative(e.path(), dir).string()] = readFile(e.path());
    }
    return out;
  };

  Fixture apart, shared;
  scene(apart);
  scene(shared);
  settle(apart);
  settle(shared);
  Totals upA = apart.toChat(linkTo(apart.root()));
  Totals downA = apart.toFolder(linkTo(apart.root()));
  Totals downS, upS;
  Error err = shared.runner.Run(linkTo(shared.root()), &downS, &upS);
  ASSERT_FALSE(err) << err.text();

  for (const auto& [a, s] : {std::pair{downA, downS}, std::pair{upA, upS}}) {
    EXPECT_EQ(a.ToJSON(), s.ToJSON());
    EXPECT_EQ(a.Read, s.Read);
    EXPECT_EQ(a.Compared, s.Compared);
    EXPECT_EQ(a.Placed, s.Placed);
    EXPECT_EQ(a.Tombstoned, s.Tombstoned);
  }
  EXPECT_EQ(downS.Downloaded, 2);  // a.pdf and the later twice.txt
  EXPECT_EQ(upS.Read, 1);          // only the moved file
  EXPECT_EQ(upS.Uploaded, 0);
  EXPECT_EQ(upS.Tombstoned, 1);
  EXPECT_EQ(shared.chat.view, apart.chat.view);
  EXPECT_EQ(shared.chat.view["docs/2024/a.pdf"], "f_0000000000000001");
  EXPECT_EQ(shared.chat.view["old.txt"], "");
  EXPECT_EQ(shared.chat.sent, apart.chat.sent);
  EXPECT_EQ(tree(shared.root()), tree(apart.root()));
  EXPECT_EQ(shared.links.marks["fl_1"].size(), apart.links.marks["fl_1"].size());

  // Nothing changed since: nothing read, compared, sent or fetched.
  err = shared.runner.Run(linkTo(shared.root()), &downS, &upS);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(downS.Compared + downS.Downloaded + upS.Read + upS.Placed + upS.Tombstoned, 0);

  // A failed first direction leaves the second undone.
  Error gone = shared.runner.Run(linkTo(shared.tmp / "gone"), &downS, &upS);
  EXPECT_TRUE(Is(gone, ErrFolderUnreachable)) << gone.text();
  EXPECT_EQ(upS.Read + upS.Uploaded, 0);
}

// A received file whose view path came after it landed at the top moves
// there once the path arrives; its old name is not taken as gone, and a
// file the person changed since stays where it is.
TEST(FolderRun, ALandedFileMovesWhenItsViewPathArrives) {
  Fixture f;
  f.chat.add("f_0000000000000001", "a.pdf", "placed late");
  f.chat.add("f_0000000000000002", "b.txt", "changed here");
  f.chat.view["a.pdf"] = "f_0000000000000009";  // another member's file at the top
  f.chat.view["x.txt"] = "f_0000000000000003";
  Totals down, up;
  ASSERT_FALSE(f.runner.Run(linkTo(f.root()), &down, &up));
  EXPECT_EQ(down.Downloaded, 1);  // a.pdf's name is the view's: it waits
  EXPECT_EQ(readFile(f.tmp / "b.txt"), "changed here");

  f.chat.view.erase("a.pdf");
  ASSERT_FALSE(f.runner.Run(linkTo(f.root()), &down, &up));
  EXPECT_EQ(down.Downloaded, 1);
  EXPECT_EQ(readFile(f.tmp / "a.pdf"), "placed late");
  f.write("b.txt", "the person's own now", kNow - 500);

  f.chat.view["docs/2024/a.pdf"] = "f_0000000000000001";
  f.chat.view["docs/b.txt"] = "f_0000000000000002";
  f.chat.view["a.pdf"] = "f_0000000000000009";
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    ASSERT_FALSE(f.runner.Run(linkTo(f.root()), &down, &up));
    EXPECT_EQ(down.Downloaded, 0);
    EXPECT_EQ(up.Tombstoned, 0);
    EXPECT_EQ(f.chat.view["a.pdf"], "f_0000000000000009");
    EXPECT_EQ(f.chat.view["docs/2024/a.pdf"], "f_0000000000000001");
  }
  EXPECT_EQ(readFile(f.tmp / "docs/2024/a.pdf"), "placed late");
  EXPECT_FALSE(fs::exists(f.tmp / "a.pdf"));
  EXPECT_EQ(readFile(f.tmp / "b.txt"), "the person's own now");
  EXPECT_FALSE(fs::exists(f.tmp / "docs/b.txt"));
  // The moved file is known where it lies: nothing of it goes out again.
  EXPECT_EQ(f.chat.sent, std::vector<std::string>{"b.txt"});
}

// Local files go out before any chat file is fetched, across links too:
// a fetch that waits on a member who is away delays no upload.
TEST(FolderRun, EveryLinkSendsBeforeAnyFetches) {
  Fixture f;
  f.write("one/mine.txt", "local one");
  f.write("two/mine.txt", "local two");
  f.chat.add("f_0000000000000001", "theirs.txt", "from a member");
  // The first link only receives, the second only sends, into one chat.
  storage::FolderLink one = linkTo(f.root() + "/one", "toFolder");
  storage::FolderLink two = linkTo(f.root() + "/two", "toChat");
  two.ID = "fl_2";
  Totals up1, up2, down1, down2;
  ASSERT_FALSE(f.runner.RunFirst(one, &up1));
  ASSERT_FALSE(f.runner.RunFirst(two, &up2));
  ASSERT_FALSE(f.runner.RunSecond(one, &down1));
  ASSERT_FALSE(f.runner.RunSecond(two, &down2));
  EXPECT_EQ(f.chat.events, (std::vector<std::string>{"send mine.txt", "fetch theirs.txt",
                                                     "fetch mine.txt"}));
  EXPECT_EQ(up2.Uploaded, 1);
  EXPECT_EQ(down1.Downloaded, 2);
  // Run of one link keeps the same order.
  f.chat.events.clear();
  storage::FolderLink both = linkTo(f.root() + "/two");
  both.ID = "fl_2";
  f.write("two/more.txt", "another local");
  f.chat.add("f_0000000000000002", "later.txt", "another from a member");
  ASSERT_FALSE(f.runner.Run(both, &down2, &up2));
  EXPECT_EQ(f.chat.events[0], "send more.txt");
  EXPECT_EQ(f.chat.events.back(), "fetch later.txt");
}

// A chat file of a local file's size is compared with it by hashing only
// while the local file's content is unknown: one this link marked with
// its hash is never read again for it, one only seeded is.
TEST(FolderToFolder, AMarkedLocalFileIsNotReadAgainForEachUnseenFileOfItsSize) {
  Fixture f;
  const std::string big = f.write("big.bin", std::string(64, 'a'));
  const std::string seeded = f.write("seeded.bin", std::string(64, 'b'), kNow - 50000);
  storage::FolderLink link = linkTo(f.root());
  ASSERT_FALSE(f.links.MarkFolderSeen(link.ID, entryKey("seeded.bin", 64, kNow - 50000), ""));
  EXPECT_EQ(f.toChat(link).Uploaded, 1);
  f.chat.failFetch.insert("f_0000000000000001");
  f.chat.add("f_0000000000000001", "other.bin", std::string(64, 'c'));
  for (int pass = 0; pass < 3; ++pass) {
    SCOPED_TRACE(pass);
    f.chat.hashed.clear();
    Totals t = f.toFolder(link);
    EXPECT_EQ(t.Failed, 1);
    EXPECT_EQ(f.chat.hashed, std::vector<std::string>{seeded});
  }
  (void)big;
}

// A view path one level deeper than the walk goes is still written where
// the view puts it; the walk never lists it, which must not read as the
// file having vanished.
TEST(FolderRun, AFileBelowTheWalkIsNotTakenAsGone) {
  Fixture f;
  std::string deep;
  for (int i = 0; i < 16; ++i) deep += "d" + std::to_string(i) + "/";
  deep += "deep.txt";  // 17 segments: a safe view path, below the walk
  f.write("top.txt", "a folder with something the walk sees");
  f.chat.add("f_0000000000000001", "deep.txt", "deep");
  f.chat.view[deep] = "f_0000000000000001";
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    Totals down, up;
    Error err = f.runner.Run(linkTo(f.root()), &down, &up);
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(down.Downloaded, pass == 0 ? 1 : 0);
    EXPECT_EQ(up.Tombstoned, 0);
    EXPECT_EQ(f.chat.view[deep], "f_0000000000000001");
  }
  EXPECT_EQ(readFile(f.tmp / deep), "deep");
}

// Everything beneath dir, relative, with each file's bytes or link target.
std::map<std::string, std::string> snapshot(const std::string& dir, const std::string& skip) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator();
       ++it) {
    const fs::path& p = it->path();
    if (p.string() == skip) {
      it.disable_recursion_pending();
      continue;
    }
    const std::string rel = fs::relative(p, dir).string();
    if (it->is_symlink()) {
      out[rel] = "-> " + fs::read_symlink(p).string();
    } else if (it->is_regular_file()) {
      out[rel] = readFile(p.string());
    } else {
      out[rel] = "/";
    }
  }
  return out;
}

TEST(FolderToFolder, HostilePeerNeverWritesOutsideTheRoot) {
  struct Case {
    const char* what;
    std::string id, name, viewPath;
  };
  const Case cases[] = {
      {"id climbs", "../../x", "..", ""},
      {"id absolute", "/tmp/x", "..", ""},
      {"id with slash", "a/b", ".", ""},
      {"id hidden", ".x", "..", ""},
      {"id with NUL", "x\0y"s, "..", ""},
      {"id too long", std::string(300, 'i'), "..", ""},
      {"name climbs", "f_0000000000000001", "../../y", ""},
      {"name hidden", "f_0000000000000001", ".bashrc", ""},
      {"name dot", "f_0000000000000001", ".", ""},
      {"view climbs", "f_0000000000000001", "x", "../x"},
      {"view climbs inside", "f_0000000000000001", "x", "docs/../../x"},
      {"view through a link", "f_0000000000000001", "x", "docs/x"},
      {"planted temp link", "f_0123456789abcdef", "p.txt", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir tmp{"vox-hostile"};
    const std::string root = tmp / "root";
    fs::create_directories(root);
    tmp.Write("sibling/keep.txt", "keep");
    tmp.Write("outside.txt", "outside");
    fs::create_directory_symlink(tmp / "sibling", root + "/docs");
    fs::create_symlink(tmp / "outside.txt", root + "/.vox-incoming-f_0123456789abcdef");
    const auto before = snapshot(tmp.path(), root);

    memLinks links;
    memChat chat;
    Runner r(links, chat, [] { return kNow; });
    chat.add(c.id, c.name, "hostile");
    chat.add("f_00000000000000ff", "honest.txt", "honest");
    if (!c.viewPath.empty()) chat.view[c.viewPath] = c.id;
    Totals t;
    Error err = r.RunToFolder(linkTo(root), &t);
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(snapshot(tmp.path(), root), before);
    EXPECT_EQ(readFile(root + "/honest.txt"), "honest");
    EXPECT_EQ(t.Downloaded, 2);
    // The hostile file landed at the top, under one plain name.
    int found = 0;
    for (const auto& e : fs::directory_iterator(root)) {
      if (e.is_regular_file() && !e.is_symlink() && readFile(e.path().string()) == "hostile") {
        ++found;
        EXPECT_EQ(e.path().filename().string().find('/'), std::string::npos);
      }
    }
    EXPECT_EQ(found, 1);
  }
}

// What the person saves at a received file's name while its bytes come is
// never replaced: the file lands beside it under the next free name. That
// holds for a name that held an earlier version from the chat too, once
// the person changed it.
TEST(FolderToFolder, WhatThePersonSavesDuringAFetchIsNeverReplaced) {
  Fixture f;
  f.write("note.txt", "v1");
  f.chat.add("f_0000000000000001", "note.txt", "v1");
  f.chat.add("f_0000000000000002", "big.bin", "the member's bytes");
  f.chat.add("f_0000000000000003", "note.txt", "v2");
  f.chat.duringFetch = [&](const ChatFile& c) {
    if (c.Name == "big.bin") f.write("big.bin", "the person's own", kNow);
    if (c.FileID == "f_0000000000000003") f.write("note.txt", "v1 edited meanwhile", kNow);
  };
  Totals t = f.toFolder(linkTo(f.root()));
  EXPECT_EQ(t.Downloaded, 2);
  EXPECT_EQ(t.Failed, 0);
  EXPECT_EQ(readFile(f.tmp / "big.bin"), "the person's own");
  EXPECT_EQ(readFile(f.tmp / "big (2).bin"), "the member's bytes");
  EXPECT_EQ(readFile(f.tmp / "note.txt"), "v1 edited meanwhile");
  EXPECT_EQ(readFile(f.tmp / "note (2).txt"), "v2");
  EXPECT_TRUE(f.links.has(aliasKey("big (2).bin", "big.bin")));
  EXPECT_TRUE(f.links.has(aliasKey("note (2).txt", "note.txt")));
  for (const auto& e : fs::directory_iterator(f.root())) {
    EXPECT_NE(e.path().filename().string().rfind(".vox-", 0), 0u) << e.path();
  }

  // An earlier version left as it was is still replaced in place.
  f.chat.duringFetch = nullptr;
  f.chat.add("f_0000000000000004", "note (2).txt", "v3");
  f.chat.view["note (2).txt"] = "f_0000000000000004";
  EXPECT_EQ(f.toFolder(linkTo(f.root())).Downloaded, 1);
  EXPECT_EQ(readFile(f.tmp / "note (2).txt"), "v3");
  EXPECT_FALSE(fs::exists(f.tmp / "note (3).txt"));
}

// A file that came back after its path was removed is read beneath the
// folder without following a link: one swapped for a link after the walk
// places nothing, and what it points at is never read.
TEST(FolderToChat, AFileThatCameBackIsNotReadThroughALink) {
  Fixture f;
  testing::TempDir outside{"vox-foldersync-out"};
  const std::string secret = outside.Write("secret.txt", "outside bytes");
  f.chat.add("f_0000000000000001", "secret.txt", "outside bytes");
  f.chat.view["back.txt"] = "";
  f.links.marks["fl_1"][goneKey("back.txt")] = "";
  f.write("back.txt", "came back");
  f.chat.afterWalk = [&] {
    fs::remove(f.tmp / "back.txt");
    fs::create_symlink(secret, f.tmp / "back.txt");
  };
  Totals t = f.toChat(linkTo(f.root(), "toChat"));
  EXPECT_EQ(t.Placed, 0);
  EXPECT_EQ(f.chat.view["back.txt"], "");
  for (const std::string& h : f.chat.hashed) EXPECT_EQ(readFile(h), "") << h;
}

// A landed file's move writes its "moved" mark before the rename: a pass
// that ends between them leaves the file where it was, and no later pass
// takes the old name as gone and removes another member's entry of it.
TEST(FolderRun, ALandedFileIsMarkedMovedBeforeItMoves) {
  Fixture f;
  f.chat.add("f_0000000000000001", "a.pdf", "placed late");
  Totals down, up;
  ASSERT_FALSE(f.runner.Run(linkTo(f.root()), &down, &up));
  ASSERT_EQ(readFile(f.tmp / "a.pdf"), "placed late");

  f.chat.view["docs/a.pdf"] = "f_0000000000000001";
  f.chat.view["a.pdf"] = "f_0000000000000009";  // another member's
  f.links.failKey = [](const std::string& key) { return key.rfind("moved", 0) == 0; };
  EXPECT_TRUE(f.runner.Run(linkTo(f.root()), &down, &up));
  EXPECT_EQ(readFile(f.tmp / "a.pdf"), "placed late");

  f.links.failKey = nullptr;
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    ASSERT_FALSE(f.runner.Run(linkTo(f.root()), &down, &up));
    EXPECT_EQ(up.Tombstoned, 0);
    EXPECT_EQ(f.chat.view["a.pdf"], "f_0000000000000009");
  }
  EXPECT_EQ(readFile(f.tmp / "docs/a.pdf"), "placed late");
  EXPECT_FALSE(fs::exists(f.tmp / "a.pdf"));
}

// The files beneath root whose bytes are content, visible ones only.
std::vector<std::string> visibleHolding(const std::string& root, const std::string& content) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string name = e.path().filename().string();
    if (e.is_regular_file() && name.front() != '.' && readFile(e.path().string()) == content) {
      out.push_back(fs::relative(e.path(), root).string());
    }
  }
  return out;
}

std::vector<std::string> hiddenNames(const std::string& root) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.path().filename().string().front() == '.') out.push_back(e.path().string());
  }
  return out;
}

// A pass killed at any step of putting a received version in place of an
// earlier one the person edited meanwhile (the process ends there, as a
// kill -9 does) hides nothing of the person's: the next pass first puts
// whatever lies under a swap name back at a free visible name, and no
// later pass removes it, also once the person deletes the received file.
TEST(FolderToFolder, AKillAtAnyStepOfAReplaceLeavesThePersonsEditVisible) {
  for (const char* step : {"set aside", "swapped out", "swapped back"}) {
    SCOPED_TRACE(step);
    Fixture f;
    f.write("docs/note.txt", "v1");
    f.chat.add("f_0000000000000001", "note.txt", "v1");
    f.chat.view["docs/note.txt"] = "f_0000000000000001";
    f.toFolder(linkTo(f.root()));
    f.chat.add("f_0000000000000002", "note.txt", "v2");
    f.chat.view["docs/note.txt"] = "f_0000000000000002";
    f.chat.duringFetch = [&](const ChatFile&) {
      f.write("docs/note.txt", "v1 edited meanwhile", kNow);
    };
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      f.runner.TEST_SetSeam([&](std::string_view at) {
        if (at == step) ::_exit(0);
      });
      Totals t;
      (void)f.runner.RunToFolder(linkTo(f.root()), &t);
      ::_exit(3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0) << "the pass never reached the step";

    f.chat.duringFetch = nullptr;
    Runner restarted{f.links, f.chat, [] { return kNow; }};
    for (int pass = 0; pass < 3; ++pass) {
      SCOPED_TRACE(pass);
      Totals down, up;
      ASSERT_FALSE(restarted.Run(linkTo(f.root(), "toFolder"), &down, &up));
      EXPECT_EQ(visibleHolding(f.root(), "v1 edited meanwhile").size(), 1u);
      EXPECT_EQ(hiddenNames(f.root()), std::vector<std::string>{});
      // The person removes the received file.
      for (const std::string& rel : visibleHolding(f.root(), "v2")) fs::remove(f.tmp / rel);
    }
  }
}

// A swapped-out version that cannot be set aside beside the received file
// is a failed landing, not a download: it stays under its swap name, and
// the next pass shows it.
TEST(FolderToFolder, AFailedSetAsideIsAFailure) {
  Fixture f;
  f.write("note.txt", "v1");
  f.chat.add("f_0000000000000001", "note.txt", "v1");
  f.toFolder(linkTo(f.root()));
  f.chat.add("f_0000000000000002", "note.txt", "v2");
  f.chat.view["note.txt"] = "f_0000000000000002";
  f.chat.duringFetch = [&](const ChatFile&) { f.write("note.txt", "edited", kNow); };
  // The exchange back fails (the received file is taken from its name),
  // and so does the set-aside (its free name is taken by then).
  std::string swapped;
  f.runner.TEST_SetSeam([&](std::string_view at) {
    if (at == "swapped out") {
      for (const auto& e : fs::directory_iterator(f.root())) {
        if (e.path().filename().string().rfind(".vox-swap-", 0) == 0) swapped = e.path().string();
      }
      fs::rename(f.tmp / "note.txt", f.tmp / "received.txt");
    }
    if (at == "setting aside") {
      for (int n = 2; n < 10; ++n) {
        fs::create_directory(f.tmp / ("note (" + std::to_string(n) + ").txt"));
      }
    }
  });
  Totals t = f.toFolder(linkTo(f.root()));
  ASSERT_FALSE(swapped.empty());
  EXPECT_EQ(t.Downloaded, 0);
  EXPECT_EQ(t.Failed, 1);
  EXPECT_EQ(readFile(swapped), "edited");

  f.runner.TEST_SetSeam(nullptr);
  f.chat.duringFetch = nullptr;
  for (int n = 2; n < 10; ++n) fs::remove(f.tmp / ("note (" + std::to_string(n) + ").txt"));
  f.toFolder(linkTo(f.root()));
  EXPECT_EQ(visibleHolding(f.root(), "edited").size(), 1u);
  EXPECT_EQ(hiddenNames(f.root()), std::vector<std::string>{});
}

// A crash between the link and the unlink of a landing without the
// no-replace rename leaves the bytes under both names: the hidden one goes.
TEST(FolderToFolder, ALinkedLeftoverOfAFetchLosesItsHiddenName) {
  Fixture f;
  f.write("docs/a.txt", "bytes");
  ::link((f.tmp / "docs/a.txt").c_str(), (f.tmp / "docs/.vox-incoming-f_1").c_str());
  f.write("docs/.vox-incoming-f_2", "half a fetch");
  f.toFolder(linkTo(f.root()));
  EXPECT_FALSE(fs::exists(f.tmp / "docs/.vox-incoming-f_1"));
  EXPECT_EQ(readFile(f.tmp / "docs/a.txt"), "bytes");
  // Bytes only under the hidden name are left to their own fetch.
  EXPECT_TRUE(fs::exists(f.tmp / "docs/.vox-incoming-f_2"));
}

// An older build swapped the earlier version out to its fetch name: what a
// crash left there may be the person's edit, so it is shown at a free
// visible name and no later pass removes it; one that also lies under a
// visible name only loses its hidden one.
TEST(FolderToFolder, AnOlderBuildsLeftoverIsShownAgain) {
  Fixture f;
  f.write("docs/.vox-recv-f_0000000000000002", "my edit");
  f.write("docs/vox-recv-f_0000000000000002", "taken");
  f.write("docs/b.txt", "bytes");
  ::link((f.tmp / "docs/b.txt").c_str(), (f.tmp / "docs/.vox-recv-f_3").c_str());
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    f.toFolder(linkTo(f.root()));
    EXPECT_EQ(visibleHolding(f.root(), "my edit"),
              std::vector<std::string>{"docs/vox-recv-f_0000000000000002 (2)"});
    EXPECT_EQ(hiddenNames(f.root()), std::vector<std::string>{});
    EXPECT_EQ(readFile(f.tmp / "docs/b.txt"), "bytes");
  }
}


}  // namespace
}  // namespace vox::foldersync
