/*
 * Seals a short secret to a P-256 public key and opens it with the matching private key. Sealing
 * generates a one-off key pair, runs ECDH against the recipient's key and encrypts with AES-GCM;
 * the blob is the Base64 of tag byte, one-off public point, nonce and ciphertext. Opening cuts the
 * same layout at fixed offsets, once ReadBlob has told from the first byte where the point starts.
 * The calls share no state.
 */
#include "invite/personal.h"

#include "base/encoding.h"
#include "crypto/crypto.h"
#include "crypto/primitives.h"
#include "invite/link.h"

namespace vox::invite {

const Error ErrPersonalFormat = Error::New("invite: личное приглашение неизвестного образца");

namespace {

constexpr unsigned char kTagged = 0x01;
constexpr unsigned char kUntagged = 0x04;  // the point's own first byte

// Decodes the blob and checks its first byte; returns the tag length.
Result<size_t> ReadBlob(std::string_view blob, std::string* raw) {
  auto bytes = Base64StdDecode(blob);
  if (!bytes.ok()) return Errorf("invite: личное приглашение не base64: %w", bytes.error());
  if (bytes->empty()) return Error::New("invite: пустое личное приглашение");
  unsigned char first = static_cast<unsigned char>((*bytes)[0]);
  if (first != kTagged && first != kUntagged) {
    return Errorf("%w: первый байт %#x", ErrPersonalFormat, static_cast<unsigned>(first));
  }
  *raw = std::move(*bytes);
  // The tag length doubles as the offset of the point. With 0x04 it is 0, because that byte is
  // part of the point and must be passed on with it.
  return size_t{first == kTagged ? 1u : 0u};
}

}  // namespace

Result<std::string> SealPersonal(std::string_view plaintext, std::string_view public_key) {
  auto peer = crypto::ParseP256Public(public_key);
  if (!peer.ok()) return Errorf("invite: ключ адресата: %w", peer.error());
  auto eph = crypto::PrivateKey::Generate();
  if (!eph.ok()) return Errorf("invite: эфемерный ключ: %w", eph.error());
  auto secret = eph->ECDH(*peer);
  if (!secret.ok()) return Errorf("invite: общий секрет: %w", secret.error());
  auto nonce = crypto::RandomBytes(crypto::kGCMNonceSize);
  if (!nonce.ok()) return Errorf("invite: iv: %w", nonce.error());
  auto sealed = crypto::SealAESGCM(*secret, *nonce, plaintext);
  if (!sealed.ok()) return Errorf("invite: шифр: %w", sealed.error());
  std::string point = eph->Public().Point();
  // OpenPersonal finds the nonce and ciphertext by fixed offsets, so a point of any other length
  // would make the blob unreadable.
  if (point.size() != crypto::kP256PointSize) {
    return Errorf("invite: эфемерный ключ длиной %d, ожидалось %d", point.size(),
                  crypto::kP256PointSize);
  }
  return Base64StdEncode(std::string(1, static_cast<char>(kTagged)) + point + *nonce + *sealed);
}

Result<std::string> OpenPersonal(std::string_view blob, std::string_view private_key) {
  std::string raw;
  VOX_ASSIGN_OR_RETURN(size_t t, ReadBlob(blob, &raw));
  // With a 65-byte point and a 12-byte nonce, a tagged blob needs more than 78 bytes and an
  // untagged one more than 77. This also keeps the substr offsets below within the data.
  if (raw.size() <= t + crypto::kP256PointSize + crypto::kGCMNonceSize) {
    return Error::New("invite: личное приглашение короче своей оболочки");
  }
  auto own = crypto::ParseP256Private(private_key);
  if (!own.ok()) return Errorf("invite: свой ключ: %w", own.error());
  std::string_view bytes = raw;
  auto eph = crypto::PublicKey::FromPoint(bytes.substr(t, crypto::kP256PointSize));
  if (!eph.ok()) return Errorf("invite: эфемерный ключ приглашения: %w", eph.error());
  auto secret = own->ECDH(*eph);
  if (!secret.ok()) return Errorf("invite: общий секрет: %w", secret.error());
  size_t nonce_at = t + crypto::kP256PointSize;
  auto plain = crypto::OpenAESGCM(*secret, bytes.substr(nonce_at, crypto::kGCMNonceSize),
                                  bytes.substr(nonce_at + crypto::kGCMNonceSize));
  // The cause is dropped: a wrong key and altered bytes give the same message.
  if (!plain.ok()) return Error::New("invite: личное приглашение не раскрывается этим ключом");
  return std::move(*plain);
}

Result<json::Value> OpenPersonalContentKey(std::string_view blob, std::string_view private_key) {
  VOX_ASSIGN_OR_RETURN(std::string plain, OpenPersonal(blob, private_key));
  return decodeKey(plain);
}

Result<int> PersonalBlobFormat(std::string_view blob) {
  std::string raw;
  VOX_ASSIGN_OR_RETURN(size_t t, ReadBlob(blob, &raw));
  // Checks no more than the first byte: a lone 0x04 yields 1 here, though OpenPersonal refuses it
  // as too short.
  return t == 1 ? 0 : 1;
}

}  // namespace vox::invite
