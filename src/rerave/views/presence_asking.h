// What the facade does for the "presence" and "call" views beyond drawing
// them: a connection that watches a chat's presence asks its members every
// 10 s whether they are here, and a change of the call engine redraws the
// call views of every connection in one background task.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "storage/records.h"
#include "rerave/views/push_loop.h"
#include "rerave/views/watch_book.h"

namespace vox::rerave {

// The presence questions the engine answers: by default the open node's
// own presence.
class presenceQuestions {
 public:
  virtual ~presenceQuestions() = default;
  // Whether the node answers presence questions in the chat.
  virtual bool PresenceAnswerable(const std::string& chat) = 0;
  virtual Error AskPresenceIn(const std::string& chat) = 0;
};

// One person of a chat as the presence view shows it.
struct presenceRow {
  std::string DID;
  std::string State;  // "unknown", "here" or "away"
  storage::Time LastHeard{};  // unset when never heard
  std::string Via;  // "chat" or "relay"
  std::string Client, ClientVersion, Platform;
};

json::Value presenceEntry(const presenceRow& row);

// The distinct non-empty chats of the "presence" subscriptions, read under
// the subscription lock, which is released before anything else happens.
std::vector<std::string> presenceChats(const watchBook& book);

// One question; nothing when the chat is not one the node answers in.
void askPresence(presenceQuestions& q, const std::string& chat);

// One asking pass of a connection; nothing without questions (no node).
void askPresenceWatched(const watchBook& book, presenceQuestions* q);

// The connection's presence task: every 10 s of clock, one wake of the wake
// book's loop shared by all connections and one asking pass, until done.
// questions is read at each pass: the node may open or close meanwhile.
void presenceAskLoop(const Context& done, pushClock& clock, const watchBook& book,
                     const std::function<std::shared_ptr<presenceQuestions>()>& questions);

// Folds redraw wakes: at most one redraw task waits to start at any time,
// and a wake during its work starts one more.
class callWakes {
 public:
  // start runs a task (false when it cannot); redraw redraws every call view.
  void wake(const std::function<bool(std::function<void()>)>& start,
            std::function<void()> redraw);

 private:
  std::atomic<bool> pending_{false};
};

}  // namespace vox::rerave
