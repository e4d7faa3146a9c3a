// The lock file and sealed values as read back from disk and from the store.
// An input is up to four parts: the lock file's text, which is loaded from a
// file as at start; a check body and a client envelope's key plaintext, which
// the fuzzer seals under the fixed keys and puts into the loaded file (so the
// steps after opening are reached); and a text that goes through the device
// key reader and Key::Open as a stored value would.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "base/atomic_file.h"
#include "common/fuzz_support.h"
#include "seal/lockfile.h"
#include "seal/seal_key.h"
#include "seal/seal_testing.h"

using namespace vox;
using namespace vox::seal;
using vox::fuzz::Die;

namespace {

const Key& SealKey() {
  static const Key key(std::string(32, '\x55'));
  return key;
}
const std::string kWrapKey(32, '\x66');
const std::string kClient = "client-1";

std::string SealedFixed(std::string_view plaintext, const std::string& key) {
  return std::string(kSealedPrefix) + fuzz::SealFixed(plaintext, key);
}

const std::string& Dir() {
  static const std::string dir = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vox-seal-fuzz-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) Die("mkdtemp", tmpl);
    return tmpl;
  }();
  // Registered after dir is built, so it runs before dir is destroyed.
  static const bool cleanup = [] {
    return std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }) == 0;
  }();
  (void)cleanup;
  return dir;
}

void WriteRaw(const std::string& path, std::string_view bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!f) Die("write", path);
}

// Opening a stored value: a text without the prefix comes back unchanged,
// whatever the key; one with it opens only under the 32-byte key.
void OpenStored(std::string_view text) {
  for (const Key& k : {SealKey(), Key(std::string(31, 'k')), Key()}) {
    auto v = k.Open(text);
    if (!IsSealed(text)) {
      if (!v.ok() || *v != text) Die("plain value changed by Open", text);
    } else if (v.ok() && k.size() != kKeySize) {
      Die("opened under a key of the wrong length", text);
    }
  }
}

void Probe(File& f) {
  FileData d = f.Snapshot();
  f.Kinds();
  f.HasPassword();
  f.DeviceEnvelope();
  f.ClientsSealed(SealKey());
  for (const Envelope& e : d.Envelopes) {
    OpenStored(e.Wrapped);
    // Only the checks before the key derivation: a derivation costs 100000
    // rounds at least.
    if (e.Kind != kKindPassword || e.Hash != "SHA-256" || e.Iterations < 100000 ||
        e.Iterations > 10000000) {
      if (e.OpenWithPassword("pw").ok()) Die("password envelope opened past its checks", e.Kind);
    }
  }
  OpenStored(d.Check);

  const bool verified = f.Verify(SealKey());
  auto key = f.UnsealForClient(kClient, kWrapKey);
  if (key.ok() && !f.Verify(*key)) Die("client key does not verify", d.Check);
  if (f.UnsealForClient(kClient, kWrapKey.substr(1)).ok()) Die("short wrapping key opened", "");
  const Error marked = f.MarkClientsSealed(SealKey());
  if (marked.ok() != verified) Die("marking disagrees with Verify", marked.text());
  if (verified && (!f.Verify(SealKey()) || !f.ClientsSealed(SealKey()))) {
    Die("marked check value lost", f.Snapshot().Check);
  }

  // What is saved loads back to the same fields.
  const std::string path = Dir() + "/seal.json";
  if (Error err = f.Save(path)) Die("save", err.text());
  auto back = Load(path);
  if (!back.ok() || !*back) Die("saved lock does not load", back.ok() ? "" : back.error().text());
  FileData a = f.Snapshot(), b = (*back)->Snapshot();
  if (a.V != b.V || a.Check != b.Check || a.Envelopes != b.Envelopes) Die("lock round trip", a.Check);
}

void WriteSeeds() {
  seal::testing::ScopedWriteIterations fast(100000);
  auto pw = WrapWithPassword(SealKey(), "pw", "пароль");
  if (!pw.ok()) Die("seed password", pw.error().text());
  auto client = WrapForClient(SealKey(), kClient, fuzz::kPairA.pub, "laptop");
  if (!client.ok()) Die("seed client", client.error().text());
  // The client envelope that the fixed wrapping key opens.
  client->Wrapped = SealedFixed(SealKey().bytes(), kWrapKey);
  Envelope device;
  device.Kind = std::string(kKindDevice);
  device.Wrapped = "legacy";
  auto f = NewFile(SealKey(), *pw);
  if (!f.ok()) Die("seed file", f.error().text());
  (*f)->Add(*client);
  (*f)->Add(device);
  const std::string path = Dir() + "/seed.json";
  if (Error err = (*f)->Save(path)) Die("seed save", err.text());
  auto read = ReadFile(path);
  if (!read.ok()) Die("seed read", read.error().text());
  const std::string& text = *read;
  fuzz::WriteSeed("lock", text);
  fuzz::WriteSeed("lock_bodies", fuzz::Join({text, "seal-check", SealKey().bytes()}));
  fuzz::WriteSeed("lock_marked", fuzz::Join({text, R"({"phrase":"seal-check","clientsSealed":true})",
                                             SealKey().bytes(), std::string(fuzz::kPairB.pub)}));
  fuzz::WriteSeed("stored", fuzz::Join({"{}", "", "", *SealKey().Seal("secret")}));
}

}  // namespace

VOX_FUZZ_SEEDS_AT_START(WriteSeeds)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto parts = fuzz::Split(in, 4);

  if (parts.size() > 3) {
    OpenStored(parts[3]);
    SealKey().Open(std::string(kSealedPrefix) + std::string(parts[3])).error().Ignore();
    if (auto pub = ParseDeviceKey(parts[3]); pub.ok()) {
      auto env = WrapForClient(SealKey(), kClient, parts[3], "");
      if (!env.ok()) Die("a parsed device key does not wrap", env.error().text());
    }
  }

  const std::string path = Dir() + "/in.json";
  WriteRaw(path, parts[0]);
  auto loaded = Load(path);
  if (!loaded.ok()) {
    if (loaded.error().text().empty()) Die("empty load error", parts[0]);
    return 0;
  }
  if (!*loaded) Die("an existing lock loaded as none", parts[0]);
  File& f = **loaded;
  if (f.Snapshot().V != 1 || f.Snapshot().Envelopes.empty() || f.Snapshot().Check.empty()) {
    Die("loaded a lock that breaks its rules", parts[0]);
  }
  if (parts.size() > 1) {
    FileData d = f.Snapshot();
    d.Check = SealedFixed(parts[1], SealKey().bytes());
    if (parts.size() > 2) {
      Envelope e;
      e.Kind = std::string(kKindClient);
      e.Client = kClient;
      e.Wrapped = SealedFixed(parts[2], kWrapKey);
      d.Envelopes.push_back(e);
    }
    File g(std::move(d));
    Probe(g);
  }
  Probe(f);
  return 0;
}
