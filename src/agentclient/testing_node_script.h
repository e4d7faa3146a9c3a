// A node's half of the facade session for tests, driven by a script: it
// answers the proof, opens what the client seals and queues what the test
// wants the client to read, sealed, clear or spoilt. The in-memory
// connection of scripted_test.cpp and the socket-level scripted facade both
// carry it.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/json.h"
#include "crypto/primitives.h"
#include "rerave/session/session_keys.h"
#include "rerave/session/signature.h"

namespace vox::agentclient::testing {

inline json::Value parse(std::string_view text) { return json::Parse(text).value(); }

// A hook a test may replace while the facade's thread calls it. The hook
// is shared, not copied, so a lambda keeps the state it changes.
template <class F>
class lockedHook {
 public:
  lockedHook& operator=(std::function<F> f) {
    auto next = f ? std::make_shared<std::function<F>>(std::move(f)) : nullptr;
    std::lock_guard lk(mu_);
    f_ = std::move(next);
    return *this;
  }
  std::shared_ptr<std::function<F>> get() const {
    std::lock_guard lk(mu_);
    return f_;
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<std::function<F>> f_;
};

struct nodeScript {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> toClient;
  bool closed = false;
  crypto::PrivateKey eph;
  std::shared_ptr<rerave::sessionKeys> keys;
  std::vector<json::Value> received;  // opened frames after the proof
  json::Value proof;
  // What the node answers "session.open" with: sealed unless clearAnswer.
  json::Value entryAnswer = parse(R"({"ok":0,"result":{"client":"c1","state":"unsealed"}})");
  bool clearAnswer = false;
  // False: the node takes the proof and never answers it.
  bool answerEntry = true;
  lockedHook<void(nodeScript&, const json::Value&)> onRequest;
  // Told, with no lock held, that something was queued or the script hung
  // up (the socket-level facade starts its writer from it).
  std::function<void()> onPush;

  nodeScript() { eph = crypto::PrivateKey::Generate().value(); }

  json::Value hello(std::string_view state = "unsealed") {
    auto node = crypto::PrivateKey::Generate().value();
    const std::string point = eph.Public().Point();
    json::Value h = json::Value::MakeObject();
    json::Value n = json::Value::MakeObject();
    n.Set("key", Base64StdEncode(node.Public().SPKI()));
    json::Value k = json::Value::MakeObject();
    k.Set("alg", "ECDH-P256-AESGCM");
    k.Set("key", Base64StdEncode(point));
    k.Set("sig", rerave::signNodeExchange(node, point).value());
    h.Set("node", n);
    h.Set("kex", k);
    h.Set("state", state);
    return h;
  }
  void pushRaw(std::string text) {
    std::function<void()> kick;
    {
      std::lock_guard lk(mu);
      toClient.push_back(std::move(text));
      cv.notify_all();
      kick = onPush;
    }
    if (kick) kick();
  }
  void pushClear(const json::Value& f) { pushRaw(json::Marshal(f).value()); }
  void pushSealed(const json::Value& f) {
    json::Value env = json::Value::MakeObject();
    env.Set("enc", keys->sealFrame(json::Marshal(f).value()).value());
    pushClear(env);
  }
  // A sealed frame spoilt on the way: the node's counter moved on.
  void pushSpoilt(const json::Value& f) {
    std::string sealed = Base64StdDecode(keys->sealFrame(json::Marshal(f).value()).value()).value();
    sealed[0] ^= 1;
    json::Value env = json::Value::MakeObject();
    env.Set("enc", Base64StdEncode(sealed));
    pushClear(env);
  }
  void hangUp() {
    std::function<void()> kick;
    {
      std::lock_guard lk(mu);
      closed = true;
      cv.notify_all();
      kick = onPush;
    }
    if (kick) kick();
  }
  std::vector<json::Value> got() {
    std::lock_guard lk(mu);
    return received;
  }

  void fromClient(const std::string& text) {
    json::Value f = parse(text);
    if (!keys) {
      std::string point = Base64StdDecode(f.GetString("key")).value();
      auto shared = eph.ECDH(crypto::PublicKey::FromPoint(point).value()).value();
      keys = rerave::sessionKeys::forNode(shared).value();
      proof = parse(keys->openFrame(f.GetString("proof")).value());
      if (!answerEntry) return;
      clearAnswer ? pushClear(entryAnswer) : pushSealed(entryAnswer);
      return;
    }
    json::Value opened = parse(keys->openFrame(f.GetString("enc")).value());
    {
      std::lock_guard lk(mu);
      received.push_back(opened);
    }
    if (auto hook = onRequest.get()) (*hook)(*this, opened);
  }
};

}  // namespace vox::agentclient::testing
