// Test helpers for facade connections: a fake socket that records what the
// connection wrote, a fixture with a real listener on loopback, and one
// with an open node and an admitted client on it.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/test_ok.h"
#include "rerave/conn/conn_state.h"
#include "rerave/http/listener.h"
#include "rerave/testclient/test_client.h"
#include "rerave/testing_server.h"

namespace vox::rerave::testing {

class fakeWire : public wireConn {
 public:
  void send(std::string text) override {
    std::lock_guard lk(mu_);
    sent_.push_back(std::move(text));
    cv_.notify_all();
  }
  void closeNow() override {
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  // The n-th frame written (from 0), waiting for it a bounded time.
  // The wait is generous: a loaded machine may keep the node's threads off
  // a core for seconds, and a frame that comes ends it at once.
  json::Value frame(size_t n, std::chrono::milliseconds wait = std::chrono::seconds(60)) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, wait, [&] { return sent_.size() > n; });
    if (sent_.size() <= n) return json::Value();
    auto v = json::Parse(sent_[n]);
    return v.ok() ? *v : json::Value();
  }
  size_t count() {
    std::lock_guard lk(mu_);
    return sent_.size();
  }
  bool closed() {
    std::lock_guard lk(mu_);
    return closed_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> sent_;
  bool closed_ = false;
};

// A Server on a temporary data directory behind a real listener.
class FacadeTest : public ServerTest {
 protected:
  void TearDown() override { stop(); }

  void serve(std::unique_ptr<Server> s) {
    srv = std::move(s);
    ASSERT_NE(srv, nullptr);
    auto l = httpListener::Listen(*srv, "127.0.0.1:0", plainFor ? plainFor(*srv) : nullptr);
    ASSERT_TRUE(l.ok()) << l.error().text();
    listener = std::move(*l);
  }
  void stop() {
    if (listener) listener->Close();
    listener.reset();
    if (srv) srv->Close();
    srv.reset();
  }
  // A node with a lock password and client `first` (with a device key).
  // tune sets the Server's settings before any connection can read them.
  void serveInitialised(const std::function<void(Server&)>& tune = {}) {
    auto s = newServer();
    ASSERT_NE(s, nullptr);
    if (tune) tune(*s);
    auto c = s->Init(kPassword, "первый", first.text, device.text);
    ASSERT_TRUE(c.ok()) << c.error().text();
    serve(std::move(s));
  }
  // The same node after a restart: sealed, its client list still closed.
  void restartSealed() {
    stop();
    serve(newServer());
  }
  std::unique_ptr<TestClient> dial(dialOptions o = {}) {
    auto c = TestClient::Dial(listener->Port(), std::move(o));
    EXPECT_TRUE(c.ok()) << c.error().text();
    return c.ok() ? std::move(*c) : nullptr;
  }
  // A client admitted by password.
  std::unique_ptr<TestClient> opened(const clientKey& who) {
    auto c = dial();
    if (!c) return nullptr;
    auto r = c->Open(TestClient::proof("password", &who, kPassword));
    EXPECT_TRUE(r.ok() && r->Find("ok") != nullptr) << (r.ok() ? json::Marshal(*r).value() : "");
    return c;
  }

  // The plain request handler a test serves beside the facade, if any.
  std::function<httpHandler(Server&)> plainFor;
  clientKey first = clientKey::New();
  clientKey device = clientKey::New();
  std::unique_ptr<Server> srv;
  std::unique_ptr<httpListener> listener;
};

// A Server with an open node behind a real listener, and client `first`
// admitted by password. Set models, plainFor and the like, then openNode.
class OpenNodeTest : public FacadeTest {
 protected:
  void TearDown() override {
    client.reset();
    node.reset();
    FacadeTest::TearDown();
  }
  // Initialises the node with the profile (name, "ru"). With a fleet, the
  // node's relays are that fleet's (a relay URL is set for it).
  void openNode(const std::string& name = "Анна", std::shared_ptr<fleetSteps> fleet = nullptr) {
    serverOptions o = options();
    if (fleet) o.parts.fleet = std::move(fleet);
    const bool relayed = o.parts.fleet != nullptr;
    auto s = newServer(std::move(o));
    ASSERT_NE(s, nullptr);
    if (relayed) s->SetRelayURL("wss://loop.example/ws");
    auto c = s->Init(kPassword, "первый", first.text, device.text);
    ASSERT_TRUE(c.ok()) << c.error().text();
    serve(std::move(s));
    VOX_ASSERT_OK(srv->openNodeWith(name, "ru"));
    node = srv->Node();
    ASSERT_NE(node, nullptr);
    client = opened(first);
    ASSERT_NE(client, nullptr);
  }
  // The answer to the frame; for a command, view pushes that come before
  // its answer wait in pushed for next().
  json::Value ask(const std::string& frame) {
    json::Value sent = json::Parse(frame).value();
    const bool command = sent.Find("do") != nullptr;
    client->SendSealed(sent);
    for (;;) {
      auto f = client->Next(std::chrono::seconds(30));
      EXPECT_TRUE(f.ok());
      if (!f.ok()) return json::Value();
      if (!command || f->Find("view") == nullptr) return *f;
      pushed.push_back(*f);
    }
  }
  // The next frame: first those ask set aside.
  Result<json::Value> next(std::chrono::milliseconds limit) {
    if (pushed.empty()) return client->Next(limit);
    json::Value f = std::move(pushed.front());
    pushed.pop_front();
    return f;
  }

  std::unique_ptr<TestClient> client;
  std::shared_ptr<engine::Node> node;
  std::deque<json::Value> pushed;
};

inline std::string codeOf(const json::Value& f) { return std::string(f.GetString("code")); }
inline std::string messageOf(const json::Value& f) { return std::string(f.GetString("message")); }

}  // namespace vox::rerave::testing
