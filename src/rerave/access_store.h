// The facade's guard over the lock password and the PIN, kept in
// "facade.access.json": the back-off after wrong passwords, the PIN (hashed,
// then sealed under the seal key) with its count of wrong tries, and the
// idle-lock setting.
//
// One lock is held for the whole of every operation, the password and PIN
// derivations and the file write included, so checks from all connections
// run one at a time and a burst of guesses cannot slip past the counters.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/timefmt.h"
#include "rerave/clock.h"
#include "seal/lockfile.h"
#include "seal/seal_key.h"

namespace vox::rerave {

inline constexpr std::string_view kAccessFile = "facade.access.json";
inline constexpr std::chrono::seconds kFirstPasswordDelay{5};
inline constexpr int64_t kPinTries = 5;
inline constexpr uint32_t kPinIterations = 100000;
inline constexpr size_t kPinSaltSize = 16;
inline constexpr size_t kPinHashSize = 32;
inline constexpr int64_t kDefaultIdleMinutes = 30;

// A refusal of the lock or access layer: a code for programs to test and,
// when positive, how long to wait before the next try.
struct refusal {
  std::string Code;
  std::chrono::nanoseconds RetryAfter{0};

  friend bool operator==(const refusal&, const refusal&) = default;
};

// The whole content of "facade.access.json".
struct accessRecord {
  int64_t PasswordMisses = 0;           // "passwordMisses", left out when 0
  std::optional<Time> PasswordNextAt;   // "passwordNextAt", local time with offset
  int64_t PinMisses = 0;                // "pinMisses", left out when 0
  std::string Pin;                      // "pin": the sealed pinHash, left out when empty
  bool IdleEnabled = false;             // "idleEnabled", left out when false
  int64_t IdleMinutes = 0;              // "idleMinutes", left out when 0
};

// What a password check gives: the seal key it opened, or a refusal.
struct passwordCheck {
  seal::Key key;
  std::optional<refusal> refused;
};

struct idleSetting {
  bool enabled = false;
  int64_t minutes = kDefaultIdleMinutes;
};

// The delay after the given number of consecutive wrong passwords: 5 s
// doubled for each miss after the first, saturating at the largest duration
// from the 32nd miss on.
std::chrono::nanoseconds passwordDelay(int64_t misses);

class accessStore {
 public:
  accessStore(const accessStore&) = delete;
  accessStore& operator=(const accessStore&) = delete;

  // Zeroes the record in memory; nothing is written.
  void reset();
  // The injected clock when there is one, else the system clock.
  Time clock() const;

  // Tries the password on the lock file's password envelopes. Refusals:
  // "password_required" (empty), "wait" while a back-off lasts (nothing is
  // tried or counted, a right password included), "uninitialized" (no lock),
  // "bad_password" with the new delay. A right password clears both
  // password counters and the PIN misses. A failed write is logged and
  // never turns the answer around.
  passwordCheck checkPassword(const seal::File* lock, std::string_view password);
  // The time left until a password may be tried again, else zero.
  std::chrono::nanoseconds retryAfter() const;

  // A non-empty PIN is hashed, sealed under the key and stored with its
  // misses cleared; an empty one removes the PIN and turns the idle lock off
  // (its minutes stay). Errors: "rerave: соль пина: %w", others unchanged.
  Error setPin(const seal::Key& key, std::string_view pin);
  bool hasPin() const;
  bool pinClosed() const;
  // Refusals, in the order they are tested: "no_pin", "pin_closed",
  // "sealed" (empty key), "internal" (a PIN record the key cannot read),
  // "bad_pin" or, at the fifth miss, "pin_closed".
  std::optional<refusal> checkPin(const seal::Key& key, std::string_view pin);

  // Minutes of 0 or less read as 30.
  idleSetting idle() const;
  // Stores both values as given.
  Error setIdle(bool enabled, int64_t minutes);

  // A copy of the record, for tests.
  accessRecord TEST_record() const;

 private:
  friend Result<std::unique_ptr<accessStore>> loadAccess(const std::string& data_dir,
                                                         Clock clock);
  accessStore(std::string path, Clock clock) : path_(std::move(path)), clock_(std::move(clock)) {}

  Error save();  // mu_ held
  void saveLogged(std::string_view what);  // mu_ held

  const std::string path_;
  const Clock clock_;

  mutable std::mutex mu_;  // guards record_; held across derivations and writes
  accessRecord record_;
};

// Reads "facade.access.json" of the data directory; no file gives an empty
// record. Errors: "rerave: допуск: %w" (read), "rerave: допуск не
// разбирается: %w".
Result<std::unique_ptr<accessStore>> loadAccess(const std::string& data_dir, Clock clock = {});

}  // namespace vox::rerave
