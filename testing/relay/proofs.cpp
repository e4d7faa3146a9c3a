/*
 * Computes pool ids and slugs, checks pool proofs and counts the work bits of a knock. The
 * functions keep no state, and malformed keys or proofs yield false rather than an error. Either
 * proof check takes the signed text as message: the bare challenge, or the output of BoundMessage
 * when the proof is tied to a host. The vault functions share one key parser, whose empty key
 * means the text was unusable.
 */
#include "testing/relay/proofs.h"

#include <cctype>

#include "base/encoding.h"
#include "crypto/crypto.h"
#include "crypto/primitives.h"

namespace vox::standin {
namespace {

std::string hexSHA256(std::string_view s) { return HexEncode(crypto::SHA256(s)); }

// Tries a second base64url decoder when the first refuses the text. An empty key covers both
// undecodable text and bytes that are no valid key.
crypto::PublicKey vaultKey(std::string_view keyText) {
  auto der = Base64RawURLDecode(keyText);
  if (!der.ok()) der = Base64URLDecode(keyText);
  if (!der.ok()) return {};
  auto key = crypto::PublicKey::FromSPKI(*der);
  return key.ok() ? *key : crypto::PublicKey();
}

bool endsWith(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

}  // namespace

std::string PlainPoolID(std::string_view slug, std::string_view key) {
  std::string joined(slug);
  joined += key;
  return hexSHA256(joined);
}

std::string VaultSlugOf(std::string_view keyText) {
  return "__v" + hexSHA256(keyText).substr(0, 16);
}

std::string NormalHost(std::string_view host) {
  std::string h;
  for (char c : host) h += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Just a whole trailing port matches: "Example:443" becomes "example", while "localhost:8080"
  // stays as it is.
  if (endsWith(h, ":443")) h.resize(h.size() - 4);
  if (endsWith(h, ":80")) h.resize(h.size() - 3);
  return h;
}

std::string BoundMessage(std::string_view label, std::string_view host,
                         std::string_view challenge) {
  std::string m(label);
  // Appended as a char, because the string literal "\0" would add nothing. The zero bytes keep
  // label "ab" with host "c" apart from "a" with "bc".
  m += '\0';
  m += host;
  m += '\0';
  m += challenge;
  return m;
}

bool PlainProofHolds(std::string_view key, std::string_view message, std::string_view proof) {
  // The comparison is on hex text, so a proof in upper-case hex does not match.
  return crypto::ConstantTimeEqual(HexEncode(crypto::HMACSHA256(key, message)), proof);
}

bool VaultProofHolds(std::string_view keyText, std::string_view message, std::string_view proof) {
  crypto::PublicKey key = vaultKey(keyText);
  auto sig = Base64RawURLDecode(proof);
  if (key.empty() || !sig.ok() || sig->size() != 64) return false;
  return key.Verify(message, *sig);
}

bool VaultKeyParses(std::string_view keyText) { return !vaultKey(keyText).empty(); }

int KnockWorkBits(std::string_view chat, int64_t epoch, std::string_view e,
                  std::string_view nonce) {
  std::string text = "vox:knock:v1:";
  text += chat;
  text += ':' + std::to_string(epoch) + ':' + hexSHA256(e) + ':';
  text += nonce;
  std::string d = crypto::SHA256(text);
  // A digest starting 00 1f gives 8 + 3 = 11 bits: the zero byte counts whole, and 1f has three
  // leading zeros. The first non-zero byte ends the count.
  int bits = 0;
  for (unsigned char b : d) {
    if (b == 0) {
      bits += 8;
      continue;
    }
    while ((b & 0x80) == 0) {
      ++bits;
      b <<= 1;
    }
    break;
  }
  return bits;
}

}  // namespace vox::standin
