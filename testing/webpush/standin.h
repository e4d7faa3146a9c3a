// The stand-in Web Push receiver: plays a push service and the receiving
// browser on loopback. It makes subscriptions (a fresh user-agent P-256 key
// pair and auth secret each), and for every POST to an endpoint checks what
// a push service and the browser would: the headers, the VAPID token
// (header text, ES256 signature against "k=", "aud" equal to its own
// origin, "exp" ahead by at most 24 h, "sub" present), then decrypts the
// body with its own reading of RFC 8291/8188. Each request is recorded with
// the plaintext and every check's result, and answered 201, 400 naming the
// first failed check, or a status the test scripted. Not a product feature.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace vox::standin::webpush {

struct Options {
  std::string listen = "127.0.0.1:0";
  std::string certFile, keyFile;  // PEM; both set: https
  std::string logFile;            // JSON lines, one per request; "" for none
};

// What the subscriber hands to the application server.
struct Subscription {
  std::string id;        // the last path segment of the endpoint
  std::string endpoint;  // absolute URL
  std::string p256dh;    // unpadded URL-safe base64
  std::string auth;
};

struct Check {
  std::string name;  // "content-type", "vapid-signature", "decrypt", ...
  bool ok = false;
  std::string detail;
};

struct Received {
  std::string id;  // the subscription id, "" for an unknown endpoint
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;       // as it arrived
  std::string plaintext;  // empty when the body did not open
  std::vector<Check> checks;
  int status = 0;  // what was answered
  bool Accepted() const;
};

// Opens one aes128gcm body with the receiving key and auth secret (raw
// bytes): one record, rs and idlen as sent, the last-record delimiter 0x02.
Result<std::string> Decrypt(std::string_view uaPrivateScalar, std::string_view authSecret,
                            std::string_view body);

class Server {
 public:
  static Result<std::unique_ptr<Server>> Start(Options opts);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // "https://HOST:PORT" (or http), without a trailing slash: the VAPID
  // audience it expects.
  std::string Origin() const;
  uint16_t Port() const;
  void Stop();

  // A fresh subscription at this server.
  Result<Subscription> Subscribe();

  // Scripting, from the next request on. Status 0 clears. A queued status
  // is used once, before the endpoint's standing one.
  void SetStatus(const std::string& id, int status);
  void QueueStatus(const std::string& id, int status);
  void SetDelay(std::chrono::milliseconds delay);
  // Pads every push answer's body with that many bytes (a push service
  // that talks too much).
  void SetAnswerPadding(size_t bytes);

  // Requests that reached the endpoint, whatever the answer.
  int64_t Requests(const std::string& id) const;
  std::vector<Received> Messages(const std::string& id) const;
  // Waits until at least n accepted messages reached the endpoint, or the
  // timeout passes; answers whether they did.
  bool WaitMessages(const std::string& id, size_t n, std::chrono::milliseconds timeout) const;

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vox::standin::webpush
