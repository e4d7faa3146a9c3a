/*
 * Builds and reads a password-protected account file: base64 text over a JSON document with the
 * avatar, the key derivation settings and up to three optional sealed parts. TEST_BuildWith seals
 * both private keys under one derived key, while sealJSON gives each optional part its own salt
 * and key. Unpack decodes and checks the file without a password; the Open methods then derive a
 * key for each count from iterationCandidates until Decrypt succeeds. A sealed record is the
 * base64 of the nonce followed by the AES-GCM output, and seal and Decrypt must agree on that
 * layout.
 */
#include "accountfile/accountfile.h"

#include <chrono>

#include "accountfile/records.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "base/utf8.h"
#include "crypto/primitives.h"
#include "protocol/envelope.h"

namespace vox::accountfile {

namespace {

int64_t systemNowMS() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Build's sources, filled once.
struct sources {
  std::function<Result<std::string>(size_t)> random;
  std::function<int64_t()> nowMS;
  int64_t iterations;

  // An unset function falls back to the real random source or clock; the iteration count is taken
  // as given.
  explicit sources(const buildSeams& s)
      : random(s.random ? s.random : crypto::RandomBytes),
        nowMS(s.nowMS ? s.nowMS : systemNowMS),
        iterations(s.iterations) {}

  // The salts and nonces of a build are all drawn here, so a test's random seam controls every one
  // of them.
  Result<std::string> draw(size_t n) const {
    auto b = random(n);
    if (!b.ok()) return Errorf("accountfile: случайные байты: %w", b.error());
    return b;
  }
};

Result<std::string> seal(const sources& src, std::string_view key, std::string_view plain) {
  // GCM must not see the same nonce twice under one key, and the two private keys share a key, so
  // each call draws a new one.
  VOX_ASSIGN_OR_RETURN(std::string nonce, src.draw(crypto::kGCMNonceSize));
  VOX_ASSIGN_OR_RETURN(std::string sealed, crypto::SealAESGCM(key, nonce, plain));
  // The nonce goes in front in the clear, since Decrypt needs it to open the rest.
  return Base64StdEncode(nonce + sealed);
}

// One part under a salt of its own.
Result<Blob> sealJSON(const sources& src, std::string_view password, const json::Value& doc) {
  VOX_ASSIGN_OR_RETURN(std::string text, json::Marshal(doc));
  VOX_ASSIGN_OR_RETURN(std::string salt, src.draw(kSaltSize));
  // A new salt gives a new key, so each part costs a full derivation both here and on opening.
  VOX_ASSIGN_OR_RETURN(std::string key, DeriveKey(password, salt, src.iterations));
  VOX_ASSIGN_OR_RETURN(std::string record, seal(src, key, text));
  return Blob{std::move(record), Base64StdEncode(salt)};
}

// The first plaintext that a candidate count opens.
Result<std::string> openBlob(const File& f, const Blob& b, std::string_view password,
                             std::string_view label) {
  auto salt = Base64StdDecode(b.Salt);
  if (!salt.ok()) return Errorf("accountfile: соль (%s) не разбирается: %w", label, salt.error());
  VOX_ASSIGN_OR_RETURN(std::vector<int64_t> counts, iterationCandidates(f));
  Error last;
  for (int64_t n : counts) {
    // A failed derivation ends the search at once, while a failed decryption moves on to the next
    // count.
    VOX_ASSIGN_OR_RETURN(std::string key, DeriveKey(password, *salt, n));
    auto plain = Decrypt(b.Entries, key);
    if (plain.ok()) return plain;
    last = plain.error();
  }
  // The candidate list has at least one count, so last holds a real error here.
  return Errorf("accountfile: %s не открылись этим паролем: %w", label, last);
}

// Civil date of a day count since 1970-01-01 (proleptic Gregorian).
void civilFromDays(int64_t z, int64_t* y, unsigned* m, unsigned* d) {
  // Shifts day 0 to 1 March of year 0. With years starting in March the leap day falls at the end
  // of a year, which keeps the month formula regular.
  z += 719468;
  // Rounds down for negative days too: -1 gives era -1 where plain division would give 0. An era
  // is 400 years, or 146097 days.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Year within the era, 0 to 399, with the leap days taken out before dividing. Day 19844 becomes
  // 739312 after the shift: era 5, doe 8827, yoe 24.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Month counted from March as 0. In the same example doy is 61, so mp is 2 and the date comes
  // out as 1 May 2024. January and February get the next calendar year.
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = static_cast<int64_t>(yoe) + era * 400 + (*m <= 2 ? 1 : 0);
}

}  // namespace

std::string ISOMs(int64_t unixMillis) {
  // Zero and negative times mean no time. This also keeps the divisions below free of negative
  // remainders.
  if (unixMillis <= 0) return "";
  const int64_t days = unixMillis / 86400000;
  // Milliseconds into the day: 1714555800250 leaves 34200250, which prints as 09:30:00.250.
  const int64_t rest = unixMillis % 86400000;
  int64_t y = 0;
  unsigned m = 0, d = 0;
  civilFromDays(days, &y, &m, &d);
  return Sprintf("%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", y, m, d, rest / 3600000,
                 rest / 60000 % 60, rest / 1000 % 60, rest % 1000);
}

int64_t ParseISOMs(std::string_view text) {
  if (text.empty()) return 0;
  auto t = ReadRFC3339(text);
  // Text that does not parse gives 0 just like empty text, so a caller cannot tell the two apart.
  if (!t.ok()) return 0;
  // Anything finer than a millisecond is cut off, not rounded.
  return t->unix_sec * 1000 + t->nano / 1000000;
}

Result<std::string> DeriveKey(std::string_view password, std::string_view salt,
                              int64_t iterations) {
  // Checked before the cast below, which would turn a negative count into a huge one.
  if (iterations <= 0 || iterations > kMaxIterations) {
    return Errorf("accountfile: число итераций %d вне допустимого (%d..%d)", iterations,
                  kMinIterations, kMaxIterations);
  }
  return crypto::PBKDF2SHA256(password, salt, static_cast<uint32_t>(iterations), kKeySize);
}

Result<std::string> Decrypt(std::string_view record, std::string_view key) {
  auto raw = Base64StdDecode(TrimSpace(record));
  if (!raw.ok()) return Errorf("accountfile: запись не разбирается как base64: %w", raw.error());
  // A record of exactly the nonce size is refused too, as it has nothing to open.
  if (raw->size() <= crypto::kGCMNonceSize) {
    return Error::New("accountfile: запись короче собственного IV");
  }
  // A key length AES does not take is reported as a cipher error here, so it does not look like a
  // wrong password.
  if (key.size() != 16 && key.size() != 24 && key.size() != kKeySize) {
    return Errorf("accountfile: шифр: %w",
                  Errorf("crypto/aes: invalid key size %d", key.size()));
  }
  const std::string_view all(*raw);
  // GCM authenticates the data, so a wrong key gives an error and not garbage. Trying several
  // iteration counts depends on this.
  auto plain = crypto::OpenAESGCM(key, all.substr(0, crypto::kGCMNonceSize),
                                  all.substr(crypto::kGCMNonceSize));
  if (!plain.ok()) {
    return Errorf("accountfile: запись не открылась этим паролем: %w", plain.error());
  }
  return plain;
}

Result<std::vector<int64_t>> iterationCandidates(const File& f) {
  // A file that does not name its settings may use either count; the first is tried first, and a
  // wrong password costs two derivations.
  if (!f.Kdf) return std::vector<int64_t>{kIterations, kLegacyIterations};
  if (f.Kdf->Hash != kHash) {
    return Errorf("accountfile: хеш вывода ключа %q, читается только %q", f.Kdf->Hash, kHash);
  }
  // The count comes from the file, so it is bounded before any derivation: a huge value would tie
  // up the caller.
  if (f.Kdf->Iterations < kMinIterations || f.Kdf->Iterations > kMaxIterations) {
    return Errorf("accountfile: число итераций %d вне допустимого (%d..%d)", f.Kdf->Iterations,
                  kMinIterations, kMaxIterations);
  }
  return std::vector<int64_t>{f.Kdf->Iterations};
}

Result<std::string> Build(std::string_view password, const Parts& parts) {
  return TEST_BuildWith(password, parts, buildSeams{});
}

Result<std::string> TEST_BuildWith(std::string_view password, const Parts& parts,
                                   const buildSeams& seams) {
  // 1.
  if (password.empty()) return Error::New("accountfile: копия без пароля не делается");
  if (parts.DID.empty()) return Error::New("accountfile: в копии нет личности");
  const sources src(seams);
  // 2–3: one salt for both private keys.
  VOX_ASSIGN_OR_RETURN(std::string salt, src.draw(kSaltSize));
  // Derived once for both private keys, which is why the avatar has a single salt.
  VOX_ASSIGN_OR_RETURN(std::string key, DeriveKey(password, salt, src.iterations));
  auto cold = seal(src, key, parts.ColdPrivate);
  if (!cold.ok()) return Errorf("accountfile: холодный ключ: %w", cold.error());
  auto hot = seal(src, key, parts.HotPrivate);
  if (!hot.ok()) return Errorf("accountfile: горячий ключ: %w", hot.error());
  // 4–5.
  const std::string now = ISOMs(src.nowMS());
  File f;
  f.V = kVersion;
  f.ExportedAt = now;
  Avatar a;
  a.DID = parts.DID;
  a.Name = parts.Name;
  a.Language = parts.Language;
  a.Description = parts.Description;
  a.Image = parts.Image;
  a.IsDefault = true;
  a.ColdKey = Key{parts.ColdPublic, *cold, ""};
  a.HotKey = Key{parts.HotPublic, *hot, ""};
  a.Salt = Base64StdEncode(salt);
  // Without a creation time the avatar takes the export time.
  a.OriginalCreatedAt = parts.CreatedAt.empty() ? now : parts.CreatedAt;
  f.Avatars.push_back(std::move(a));
  // Writing the count down lets a reader try this one alone.
  f.Kdf = KDF{src.iterations, std::string(kHash)};
  // 6.
  if (!parts.Chats.empty()) {
    // Reached only when there are chats; otherwise the field stays unset and OpenChatKeys answers
    // with an empty list.
    auto b = sealJSON(src, password, chatKeysJSON(parts.Chats));
    if (!b.ok()) return Errorf("accountfile: ключи чатов: %w", b.error());
    f.ChatKeys = std::move(*b);
  }
  if (!parts.Pools.empty()) {
    auto b = sealJSON(src, password, poolsJSON(parts.Pools));
    if (!b.ok()) return Errorf("accountfile: пулы: %w", b.error());
    f.Pools = std::move(*b);
  }
  if (parts.Vault) {
    auto b = sealJSON(src, password, vaultPoolJSON(*parts.Vault));
    if (!b.ok()) return Errorf("accountfile: ключи vault-пула: %w", b.error());
    f.VaultPool = std::move(*b);
  }
  // 7.
  auto text = json::Marshal(fileJSON(f));
  if (!text.ok()) return Errorf("accountfile: сборка JSON: %w", text.error());
  return Base64StdEncode(*text);
}

Result<File> Unpack(std::string_view bytes) {
  const std::string_view text = TrimSpace(bytes);
  if (text.empty()) return Error::New("accountfile: файл копии пуст");
  std::string doc;
  // A brace is not a base64 character, so the first character tells bare JSON from the encoded
  // form.
  if (text.front() == '{') {
    doc = std::string(text);
  } else {
    auto raw = Base64StdDecode(text);
    if (!raw.ok()) {
      return Errorf("accountfile: файл копии не разбирается как base64: %w", raw.error());
    }
    doc = std::move(*raw);
  }
  auto parsed = json::Parse(doc);
  // Syntax errors and a document of the wrong shape are merged into one result, so both get the
  // same wrapping below.
  Result<File> f = parsed.ok() ? readFile(*parsed) : Result<File>(parsed.error());
  if (!f.ok()) return Errorf("accountfile: файл копии не разбирается как JSON: %w", f.error());
  if (f->V != kVersion) {
    return Errorf("accountfile: версия файла %d, читается только %d", f->V, kVersion);
  }
  // A file that passes has at least one avatar, so index 0 is valid for OpenAvatar.
  if (f->Avatars.empty()) return Error::New("accountfile: в файле нет ни одной учётки");
  return f;
}

Result<OpenedAvatar> File::OpenAvatar(size_t index, std::string_view password) const {
  if (index >= Avatars.size()) return Errorf("accountfile: учётки %d в файле нет", index);
  const Avatar& a = Avatars[index];
  auto salt = Base64StdDecode(a.Salt);
  if (!salt.ok()) return Errorf("accountfile: соль учётки не разбирается: %w", salt.error());
  VOX_ASSIGN_OR_RETURN(std::vector<int64_t> counts, iterationCandidates(*this));
  Error last;
  for (int64_t n : counts) {
    VOX_ASSIGN_OR_RETURN(std::string key, DeriveKey(password, *salt, n));
    // Both private keys must open under the same count; if either fails, the next count is tried
    // and no half-opened avatar is returned.
    auto cold = Decrypt(a.ColdKey.EncryptedPrivateKey, key);
    if (!cold.ok()) {
      last = cold.error();
      continue;
    }
    auto hot = Decrypt(a.HotKey.EncryptedPrivateKey, key);
    if (!hot.ok()) {
      last = hot.error();
      continue;
    }
    OpenedAvatar o;
    o.DID = a.DID;
    o.Name = a.Name;
    // A tag that fails the check is dropped and Language stays at its default; the avatar still
    // opens.
    if (protocol::IsLanguageTag(a.Language)) o.Language = a.Language;
    o.Image = a.Image;
    o.ColdPublicSPKI = a.ColdKey.PublicKey;
    o.ColdPrivatePK8 = std::move(*cold);
    o.HotPublicSPKI = a.HotKey.PublicKey;
    o.HotPrivatePK8 = std::move(*hot);
    return o;
  }
  return Errorf("accountfile: ключи учётки не открылись этим паролем: %w", last);
}

Result<std::vector<ChatKey>> File::OpenChatKeys(std::string_view password) const {
  // With no such part the password is not checked, so an empty list does not prove it right.
  if (!ChatKeys) return std::vector<ChatKey>();
  VOX_ASSIGN_OR_RETURN(std::string plain, openBlob(*this, *ChatKeys, password, "ключи чатов"));
  auto v = json::Parse(plain);
  auto chats = v.ok() ? readChatKeys(*v) : Result<std::vector<ChatKey>>(v.error());
  if (!chats.ok()) return Errorf("accountfile: ключи чатов не разбираются: %w", chats.error());
  return chats;
}

Result<std::vector<Pool>> File::OpenPools(std::string_view password) const {
  if (!Pools) return std::vector<Pool>();
  VOX_ASSIGN_OR_RETURN(std::string plain, openBlob(*this, *Pools, password, "пулы"));
  auto v = json::Parse(plain);
  // Passes a parse error on in the type readPools returns, so one check covers both steps.
  auto pools = v.ok() ? readPools(*v) : Result<std::vector<Pool>>(v.error());
  if (!pools.ok()) return Errorf("accountfile: пулы не разбираются: %w", pools.error());
  return pools;
}

Result<std::optional<VaultPoolKeys>> File::OpenVaultPool(std::string_view password) const {
  // An empty optional means the file has no such part; a wrong password or unreadable content is
  // an error instead.
  if (!VaultPool) return std::optional<VaultPoolKeys>();
  VOX_ASSIGN_OR_RETURN(std::string plain,
                       openBlob(*this, *VaultPool, password, "ключи vault-пула"));
  auto v = json::Parse(plain);
  auto keys = v.ok() ? readVaultPool(*v) : Result<VaultPoolKeys>(v.error());
  if (!keys.ok()) return Errorf("accountfile: ключи vault-пула не разбираются: %w", keys.error());
  return std::optional<VaultPoolKeys>(std::move(*keys));
}

}  // namespace vox::accountfile
