// Local files named to a real node: a folder pass still running when the
// node is sealed, and a FIFO named where a file is expected. Either used to
// bring the node down or hold it for good; the node must seal, open a new
// session and stop cleanly.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/test_ok.h"
#include "rerave/testclient/test_client.h"
#include "tests/e2e/facade_node.h"
#include "tests/e2e/node_steps.h"

namespace vox::e2e {
namespace {

namespace fs = std::filesystem;
using rerave::testing::clientKey;
using rerave::testing::TestClient;
using namespace std::chrono_literals;

constexpr const char* kNode = VOX_NODE_PROGRAM;
constexpr const char* kPassword = "корректный-конь-батарейка";
// Each file of the linked folder: large enough that its pass is still
// hashing and sending when the seal comes right after "folder.run".
constexpr off_t kLinkedFileBytes = off_t{32} << 20;
// A sparse file just under the largest a file may be: reading it whole
// takes many minutes, far past any wait of these tests.
constexpr off_t kHugeFileBytes = off_t{40} << 30;

class LocalFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("vox-local-files-e2e-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::vector<std::string> nodeArgs() const {
    return {"-data", (dir_ / "data").string(), "-listen", "127.0.0.1:0", "-no-web"};
  }
  // The answer's "ok" result; a failure when the answer is anything else.
  json::Value ok(TestClient& c, std::string_view name, json::Value a = json::Value::MakeObject()) {
    auto r = c.Do(name, std::move(a));
    EXPECT_TRUE(r.ok()) << name << ": " << (r.ok() ? "" : r.error().text());
    if (!r.ok()) return json::Value();
    EXPECT_NE(r->Find("ok"), nullptr) << name << ": " << text(*r);
    const json::Value* res = r->Find("result");
    return res != nullptr ? *res : json::Value();
  }
  // Seals, then a new client session unseals with the password and is
  // served; last the node stops cleanly on SIGTERM.
  void sealReopenStop(Process& p, uint16_t port, TestClient& c, const clientKey& owner) {
    EXPECT_EQ(ok(c, "vault.seal", args({{"password", json::Value(kPassword)}})).GetString("state"),
              "sealed");
    auto again = TestClient::Dial(port);
    VOX_ASSERT_OK(again);
    auto opened = (*again)->Open(TestClient::proof("password", &owner, kPassword));
    ASSERT_TRUE(opened.ok()) << opened.error().text();
    ASSERT_NE(opened->Find("ok"), nullptr) << text(*opened);
    ok(**again, "ping");
    StopNode(p);
  }

  // A fresh node with the profile "Анна", entered by owner_; the client, or
  // none when the node did not come up.
  std::unique_ptr<TestClient> start() {
    node_ = std::make_unique<Process>(kNode, nodeArgs());
    port_ = FacadePort(*node_);
    EXPECT_NE(port_, 0) << node_->Output();
    if (port_ == 0) return nullptr;
    auto c = Enter(port_, owner_, "init", kPassword, true);
    EXPECT_TRUE(c.ok()) << c.error().text();
    return c.ok() ? std::move(*c) : nullptr;
  }

  fs::path dir_;
  std::unique_ptr<Process> node_;
  uint16_t port_ = 0;
  clientKey owner_ = clientKey::New();
};

TEST_F(LocalFiles, SealingWhileAFolderPassRunsClosesCleanly) {
  auto c = start();
  ASSERT_NE(c, nullptr);
  Process& p = *node_;
  const uint16_t port = port_;
  const clientKey& owner = owner_;

  const fs::path folder = dir_ / "linked";
  fs::create_directories(folder);
  for (const char* name : {"a.bin", "b.bin", "c.bin"}) {
    const std::string path = (folder / name).string();
    FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    ASSERT_EQ(::truncate(path.c_str(), kLinkedFileBytes), 0);
  }
  const std::string chat(
      ok(*c, "chat.create", args({{"title", json::Value("Папка")}})).Get("chat").GetString("id"));
  ASSERT_FALSE(chat.empty());
  const std::string link(ok(*c, "folder.link",
                            args({{"chat", json::Value(chat)},
                                  {"path", json::Value(folder.string())},
                                  {"direction", json::Value("toChat")},
                                  {"sendSince", json::Value(int64_t{0})}}))
                             .Get("link")
                             .GetString("id"));
  ASSERT_FALSE(link.empty());
  // Asked many times: the runs after the first wait for it on one task.
  for (int i = 0; i < 20; ++i) ok(*c, "folder.run", args({{"link", json::Value(link)}}));
  sealReopenStop(p, port, *c, owner);
}

TEST_F(LocalFiles, AFifoNamedAsAFileIsRefusedAtOnce) {
  auto c = start();
  ASSERT_NE(c, nullptr);
  Process& p = *node_;
  const uint16_t port = port_;
  const clientKey& owner = owner_;
  const std::string fifo = (dir_ / "pipe").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  for (const char* command : {"file.hashAt", "media.describeAt"}) {
    SCOPED_TRACE(command);
    auto r = c->Do(command, args({{"path", json::Value(fifo)}}));
    ASSERT_TRUE(r.ok()) << r.error().text();
    ASSERT_NE(r->Find("err"), nullptr) << text(*r);
    EXPECT_NE(std::string(r->GetString("message")).find("не обычный файл"), std::string::npos)
        << text(*r);
  }
  // Nothing is left holding the node: a new session opens, and the seal
  // that waits for every command completes.
  auto second = TestClient::Dial(port);
  VOX_ASSERT_OK(second);
  auto opened = (*second)->Open(TestClient::proof("password", &owner, kPassword));
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  ASSERT_NE(opened->Find("ok"), nullptr) << text(*opened);
  sealReopenStop(p, port, **second, owner);
}

// A send of a file that takes minutes to read goes on past its answer, but
// a seal asked meanwhile stops it between chunks instead of waiting for it.
TEST_F(LocalFiles, SealingStopsASendOfAHugeFile) {
  auto c = start();
  ASSERT_NE(c, nullptr);
  const std::string chat(
      ok(*c, "chat.create", args({{"title", json::Value("Файлы")}})).Get("chat").GetString("id"));
  ASSERT_FALSE(chat.empty());
  const std::string path = (dir_ / "huge.bin").string();
  FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  ASSERT_EQ(::truncate(path.c_str(), kHugeFileBytes), 0);

  auto watcher = TestClient::Dial(port_);
  VOX_ASSERT_OK(watcher);
  TestClient& w = **watcher;
  auto opened = w.Open(TestClient::proof("password", &owner_, kPassword));
  ASSERT_TRUE(opened.ok() && opened->Find("ok") != nullptr);
  w.SendSealed(args({{"watch", json::Value("sending")}, {"tag", json::Value(9)},
                     {"chat", json::Value(chat)}}));

  json::Array atts;
  atts.push_back(args({{"path", json::Value(path)}}));
  const int64_t tag = c->nextTag();
  c->SendSealed(args({{"do", json::Value("file.send")}, {"tag", json::Value(tag)},
                      {"chat", json::Value(chat)}, {"attachments", json::Value(atts)}}));
  // The send is under way once some of the file is sealed.
  bool sealing = false;
  while (!sealing) {
    auto frame = w.Next();
    ASSERT_TRUE(frame.ok()) << frame.error().text();
    const json::Value& rows = frame->Get("state").Get("sending");
    if (!rows.IsArray()) continue;
    for (const json::Value& row : rows.array()) {
      sealing = sealing || row.Get("bytesSealed").AsDouble().value_or(0) > 0;
    }
  }
  sealReopenStop(*node_, port_, w, owner_);
}

}  // namespace
}  // namespace vox::e2e
