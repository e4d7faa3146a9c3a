// Test helpers for facade connections: a fake socket that records what the
// connection wrote, and a fixture with a real listener on loopback.
#pragma once

#include <condition_variable>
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
  json::Value frame(size_t n, std::chrono::milliseconds wait = std::chrono::seconds(5)) {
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

inline std::string codeOf(const json::Value& f) { return std::string(f.GetString("code")); }
inline std::string messageOf(const json::Value& f) { return std::string(f.GetString("message")); }

}  // namespace vox::rerave::testing
