// The receiving browser's side of RFC 8291 and RFC 8188, written apart from
// the node's sender so that a fault in one is not hidden by the same fault
// in the other.
#include <cstdint>
#include <string>

#include "crypto/primitives.h"
#include "testing/webpush/standin.h"

namespace vox::standin::webpush {

Result<std::string> Decrypt(std::string_view uaPrivateScalar, std::string_view authSecret,
                            std::string_view body) {
  // RFC 8188 header: salt(16) rs(4) idlen(1) keyid(idlen).
  if (body.size() < 21) return Error::New("decrypt: body shorter than its header");
  const std::string_view salt = body.substr(0, 16);
  uint32_t rs = 0;
  for (int i = 0; i < 4; ++i) rs = (rs << 8) | static_cast<uint8_t>(body[16 + i]);
  const size_t idlen = static_cast<uint8_t>(body[20]);
  if (body.size() < 21 + idlen) return Error::New("decrypt: key id cut short");
  const std::string_view senderPoint = body.substr(21, idlen);
  const std::string_view record = body.substr(21 + idlen);
  if (rs < 18) return Errorf("decrypt: rs %d too small", static_cast<int64_t>(rs));
  if (record.size() > rs) return Error::New("decrypt: more than one record");
  if (record.size() < crypto::kGCMTagSize + 1) return Error::New("decrypt: record too short");

  auto ua = crypto::PrivateKey::FromScalar(uaPrivateScalar);
  if (!ua.ok()) return Errorf("decrypt: receiving key: %w", ua.error());
  auto sender = crypto::PublicKey::FromPoint(senderPoint);
  if (!sender.ok()) return Errorf("decrypt: key id is no P-256 point: %w", sender.error());
  auto ecdh = ua->ECDH(*sender);
  if (!ecdh.ok()) return ecdh.error();

  std::string keyInfo("WebPush: info");
  keyInfo.push_back('\0');
  keyInfo += ua->Public().Point();
  keyInfo += senderPoint;
  auto ikm = crypto::HKDFSHA256(*ecdh, authSecret, keyInfo, 32);
  if (!ikm.ok()) return ikm.error();
  auto cek = crypto::HKDFSHA256(*ikm, salt, std::string("Content-Encoding: aes128gcm\0", 28), 16);
  auto nonce = crypto::HKDFSHA256(*ikm, salt, std::string("Content-Encoding: nonce\0", 24), 12);
  if (!cek.ok() || !nonce.ok()) return Error::New("decrypt: key derivation failed");
  auto plain = crypto::OpenAESGCM(*cek, *nonce, record);
  if (!plain.ok()) return Errorf("decrypt: record does not open: %w", plain.error());

  // Padding: zeros after the delimiter; the only record is the last one.
  size_t end = plain->size();
  while (end > 0 && (*plain)[end - 1] == '\0') --end;
  if (end == 0 || static_cast<uint8_t>((*plain)[end - 1]) != 0x02) {
    return Error::New("decrypt: no last-record delimiter 0x02");
  }
  plain->resize(end - 1);
  return std::move(*plain);
}

}  // namespace vox::standin::webpush
