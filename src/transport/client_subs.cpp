// Subscriptions and the relay's confirmations.
#include "transport/client.h"
#include "transport/wire.h"

namespace vox::transport {

Error Client::Subscribe(const std::string& chat) {
  bool added;
  {
    std::lock_guard lk(mu_);
    added = subs_.insert(chat).second;
    unsubscribed_.erase(chat);
  }
  if (added) stateChanged();
  return Send(SubscribeFrame("subscribe", chat));
}

Error Client::Unsubscribe(const std::string& chat) {
  bool wasConfirmed;
  std::unique_ptr<Timer> retry;
  {
    std::lock_guard lk(mu_);
    subs_.erase(chat);
    unsubscribed_.insert(chat);
    // A pending refusal retry would subscribe the chat again.
    if (auto it = refusals_.find(chat); it != refusals_.end()) {
      retry = std::move(it->second.timer);
      refusals_.erase(it);
    }
    wasConfirmed = confirmed_.erase(chat) > 0;
  }
  if (retry) retry->Cancel();
  if (wasConfirmed) stateChanged();
  return Send(SubscribeFrame("unsubscribe", chat));
}

void Client::resubscribeAll() {
  std::set<std::string> subs;
  {
    std::lock_guard lk(mu_);
    subs = subs_;
  }
  for (const auto& chat : subs) Send(SubscribeFrame("subscribe", chat)).Ignore();
}

void Client::markConfirmed(const std::string& chat) {
  if (chat.empty()) return;
  bool added;
  {
    std::lock_guard lk(mu_);
    added = confirmed_.insert(chat).second;
  }
  if (added) stateChanged();
}

void Client::dropConfirmed(const std::string& chat) {
  if (chat.empty()) return;
  bool removed;
  {
    std::lock_guard lk(mu_);
    removed = confirmed_.erase(chat) > 0;
  }
  if (removed) stateChanged();
}

}  // namespace vox::transport
