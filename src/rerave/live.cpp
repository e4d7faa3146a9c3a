/*
 * Keeps the set of live connections and the access watchers, each under its own mutex. Redraws and
 * session drops walk a snapshot from liveConns(), whose shared pointers keep a connection alive
 * even if it is untracked meanwhile.
 */
#include "rerave/live.h"

#include "base/log.h"

namespace vox::rerave {

void liveRegistry::track(std::shared_ptr<liveConn> c) {
  std::lock_guard lk(liveMu_);
  live_.insert(std::move(c));
}

void liveRegistry::untrack(const std::shared_ptr<liveConn>& c) {
  std::lock_guard lk(liveMu_);
  live_.erase(c);
}

std::vector<std::shared_ptr<liveConn>> liveRegistry::liveConns() const {
  std::lock_guard lk(liveMu_);
  return {live_.begin(), live_.end()};
}

void liveRegistry::dropSessions(const std::function<bool(liveConn&)>& pick) const {
  for (const auto& c : liveConns()) {
    if (!pick(*c)) continue;
    log::Info("rerave: соединение закрыто", {{"client", c->client()}});
    // The connection stays registered after this; only untrack takes it out of the set.
    c->closeSocket();
  }
}

void liveRegistry::broadcastVault() const {
  for (const auto& c : liveConns()) {
    if (c->sessionOpened()) c->vaultChanged();
  }
}

void liveRegistry::broadcastProfile() const {
  for (const auto& c : liveConns()) {
    if (c->sessionOpened()) c->profileChanged();
  }
}

void liveRegistry::broadcastAll() const {
  for (const auto& c : liveConns()) {
    if (c->sessionOpened()) c->snapshotAll();
  }
}

std::function<void()> liveRegistry::watchAccess(std::function<void()> callback) {
  std::lock_guard lk(accessMu_);
  const int64_t n = accessNextID_++;
  accessWatchers_[n] = std::move(callback);
  // The remover captures this, so the registry must outlive it; a second call finds no such id and
  // changes nothing.
  return [this, n] {
    std::lock_guard lk(accessMu_);
    accessWatchers_.erase(n);
  };
}

void liveRegistry::notifyAccess() const {
  std::vector<std::function<void()>> calls;
  {
    std::lock_guard lk(accessMu_);
    for (const auto& [n, cb] : accessWatchers_) calls.push_back(cb);
  }
  // A watcher removed after the copy was taken is still called this once.
  for (const auto& cb : calls) cb();
}

}  // namespace vox::rerave
