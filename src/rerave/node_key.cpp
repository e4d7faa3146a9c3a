/*
 * Gives the node a signing key that survives restarts and names clients by their key text. Loading
 * goes through file read, base64, PKCS#8 and key kind, each with its own error text, so the
 * message tells which stage failed.
 */
#include "rerave/node_key.h"

#include <filesystem>

#include "base/atomic_file.h"
#include "base/encoding.h"

namespace vox::rerave {

namespace {

// Groups the wrong-kind errors of private and public keys, which both parsers report as a fixed
// text without a wrapped cause.
bool notP256(const Error& err) {
  return Is(err, crypto::ErrNotECDSAPrivateKey) || Is(err, crypto::ErrNotECDSAPublicKey) ||
         Is(err, crypto::ErrNotP256);
}

}  // namespace

Result<crypto::PrivateKey> loadNodeKey(const std::string& data_dir) {
  const std::string path = (std::filesystem::path(data_dir) / kNodeKeyFile).string();
  auto text = ReadFile(path);
  if (!text.ok()) {
    // Only a missing file leads to a new key. Any other read failure is returned, because making a
    // key then could replace the one clients already know.
    if (Is(text.error(), kErrNotExist)) return newNodeKey(data_dir);
    return Errorf("rerave: ключ узла не прочитан: %w", text.error());
  }
  auto der = Base64StdDecode(*text);
  if (!der.ok()) return Errorf("rerave: ключ узла не разбирается: %w", der.error());
  auto key = crypto::PrivateKey::FromPKCS8(*der);
  if (!key.ok()) {
    if (notP256(key.error())) return Error::New("rerave: ключ узла не ECDSA P-256");
    return Errorf("rerave: ключ узла не PKCS8: %w", key.error());
  }
  return key;
}

Result<crypto::PrivateKey> newNodeKey(const std::string& data_dir) {
  auto key = crypto::PrivateKey::Generate();
  if (!key.ok()) return Errorf("rerave: ключ узла: %w", key.error());
  if (Error err = MakeDirs(data_dir, 0700)) return Errorf("rerave: каталог данных: %w", err);
  const std::string path = (std::filesystem::path(data_dir) / kNodeKeyFile).string();
  // A failed write returns the error instead of the key, which the next start would not find.
  if (Error err = WriteFileAtomic(path, Base64StdEncode(key->PKCS8()), 0600)) {
    return Errorf("rerave: ключ узла не записан: %w", err);
  }
  return key;
}

std::string publicSPKI(const crypto::PrivateKey& key) {
  return Base64StdEncode(key.Public().SPKI());
}

Result<crypto::PublicKey> parseECDSAKey(std::string_view text) {
  auto der = Base64StdDecode(text);
  if (!der.ok()) return Errorf("ключ не разбирается: %w", der.error());
  auto key = crypto::PublicKey::FromSPKI(*der);
  if (!key.ok()) {
    if (notP256(key.error())) return Error::New("ключ не ECDSA P-256");
    return Errorf("ключ не SPKI: %w", key.error());
  }
  return key;
}

// Hashes the text undecoded, so even text that parseECDSAKey refuses gets an id.
std::string clientID(std::string_view key_text) {
  return HexEncode(crypto::SHA256(key_text).substr(0, 8));
}

}  // namespace vox::rerave
