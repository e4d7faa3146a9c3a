/*
 * Sends requests and view watches to a node over one connection and sorts what comes back into
 * answers and interface events. A request takes a tag and a slot under mu_, writes its frame, then
 * sleeps until the reader fills that slot, the link closes or the limit passes. A watch maps its
 * tag to the view name, so a pushed state can be queued under that name. The events pass through a
 * queue that makes the reader wait when the interface is slow, which is why the reader must not
 * hold mu_ while it pushes.
 */
#include "link.h"

#include "agentclient/messages.h"
#include "agentclient/session.h"
#include "base/format.h"

namespace vox::chat {

using agentclient::present;

namespace {

// The caller's fields are merged last, so {"origin":"auto"} replaces the "user" set here; a null
// fields value adds nothing.
json::Value frameOf(std::string_view kind, std::string_view name, int64_t tag,
                    json::Value fields) {
  json::Value frame = json::Value::MakeObject();
  frame.Set(kind, name);
  frame.Set("tag", tag);
  frame.Set("origin", "user");
  if (fields.IsObject()) {
    for (auto& [k, v] : fields.object()) frame.Set(k, std::move(v));
  }
  return frame;
}

}  // namespace

// One shared value, so callers can recognise it with Is instead of comparing texts.
const Error ErrLinkClosed = Error::New("связь с узлом закрыта");

size_t stateBytes(const json::Value& v) {
  // Every value costs a flat 16, numbers and null included. {"a":"xyz"} counts 16 for the object,
  // 1 for the key and 16 + 3 for the string: 36.
  size_t n = 16;
  if (v.IsString()) {
    n += v.str().size();
  } else if (v.IsArray()) {
    for (const json::Value& e : v.array()) n += stateBytes(e);
  } else if (v.IsObject()) {
    for (const auto& [k, e] : v.object()) n += k.size() + stateBytes(e);
  }
  return n;
}

namespace {

size_t eventBytes(const linkEvent& ev) {
  const auto* view = std::get_if<viewMsg>(&ev);
  return view != nullptr && view->state ? stateBytes(*view->state) : 16;
}

}  // namespace

void eventQueue::Push(linkEvent ev) {
  // Measured before the lock is taken, so walking a large state does not hold up Pop.
  const size_t n = eventBytes(ev);
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] {
    // The empty-queue case lets in a state larger than capBytes_; without it that Push would wait
    // until Close.
    return closed_ || items_.empty() || (items_.size() < cap_ && bytes_ + n <= capBytes_);
  });
  if (closed_) return;
  items_.emplace_back(std::move(ev), n);
  bytes_ += n;
  // Producers and consumers sleep on the same condition variable, so waking just one could wake
  // the wrong side.
  cv_.notify_all();
}

std::optional<linkEvent> eventQueue::Pop() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return closed_ || !items_.empty(); });
  // Closing does not skip what is queued: nothing is answered only once the items have run out.
  if (items_.empty()) return std::nullopt;
  linkEvent ev = std::move(items_.front().first);
  bytes_ -= items_.front().second;
  items_.pop_front();
  cv_.notify_all();
  return ev;
}

void eventQueue::Close() {
  std::lock_guard lk(mu_);
  closed_ = true;
  cv_.notify_all();
}

size_t eventQueue::size() {
  std::lock_guard lk(mu_);
  return items_.size();
}

size_t eventQueue::bytes() {
  std::lock_guard lk(mu_);
  return bytes_;
}

Result<std::unique_ptr<reraveClient>> reraveClient::dial(const dialOptions& opt) {
  VOX_ASSIGN_OR_RETURN(auto conn, agentclient::dialWebSocket(opt.facade, kDialLimit));
  std::unique_ptr<reraveClient> c(new reraveClient());
  agentclient::credentials cred;
  cred.IdentityPath = opt.identity;
  cred.Name = opt.name;
  cred.Password = opt.password;
  cred.Pin = opt.pin;
  // The hooks keep a bare pointer, so the object must outlive the reader thread; the destructor
  // joins that thread before the other members go.
  reraveClient* raw = c.get();
  agentclient::linkHooks hooks;
  hooks.texts = &agentclient::russian();
  hooks.opened = [raw](json::Value f) { raw->opened(std::move(f)); };
  hooks.ended = [raw](const Error& e) { raw->ended(e); };
  hooks.undecryptable = [raw](const Error& e) { raw->ended(e); };
  VOX_ASSIGN_OR_RETURN(c->link_, agentclient::client::DialHooked(std::move(conn), cred, hooks));
  return c;
}

