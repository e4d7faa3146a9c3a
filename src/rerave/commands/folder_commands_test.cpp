// The folder commands and the "folders" view on a real Server and node:
// refusals with their codes (a refused command changes nothing), and a
// watch that shows a link running during a pass and its totals after.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <thread>

#include "engine/core/node.h"
#include "engine/files/folder_links.h"
#include "engine/files/node_runtimes.h"
#include "rerave/commands/file_calls.h"
#include "rerave/commands/testing_commands.h"

namespace vox::rerave::testing {
namespace VOX_FILE_LOCAL {

namespace fs = std::filesystem;

std::string textOf(const json::Value& v) { return json::Marshal(v).value_or("?"); }

// The engine's folder calls, but refused as by a store without folder
// links while unsupported is set, and a run held open while hold is set.
class folderSeam final : public fileCalls {
 public:
  Result<storage::FolderLink> linkFolder(engine::Node& n, const std::string& chat,
                                         const std::string& path, const std::string& label,
                                         const std::string& direction,
                                         const std::optional<foldersync::Rules>& toChat,
                                         const std::optional<foldersync::Rules>& toFolder,
                                         const std::string& serveMode,
                                         std::optional<int64_t> sendSince) override {
    if (unsupported) return engine::ErrFolderLinksUnsupported;
    return fileCalls::linkFolder(n, chat, path, label, direction, toChat, toFolder, serveMode,
                                 sendSince);
  }
  Result<storage::FolderLink> updateFolder(engine::Node& n, const std::string& id,
                                           const engine::FolderLinkPatch& patch) override {
    if (unsupported) return engine::ErrFolderLinksUnsupported;
    return fileCalls::updateFolder(n, id, patch);
  }
  Error unlinkFolder(engine::Node& n, const std::string& id) override {
    if (unsupported) return engine::ErrFolderLinksUnsupported;
    return fileCalls::unlinkFolder(n, id);
  }
  // Marks the link running the way a pass does, waits for release or the
  // stop, then runs the real pass.
  Error runFolders(engine::Node& n, const std::string& id, const Context& stop) override {
    calls++;
    running++;
    if (hold) {
      engine::folderLinkBook& book = engine::fileRuntimesOf(n)->folders();
      book.start(id);
      n.notifyOwn({engine::ViewScope{"folders", "", ""}});
      std::unique_lock lk(mu_);
      while (!released_ && !stop.Done()) cv_.wait_for(lk, std::chrono::milliseconds(5));
      lk.unlock();
      if (stop.Done()) sawStop = true;
      book.finish(id, false);
    }
    Error err = fileCalls::runFolders(n, id, stop);
    running--;
    return err;
  }
  void release() {
    std::lock_guard lk(mu_);
    released_ = true;
    cv_.notify_all();
  }

  std::atomic<bool> unsupported{false};
  std::atomic<bool> hold{false};
  std::atomic<int> calls{0};
  std::atomic<int> running{0};
  std::atomic<bool> sawStop{false};

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
};

class FolderCommandsTest : public CommandTest {
 protected:
  void SetUp() override {
    realCalls = true;
    parts = [this](serverParts& p) { p.files = seam; };
    start();
    fs::create_directories(folder());
  }
  void TearDown() override {
    seam->release();
    CommandTest::TearDown();
  }
  std::string folder() { return dir.data() + "/linked"; }
  // Draws "folders" afresh, with a new watch each time, until its first row
  // satisfies ok (at most 20 s): a run goes on in a task of its own.
  bool drawnRow(const std::function<bool(const json::Value&)>& ok) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    do {
      json::Value f = answer(R"({"watch":"folders","tag":)" + std::to_string(nextTag++) + "}");
      const json::Value* rows = f.Get("state").Find("folders");
      if (rows != nullptr && rows->IsArray() && !rows->array().empty() && ok(rows->array()[0])) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < until);
    return false;
  }
  // Links the folder to the chat "c" and asks for a run that the seam
  // holds; answers the link's id once the run shows as running.
  std::string runHeld() {
    json::Value linked = answer(R"({"do":"folder.link","tag":1,"chat":"c","path":")" + folder() +
                                R"(","direction":"toChat","sendSince":0})");
    const std::string id(linked.Get("result").Get("link").GetString("id"));
    EXPECT_FALSE(id.empty()) << textOf(linked);
    seam->hold = true;
    EXPECT_NE(answer(R"({"do":"folder.run","tag":2,"link":")" + id + R"("})").Find("ok"), nullptr);
    EXPECT_TRUE(drawnRow([](const json::Value& r) { return r.GetString("state") == "running"; }));
    return id;
  }
  int64_t nextTag = 100;

  std::shared_ptr<folderSeam> seam = std::make_shared<folderSeam>();
};

