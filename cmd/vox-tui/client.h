// vox-tui's link to its node: the agent's hooked link underneath (one
// WebSocket reader, the Russian entry texts), one tag counter for commands
// and watches, the newest state of every watched view, and the redraw after
// every view or hello frame.
//
// Two tasks. The main task reads lines, runs commands and is the only one
// that writes frames (the session's counters stay in order). The reader
// task stores states, hands answers to the waiting command and redraws. mu_
// guards the tables, self_, openChat_, editor_ and shown_; it is never held
// while writing or waiting, and answer delivery under it never blocks (one
// slot per command). Lock order: mu_, then the editor's own lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "agentclient/answers.h"
#include "agentclient/link.h"
#include "facade.h"
#include "screen.h"
#include "termclient/line_editor.h"

namespace vox::tui {

struct options {
  std::string facade;
  std::string identity;
  std::string name;
  std::string password;
  std::string pin;
  bool plain = false;
};

// How long a command waits for its answer.
inline constexpr std::chrono::seconds kAnswerLimit{40};
// How long awaitView polls, and how often.
inline constexpr std::chrono::seconds kAwaitLimit{5};
inline constexpr std::chrono::milliseconds kAwaitPoll{20};

class client final : public facade {
 public:
  // Ends the process with the status (the terminal restored); tests record
  // it instead.
  using exitFn = std::function<void(int status)>;

  // Dials, reads the hello, enters and starts the reader. Errors read
  // "нет связи с узлом: …" once the caller prefixes them.
  static Result<std::unique_ptr<client>> New(const options& opt, printer out, exitFn exit);
  ~client() override;

  Result<json::Value> Do(std::string_view command, json::Value fields) override;
  void Watch(std::string_view view, json::Value fields) override;
  std::optional<json::Value> StateOf(std::string_view view) override;
  std::optional<json::Value> AwaitView(std::string_view view) override;
  void OpenChatID(const std::string& id) override;
  std::string OpenChat() override;
  void SetSelf(const json::Value& self) override;

  void SetEditor(termclient::lineEditor* editor);
  json::Value Self();

  void setAnswerLimitForTest(std::chrono::milliseconds d) { answerLimit_ = d; }
  size_t viewCountForTest() {
    std::lock_guard lk(mu_);
    return views_.size();
  }

 private:
  client(bool plain, printer out, exitFn exit)
      : plain_(plain), out_(std::move(out)), exit_(std::move(exit)) {}
  void opened(json::Value frame);
  void redraw();
  std::optional<json::Value> stateLocked(std::string_view view);

  std::unique_ptr<agentclient::client> link_;
  const bool plain_;
  printer out_;
  exitFn exit_;
  std::chrono::milliseconds answerLimit_ = kAnswerLimit;

  std::mutex mu_;
  std::condition_variable answered_;
  int64_t nextTag_ = 1;
  std::map<int64_t, json::Value> views_;  // tag -> last object state
  std::map<std::string, int64_t, std::less<>> tagOf_;
  agentclient::answerBook waiting_;
  json::Value self_;
  std::string openChat_;
  termclient::lineEditor* editor_ = nullptr;
  shownLines shown_;
  // Tags of our own watches: the only ones whose states are kept, so a
  // node pushing under made-up tags cannot grow views_.
  std::set<int64_t> watchTags_;
};

}  // namespace vox::tui
