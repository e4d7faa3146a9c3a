/*
 * Decides whether a chat event needs a push, by first asking the user's devices whether one is in
 * use. OnEvent opens a question per chat and starts its timer; OnAnswer collects replies and
 * closes the question on a foreground one; expire runs at the deadline and pushes to devices that
 * did not reply. Open questions sit in pending_ by chat and in byID_ by question id, two maps that
 * change together under mu_. Port calls are made outside that lock.
 */
#include <atomic>
#include <utility>

#include "base/encoding.h"
#include "base/log.h"
#include "crypto/primitives.h"
#include "notify/notify.h"

namespace vox::notify {

std::string questionID() {
  auto bytes = crypto::RandomBytes(8);
  if (bytes.ok()) return HexEncode(*bytes);
  // The platform's generator does not fail in practice, and a question id
  // need only differ from the few open at the same time: a counter mixed
  // with the clock will do.
  static std::atomic<uint64_t> next{0};
  const std::string seed = std::to_string(next.fetch_add(1)) + ":" +
                           std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
  return HexEncode(crypto::SHA256(seed).substr(0, 8));
}

std::shared_ptr<Watcher> Watcher::New(Port* port, Clock* clock, std::chrono::nanoseconds deadline) {
  // openOrJoin calls weak_from_this, which gives a usable pointer only while a shared_ptr owns the
  // object.
  return std::shared_ptr<Watcher>(new Watcher(port, clock, deadline));
}

size_t Watcher::Pending() const {
  MutexLock lk(mu_);
  return pending_.size();
}

void Watcher::Stop() {
  std::vector<std::unique_ptr<Timer>> timers;
  {
    // Timers leave the maps under the lock but are stopped after it: Stop may wait for a running
    // expire, which needs mu_ itself. An expire that gets the lock later finds no entry and
    // returns.
    MutexLock lk(mu_);
    for (auto& [chat, p] : pending_) {
      if (p.timer) timers.push_back(std::move(p.timer));
    }
    pending_.clear();
    byID_.clear();
  }
  for (auto& t : timers) t->Stop();
}

int64_t Watcher::readPosition(const std::string& chat) {
  auto [pos, found] = port_->ReadPosition(chat);
  return found ? pos : 0;
}

std::string Watcher::openOrJoin(const std::string& chat, int64_t ts, int64_t key,
                               std::string_view kind) {
  // Needs mu_ held. An event for a chat with an open question joins it, and the empty result tells
  // OnEvent not to ask again. A message with key 5 joined by a reaction with key 7 leaves key 7
  // and the message kind.
  if (auto it = pending_.find(chat); it != pending_.end()) {
    pending& p = it->second;
    if (p.key < key) {
      p.ts = ts;
      p.key = key;
    }
    // A reaction never turns a message question into a reaction one.
    if (kind != kKindReaction) p.kind = kKindMessage;
    return "";
  }
  std::string id = questionID();
  pending p;
  p.question = id;
  p.ts = ts;
  p.key = key;
  p.kind = kind == kKindReaction ? kKindReaction : kKindMessage;
  std::weak_ptr<Watcher> weak = weak_from_this();
  // The weak pointer keeps the timer from holding the watcher alive; the captured id lets expire
  // ignore a question that was closed and replaced meanwhile.
  p.timer = clock_->AfterFunc(deadline_, [weak, chat, id] {
    if (auto w = weak.lock()) w->expire(chat, id);
  });
  pending_.emplace(chat, std::move(p));
  byID_[id] = chat;
  return id;
}

void Watcher::OnEvent(const std::string& chat, int64_t ts, int64_t key, std::string_view kind) {
  const int64_t pos = readPosition(chat);
  if (pos >= key) {
    log::Debug("уведомления: сообщение уже прочитано",
               {{"chat", chat}, {"позиция", pos}, {"ключ", key}});
    return;
  }
  std::string id;
  std::optional<int64_t> pushed;  // set: the chat stays silent
  {
    MutexLock lk(mu_);
    if (auto it = notified_.find(chat); it != notified_.end()) {
      // After a push at key 10, a chat read up to 7 stays silent; at position 10 the mark is
      // dropped and this event may open a question.
      if (pos < it->second) {
        pushed = it->second;
      } else {
        notified_.erase(it);
      }
    }
    if (!pushed) id = openOrJoin(chat, ts, key, kind);
  }
  if (pushed) {
    log::Info("уведомления: молчим — чат не открыт после прошлого пуша",
              {{"chat", chat}, {"позиция", pos}, {"пушили", *pushed}, {"ключ", key}});
    return;
  }
  if (id.empty()) return;
  // Asked only once the question is stored, so that a quick answer finds it.
  if (Error err = port_->Ask(Question{id})) {
    log::Warn("уведомления: вопрос о присутствии не отправлен", {{"chat", chat}, {"err", err}});
  }
}

void Watcher::OnAnswer(const std::string& questionID, const std::string& device, bool foreground) {
  std::unique_ptr<Timer> timer;
  std::string chat;
  {
    MutexLock lk(mu_);
    auto byID = byID_.find(questionID);
    if (byID == byID_.end()) return;
    chat = byID->second;
    auto it = pending_.find(chat);
    if (it == pending_.end()) return;
    it->second.answered.insert(device);
    // A background reply only takes this device off the push list; the question stays open.
    if (!foreground) return;
    timer = std::move(it->second.timer);
    pending_.erase(it);
    byID_.erase(byID);
  }
  // Stopped outside the lock: a clock may wait for a running action.
  if (timer) timer->Stop();
  log::Info("уведомления: владелец у устройства", {{"chat", chat}, {"device", device}});
}

void Watcher::expire(const std::string& chat, const std::string& questionID) {
  pending p;
  {
    MutexLock lk(mu_);
    auto it = pending_.find(chat);
    if (it == pending_.end() || it->second.question != questionID) return;
    p = std::move(it->second);
    pending_.erase(it);
    byID_.erase(questionID);
  }
  // Released, not stopped: this runs as that timer's own action, and Stop may wait for it.
  p.timer.reset();
  // The chat may have been read during the wait; p.key already includes the events that joined.
  if (readPosition(chat) >= p.key) return;

  std::vector<Device> targets;
  bool anyBound = false;
  for (Device& d : port_->Devices()) {
    if (!d.Push) continue;
    anyBound = true;
    if (!p.answered.count(d.ID)) targets.push_back(std::move(d));
  }
  const int64_t online = static_cast<int64_t>(p.answered.size());
  if (targets.empty()) {
    if (anyBound) {
      log::Info("уведомления: пушить некому — устройства с пуш-адресом в сети и уведомят сами",
                {{"chat", chat}, {"online", online}});
    } else {
      log::Info("уведомления: пушить некуда — ни у одного устройства нет пуш-адреса",
                {{"chat", chat}, {"online", online}});
    }
    return;
  }
  {
    MutexLock lk(mu_);
    // Marked before the push, so an event arriving while Push runs is already held back.
    notified_[chat] = p.key;
  }
  if (Error err = port_->Push(Notice{chat, p.ts, p.kind, std::move(targets)})) {
    log::Error("уведомления: пуш не ушёл", {{"chat", chat}, {"err", err}});
  }
}

}  // namespace vox::notify
