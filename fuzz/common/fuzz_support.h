// Shared pieces of the libFuzzer targets: fixed key pairs (so that seeds
// built once keep verifying), splitting an input into parts, deterministic
// sealing, and writing seeds on request.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding.h"
#include "crypto/primitives.h"

namespace vox::fuzz {

struct FixedPair {
  const char* priv;
  const char* pub;
};

inline constexpr FixedPair kPairA = {
    "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgGhrpHPMobJJaVoZ8S6WmN/CJeVUYEStMkcqfmp736zChRANCAASoFeUUm4zU55k/"
    "lkmaP4yEIt5w1OgWOPa02VS+KCmlRxjkpQNhAm5EQLwOHFLBySqaqfn425QxU2l9aw6pUiP9",
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEqBXlFJuM1OeZP5ZJmj+MhCLecNToFjj2tNlUvigppUcY5KUDYQJuREC8DhxSwckqmqn5+"
    "NuUMVNpfWsOqVIj/Q=="};
inline constexpr FixedPair kPairB = {
    "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgyVUXwoNC9YHIe9cx9PvcOToywn11pldMgsXAhfN0mCChRANCAARn2UX0fWG1Xvx5mvFM"
    "yYQD5IHikdQV4ykQtACWqEgeeSRnXlEiLDHw0kW10XaTpoJ66vY7QhP5LGX3M2f5oLp5",
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEZ9lF9H1htV78eZrxTMmEA+SB4pHUFeMpELQAlqhIHnkkZ15RIiwx8NJFtdF2k6aCeur2O0IT+"
    "Sxl9zNn+aC6eQ=="};
inline constexpr FixedPair kPairC = {
    "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgdUdKkhrq5xI2RYzQOcaXnWLV48gr55bVEztDfGroT1ChRANCAAQiBHLZDzMQu0Qj8G0s"
    "lyxMaOH6Al+ip2pyPSfYne2DfqEjorG6cNZvSDVmry7Ra4JmGJH9xALX34SlpH6VZdRr",
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEIgRy2Q8zELtEI/BtLJcsTGjh+gJfoqdqcj0n2J3tg36hI6KxunDWb0g1Zq8u0WuCZhiR/"
    "cQC19+EpaR+lWXUaw=="};

// Parts of an input are separated by this byte.
inline constexpr char kSep = '\x1e';

inline std::vector<std::string_view> Split(std::string_view data, size_t max_parts) {
  std::vector<std::string_view> out;
  while (out.size() + 1 < max_parts) {
    size_t at = data.find(kSep);
    if (at == std::string_view::npos) break;
    out.push_back(data.substr(0, at));
    data.remove_prefix(at + 1);
  }
  out.push_back(data);
  return out;
}

inline std::string Join(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out.push_back(kSep);
    out += parts[i];
  }
  return out;
}

// The AES-GCM text form with a fixed nonce, so that a run is repeatable.
inline std::string SealFixed(std::string_view plaintext, std::string_view key) {
  static const std::string kNonce(12, '\x5a');
  auto sealed = crypto::SealAESGCM(key, kNonce, plaintext);
  if (!sealed.ok()) std::abort();
  return Base64StdEncode(kNonce + *sealed);
}

// Seeds are written only when VOX_FUZZ_SEEDS names a folder.
inline void WriteSeed(const std::string& name, std::string_view bytes) {
  const char* dir = std::getenv("VOX_FUZZ_SEEDS");
  if (!dir || !*dir) return;
  std::ofstream f(std::string(dir) + "/" + name, std::ios::binary);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline bool WantSeeds() {
  const char* dir = std::getenv("VOX_FUZZ_SEEDS");
  return dir && *dir;
}

// Writes the texts as the seeds "seed0", "seed1", ... in their order.
inline void WriteNumberedSeeds(std::initializer_list<std::string_view> texts) {
  int i = 0;
  for (std::string_view t : texts) WriteSeed("seed" + std::to_string(i++), t);
}

// Defines the hook libFuzzer (and the replay driver) calls once before the
// first input: it runs writeSeeds when seeds are asked for. A target that
// must do more at start defines LLVMFuzzerInitialize itself.
#define VOX_FUZZ_SEEDS_AT_START(writeSeeds)                 \
  extern "C" int LLVMFuzzerInitialize(int*, char***) {      \
    if (::vox::fuzz::WantSeeds()) writeSeeds();             \
    return 0;                                               \
  }

[[noreturn]] inline void Die(const char* what, std::string_view detail) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

}  // namespace vox::fuzz
