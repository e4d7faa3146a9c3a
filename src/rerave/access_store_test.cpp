/*
 * Exercises the password back-off, the PIN counter and the idle setting through the store's public
 * calls, and checks the exact text left in the file. The fixture gives each test its own
 * directory, a clock moved by hand and a seal key. Loading a second store from the same directory
 * and clock stands for a restart, so whatever it still knows must have come from the file. Tests
 * that need only wrong passwords use a lock with no envelopes, and those that need a right one
 * build a real lock with PasswordLock.
 */
#include "rerave/access_store.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <filesystem>

#include "base/atomic_file.h"
#include "base/json.h"
#include "base/log.h"
#include "base/test_ok.h"
#include "rerave/testing_util.h"
#include "seal/seal_testing.h"
#include "sqlitestore/testing_fixture.h"

namespace vox::rerave {
namespace VOX_FILE_LOCAL {

using namespace std::chrono_literals;
using sqlitestore::testing::TempDir;
using testing::ManualClock;
using testing::StartsWith;

constexpr std::string_view kPassword = "верный пароль";

// Sets the machine's zone for the life of the object.
class ScopedTZ {
 public:
  // The old value is copied because setenv may invalidate the pointer getenv returned. The C
  // library picks up the new zone only through tzset.
  explicit ScopedTZ(const char* tz) {
    if (const char* old = getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  // A variable that was unset is removed again, not left empty, since an empty TZ has a meaning of
  // its own.
  ~ScopedTZ() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

class AccessStoreTest : public ::testing::Test {
 protected:
  // Each call reads the file afresh. A failed load is recorded as a test failure and gives null.
  std::unique_ptr<accessStore> Load() {
    auto store = loadAccess(dir_.path(), clock_.AsClock());
    EXPECT_TRUE(store.ok()) << store.error().text();
    return store.ok() ? std::move(*store) : nullptr;
  }
  // A file that cannot be read gives the same empty text as an empty one.
  std::string FileText() { return ReadFile(dir_.File("facade.access.json")).value_or(""); }

  // A lock whose one password envelope opens with kPassword, at the lowest
  // iteration count the lock file takes.
  std::unique_ptr<seal::File> PasswordLock() {
    seal::testing::ScopedWriteIterations fast(100000);
    auto env = seal::WrapWithPassword(seal_key_, kPassword, "пароль");
    EXPECT_TRUE(env.ok());
    auto lock = seal::NewFile(seal_key_, *env);
    EXPECT_TRUE(lock.ok());
    return std::move(*lock);
  }

  TempDir dir_;
  // Stores made by Load follow this clock, so an Advance after loading is seen by them.
  ManualClock clock_;
  seal::Key seal_key_ = seal::NewKey().value();
};

// 31 misses mean 30 doublings: 5 s times 2^30 is 5368709120 s, about 5.37e18 ns and still under
// the int64 limit of about 9.22e18. One more doubling would pass it, so 32 is the first saturated
// count.
TEST(PasswordDelay, DoublesFromFiveSecondsAndSaturates) {
  EXPECT_EQ(passwordDelay(1), 5s);
  EXPECT_EQ(passwordDelay(31), 5s * (int64_t{1} << 30));
  // INT64_MAX also shows that the loop stops at saturation; counting up to it would never finish.
  for (int64_t misses : {int64_t{32}, int64_t{33}, int64_t{1000}, INT64_MAX}) {
    SCOPED_TRACE(misses);
    EXPECT_EQ(passwordDelay(misses), std::chrono::nanoseconds::max());
  }
}

// A lock with no password envelope answers every password as wrong, which
// also keeps this table free of key derivations.
TEST_F(AccessStoreTest, EachWrongPasswordDoublesTheWait) {
  auto store = Load();
  seal::File lock(seal::FileData{});
  // The expected wait runs from 5 s at the first miss to 5 s times 512, or 2560 s, at the tenth.
  for (int misses = 1; misses <= 10; ++misses) {
    SCOPED_TRACE(misses);
    passwordCheck got = store->checkPassword(&lock, "что угодно");
    ASSERT_TRUE(got.refused.has_value());
    const auto want = 5s * (1 << (misses - 1));
    EXPECT_EQ(*got.refused, (refusal{"bad_password", want}));
    EXPECT_EQ(store->TEST_record().PasswordMisses, misses);
    EXPECT_EQ(store->retryAfter(), want);
    // Moving the clock by exactly the wait lets the next round be tried; any less and it would be
    // refused with "wait" and not counted.
    clock_.Advance(want);
    EXPECT_EQ(store->retryAfter(), 0s);
  }
}

// From the 32nd miss on the wait is the largest duration; the time it ends
// must still be written, read back and waited for.
TEST_F(AccessStoreTest, ASaturatedWaitSurvivesARestart) {
  // Starting from a stored count of 40 reaches saturation with a single miss.
  VOX_ASSERT_OK(WriteFileAtomic(dir_.File("facade.access.json"), R"({"passwordMisses":40})"));
  {
    auto store = Load();
    seal::File lock(seal::FileData{});
    passwordCheck got = store->checkPassword(&lock, "нет");
    EXPECT_EQ(*got.refused, (refusal{"bad_password", std::chrono::nanoseconds::max()}));
    EXPECT_EQ(store->TEST_record().PasswordMisses, 41);
  }
  auto store = Load();
  const auto left = store->retryAfter();
  // The clock stands in 2024 and the capped end time falls in 2262, which leaves about 238 years.
  EXPECT_GT(left, 24h * 365 * 200);
  // The second store gets a real lock and the right password, so only the wait read from the file
  // can be what refuses it.
  auto lock = PasswordLock();
  passwordCheck again = store->checkPassword(lock.get(), kPassword);
  ASSERT_TRUE(again.refused.has_value());
  EXPECT_EQ(again.refused->Code, "wait");
  EXPECT_EQ(again.refused->RetryAfter, left);
}

TEST_F(AccessStoreTest, ATryInsideTheWaitIsNotCountedEvenWhenRight) {
  auto store = Load();
  auto lock = PasswordLock();
  VOX_ASSERT_OK(store->setPin(seal_key_, "1234"));
  // Leaves one PIN miss behind, so that the last check of the test can see a right password clear
  // it.
  EXPECT_EQ(store->checkPin(seal_key_, "0000"), (refusal{"bad_pin", 0s}));

  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(store->checkPassword(lock.get(), "неверный пароль").refused.has_value());
    // The first two waits, 5 s and 10 s, are run out so that the next try counts. The third, 20 s,
    // is left running.
    if (i < 2) clock_.Advance(5s * (1 << i));
  }
  EXPECT_EQ(store->TEST_record().PasswordMisses, 3);
  EXPECT_EQ(store->retryAfter(), 20s);

  // 12 s of the 20 s pass, so the right password is told to wait the remaining 8 s.
  clock_.Advance(12s);
  passwordCheck early = store->checkPassword(lock.get(), kPassword);
  ASSERT_TRUE(early.refused.has_value());
  EXPECT_EQ(*early.refused, (refusal{"wait", 8s}));
  EXPECT_TRUE(early.key.empty());
  EXPECT_EQ(store->TEST_record().PasswordMisses, 3);

  clock_.Advance(8s);
  passwordCheck right = store->checkPassword(lock.get(), kPassword);
  EXPECT_FALSE(right.refused.has_value());
  EXPECT_EQ(right.key, seal_key_);
  accessRecord r = store->TEST_record();
  EXPECT_EQ(r.PasswordMisses, 0);
  EXPECT_FALSE(r.PasswordNextAt.has_value());
  EXPECT_EQ(r.PinMisses, 0);
}

TEST_F(AccessStoreTest, RefusalsThatCountNothing) {
  auto store = Load();
  // With both the password and the lock missing, the empty password is reported first.
  EXPECT_EQ(*store->checkPassword(nullptr, "").refused, (refusal{"password_required", 0s}));
  EXPECT_EQ(*store->checkPassword(nullptr, "пароль").refused, (refusal{"uninitialized", 0s}));
  EXPECT_EQ(store->TEST_record().PasswordMisses, 0);
  // No file means that neither refusal reached a save.
  EXPECT_FALSE(std::filesystem::exists(dir_.File("facade.access.json")));
}

TEST_F(AccessStoreTest, TheWaitSurvivesARestartInLocalTime) {
  // In a POSIX zone string the sign is reversed: -3 after the name means three hours east of
  // Greenwich, written as +03:00.
  ScopedTZ tz("<+03>-3");
  {
    auto store = Load();
    seal::File lock(seal::FileData{});
    EXPECT_TRUE(store->checkPassword(&lock, "нет").refused.has_value());
  }
  // The first miss adds 5 s to the clock's start, 13:20:30.5 in this zone. Members still at their
  // default do not appear.
  EXPECT_EQ(FileText(), "{\n"
                        "  \"passwordMisses\": 1,\n"
                        "  \"passwordNextAt\": \"2024-05-01T13:20:35.5+03:00\"\n"
                        "}");
  // The two seconds pass while no store is loaded, and the new one still takes them off: 5 s less
  // 2 s leaves 3 s.
  clock_.Advance(2s);
  auto store = Load();
  EXPECT_EQ(store->retryAfter(), 3s);
  auto lock = PasswordLock();
  EXPECT_EQ(*store->checkPassword(lock.get(), kPassword).refused, (refusal{"wait", 3s}));
}

TEST_F(AccessStoreTest, FiveWrongPinsCloseThePinUntilARightPassword) {
  auto store = Load();
  auto lock = PasswordLock();
  VOX_ASSERT_OK(store->setPin(seal_key_, "2468"));
  for (int i = 1; i <= 5; ++i) {
    SCOPED_TRACE(i);
    // The third try is an empty PIN, which counts as a miss like the others. The fifth miss
    // already answers "pin_closed".
    EXPECT_EQ(store->checkPin(seal_key_, i == 3 ? "" : "1111"),
              (refusal{i < 5 ? "bad_pin" : "pin_closed", 0s}));
  }
  EXPECT_TRUE(store->pinClosed());
  // The right PIN is refused once closed, and the count stays at 5 because nothing is tried.
  EXPECT_EQ(store->checkPin(seal_key_, "2468"), (refusal{"pin_closed", 0s}));
  EXPECT_EQ(store->TEST_record().PinMisses, 5);

  EXPECT_FALSE(store->checkPassword(lock.get(), kPassword).refused.has_value());
  EXPECT_FALSE(store->pinClosed());
  // The password cleared only the count; the stored PIN itself still works.
  EXPECT_EQ(store->checkPin(seal_key_, "2468"), std::nullopt);
}

TEST_F(AccessStoreTest, PinCheckOrderBeforeThePinIsTried) {
  auto store = Load();
  // An empty key is passed as well, so "no_pin" must be tested before "sealed".
  EXPECT_EQ(store->checkPin(seal::Key(), "1234"), (refusal{"no_pin", 0s}));
  VOX_ASSERT_OK(store->setPin(seal_key_, "1234"));
  EXPECT_EQ(store->checkPin(seal::Key(), "1234"), (refusal{"sealed", 0s}));
  EXPECT_EQ(store->TEST_record().PinMisses, 0);

  // A record the key cannot read refuses every PIN and counts nothing.
  EXPECT_EQ(store->checkPin(seal::NewKey().value(), "1234"), (refusal{"internal", 0s}));
  EXPECT_EQ(store->TEST_record().PinMisses, 0);
}

TEST_F(AccessStoreTest, PinRecordsThatCannotBeTrusted) {
  // A fixed salt lets the hash be computed here with the same iterations and length that checkPin
  // uses. The PIN tried is "1234" in each case, so the outcome depends only on the stored record.
  const std::string salt = Base64StdEncode(std::string(16, 's'));
  const std::string hash =
      Base64StdEncode(crypto::PBKDF2SHA256("1234", std::string(16, 's'), 100000, 32).value());
  struct Case {
    const char* name;
    std::string pin;  // the "pin" member as stored
    std::optional<refusal> want;
  };
  const std::string good = R"({"salt":")" + salt + R"(","hash":")" + hash + R"("})";
  const Case cases[] = {
      {"sealed and right", seal_key_.Seal(good).value(), std::nullopt},
      // Kept in the clear, a record would let whoever writes the file pick
      // the PIN.
      {"in the clear", good, refusal{"internal", 0s}},
      {"not JSON", seal_key_.Seal("{").value(), refusal{"internal", 0s}},
      {"salt not base64", seal_key_.Seal(R"({"salt":"*","hash":")" + hash + R"("})").value(),
       refusal{"bad_pin", 0s}},
      {"hash not base64", seal_key_.Seal(R"({"salt":")" + salt + R"(","hash":"*"})").value(),
       refusal{"bad_pin", 0s}},
  };
  // The file is rewritten with nothing but the PIN, so each case starts with no misses.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json::Value v = json::Value::MakeObject();
    v.Set("pin", c.pin);
    VOX_ASSERT_OK(WriteFileAtomic(dir_.File("facade.access.json"), json::Marshal(v).value()));
    auto store = Load();
    EXPECT_EQ(store->checkPin(seal_key_, "1234"), c.want);
  }
}

TEST_F(AccessStoreTest, RemovingThePinTurnsTheIdleLockOffAndKeepsItsMinutes) {
  auto store = Load();
  VOX_ASSERT_OK(store->setPin(seal_key_, "1234"));
  VOX_ASSERT_OK(store->setIdle(true, 10));
  // Adds a PIN miss, so the exact file text further down also proves that removing the PIN clears
  // the count.
  EXPECT_EQ(store->checkPin(seal_key_, "4321"), (refusal{"bad_pin", 0s}));
  EXPECT_NE(FileText().find("\"pin\": \"sealed:1:"), std::string::npos);
  EXPECT_EQ(FileText().find("1234"), std::string::npos);

  VOX_ASSERT_OK(store->setPin(seal_key_, ""));
  EXPECT_EQ(FileText(), "{\n  \"idleMinutes\": 10\n}");
  EXPECT_FALSE(store->hasPin());
  idleSetting idle = store->idle();
  EXPECT_FALSE(idle.enabled);
  EXPECT_EQ(idle.minutes, 10);
}

TEST_F(AccessStoreTest, IdleMinutesOfZeroOrLessReadAsThirty) {
  for (int64_t minutes : {int64_t{0}, int64_t{-5}}) {
    auto store = Load();
    VOX_ASSERT_OK(store->setIdle(true, minutes));
    EXPECT_EQ(store->idle().minutes, 30);
    // A second store shows that the default also applies to a value read back from the file.
    EXPECT_EQ(Load()->idle().minutes, 30);
  }
  // The loop ends with -5, so that is the value left in the file.
  EXPECT_EQ(Load()->TEST_record().IdleMinutes, -5);  // stored as given
}

TEST_F(AccessStoreTest, AStoredRecordIsWrittenBackUnchanged) {
  const std::string text = "{\n"
                           "  \"passwordMisses\": 2,\n"
                           "  \"passwordNextAt\": \"2030-01-02T03:04:05.123456789-07:00\",\n"
                           "  \"pinMisses\": 1,\n"
                           "  \"pin\": \"sealed:1:AAAA\",\n"
                           "  \"idleEnabled\": true,\n"
                           "  \"idleMinutes\": 15\n"
                           "}";
  // The offset of -07:00 and all nine decimals must come through a load and a save unchanged. The
  // PIN text is not opened on loading, so any string will do here.
  VOX_ASSERT_OK(WriteFileAtomic(dir_.File("facade.access.json"), text));
  auto store = Load();
  // Sets the values the record already holds, only to force a write.
  VOX_ASSERT_OK(store->setIdle(true, 15));
  EXPECT_EQ(FileText(), text);

  store->reset();
  EXPECT_FALSE(store->hasPin());
  EXPECT_EQ(store->retryAfter(), 0s);
  EXPECT_EQ(FileText(), text);  // reset writes nothing
}

TEST_F(AccessStoreTest, ACorruptFileStopsLoading) {
  // In turn: no JSON at all, JSON that is not an object, a number given as a string, and a time
  // that does not parse.
  for (const char* text : {"", "[]", R"({"passwordMisses":"3"})", R"({"passwordNextAt":"soon"})"}) {
    SCOPED_TRACE(text);
    VOX_ASSERT_OK(WriteFileAtomic(dir_.File("facade.access.json"), text));
    auto store = loadAccess(dir_.path());
    ASSERT_FALSE(store.ok());
    EXPECT_TRUE(StartsWith(store.error().text(), "rerave: допуск не разбирается: "))
        << store.error().text();
  }
}

TEST_F(AccessStoreTest, AFailedWriteIsLoggedAndTheAnswerStands) {
  auto store = Load();
  // A directory in the file's place makes the write fail. It is created after Load, which has to
  // find no file there.
  std::filesystem::create_directory(dir_.File("facade.access.json"));
  log::CaptureSink sink;
  seal::File lock(seal::FileData{});
  passwordCheck got = store->checkPassword(&lock, "секретный пароль");
  EXPECT_EQ(*got.refused, (refusal{"bad_password", 5s}));
  // The miss is counted in memory although it could not be stored.
  EXPECT_EQ(store->TEST_record().PasswordMisses, 1);
  ASSERT_EQ(sink.Records().size(), 1u);
  EXPECT_TRUE(StartsWith(sink.Records()[0], "ERROR rerave: счётчик пароля не записан err="));
  // The password that was tried must not reach the log.
  EXPECT_EQ(sink.Records()[0].find("секретный"), std::string::npos);
}

}  // namespace
}  // namespace vox::rerave
