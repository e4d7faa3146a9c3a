// A facade that records every request and watch with its fields and
// answers requests from a table, and a clipboard that fails on demand.
// Test-only.
#pragma once

#include <clocale>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "model.h"

namespace vox::chat::testing {

// Widths are counted with wcwidth, which needs a UTF-8 locale.
inline const bool kUTF8Locale = std::setlocale(LC_CTYPE, "C.UTF-8") != nullptr;

struct call {
  std::string kind;  // "do" or "watch"
  std::string name;
  json::Value fields;
};

class fakeFacade final : public facade {
 public:
  Result<json::Value> Do(std::string_view command, json::Value fields) override {
    std::lock_guard lk(mu);
    calls.push_back({"do", std::string(command), fields});
    auto it = answers.find(std::string(command));
    if (it == answers.end()) return json::Value();
    if (it->second.err) return it->second.err;
    return it->second.result;
  }
  Error Watch(std::string_view view, json::Value fields) override {
    std::lock_guard lk(mu);
    calls.push_back({"watch", std::string(view), fields});
    return watchErr;
  }

  std::mutex mu;
  std::vector<call> calls;
  struct answer {
    json::Value result;
    Error err;
    answer() = default;
    answer(json::Value r) : result(std::move(r)) {}  // NOLINT
    answer(Error e) : err(std::move(e)) {}            // NOLINT
  };
  std::map<std::string, answer> answers;
  Error watchErr;
};

class fakeClipboard final : public clipboardWriter {
 public:
  Error write(std::string_view text) override {
    if (fail) return fail;
    copied = std::string(text);
    return Error();
  }
  Error fail;
  std::string copied;
};

// Runs the commands in order, each event they yield through Update (and
// what those answer, in turn).
inline void run(model& m, commands cmds) {
  for (command& c : cmds) {
    if (auto ev = c()) run(m, m.Update(*ev));
  }
}

}  // namespace vox::chat::testing
