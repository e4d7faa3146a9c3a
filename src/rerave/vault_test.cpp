/*
 * Takes a server through its states by password, PIN and idle lock: first initialisation, locking
 * and unlocking, refusals that must change nothing, and a password change that must keep the seal
 * key. Tests work on the fixture's directory and move its clock by hand, so minutes of idling take
 * no real time. Results are read from State(), the access record, the lock on disk and fake
 * connections that note what was pushed to them. Some tests reach past the server into access() to
 * set up a state that the server's own methods would refuse.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "base/atomic_file.h"
#include "rerave/server.h"
#include "rerave/surface.h"
#include "rerave/testing_server.h"
#include "wakebook/loops.h"
#include "wakebook/wakebook.h"

namespace vox::rerave {
namespace VOX_FILE_LOCAL {

using namespace std::chrono_literals;
using testing::fakeConn;
using testing::kPassword;
using testing::kWrongPassword;
using testing::NewClientKeyText;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

using VaultTest = testing::ServerTest;

std::optional<refusal> code(std::string c) { return refusal{std::move(c), {}}; }

TEST_F(VaultTest, InitRules) {
  auto s = newServer();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Init("", "", NewClientKeyText(), "").error().text(),
            "пароль блокировки обязателен");
  // Six Cyrillic letters and a hyphen make 7 characters but 13 bytes, so a length rule that
  // counted bytes would let this through.
  EXPECT_TRUE(Is(s->Init("семь-зн", "", NewClientKeyText(), "").error(), errWeakPassword));
  // A client key that is not one fails at registration: everything is undone.
  EXPECT_FALSE(s->Init(kPassword, "", "не ключ", "").ok());
  EXPECT_EQ(s->State(), "uninitialized");
  EXPECT_FALSE(std::filesystem::exists(dir.file("seal.json")));

  VOX_ASSERT_OK(s->Init("восемьбу", "", NewClientKeyText(), ""));  // 8 letters, 16 bytes
  EXPECT_EQ(s->State(), "unsealed");
  EXPECT_TRUE(Is(s->Init(kPassword, "", NewClientKeyText(), "").error(), errAlreadyInitialised));
  auto onDisk = seal::Load(dir.file("seal.json"));
  VOX_ASSERT_OK(onDisk);
  EXPECT_EQ((*onDisk)->Kinds(), std::vector<std::string>{"password"});
  EXPECT_TRUE((*onDisk)->ClientsSealed(s->key()));
  // One client in all: neither the attempt with a bad key nor the refused second Init left a
  // registration behind.
  EXPECT_EQ(s->clients().count(), 1u);
}

TEST_F(VaultTest, RacingInitsHaveOneWinner) {
  auto s = newServer();
  ASSERT_TRUE(s);
  // Both start as errors, so a thread that stored nothing would count as a loser with the wrong
  // error. They are read only after both joins.
  Result<rerave::Client> a = Error::New("не запущено"), b = Error::New("не запущено");
  std::thread t1([&] { a = s->Init(kPassword, "a", NewClientKeyText(), ""); });
  std::thread t2([&] { b = s->Init(kPassword, "b", NewClientKeyText(), ""); });
  t1.join();
  t2.join();
  ASSERT_NE(a.ok(), b.ok());
  EXPECT_TRUE(Is((a.ok() ? b : a).error(), errAlreadyInitialised));
  EXPECT_EQ(s->clients().count(), 1u);
  EXPECT_EQ(s->State(), "unsealed");
}

TEST_F(VaultTest, PinFormIsCheckedBeforeThePassword) {
  auto s = initialised();
  ASSERT_TRUE(s);
  // A letter, too few digits, too many digits, and two strings with digits outside ASCII: an
  // Arabic-Indic three and full-width forms. A test for Unicode digits would accept the last two.
  for (std::string_view pin : {"12a4", "123", "12345", "12\u0663" "4", "１２３４"}) {
    SCOPED_TRACE(pin);
    EXPECT_EQ(s->SetPin(kWrongPassword, pin), code("bad_request"));
  }
  // Five calls with a wrong password and not one miss counted: a malformed PIN is refused before
  // the password is looked at.
  EXPECT_EQ(s->access().TEST_record().PasswordMisses, 0);

  ASSERT_EQ(s->SetPin(kPassword, "0042"), std::nullopt);
  VOX_ASSERT_OK(s->access().setIdle(true, 10));
  // An empty PIN with the right password removes the PIN and the idle lock.
  ASSERT_EQ(s->SetPin(kPassword, ""), std::nullopt);
  EXPECT_FALSE(s->access().hasPin());
  EXPECT_FALSE(s->access().idle().enabled);
}

TEST_F(VaultTest, IdleLockPasswordRule) {
  auto s = initialised();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->SetIdleLock(true, 5, ""), code("no_pin"));
  ASSERT_EQ(s->SetPin(kPassword, "1234"), std::nullopt);
  // The cur fields are the setting before the call, on and min the request, and storedMin the
  // minutes kept afterwards. In a refused row storedMin equals curMin, since a refusal must not
  // change the setting.
  struct row {
    const char* name;
    bool curOn;
    int64_t curMin;
    bool on;
    int64_t min;
    std::string_view password;
    std::optional<refusal> want;
    int64_t storedMin;
  };
  const row rows[] = {
      {"lengthen", true, 5, true, 10, "", code("password_required"), 5},
      {"lengthen with password", true, 5, true, 10, kPassword, std::nullopt, 10},
      {"shorten", true, 10, true, 5, "", std::nullopt, 5},
      {"repeat", true, 10, true, 10, "", std::nullopt, 10},
      {"on from off", false, 10, true, 60, "", std::nullopt, 60},
      // No minutes count as 30: keeping a 10-minute lock on lengthens it.
      {"keep on without minutes", true, 10, true, 0, "", code("password_required"), 10},
      {"turn off", true, 10, false, 5, "", code("password_required"), 10},
      {"turn off with password", true, 10, false, 0, kPassword, std::nullopt, 30},
      // A password that is given is always tested.
      {"shorten with a wrong password", true, 10, true, 5, kWrongPassword,
       refusal{"bad_password", 5s}, 10},
  };
  // The rows share one server. The wrong password stands last because its refusal starts a
  // 5-second wait and the clock is not moved between rows.
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // Set directly on the access record, which goes round the password rule that SetIdleLock is
    // being tested for.
    VOX_ASSERT_OK(s->access().setIdle(r.curOn, r.curMin));
    EXPECT_EQ(s->SetIdleLock(r.on, r.min, r.password), r.want);
    EXPECT_EQ(s->access().TEST_record().IdleMinutes, r.storedMin);
  }
}

TEST_F(VaultTest, IdleWatcherLocksOnlyWithAPin) {
  serverOptions o = options();
  // Only the second server gets this tick; the first one just stores the PIN and the one-minute
  // limit.
  o.idleTick = 1ms;
  {
    auto s = initialised();
    ASSERT_TRUE(s);
    ASSERT_EQ(s->SetPin(kPassword, "1234"), std::nullopt);
    ASSERT_EQ(s->SetIdleLock(true, 1, ""), std::nullopt);
  }
  auto s = newServer(o);
  ASSERT_TRUE(s);
  ASSERT_EQ(s->UnsealPassword(kPassword), std::nullopt);
  s->checkIdle(clock.Now());
  clock.Advance(59s);
  // At 59 of 60 idle seconds nothing may happen yet; the next second reaches the limit exactly.
  s->checkIdle(clock.Now());
  EXPECT_EQ(s->State(), "unsealed");
  clock.Advance(1s);  // the watcher's own tick sees it
  // Polls in real time for at least two seconds before giving up, while the fixture's clock stands
  // still. The lock must come from the watcher, as the test no longer calls checkIdle itself.
  for (int i = 0; i < 2000 && s->State() != "locked"; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(s->State(), "locked");
  bool registered = false;
  for (const auto& e : wakebook::Entries()) {
    // The period is expected to be 10s although this server ticks every millisecond, so the entry
    // does not follow idleTick.
    if (e.Name == wakebook::kIdleLockLoop) registered = e.Period == 10s && e.Total > 0;
  }
  EXPECT_TRUE(registered);

  // Without a PIN the idle lock never acts; it never seals.
  ASSERT_EQ(s->Unlock("1234", ""), std::nullopt);
  // Goes through access() because SetPin with an empty PIN would turn the idle lock off too, and
  // SetIdleLock refuses to turn it on without a PIN.
  VOX_ASSERT_OK(s->access().setPin(s->key(), ""));
  VOX_ASSERT_OK(s->access().setIdle(true, 1));
  clock.Advance(10min);
  s->checkIdle(clock.Now());
  EXPECT_EQ(s->State(), "unsealed");
}

TEST_F(VaultTest, LockAndUnlock) {
  auto s = initialised();
  ASSERT_TRUE(s);
  auto conn = std::make_shared<fakeConn>("c1");
  auto closed = std::make_shared<fakeConn>("c2", /*opened=*/false);
  s->live().track(conn);
  s->live().track(closed);
  ASSERT_EQ(s->SetPin(kPassword, "1234"), std::nullopt);
  // Unlocking a node that is not locked pushes nothing.
  EXPECT_EQ(s->Unlock("1234", ""), std::nullopt);
  // The single push comes from SetPin above.
  EXPECT_THAT(conn->seen(), ElementsAre("vault"));

  ASSERT_TRUE(s->LockNow());
  EXPECT_EQ(s->Unlock("1234", ""), std::nullopt);
  EXPECT_THAT(conn->seen(), ElementsAre("vault", "vault", "all"));
  // A connection that is tracked but not opened gets none of the pushes.
  EXPECT_THAT(closed->seen(), IsEmpty());

  ASSERT_TRUE(s->LockNow());
  // Four misses answer bad_pin and the fifth closes the PIN. After that even the right PIN is
  // refused, and the password is the way back in.
  for (int i = 1; i <= 4; ++i) EXPECT_EQ(s->Unlock("0000", ""), code("bad_pin"));
  EXPECT_EQ(s->Unlock("0000", ""), code("pin_closed"));
  EXPECT_EQ(s->Unlock("1234", ""), code("pin_closed"));
  EXPECT_EQ(s->State(), "locked");
  EXPECT_EQ(s->Unlock("", kPassword), std::nullopt);
  EXPECT_EQ(s->State(), "unsealed");
}

