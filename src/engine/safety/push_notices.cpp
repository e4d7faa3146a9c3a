/*
 * Turns the node's change stream into Web Push messages. The loop reads pages from a cursor,
 * filters them through PushMoment and feeds a notify::Watcher, which calls back through the port
 * to ask, list devices, look up read positions and push, with its timers on the node's executor.
 * The loop, deadline tasks and callers with presence answers share the current watcher and the set
 * of gone addresses, each under its own mutex. An atomic flag keeps it to one loop at a time.
 */
#include "engine/safety/push_notices.h"

#include <algorithm>

#include "base/log.h"
#include "engine/account/account_state.h"
#include "httpclient/httpclient.h"

namespace vox::engine {

std::optional<PushMomentInfo> PushMoment(const Update& u, const std::vector<std::string>& ownDIDs) {
  auto own = [&](const std::string& did) {
    return std::find(ownDIDs.begin(), ownDIDs.end(), did) != ownDIDs.end();
  };
  if (u.Call) return std::nullopt;
  // Tested before Decoded, so a reaction counts even when the update carries no decoded item. Its
  // key is its plain time, with no clock offset taken off.
  if (u.Reaction) {
    if (!u.Reaction->On || own(u.Reaction->SenderDID)) return std::nullopt;
    return PushMomentInfo{u.Reaction->TS, u.Reaction->TS, std::string(notify::kKindReaction)};
  }
  if (!u.Decoded) return std::nullopt;
  const TimelineItem& it = u.Item;
  if ((it.Kind != "text" && it.Kind != "file") || own(it.AuthorID)) return std::nullopt;
  // With TS 9000 and Offset 400 the key is 8600, while the reported time stays 9000.
  const int64_t key = it.System == "genesis" ? 0 : it.TS - it.Offset;
  return PushMomentInfo{it.TS, key, std::string(notify::kKindMessage)};
}

std::string subjectFromRelay(const std::string& relayURL) {
  auto u = httpclient::ParseURL(relayURL);
  // The check is on the bare hostname, but the result uses host, which keeps a port: a wss URL on
  // port 8443 gives an https origin on 8443, without the path.
  if (!u.ok() || u->hostname.empty()) return "";
  return "https://" + u->host;
}

webpush::Outcome pushHost::sendMessage(const Context& ctx, const notify::Device& device,
                                       const notify::Notice& n, const std::string& subject) {
  httpclient::Options client;
  // This limits a single request, while ctx carries the limit for the whole notice: a first device
  // that takes 15 s leaves the others 5 s of the 20.
  client.timeout = kPushRequest;
  return notify::SendMessage(ctx, client, device, n, subject);
}

// Deadlines as timers of the node's executor, so that tests move them with
// the node's manual clock; the deadline's work (reads and pushes that may
// take 20 s) runs on a task of its own, not on the executor's thread.
class pushNotices::executorClock : public notify::Clock {
 public:
  explicit executorClock(pushHost& host) : host_(host) {}
  std::unique_ptr<notify::Timer> AfterFunc(std::chrono::nanoseconds d,
                                           std::function<void()> action) override {
    // The callback captures the host rather than the clock, so handing over the action needs just
    // the host to be alive when the timer fires.
    pushHost* host = &host_;
    auto cancel = host_.executor().after(d, [host, action = std::move(action)] {
      if (!host->goTask(action)) log::Debug("уведомления: узел закрывается — срок вопроса не исполнен", {});
    });
    return std::make_unique<timer>(std::move(cancel));
  }

 private:
  class timer : public notify::Timer {
   public:
    explicit timer(historyExecutor::Cancel c) : cancel_(std::move(c)) {}
    // True means this call issued the cancel; later calls return false because the function has
    // been cleared.
    bool Stop() override {
      if (!cancel_) return false;
      cancel_();
      cancel_ = nullptr;
      return true;
    }

   private:
    historyExecutor::Cancel cancel_;
  };
  pushHost& host_;
};

class pushNotices::notifyPushPort : public notify::Port {
 public:
  explicit notifyPushPort(pushNotices& p) : p_(p) {}

