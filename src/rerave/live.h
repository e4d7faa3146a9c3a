// The registry of live facade connections and of the access-view watchers.
// A connection is seen here only through liveConn, so the vault operations
// can close sessions and redraw views without knowing sockets.
//
// liveMu_ and accessMu_ are held only to copy or change the registries:
// broadcasts, session drops and watcher callbacks run on the copies with no
// registry lock held, so a callback may itself take a connection's locks or
// register watchers.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace vox::rerave {

// One facade connection as the registry sees it.
class liveConn {
 public:
  virtual ~liveConn() = default;
  // The admitted client's id; "" before a session is open.
  virtual std::string client() const = 0;
  virtual bool sessionOpened() const = 0;
  // Admitted without a verified proof (by claim or on an orphan lock).
  virtual bool unproven() const = 0;
  // The number the Server gave this connection (newSessionID).
  virtual uint64_t sessionNumber() const { return 0; }
  // Shuts the session out for good: nothing more is served on it and
  // nothing more is written to it. Called with the Server's state lock held,
  // so it only sets a mark.
  virtual void markDropped() {}
  virtual bool dropped() const { return false; }
  // Closes the network socket at once, without a closing handshake.
  virtual void closeSocket() = 0;
  // Redraws this connection's "vault" or "profile" subscriptions, or all.
  virtual void vaultChanged() = 0;
  virtual void profileChanged() = 0;
  virtual void snapshotAll() = 0;
  // Redraws this connection's "call" subscriptions.
  virtual void snapshotCalls() {}
  // The chats of its "timeline" views, one entry per view.
  virtual std::vector<std::string> watchedChats() const { return {}; }
};

class liveRegistry {
 public:
  void track(std::shared_ptr<liveConn> c);
  void untrack(const std::shared_ptr<liveConn>& c);
  // A copy, in no fixed order.
  std::vector<std::shared_ptr<liveConn>> liveConns() const;

  // Closes the socket of every connection the predicate picks.
  void dropSessions(const std::function<bool(liveConn&)>& pick) const;
  // Redraws on every connection whose session is open.
  void broadcastVault() const;
  void broadcastProfile() const;
  void broadcastAll() const;

  // Registers an access watcher; the answer removes it.
  std::function<void()> watchAccess(std::function<void()> callback);
  void notifyAccess() const;

 private:
  mutable std::mutex liveMu_;  // guards live_
  std::set<std::shared_ptr<liveConn>> live_;

  mutable std::mutex accessMu_;  // guards accessWatchers_, accessNextID_
  std::map<int64_t, std::function<void()>> accessWatchers_;
  int64_t accessNextID_ = 0;
};

}  // namespace vox::rerave
