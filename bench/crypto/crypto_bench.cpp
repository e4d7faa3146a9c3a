// Throughput of the crypto wrappers against direct OpenSSL calls doing the
// same work, in one run. Each pair is named <op>/ours and <op>/direct; after
// the run a table gives ours as a share of direct (higher is better, 100 %
// means no overhead).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdio>
#include <map>
#include <string>

#include "base/encoding.h"
#include "crypto/crypto.h"
#include "crypto/primitives.h"

namespace {

using vox::crypto::PrivateKey;
using vox::crypto::PublicKey;

const std::string kMessage(200, 'm');  // about the size of a signed envelope form

// Fixtures shared by the pairs: a signs and b is the ECDH peer. sig_raw and sig_der hold one
// signature over kMessage in two encodings, so both sides of the verify pair check the same value.
struct Keys {
  PrivateKey a, b;
  EVP_PKEY* a_raw = nullptr;
  EVP_PKEY* b_pub_raw = nullptr;
  std::string sig_raw, sig_der;
  std::string a_priv_text, a_pub_text;
};

// Returns a new key that the caller owns. The d2i functions advance the pointer they are given, so
// p is a local copy and der stays untouched.
EVP_PKEY* FromDER(const std::string& der, bool priv) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  if (priv) {
    PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size()));
    EVP_PKEY* k = EVP_PKCS82PKEY(info);
    // EVP_PKCS82PKEY builds a key of its own, so the parsed PKCS#8 structure is released here.
    PKCS8_PRIV_KEY_INFO_free(info);
    return k;
  }
  return d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
}

// Builds the fixtures once, on the first call, and keeps them until the process ends, so
// references and raw key pointers taken from it stay valid in every benchmark.
const Keys& K() {
  static Keys* k = [] {
    auto* k = new Keys();
    k->a = *PrivateKey::Generate();
    k->b = *PrivateKey::Generate();
    k->a_raw = FromDER(k->a.PKCS8(), true);
    k->b_pub_raw = FromDER(k->b.Public().SPKI(), false);
    k->sig_raw = *k->a.Sign(kMessage);
    // EVP_DigestVerify expects an ECDSA signature in DER, while PublicKey::Verify takes the raw
    // form.
    k->sig_der = *vox::crypto::SignatureToDER(k->sig_raw);
    k->a_priv_text = vox::Base64StdEncode(k->a.PKCS8());
    k->a_pub_text = vox::Base64StdEncode(k->a.Public().SPKI());
    return k;
  }();
  return *k;
}

void BM_Sign_Ours(benchmark::State& st) {
  for (auto _ : st) benchmark::DoNotOptimize(K().a.Sign(kMessage));
}
void BM_Sign_Direct(benchmark::State& st) {
  for (auto _ : st) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // A DER signature on P-256 takes at most 72 bytes: a 2-byte header and two integers of up to 2
    // + 33 bytes. len carries the capacity in and the real length out.
    unsigned char sig[80];
    size_t len = sizeof sig;
    EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, K().a_raw);
    EVP_DigestSign(ctx, sig, &len, reinterpret_cast<const unsigned char*>(kMessage.data()),
                   kMessage.size());
    EVP_MD_CTX_free(ctx);
    benchmark::DoNotOptimize(sig);
  }
}

void BM_Verify_Ours(benchmark::State& st) {
  // Taken before the loop, so that only Verify is timed.
  PublicKey pub = K().a.Public();
  for (auto _ : st) {
    if (!pub.Verify(kMessage, K().sig_raw)) st.SkipWithError("verify failed");
  }
}
// The text form: key text through the parsed-key cache, base64 signature.
void BM_VerifyText_Ours(benchmark::State& st) {
  std::string sig = vox::Base64StdEncode(K().sig_raw);
  for (auto _ : st) {
    // The call can fail or answer false, and either one ends the run as an error, which keeps it
    // out of the ratio table.
    auto ok = vox::crypto::VerifyP256(K().a_pub_text, kMessage, sig);
    if (!ok.ok() || !*ok) st.SkipWithError("verify failed");
  }
}
void BM_Verify_Direct(benchmark::State& st) {
  EVP_PKEY* pub = FromDER(K().a.Public().SPKI(), false);
  for (auto _ : st) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, pub);
    int rc = EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(K().sig_der.data()),
                              K().sig_der.size(),
                              reinterpret_cast<const unsigned char*>(kMessage.data()),
                              kMessage.size());
    EVP_MD_CTX_free(ctx);
    // Only 1 means a valid signature; 0 is a mismatch and other values are errors, so a plain
    // truth test would not do.
    if (rc != 1) st.SkipWithError("verify failed");
  }
  EVP_PKEY_free(pub);
}

void BM_ECDH_Ours(benchmark::State& st) {
  PublicKey peer = K().b.Public();
  for (auto _ : st) benchmark::DoNotOptimize(K().a.ECDH(peer));
}
void BM_ECDH_Direct(benchmark::State& st) {
  for (auto _ : st) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, K().a_raw, nullptr);
    // The P-256 shared secret is the x coordinate of a point, 32 bytes.
    unsigned char out[32];
    size_t len = sizeof out;
    EVP_PKEY_derive_init(ctx);
    EVP_PKEY_derive_set_peer(ctx, K().b_pub_raw);
    EVP_PKEY_derive(ctx, out, &len);
    EVP_PKEY_CTX_free(ctx);
    benchmark::DoNotOptimize(out);
  }
}

