/*
 * Wraps one seal key in password or client envelopes and keeps them, with a check value sealed
 * under that key, in a JSON file. WrapWithPassword and WrapForClient build envelopes; NewFile puts
 * a first one into a File, and Load rebuilds a File from disk. Unseal and UnsealForClient go the
 * other way: unwrap an envelope, then test the key against the check value before returning it.
 * The File's data is shared between threads under mu_, and changes to it reach the disk only
 * through Save.
 */
#include "seal/lockfile.h"

#include <atomic>
#include <mutex>
#include <utility>

#include "base/atomic_file.h"
#include "base/encoding.h"
#include "base/json.h"
#include "crypto/primitives.h"
#include "seal/seal_testing.h"

namespace vox::seal {

namespace {

constexpr std::string_view kHashSHA256 = "SHA-256";
// Both bounds apply when an envelope is opened, not when it is written. A write count outside them
// would give envelopes that OpenWithPassword refuses.
constexpr int64_t kMinIterations = 100000;
constexpr int64_t kMaxIterations = 10000000;
constexpr size_t kSaltSize = 16;
// Part of the key derivation on both sides: with other bytes here, client envelopes already
// written would no longer open.
constexpr std::string_view kClientInfo = "vox-seal/1 device";
// The same in every lock file: a key that opens the check value to this
// phrase is the lock's key.
constexpr std::string_view kCheckPhrase = "seal-check";

constexpr int64_t kProductionWriteIterations = 600000;
// Affects new password envelopes only, since each envelope records the count it was made with.
std::atomic<int64_t> g_write_iterations{kProductionWriteIterations};

// "a/seal.json" gives "a", "seal.json" gives ".", and "/seal.json" gives "/", where cutting at the
// slash would leave an empty path.
std::string parentDir(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Relaxed order is enough because the count stands alone and publishes no other data.
int64_t writeIterations() { return g_write_iterations.load(std::memory_order_relaxed); }

json::Value encodeEnvelope(const Envelope& e) {
  json::Value v = json::Value::MakeObject();
  v.Set("kind", e.Kind);
  if (!e.Salt.empty()) v.Set("salt", e.Salt);
  if (e.Iterations != 0) v.Set("iterations", e.Iterations);
  if (!e.Hash.empty()) v.Set("hash", e.Hash);
  v.Set("wrapped", e.Wrapped);
  if (!e.Label.empty()) v.Set("label", e.Label);
  if (!e.Client.empty()) v.Set("client", e.Client);
  if (!e.EPK.empty()) v.Set("epk", e.EPK);
  return v;
}

// Writes just the fields that FileData holds, so anything else found in a loaded file does not
// survive a Load followed by a Save.
Result<std::string> encodeFile(const FileData& d) {
  json::Array envs;
  envs.reserve(d.Envelopes.size());
  for (const Envelope& e : d.Envelopes) envs.push_back(encodeEnvelope(e));
  json::Value v = json::Value::MakeObject();
  v.Set("v", d.V);
  v.Set("envelopes", std::move(envs));
  if (!d.Check.empty()) v.Set("check", d.Check);
  return json::MarshalIndent(v);
}

std::string_view typeName(const json::Value& v) {
  switch (v.type()) {
    case json::Type::kNull: return "null";
    case json::Type::kBool: return "bool";
    case json::Type::kNumber: return "number";
    case json::Type::kString: return "string";
    case json::Type::kArray: return "array";
    case json::Type::kObject: return "object";
  }
  return "value";
}

// Checks the JSON shape and the field types only. Whether the version, the envelope list and the
// check value are usable is decided by Load.
Result<FileData> decodeFile(std::string_view text) {
  VOX_ASSIGN_OR_RETURN(json::Value root, json::Parse(text));
  if (!root.IsObject()) {
    return Errorf("json: cannot unmarshal %s into the lock file", typeName(root));
  }
  FileData d;
  // FileData starts at version 1, so without this reset a file that lacks "v" could pass for a
  // valid one; Load refuses 0.
  d.V = 0;
  json::RecordReader rd(root);
  rd.Int64("v", &d.V).String("check", &d.Check);
  VOX_RETURN_IF_ERROR(rd.error());
  const json::Value* envs = rd.Field("envelopes");
  // A missing or null list counts as an empty one here, and Load then refuses it with its own
  // message.
  if (envs == nullptr || envs->IsNull()) return d;
  if (!envs->IsArray()) {
    return Errorf("json: cannot unmarshal %s into field envelopes", typeName(*envs));
  }
  for (const json::Value& item : envs->array()) {
    Envelope e;
    // A null item is kept as an envelope with empty fields; its empty kind matches none of the
    // lookups by kind.
    if (!item.IsNull()) {
      if (!item.IsObject()) {
        return Errorf("json: cannot unmarshal %s into an envelope", typeName(item));
      }
      json::RecordReader er(item);
      er.String("kind", &e.Kind)
          .String("salt", &e.Salt)
          .Int64("iterations", &e.Iterations)
          .String("hash", &e.Hash)
          .String("wrapped", &e.Wrapped)
          .String("label", &e.Label)
          .String("client", &e.Client)
          .String("epk", &e.EPK);
      VOX_RETURN_IF_ERROR(er.error());
    }
    d.Envelopes.push_back(std::move(e));
  }
  return d;
}

}  // namespace

namespace testing {

// The exchange sets the new count and fetches the old one in a single step. Nested scopes must end
// in reverse order for the first count to come back.
ScopedWriteIterations::ScopedWriteIterations(int64_t iterations)
    : previous_(g_write_iterations.exchange(iterations)) {}

ScopedWriteIterations::~ScopedWriteIterations() { g_write_iterations.store(previous_); }

}  // namespace testing

// ---- Envelopes ----

Result<Key> Envelope::open(const Key& wrapping) const {
  VOX_ASSIGN_OR_RETURN(std::string raw, wrapping.Open(Wrapped));
  // The length is tested before the bytes become a Key, so a payload of another size ends as an
  // error here.
  if (raw.size() != kKeySize) {
    return Errorf("seal: в конверте %d байт вместо ключа печати", raw.size());
  }
  return Key(std::move(raw));
}

// Repeats the derivation from the salt and count stored in the envelope, after the cheap checks
// have passed. Success does not prove that the key belongs to the lock; File::Unseal tests that
// against the check value.
Result<Key> Envelope::OpenWithPassword(std::string_view password) const {
  if (Kind != kKindPassword) return Errorf("seal: конверт вида %q паролем не открывается", Kind);
  if (Hash != kHashSHA256) return Errorf("seal: хеш конверта %q не поддержан", Hash);
  // Must come before the cast to uint32_t below: a count of 4294967297 would narrow to 1. The
  // upper bound also limits how much work a file can demand, and both bounds themselves are
  // accepted.
  if (Iterations < kMinIterations || Iterations > kMaxIterations) {
    return Errorf("seal: число итераций конверта %d вне допустимого (%d..%d)", Iterations,
                  kMinIterations, kMaxIterations);
  }
  auto salt = Base64StdDecode(Salt);
  if (!salt.ok()) return Errorf("seal: соль конверта не разбирается: %w", salt.error());
  VOX_ASSIGN_OR_RETURN(std::string wrapping,
                       crypto::PBKDF2SHA256(password, *salt,
                                            static_cast<uint32_t>(Iterations), kKeySize));
  return open(Key(std::move(wrapping)));
}

// Draws a fresh salt on each call, so the same password gives a different wrapping key every time.
// Salt, count and hash name go into the envelope because opening has to repeat the derivation
// exactly.
Result<Envelope> WrapWithPassword(const Key& key, std::string_view password,
                                  std::string_view label) {
  if (password.empty()) return Errorf("seal: пустой пароль конверт не запирает");
  auto salt = crypto::RandomBytes(kSaltSize);
  if (!salt.ok()) return Errorf("seal: соль конверта: %w", salt.error());
  // Read once, so the count used for the derivation and the count recorded stay equal even if the
  // setting changes in between.
  const int64_t iterations = writeIterations();
  VOX_ASSIGN_OR_RETURN(std::string wrapping,
                       crypto::PBKDF2SHA256(password, *salt,
                                            static_cast<uint32_t>(iterations), kKeySize));
  VOX_ASSIGN_OR_RETURN(std::string wrapped, Key(std::move(wrapping)).Seal(key.bytes()));
  Envelope e;
  e.Kind = std::string(kKindPassword);
  e.Salt = Base64StdEncode(*salt);
  e.Iterations = iterations;
  e.Hash = std::string(kHashSHA256);
  e.Wrapped = std::move(wrapped);
  e.Label = std::string(label);
  return e;
}

Result<crypto::PublicKey> ParseDeviceKey(std::string_view device_key) {
  auto der = Base64StdDecode(device_key);
  if (!der.ok()) return Errorf("seal: ключ устройства не разбирается: %w", der.error());
  auto pub = crypto::PublicKey::FromSPKI(*der);
  if (!pub.ok()) {
    // The crypto layer parses, checks the algorithm and the curve in one
    // step; tell its answers apart by their fixed texts.
    const std::string& text = pub.error().text();
    // If neither text matches, the general message below is returned with the cause attached.
    if (text == "not an ecdsa public key") return Errorf("seal: ключ устройства не эллиптический");
    if (text == "not P-256") return Errorf("seal: ключ устройства не на P-256");
    return Errorf("seal: ключ устройства не SPKI: %w", pub.error());
  }
  return std::move(pub).value();
}

// Takes nothing random, so both sides reach the same bytes from the shared secret alone.
Result<std::string> clientWrapping(std::string_view shared_secret) {
  return crypto::HKDFSHA256(shared_secret, {}, kClientInfo, kKeySize);
}

// Each call makes a new ephemeral pair and stores just its public point. The private half is gone
// on return, so the wrapping key cannot be derived again on this side: it takes the device's
// private key, which is why UnsealForClient is handed a finished wrapping key.
Result<Envelope> WrapForClient(const Key& key, std::string_view client_id,
                               std::string_view device_key, std::string_view label) {
  if (client_id.empty()) return Errorf("seal: конверт клиента без клиента");
  VOX_ASSIGN_OR_RETURN(crypto::PublicKey device, ParseDeviceKey(device_key));
  auto eph = crypto::PrivateKey::Generate();
  if (!eph.ok()) return Errorf("seal: эфемерная пара конверта: %w", eph.error());
  auto shared = eph->ECDH(device);
  if (!shared.ok()) return Errorf("seal: общий секрет конверта: %w", shared.error());
  auto wrapping = clientWrapping(*shared);
  if (!wrapping.ok()) return Errorf("seal: вывод ключа обёртки: %w", wrapping.error());
  VOX_ASSIGN_OR_RETURN(std::string wrapped, Key(std::move(wrapping).value()).Seal(key.bytes()));
  Envelope e;
  e.Kind = std::string(kKindClient);
  e.Wrapped = std::move(wrapped);
  e.Label = std::string(label);
  e.Client = std::string(client_id);
  e.EPK = Base64StdEncode(eph->Public().Point());
  return e;
}

// ---- The lock file ----

File::File(FileData data) : data_(std::move(data)) {}

FileData File::Snapshot() const {
  std::shared_lock lock(mu_);
  return data_;
}

// Accepts two bodies: the bare phrase that NewFile seals, and the JSON object that
// MarkClientsSealed writes. Any other outcome gives ok false, so a wrong key and a damaged value
// look the same to callers. Takes no lock: pass a copy, or hold mu_ while passing data_.Check.
File::CheckBody File::checkBodyWith(const std::string& check, const Key& key) {
  if (!IsSealed(check)) return {};
  auto body = key.Open(check);
  if (!body.ok()) return {};
  // Must precede the JSON parse, because the bare phrase is not valid JSON.
  if (*body == kCheckPhrase) return {true, false};
  auto parsed = json::Parse(*body);
  if (!parsed.ok() || !parsed->IsObject()) return {};
  std::string phrase;
  bool sealed = false;
  json::RecordReader rd(*parsed);
  rd.String("phrase", &phrase).Bool("clientsSealed", &sealed);
  // A field of the wrong type fails the whole body instead of being read as false.
  if (rd.error() || phrase != kCheckPhrase) return {};
  return {true, sealed};
}

bool File::Verify(const Key& key) const {
  std::shared_lock lock(mu_);
  return checkBodyWith(data_.Check, key).ok;
}

bool File::ClientsSealed(const Key& key) const {
  std::shared_lock lock(mu_);
  CheckBody b = checkBodyWith(data_.Check, key);
  return b.ok && b.clients_sealed;
}

// Holds the exclusive lock from the test to the replacement, so no other change slips in between.
// The key must verify first: resealing under a foreign key would make the check value accept that
// key and refuse the right one. A second call changes nothing, and a failed Seal leaves the old
// value.
Error File::MarkClientsSealed(const Key& key) {
  std::unique_lock lock(mu_);
  CheckBody b = checkBodyWith(data_.Check, key);
  if (!b.ok) return Errorf("seal: метка замка не открывается этим ключом");
  if (b.clients_sealed) return Error();
  json::Value body = json::Value::MakeObject();
  body.Set("phrase", kCheckPhrase);
  body.Set("clientsSealed", true);
  auto text = json::Marshal(body);
  if (!text.ok()) return Errorf("seal: метка замка: %w", text.error());
  VOX_ASSIGN_OR_RETURN(std::string check, key.Seal(*text));
  data_.Check = std::move(check);
  return Error();
}

bool File::HasPassword() const {
  std::shared_lock lock(mu_);
  for (const Envelope& e : data_.Envelopes) {
    if (e.Kind == kKindPassword) return true;
  }
  return false;
}

// The text is returned still wrapped. Device envelopes with nothing wrapped are passed over in
// favour of a later one.
std::optional<std::string> File::DeviceEnvelope() const {
  std::shared_lock lock(mu_);
  for (const Envelope& e : data_.Envelopes) {
    if (e.Kind == kKindDevice && !e.Wrapped.empty()) return e.Wrapped;
  }
  return std::nullopt;
}

// Envelopes of kinds password, client, client give password, client.
std::vector<std::string> File::Kinds() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> kinds;
  for (const Envelope& e : data_.Envelopes) {
    bool seen = false;
    for (const std::string& k : kinds) seen = seen || k == e.Kind;
    if (!seen) kinds.push_back(e.Kind);
  }
  return kinds;
}

// Returns a copy, which stays valid when Add or RemoveClient later changes the list.
std::optional<Envelope> File::ClientEnvelope(std::string_view client_id) const {
  std::shared_lock lock(mu_);
  for (const Envelope& e : data_.Envelopes) {
    if (e.Kind == kKindClient && e.Client == client_id) return e;
  }
  return std::nullopt;
}

// Kind and client must both match for a replacement. Envelopes from WrapWithPassword have no
// client, so a new one replaces the old password whatever its label. The newcomer goes last:
// adding client a to password, a, b gives password, b, a.
void File::Add(Envelope env) {
  std::unique_lock lock(mu_);
  std::vector<Envelope> kept;
  kept.reserve(data_.Envelopes.size() + 1);
  for (Envelope& e : data_.Envelopes) {
    if (e.Kind == env.Kind && e.Client == env.Client) continue;
    kept.push_back(std::move(e));
  }
  // Moved only after the loop, which still compares against its kind and client.
  kept.push_back(std::move(env));
  data_.Envelopes = std::move(kept);
}

// An unknown client changes nothing. Removing the last envelope is allowed here, but Save then
// refuses to write the file.
void File::RemoveClient(std::string_view client_id) {
  std::unique_lock lock(mu_);
  std::erase_if(data_.Envelopes, [&](const Envelope& e) {
    return e.Kind == kKindClient && e.Client == client_id;
  });
}

// Works on the envelopes as they stood at the start, so one added meanwhile is not tried. A wrong
// password costs one derivation for each usable candidate.
Result<Key> File::Unseal(std::string_view password) const {
  // Copy what is needed and derive outside the lock: each try is a slow
  // key derivation, and writers must not wait for it.
  std::vector<Envelope> candidates;
  std::string check;
  {
    std::shared_lock lock(mu_);
    for (const Envelope& e : data_.Envelopes) {
      if (e.Kind == kKindPassword) candidates.push_back(e);
    }
    check = data_.Check;
  }
  if (candidates.empty()) return Errorf("seal: конвертов с паролем нет");
  Error last;
  for (const Envelope& e : candidates) {
    auto key = e.OpenWithPassword(password);
    if (!key.ok()) {
      last = key.error();
      continue;
    }
    // A key that the check value refuses would seal new secrets under a
    // key nothing else opens: never hand it out.
    if (!checkBodyWith(check, *key).ok) {
      last = Errorf("seal: конверт с паролем дал чужой ключ");
      continue;
    }
    return key;
  }
  // The list was not empty and each failed try set the error, so the last failure is there to
  // report.
  return Errorf("seal: ни один конверт не открылся этим паролем: %w", last);
}

// Takes mu_ twice, inside ClientEnvelope and again inside Verify. It must not hold the lock
// itself, since a shared_mutex is not recursive.
Result<Key> File::UnsealForClient(std::string_view client_id,
                                  std::string_view wrapping_key) const {
  std::optional<Envelope> env = ClientEnvelope(client_id);
  if (!env) return Errorf("seal: конверта этого клиента нет");
  if (wrapping_key.size() != kKeySize) {
    return Errorf("seal: ключ обёртки %d байт, нужно %d", wrapping_key.size(), kKeySize);
  }
  auto key = env->open(Key(std::string(wrapping_key)));
  if (!key.ok()) return Errorf("seal: конверт клиента не открылся: %w", key.error());
  if (!Verify(*key)) return Errorf("seal: конверт клиента дал чужой ключ");
  return key;
}

// Keeps the exclusive lock through the disk write, so two saves of one File cannot overlap and the
// written bytes match the data in memory. Readers wait until it ends.
Error File::Save(const std::string& path) {
  std::unique_lock lock(mu_);
  data_.V = 1;
  // Load would refuse such a file; stopping here leaves the lock already on disk untouched.
  if (data_.Envelopes.empty()) return Errorf("seal: замок без конвертов не сохраняется");
  auto bytes = encodeFile(data_);
  if (!bytes.ok()) return Errorf("seal: замок не собрался: %w", bytes.error());
  // The modes 0700 here and 0600 below grant access to the owner alone.
  if (Error err = MakeDirs(parentDir(path), 0700)) return Errorf("seal: каталог замка: %w", err);
  // The lock holds the only wrapped copies of the seal key: write it through
  // a synced temporary file and a synced rename, so that a crash leaves the
  // old lock or the new one, never an empty file.
  if (Error err = WriteFileAtomic(path, *bytes, 0600)) {
    // A failed rename comes back as it is; the old lock stays in place.
    if (const auto* failed = As<AtomicWriteError>(err);
        failed != nullptr && failed->step == AtomicWriteStep::kRename) {
      return err;
    }
    return Errorf("seal: запись замка: %w", err);
  }
  return Error();
}

// The envelope must wrap this same key, which is not tested here: otherwise the check value
// rejects whatever the envelope yields. Nothing is on disk until Save.
Result<std::unique_ptr<File>> NewFile(const Key& key, Envelope first) {
  VOX_ASSIGN_OR_RETURN(std::string check, key.Seal(kCheckPhrase));
  FileData d;
  d.V = 1;
  d.Envelopes.push_back(std::move(first));
  d.Check = std::move(check);
  return std::make_unique<File>(std::move(d));
}

// Callers must test the pointer as well as the result, because a missing file is a success holding
// nullptr. No key is tested at this point; that happens on unsealing.
Result<std::unique_ptr<File>> Load(const std::string& path) {
  auto text = ReadFile(path);
  if (!text.ok()) {
    // Only a missing file counts as having no lock. Other read failures stay errors, so an
    // unreadable lock is not mistaken for an absent one.
    if (Is(text.error(), kErrNotExist)) return std::unique_ptr<File>();
    return Errorf("seal: замок не прочитан: %w", text.error());
  }
  auto d = decodeFile(*text);
  if (!d.ok()) return Errorf("seal: замок не разбирается: %w", d.error());
  if (d->V != 1) return Errorf("seal: версия замка %d, читается только 1", d->V);
  if (d->Envelopes.empty()) {
    return Errorf("seal: в замке нет ни одного конверта — открыть его нечем");
  }
  if (d->Check.empty()) return Errorf("seal: в замке нет метки — проверить ключ нечем");
  return std::make_unique<File>(std::move(d).value());
}

}  // namespace vox::seal