TEST_F(FolderCommandsTest, RefusalsCarryTheirCodesAndChangeNothing) {
  const std::string missing = folder() + "/nope";
  struct Case {
    const char* what;
    std::string frame;
    std::string code;
    std::string message;  // a prefix
    bool unsupported = false;
  };
  const Case cases[] = {
      {"link without path", R"({"do":"folder.link","tag":1,"chat":"c"})", "bad_request",
       "folder.link: нужны chat и path"},
      {"link with bad rules",
       R"({"do":"folder.link","tag":1,"chat":"c","path":"/x","rulesToChat":{"onlyKinds":"image"}})",
       "bad_request", "folder.link: rulesToChat: "},
      {"link to a folder that is not there",
       R"({"do":"folder.link","tag":1,"chat":"c","path":")" + missing + R"("})", "no_access",
       "foldersync: папка недоступна: "},
      {"link with a bad direction",
       R"({"do":"folder.link","tag":1,"chat":"c","path":")" + folder() + R"(","direction":"up"})",
       "bad_request", "узел: направление связки \"up\""},
      {"link on a store without links",
       R"({"do":"folder.link","tag":1,"chat":"c","path":")" + folder() + R"("})", "unsupported",
       "узел: связки папок не поддержаны этим хранилищем", true},
      {"update without link", R"({"do":"folder.update","tag":1})", "bad_request",
       "folder.update: нужна link"},
      {"update of an unknown link", R"({"do":"folder.update","tag":1,"link":"fl_x"})",
       "not_found", "узел: связки папки нет"},
      {"update with a text for enabled",
       R"({"do":"folder.update","tag":1,"link":"fl_x","enabled":"yes"})", "bad_request",
       "folder.update: enabled — да или нет"},
      {"update with a number for a label",
       R"({"do":"folder.update","tag":1,"link":"fl_x","label":5})", "bad_request",
       "folder.update: label — строка"},
      {"update with null for a direction",
       R"({"do":"folder.update","tag":1,"link":"fl_x","direction":null})", "bad_request",
       "folder.update: direction — строка"},
      {"update on a store without links", R"({"do":"folder.update","tag":1,"link":"fl_x"})",
       "unsupported", "узел: связки папок не поддержаны", true},
      {"unlink without link", R"({"do":"folder.unlink","tag":1})", "bad_request",
       "folder.unlink: нужна link"},
      {"unlink of an unknown link", R"({"do":"folder.unlink","tag":1,"link":"fl_x"})",
       "not_found", "узел: связки папки нет"},
      {"unlink on a store without links", R"({"do":"folder.unlink","tag":1,"link":"fl_x"})",
       "unsupported", "узел: связки папок не поддержаны", true},
      {"run of an unknown link", R"({"do":"folder.run","tag":1,"link":"fl_x"})", "not_found",
       "узел: связки папки нет"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    seam->unsupported = c.unsupported;
    json::Value f = answer(c.frame);
    EXPECT_EQ(codeOf(f), c.code) << textOf(f);
    EXPECT_EQ(messageOf(f).substr(0, c.message.size()), c.message) << messageOf(f);
  }
  seam->unsupported = false;
  EXPECT_TRUE(engine::FolderLinks(*srv->Node()).value().empty());
  // The refused run ran nothing.
  EXPECT_EQ(seam->calls.load(), 0);
}

TEST_F(FolderCommandsTest, TheFoldersViewShowsTheLinkRunningThenItsTotals) {
  std::ofstream(folder() + "/note.txt") << "to the chat";
  json::Value linked = answer(
      R"({"do":"folder.link","tag":1,"chat":"c","path":")" + folder() +
      R"(","label":"дом","direction":"toChat","sendSince":0,)"
      R"("rulesToChat":{"exceptExtensions":["tmp"],"blockExecutables":true}})");
  const std::string id(linked.Get("result").Get("link").GetString("id"));
  ASSERT_EQ(id.rfind("fl_", 0), 0u) << textOf(linked);

  json::Value first = answer(R"({"watch":"folders","tag":2})");
  const json::Value& row = first.Get("state").Get("folders").array().at(0);
  EXPECT_EQ(row.GetString("id"), id);
  EXPECT_EQ(row.GetString("label"), "дом");
  EXPECT_EQ(row.GetString("state"), "idle");
  EXPECT_EQ(row.GetString("direction"), "toChat");
  EXPECT_EQ(textOf(row.Get("rulesToChat")), R"({"exceptExtensions":["tmp"],"blockExecutables":true})");
  EXPECT_EQ(row.Find("lastRunAt"), nullptr);
  EXPECT_EQ(textOf(row.Get("totals")),
            R"({"uploaded":0,"downloaded":0,"failed":0,"blocked":0,"skipped":0})");

  seam->hold = true;
  EXPECT_NE(answer(R"({"do":"folder.run","tag":3,"link":")" + id + R"("})").Find("ok"), nullptr);
  EXPECT_TRUE(drawnRow([](const json::Value& r) { return r.GetString("state") == "running"; }));
  seam->release();
  // The chat "c" is unknown to the node, so the send fails: counted, and
  // the link is idle again with its first run booked.
  EXPECT_TRUE(drawnRow([](const json::Value& r) {
    return r.GetString("state") == "idle" && r.Find("lastRunAt") != nullptr &&
           r.Get("totals").Get("failed") == json::Value(int64_t{1});
  }));
}

