/*
 * Decides whether a password or PIN try is let through, and keeps the counts that slow or stop
 * guessing across restarts. loadAccess turns the stored JSON into an accessRecord; from then on
 * the checks read the copy in memory, and a change to it is written back as a whole file. The
 * operations that take mu_ must not call one another, since the mutex is not recursive; they share
 * save, saveLogged and clock, which take no lock themselves. The password guards the PIN: once
 * wrong PINs have closed it, a right password opens it again.
 */
#include "rerave/access_store.h"

#include <algorithm>
#include <filesystem>
#include <limits>
#include <utility>

#include "base/atomic_file.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/log.h"
#include "crypto/primitives.h"

namespace vox::rerave {

namespace {

using std::chrono::nanoseconds;

constexpr int64_t kMaxNanos = std::numeric_limits<int64_t>::max();
// The latest time the stored text can carry and still be read back: a wait
// that saturated ends here, so that the node still starts after writing it.
constexpr int64_t kLatestNextAt = (kMaxNanos / 1000000000 - 1) * 1000000000;

// Operands of opposite sign cannot overflow a sum, so on overflow the sign of b alone tells which
// end was passed.
int64_t saturatingAdd(int64_t a, int64_t b) {
  int64_t out;
  if (__builtin_add_overflow(a, b, &out)) return b > 0 ? kMaxNanos : std::numeric_limits<int64_t>::min();
  return out;
}

// A difference overflows upward only when b is negative, so the test on b is the reverse of the
// one in saturatingAdd.
int64_t saturatingSub(int64_t a, int64_t b) {
  int64_t out;
  if (__builtin_sub_overflow(a, b, &out)) return b < 0 ? kMaxNanos : std::numeric_limits<int64_t>::min();
  return out;
}

refusal refuse(std::string code, nanoseconds wait = nanoseconds(0)) {
  return refusal{std::move(code), wait};
}

// Members are written in the order of the Set calls, and those at their default are left out. Only
// 0 drops idleMinutes: a negative value is kept as it was given.
Result<std::string> encodeRecord(const accessRecord& r) {
  json::Value v = json::Value::MakeObject();
  if (r.PasswordMisses != 0) v.Set("passwordMisses", r.PasswordMisses);
  if (r.PasswordNextAt) v.Set("passwordNextAt", FormatRFC3339Nano(*r.PasswordNextAt));
  if (r.PinMisses != 0) v.Set("pinMisses", r.PinMisses);
  if (!r.Pin.empty()) v.Set("pin", r.Pin);
  if (r.IdleEnabled) v.Set("idleEnabled", true);
  if (r.IdleMinutes != 0) v.Set("idleMinutes", r.IdleMinutes);
  return json::MarshalIndent(v);
}

// Absent members keep the defaults of accessRecord, and a JSON null counts as an empty record.
Result<accessRecord> decodeRecord(std::string_view text) {
  VOX_ASSIGN_OR_RETURN(json::Value root, json::Parse(text));
  accessRecord r;
  if (root.IsNull()) return r;
  if (!root.IsObject()) return Error::New("json: the access record is not an object");
  json::RecordReader rd(root);
  std::string next_at;
  rd.Int64("passwordMisses", &r.PasswordMisses)
      .String("passwordNextAt", &next_at)
      .Int64("pinMisses", &r.PinMisses)
      .String("pin", &r.Pin)
      .Bool("idleEnabled", &r.IdleEnabled)
      .Int64("idleMinutes", &r.IdleMinutes);
  // One test covers the whole chain of reads, before next_at is used.
  VOX_RETURN_IF_ERROR(rd.error());
  if (!next_at.empty()) {
    VOX_ASSIGN_OR_RETURN(Time t, ParseRFC3339(next_at));
    r.PasswordNextAt = t;
  }
  return r;
}

// The stored PIN record: salt and PBKDF2 hash, standard base64.
struct pinHash {
  std::string Salt;  // "salt"
  std::string Hash;  // "hash"
};

Result<pinHash> decodePinHash(std::string_view text) {
  VOX_ASSIGN_OR_RETURN(json::Value root, json::Parse(text));
  pinHash h;
  if (!root.IsObject()) return Error::New("json: the PIN record is not an object");
  json::RecordReader rd(root);
  rd.String("salt", &h.Salt).String("hash", &h.Hash);
  VOX_RETURN_IF_ERROR(rd.error());
  return h;
}

}  // namespace

// Testing before each doubling keeps the product in range. 31 misses give 5 s times 2^30, about
// 5.37e18 ns; that is above 2^62 (about 4.61e18), so a 32nd miss returns the maximum instead of
// overflowing. The same test ends the loop early for huge counts. A count of 0 or less gives 5 s.
nanoseconds passwordDelay(int64_t misses) {
  int64_t delay = nanoseconds(kFirstPasswordDelay).count();
  for (int64_t i = 1; i < misses; ++i) {
    if (delay > (int64_t{1} << 62)) return nanoseconds(kMaxNanos);
    delay *= 2;
  }
  return nanoseconds(delay);
}

Result<std::unique_ptr<accessStore>> loadAccess(const std::string& data_dir, Clock clock) {
  const std::string path = (std::filesystem::path(data_dir) / kAccessFile).string();
  std::unique_ptr<accessStore> store(new accessStore(path, std::move(clock)));
  auto content = ReadFile(path);
  if (!content.ok()) {
    // Only a missing file counts as an empty record. Any other read error stops the load, because
    // starting empty would drop the back-off and the PIN.
    if (Is(content.error(), kErrNotExist)) return store;
    return Errorf("rerave: допуск: %w", content.error());
  }
  auto record = decodeRecord(*content);
  if (!record.ok()) return Errorf("rerave: допуск не разбирается: %w", record.error());
  store->record_ = std::move(*record);
  return store;
}

Time accessStore::clock() const { return clockNow(clock_); }

Error accessStore::save() {
  auto text = encodeRecord(record_);
  if (!text.ok()) return Errorf("rerave: допуск: %w", text.error());
  // Mode 0600 keeps the counters and the sealed PIN to the file's owner.
  return WriteFileAtomic(path_, *text, 0600);
}

// For callers whose answer is already decided: the counters in memory hold even when the file
// could not be written.
void accessStore::saveLogged(std::string_view what) {
  if (Error err = save()) log::Error(what, {{"err", err}});
}

void accessStore::reset() {
  std::lock_guard lock(mu_);
  record_ = accessRecord{};
}

passwordCheck accessStore::checkPassword(const seal::File* lock_file, std::string_view password) {
  std::lock_guard lock(mu_);
  if (password.empty()) return {{}, refuse("password_required")};
  const Time now = clock();
  // Tested before the password is tried, so a try during the wait costs no derivation. At the
  // exact end of the wait a try is allowed.
  if (record_.PasswordNextAt && now < *record_.PasswordNextAt) {
    return {{}, refuse("wait", nanoseconds(saturatingSub(record_.PasswordNextAt->unix_nano,
                                                         now.unix_nano)))};
  }
  if (lock_file == nullptr) return {{}, refuse("uninitialized")};
  auto key = lock_file->Unseal(password);
  if (!key.ok()) {
    // Signed overflow is undefined, so the count stops at the maximum.
    if (record_.PasswordMisses < std::numeric_limits<int64_t>::max()) ++record_.PasswordMisses;
    const nanoseconds delay = passwordDelay(record_.PasswordMisses);
    // A saturated delay added to the present time passes the int64 range; saturatingAdd then gives
    // kMaxNanos, and the cap brings it down to a time that decodeRecord can parse. The caller is
    // still told the uncapped delay.
    record_.PasswordNextAt = Time::FromUnixNano(
        std::min(saturatingAdd(now.unix_nano, delay.count()), kLatestNextAt)).Local();
    saveLogged("rerave: счётчик пароля не записан");
    return {{}, refuse("bad_password", delay)};
  }
  record_.PasswordMisses = 0;
  record_.PasswordNextAt.reset();
  record_.PinMisses = 0;
  saveLogged("rerave: счётчик пароля не записан");
  return {std::move(*key), std::nullopt};
}

nanoseconds accessStore::retryAfter() const {
  std::lock_guard lock(mu_);
  if (!record_.PasswordNextAt) return nanoseconds(0);
  // Once the wait is over PasswordNextAt stays set until the next password try, so the difference
  // can be negative and is raised to zero.
  const int64_t left = saturatingSub(record_.PasswordNextAt->unix_nano, clock().unix_nano);
  return nanoseconds(left > 0 ? left : 0);
}

Error accessStore::setPin(const seal::Key& key, std::string_view pin) {
  std::lock_guard lock(mu_);
  if (pin.empty()) {
    record_.PinMisses = 0;
    record_.Pin.clear();
    record_.IdleEnabled = false;
    return save();
  }
  auto salt = crypto::RandomBytes(kPinSaltSize);
  if (!salt.ok()) return Errorf("rerave: соль пина: %w", salt.error());
  VOX_ASSIGN_OR_RETURN(std::string hash,
                       crypto::PBKDF2SHA256(pin, *salt, kPinIterations, kPinHashSize));
  json::Value v = json::Value::MakeObject();
  v.Set("salt", Base64StdEncode(*salt));
  v.Set("hash", Base64StdEncode(hash));
  VOX_ASSIGN_OR_RETURN(std::string text, json::Marshal(v));
  VOX_ASSIGN_OR_RETURN(std::string sealed, key.Seal(text));
  // The record changes only after the salt, hash and seal have all succeeded, so an earlier error
  // leaves the old PIN and its count as they were.
  record_.Pin = std::move(sealed);
  record_.PinMisses = 0;
  return save();
}

bool accessStore::hasPin() const {
  std::lock_guard lock(mu_);
  return !record_.Pin.empty();
}

bool accessStore::pinClosed() const {
  std::lock_guard lock(mu_);
  return record_.PinMisses >= kPinTries;
}

std::optional<refusal> accessStore::checkPin(const seal::Key& key, std::string_view pin) {
  std::lock_guard lock(mu_);
  if (record_.Pin.empty()) return refuse("no_pin");
  // A closed PIN refuses the right PIN too, without deriving anything, until checkPassword or
  // setPin clears the count.
  if (record_.PinMisses >= kPinTries) return refuse("pin_closed");
  if (key.empty()) return refuse("sealed");
  // The record is kept only sealed; one in the clear would let whoever can
  // write the file choose the PIN of a node whose key is in memory.
  if (!seal::IsSealed(record_.Pin)) return refuse("internal");
  auto text = key.Open(record_.Pin);
  if (!text.ok()) return refuse("internal");
  auto stored = decodePinHash(*text);
  if (!stored.ok()) return refuse("internal");

  bool equal = false;
  auto salt = Base64StdDecode(stored->Salt);
  auto want = Base64StdDecode(stored->Hash);
  // A salt or hash that does not decode leaves equal false and is counted as a wrong PIN, while
  // the "internal" refusals return without counting.
  if (salt.ok() && want.ok()) {
    auto got = crypto::PBKDF2SHA256(pin, *salt, kPinIterations, kPinHashSize);
    if (!got.ok()) return refuse("internal");
    equal = crypto::ConstantTimeEqual(*got, *want);
  }
  if (equal) {
    record_.PinMisses = 0;
    saveLogged("rerave: счётчик пина не записан");
    return std::nullopt;
  }
  // The count is below kPinTries here, so it cannot overflow. The try that takes it from 4 to 5 is
  // itself answered "pin_closed".
  ++record_.PinMisses;
  saveLogged("rerave: счётчик пина не записан");
  return refuse(record_.PinMisses < kPinTries ? "bad_pin" : "pin_closed");
}

idleSetting accessStore::idle() const {
  std::lock_guard lock(mu_);
  // The default is put in on reading only; the record keeps the number it was given.
  return idleSetting{record_.IdleEnabled,
                     record_.IdleMinutes > 0 ? record_.IdleMinutes : kDefaultIdleMinutes};
}

Error accessStore::setIdle(bool enabled, int64_t minutes) {
  std::lock_guard lock(mu_);
  record_.IdleEnabled = enabled;
  record_.IdleMinutes = minutes;
  return save();
}

accessRecord accessStore::TEST_record() const {
  std::lock_guard lock(mu_);
  return record_;
}

}  // namespace vox::rerave
