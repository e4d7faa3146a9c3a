/*
 * Drives the vault and access commands through a test client and checks the states, codes and
 * exact messages that come back. Each test starts its own node through the fixture, opens sessions
 * as the first client, by proof or on a bare claim, and sends commands that move the node between
 * its lock states. The order of calls matters, because each step starts from the state the last
 * one left. A wrong password also starts a back-off on the fixture's clock, and a right password
 * sent too soon is answered "wait".
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "rerave/conn/testing_facade.h"

namespace vox::rerave::testing {
namespace VOX_FILE_LOCAL {

// Makes a JSON object from name and value pairs, for a command's arguments as well as for whole
// frames that a test sends itself.
json::Value args(std::initializer_list<std::pair<std::string_view, json::Value>> members) {
  json::Value a = json::Value::MakeObject();
  for (const auto& [k, v] : members) a.Set(k, v);
  return a;
}

class VaultCommandsTest : public FacadeTest {
 protected:
  // A session on the node after a restart, admitted on its claim.
  std::unique_ptr<TestClient> claimedOnSealed() {
    restartSealed();
    auto c = dial();
    // No signing key is given: while the node is sealed its client list cannot be read, so the id
    // is accepted unchecked.
    auto r = c->Open(TestClient::proof("client", &first));
    EXPECT_TRUE(r.ok() && r->Find("ok") != nullptr);
    return c;
  }
};

// Takes one connection from unsealed through locked to sealed and repeats commands that no longer
// fit. The code is then the node's state, while the text depends on the command.
TEST_F(VaultCommandsTest, WrongStatesAnswerWithTheStateAndTheCommandsMessage) {
  serveInitialised();
  auto c = opened(first);
  ASSERT_NE(c, nullptr);
  auto r = c->Do("vault.lock");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Get("result").GetString("state"), "locked");
  // Locking twice is a refusal, not a silent success: the second call finds the state "locked".
  r = c->Do("vault.lock");
  EXPECT_EQ(codeOf(*r), "locked");
  EXPECT_EQ(messageOf(*r), "заблокировать можно только отпертый узел");
  r = c->Do("vault.pin", args({{"password", kPassword}, {"pin", "1234"}}));
  EXPECT_EQ(messageOf(*r), "пин задаётся только у отпертого узла");
  // A locked node seals.
  r = c->Do("vault.seal", args({{"password", kPassword}}));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Get("result").GetString("state"), "sealed");
  r = c->Do("vault.seal", args({{"password", kPassword}}));
  EXPECT_EQ(codeOf(*r), "sealed");
  EXPECT_EQ(messageOf(*r), "vault.seal: не та минута — узел в состоянии sealed");
  r = c->Do("vault.unlock", args({{"password", kPassword}}));
  EXPECT_EQ(messageOf(*r), "vault.unlock: не та минута — узел в состоянии sealed");
  // A name that differs in any way is not a vault command.
  r = c->Do("vault.Lock");
  // handleVault returns false for this name, so the answer is the general one for a node that is
  // not open.
  EXPECT_EQ(codeOf(*r), "sealed");
  EXPECT_EQ(messageOf(*r), "узел sealed: откройте его, чтобы работать");
}

// Neither "%%%" nor "@@@" is base64, so the error message shows which field the server chose to
// decode.
TEST_F(VaultCommandsTest, UnsealPrefersTheSealKeyAndAnEmptyOneCountsAsAbsent) {
  serveInitialised();
  auto c = claimedOnSealed();
  auto r = c->Do("vault.unseal", args({{"sealKey", "%%%"}, {"key", "@@@"}}));
  EXPECT_EQ(codeOf(*r), "bad_request");
  EXPECT_EQ(messageOf(*r), "ключ данных не разбирается");
  r = c->Do("vault.unseal", args({{"sealKey", ""}, {"key", "@@@"}}));
  EXPECT_EQ(messageOf(*r), "ключ обёртки не разбирается");
  r = c->Do("vault.unseal", args({{"password", kWrongPassword}}));
  EXPECT_EQ(codeOf(*r), "bad_password");
  EXPECT_EQ(messageOf(*r), "узел не отперт");
  // One wrong password costs a wait of 5000 ms, which is why other tests move the clock on by 6
  // seconds.
  EXPECT_EQ(r->Get("retryAfterMs"), json::Value(5000));
}

TEST_F(VaultCommandsTest, IdleLockAndRefusalsUseTheFixedMessages) {
  serveInitialised();
  auto c = opened(first);
  // Switching the idle lock off asks for neither a password nor a PIN.
  auto r = c->Do("vault.idleLock", args({{"enabled", false}}));
  ASSERT_TRUE(r.ok());
  // No minutes were sent, yet the view still holds a value of 30.
  EXPECT_EQ(r->Get("result").Get("idleLock").Get("minutes"), json::Value(30));
  // No PIN has been set on this node, so the refusal is "no_pin" although the password is missing
  // as well.
  r = c->Do("vault.idleLock", args({{"enabled", true}}));
  EXPECT_EQ(codeOf(*r), "no_pin");
  EXPECT_EQ(messageOf(*r), "блокировка не изменена");
  r = c->Do("vault.pin", args({{"password", kWrongPassword}, {"pin", "1234"}}));
  EXPECT_EQ(codeOf(*r), "bad_password");
  EXPECT_EQ(messageOf(*r), "пин не задан");
  // The current password is right, but the wrong one just above started a back-off, so the answer
  // is "wait" and says nothing of the new password.
  r = c->Do("vault.password", args({{"password", kPassword}, {"newPassword", "короткий"}}));
  EXPECT_EQ(codeOf(*r), "wait");
  EXPECT_EQ(messageOf(*r), "пароль не сменён");
}

// The reply has to reach the caller before its socket closes, and the second connection shows that
// sessions other than the caller's are dropped too.
TEST_F(VaultCommandsTest, WipeAnswersThenClosesEverySocket) {
  serveInitialised();
  auto a = opened(first);
  auto b = opened(first);
  ASSERT_NE(b, nullptr);
  auto r = a->Do("vault.wipe", args({{"password", kPassword}}));
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->Get("result").GetString("state"), "uninitialized");
  EXPECT_TRUE(a->WaitClosed());
  EXPECT_TRUE(b->WaitClosed());
  EXPECT_EQ(srv->State(), "uninitialized");
}

// Two connections of one client stay open throughout, so that the revocation at the end can be
// seen to close both.
TEST_F(VaultCommandsTest, AccessCommands) {
  serveInitialised();
  auto a = opened(first);
  auto b = opened(first);
  clientKey second = clientKey::New();
  auto r = a->Do("access.grant", args({{"password", kPassword}, {"key", second.text},
                                       {"name", "второй"}}));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Get("result").GetString("client"), second.id);
  // This failure starts a back-off of 5 seconds. The clock is moved on by 6 below, or the
  // revocation would be refused and no socket would close.
  r = a->Do("access.grant", args({{"password", kWrongPassword}, {"key", second.text}}));
  EXPECT_EQ(messageOf(*r), "клиент не впущен");

  // Revoking oneself closes every socket of the client before any reply.
  clock.Advance(std::chrono::seconds(6));
  // The tag is taken by hand and the frame sent without waiting, so that the missing reply and the
  // closing can be checked apart.
  const int64_t tag = a->nextTag();
  json::Value revoke = args({{"do", "access.revoke"}, {"tag", tag}, {"password", kPassword},
                             {"client", first.id}});
  a->SendSealed(revoke);
  EXPECT_FALSE(a->Reply(tag, std::chrono::seconds(2)).ok());
  EXPECT_TRUE(a->WaitClosed());
  EXPECT_TRUE(b->WaitClosed());
}

// The hook holds a ping for 300 ms while the client goes away; the server must still let the
// command run to its end.
TEST_F(VaultCommandsTest, AConnectionThatEndsMidCommandLeavesItToFinishBeforeClose) {
  // Atomic because the hook sets them while the test polls them, and declared before the server
  // starts because the hook keeps references to them.
  std::atomic<bool> started{false}, finished{false};
  serveInitialised([&](Server& s) {
    s.beforeCommand = [&](std::string_view name) {
      if (name != "ping") return;
      started = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      finished = true;
    };
  });
  {
    // The client lives in this inner scope, so leaving the scope is what ends the connection.
    auto c = opened(first);
    c->SendSealed(args({{"do", "ping"}, {"tag", 1}}));
    // The connection ends only once the command runs: before that, closing
    // would race the server's read of the frame.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!started.load() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_TRUE(started.load());
  }
  // The step under test: if it returned without waiting for the running command, the flag checked
  // next could still be false.
  stop();
  EXPECT_TRUE(finished.load());
}

}  // namespace
}  // namespace vox::rerave::testing
