// A facade client for tests, over a real socket and the session crypto the
// clients share. It builds frames raw, so a test can send what a correct
// client never would: clear frames after the channel, repeated keys, bad
// proofs, frames that do not open.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "crypto/primitives.h"
#include "rerave/session/session_keys.h"

namespace vox::rerave::testing {

struct dialOptions {
  std::string path = "/rerave";
  // Sent when not empty; "Host" defaults to 127.0.0.1:PORT.
  std::string origin;
  std::string host;
  // The socket's receive buffer, set before connecting when above 0: small,
  // so that a client that stops reading backs the node up soon.
  int recvBuffer = 0;
};

// A client key and the texts a proof names it by.
struct clientKey {
  crypto::PrivateKey priv;
  std::string text;  // standard base64 of its SubjectPublicKeyInfo
  std::string id;    // the id the node gives it
  static clientKey New();
};

struct openOptions {
  int64_t tag = 1;
  // The ephemeral key to agree with; a fresh one when absent.
  std::optional<crypto::PrivateKey> ephemeral;
  // For the "client" method: signs the exchange and fills "sig".
  const crypto::PrivateKey* signWith = nullptr;
};

class TestClient {
 public:
  // Connects, upgrades and reads the clear hello.
  static Result<std::unique_ptr<TestClient>> Dial(uint16_t port, dialOptions opts = {});
  // The HTTP status of an upgrade request: 101 when it was accepted.
  static Result<int> UpgradeStatus(uint16_t port, dialOptions opts);
  ~TestClient();
  TestClient(const TestClient&) = delete;
  TestClient& operator=(const TestClient&) = delete;

  // {"hello": ...}'s object.
  const json::Value& hello() const { return hello_; }
  // Whether the hello's exchange key carries the node key's signature.
  bool nodeSignatureValid() const;

  // Proof objects of the five methods.
  static json::Value proof(std::string_view method, const clientKey* client,
                           std::string_view password = {}, std::string_view deviceKey = {});

  // Sends a clear "session.open" with the proof sealed under fresh keys,
  // which this client uses from then on, and answers the reply frame.
  Result<json::Value> Open(json::Value proof, openOptions opts = {});
  // Sends a sealed command and answers the first reply under its tag.
  Result<json::Value> Do(std::string_view name, json::Value args = json::Value::MakeObject());

  void SendSealed(const json::Value& frame);
  void SendClear(const json::Value& frame);
  void SendRaw(std::string text);
  // The next frame, opened when sealed; an error on timeout or close. The
  // default waits are generous: a node on a loaded machine or under a
  // sanitizer may take seconds to answer, and a frame that comes ends them.
  Result<json::Value> Next(std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // The next frame answering this tag ("ok" or "err"); others are skipped.
  Result<json::Value> Reply(int64_t tag,
                            std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // Whether the node closed the socket within the timeout (frames that come
  // first are skipped).
  bool WaitClosed(std::chrono::milliseconds timeout = std::chrono::seconds(60));
  int64_t nextTag() { return ++tag_; }
  // Stops taking messages off the socket (after the one being read), as a
  // client that never reads; resuming takes them again.
  void PauseReading(bool paused);

  struct Impl;

 private:
  explicit TestClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  json::Value hello_;
  std::shared_ptr<sessionKeys> keys_;
  int64_t tag_ = 100;
};

}  // namespace vox::rerave::testing