void BM_AESGCM_Ours(benchmark::State& st) {
  // Key and nonce stay the same through the loop, so no random generation is timed here; the text
  // form below adds it.
  std::string key(32, 'k'), nonce(12, 'n'), plain(static_cast<size_t>(st.range(0)), 'p');
  for (auto _ : st) benchmark::DoNotOptimize(vox::crypto::SealAESGCM(key, nonce, plain));
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * st.range(0));
}
void BM_AESGCM_Direct(benchmark::State& st) {
  std::string key(32, 'k'), nonce(12, 'n'), plain(static_cast<size_t>(st.range(0)), 'p');
  auto u = [](const std::string& s) {
    return reinterpret_cast<const unsigned char*>(s.data());
  };
  for (auto _ : st) {
    // Ciphertext followed by the 16-byte tag: 1024 bytes of plaintext need 1040. The buffer is
    // allocated inside the loop, so its cost counts.
    std::string out(plain.size() + 16, '\0');
    auto* o = reinterpret_cast<unsigned char*>(out.data());
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0, fin = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, u(key), u(nonce));
    EVP_EncryptUpdate(ctx, o, &len, u(plain), static_cast<int>(plain.size()));
    // GCM adds no bytes here, but the tag can be read only after this call.
    EVP_EncryptFinal_ex(ctx, o + len, &fin);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, o + plain.size());
    EVP_CIPHER_CTX_free(ctx);
    benchmark::DoNotOptimize(out);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * st.range(0));
}
// The sealed text form: random nonce and base64 on top of the seal.
void BM_AESGCMText_Ours(benchmark::State& st) {
  std::string key(32, 'k'), plain(static_cast<size_t>(st.range(0)), 'p');
  for (auto _ : st) benchmark::DoNotOptimize(vox::crypto::EncryptAESGCM(plain, key));
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * st.range(0));
}

BENCHMARK(BM_Sign_Ours)->Name("sign/ours");
BENCHMARK(BM_Sign_Direct)->Name("sign/direct");
BENCHMARK(BM_Verify_Ours)->Name("verify/ours");
BENCHMARK(BM_Verify_Direct)->Name("verify/direct");
// No verify_text/direct exists, so PrintRatios leaves this one out, as it does
// aes256gcm_text_1KiB.
BENCHMARK(BM_VerifyText_Ours)->Name("verify_text/ours");
BENCHMARK(BM_ECDH_Ours)->Name("ecdh/ours");
BENCHMARK(BM_ECDH_Direct)->Name("ecdh/direct");
BENCHMARK(BM_AESGCM_Ours)->Name("aes256gcm_1KiB/ours")->Arg(1024);
BENCHMARK(BM_AESGCM_Direct)->Name("aes256gcm_1KiB/direct")->Arg(1024);
BENCHMARK(BM_AESGCM_Ours)->Name("aes256gcm_64KiB/ours")->Arg(64 * 1024);
BENCHMARK(BM_AESGCM_Direct)->Name("aes256gcm_64KiB/direct")->Arg(64 * 1024);
BENCHMARK(BM_AESGCMText_Ours)->Name("aes256gcm_text_1KiB/ours")->Arg(1024);

// Prints the usual console lines and remembers the time per operation.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      // Failed runs and aggregates such as mean or median carry no usable time per operation.
      if (r.error_occurred || r.run_type != Run::RT_Iteration) continue;
      std::string name = r.benchmark_name();
      // Cuts the argument after the second slash: "aes256gcm_1KiB/ours/1024" becomes
      // "aes256gcm_1KiB/ours". "sign/ours" has no second slash, so find gives npos and the name
      // stays whole.
      name = name.substr(0, name.find('/', name.find('/') + 1));
      // With repetitions, the last one replaces those before it.
      ns_[name] = r.GetAdjustedCPUTime();  // CPU time: steadier on a shared machine
    }
  }
  void PrintRatios() const {
    std::printf("\nours as a share of direct OpenSSL throughput:\n");
    for (const auto& [name, t] : ns_) {
      size_t slash = name.rfind("/ours");
      if (slash == std::string::npos) continue;
      auto direct = ns_.find(name.substr(0, slash) + "/direct");
      // The partner is absent when a filter left it out or its run failed.
      if (direct == ns_.end()) continue;
      // Throughput is the inverse of time, so direct's time goes on top: 50 ns direct against 62.5
      // ns ours gives 80 %.
      std::printf("  %-18s %6.1f %%\n", name.substr(0, slash).c_str(), 100.0 * direct->second / t);
    }
  }

 private:
  // Time per iteration by "<op>/<side>"; the map's order makes the table alphabetical.
  std::map<std::string, double> ns_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Has to follow the run, since ReportRuns fills the times as the benchmarks finish.
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
