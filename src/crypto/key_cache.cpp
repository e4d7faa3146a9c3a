/*
 * Hashes key texts into the digests that index the key caches, and wipes memory in a way the
 * compiler does not optimise away.
 */
#include "crypto/key_cache.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace vox::crypto {

std::optional<KeyDigest> DigestKeyText(std::string_view domain, std::string_view text) {
  // Fetched once: a lookup then takes no lock of OpenSSL's provider store.
  static EVP_MD* sha256 = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
  KeyDigest d{};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Marks where the domain ends: without it, "ab" with "c" and "a" with "bc" would share a digest.
  const unsigned char zero = 0;
  unsigned int len = 0;
  const bool ok = ctx != nullptr && sha256 != nullptr &&
                  EVP_DigestInit_ex(ctx, sha256, nullptr) == 1 &&
                  EVP_DigestUpdate(ctx, domain.data(), domain.size()) == 1 &&
                  EVP_DigestUpdate(ctx, &zero, 1) == 1 &&
                  EVP_DigestUpdate(ctx, text.data(), text.size()) == 1 &&
                  EVP_DigestFinal_ex(ctx, d.data(), &len) == 1 && len == d.size();
  // Reached on failure too; freeing a null context does nothing.
  EVP_MD_CTX_free(ctx);
  if (!ok) return std::nullopt;
  return d;
}

void WipeBytes(void* p, size_t n) { OPENSSL_cleanse(p, n); }

}  // namespace vox::crypto
