// Building+signing and parsing+verifying a typical "M" envelope of a basic
// chat, next to the bare OpenSSL ECDSA P-256 sign and verify rates on the
// same core, so that the envelope code's own cost shows as a ratio.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "crypto/crypto.h"
#include "protocol/build.h"
#include "protocol/canonical.h"
#include "protocol/parse.h"

namespace {

using namespace vox;
using namespace vox::protocol;

// Holds the keys, fields and ready-made envelope that the benchmarks share, so that they all work
// on the same message.
struct Fixture {
  crypto::P256KeyPair keys;
  std::string did = "did:vox:avatar-3yZe7d2mY4h5oQz9uN1bXkL8pWqRtV6sJcA";
  std::string meta_key;
  std::string content_key;
  json::Value fields;
  Envelope env;
  std::string env_json;
  std::string canonical;  // a typical metadata signing text

  // The order matters: Params() reads the keys and fields, so they are filled before
  // BuildEnvelope, and the JSON text and signing text are then derived from the finished envelope.
  Fixture() {
    keys = *crypto::GenerateP256KeyPair();
    meta_key = *crypto::GenerateAES256Key();
    content_key = *crypto::GenerateAES256Key();
    fields = json::Value::MakeObject();
    fields.Set("T", "M");
    fields.Set("S", did);
    fields.Set("m", "Привет! Встречаемся завтра в 10:00 у входа, захвати, пожалуйста, ноутбук "
                    "и зарядку.");
    fields.Set("f", "md");
    fields.Set("rids", json::Array{json::Value("b1f0c2d3e4f5a6b7c8d9e0f1a2b3c4d5")});
    fields.Set("n", "Алиса");
    env = *BuildEnvelope(Params());
    env_json = MarshalEnvelope(env);
    // Decrypts the metadata half of the envelope just built and canonicalises it, so the bare
    // OpenSSL runs hash a text of realistic length instead of an invented one.
    json::Value meta = *json::Parse(*crypto::DecryptAESGCM(env.E, meta_key));
    canonical = *CanonicalizeForSigning(meta);
  }

  // Assembled anew on each call. The build benchmarks call it inside the timed section, so filling
  // the parameters is part of their cost.
  BuildParams Params() const {
    BuildParams p;
    p.ChatID = "c7a1e2b3d4f5061728394a5b6c7d8e9f";
    p.HotPriv = keys.priv;
    p.HotPub = keys.pub;
    p.MetaKey = meta_key;
    p.ContentKey = content_key;
    p.Fields = fields;
    return p;
  }

