/*
 * Seals and opens texts with AES-GCM and makes new keys. Seal puts the nonce in front of the
 * cipher output and Open cuts at the same offset, so the two must change together. A Key can be
 * built with any length; gcm() checks it just before the cipher is used.
 */
#include "seal/seal_key.h"

#include <utility>

#include "base/encoding.h"
#include "crypto/primitives.h"

namespace vox::seal {

namespace {

// Default keys share this string, so their accessors have something to dereference. The pointer is
// deliberately not freed, which keeps it usable while other static objects are destroyed.
const std::shared_ptr<const std::string>& emptyBytes() {
  static const auto* empty = new std::shared_ptr<const std::string>(
      std::make_shared<const std::string>());
  return *empty;
}

}  // namespace

Key::Key() : bytes_(emptyBytes()) {}

Key::Key(std::string bytes) : bytes_(std::make_shared<const std::string>(std::move(bytes))) {}

Error Key::gcm() const {
  if (size() != kKeySize) {
    return Errorf("seal: ключ печати %d байт, нужно %d", size(), kKeySize);
  }
  return Error();
}

Result<std::string> Key::Seal(std::string_view plaintext) const {
  VOX_RETURN_IF_ERROR(gcm());
  auto nonce = crypto::NonceBytes(crypto::kGCMNonceSize);
  if (!nonce.ok()) return Errorf("seal: вектор: %w", nonce.error());
  auto sealed = crypto::SealAESGCM(bytes(), *nonce, plaintext);
  if (!sealed.ok()) return Errorf("seal: шифр: %w", sealed.error());
  // The nonce may be moved from only now, after the cipher has used it.
  std::string body = std::move(nonce).value();
  body += *sealed;
  std::string out(kSealedPrefix);
  out += Base64StdEncode(body);
  return out;
}

Result<std::string> Key::Open(std::string_view text) const {
  if (!IsSealed(text)) return std::string(text);
  auto body = Base64StdDecode(text.substr(kSealedPrefix.size()));
  if (!body.ok()) return Errorf("seal: запечатанное значение не разбирается: %w", body.error());
  // A body of exactly the nonce's size is refused too, as nothing would be left to decrypt.
  if (body->size() <= crypto::kGCMNonceSize) {
    return Errorf("seal: запечатанное значение короче собственного вектора");
  }
  // Comes after the format checks, so damaged text is reported as such even with a key of the
  // wrong length.
  VOX_RETURN_IF_ERROR(gcm());
  std::string_view raw = *body;
  auto plain = crypto::OpenAESGCM(bytes(), raw.substr(0, crypto::kGCMNonceSize),
                                  raw.substr(crypto::kGCMNonceSize));
  if (!plain.ok()) {
    return Errorf("seal: значение не открылось этим ключом печати: %w", plain.error());
  }
  return std::move(plain).value();
}

Result<Key> NewKey() {
  auto bytes = crypto::RandomBytes(kKeySize);
  if (!bytes.ok()) return Errorf("seal: ключ печати: %w", bytes.error());
  return Key(std::move(bytes).value());
}

bool IsSealed(std::string_view text) { return text.starts_with(kSealedPrefix); }

}  // namespace vox::seal
