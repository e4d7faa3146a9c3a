// Moving an account between two node processes: node A takes an account
// with chats (from a file the test makes), gains a pool, and exports; a
// fresh node B on a data directory of its own imports that export and
// comes back after a restart as the same person with the same pools.
#include <signal.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/test_ok.h"
#include "crypto/vault.h"
#include "rerave/testclient/test_client.h"
#include "rerave/testing_account.h"
#include "tests/e2e/node_process.h"

namespace vox::e2e {
namespace {

namespace fs = std::filesystem;
using rerave::testing::clientKey;
using rerave::testing::TestClient;

constexpr const char* kNode = VOX_NODE_PROGRAM;
constexpr const char* kLock = "замок узла";
constexpr const char* kCopy = "пароль копии";

// A value that can't be marshalled prints as "?", so a failure message can still be built.
std::string text(const json::Value& v) { return json::Marshal(v).value_or("?"); }

// Builds the argument object of one command. The members of an initializer list are const, so each
// value is copied into the object.
json::Value args(std::initializer_list<std::pair<std::string_view, json::Value>> members) {
  json::Value a = json::Value::MakeObject();
  for (const auto& [k, v] : members) a.Set(k, v);
  return a;
}

// The fixture follows one node at a time: start() records the port of the node it launched last,
// and session() dials that port. A test therefore has to open its session after the start() it
// belongs to.
class AccountMove : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running side by side apart; a directory left under the
    // same id is wiped first.
    dir_ = fs::temp_directory_path() / ("vox-account-e2e-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The name picks the data directory, so a second start with the same name is a restart on the
  // state the first run left. On failure it records the node's output and returns null, which the
  // caller must check.
  std::unique_ptr<Process> start(const std::string& name) {
    auto p = std::make_unique<Process>(
        kNode, std::vector<std::string>{"-data", (dir_ / name).string(), "-listen",
                                        "127.0.0.1:0", "-no-web"});
    auto line = p->WaitLine("VOX-FACADE ws://");
    if (!line || !p->WaitLine("rerave/1 на ws://")) {
      ADD_FAILURE() << p->Output();
      return nullptr;
    }
    port_ = static_cast<uint16_t>(std::atoi(line->c_str() + line->rfind(':') + 1));
    return p;
  }
  // A session by the given proof method ("init" on a new node).
  std::unique_ptr<TestClient> session(const char* method) {
    auto c = TestClient::Dial(port_);
    EXPECT_TRUE(c.ok());
    if (!c.ok()) return nullptr;
    auto opened = (*c)->Open(TestClient::proof(method, &key_, kLock));
    // A refused proof only marks the test failed; the session is still returned, and null means
    // that dialling failed.
    EXPECT_TRUE(opened.ok() && opened->Find("ok") != nullptr)
        << (opened.ok() ? text(*opened) : opened.error().text());
    return std::move(*c);
  }
  // Failures here do not end the test: a command that got no answer yields a null value, and the
  // checks on it then fail in the caller.
  static json::Value ok(TestClient& c, std::string_view name, json::Value a) {
    auto r = c.Do(name, std::move(a));
    EXPECT_TRUE(r.ok() && r->Find("ok") != nullptr)
        << name << ": " << (r.ok() ? text(*r) : r.error().text());
    return r.ok() ? r->Get("result") : json::Value();
  }
  // Waits for the exit, so the data directory is no longer in use when the next node starts on it.
  static void stop(Process& p) {
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(), 0) << p.Output();
  }

  fs::path dir_;
  uint16_t port_ = 0;
  // One client key serves the sessions on both nodes.
  clientKey key_ = clientKey::New();
};

TEST_F(AccountMove, ExportOnOneNodeImportOnAFreshOne) {
  using rerave::testing::chatRecord;
  const identity::Identity anna = identity::Generate("Анна").value();
  const std::string vaultSlug = crypto::VaultSlug(
      crypto::DeriveVaultKeyPair(anna.ColdKey.PrivatePKCS8B64).value().pub);
  rerave::testing::accountContents want;
  // The chat's slug starts with the vault slug derived from the account's cold key, which ties it
  // to the personal pool; the talk chat below carries the "friends" prefix of the pool added
  // later.
  accountfile::ChatKey sync = chatRecord(vaultSlug + ":sync:1", 1, 1700000000000, 2);
  sync.IsSystem = true;
  accountfile::ChatKey talk = chatRecord("friends:talk", 3, 1700000000000, 4);
  talk.ChatName = "Болтовня";
  want.chats = {sync, talk};

  std::string file, friendsID;
  {
    auto a = start("a");
    ASSERT_TRUE(a);
    auto c = session("init");
    ASSERT_TRUE(c);
    json::Value taken = ok(*c, "account.import",
                           args({{"file", rerave::testing::fastAccountFile(anna, kCopy, want)},
                                 {"password", kCopy}}));
    EXPECT_EQ(taken.Get("chats"), json::Value(2)) << text(taken);
    friendsID = std::string(ok(*c, "pool.add",
                               args({{"name", "Друзья"}, {"slug", "friends"}, {"key", "fk"}}))
                                .GetString("pool"));
    // The export gets a password other than the one the first file was opened with, so B's import
    // depends on the new one.
    file = std::string(ok(*c, "account.export", args({{"password", "новый пароль копии"},
                                                      {"avatar", anna.DID}}))
                           .GetString("file"));
    ASSERT_FALSE(file.empty());
    // A is gone before B starts, so B has only the exported file to learn the account from.
    stop(*a);
  }
  {
    auto b = start("b");
    ASSERT_TRUE(b);
    auto c = session("init");
    ASSERT_TRUE(c);
    json::Value taken =
        ok(*c, "account.import", args({{"file", file}, {"password", "новый пароль копии"}}));
    EXPECT_EQ(taken.Get("self").GetString("id"), anna.DID) << text(taken);
    EXPECT_EQ(taken.Get("chats"), json::Value(2));
    EXPECT_EQ(taken.Get("chatKeys"), json::Value(4));
    EXPECT_EQ(taken.Get("pools"), json::Value(2)) << "the personal pool and friends";
    EXPECT_EQ(taken.Get("skipped"), json::Value(0));
    stop(*b);
  }
  auto b = start("b");
  ASSERT_TRUE(b);
  // The directory was initialised in the block above, so this session proves the lock password
  // instead of "init".
  auto c = session("password");
  ASSERT_TRUE(c);
  EXPECT_EQ(ok(*c, "profile.get", args({})).Get("self").GetString("id"), anna.DID);
  // The pool id was issued by A, so finding the key under it on B shows that the id moved with the
  // account and outlived the restart.
  EXPECT_EQ(ok(*c, "pool.key", args({{"pool", friendsID}})).GetString("key"), "fk");
  EXPECT_FALSE(fs::exists(dir_ / "b" / "import-pending"));
  stop(*b);
}

}  // namespace
}  // namespace vox::e2e
