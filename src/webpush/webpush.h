// Sending one encrypted message to one Web Push subscription: the message
// encryption of RFC 8291 (the "aes128gcm" content coding of RFC 8188), the
// VAPID token of RFC 8292 and the request of RFC 8030. Knows nothing of
// chats or devices; the caller hands over the payload, the subscription and
// the options. Safe to call from any thread; nothing is logged or retried.
//
//   webpush::Subscription sub{endpoint, p256dh, auth, vapidPrivate, vapidPublic};
//   webpush::SendOptions o{.Subscriber = "https://relay.example", .TTL = 86400,
//                          .Urgency = "high", .Topic = webpush::TopicFor(chat)};
//   auto out = webpush::Send(ctx, client, payload, sub, o);
//   if (out.gone) forget(sub.Endpoint);
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "crypto/primitives.h"
#include "httpclient/httpclient.h"

namespace vox::webpush {

// One push subscription with the VAPID key pair that goes with it. The keys
// are unpadded URL-safe base64; VAPIDPublic goes into the header verbatim.
struct Subscription {
  std::string Endpoint;
  std::string P256dh;        // the user agent's uncompressed P-256 point
  std::string Auth;          // the 16-byte authentication secret
  std::string VAPIDPrivate;  // raw P-256 scalar
  std::string VAPIDPublic;
};

struct SendOptions {
  std::string Subscriber;  // the VAPID "sub" claim
  int64_t TTL = 0;         // seconds; the TTL header is always sent
  std::string Urgency;     // left out when empty
  std::string Topic;       // left out when empty
};

// The answer of one send. gone: the push service no longer knows the
// subscription (404 or 410), which is no error.
struct Outcome {
  int status = 0;
  bool gone = false;
  Error err;
};

inline constexpr size_t kRecordSize = 4096;
// payload + 16-byte tag + 1 delimiter byte fill at most one record.
inline constexpr size_t kMaxPayload = kRecordSize - crypto::kGCMTagSize - 1;
inline constexpr size_t kSaltSize = 16;
// Answer bytes read (and dropped) before the connection is closed.
inline constexpr int64_t kMaxAnswerBody = 4096;
// How far ahead the VAPID token expires.
inline constexpr std::chrono::hours kTokenLifetime{12};

// Encrypts and posts the payload. client carries the per-request limit; its
// maxBody and maxRedirects are overridden: a push service is never followed
// to another address, so a redirect is a failed send.
Outcome Send(const Context& ctx, const httpclient::Options& client, std::string_view payload,
             const Subscription& sub, const SendOptions& opts);

// Unpadded URL-safe base64 of the first 18 bytes of SHA-256(chat id): a
// push service keeps only the newest undelivered message per topic.
std::string TopicFor(std::string_view chatID);

namespace internal {
// The aes128gcm body: salt, rs, idlen, the sender's public point, then one
// record. Salt and sender key are injected so known vectors can be checked.
Result<std::string> encrypt(std::string_view uaPublic, std::string_view authSecret,
                            std::string_view payload, std::string_view salt,
                            const crypto::PrivateKey& sender);
// "vapid t=<jwt>, k=<VAPIDPublic>" for the subscription's endpoint.
Result<std::string> vapidHeader(std::string_view subscriber,
                                std::chrono::system_clock::time_point now,
                                const Subscription& sub);
}  // namespace internal

}  // namespace vox::webpush
