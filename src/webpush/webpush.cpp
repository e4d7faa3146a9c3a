/*
 * Sends one Web Push message: the payload is encrypted for the device, a signed VAPID token
 * identifies the sender, and both go out in a single POST to the subscription's endpoint. Send
 * decodes the device keys, makes a fresh salt and key pair, then calls encrypt and vapidHeader,
 * and returns at the first failure with the error in the Outcome. Key material is wiped at several
 * points once the next value has been derived from it.
 */
#include "webpush/webpush.h"

#include <vector>

#include "base/encoding.h"
#include "base/json.h"

namespace vox::webpush {

namespace {

// {"typ":"JWT","alg":"ES256"}, encoded once.
constexpr std::string_view kJWTHeader = "eyJ0eXAiOiJKV1QiLCJhbGciOiJFUzI1NiJ9";
constexpr std::string_view kKeyInfoLabel = "WebPush: info";
// Ends the plaintext of the last record in aes128gcm; the body here is one record, so it is the
// only delimiter used.
constexpr uint8_t kLastRecordDelimiter = 0x02;

// The key derivation labels end in a zero byte that is part of the input. A string_view does not
// include its terminator, so it is added explicitly.
std::string withZero(std::string_view label) {
  std::string s(label);
  s.push_back('\0');
  return s;
}

}  // namespace

// 18 bytes encode to exactly 24 characters without padding, within the 32 that the Topic header
// allows. The same chat gives the same topic, so a push service can replace an undelivered message
// with a newer one.
std::string TopicFor(std::string_view chatID) {
  return Base64RawURLEncode(crypto::SHA256(chatID).substr(0, 18));
}

namespace internal {

Result<std::string> encrypt(std::string_view uaPublic, std::string_view authSecret,
                            std::string_view payload, std::string_view salt,
                            const crypto::PrivateKey& sender) {
  auto ua = crypto::PublicKey::FromPoint(uaPublic);
  if (!ua.ok()) return Errorf("webpush: ключ устройства: %w", ua.error());
  auto shared = sender.ECDH(*ua);
  if (!shared.ok()) return Errorf("webpush: ECDH: %w", shared.error());
  const std::string senderPublic = sender.Public().Point();

  // The device derives the same bytes, so the order is fixed: label, zero, device key, sender key.
  // Swapping the two keys would give a message the device cannot decrypt.
  std::string keyInfo = withZero(kKeyInfoLabel);
  keyInfo.append(uaPublic);
  keyInfo.append(senderPublic);
  auto ikm = crypto::HKDFSHA256(*shared, authSecret, keyInfo, 32);
  // Wiped before the result is checked, so the secret is also cleared when the derivation failed.
  crypto::WipeBytes(shared->data(), shared->size());
  if (!ikm.ok()) return ikm.error();
  // Key and nonce come from the same input and salt; only the label and length differ. The 16
  // bytes are an AES-128 key.
  auto cek = crypto::HKDFSHA256(*ikm, salt, withZero("Content-Encoding: aes128gcm"), 16);
  if (!cek.ok()) return cek.error();
  auto nonce = crypto::HKDFSHA256(*ikm, salt, withZero("Content-Encoding: nonce"),
                                  crypto::kGCMNonceSize);
  crypto::WipeBytes(ikm->data(), ikm->size());
  if (!nonce.ok()) return nonce.error();

  // The delimiter and the GCM tag share the record with the payload, so the longest payload is
  // kRecordSize - kGCMTagSize - 1 bytes.
  if (payload.size() + crypto::kGCMTagSize + 1 > kRecordSize) {
    return Error::New("webpush: содержимое не умещается в запись");
  }
  std::string plain(payload);
  plain.push_back(static_cast<char>(kLastRecordDelimiter));
  auto sealed = crypto::SealAESGCM(*cek, *nonce, plain);
  crypto::WipeBytes(cek->data(), cek->size());
  crypto::WipeBytes(plain.data(), plain.size());
  if (!sealed.ok()) return sealed.error();

  std::string body;
  // The 5 counts four bytes of record size and one byte of key length, which stand between the
  // salt and the sender's public key.
  body.reserve(salt.size() + 5 + senderPublic.size() + sealed->size());
  body.append(salt);
  const uint32_t rs = kRecordSize;
  // Big-endian, highest byte first: a size of 4096 would be written as 00 00 10 00.
  for (int shift = 24; shift >= 0; shift -= 8) body.push_back(static_cast<char>((rs >> shift) & 0xff));
  body.push_back(static_cast<char>(senderPublic.size()));
  body.append(senderPublic);
  body.append(*sealed);
  return body;
}

Result<std::string> vapidHeader(std::string_view subscriber,
                                std::chrono::system_clock::time_point now,
                                const Subscription& sub) {
  if (subscriber.empty()) return Error::New("webpush: нет sub для VAPID");
  auto url = httpclient::ParseURL(sub.Endpoint);
  if (!url.ok() || url->scheme.empty() || url->hostname.empty()) {
    return Errorf("webpush: адрес подписки %q", sub.Endpoint);
  }
  auto scalar = Base64RawURLDecode(sub.VAPIDPrivate);
  if (!scalar.ok()) return Errorf("webpush: VAPID-ключ: %w", scalar.error());
  auto key = crypto::PrivateKey::FromScalar(*scalar);
  crypto::WipeBytes(scalar->data(), scalar->size());
  if (!key.ok()) return Errorf("webpush: VAPID-ключ: %w", key.error());

  // JWT wants whole seconds since the Unix epoch, and the lifetime is added before rounding down.
  const int64_t exp =
      std::chrono::duration_cast<std::chrono::seconds>((now + kTokenLifetime).time_since_epoch())
          .count();
  json::Object claims;
  // The audience is the push service's origin: host keeps a port if there is one, and the
  // endpoint's path is left out.
  claims.emplace_back("aud", url->scheme + "://" + url->host);
  claims.emplace_back("exp", exp);
  claims.emplace_back("sub", std::string(subscriber));
  auto claimsText = json::Marshal(json::Value(std::move(claims)));
  if (!claimsText.ok()) return claimsText.error();

  // The signature covers this exact text, so the same string goes into the token; encoding the
  // claims a second time could differ.
  std::string signingInput(kJWTHeader);
  signingInput += '.';
  signingInput += Base64RawURLEncode(*claimsText);
  auto sig = key->Sign(signingInput);
  if (!sig.ok()) return Errorf("webpush: подпись VAPID: %w", sig.error());
  return "vapid t=" + signingInput + "." + Base64RawURLEncode(*sig) + ", k=" + sub.VAPIDPublic;
}

}  // namespace internal

// Three results are possible: success with neither err nor gone set, gone without an error, or
// err. A caller that looks only at err would take a dead subscription for a delivery.
Outcome Send(const Context& ctx, const httpclient::Options& client, std::string_view payload,
             const Subscription& sub, const SendOptions& opts) {
  Outcome out;
  auto uaPublic = Base64RawURLDecode(sub.P256dh);
  if (!uaPublic.ok()) {
    out.err = Errorf("webpush: p256dh: %w", uaPublic.error());
    return out;
  }
  auto auth = Base64RawURLDecode(sub.Auth);
  if (!auth.ok()) {
    out.err = Errorf("webpush: auth: %w", auth.error());
    return out;
  }
  // Salt and sender key are new for each message, so no two messages share an encryption key and
  // nonce.
  auto salt = crypto::RandomBytes(kSaltSize);
  if (!salt.ok()) {
    out.err = salt.error();
    return out;
  }
  auto sender = crypto::PrivateKey::Generate();
  if (!sender.ok()) {
    out.err = sender.error();
    return out;
  }
  auto body = internal::encrypt(*uaPublic, *auth, payload, *salt, *sender);
  if (!body.ok()) {
    out.err = body.error();
    return out;
  }
  // The token and the metadata in the headers would travel in clear: a
  // device record naming a plain-http address is refused.
  if (auto url = httpclient::ParseURL(sub.Endpoint);
      url.ok() && !url->scheme.empty() && url->scheme != "https") {
    out.err = Errorf("webpush: адрес подписки %q не https", sub.Endpoint);
    return out;
  }
  // An endpoint that does not parse or has no scheme passes the https check above and is refused
  // in here.
  auto authorization = internal::vapidHeader(opts.Subscriber, std::chrono::system_clock::now(), sub);
  if (!authorization.ok()) {
    out.err = authorization.error();
    return out;
  }

  httpclient::Request req;
  req.method = "POST";
  req.url = sub.Endpoint;
  req.headers.push_back({"Content-Type", "application/octet-stream"});
  req.headers.push_back({"Content-Encoding", "aes128gcm"});
  req.headers.push_back({"Authorization", std::move(*authorization)});
  req.headers.push_back({"TTL", std::to_string(opts.TTL)});
  if (!opts.Urgency.empty()) req.headers.push_back({"Urgency", opts.Urgency});
  if (!opts.Topic.empty()) req.headers.push_back({"Topic", opts.Topic});
  req.body = std::move(*body);

  // Works on a copy, so the caller's options stay as they were. With no redirects allowed, the
  // token and message are not carried on to another address.
  httpclient::Options o = client;
  o.maxBody = kMaxAnswerBody;
  o.maxRedirects = 0;
  o.bodySink = nullptr;
  auto resp = httpclient::Do(ctx, req, o);
  if (!resp.ok()) {
    out.err = Errorf("webpush: отправка: %w", resp.error());
    return out;
  }
  // Set before the cases below, so the caller also sees the status of a refusal.
  out.status = resp->status;
  if (out.status >= 200 && out.status <= 299) return out;
  // The push service no longer knows this subscription, so sending again is pointless. Other
  // refusals, such as 429 or 500, set err and leave gone alone.
  if (out.status == 404 || out.status == 410) {
    out.gone = true;
    return out;
  }
  out.err = Errorf("webpush: пуш-сервис отказал: %d", out.status);
  return out;
}

}  // namespace vox::webpush