  Error Ask(const notify::Question& q) override {
    const std::string storage = p_.host_.storageChat();
    if (storage.empty()) return Error::New("уведомления: нет своего хранилища учётки");
    return p_.host_.askPresence(storage, q.ID);
  }

  std::vector<notify::Device> Devices() override {
    std::vector<notify::Device> out;
    const std::string storage = p_.host_.storageChat();
    if (storage.empty()) return out;
    auto rows = p_.host_.ownValues(storage, "devices");
    // An unreadable registry gives the watcher the same empty list as an account without devices.
    if (!rows.ok()) {
      log::Warn("уведомления: реестр устройств не читается", {{"err", rows.error()}});
      return out;
    }
    const std::string self = p_.host_.ownDevice();
    for (const CollectionValueRow& r : *rows) {
      notify::Device d = notify::DeviceOf(r.Key, r.State ? *r.State : json::Value());
      // Compared after DeviceOf, since the row key has a prefix the device ID lacks. Devices
      // without a push subscription stay in the list and are passed over in Push.
      if (d.ID == self) continue;
      out.push_back(std::move(d));
    }
    return out;
  }

  // False means the position is unknown, whether the storage chat, the row or a usable time is
  // missing, and keeps that apart from a real position of 0.
  std::pair<int64_t, bool> ReadPosition(const std::string& chat) override {
    const std::string storage = p_.host_.storageChat();
    if (storage.empty()) return {0, false};
    auto v = p_.host_.ownValue(storage, "read", "chat:" + chat);
    if (!v.ok()) {
      log::Warn("уведомления: позиция чтения не читается", {{"chat", chat}, {"err", v.error()}});
      return {0, false};
    }
    if (!v->second || !v->first) return {0, false};
    auto [t, ok] = stateTime(*v->first);
    if (!ok) return {0, false};
    return {t, true};
  }

  // Serves targets one after another under one shared deadline. A failure does not stop the rest,
  // and the last one is returned even if other devices accepted; a gone subscription is not
  // reported as an error.
  Error Push(const notify::Notice& n) override {
    const std::string subject = p_.pushSubject();
    auto [ctx, cancel] = WithTimeout(p_.host_.context(), kPushWhole);
    Error last;
    for (const notify::Device& d : n.Targets) {
      if (!d.Push) continue;
      if (d.Push->Service != notify::kServiceWebPush) {
        log::Info("уведомления: служба пушей узлу незнакома",
                  {{"device", d.ID}, {"служба", d.Push->Service}});
        continue;
      }
      // Keyed by address, not device, so a device that subscribes again under a new address is
      // pushed to again.
      if (p_.subscriptionGone(d.Push->Address)) continue;
      webpush::Outcome out = p_.host_.sendMessage(ctx, d, n, subject);
      if (out.err) {
        log::Error("уведомления: веб-пуш не ушёл", {{"device", d.ID}, {"err", out.err}});
        last = out.err;
      } else if (out.gone) {
        log::Warn("уведомления: подписки устройства больше нет — адрес больше не будим",
                  {{"device", d.ID}, {"ответ", out.status}});
        p_.noteSubscriptionGone(d.Push->Address);
      } else {
        p_.host_.pushAccepted();
        log::Info("уведомления: пуш", {{"чат", n.ChatID}, {"устройство", d.ID}, {"ответ", out.status}});
      }
    }
    cancel();
    return last;
  }

