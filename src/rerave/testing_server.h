// Test helpers for the facade server: a temporary data directory, a server
// over it on a manual clock, and the engine parts its node starts with.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/test_ok.h"
#include "engine/core/testing_fakes.h"
#include "rerave/server.h"
#include "rerave/testing_util.h"

namespace vox::rerave::testing {

inline constexpr std::string_view kPassword = "пароль-верный";  // 13 code points
inline constexpr std::string_view kWrongPassword = "пароль-неверный";

// The one place that chooses the engine parts of a node opened in tests.
class testModels : public nodeModels {
 public:
  engine::NodeParts parts() override {
    engine::NodeParts p;
    p.quarantine = std::make_shared<engine::testing::FakeQuarantine>();
    p.ports = ports;
    return p;
  }
  engine::NodePorts ports;
};

class TempDataDir {
 public:
  TempDataDir() {
    std::string tmpl =
        (std::filesystem::temp_directory_path() / "vox-rerave-XXXXXX").string();
    if (mkdtemp(tmpl.data()) != nullptr) root_ = tmpl;
  }
  ~TempDataDir() { removeAll(); }
  // Moved, never copied: a copy would leave two owners of one directory,
  // and the directory given up by an assignment would stay behind.
  TempDataDir(const TempDataDir&) = delete;
  TempDataDir& operator=(const TempDataDir&) = delete;
  TempDataDir& operator=(TempDataDir&& other) noexcept {
    if (this != &other) {
      removeAll();
      root_ = std::exchange(other.root_, {});
    }
    return *this;
  }
  // The data directory lies one level down, so tests may put things beside it.
  std::string data() const { return root_ + "/data"; }
  std::string root() const { return root_; }
  std::string file(std::string_view name) const { return data() + "/" + std::string(name); }

 private:
  void removeAll() {
    std::error_code ec;
    if (!root_.empty()) std::filesystem::remove_all(root_, ec);
  }
  std::string root_;
};

// A fake facade connection that records what the registry asked of it.
class fakeConn : public liveConn {
 public:
  explicit fakeConn(std::string client, bool opened = true, bool unprovenSession = false)
      : client_(std::move(client)), opened_(opened), unproven_(unprovenSession) {}
  std::string client() const override { return client_; }
  bool sessionOpened() const override { return opened_; }
  bool unproven() const override { return unproven_; }
  void closeSocket() override { note("close"); }
  void vaultChanged() override { note("vault"); }
  void profileChanged() override { note("profile"); }
  void snapshotAll() override { note("all"); }
  std::vector<std::string> seen() {
    std::lock_guard g(mu_);
    return seen_;
  }

 private:
  void note(std::string what) {
    std::lock_guard g(mu_);
    seen_.push_back(std::move(what));
  }
  std::string client_;
  bool opened_, unproven_;
  std::mutex mu_;
  std::vector<std::string> seen_;
};

class ServerTest : public ::testing::Test {
 protected:
  serverOptions options() {
    serverOptions o;
    o.clock = clock.AsClock();
    o.parts.models = models;
    return o;
  }
  std::unique_ptr<Server> newServer() { return newServer(options()); }
  std::unique_ptr<Server> newServer(serverOptions o) {
    auto s = Server::NewServer(dir.data(), std::move(o));
    EXPECT_TRUE(s.ok()) << s.error().text();
    return s.ok() ? std::move(*s) : nullptr;
  }
  // A server initialised with a password and a first client, with a profile.
  std::unique_ptr<Server> initialised(std::string_view deviceKey = {}) {
    auto s = newServer();
    if (!s) return nullptr;
    auto c = s->Init(kPassword, "первый", NewClientKeyText(), deviceKey);
    EXPECT_TRUE(c.ok()) << c.error().text();
    VOX_EXPECT_OK(s->openNodeWith("Анна", "ru"));
    return s;
  }

  // A server whose home pool is "default" with key "k" at
  // wss://home.example/ws, without a fleet, with the parts tune sets:
  // initialised with a profile when init, else unsealed by the password.
  std::unique_ptr<Server> openHome(bool init, const std::function<void(serverParts&)>& tune = {}) {
    serverOptions o = options();
    o.parts.fleet = std::make_shared<fleetSteps>();
    if (tune) tune(o.parts);
    auto s = newServer(std::move(o));
    if (!s) return nullptr;
    s->PoolName = "default";
    s->PoolKey = "k";
    s->SetRelayURL("wss://home.example/ws");
    if (init) {
      EXPECT_TRUE(s->Init(kPassword, "первый", NewClientKeyText(), "").ok());
      VOX_EXPECT_OK(s->openNodeWith("Анна", "ru"));
    } else {
      EXPECT_EQ(s->UnsealPassword(kPassword), std::nullopt);
      EXPECT_TRUE(s->Node());
    }
    return s;
  }

  TempDataDir dir;
  ManualClock clock;
  std::shared_ptr<testModels> models = std::make_shared<testModels>();
};

}  // namespace vox::rerave::testing
