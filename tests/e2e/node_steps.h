// Steps the end-to-end tests take with a node process: waiting for its
// facade's address and stopping it by signal.
#pragma once

#include <signal.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "base/error.h"
#include "base/json.h"
#include "rerave/testclient/test_client.h"
#include "tests/e2e/node_process.h"

namespace vox::e2e {

// The port of the "VOX-FACADE ws://HOST:PORT/rerave" line, once the start
// lines that follow it are out too; 0 when they did not come.
inline uint16_t FacadePort(Process& p) {
  auto line = p.WaitLine("VOX-FACADE ws://");
  if (!line || !p.WaitLine("rerave/1 на ws://")) return 0;
  return static_cast<uint16_t>(std::atoi(line->c_str() + line->rfind(':') + 1));
}

// SIGTERM, then the clean exit and its closing line.
inline void StopNode(Process& p) {
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
  const std::string out = p.Output();
  EXPECT_NE(out.find("останавливаюсь по сигналу"), std::string::npos) << out;
  EXPECT_NE(out.find("узел закрыт за "), std::string::npos) << out;
  EXPECT_EQ(out.find("не закрылся"), std::string::npos) << out;
}

// Enters the node at port as the client key by method ("init" on a fresh
// node, "password" on a sealed one) and creates the profile "Анна" when
// create is set; the client, or what failed.
inline Result<std::unique_ptr<rerave::testing::TestClient>> Enter(
    uint16_t port, const rerave::testing::clientKey& key, std::string_view method,
    std::string_view password, bool create) {
  using rerave::testing::TestClient;
  auto shown = [](const json::Value& v) { return json::Marshal(v).value_or("?"); };
  auto c = TestClient::Dial(port);
  if (!c.ok()) return Error::New("dial: " + c.error().text());
  auto opened = (*c)->Open(TestClient::proof(method, &key, password));
  if (!opened.ok()) return Error::New("entry: " + opened.error().text());
  if (opened->Find("ok") == nullptr) return Error::New("entry refused: " + shown(*opened));
  if (create) {
    json::Value args = json::Value::MakeObject();
    args.Set("name", "Анна");
    auto made = (*c)->Do("profile.create", args);
    if (!made.ok()) return Error::New("profile.create: " + made.error().text());
    if (made->Find("ok") == nullptr) return Error::New("profile.create refused: " + shown(*made));
  }
  return std::move(*c);
}

// Enter, then the profile's DID, or what failed.
inline std::string EnterAndReadDID(uint16_t port, const rerave::testing::clientKey& key,
                                   std::string_view method, std::string_view password,
                                   bool create) {
  auto c = Enter(port, key, method, password, create);
  if (!c.ok()) return c.error().text();
  auto got = (*c)->Do("profile.get");
  if (!got.ok()) return "profile.get: " + got.error().text();
  const std::string did(got->Get("result").Get("self").GetString("id"));
  return did.empty() ? "no DID: " + json::Marshal(*got).value_or("?") : did;
}

}  // namespace vox::e2e