TEST_F(FolderCommandsTest, RunsAskedDuringAPassAreTakenByOneDrain) {
  const std::string id = runHeld();
  ASSERT_FALSE(id.empty());
  // Asked again and again while the pass waits: one more run, on the same
  // task, never a thread each.
  for (int i = 0; i < 10; ++i) {
    EXPECT_NE(answer(R"({"do":"folder.run","tag":3,"link":")" + id + R"("})").Find("ok"), nullptr);
  }
  EXPECT_EQ(seam->running.load(), 1);
  seam->release();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (seam->calls.load() < 2 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(drawnRow([](const json::Value& r) { return r.GetString("state") == "idle"; }));
  EXPECT_EQ(seam->calls.load(), 2);
  // A later ask starts a drain of its own again.
  EXPECT_NE(answer(R"({"do":"folder.run","tag":4,"link":")" + id + R"("})").Find("ok"), nullptr);
  while (seam->calls.load() < 3 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(seam->calls.load(), 3);
}

TEST_F(FolderCommandsTest, SealingStopsARunningPassAndWaitsForIt) {
  const std::string id = runHeld();
  ASSERT_FALSE(id.empty());
  json::Value sealed = answer(R"({"do":"vault.seal","tag":3,"password":")" +
                              std::string(kPassword) + R"("})");
  EXPECT_NE(sealed.Find("ok"), nullptr) << textOf(sealed);
  // The pass was stopped and had ended before the node's stores went.
  EXPECT_TRUE(seam->sawStop.load());
  EXPECT_EQ(seam->running.load(), 0);
}

}  // namespace
}  // namespace vox::rerave::testing