  // The result keeps the pointer e, and its key lookup captures this, so both the envelope and the
  // fixture must outlive it. A sender other than did gets no key.
  ParseParams Reader(const Envelope* e) const {
    ParseParams p;
    p.Envelope = e;
    p.MetaKey = meta_key;
    p.ContentKey = content_key;
    p.SenderKey = [this](const std::string& d) -> std::optional<std::string> {
      if (d == did) return keys.pub;
      return std::nullopt;
    };
    return p;
  }
};

// Built on the first call and then shared. The benchmarks call it before their loops, so key
// generation is never timed.
const Fixture& F() {
  static const Fixture f;
  return f;
}

void BM_BuildSign(benchmark::State& state) {
  const Fixture& f = F();
  for (auto _ : state) {
    auto env = BuildEnvelope(f.Params());
    if (!env.ok()) state.SkipWithError(env.error().text().c_str());
    benchmark::DoNotOptimize(env);
  }
  // Lets the library print an items-per-second rate, here one envelope per iteration.
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BuildSign);

void BM_ParseVerify(benchmark::State& state) {
  const Fixture& f = F();
  // Made once outside the loop, unlike in BM_ParseVerifyFromJSON, so only ParseEnvelope is timed.
  ParseParams p = f.Reader(&f.env);
  for (auto _ : state) {
    auto res = ParseEnvelope(p);
    // A parse can succeed with the signature unverified, so both conditions are checked; otherwise
    // the loop might time work that skipped verification.
    if (!res.ok() || !res->Verified) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(res);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseVerify);

// The same, starting from the envelope's JSON text as a frame brings it.
void BM_ParseVerifyFromJSON(benchmark::State& state) {
  const Fixture& f = F();
  for (auto _ : state) {
    auto env = UnmarshalEnvelope(f.env_json);
    // The parameters point into env, so they are rebuilt for each freshly decoded envelope and
    // their cost is included.
    ParseParams p = f.Reader(&*env);
    auto res = ParseEnvelope(p);
    if (!res.ok() || !res->Verified) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(res);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseVerifyFromJSON);

// Bare OpenSSL over the same signing text, keys imported once.
EVP_PKEY* ImportPrivate(const std::string& b64) {
  std::string der = *Base64StdDecode(b64);
  // The d2i call advances the pointer it is given, so it gets this separate variable. The returned
  // key belongs to the caller, who frees it with EVP_PKEY_free.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  return d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size()));
}

EVP_PKEY* ImportPublic(const std::string& b64) {
  std::string der = *Base64StdDecode(b64);
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  return d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
}

void BM_OpenSSLSign(benchmark::State& state) {
  const Fixture& f = F();
  EVP_PKEY* key = ImportPrivate(f.keys.priv);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // A DER-encoded P-256 signature takes at most 72 bytes: a 2-byte header and two integers of up
  // to 35 bytes each.
  unsigned char sig[80];
  for (auto _ : state) {
    // On input len is the buffer's capacity and on output the signature's length, which varies, so
    // it is set again before each signature.
    size_t len = sizeof sig;
    // The context is allocated once but reset and initialised for every operation, so digest setup
    // counts in the bare rate while allocation does not.
    EVP_MD_CTX_reset(ctx);
    if (EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key) != 1 ||
        EVP_DigestSign(ctx, sig, &len, reinterpret_cast<const unsigned char*>(f.canonical.data()),
                       f.canonical.size()) != 1) {
      state.SkipWithError("sign failed");
    }
    benchmark::DoNotOptimize(sig);
  }
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OpenSSLSign);

void BM_OpenSSLVerify(benchmark::State& state) {
  const Fixture& f = F();
  EVP_PKEY* priv = ImportPrivate(f.keys.priv);
  EVP_PKEY* pub = ImportPublic(f.keys.pub);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned char sig[80];
  size_t len = sizeof sig;
  // The signature is made once before the loop. Afterwards len holds its real length, which each
  // verification needs.
  EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, priv);
  EVP_DigestSign(ctx, sig, &len, reinterpret_cast<const unsigned char*>(f.canonical.data()),
                 f.canonical.size());
  for (auto _ : state) {
    EVP_MD_CTX_reset(ctx);
    if (EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, pub) != 1 ||
        EVP_DigestVerify(ctx, sig, len,
                         reinterpret_cast<const unsigned char*>(f.canonical.data()),
                         f.canonical.size()) != 1) {
      state.SkipWithError("verify failed");
    }
  }
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pub);
  EVP_PKEY_free(priv);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OpenSSLVerify);

// Remembers each benchmark's rate for the closing ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // Prints the usual console table first; the rest only collects rates for Finalize.
    ConsoleReporter::ReportRuns(runs);
    // CPU time: the rate of the one core, whatever else the machine runs.
    // With repetitions the median stands for the benchmark.
    for (const Run& r : runs) {
      if (r.error_occurred) continue;
      // Of the aggregates only the median is kept, so means and deviations never enter the ratios.
      bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      if (r.run_type != Run::RT_Iteration && !median) continue;
      double secs = r.GetAdjustedCPUTime();  // per iteration, in the time unit
      // Time units per second, so unit / secs is a rate: 50,000 ns per iteration gives 1e9 /
      // 50,000 = 20,000 per second.
      double unit = benchmark::GetTimeUnitMultiplier(r.time_unit);
      std::string name = r.run_name.function_name;
      // Once a median is stored, single runs of the same benchmark no longer overwrite it. A zero
      // time is skipped because it would be divided by.
      if (secs <= 0 || (!median && medians_.count(name))) continue;
      if (median) medians_.insert(name);
      rate_[name] = unit / secs;
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    // Compares a's rate with b's, so 50% means a runs at half the speed. The line is left out when
    // either has no rate, for example after a filter excluded it.
    auto ratio = [&](const char* a, const char* b) {
      auto ia = rate_.find(a), ib = rate_.find(b);
      if (ia == rate_.end() || ib == rate_.end()) return;
      std::printf("%-24s %9.0f/s  vs %-17s %9.0f/s  ratio %.0f%%\n", a, ia->second, b,
                  ib->second, 100.0 * ia->second / ib->second);
    };
    std::printf("\n");
    ratio("BM_BuildSign", "BM_OpenSSLSign");
    ratio("BM_ParseVerify", "BM_OpenSSLVerify");
    ratio("BM_ParseVerifyFromJSON", "BM_OpenSSLVerify");
  }

 private:
  std::map<std::string, double> rate_;
  std::set<std::string> medians_;
};

