// Subscriptions and the relay's confirmations.
#include "base/log.h"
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
  // Offered, never waited for: this runs on the reader, and a full queue
  // would hold it (and every frame behind it) per chat. The node's own
  // resume after authorisation subscribes its chats again, off the reader.
  size_t dropped = 0;
  for (const auto& chat : subs) {
    if (!outbox_.Offer(Outbox::kNormal, SubscribeFrame("subscribe", chat))) ++dropped;
  }
  if (dropped > 0) {
    log::Warn("очередь отправки полна — часть подписок не переотправлена",
              {{"url", URL}, {"chats", dropped}});
  }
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
