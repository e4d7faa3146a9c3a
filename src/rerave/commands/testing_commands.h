// Test helpers for command handlers: a connection over a fake socket whose
// session counts as open, on a Server whose engine calls are a fake.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "rerave/commands/engine_calls.h"
#include "rerave/conn/testing_facade.h"

namespace vox::rerave::testing {

// What a fake was asked, in order; calls may come from any thread.
class callLog {
 public:
  std::vector<std::string> seen() {
    std::lock_guard lk(mu_);
    return seen_;
  }
  void reset() {
    std::lock_guard lk(mu_);
    seen_.clear();
  }

 protected:
  void note(std::string what) {
    std::lock_guard lk(mu_);
    seen_.push_back(std::move(what));
  }

 private:
  std::mutex mu_;
  std::vector<std::string> seen_;
};

// Checks a command's answer: want is "ok" followed by the result's JSON
// text, or the error's code, whose message must be message.
inline void expectAnswer(const json::Value& f, const std::string& want, const std::string& message) {
  const std::string text = json::Marshal(f).value_or("?");
  if (want.rfind("ok", 0) == 0) {
    ASSERT_NE(f.Find("ok"), nullptr) << text;
    EXPECT_EQ(json::Marshal(f.Get("result")).value_or("?"), want.substr(2));
  } else {
    EXPECT_EQ(codeOf(f), want) << text;
    EXPECT_EQ(messageOf(f), message);
  }
}

// The engine calls as a test sets them; setters change the running
// identity as the engine would, then answer their set failure.
class fakeNodeCalls : public nodeCalls {
 public:
  Error setName(engine::Node& node, const std::string& name) override {
    note("setName " + name);
    node.updateIdentity([&](identity::Identity& id) { id.Name = name; });
    return setFails;
  }
  Error setLanguage(engine::Node& node, const std::string& tag) override {
    note("setLanguage " + tag);
    node.updateIdentity([&](identity::Identity& id) { id.Lang = tag; });
    return setFails;
  }
  Error setAvatarImage(engine::Node& node, const std::string& image) override {
    note("setAvatarImage " + std::to_string(image.size()));
    node.updateIdentity([&](identity::Identity& id) { id.Image = image; });
    return setFails;
  }
  Result<invite::Description> describeInvite(engine::Node&, std::string_view link,
                                             std::string_view, std::string_view asDID) override {
    note("describe " + std::string(link) + " as " + std::string(asDID));
    return describe ? describe() : Result<invite::Description>(invite::Description{});
  }
  Result<SearchResult> searchMessages(const Context& ctx, engine::Node&,
                                      const SearchQuery& q) override {
    note("search " + q.Text);
    return search ? search(ctx, q) : Result<SearchResult>(SearchResult{});
  }

  std::vector<std::string> calls() {
    std::lock_guard lk(mu_);
    return calls_;
  }

  Error setFails;
  std::function<Result<invite::Description>()> describe;
  std::function<Result<SearchResult>(const Context&, const SearchQuery&)> search;

 private:
  void note(std::string what) {
    std::lock_guard lk(mu_);
    calls_.push_back(std::move(what));
  }
  std::mutex mu_;
  std::vector<std::string> calls_;
};

// A Server with a connection over a fake socket, made by start(); dispatch
// is what the reader calls once a frame was admitted.
class CommandTest : public ServerTest {
 protected:
  void TearDown() override {
    conn.reset();
    if (srv) srv->Close();
  }
  // Initialises the node, with the profile "Анна" ("ru") when asked. The
  // fake stands in for the engine's calls unless realCalls is set first;
  // parts, when set, puts further stand-ins in.
  void start(bool withProfile = true) {
    serverOptions o = options();
    if (!realCalls) o.parts.engine = fake;
    if (parts) parts(o.parts);
    srv = newServer(std::move(o));
    ASSERT_NE(srv, nullptr);
    auto c = srv->Init(kPassword, "первый", NewClientKeyText(), "");
    ASSERT_TRUE(c.ok()) << c.error().text();
    if (withProfile) {
      VOX_ASSERT_OK(srv->openNodeWith("Анна", "ru"));
    }
    conn = std::make_shared<connState>(*srv, wire);
  }
  // Another connection to the same Server.
  std::shared_ptr<connState> another(std::shared_ptr<fakeWire> w) {
    return std::make_shared<connState>(*srv, std::move(w));
  }
  // Dispatches and answers the next frame written.
  json::Value answerTo(const json::Value& frame) {
    const size_t n = wire->count();
    conn->dispatch(frame);
    return wire->frame(n);
  }
  json::Value answer(std::string_view frame) { return answerTo(frameOf(frame)); }
  // A text is no frame: it would be dispatched as a JSON string.
  json::Value answerTo(const char*) = delete;
  static json::Value frameOf(std::string_view text) {
    auto v = json::Parse(text);
    EXPECT_TRUE(v.ok()) << text;
    return v.ok() ? *v : json::Value();
  }

  bool realCalls = false;
  std::function<void(serverParts&)> parts;
  std::shared_ptr<fakeNodeCalls> fake = std::make_shared<fakeNodeCalls>();
  std::unique_ptr<Server> srv;
  std::shared_ptr<fakeWire> wire = std::make_shared<fakeWire>();
  std::shared_ptr<connState> conn;
};

}  // namespace vox::rerave::testing