// The ratios again, measured in alternating slices of thread CPU time so
// that a busy machine slows both sides of each ratio alike.
double ThreadCPUSeconds() {
  timespec ts;
  // Counts only CPU time spent by the calling thread, so periods when it is scheduled out add
  // nothing.
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Returns the total for n calls, not the time of one.
template <class Fn>
double Slice(int n, Fn&& fn) {
  double t0 = ThreadCPUSeconds();
  for (int i = 0; i < n; ++i) fn();
  return ThreadCPUSeconds() - t0;
}

void InterleavedRatios() {
  const Fixture& f = F();
  EVP_PKEY* priv = ImportPrivate(f.keys.priv);
  EVP_PKEY* pub = ImportPublic(f.keys.pub);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned char sig[80];
  size_t siglen = sizeof sig;
  const auto* msg = reinterpret_cast<const unsigned char*>(f.canonical.data());
  EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, priv);
  EVP_DigestSign(ctx, sig, &siglen, msg, f.canonical.size());
  ParseParams reader = f.Reader(&f.env);
  // Any single failure clears this for good, and then no figures are printed.
  bool ok = true;
  auto build = [&] { ok &= BuildEnvelope(f.Params()).ok(); };
  auto parse = [&] {
    auto env = UnmarshalEnvelope(f.env_json);
    ParseParams p = f.Reader(&*env);
    auto r = ParseEnvelope(p);
    ok &= r.ok() && r->Verified;
  };
  auto parse_only = [&] {
    auto r = ParseEnvelope(reader);
    ok &= r.ok() && r->Verified;
  };
  auto bare_sign = [&] {
    size_t len = sizeof sig;
    // A separate output buffer keeps sig and siglen intact, since bare_verify checks that same
    // signature in every round.
    unsigned char out[80];
    EVP_MD_CTX_reset(ctx);
    ok &= EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, priv) == 1 &&
          EVP_DigestSign(ctx, out, &len, msg, f.canonical.size()) == 1;
  };
  auto bare_verify = [&] {
    // Signing and verifying share one context, so each must reset it before its own
    // initialisation.
    EVP_MD_CTX_reset(ctx);
    ok &= EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, pub) == 1 &&
          EVP_DigestVerify(ctx, sig, siglen, msg, f.canonical.size()) == 1;
  };
  // Each round times every side once, back to back, and keeps its own
  // ratio: a busy moment of the machine shows as spread, not as a bias.
  const int kRounds = 40, kSlice = 100;
  std::vector<double> r_build, r_parse_only, r_parse;
  double t_build = 0, t_sign = 0, t_parse = 0, t_parse_only = 0, t_verify = 0;
  for (int r = 0; r < kRounds; ++r) {
    double b = Slice(kSlice, build), s = Slice(kSlice, bare_sign);
    double po = Slice(kSlice, parse_only), pj = Slice(kSlice, parse);
    double v = Slice(kSlice, bare_verify);
    // The bare operation's share of the envelope's time: 2 ms of signing against 4 ms of building
    // gives 50%.
    r_build.push_back(100.0 * s / b);
    r_parse_only.push_back(100.0 * v / po);
    r_parse.push_back(100.0 * v / pj);
    t_build += b;
    t_sign += s;
    t_parse_only += po;
    t_parse += pj;
    t_verify += v;
  }
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pub);
  EVP_PKEY_free(priv);
  if (!ok) {
    std::printf("interleaved run failed\n");
    return;
  }
  // 40 rounds of 100 calls make 4000 operations per side, which turn the summed times into average
  // rates.
  const double n = kRounds * kSlice;
  // Takes the ratios by value because it sorts them. The rates come from the totals but the median
  // from the rounds, so the two printed rates need not divide to exactly the printed ratio.
  auto line = [&](const char* a, double ta, const char* b, double tb, std::vector<double> rs) {
    std::sort(rs.begin(), rs.end());
    size_t m = rs.size();
    double median = m % 2 == 1 ? rs[m / 2] : (rs[m / 2 - 1] + rs[m / 2]) / 2;
    std::printf("%-24s %8.0f/s  vs %-12s %8.0f/s  ratio median %.1f%%  spread %.1f – %.1f%%\n",
                a, n / ta, b, n / tb, median, rs.front(), rs.back());
  };
  std::printf("\ninterleaved, thread CPU time, %d rounds of %d ops each:\n", kRounds, kSlice);
  line("build+sign", t_build, "bare sign", t_sign, r_build);
  line("parse+verify", t_parse_only, "bare verify", t_verify, r_parse_only);
  line("parse+verify from JSON", t_parse, "bare verify", t_verify, r_parse);
}

}  // namespace

int main(int argc, char** argv) {
  // One core: pin to the CPU we start on.
  cpu_set_t set;
  CPU_ZERO(&set);
  int cpu = sched_getcpu();
  // sched_getcpu returns a negative value on failure, in which case CPU 0 is chosen.
  CPU_SET(cpu < 0 ? 0 : cpu, &set);
  sched_setaffinity(0, sizeof set, &set);
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  // A plain call outside the library's registry, so it runs whatever benchmark filter was given.
  InterleavedRatios();
  return 0;
}