TEST_F(VaultTest, RefusalsLeaveTheStateAlone) {
  auto s = initialised();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->SealNow(kWrongPassword), (refusal{"bad_password", 5s}));
  EXPECT_EQ(s->access().TEST_record().PasswordMisses, 1);
  EXPECT_EQ(s->State(), "unsealed");
  EXPECT_TRUE(s->Node());
  clock.Advance(5s);
  EXPECT_EQ(s->SetPassword(kPassword), code("password_required"));
  // The old password is right, so the refusal is about the new one: 7 letters, although 14 bytes.
  EXPECT_EQ(s->ChangePassword(kPassword, "коротко"), code("weak_password"));
  // Without a device envelope the raw-key route is refused, the right key
  // included.
  EXPECT_EQ(s->UnsealSealKey(s->key().bytes()), code("bad_request"));
}

TEST_F(VaultTest, ChangedPasswordKeepsTheKey) {
  auto s = initialised();
  ASSERT_TRUE(s);
  const seal::Key before = s->key();
  ASSERT_EQ(s->ChangePassword(kPassword, "новый-пароль"), std::nullopt);
  // Reopening from disk shows that the change was stored and not merely held in memory.
  s->Close();
  auto again = newServer();
  ASSERT_TRUE(again);
  // Still a single password envelope: the new one has taken the place of the old and not been
  // added beside it.
  EXPECT_EQ(again->lock()->Kinds(), std::vector<std::string>{"password"});
  EXPECT_EQ(again->UnsealPassword("новый-пароль"), std::nullopt);
  EXPECT_EQ(again->key(), before);
  EXPECT_TRUE(again->Node());
}

}  // namespace
}  // namespace vox::rerave