reraveClient::~reraveClient() {
  // This also runs when DialHooked fails, with link_ still null; close() checks for that.
  close();
  link_.reset();  // joins the reader
}

void reraveClient::close() {
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    // Set under mu_, so a request cannot test the flag, miss the notification and then sleep on.
    closed_ = true;
    answered_.notify_all();
  }
  // Closed first, so a reader waiting on a full queue goes on to its end.
  events_.Close();
  // The link itself stays until the destructor: a command task may still
  // be writing, and a closed connection fails its writes.
  if (link_) link_->Close();
}

void reraveClient::setClockForTest(clockFn clock) {
  std::lock_guard lk(mu_);
  clock_ = std::move(clock);
}

Error reraveClient::writeJSON(const json::Value& frame) {
  std::lock_guard lk(writeMu_);
  return link_->Write(frame);
}

Result<json::Value> reraveClient::Do(std::string_view command, json::Value fields) {
  std::shared_ptr<agentclient::answerBook::slot> s;
  int64_t tag;
  std::chrono::steady_clock::time_point until;
  {
    std::lock_guard lk(mu_);
    // The limit runs from the request, before the write.
    until = (clock_ ? clock_() : std::chrono::steady_clock::now()) + kAnswerLimit;
    tag = nextTag_++;
    // The slot exists before the frame is written, so an answer that arrives before the wait
    // begins still finds its place.
    s = waiting_.open(tag);
  }
  if (Error e = writeJSON(frameOf("do", command, tag, std::move(fields)))) {
    std::lock_guard lk(mu_);
    waiting_.forget(tag);
    return e;
  }
  std::unique_lock lk(mu_);
  bool got;
  if (!clock_) {
    got = answered_.wait_until(lk, until, [&] { return s->filled || closed_; });
  } else {
    // An injected clock cannot wake a condition variable, so its time is looked at again every 5
    // ms.
    while (!s->filled && !closed_ && clock_() < until) {
      answered_.wait_for(lk, std::chrono::milliseconds(5));
    }
    got = s->filled || closed_;
  }
  // An answer already filed wins over a close that came at the same moment.
  if (!s->filled && closed_) {
    waiting_.forget(tag);
    return ErrLinkClosed;
  }
  if (!got) {
    waiting_.forget(tag);
    return Errorf("узел не ответил на %s за %s", command, FormatDuration(kAnswerLimit));
  }
  return agentclient::answerBook::outcome(*s);
}

Error reraveClient::Watch(std::string_view view, json::Value fields) {
  std::lock_guard lk(mu_);
  if (auto old = viewTags_.find(view); old != viewTags_.end()) {
    tagViews_.erase(old->second);
    json::Value unwatch = json::Value::MakeObject();
    unwatch.Set("unwatch", old->second);
    (void)writeJSONLocked(unwatch);  // the new watch's write reports a lost link
  }
  const int64_t tag = nextTag_++;
  viewTags_[std::string(view)] = tag;
  // Registered before the write: the first push may arrive at once and is dropped if its tag is
  // unknown.
  tagViews_[tag] = std::string(view);
  return writeJSONLocked(frameOf("watch", view, tag, std::move(fields)));
}

void reraveClient::opened(json::Value frame) {
  std::unique_lock lk(mu_);
  if (present(frame, "hello")) return;  // a greeting inside the session changes nothing
  if (present(frame, "view")) {
    const int64_t tag = agentclient::numbered(frame, "view");
    auto it = tagViews_.find(tag);
    if (it == tagViews_.end()) return;  // a replaced watch, or none of ours
    viewMsg ev{it->second, std::nullopt};
    if (const json::Value* st = frame.Find("state"); st != nullptr && st->IsObject()) {
      ev.state = *st;
    }
    // Push may block on a full queue. With mu_ still held, Do and Watch would stall, and close()
    // could not reach the events_.Close() that frees the reader.
    lk.unlock();
    events_.Push(std::move(ev));
    return;
  }
  // Waiting requests share one condition variable, so all are woken and each checks its own slot.
  if (waiting_.take(frame)) answered_.notify_all();
}

void reraveClient::ended(Error err) {
  // Should both ending hooks fire, the second event meets a closed queue and is dropped, so
  // disconnectedMsg comes at most once.
  events_.Push(disconnectedMsg{std::move(err)});
  events_.Close();
}

}  // namespace vox::chat
