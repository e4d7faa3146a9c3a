/*
 * Searches for and measures nonces by the leading zero bits of SHA-256 over a ":" b ":" nonce.
 * ProofOfWorkBits joins and hashes the whole input, while SolveProofOfWork feeds the same bytes to
 * OpenSSL in pieces and counts upward from 0. Both score with LeadingZeroBits, so separators and
 * decimal nonce text must agree between them, or a solved nonce would fail the check.
 */
#include "crypto/pow.h"

#include <openssl/evp.h>

#include <bit>
#include <charconv>

#include "base/format.h"
#include "crypto/primitives.h"

namespace vox::crypto {
namespace {

// Zero bytes add 8 each and the first nonzero byte ends the count: 00 1f gives 8 + 3 = 11. An
// all-zero digest gives 8 * n.
int LeadingZeroBits(const unsigned char* digest, size_t n) {
  int bits = 0;
  for (size_t i = 0; i < n; i++) {
    if (digest[i] == 0) {
      bits += 8;
      continue;
    }
    return bits + std::countl_zero(digest[i]);
  }
  return bits;
}

// How many nonces are tried between looks at the context.
constexpr uint64_t kCheckEvery = 4096;

}  // namespace

std::string KnockPowPayload(std::string_view mailbox_chat_id, int64_t epoch,
                            std::string_view digest) {
  return Sprintf("%s:%d:%s", mailbox_chat_id, epoch, digest);
}

int ProofOfWorkBits(std::string_view a, std::string_view b, std::string_view nonce) {
  std::string input;
  input.reserve(a.size() + b.size() + nonce.size() + 2);
  input.append(a).append(":").append(b).append(":").append(nonce);
  std::string digest = SHA256(input);
  return LeadingZeroBits(reinterpret_cast<const unsigned char*>(digest.data()), digest.size());
}

Result<std::string> SolveProofOfWork(const Context& ctx, std::string_view a, std::string_view b,
                                     int bits) {
  if (bits < 1) return std::string("0");
  if (bits > kMaxProofOfWorkBits) {
    return Errorf("proof of work: difficulty %d bits is above the limit of %d", bits,
                  kMaxProofOfWorkBits);
  }
  // The prefix a ":" b ":" is hashed once; each try continues from a copy.
  EVP_MD_CTX* prefix = EVP_MD_CTX_new();
  EVP_MD_CTX* work = EVP_MD_CTX_new();
  // Declared ahead of the first failure check so that each return below frees both contexts;
  // EVP_MD_CTX_free accepts null.
  struct Free {
    EVP_MD_CTX* p;
    EVP_MD_CTX* w;
    ~Free() {
      EVP_MD_CTX_free(p);
      EVP_MD_CTX_free(w);
    }
  } free_ctx{prefix, work};
  if (prefix == nullptr || work == nullptr ||
      EVP_DigestInit_ex(prefix, EVP_sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(prefix, a.data(), a.size()) != 1 ||
      EVP_DigestUpdate(prefix, ":", 1) != 1 ||
      EVP_DigestUpdate(prefix, b.data(), b.size()) != 1 ||
      EVP_DigestUpdate(prefix, ":", 1) != 1) {
    return Error::New("proof of work: sha-256 unavailable");
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  // A uint64_t has at most 20 decimal digits, so to_chars always fits; it writes no terminator,
  // hence the use of end.
  char text[24];
  for (uint64_t nonce = 0;; nonce++) {
    // Nonce 0 is checked too, so an already ended context fails before any try is hashed.
    if (nonce % kCheckEvery == 0 && ctx.Done()) {
      return Errorf("proof of work: %w", ctx.Err());
    }
    auto [end, ec] = std::to_chars(text, text + sizeof text, nonce);
    (void)ec;
    unsigned int len = 0;
    // The copy replaces the state finalized by the previous try, so work needs no reset.
    if (EVP_MD_CTX_copy_ex(work, prefix) != 1 ||
        EVP_DigestUpdate(work, text, static_cast<size_t>(end - text)) != 1 ||
        EVP_DigestFinal_ex(work, digest, &len) != 1) {
      return Error::New("proof of work: sha-256 failed");
    }
    if (LeadingZeroBits(digest, len) >= bits) return std::string(text, end);
  }
}

}  // namespace vox::crypto
