// vox-tui's link to its node: the agent's hooked link underneath (one
// WebSocket reader, the Russian entry texts), one tag counter for commands
// and watches, the newest state of every watched view, and the redraw after
// every view or hello frame: the new lines of the open chat, printed
// through the console above the prompt.
//
// Two tasks. The main task reads lines, runs commands and is the only one
// that writes frames (the session's counters stay in order). The reader
// task stores states, hands answers to the waiting command and prints. mu_
// guards the tables, self_, openChat_, the opening watch and what was
// printed; it is never held while writing or waiting, nor while printing,
// and answer delivery under it never blocks (one slot per command). Lock
// order: the console's lock is never taken with mu_ held.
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

namespace vox::tui {

struct options {
  std::string facade;
  std::string identity;
  std::string name;
  std::string password;
  std::string pin;
  bool plain = false;
  // The full mode prints to a terminal: authors carry the client's mark
  // (termclient/names.h).
  bool marked = false;
};

// How long a command waits for its answer.
inline constexpr std::chrono::seconds kAnswerLimit{40};
// How long awaitView polls, and how often.
inline constexpr std::chrono::seconds kAwaitLimit{5};
inline constexpr std::chrono::milliseconds kAwaitPoll{20};
// How long /open waits for the node's first word on the chat's timeline
// (its state, or its refusal) before the chat is taken as open anyway.
inline constexpr std::chrono::seconds kOpenLimit{5};

class client final : public facade {
 public:
  // Ends the process with the status (the terminal restored); tests record
  // it instead.
  using exitFn = std::function<void(int status)>;

  // Dials, reads the hello, enters and starts the reader. Errors read
  // "нет связи с узлом: …" once the caller prefixes them.
  // width gives the terminal's columns, at which the console wraps.
  static Result<std::unique_ptr<client>> New(const options& opt, printer out, exitFn exit,
                                             widthFn width = {});
  // Close, then free.
  ~client() override;
  // Closes the link and waits for the reader: nothing is printed after it.
  void Close();

  Result<json::Value> Do(std::string_view command, json::Value fields) override;
  void Watch(std::string_view view, json::Value fields) override;
  std::optional<json::Value> StateOf(std::string_view view) override;
  std::optional<json::Value> AwaitView(std::string_view view) override;
  Error OpenChatID(const std::string& id) override;
  std::string OpenChat() override;
  void SetSelf(const json::Value& self) override;

  json::Value Self();
  // Where commands, the editor's echo and the prompt print.
  tui::console& console() { return console_; }

  void setAnswerLimitForTest(std::chrono::milliseconds d) { answerLimit_ = d; }
  void setOpenLimitForTest(std::chrono::milliseconds d) { openLimit_ = d; }
  size_t viewCountForTest() {
    std::lock_guard lk(mu_);
    return views_.size();
  }

 private:
  client(bool plain, bool marked, printer out, exitFn exit, widthFn width)
      : plain_(plain),
        marked_(marked && !plain),
        console_(std::move(out), !plain, std::move(width), marked && !plain),
        exit_(std::move(exit)) {}
  void opened(json::Value frame);
  void redraw();
  std::optional<json::Value> stateLocked(std::string_view view);
  // The chat's title in the newest chat list; empty when it has none.
  std::string titleLocked(const std::string& chat);

  std::unique_ptr<agentclient::client> link_;
  const bool plain_;
  const bool marked_;
  tui::console console_;
  exitFn exit_;
  std::chrono::milliseconds answerLimit_ = kAnswerLimit;
  std::chrono::milliseconds openLimit_ = kOpenLimit;

  std::mutex mu_;
  std::condition_variable answered_;
  int64_t nextTag_ = 1;
  std::map<int64_t, json::Value> views_;  // tag -> last object state
  std::map<std::string, int64_t, std::less<>> tagOf_;
  agentclient::answerBook waiting_;
  json::Value self_;
  std::string openChat_;
  // The timeline watch of a chat being opened, and whether a state came.
  int64_t openingTag_ = 0;
  bool openingPushed_ = false;
  bool closed_ = false;
  shownLines shown_;  // the plain mode's
  chatLog log_;       // the full mode's
  // Tags of our own watches: the only ones whose states are kept, so a
  // node pushing under made-up tags cannot grow views_.
  std::set<int64_t> watchTags_;
};

}  // namespace vox::tui
