// Two node processes of one chat on the stand-in relay and site, sharing
// files through their facades: a downloaded file counted in its chat's
// space and freed by clearing that chat, a linked folder's file placed
// under its sub-folder in the other member's linked folder, and a member
// who announced files and went away holding up no local upload.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "tests/e2e/facade_node.h"
#include "tests/e2e/node_process.h"
#include "tests/e2e/relay_log.h"

namespace vox::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using rerave::testing::TestClient;

// The file B sends and A downloads: a few hundred chunks' worth.
constexpr size_t kSentFileBytes = 3'000'000;
// How long after "folder.run" a new file of the linked folder may take to
// be announced while the chat holds files of a member who went away. A
// pass that fetched first waited 30 s for each of them before the upload.
constexpr auto kLocalUploadBound = 20s;
// Files the absent member announced before it went away.
constexpr int kAbsentFiles = 4;

std::string seeded(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(gen());
  return out;
}

void put(const fs::path& file, const std::string& bytes) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << bytes;
}

std::string readFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The row of the file named name, null when the chat lists none.
json::Value fileNamed(const std::vector<json::Value>& rows, const std::string& name) {
  for (const json::Value& r : rows) {
    if (r.GetString("name") == name) return r;
  }
  return json::Value();
}

// The line of the space view for chat ("" for bytes held in no chat), null
// when there is none.
json::Value spaceOf(const json::Value& space, const std::string& chat) {
  const json::Value& chats = space.Get("chats");
  if (!chats.IsArray()) return json::Value();
  for (const json::Value& c : chats.array()) {
    if (c.GetString("chat") == chat) return c;
  }
  return json::Value();
}

int64_t num(const json::Value& v) { return v.AsInt64().value_or(-1); }

class SharedFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("vox-shared-files-e2e-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
    const std::string failed = services_.Start(VOX_RELAY_PROGRAM, VOX_SITE_PROGRAM);
    ASSERT_TRUE(failed.empty()) << failed;
    upFacadeNode(a_, root_ / "anna", services_.siteURL, "Анна");
    if (HasFatalFailure()) return;
    upFacadeNode(b_, root_ / "boris", services_.siteURL, "Борис");
    if (HasFatalFailure()) return;
    chat_ = std::string(
        a_.ok("chat.create", args({{"title", json::Value("Файлы")}})).Get("chat").GetString("id"));
    ASSERT_FALSE(chat_.empty());
    const std::string invite(
        a_.ok("invite.create", args({{"chat", json::Value(chat_)}})).GetString("url"));
    ASSERT_FALSE(invite.empty());
    EXPECT_EQ(b_.ok("chat.join", args({{"invite", json::Value(invite)}})).Get("chat").GetString(
                  "id"),
              chat_);
  }
  void TearDown() override {
    for (facadeNode* n : {&a_, &b_}) {
      if (HasFailure() && n->proc) std::cerr << "node output:\n" << n->proc->Output() << "\n";
      n->client.reset();
      n->proc.reset();  // killed by its id when still running
    }
    services_.Stop();
    fs::remove_all(root_);
  }

  // Links dir on n to the chat; every file already in it goes out.
  std::string link(facadeNode& n, const fs::path& dir, const std::string& direction) {
    return linkFolder(n, chat_, dir, direction);
  }
  void run(facadeNode& n, const std::string& link) {
    n.ok("folder.run", args({{"link", json::Value(link)}}));
  }
  // Whether n lists the file named name with its hash, within the bound.
  bool announced(facadeNode& n, const std::string& name, std::chrono::seconds bound) {
    return WaitFor([&] { return !fileNamed(chatFiles(n, chat_), name).GetString("hash").empty(); },
                   bound);
  }

  fs::path root_;
  relayAndSite services_;
  facadeNode a_, b_;
  std::string chat_;
};

