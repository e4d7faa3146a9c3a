/*
 * Asks about presence in the chats that clients are watching, turns presence rows into JSON and
 * merges redraw requests. The loop waits on the push clock, fetches the question source anew,
 * gathers the watched chats without repeats and asks in each one that can be answered. A failed
 * question is logged and the next round asks again.
 */
#include "rerave/views/presence_asking.h"

#include <chrono>
#include <set>

#include "base/log.h"
#include "wakebook/wakebook.h"

namespace vox::rerave {

using namespace std::chrono_literals;

json::Value presenceEntry(const presenceRow& row) {
  json::Value v = json::Value::MakeObject();
  v.Set("id", row.DID);
  v.Set("state", row.State);
  // A time never set is left out, so the client does not read it as the epoch.
  if (row.LastHeard != storage::Time{}) {
    v.Set("lastHeard", std::chrono::duration_cast<std::chrono::microseconds>(
                           row.LastHeard.time_since_epoch())
                           .count());
  }
  if (!row.Via.empty()) v.Set("via", row.Via);
  if (!row.Client.empty()) v.Set("client", row.Client);
  if (!row.ClientVersion.empty()) v.Set("clientVersion", row.ClientVersion);
  if (!row.Platform.empty()) v.Set("platform", row.Platform);
  return v;
}

std::vector<std::string> presenceChats(const watchBook& book) {
  std::set<std::string> chats;
  for (const subscription& sub : book.ofView("presence")) {
    if (!sub.chat.empty()) chats.insert(sub.chat);
  }
  return {chats.begin(), chats.end()};
}

void askPresence(presenceQuestions& q, const std::string& chat) {
  if (!q.PresenceAnswerable(chat)) return;
  if (Error err = q.AskPresenceIn(chat)) {
    log::Warn("rerave: вопрос о присутствии не ушёл", {{"chat", chat}, {"err", err}});
  }
}

void askPresenceWatched(const watchBook& book, presenceQuestions* q) {
  if (q == nullptr) return;
  for (const std::string& chat : presenceChats(book)) askPresence(*q, chat);
}

void presenceAskLoop(const Context& done, pushClock& clock, const watchBook& book,
                     const std::function<std::shared_ptr<presenceQuestions>()>& questions) {
  wakebook::Loop* loop = wakebook::Register("присутствие: вопрос смотрящего", 10s);
  for (;;) {
    clock.wait(done, nullptr, 10s);
    if (done.Done()) return;
    wakebook::Wake(loop, "смотрят вид");
    // The shared pointer keeps the source alive while the chats are asked; a null one skips the
    // round.
    std::shared_ptr<presenceQuestions> q = questions ? questions() : nullptr;
    askPresenceWatched(book, q.get());
  }
}

void callWakes::wake(const std::function<bool(std::function<void()>)>& start,
                     std::function<void()> redraw) {
  // A redraw still waiting to start covers this call too, so the new one is dropped. The started
  // work uses this object, which must outlive it.
  if (pending_.exchange(true)) return;
  const bool started = start([this, redraw = std::move(redraw)] {
    // Cleared before the work: a wake from here on is not covered by it.
    pending_.store(false);
    redraw();
  });
  // If the work was refused, nothing else would clear the flag and every later wake would be
  // dropped.
  if (!started) pending_.store(false);
}

}  // namespace vox::rerave
