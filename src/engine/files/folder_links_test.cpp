// Folder links on a node over real stores: linking and its seeding, the
// changes that keep or forget seeds, the refusals, the view states, the
// booked totals and rejections, the serving hold, a pass that a command
// overlaps, the folder loop on the device's power state, and the last pass
// before the device sleeps.
#include "engine/files/folder_links.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/test_ok.h"
#include "base/testing_temp_dir.h"
#include "engine/chats/create.h"
#include "engine/files/node_runtimes.h"
#include "engine/files/testing_files.h"
#include "seal/sealed_store.h"

namespace vox::engine {
namespace VOX_FILE_LOCAL {

using namespace testing;
using namespace std::chrono_literals;
using namespace std::string_literals;
namespace fs = std::filesystem;

void setMTime(const std::string& path, int64_t ms) {
  struct timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = ms / 1000;
  ts[0].tv_nsec = ts[1].tv_nsec = (ms % 1000) * 1'000'000;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
}

// The chats' folder views: collection values in memory.
class viewPort final : public CollectionsPort {
 public:
  Result<std::string> WriteState(const std::string& chat, const std::string& owner,
                                 const std::string& collection, const std::string& key,
                                 const json::Value& pointer, const json::Value& fields) override {
    std::lock_guard lk(mu_);
    auto& values = values_[chat + "|" + owner + "|" + collection];
    if (pointer.IsNull() && fields.IsNull()) {
      values.erase(key);
    } else {
      values[key] = {json::Marshal(pointer).value(), json::Marshal(fields).value()};
    }
    ++writes;
    return "rec-" + std::to_string(writes);
  }
  Result<std::vector<storage::CollectionValue>> CollectionValues(const std::string& chat,
                                                                 const std::string& owner,
                                                                 const std::string& name) override {
    std::lock_guard lk(mu_);
    std::vector<storage::CollectionValue> out;
    for (const auto& [key, v] : values_[chat + "|" + owner + "|" + name]) {
      storage::CollectionValue cv;
      cv.ChatID = chat;
      cv.Owner = owner;
      cv.Name = name;
      cv.Key = key;
      cv.Pointer = v.first;
      cv.State = v.second;
      out.push_back(cv);
    }
    return out;
  }
  // Path → file id of every chat's view.
  std::map<std::string, std::string> paths() {
    std::lock_guard lk(mu_);
    std::map<std::string, std::string> out;
    for (const auto& [coll, values] : values_) {
      for (const auto& [key, v] : values) {
        out[key] = json::Parse(v.first).value().GetString("i");
      }
    }
    return out;
  }
  int writes = 0;

 private:
  std::mutex mu_;
  std::map<std::string, std::map<std::string, std::pair<std::string, std::string>>> values_;
};

// Over the node's store: counts the link listings (one per RunFolders) and
// can hold a pass where it lists the chat's files.
class passGate final : public storage::ForwardingStore, public storage::FolderLinkStore {
 public:
  explicit passGate(storage::Store* inner)
      : ForwardingStore(inner), links_(storage::Port<storage::FolderLinkStore>(inner)) {}
  Result<std::vector<storage::FileRecord>> ListFiles(const std::string& chat) override {
    std::unique_lock lk(mu_);
    if (hold) {
      held = true;
      cv_.notify_all();
      cv_.wait(lk, [&] { return !hold; });
    }
    lk.unlock();
    return ForwardingStore::ListFiles(chat);
  }
  void release() {
    std::lock_guard lk(mu_);
    hold = false;
    cv_.notify_all();
  }
  bool waitHeld() {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 20s, [&] { return held; });
  }

  Error DeleteFolderLink(const std::string& id) override { return links_->DeleteFolderLink(id); }
  Result<std::vector<storage::FolderLink>> FolderLinks() override {
    ++listings;
    return links_->FolderLinks();
  }
  Result<storage::FolderSeenSets> FolderSeen(const std::string& id) override {
    return links_->FolderSeen(id);
  }
  Result<int64_t> ForgetFolderSeeded(const std::string& id) override {
    return links_->ForgetFolderSeeded(id);
  }
  Error MarkFolderSeen(const std::string& id, const std::string& key,
                       const std::string& hash) override {
    return links_->MarkFolderSeen(id, key, hash);
  }
  Error SaveFolderLink(const storage::FolderLink& l) override { return links_->SaveFolderLink(l); }

  std::atomic<int> listings{0};
  bool hold = false;  // guarded by mu_
  bool held = false;  // guarded by mu_