TEST_F(SharedFiles, ADownloadedFileCountsInItsChatAndClearingTheChatFreesIt) {
  if (HasFatalFailure()) return;
  const fs::path sent = root_ / "out" / "report.bin";
  put(sent, seeded(kSentFileBytes, 7));
  json::Array atts;
  atts.push_back(args({{"path", json::Value(sent.string())}}));
  // B may send once its join has seated it.
  std::string refusal;
  ASSERT_TRUE(WaitFor([&] {
    auto r = b_.client->Do("file.send", args({{"chat", json::Value(chat_)},
                                               {"attachments", json::Value(atts)}}));
    if (!r.ok()) return refusal = r.error().text(), false;
    if (r->Find("ok") != nullptr) return true;
    refusal = text(*r);
    return false;
  }, 60s)) << refusal;
  ASSERT_TRUE(announced(a_, "report.bin", 60s));
  const std::string id(fileNamed(chatFiles(a_, chat_), "report.bin").GetString("id"));
  const json::Value before = viewStateOf(a_, "space");

  // The download answers once the file is whole, or stalled when B could
  // not be reached yet.
  std::string got;
  ASSERT_TRUE(WaitFor([&] {
    const int64_t tag = a_.client->nextTag();
    a_.client->SendSealed(args({{"do", json::Value("file.download")}, {"tag", json::Value(tag)},
                                {"chat", json::Value(chat_)}, {"file", json::Value(id)}}));
    auto r = a_.client->Reply(tag, 300s);
    got = r.ok() ? text(*r) : r.error().text();
    return r.ok() && r->Find("ok") != nullptr && r->Get("result").Find("stalled") == nullptr;
  }, 300s)) << got;
  ASSERT_EQ(fileNamed(chatFiles(a_, chat_), "report.bin").GetString("state"), "complete");

  // Its chunks are the chat's, not bytes of no chat.
  const json::Value space = viewStateOf(a_, "space");
  const int64_t used = num(space.Get("usedBytes")) - num(before.Get("usedBytes"));
  EXPECT_GE(used, static_cast<int64_t>(kSentFileBytes)) << text(space);
  EXPECT_GE(num(spaceOf(space, chat_).Get("bytes")), used) << text(space);
  EXPECT_LE(num(spaceOf(space, "").Get("bytes")), num(spaceOf(before, "").Get("bytes")))
      << text(space);
  EXPECT_GE(num(space.Get("categories").Get("files")), used) << text(space);

  // Clearing the chat frees them; the file is listed still, to be fetched
  // again.
  const json::Value cleared = a_.ok("space.clear", args({{"chat", json::Value(chat_)}}));
  EXPECT_GE(num(cleared.Get("freedBytes")), used) << text(cleared);
  const json::Value after = viewStateOf(a_, "space");
  EXPECT_LE(num(after.Get("usedBytes")), num(space.Get("usedBytes")) - used) << text(after);
  EXPECT_LE(num(spaceOf(after, chat_).Get("bytes")), 0) << text(after);
  const json::Value row = fileNamed(chatFiles(a_, chat_), "report.bin");
  EXPECT_EQ(row.GetString("id"), id);
  EXPECT_NE(row.GetString("state"), "complete") << text(row);
}

TEST_F(SharedFiles, AFolderFileLandsUnderItsPathInTheOtherMembersFolder) {
  if (HasFatalFailure()) return;
  const fs::path fa = root_ / "folder-a", fb = root_ / "folder-b";
  const std::string pdf = "%PDF-1.7\n" + seeded(200 * 1024, 11);
  put(fa / "docs" / "2024" / "a.pdf", pdf);
  fs::create_directories(fb);
  const std::string la = link(a_, fa, "toChat");
  const std::string lb = link(b_, fb, "toFolder");

  run(a_, la);
  // B's pass runs as soon as B knows the file, when the folder view that
  // names its path may still be on its way: the file may land at the top
  // first, and a later pass moves it to its path.
  ASSERT_TRUE(announced(b_, "a.pdf", 60s));
  const fs::path placed = fb / "docs" / "2024" / "a.pdf";
  ASSERT_TRUE(WaitFor([&] {
    if (fs::exists(placed)) return true;
    run(b_, lb);
    WaitFor([&] { return fs::exists(placed); }, 5s);
    return fs::exists(placed);
  }, 90s)) << "B's folder holds no docs/2024/a.pdf; at the top: " << fs::exists(fb / "a.pdf");
  EXPECT_FALSE(fs::exists(fb / "a.pdf"));
  // The file is written whole before its name shows.
  EXPECT_TRUE(readFile(placed) == pdf);
  std::vector<std::string> entries;
  for (const auto& e : fs::recursive_directory_iterator(fb)) {
    entries.push_back(fs::relative(e.path(), fb).string());
  }
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (std::vector<std::string>{"docs", "docs/2024", "docs/2024/a.pdf"}));
}

TEST_F(SharedFiles, AMemberWhoWentAwayHoldsUpNoLocalUpload) {
  if (HasFatalFailure()) return;
  // B announces files into the chat from its linked folder, then its node
  // is gone without a word.
  const fs::path fb = root_ / "folder-b", fa = root_ / "folder-a";
  for (int i = 0; i < kAbsentFiles; ++i) {
    put(fb / ("b" + std::to_string(i) + ".bin"), seeded(64 * 1024, 20 + i));
  }
  run(b_, link(b_, fb, "toChat"));
  for (int i = 0; i < kAbsentFiles; ++i) {
    ASSERT_TRUE(announced(a_, "b" + std::to_string(i) + ".bin", 60s)) << i;
  }
  b_.client.reset();
  b_.proc.reset();

  // A's folder, linked both ways, holds a new file of its own: it goes out
  // within the bound while B's files cannot come.
  put(fa / "fresh.txt", "A's fresh note");
  const std::string la = link(a_, fa, "both");
  const auto asked = std::chrono::steady_clock::now();
  run(a_, la);
  EXPECT_TRUE(announced(a_, "fresh.txt", kLocalUploadBound))
      << "not announced within " << kLocalUploadBound.count() << " s";
  std::cout << "fresh.txt announced after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - asked)
                   .count()
            << " ms\n";
  // B's files were owed all along: none of them could come.
  const std::vector<json::Value> rows = chatFiles(a_, chat_);
  for (int i = 0; i < kAbsentFiles; ++i) {
    EXPECT_NE(fileNamed(rows, "b" + std::to_string(i) + ".bin").GetString("state"), "complete");
  }
  EXPECT_FALSE(fs::exists(fa / "b0.bin"));
  // The pass still waiting on B's files does not hold the node's stop.
  StopNode(*a_.proc);
}

}  // namespace
}  // namespace vox::e2e