 private:
  pushNotices& p_;
};

pushNotices::pushNotices(pushHost& host)
    : host_(host),
      port_(std::make_unique<notifyPushPort>(*this)),
      clock_(std::make_unique<executorClock>(host)) {}

// Defined here because the header only declares the port and clock classes, and unique_ptr needs
// them complete to delete them. It does not end the loop, whose task uses this object: the loop
// must be down first.
pushNotices::~pushNotices() = default;

notify::Port& pushNotices::port() { return *port_; }

bool pushNotices::pushDuty() {
  const std::string storage = host_.storageChat();
  // Without the empty check, a node with neither a storage chat nor a vault would compare two
  // empty strings and claim the duty.
  return !storage.empty() && storage == host_.guardVault();
}

std::string pushNotices::pushSubject() {
  for (const std::string& url : host_.relayURLs()) {
    std::string s = subjectFromRelay(url);
    if (!s.empty()) return s;
  }
  return "";
}

size_t pushNotices::pendingQuestions() {
  std::shared_ptr<notify::Watcher> w;
  {
    std::lock_guard lk(pushWatchMu_);
    // The copy keeps the watcher alive after the lock is released, even if the loop ends in
    // between.
    w = pushWatch_;
  }
  return w ? w->Pending() : 0;
}

bool pushNotices::subscriptionGone(const std::string& address) {
  std::lock_guard lk(goneMu_);
  return goneSubs_.count(address) > 0;
}

void pushNotices::noteSubscriptionGone(const std::string& address) {
  std::lock_guard lk(goneMu_);
  goneSubs_.insert(address);
}

void pushNotices::StartPushNotify() {
  if (!pushDuty()) return;
  bool expected = false;
  // The exchange lets one of several concurrent callers through. The flag falls again when the
  // loop ends, so a later call can start a new one.
  if (!pushLoopUp_.compare_exchange_strong(expected, true)) return;
  auto w = notify::Watcher::New(port_.get(), clock_.get(), notify::kQuestionDeadline);
  {
    std::lock_guard lk(pushWatchMu_);
    // Published before the task starts, so answers find the watcher from the loop's first question
    // on.
    pushWatch_ = w;
  }
  if (!host_.goTask([this, w] { pushNotifyLoop(w); })) {
    std::lock_guard lk(pushWatchMu_);
    // The pointer is cleared before the flag; the other way round, a concurrent start could
    // publish its watcher and have it wiped here.
    pushWatch_.reset();
    pushLoopUp_.store(false);
  }
}

void pushNotices::pushNotifyLoop(std::shared_ptr<notify::Watcher> w) {
  auto head = host_.journalHead();
  if (!head.ok()) {
    log::Error("уведомления: голова журнала не прочитана", {{"err", head.error()}});
  } else {
    // Starting at the head leaves older entries unnotified: with head 1, update 2 is the first
    // considered. If the head cannot be read, the cleanup below still runs and a later start may
    // try again.
    int64_t cursor = *head;
    for (;;) {
      // Taken before reading, so a change during the read wakes the next round.
      Signal changed = host_.changes();
      while (!host_.context().Done()) {
        auto page = host_.updatesSince(cursor, kPushPage);
        if (!page.ok()) {
          log::Error("уведомления: поток журнала", {{"err", page.error()}});
          // The cursor stays put, so the same page is tried again after the next change.
          break;
        }
        // A page that does not move the cursor would be read for ever.
        if (page->empty() || page->back().Seq <= cursor) break;
        const std::string storage = host_.storageChat();
        // Duty is looked up for each page. The cursor advances without it too, so updates passed
        // in that time are not pushed once duty returns.
        const bool duty = !storage.empty() && storage == host_.guardVault();
        for (const Update& u : *page) {
          cursor = std::max(cursor, u.Seq);
          if (duty) considerPush(*w, storage, u);
        }
      }
      if (!changed.Wait(host_.context())) break;
    }
  }
  w->Stop();
  {
    std::lock_guard lk(pushWatchMu_);
    pushWatch_.reset();
  }
  pushLoopUp_.store(false);
}

void pushNotices::considerPush(notify::Watcher& w, const std::string& storage, const Update& u) {
  // The storage chat carries the presence questions themselves, so its updates do not count as
  // news.
  if (u.ChatID == storage) return;
  auto m = PushMoment(u, {host_.ownDID()});
  if (!m) return;
  w.OnEvent(u.ChatID, m->TS, m->Key, m->Kind);
}

void pushNotices::notePushAnswer(const std::string& chat, const std::string& device,
                                 bool foreground, const std::string& questionID) {
  // The empty-chat test matters when there is no storage chat, since two empty names would
  // otherwise match.
  if (questionID.empty() || chat.empty() || chat != host_.storageChat()) return;
  std::shared_ptr<notify::Watcher> w;
  {
    std::lock_guard lk(pushWatchMu_);
    w = pushWatch_;
  }
  if (w) w->OnAnswer(questionID, device, foreground);
}

}  // namespace vox::engine
