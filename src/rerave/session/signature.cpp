/*
 * Signs and verifies labelled byte sequences for the facade exchange, as ECDSA P-256 carried in
 * base64 text. signedBytes builds the message for signing, verifying and digests alike, so the
 * three cannot drift apart. The node and client functions fix the label and the order of the parts
 * on top of the general pair. Signing reports its failures as errors, while verification turns
 * each failed step into false.
 */
#include "rerave/session/signature.h"

#include "base/encoding.h"
#include "base/shared_values.h"
#include "crypto/crypto.h"

namespace vox::rerave {

namespace {

// ECDSA hashes what it signs, so the labelled parts are signed whole.
std::string signedBytes(std::string_view label, std::initializer_list<std::string_view> parts) {
  size_t n = label.size();
  for (std::string_view p : parts) n += p.size();
  std::string out;
  out.reserve(n);
  out.append(label);
  for (std::string_view p : parts) out.append(p);
  return out;
}

}  // namespace

std::string signDigest(std::string_view label, std::initializer_list<std::string_view> parts) {
  // Sign hashes the same joined bytes itself, so this digest is not an input for signP1363:
  // passing it there would hash twice.
  return crypto::SHA256(signedBytes(label, parts));
}

Result<std::string> signP1363(const crypto::PrivateKey& key, std::string_view label,
                              std::initializer_list<std::string_view> parts) {
  auto sig = key.Sign(signedBytes(label, parts));
  if (!sig.ok()) return Errorf("rerave: подпись: %w", sig.error());
  // The fixed size gives the fixed text width: 64 bytes are 21 groups of three and one byte over,
  // so 22 groups of four, 88 characters.
  if (sig->size() != crypto::kP256SignatureSize) {
    return Errorf("rerave: подпись: %w",
                  Errorf("signature of %d bytes, want %d", sig->size(), crypto::kP256SignatureSize));
  }
  return Base64StdEncode(*sig);
}

bool verifyP1363(std::string_view public_key, std::string_view signature,
                 std::string_view label, std::initializer_list<std::string_view> parts) {
  auto key = crypto::ParseP256Public(public_key);
  if (!key.ok()) return false;
  auto sig = Base64StdDecode(signature);
  // The size is judged after decoding, because 65 bytes also encode to 88 characters and the text
  // length would not tell them apart.
  if (!sig.ok() || sig->size() != crypto::kP256SignatureSize) return false;
  return key->Verify(signedBytes(label, parts), *sig);
}

std::string nodeSignatureDigest(std::string_view node_point) {
  return signDigest(kFacadeNodeSignatureLabel, {node_point});
}

// The node's point goes first, as in signClientExchange and verifyClientExchange; changing the
// order in one of them alone breaks the match.
std::string clientSignatureDigest(std::string_view node_point, std::string_view client_key) {
  return signDigest(kFacadeClientSignatureLabel, {node_point, client_key});
}

Result<std::string> signNodeExchange(const crypto::PrivateKey& node_key,
                                     std::string_view node_point) {
  return signP1363(node_key, kFacadeNodeSignatureLabel, {node_point});
}

bool verifyNodeExchange(std::string_view node_key, std::string_view signature,
                        std::string_view node_point) {
  return verifyP1363(node_key, signature, kFacadeNodeSignatureLabel, {node_point});
}

Result<std::string> signClientExchange(const crypto::PrivateKey& client_key,
                                       std::string_view node_point,
                                       std::string_view client_key_bytes) {
  return signP1363(client_key, kFacadeClientSignatureLabel, {node_point, client_key_bytes});
}

// client_key is the text of the key that verifies; client_key_bytes are signed content, placed
// after the node's point.
bool verifyClientExchange(std::string_view client_key, std::string_view signature,
                          std::string_view node_point, std::string_view client_key_bytes) {
  return verifyP1363(client_key, signature, kFacadeClientSignatureLabel,
                     {node_point, client_key_bytes});
}

}  // namespace vox::rerave
