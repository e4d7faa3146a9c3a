// Watch and unwatch frames: validation, the turn that keeps the last frame
// of a tag the winner, the side effects of a watch and its first draw; and
// the receive priority that follows the timelines clients look at.
#include <cmath>

#include "base/format.h"
#include "base/log.h"
#include "rerave/commands/args.h"
#include "rerave/commands/command_table.h"
#include "rerave/conn/conn_state.h"
#include "rerave/server.h"
#include "rerave/surface.h"
#include "rerave/views/empty_states.h"
#include "rerave/views/presence_asking.h"
#include "rerave/views/view_builders.h"

namespace vox::rerave {

namespace {

// "win" present at all must be a whole number, 0 or above.
bool validWin(const json::Value& v) {
  if (!v.IsNumber()) return false;
  if (auto exact = v.AsInt64()) return *exact >= 0;
  auto d = v.AsDouble();
  return d && std::isfinite(*d) && *d >= 0 && std::trunc(*d) == *d;
}

// The per-view check of a watch; the refusal's message, "" when it passes.
std::string viewCheck(const subscription& sub) {
  static constexpr std::string_view kNeedChat[] = {"call",     "route",    "periods",
                                                   "sending",  "presence", "timeline"};
  for (std::string_view v : kNeedChat) {
    if (sub.view == v && sub.chat.empty()) return Sprintf("вид %s: нужен чат (chat)", v);
  }
  if (sub.view == "timeline") {
    if (sub.limit < 1) {
      return "вид timeline: нужно окно (limit > 0) — без него лента собирается целиком при "
             "каждом изменении";
    }
    if (!sub.around.empty() && sub.aroundTS > 0) {
      return "вид timeline: around и aroundTs вместе — два якоря; назовите один";
    }
  }
  if (sub.view == "collection") {
    if (sub.owner.empty()) return "вид collection: нужен владелец (owner)";
    if (sub.name.empty()) return "вид collection: нужно имя коллекции (name)";
  }
  return {};
}

}  // namespace

void connState::handleWatch(const json::Value& frame, uint64_t turn) {
  subscription sub;
  sub.tag = frameTag(frame);
  sub.view = strArg(frame, "watch");
  sub.chat = strArg(frame, "chat");
  sub.limit = intArg(frame, "limit");
  sub.around = strArg(frame, "around");
  sub.aroundTS = intArg(frame, "aroundTs");
  sub.owner = strArg(frame, "owner");
  sub.name = strArg(frame, "name");
  sub.patch = flagArg(frame, "patch");
  const int64_t tag = sub.tag;

  if (const json::Value* win = frame.Find("win")) {
    if (!validWin(*win)) return err(tag, "bad_request", "win: целое не меньше нуля");
    sub.win = truncInt64(win);
    sub.hasWin = true;
  }
  if (!isViewName(sub.view)) {
    return err(tag, "unknown_view", "view " + sub.view + " is not defined in rerave/1");
  }
  const std::string state = srv_.State();
  if (shutOut(state)) return refuseShutOut(tag);
  if (sub.view != "vault") {
    if (state != "unsealed") {
      return err(tag, state, "узел " + state + ": откройте его, чтобы видеть данные");
    }
  }
  if (!hasViewBuilder(sub.view)) {
    return notBuiltYet(commandCall{*this, tag, sub.view, frame, nullptr, Context(), Context()});
  }
  if (std::string refusal = viewCheck(sub); !refusal.empty()) {
    return err(tag, "bad_request", refusal);
  }
  const int64_t seq = intArg(frame, "seq");
  std::optional<sentView> drawnBefore;
  {
    // A draw in progress finishes before the subscription changes.
    std::lock_guard draws(pusher_.snapMu());
    if (!book_.applyWatch(turn, sub, seq > 0 ? static_cast<uint64_t>(seq) : 0)) return;
    drawnBefore = pusher_.lastPush(tag);
  }

  if (sub.view == "timeline" && !sub.chat.empty()) {
    if (auto node = srv_.Node(opHeld::yes)) node->WakeChat(sub.chat);
    srv_.refreshPriority();
  }
  if (sub.view == "presence") {
    // The view shows who answered: ask at once rather than at the next tick.
    if (auto q = srv_.presenceAsker()) askPresence(*q, sub.chat);
  }
  if (sub.view == "access") {
    std::weak_ptr<connState> weak = weak_from_this();
    book_.replaceAccessWatch(tag, [&] {
      return srv_.live().watchAccess([weak, tag] {
        if (auto self = weak.lock()) self->snapshot(tag);
      });
    });
  }
  firstDraw(sub, drawnBefore);
}

void connState::firstDraw(const subscription& sub, const std::optional<sentView>& drawnBefore) {
  if (sub.view == "vault" || sub.view == "profile" || sub.view == "access" ||
      srv_.Node(opHeld::yes)) {
    // The push task may have drawn the new subscription already: the client
    // has its state, and a second draw now would show a change that came
    // meanwhile without the gap.
    pusher_.snapshotUnlessDrawn(sub.tag, drawnBefore, opHeld::yes);
    return;
  }
  json::Value f = json::Value::MakeObject();
  f.Set("view", sub.tag);
  f.Set("state", firstStateWithoutNode(srv_, sub.view));
  std::lock_guard draws(pusher_.snapMu());
  // A later frame of the tag may have removed it meanwhile.
  if (book_.current(sub.tag)) write(f);
}

json::Value firstStateWithoutNode(Server& srv, std::string_view view) {
  if (view == "pools") return srv.poolsState();
  json::Value state = emptyState(view);
  // Only here: later pushes without a node draw the empty state alone.
  if (view == "connection" && !srv.Client.Version.empty()) {
    json::Value node = json::Value::MakeObject();
    node.Set("version", srv.Client.Version);
    state.Set("node", std::move(node));
  }
  return state;
}

void connState::unwatch(int64_t tag) {
  std::optional<subscription> removed = book_.unwatch(tag);
  if (removed && removed->view == "timeline" && !removed->chat.empty()) {
    refreshPriorityInTask();
  }
}

void connState::refreshPriorityInTask() {
  // Unwatches and ends of connections arrive on network threads; the engine
  // is called from a task of the facade instead.
  srv_.goTask([srv = &srv_] { srv->refreshPriority(); });
}

// The facade core redraws from inside the vault and profile commands, which
// hold the operation gate: a node opened by these draws says so.
void connState::vaultChanged() { pusher_.snapshotView("vault", opHeld::yes); }
void connState::profileChanged() { pusher_.snapshotView("profile", opHeld::yes); }
void connState::snapshotAll() { pusher_.snapshotAll(opHeld::yes); }

// ---- Receive priority ----

std::shared_ptr<engine::Node> Server::openNode() {
  std::lock_guard lk(mu_);
  return node_;
}

void Server::refreshPriority() {
  foreground_.run([this] {
    // Reached from commands that hold the gate and from tasks that do not:
    // the re-entering side serves both and keeps a closing node out.
    sharedHold op(gate_, opHeld::yes);
    std::shared_ptr<engine::Node> node = openNode();
    if (!node) return;
    std::set<std::string> chats;
    for (const auto& conn : live_.liveConns()) {
      for (std::string& chat : conn->watchedChats()) chats.insert(std::move(chat));
    }
    // The own call's chat is always in front while it is live.
    std::string live;
    if (std::shared_ptr<callEngine> calls = Calls()) live = calls->LiveChat();
    if (!live.empty()) chats.insert(live);
    const bool callLive = !live.empty();
    node->SetReceivePriority({chats.begin(), chats.end()}, callLive);
    log::Debug("приём: передний план",
               {{"чатов", static_cast<int64_t>(chats.size())}, {"разговор", callLive}});
  });
}

}  // namespace vox::rerave