 private:
  storage::FolderLinkStore* links_;
  std::mutex mu_;
  std::condition_variable cv_;
};

// A node with its own files port over SQL, the chunk layer and the gate,
// with one group chat.
struct folderNode {
  kitMember self;
  sqlitestore::testing::TempStore sql;
  std::unique_ptr<store::Composite> chunks;
  std::unique_ptr<passGate> gate;
  std::shared_ptr<viewPort> views = std::make_shared<viewPort>();
  std::shared_ptr<manualExecutor> exec;
  std::unique_ptr<Node> node;
  std::string chat;
  vox::testing::TempDir dirs{"vox-folders"};

  explicit folderNode(bool manualClock = false) : self(newMember("A")) {
    chunks = store::Composite::OpenNode(&sql.store(), sql.dir().File("blobs")).value();
    gate = std::make_unique<passGate>(chunks.get());
    NodeParts parts = kitNodeParts();
    parts.ports.collections = views;
    if (manualClock) {
      exec = std::make_shared<manualExecutor>();
      parts.executor = exec;
    }
    node = Node::New(self.id, gate.get(), std::move(parts)).value();
    chat = createChat(*node, "default", "Папка", "", "group", "basic", "open", "").value();
  }
  ~folderNode() {
    if (gate) gate->release();
    if (node) node->Close();
    node.reset();
    if (chunks) (void)chunks->Close();
  }
  folderRuntime& power() { return fileRuntimesOf(*node)->power(); }
  std::string dir(const std::string& name) {
    fs::create_directories(dirs / name);
    return dirs / name;
  }
  std::string write(const std::string& path, const std::string& bytes, int64_t mt = 0) {
    std::ofstream(path, std::ios::binary) << bytes;
    if (mt > 0) setMTime(path, mt);
    return path;
  }
  std::vector<std::string> sentNames() {
    std::vector<std::string> out;
    const std::vector<storage::FileRecord> recs = node->store()->ListFiles(chat).value();
    for (const auto& r : recs) out.push_back(r.Name);
    std::sort(out.begin(), out.end());
    return out;
  }
  FolderLinkView view(const std::string& id) {
    const std::vector<FolderLinkView> all = FolderLinks(*node).value();
    for (const FolderLinkView& v : all) {
      if (v.Link.ID == id) return v;
    }
    ADD_FAILURE() << "no link " << id;
    return {};
  }
};

TEST(FolderLinks, SeedingDecidesWhatTheFirstPassSends) {
  folderNode a;
  const int64_t now = a.node->nowMS();
  struct Case {
    const char* what;
    std::optional<int64_t> since;
    std::vector<std::string> sent;  // by the chat, after this case's first pass
    int64_t uploaded;               // by this link, after its second pass
  };
  const Case cases[] = {
      {"no send-since: everything there is seeded", std::nullopt, {"0-later.txt"}, 1},
      {"send-since 0: nothing is seeded", 0, {"0-later.txt", "1-new.txt", "1-old.txt"}, 3},
      {"send-since between: only the newer goes", now - 30'000,
       {"0-later.txt", "1-later.txt", "1-new.txt", "1-old.txt", "2-new.txt"}, 2},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dir = a.dir("d" + std::to_string(i));
    const std::string p = std::to_string(i) + "-";
    a.write(dir + "/" + p + "old.txt", "old " + p, now - 60'000);
    a.write(dir + "/" + p + "new.txt", "new " + p, now - 1'000);
    storage::FolderLink l =
        LinkFolder(*a.node, a.chat, dir, "", "", std::nullopt, std::nullopt, "", c.since).value();
    EXPECT_EQ(l.ID.size(), 19u);
    EXPECT_EQ(l.ID.rfind("fl_", 0), 0u);
    EXPECT_EQ(l.Direction, "both");
    EXPECT_EQ(l.ServeMode, "copy");
    VOX_ASSERT_OK(RunFolders(*a.node, l.ID));
    EXPECT_EQ(a.sentNames().size(), c.sent.size() - (i == 0 ? 1 : 0));
    // A file added later is sent whatever the seeding.
    a.write(dir + "/" + p + "later.txt", "later " + p);
    VOX_ASSERT_OK(RunFolders(*a.node, l.ID));
    EXPECT_EQ(a.view(l.ID).Totals->Uploaded, c.uploaded);
    ++i;
  }
  // Every sent file has its path in the chat's folder view.
  EXPECT_EQ(a.views->paths().count("0-later.txt"), 1u);
}

TEST(FolderLinks, RefusalsSaveNothing) {
  folderNode a;
  const std::string dir = a.dir("ok");
  const std::string file = a.write(dir + "/f.txt", "x");
  auto link = [&](const std::string& chat, const std::string& path, const std::string& d,
                  const std::string& mode) {
    return LinkFolder(*a.node, chat, path, "", d, std::nullopt, std::nullopt, mode, 0);
  };
  struct Case {
    const char* what;
    Result<storage::FolderLink> got;
    std::string text;
    Error is;
  };
  Case cases[] = {
      {"a file", link(a.chat, file, "", ""), "", ErrFolderUnreachable},
      {"missing", link(a.chat, dir + "/nope", "", ""), "", ErrFolderUnreachable},
      {"no chat", link("", dir, "", ""), "узел: связка: нужны чат и путь", {}},
      {"direction", link(a.chat, dir, "up", ""),
       "узел: направление связки \"up\": ждали toChat, toFolder или both", {}},
      {"serve mode", link(a.chat, dir, "", "move"),
       "узел: режим отдачи \"move\": ждали copy или in-place", {}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(c.got.ok());
    if (c.is) {
      EXPECT_TRUE(Is(c.got.error(), c.is)) << c.got.error().text();
    }
    if (!c.text.empty()) {
      EXPECT_EQ(c.got.error().text(), c.text);
    }
  }
  EXPECT_TRUE(FolderLinks(*a.node).value().empty());
  EXPECT_TRUE(Is(UpdateFolder(*a.node, "fl_0000000000000000", {}).error(), ErrNoFolderLink));
  EXPECT_TRUE(Is(UnlinkFolder(*a.node, "fl_0000000000000000"), ErrNoFolderLink));
  EXPECT_TRUE(Is(RunFolders(*a.node, "fl_0000000000000000"), ErrNoFolderLink));
  VOX_EXPECT_OK(RunFolders(*a.node, ""));

  // A bad patch is refused before anything is saved.
  storage::FolderLink l = link(a.chat, dir, "", "").value();
  FolderLinkPatch bad;
  bad.Label = "changed";
  bad.ServeMode = "move";
  EXPECT_FALSE(UpdateFolder(*a.node, l.ID, bad).ok());
  EXPECT_EQ(a.view(l.ID).Link.Label, "");
}

TEST(FolderLinks, OnlyADifferentRuleToChatForgetsTheSeeds) {
  folderNode a;
  const std::string dir = a.dir("seeded");
  a.write(dir + "/a.jpg", "picture");
  auto rules = [](const char* json) { return foldersync::parseRules(json).value(); };
  storage::FolderLink l = LinkFolder(*a.node, a.chat, dir, "", "", rules(R"({"onlyExtensions":["JPG","png"]})"),
                                     std::nullopt, "", std::nullopt).value();
  struct Step {
    const char* what;
    FolderLinkPatch patch;
  };
  std::vector<Step> keep(5);
  keep[0] = {"label", {}};
  keep[0].patch.Label = "фото";
  keep[1] = {"direction", {}};
  keep[1].patch.Direction = "toChat";
  keep[2] = {"serve mode", {}};
  keep[2].patch.ServeMode = "copy";
  keep[3] = {"rules to folder", {}};
  keep[3].patch.RulesToFolder = rules(R"({"maxSizeBytes":5})");
  keep[4] = {"same rules in another order and case", {}};
  keep[4].patch.RulesToChat = rules(R"({"onlyExtensions":[".png","jpg"]})");
  for (const Step& s : keep) {
    SCOPED_TRACE(s.what);
    VOX_ASSERT_OK(UpdateFolder(*a.node, l.ID, s.patch).error());
    VOX_ASSERT_OK(RunFolders(*a.node, l.ID));
    EXPECT_TRUE(a.sentNames().empty());
  }
  EXPECT_EQ(a.view(l.ID).Link.Label, "фото");
  EXPECT_EQ(a.view(l.ID).Rules.ToFolder->MaxSizeBytes, 5);
  FolderLinkPatch change;
  change.RulesToChat = std::optional<foldersync::Rules>();  // cleared
  VOX_ASSERT_OK(UpdateFolder(*a.node, l.ID, change).error());
  EXPECT_FALSE(a.view(l.ID).Rules.ToChat.has_value());
  VOX_ASSERT_OK(RunFolders(*a.node, l.ID));
  EXPECT_EQ(a.sentNames(), std::vector<std::string>{"a.jpg"});
}

TEST(FolderLinks, StatesTotalsRejectionsAndTheServingHold) {
  folderNode a;
  const std::string dir = a.dir("states");
  storage::FolderLink l = LinkFolder(*a.node, a.chat, dir, "", "toChat", std::nullopt,
                                     std::nullopt, "", 0).value();
  EXPECT_EQ(a.view(l.ID).State, "idle");
  EXPECT_FALSE(a.view(l.ID).Totals.has_value());

  // 30 refusals in one pass: the 20 found last are kept, newest first.
  for (int i = 0; i < 30; ++i) a.write(dir + "/r" + std::to_string(100 + i) + ".exe", "x" + std::to_string(i), 1'000'000 + i);
  FolderLinkPatch block;
  block.RulesToChat = foldersync::parseRules(R"({"blockExecutables":true})").value();
  VOX_ASSERT_OK(UpdateFolder(*a.node, l.ID, block).error());
  VOX_ASSERT_OK(RunFolders(*a.node, ""));
  FolderLinkView v = a.view(l.ID);
  ASSERT_EQ(v.Rejections->size(), 20u);
  EXPECT_EQ(v.Rejections->front().Name, "r129.exe");
  EXPECT_EQ(v.Rejections->back().Name, "r110.exe");
  EXPECT_EQ(v.Totals->Skipped, 30);
  EXPECT_GT(v.Link.LastRunAt, 0);
  EXPECT_FALSE(a.power().servingHeld(a.chat));

  // Five more: those first, then 15 of the older.
  for (int i = 0; i < 30; ++i) fs::remove(dir + "/r" + std::to_string(100 + i) + ".exe");
  for (int i = 0; i < 5; ++i) a.write(dir + "/s" + std::to_string(i) + ".exe", "y" + std::to_string(i), 2'000'000 + i);
  a.write(dir + "/ok.txt", "sent");
  VOX_ASSERT_OK(RunFolders(*a.node, ""));
  v = a.view(l.ID);
  ASSERT_EQ(v.Rejections->size(), 20u);
  EXPECT_EQ((*v.Rejections)[0].Name, "s4.exe");
  EXPECT_EQ((*v.Rejections)[4].Name, "s0.exe");
  EXPECT_EQ((*v.Rejections)[5].Name, "r129.exe");
  EXPECT_EQ(v.Totals->Skipped, 35);
  EXPECT_EQ(v.Totals->Uploaded, 1);
  // A pass that uploaded holds the chat served.
  EXPECT_TRUE(a.power().servingHeld(a.chat));

  // The same five refused again: listed once, the older ones stay.
  VOX_ASSERT_OK(RunFolders(*a.node, ""));
  v = a.view(l.ID);
  ASSERT_EQ(v.Rejections->size(), 20u);
  EXPECT_EQ((*v.Rejections)[0].Name, "s4.exe");
  EXPECT_EQ((*v.Rejections)[5].Name, "r129.exe");
  EXPECT_EQ(v.Rejections->back().Name, "r115.exe");

  // The folder goes: "no_access" after the next pass, "idle" once it is back.
  fs::rename(dir, dir + ".away");
  VOX_ASSERT_OK(RunFolders(*a.node, ""));
  EXPECT_EQ(a.view(l.ID).State, "no_access");
  fs::rename(dir + ".away", dir);
  VOX_ASSERT_OK(RunFolders(*a.node, ""));
  EXPECT_EQ(a.view(l.ID).State, "idle");
}

TEST(FolderLinks, ACommandDuringAPassIsNotUndone) {
  folderNode a;
  const std::string one = a.dir("one"), two = a.dir("two");
  storage::FolderLink kept =
      LinkFolder(*a.node, a.chat, one, "", "", std::nullopt, std::nullopt, "", 0).value();
  storage::FolderLink gone =
      LinkFolder(*a.node, a.chat, two, "", "", std::nullopt, std::nullopt, "", 0).value();
  a.write(two + "/t.txt", "two");
  a.gate->hold = true;
  std::thread pass([&] { VOX_EXPECT_OK(RunFolders(*a.node, "")); });
  ASSERT_TRUE(a.gate->waitHeld());
  // Links created in one millisecond run in the order of their ids.
  EXPECT_TRUE(a.view(kept.ID).State == "running" || a.view(gone.ID).State == "running");
  FolderLinkPatch label;
  label.Label = "во время прохода";
  VOX_ASSERT_OK(UpdateFolder(*a.node, kept.ID, label).error());
  VOX_ASSERT_OK(UnlinkFolder(*a.node, gone.ID));
  a.gate->release();
  pass.join();
  std::vector<FolderLinkView> links = FolderLinks(*a.node).value();
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0].Link.ID, kept.ID);
  EXPECT_EQ(links[0].Link.Label, "во время прохода");
  EXPECT_GT(links[0].Link.LastRunAt, 0);
  EXPECT_EQ(links[0].State, "idle");
  // No marks of the removed link are left behind.
  auto* store = storage::Port<storage::FolderLinkStore>(&a.sql.store());
  EXPECT_TRUE(store->FolderSeen(gone.ID).value().Keys.empty());
}

TEST(FolderLinks, TheLoopFollowsThePowerStateAndSleepOwesItALastPass) {
  folderNode a(/*manualClock=*/true);
  const std::string dir = a.dir("loop");
  LinkFolder(*a.node, a.chat, dir, "", "", std::nullopt, std::nullopt, "", 0).value();
  // A pass of the one link lists the links twice: to run, and to book.
  auto passes = [&] { return a.gate->listings.load() / 2; };
  auto waitPasses = [&](int n) { return within([&] { return passes() >= n; }, 20s); };
  folderLinkBook& book = fileRuntimesOf(*a.node)->folders();
  // The loop at rest: waiting, with or without its timer.
  auto resting = [&](bool timed) {
    return within([&] { return book.loopWaiting && book.loopTimed == timed; }, 20s);
  };
  // The loop runs one pass at start, then one per interval.
  ASSERT_TRUE(resting(true));
  int base = passes();
  for (int i = 1; i <= 2; ++i) {
    a.exec->advance(folderLoopInterval);
    ASSERT_TRUE(waitPasses(base + i));
    ASSERT_TRUE(resting(true));
  }
  // A phone with its screen on scans fully too.
  a.power().SetDeviceSleeps(true);
  a.power().SetDeviceAwake(true);
  ASSERT_TRUE(resting(true));
  // The screen goes dark: DeviceAsleep answers without running a pass and
  // owes the loop one last pass, after which the loop sets no timer, so
  // however far the clock moves, no pass runs.
  base = passes();
  (void)a.power().DeviceAsleep();
  ASSERT_TRUE(waitPasses(base + 1));
  ASSERT_TRUE(resting(false));
  const int dark = passes();
  for (int i = 0; i < 10; ++i) a.exec->advance(folderLoopInterval);
  EXPECT_EQ(passes(), dark);
  // Charging on an unmetered network: full scanning again, at once and
  // then every interval.
  a.power().SetDevicePower(true, true);
  ASSERT_TRUE(waitPasses(dark + 1));
  ASSERT_TRUE(resting(true));
  a.exec->advance(folderLoopInterval);
  ASSERT_TRUE(waitPasses(dark + 2));
}

// A file whose fetch failed waits out a back-off that doubles up to its
// cap; a success forgets it; the book keeps a bounded number of them.
TEST(FolderLinks, FailedFetchesBackOffWithinABound) {
  folderLinkBook book;
  const int64_t t0 = 1'700'000'000'000;
  const int64_t base = std::chrono::milliseconds(kFolderFetchBackoff).count();
  const int64_t most = std::chrono::milliseconds(kFolderFetchBackoffMax).count();
  EXPECT_TRUE(book.mayFetch("f1", t0));
  book.fetchEnded("f1", false, t0);
  EXPECT_FALSE(book.mayFetch("f1", t0 + base - 1));
  EXPECT_TRUE(book.mayFetch("f1", t0 + base));
  book.fetchEnded("f1", false, t0);
  EXPECT_FALSE(book.mayFetch("f1", t0 + 2 * base - 1));
  EXPECT_TRUE(book.mayFetch("f1", t0 + 2 * base));
  for (int i = 0; i < 40; ++i) book.fetchEnded("f1", false, t0);
  EXPECT_FALSE(book.mayFetch("f1", t0 + most - 1));
  EXPECT_TRUE(book.mayFetch("f1", t0 + most));
  book.fetchEnded("f1", true, t0);
  EXPECT_TRUE(book.mayFetch("f1", t0));
  // A fetch cut off by its deadline that brought chunks waits the base
  // whatever failed before, and a failure after it starts again from the
  // base.
  for (int i = 0; i < 5; ++i) book.fetchEnded("f1", false, t0);
  book.fetchCut("f1", true, t0);
  EXPECT_FALSE(book.mayFetch("f1", t0 + base - 1));
  EXPECT_TRUE(book.mayFetch("f1", t0 + base));
  book.fetchEnded("f1", false, t0);
  EXPECT_TRUE(book.mayFetch("f1", t0 + base));
  // One that brought nothing keeps growing, from twice the base.
  book.fetchEnded("f1", true, t0);
  book.fetchCut("f1", false, t0);
  EXPECT_FALSE(book.mayFetch("f1", t0 + 2 * base - 1));
  EXPECT_TRUE(book.mayFetch("f1", t0 + 2 * base));
  book.fetchCut("f1", false, t0);
  EXPECT_FALSE(book.mayFetch("f1", t0 + 4 * base - 1));
  for (int i = 0; i < 40; ++i) book.fetchCut("f1", false, t0);
  EXPECT_TRUE(book.mayFetch("f1", t0 + most));
  book.fetchEnded("f1", true, t0);

  // A flood of failing files: the earliest retries are forgotten first.
  for (size_t i = 0; i < kMaxFolderFetchBackoffs + 10; ++i) {
    book.fetchEnded("g" + std::to_string(i), false, t0 + static_cast<int64_t>(i));
  }
  EXPECT_TRUE(book.mayFetch("g0", t0));
  EXPECT_FALSE(book.mayFetch("g" + std::to_string(kMaxFolderFetchBackoffs + 9), t0));
  size_t waiting = 0;
  for (size_t i = 0; i < kMaxFolderFetchBackoffs + 10; ++i) {
    if (!book.mayFetch("g" + std::to_string(i), t0)) ++waiting;
  }
  EXPECT_EQ(waiting, kMaxFolderFetchBackoffs);
}

// Passes a minute apart, each with room for two fetches cut at their
// share: two files whose holder claims them and never sends do not take
// every pass, and the third file behind them is tried by the second pass.
TEST(FolderLinks, TwoSilentFilesDoNotTakeEveryPass) {
  folderLinkBook book;
  const int64_t share = std::chrono::milliseconds(kFolderFetchWait).count();
  const int64_t budget = std::chrono::milliseconds(kFolderPassFetchBudget).count();
  int64_t now = 1'700'000'000'000;
  std::vector<int> thirdTriedIn;
  for (int pass = 1; pass <= 6; ++pass) {
    int64_t left = budget;
    for (const std::string id : {"silent1", "silent2", "third"}) {
      if (left <= 0 || !book.mayFetch(id, now)) continue;
      if (id == "third") {
        thirdTriedIn.push_back(pass);
        book.fetchEnded(id, true, now + 1);
        left -= 1;
        now += 1;
        continue;
      }
      now += share;
      left -= share;
      book.fetchCut(id, false, now);
    }
    now += std::chrono::milliseconds(folderLoopInterval).count();
  }
  ASSERT_FALSE(thirdTriedIn.empty());
  EXPECT_LE(thirdTriedIn.front(), 2);
}

TEST(FolderLinks, SeenKeysWithNULBytesSurviveTheStoreStack) {
  sqlitestore::testing::TempStore sql;
  auto chunks = store::Composite::OpenNode(&sql.store(), sql.dir().File("blobs")).value();
  auto sealed = seal::Wrap(chunks.get(), seal::Key(std::string(seal::kKeySize, 'k'))).value();
  storage::FolderLinkStore* links = storage::Port<storage::FolderLinkStore>(sealed.get());
  ASSERT_NE(links, nullptr);
  const std::string keys[] = {foldersync::entryKey("a/b.txt", 3, 7), foldersync::recvKey("f_1"),
                              foldersync::aliasKey("x (2).pdf", "docs/x.pdf"),
                              foldersync::goneKey("old.txt")};
  for (const std::string& k : keys) VOX_ASSERT_OK(links->MarkFolderSeen("fl_1", k, k.size() % 2 ? "h" : ""));
  storage::FolderSeenSets seen = links->FolderSeen("fl_1").value();
  EXPECT_EQ(seen.Keys, std::set<std::string>(std::begin(keys), std::end(keys)));
  EXPECT_EQ(seen.Keys.count("alias\0x (2).pdf\0docs/x.pdf\0"s), 1u);
  (void)chunks->Close();
}

}  // namespace
}  // namespace vox::engine
