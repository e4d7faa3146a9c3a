// What a relay tells the node about its traffic: acknowledgements, eviction
// reports and the backlog it holds for the node; and the presence watch whose
// hashes ride on pings and come back in pongs and acknowledgements.
#include <set>

#include "base/log.h"
#include "transport/pools.h"
#include "transport/client.h"
#include "transport/wire.h"

namespace vox::transport {

// Turns the relay's reports into state and hook calls. An acknowledgement passes through the
// backlog, presence, the knock's verdict, the ack hook and the clock estimate, in that order.
// Hooks are copied under their mutex and called after it is released, so a hook may call back into
// the client without locking itself out. The hash map that watchList builds is what
// notePresenceSeen later uses to turn reported hashes back into DIDs.
void Client::SetAckHook(
    std::function<void(const std::string&, const std::string&, int64_t)> hook) {
  std::lock_guard lk(ackMu_);
  onAck_ = std::move(hook);
}

void Client::SetEvictedHook(std::function<void(const engine::Evicted&)> hook) {
  std::lock_guard lk(evictedMu_);
  onEvicted_ = std::move(hook);
}

int64_t Client::Backlog() {
  std::lock_guard lk(backlogMu_);
  return backlog_;
}

void Client::SetBacklogClearHook(std::function<void()> hook) {
  std::lock_guard lk(backlogMu_);
  onBacklogClear_ = std::move(hook);
}

void Client::handleAck(const std::string& payload) {
  int64_t t4 = clock_->NowMicros();
  if (payload.empty()) {
    noteBacklog(0);
    return;
  }
  auto ack = ParseAck(payload);
  if (!ack.ok()) return;
  noteBacklog(ack->q);
  if (!ack->on.empty()) notePresenceSeen(ack->on, clock_->Now());
  if (!ack->eventId.empty()) {
    // The knock's verdict first: its waiter must not hear later than the
    // engine does.
    noteKnockAck(ack->eventId);
    std::function<void(const std::string&, const std::string&, int64_t)> hook;
    {
      std::lock_guard lk(ackMu_);
      hook = onAck_;
    }
    if (hook) hook(ack->chatId, ack->eventId, t4);
  }
  if (ack->t2 != 0 && ack->t3 != 0) {
    // The sample needs the local send time kept under this event ID; if none is returned, the
    // relay's two stamps are of no use.
    if (auto t1 = sent_.take(ack->eventId, t4)) {
      std::lock_guard lk(clockMu_);
      clockOffset_.Accept(*t1, ack->t2, ack->t3, t4);
    }
  }
}

void Client::handleEvicted(const std::string& payload) {
  auto report = ParseEvicted(payload);
  if (!report.ok()) {
    log::Warn("пакет «вытеснено» не разобран", {{"err", report.error()}});
    return;
  }
  const engine::Evicted& news = report->news;
  log::Warn("релей не доставил кадры — сверяю названные чаты",
            {{"кадров", report->frames},
             {"чатов", news.Chats.size()},
             {"надгробий", news.Lost.size()},
             {"свёрнуто_чатов", news.Folded.size()}});
  std::function<void(const engine::Evicted&)> hook;
  {
    std::lock_guard lk(evictedMu_);
    hook = onEvicted_;
  }
  // A report that names no chat gives the hook nothing to check, so it is only logged.
  if (hook && !news.Chats.empty()) hook(news);
}

// Stores the newest size and acts on the change between zero and positive: reports of 0, 500, 300,
// 0 log one appearance and one emptying and call the clear hook once. A positive report also arms
// a new expiry timer of two ping periods; a negative size counts as zero.
void Client::noteBacklog(int64_t q) {
  if (q < 0) q = 0;
  int64_t old;
  std::function<void()> hook;
  std::unique_ptr<Timer> stale;
  {
    std::lock_guard lk(backlogMu_);
    old = std::exchange(backlog_, q);
    // Outdates any earlier timer, even one whose callback has already started.
    uint64_t gen = ++backlogGen_;
    stale = std::move(backlogStale_);
    if (q > 0) {
      backlogStale_ = clock_->After(2 * pingPeriod(), [this, gen] { expireBacklog(gen); });
    }
    hook = onBacklogClear_;
  }
  // The old timer may be running expireBacklog, which takes backlogMu_:
  // it is cancelled only once the lock is released.
  stale.reset();
  if (old == 0 && q > 0) log::Info("релей: хвост появился", {{"байт", q}});
  if (old > 0 && q == 0) {
    log::Info("релей: хвост опустел", {{"было_байт", old}});
    if (hook) hook();
  }
}

void Client::expireBacklog(uint64_t gen) {
  {
    std::lock_guard lk(backlogMu_);
    if (gen != backlogGen_ || backlog_ == 0) return;
  }
  log::Info("релей: хвост протух — ответов дольше двух пингов нет");
  // Goes through noteBacklog so that an expired backlog runs the clear hook just as a reported
  // drain does.
  noteBacklog(0);
}

void Client::SetPresenceWatch(std::function<std::vector<std::string>()> provider) {
  std::lock_guard lk(presenceMu_);
  presenceProvider_ = std::move(provider);
  // Forgets the last list, so that the next one is returned in full even if it is equal.
  presenceSent_.clear();
}

void Client::OnPresenceSeen(std::function<void(const engine::PresenceSeen&)> hook) {
  std::lock_guard lk(presenceMu_);
  onPresenceSeen_ = std::move(hook);
}

// Returns the hashes to watch, or nothing when they equal the last list returned. The hash map is
// replaced in both cases, because later reports are resolved through it. The provider runs without
// presenceMu_. For the DIDs A, empty, A, B the list holds the hashes of A and B.
std::vector<std::string> Client::watchList(const std::string& poolKey) {
  std::function<std::vector<std::string>()> provider;
  {
    std::lock_guard lk(presenceMu_);
    provider = presenceProvider_;
  }
  if (!provider || poolKey.empty()) return {};
  std::vector<std::string> list;
  std::map<std::string, std::string> byHash;
  std::string fingerprint;
  for (const auto& did : provider()) {
    if (did.empty()) continue;
    std::string h = PresenceHash(poolKey, did);
    if (!byHash.emplace(h, did).second) continue;
    list.push_back(h);
    fingerprint += h;
  }
  std::lock_guard lk(presenceMu_);
  presenceByHash_ = std::move(byHash);
  if (fingerprint == presenceSent_) return {};
  presenceSent_ = std::move(fingerprint);
  return list;
}

void Client::notePresenceSeen(const std::vector<std::string>& hashes, TimePoint at) {
  if (hashes.empty()) return;
  engine::PresenceSeen seen;
  std::function<void(const engine::PresenceSeen&)> hook;
  {
    std::lock_guard lk(presenceMu_);
    hook = onPresenceSeen_;
    if (!hook) return;
    for (const auto& h : hashes) {
      auto it = presenceByHash_.find(h);
      // Hashes outside the current map are skipped; if none is known, the hook is not called.
      if (it != presenceByHash_.end()) seen.DIDs.push_back(it->second);
    }
  }
  if (seen.DIDs.empty()) return;
  seen.At = at;
  hook(seen);
}

}  // namespace vox::transport
