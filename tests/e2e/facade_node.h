// One node process driven through its facade, as the end-to-end tests that
// start nodes on a stand-in relay and site use it: started on its own data
// directory, entered with a fresh client key and brought to a profile.
#pragma once

#include <chrono>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/test_ok.h"
#include "rerave/testclient/test_client.h"
#include "tests/e2e/node_process.h"
#include "tests/e2e/node_steps.h"

namespace vox::e2e {

inline constexpr const char* kFacadePassword = "корректный-конь-батарейка";

inline std::string text(const json::Value& v) { return json::Marshal(v).value_or("?"); }

inline json::Value args(std::initializer_list<std::pair<const char*, json::Value>> kv) {
  json::Value v = json::Value::MakeObject();
  for (const auto& [k, val] : kv) v.Set(k, val);
  return v;
}

struct facadeNode {
  std::unique_ptr<Process> proc;
  std::unique_ptr<rerave::testing::TestClient> client;
  std::string did;
  uint16_t port = 0;
  rerave::testing::clientKey key = rerave::testing::clientKey::New();

  // The command's result; a failed test when it did not answer "ok".
  json::Value ok(std::string_view name, json::Value a) {
    auto r = client->Do(name, std::move(a));
    EXPECT_TRUE(r.ok()) << name << ": " << (r.ok() ? "" : r.error().text());
    if (!r.ok()) return json::Value();
    EXPECT_NE(r->Find("ok"), nullptr) << name << ": " << text(*r);
    return r->Get("result");
  }
};

// Starts a node on dir (its own data directory) against the site, with the
// flags after the usual ones, and enters it with n's key: "init" on a fresh
// directory, "password" on one the node sealed before.
inline void startFacadeNode(facadeNode& n, const std::filesystem::path& dir,
                            const std::string& siteURL, std::string_view method,
                            const std::vector<std::string>& flags = {}) {
  std::vector<std::string> words{"-data", dir.string(), "-listen", "127.0.0.1:0",
                                 "-site",  siteURL,      "-no-web"};
  words.insert(words.end(), flags.begin(), flags.end());
  n.client.reset();
  n.proc = std::make_unique<Process>(VOX_NODE_PROGRAM, words);
  n.port = FacadePort(*n.proc);
  ASSERT_NE(n.port, 0) << n.proc->Output();
  auto c = rerave::testing::TestClient::Dial(n.port);
  VOX_ASSERT_OK(c);
  n.client = std::move(*c);
  auto opened =
      n.client->Open(rerave::testing::TestClient::proof(method, &n.key, kFacadePassword));
  VOX_ASSERT_OK(opened);
  ASSERT_NE(opened->Find("ok"), nullptr) << text(*opened);
}

// Starts a node on dir against the site and brings it to a profile named
// name.
inline void upFacadeNode(facadeNode& n, const std::filesystem::path& dir,
                         const std::string& siteURL, const std::string& name,
                         const std::vector<std::string>& flags = {}) {
  startFacadeNode(n, dir, siteURL, "init", flags);
  if (::testing::Test::HasFatalFailure()) return;
  json::Value made = n.ok("profile.create", args({{"name", json::Value(name)}}));
  n.did = std::string(made.Get("self").GetString("id"));
  ASSERT_FALSE(n.did.empty()) << text(made);
}

// Starts a fresh node on dir and enters it with an account file (another
// node's "account.export") instead of a new profile.
inline void upFacadeNodeFromAccount(facadeNode& n, const std::filesystem::path& dir,
                                    const std::string& siteURL, const std::string& file,
                                    const std::string& password) {
  startFacadeNode(n, dir, siteURL, "init");
  if (::testing::Test::HasFatalFailure()) return;
  json::Value taken = n.ok("account.import", args({{"file", json::Value(file)},
                                                   {"password", json::Value(password)}}));
  n.did = std::string(taken.Get("self").GetString("id"));
}

// The first state a fresh session of the node gets for the watch (the
// frame names the view and its parameters); null when none came within
// the limit.
inline json::Value viewState(facadeNode& n, json::Value watch,
                             std::chrono::seconds limit = std::chrono::seconds(30)) {
  auto c = rerave::testing::TestClient::Dial(n.port);
  if (!c.ok()) return json::Value();
  auto opened =
      (*c)->Open(rerave::testing::TestClient::proof("password", &n.key, kFacadePassword));
  if (!opened.ok() || opened->Find("ok") == nullptr) return json::Value();
  watch.Set("tag", 5);
  (*c)->SendSealed(watch);
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    auto f = (*c)->Next(std::chrono::milliseconds(500));
    if (!f.ok()) continue;
    if (const json::Value* state = f->Find("state"); state != nullptr && state->IsObject()) {
      return *state;
    }
  }
  return json::Value();
}

// The first state of a watch of view with the fields of extra.
inline json::Value viewStateOf(facadeNode& n, const std::string& view,
                               json::Value extra = json::Value::MakeObject()) {
  extra.Set("watch", view);
  return viewState(n, std::move(extra));
}

// Whether the message rows of the chat's timeline on n hold text.
inline bool timelineShows(facadeNode& n, const std::string& chat, const std::string& text) {
  const json::Value rows = viewStateOf(n, "timeline", args({{"chat", json::Value(chat)},
                                                             {"limit", json::Value(100)}}))
                               .Get("messages");
  if (!rows.IsArray()) return false;
  for (const json::Value& r : rows.array()) {
    if (r.GetString("text") == text) return true;
  }
  return false;
}

// The rows of the chat's "files" view as the node shows them.
inline std::vector<json::Value> chatFiles(facadeNode& n, const std::string& chat) {
  const json::Value rows = viewStateOf(n, "files", args({{"chat", json::Value(chat)}})).Get("files");
  if (!rows.IsArray()) return {};
  return rows.array();
}

// Links dir on n to the chat in that direction, sharing every file already
// in it ("sendSince" 0); answers the link's id.
inline std::string linkFolder(facadeNode& n, const std::string& chat,
                              const std::filesystem::path& dir, const std::string& direction) {
  std::filesystem::create_directories(dir);
  const std::string id(n.ok("folder.link", args({{"chat", json::Value(chat)},
                                                 {"path", json::Value(dir.string())},
                                                 {"direction", json::Value(direction)},
                                                 {"sendSince", json::Value(int64_t{0})}}))
                           .Get("link")
                           .GetString("id"));
  EXPECT_FALSE(id.empty());
  return id;
}

// A second session of the node that watches the chat's timeline (tag 7,
// limit 50).
inline std::unique_ptr<rerave::testing::TestClient> watchTimeline(facadeNode& n,
                                                                  const std::string& chat) {
  auto c = rerave::testing::TestClient::Dial(n.port);
  EXPECT_TRUE(c.ok());
  if (!c.ok()) return nullptr;
  auto opened =
      (*c)->Open(rerave::testing::TestClient::proof("password", &n.key, kFacadePassword));
  EXPECT_TRUE(opened.ok() && opened->Find("ok") != nullptr);
  json::Value w = args({{"watch", json::Value("timeline")}, {"tag", json::Value(7)},
                        {"chat", json::Value(chat)}, {"limit", json::Value(50)}});
  (*c)->SendSealed(w);
  return std::move(*c);
}

}  // namespace vox::e2e
