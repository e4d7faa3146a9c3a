/*
 * Sends the terminal client's requests to its node as tagged JSON frames and turns what comes back
 * into stored states, command answers and printed lines. Do opens a slot under a new tag, writes,
 * and sleeps until opened(), called by the link, fills it; Watch only registers its tag, and
 * opened() later stores the states pushed under it. OpenChatID does both at once and switches
 * chats unless it is refused. Tags, slots and states share mu_, which redraw() releases before it
 * prints.
 */
#include "client.h"

#include <thread>

#include "agentclient/messages.h"
#include "base/format.h"
#include "screen.h"
#include "termclient/fields.h"
#include "termclient/lines.h"

namespace vox::tui {

using agentclient::present;

namespace {

constexpr auto kHandshakeLimit = std::chrono::seconds(45);

}  // namespace

Result<std::unique_ptr<client>> client::New(const options& opt, printer out, exitFn exit,
                                            widthFn width) {
  std::unique_ptr<client> c(
      new client(opt.plain, opt.marked, std::move(out), std::move(exit), std::move(width)));
  VOX_ASSIGN_OR_RETURN(auto conn, agentclient::dialWebSocket(opt.facade, kHandshakeLimit));
  agentclient::credentials cred;
  cred.IdentityPath = opt.identity;
  cred.Name = opt.name;
  cred.Password = opt.password;
  cred.Pin = opt.pin;
  // The hooks keep a plain pointer, which stays right when c is moved out to the caller, since the
  // object itself does not move. The destructor's Close resets link_ before the members go. After
  // a failed dial link_ is still null, and Close skips it.
  client* raw = c.get();
  agentclient::linkHooks hooks;
  hooks.texts = &agentclient::russian();
  hooks.opened = [raw](json::Value f) { raw->opened(std::move(f)); };
  hooks.ended = [raw](const Error&) {
    raw->console_.print("\n[соединение закрыто]\n");
    raw->exit_(0);
  };
  hooks.undecryptable = [raw](const Error&) {
    raw->console_.print("\n[кадр узла не расшифровался]\n");
    raw->exit_(1);
  };
  VOX_ASSIGN_OR_RETURN(c->link_, agentclient::client::DialHooked(std::move(conn), cred, hooks));
  return c;
}

client::~client() { Close(); }

void client::Close() {
  {
    // Set under mu_, so a redraw that takes the lock later prints nothing. The lock must be
    // released before the join below: the reader may be waiting for it in opened(), and neither
    // would ever go on.
    std::lock_guard lk(mu_);
    closed_ = true;
  }
  if (link_) link_->Close();
  link_.reset();  // joins the reader
}

Result<json::Value> client::Do(std::string_view command, json::Value fields) {
  std::shared_ptr<agentclient::answerBook::slot> s;
  int64_t tag;
  {
    std::lock_guard lk(mu_);
    tag = nextTag_++;
    // Opened before the frame is written, so an answer that comes back at once already has its
    // slot.
    s = waiting_.open(tag);
  }
  json::Value frame = json::Value::MakeObject();
  frame.Set("do", command);
  frame.Set("tag", tag);
  frame.Set("origin", "user");
  if (fields.IsObject()) {
    // Set last, so a given field replaces the link's own: {"origin":"auto"} wins over "user". A
    // field named tag would replace the number the slot waits under.
    for (auto& [k, v] : fields.object()) frame.Set(k, std::move(v));
  }
  if (Error e = link_->Write(frame)) {
    std::lock_guard lk(mu_);
    waiting_.forget(tag);
    return e;
  }
  std::unique_lock lk(mu_);
  // A wake-up may be for another reason, so the predicate looks at this slot. Forgetting the tag
  // on a timeout makes a late answer find no slot.
  if (!answered_.wait_for(lk, answerLimit_, [&] { return s->filled; })) {
    waiting_.forget(tag);
    return Errorf("нет ответа от узла за %s (команда %s) — смотри его лог",
                  FormatDuration(answerLimit_), command);
  }
  return agentclient::answerBook::outcome(*s);
}

void client::Watch(std::string_view view, json::Value fields) {
  int64_t tag;
  {
    std::lock_guard lk(mu_);
    tag = nextTag_++;
    // A second watch of the same view takes over the name at once: StateOf finds nothing until the
    // new tag's first state, even if the old tag still has one.
    tagOf_[std::string(view)] = tag;
    // Must come before the write, or opened() could drop the first state as not ours.
    watchTags_.insert(tag);
  }
  json::Value frame = json::Value::MakeObject();
  frame.Set("watch", view);
  frame.Set("tag", tag);
  frame.Set("origin", "user");
  if (fields.IsObject()) {
    for (auto& [k, v] : fields.object()) frame.Set(k, std::move(v));
  }
  (void)link_->Write(frame);  // a lost link shows itself through the reader
}

std::optional<json::Value> client::stateLocked(std::string_view view) {
  auto t = tagOf_.find(view);
  if (t == tagOf_.end()) return std::nullopt;
  auto v = views_.find(t->second);
  if (v == views_.end()) return std::nullopt;
  return v->second;
}

std::string client::titleLocked(const std::string& chat) {
  auto t = tagOf_.find("chats");
  if (t == tagOf_.end()) return "";
  auto v = views_.find(t->second);
  if (v == views_.end()) return "";
  if (const json::Value* rows = termclient::listOf(v->second, "chats")) {
    for (const json::Value& row : rows->array()) {
      if (termclient::textOf(row, "id") == chat) return termclient::textOf(row, "title");
    }
  }
  return "";
}

std::optional<json::Value> client::StateOf(std::string_view view) {
  std::lock_guard lk(mu_);
  return stateLocked(view);
}

std::optional<json::Value> client::AwaitView(std::string_view view) {
  const auto until = std::chrono::steady_clock::now() + kAwaitLimit;
  for (;;) {
    // Looked at before the clock, so a state that lands during the last sleep still counts.
    if (auto s = StateOf(view)) return s;
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(kAwaitPoll);
  }
}

Error client::OpenChatID(const std::string& id) {
  // The new watches become the chat's only once the node has said a word
  // on the timeline's, so a refused id leaves the open chat as it was.
  int64_t timelineTag, membersTag, callTag;
  std::shared_ptr<agentclient::answerBook::slot> answer;
  {
    std::lock_guard lk(mu_);
    timelineTag = nextTag_++;
    membersTag = nextTag_++;
    callTag = nextTag_++;
    for (int64_t t : {timelineTag, membersTag, callTag}) watchTags_.insert(t);
    // The timeline's tag is both a watch and an open slot: a state shows through openingTag_, a
    // refusal through the slot.
    answer = waiting_.open(timelineTag);
    openingTag_ = timelineTag;
    openingPushed_ = false;
  }
  auto watchFrame = [&](std::string_view view, int64_t tag, std::initializer_list<std::pair<const char*, json::Value>> fields) {
    json::Value frame = json::Value::MakeObject();
    frame.Set("watch", view);
    frame.Set("tag", tag);
    frame.Set("origin", "user");
    for (const auto& [k, v] : fields) frame.Set(k, v);
    return link_->Write(frame);
  };
  Error wrote = watchFrame("timeline", timelineTag, {{"chat", id}, {"limit", 100}});
  // A lost link shows itself through the reader; the timeline's write
  // decides.
  (void)watchFrame("members", membersTag, {{"chat", id}});
  (void)watchFrame("call", callTag, {{"chat", id}});

  std::unique_lock lk(mu_);
  if (!wrote) {
    // How the wait ended is not examined: only a failed write or a refusal counts below, so
    // silence opens the chat too.
    answered_.wait_for(lk, openLimit_, [&] { return answer->filled || openingPushed_ || closed_; });
  }
  waiting_.forget(timelineTag);
  openingTag_ = 0;
  Error refused = wrote;
  if (!refused && answer->filled && answer->refused) {
    refused = agentclient::answerBook::outcome(*answer).error();
  }
  if (refused) {
    // tagOf_ is still untouched, so dropping these three tags leaves the open chat's states in
    // place and keeps later pushes under them from being stored.
    for (int64_t t : {timelineTag, membersTag, callTag}) {
      watchTags_.erase(t);
      views_.erase(t);
    }
    return refused;
  }
  // Changed together under the lock, so a redraw never pairs one chat's id with another's
  // timeline.
  openChat_ = id;
  tagOf_["timeline"] = timelineTag;
  tagOf_["members"] = membersTag;
  tagOf_["call"] = callTag;
  // redraw() takes mu_ itself, and the mutex is not recursive. The call is needed because a state
  // that came during the opening was stored under a tag no view name led to yet.
  lk.unlock();
  redraw();
  return Error();
}

std::string client::OpenChat() {
  std::lock_guard lk(mu_);
  return openChat_;
}

void client::SetSelf(const json::Value& self) {
  std::lock_guard lk(mu_);
  self_ = self;
}

json::Value client::Self() {
  std::lock_guard lk(mu_);
  return self_;
}

void client::opened(json::Value frame) {
  bool draw = false;
  {
    std::lock_guard lk(mu_);
    if (present(frame, "hello")) {
      const json::Value& hello = frame.Get("hello");
      if (const json::Value* self = hello.IsObject() ? hello.Find("self") : nullptr;
          self != nullptr && self->IsObject()) {
        self_ = *self;
      }
      draw = true;
    } else if (present(frame, "view")) {
      const int64_t tag = agentclient::numbered(frame, "view");
      const json::Value* state = frame.Find("state");
      if (watchTags_.count(tag) == 0) {
        // Not a watch of ours: nothing to keep, though it still redraws.
      } else if (state != nullptr && state->IsObject()) {
        views_[tag] = *state;
      } else {
        views_.erase(tag);
      }
      // Any push under this tag ends the wait, even one whose state is not an object.
      if (tag == openingTag_) {
        openingPushed_ = true;
        answered_.notify_all();
      }
      draw = true;
    } else if (waiting_.take(frame)) {
      answered_.notify_all();
    }
  }
  if (draw) redraw();
}

void client::redraw() {
  std::string text;
  {
    std::lock_guard lk(mu_);
    if (closed_ || openChat_.empty()) return;
    auto timeline = stateLocked("timeline");
    if (!timeline) return;
    auto members = stateLocked("members");
    const json::Value* memberList = members ? &*members : nullptr;
    // shown_ and log_ carry over what earlier redraws printed, so a full timeline state yields
    // only what is new.
    if (plain_) {
      for (const std::string& line : newTimelineLines(&*timeline, &shown_, memberList)) {
        text += line + "\n";
      }
    } else {
      auto call = stateLocked("call");
      text = log_.update(openChat_, titleLocked(openChat_),
                         termclient::renderCall(call ? &*call : nullptr), *timeline, memberList,
                         marked_);
    }
  }
  // Printed in the order the frames came: only this task prints lines.
  console_.above(text);
}

}  // namespace vox::tui
