/*
 * Derives a second P-256 key pair, the vault pair, from a cold private key, and builds the
 * identifiers, signatures and messages used with it. The cold key text is parsed, reduced to its
 * secret number, stretched with HKDF and mapped to a new secret number, so the same cold key gives
 * the same pair each time. The private text that comes out is in the form VaultProof takes back to
 * sign a challenge. Pool names and the client proof message are plain string functions that need
 * no key object.
 */
#include "crypto/vault.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>

#include "base/encoding.h"
#include "base/utf8.h"
#include "crypto/crypto.h"
#include "crypto/primitives.h"

namespace vox::crypto {

// Wrapped by the failures of parseColdKey; errors from the later derivation steps do not carry it.
const Error ErrVaultColdKey = Error::New("vault: cold-ключ не разобран");

namespace {

// Salt and info are inputs to the derivation: changing a byte of either gives every cold key a
// different vault pair.
constexpr std::string_view kVaultSalt = "jiq/ember-dune/w8";
constexpr std::string_view kVaultInfo = "vault-pool";

// n − 1 for P-256, big-endian.
const unsigned char kOrderMinusOne[32] = {
    0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0xbc, 0xe6, 0xfa, 0xad, 0xa7, 0x17, 0x9e, 0x84, 0xf3, 0xb9, 0xca, 0xc2, 0xfc, 0x63, 0x25, 0x50};

// The cold key: standard base64 of PKCS#8, else base64url without fill.
Result<PrivateKey> parseColdKey(std::string_view cold_private_key) {
  auto der = Base64StdDecode(cold_private_key);
  if (!der.ok()) {
    der = Base64RawURLDecode(cold_private_key);
    // When both decodings fail, the error tells of the second one.
    if (!der.ok()) return Errorf("%w: %v", ErrVaultColdKey, der.error());
  }
  auto key = PrivateKey::FromPKCS8(*der);
  // The decoded bytes are the private key in the clear, so they are wiped before the result is
  // looked at, on failure too.
  OPENSSL_cleanse(der->data(), der->size());
  if (!key.ok()) {
    if (Is(key.error(), ErrNotECDSAPrivateKey) || Is(key.error(), ErrNotP256)) {
      return Errorf("%w: ожидалась P-256", ErrVaultColdKey);
    }
    return Errorf("%w: %v", ErrVaultColdKey, key.error());
  }
  return key;
}

// The cold key's secret number, 32 big-endian bytes.
Result<std::string> coldScalar(std::string_view cold_private_key) {
  VOX_ASSIGN_OR_RETURN(PrivateKey key,
                       CachedPrivateKey("vault-cold", cold_private_key, parseColdKey));
  // This is a copy of the secret; the caller wipes it.
  return key.Scalar();
}

// HKDF output read as a number c and mapped into [1, n−1] as (c mod (n−1)) + 1;
// 48 bytes make the bias of the reduction negligible.
Result<PrivateKey> vaultPrivateFrom(std::string_view scalar) {
  auto okm = HKDFSHA256(scalar, kVaultSalt, kVaultInfo, 48);
  if (!okm.ok()) return Errorf("vault: вывод не удался: %w", okm.error());
  BIGNUM* c = BN_bin2bn(reinterpret_cast<const unsigned char*>(okm->data()), 48, nullptr);
  BIGNUM* m = BN_bin2bn(kOrderMinusOne, sizeof kOrderMinusOne, nullptr);
  BN_CTX* ctx = BN_CTX_new();
  std::string secret(32, '\0');
  // The chain stops at the first null or failed step. The remainder lies in 0..n−2, so adding 1
  // rules out zero: c = n−1 gives 1, c = n−2 gives n−1. The padded write keeps leading zeros, as
  // FromScalar takes exactly 32 bytes.
  bool ok = c && m && ctx && BN_mod(c, c, m, ctx) == 1 && BN_add_word(c, 1) == 1 &&
            BN_bn2binpad(c, reinterpret_cast<unsigned char*>(secret.data()), 32) == 32;
  // c holds the secret number and is cleared as it is freed; m is a public constant. All three
  // frees accept null.
  BN_clear_free(c);
  BN_free(m);
  BN_CTX_free(ctx);
  OPENSSL_cleanse(okm->data(), okm->size());
  if (!ok) return Error::New("vault: вывод не удался: bignum");
  auto key = PrivateKey::FromScalar(secret);
  OPENSSL_cleanse(secret.data(), secret.size());
  if (!key.ok()) return Errorf("vault: приватный ключ не собрался: %w", key.error());
  return std::move(*key);
}

// base64url without fill, else with fill.
Result<std::string> decodeBase64URL(std::string_view text) {
  auto raw = Base64RawURLDecode(text);
  if (raw.ok()) return raw;
  return Base64URLDecode(text);
}

Result<PrivateKey> parseP256PrivateURLUncached(std::string_view text) {
  auto der = decodeBase64URL(text);
  if (!der.ok()) return Errorf("разбор приватного ключа: %w", der.error());
  auto key = PrivateKey::FromPKCS8(*der);
  OPENSSL_cleanse(der->data(), der->size());
  if (!key.ok()) {
    if (Is(key.error(), ErrNotECDSAPrivateKey)) return Error::New("ключ не ECDSA");
    return Errorf("разбор PKCS8: %w", key.error());
  }
  return std::move(*key);
}

Result<PrivateKey> parseP256PrivateURL(std::string_view text) {
  return CachedPrivateKey("vault-url", text, parseP256PrivateURLUncached);
}

}  // namespace

Result<VaultKeyPair> DeriveVaultKeyPair(std::string_view cold_private_key) {
  // Derivation starts from the number, not the text, so one cold key in either base64 form gives
  // the same pair.
  VOX_ASSIGN_OR_RETURN(std::string scalar, coldScalar(cold_private_key));
  auto key = vaultPrivateFrom(scalar);
  OPENSSL_cleanse(scalar.data(), scalar.size());
  if (!key.ok()) return key.take_error();
  std::string pkcs8 = key->PKCS8();
  // Public SPKI first, then private PKCS#8. Only the DER copy is wiped below; the private text
  // lives on in the returned pair.
  VaultKeyPair pair{Base64RawURLEncode(key->Public().SPKI()), Base64RawURLEncode(pkcs8)};
  OPENSSL_cleanse(pkcs8.data(), pkcs8.size());
  return pair;
}

std::string VaultSlug(std::string_view vault_public_key) {
  // The hash covers the key's text, not its decoded bytes, so a padded spelling of the same key
  // gives another slug. The result is 3 + 16 = 19 characters.
  return "__v" + SHA256Hex(vault_public_key).substr(0, 16);
}

std::string VaultPoolID(std::string_view vault_public_key) {
  return "vlt:" + std::string(vault_public_key);
}

std::string PoolID(std::string_view slug, std::string_view key) {
  std::string both(slug);
  both.append(key);
  return SHA256Hex(both);
}

Result<std::string> VaultProof(std::string_view challenge, std::string_view vault_private_key) {
  VOX_ASSIGN_OR_RETURN(PrivateKey key, parseP256PrivateURL(vault_private_key));
  auto sig = key.Sign(challenge);
  if (!sig.ok()) return Errorf("подпись вызова: %w", sig.error());
  // The raw 64-byte signature becomes 86 characters. Signing uses a fresh nonce, so two proofs of
  // one challenge differ.
  return Base64RawURLEncode(*sig);
}

std::string NormalizeRelayHost(std::string_view address) {
  std::string_view s = address;
  if (size_t i = s.find("://"); i != std::string_view::npos) s.remove_prefix(i + 3);
  // The path is cut before the search for '@', so an '@' in a path or query is not taken for the
  // end of the user part.
  if (size_t i = s.find_first_of("/?#"); i != std::string_view::npos) s = s.substr(0, i);
  if (size_t i = s.rfind('@'); i != std::string_view::npos) s.remove_prefix(i + 1);
  std::string host(TrimSpace(s));
  for (char& c : host) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  auto drop = [&host](std::string_view suffix) {
    if (host.size() >= suffix.size() &&
        host.compare(host.size() - suffix.size(), suffix.size(), suffix) == 0) {
      host.resize(host.size() - suffix.size());
    }
  };
  drop(":443");
  drop(":80");
  // The dot goes last because a port may hide it: "Relay.:443" becomes "relay.", then "relay".
  drop(".");
  return host;
}

std::string ClientProofMessage(std::string_view relay_address, std::string_view challenge) {
  std::string msg(kClientProofLabel);
  msg.push_back('\0');
  msg += NormalizeRelayHost(relay_address);
  msg.push_back('\0');
  msg.append(challenge);
  return msg;
}

}  // namespace vox::crypto
