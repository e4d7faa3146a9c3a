/*
 * Ties the node to a relay transport: attaching installs gated hooks, and the authorisation hook
 * starts a background task that walks the chats through ResumeChats. That walk subscribes a chat,
 * resends its newest own envelopes and asks for its history. Two sets carry the state between
 * calls: one remembers the chats already subscribed, the other those whose own envelopes were
 * already resent, and a reset empties both. The transport pointer, the two sets and the resume
 * flags have separate mutexes, released before calling the host, the ports or the network.
 */
#include "engine/core/binding.h"

#include <algorithm>

#include "base/log.h"
#include "sync/participation.h"

namespace vox::engine {

namespace {

// How many of its newest own envelopes a resumed subscription sends again.
constexpr int kRebroadcastOwn = 200;

}  // namespace

// Hands out a copy of the pointer, so the caller's network stays alive even if AttachTransport
// swaps in another one meanwhile.
std::shared_ptr<Network> transportBinding::transport() const {
  std::lock_guard lk(transportMu_);
  return transport_;
}

void transportBinding::AttachTransport(std::shared_ptr<Network> net) {
  if (!net) return;
  {
    std::lock_guard lk(transportMu_);
    transport_ = net;
  }
  host_.listenHearing(net.get(), hooks_);
  net->SetSelfDID(d_.did);
  // Presence is an optional ability: a transport that does not implement presenceWatcher skips
  // this block. The lambdas hold a raw SafetyPort pointer, so they rely on the gate to refuse
  // calls once closeHooks has run.
  if (auto* pw = dynamic_cast<presenceWatcher*>(net.get())) {
    SafetyPort* safety = d_.ports->safety.get();
    pw->SetPresenceWatch(hookGate::guardValue(hooks_, std::vector<std::string>{},
                                              [safety] { return safety->presenceWatchList(); }));
    pw->OnPresenceSeen(
        hookGate::guard(hooks_, [safety](const PresenceSeen& s) { safety->presenceSeen(s); }));
  }
  host_.attachTail(net.get(), hooks_);
  // Installed last, so that an envelope or authorisation coming through these hooks finds the DID,
  // the presence watch and the tail already set up.
  net->SetHooks(hookGate::guard(hooks_,
                                [this](const protocol::Envelope& env) {
                                  (void)host_.ReceiveAhead(env);
                                }),
                hookGate::guard(hooks_, [this] { host_.notify(); }),
                hookGate::guard(hooks_, [this] { onAuthorised(); }));
}

// Several relays authorise at about the same time, each on its own thread;
// one resume task serves them all, and a later authorisation while it runs
// makes it resume once more.
void transportBinding::onAuthorised() {
  SafetyPort& safety = *d_.ports->safety;
  safety.releaseGuardSilence();
  host_.noteAuthorisedHearing();
  bool start = false;
  {
    std::lock_guard lk(resumeMu_);
    // If three relays authorise during one pass, the first owns the task and the other two set the
    // same flag, which costs one extra pass, not two.
    if (resumeRunning_) {
      resumeAgain_ = true;
    } else {
      resumeRunning_ = start = true;
    }
  }
  if (start) {
    bool started = host_.goTask([this] {
      for (;;) {
        if (!d_.ctx.Done()) ResumeChats(true);
        // The flag is tested and resumeRunning_ cleared under one lock. An authorisation therefore
        // either is seen by this loop or finds resumeRunning_ false and starts its own task.
        std::lock_guard lk(resumeMu_);
        if (!resumeAgain_ || d_.ctx.Done()) {
          resumeRunning_ = false;
          resumeAgain_ = false;
          return;
        }
        resumeAgain_ = false;
      }
    });
    // No task will run to clear the flag, so it is cleared here; otherwise later authorisations
    // would only set resumeAgain_ and no resume would start again.
    if (!started) {
      std::lock_guard lk(resumeMu_);
      resumeRunning_ = false;
    }
  }
  d_.ports->files->wakeAllStalled();
  safety.askGuard();
}

void transportBinding::ResumeChats(bool reset) {
  // Emptying both sets makes ensureSubscribed subscribe and resend once more for the new period.
  // Without a reset, chats already in the sets are not subscribed or resent again.
  if (reset) {
    host_.forgetSessionTags();
    std::lock_guard lk(subscribedMu_);
    subscribed_.clear();
    resent_.clear();
  }
  SafetyPort& safety = *d_.ports->safety;
  MembershipPort& membership = *d_.ports->membership;
  // Done before the chat list is read, so a failing ListChats does not cost the mailbox its
  // subscription.
  if (const std::string box = safety.MailboxChatID(); !box.empty()) ensureSubscribed(box);
  auto chats = d_.store->ListChats();
  if (!chats.ok()) return;
  std::vector<std::string> ids;
  ids.reserve(chats->size());
  for (const auto& c : *chats) ids.push_back(c.ID);
  // The freshest chats are subscribed, swept and asked first.
  ids = host_.chatsByFreshness(ids);

  std::set<std::string> blocked;
  if (auto b = safety.BlockedChats(); !b.ok()) {
    log::Warn("блок: список заблокированных не прочитан", {{"err", b.error()}});
  } else {
    for (const auto& c : *b) blocked.insert(c.Chat);
  }

  for (const auto& chat : ids) {
    if (d_.ctx.Done()) return;
    if (blocked.count(chat) > 0) {
      // A blocked chat is purged instead of resumed. ErrChatNotLeft is an expected answer here and
      // is not logged.
      if (auto err = membership.PurgeChat(chat); !err.ok() && !Is(err, ErrChatNotLeft)) {
        log::Warn("блок: чат не стёрт", {{"chat", chat}, {"err", err}});
      }
      continue;
    }
    const std::string verdict = host_.evaluateParticipation(chat);
    if (verdict == sync::kGone) continue;
    ensureSubscribed(chat);
    // A chat that is not gone but in which the node takes no part keeps its subscription, yet is
    // neither swept nor asked for history.
    if (!sync::TakesPart(verdict)) continue;
    if (auto r = host_.Sweep(chat); !r.ok()) {
      log::Warn("узел: проход чата не удался", {{"chat", chat}, {"err", r.error()}});
    }
    membership.askIfMetaOutrunsContent(chat);
    if (auto err = membership.ReissueJoinProof(chat); !err.ok()) {
      log::Warn("перевыпуск вступления не прошёл", {{"chat", chat}, {"err", err}});
    }
    host_.resumeHistory(chat);
  }
}

bool transportBinding::guarded(const std::string& chat) {
  return !chat.empty() && d_.ports->safety->guardSilenced(chat);
}

void transportBinding::subscribeChat(const std::string& chat) {
  if (host_.syncPullBlocked(chat)) return;
  if (guarded(chat)) return;
  if (d_.ports->safety->guardHoldsSubscription(chat)) {
    // The guard may have just given to a keeper a chat this node already
    // listens to: that subscription goes, as the guard's own silencing does.
    if (guarded(chat)) takeBackSubscription(chat);
    return;
  }
  auto net = transport();
  if (!net) return;
  bool fresh = false;
  {
    std::lock_guard lk(subscribedMu_);
    // The insert decides who subscribes: when two threads come with the same chat, one gets true
    // and goes on, the other returns.
    fresh = subscribed_.insert(chat).second;
  }
  if (!fresh) return;
  // A new subscription may bring what the chat's server lacked before.
  if (Reconciler* rec = host_.reconciler(); rec != nullptr) rec->ForgetServedNothing(chat);
  (void)net->Subscribe(chat);
  // The guard may have silenced the chat after the check above, and its
  // unsubscribe may have reached the relay before ours: take ours back.
  if (guarded(chat)) {
    forgetSubscription(chat);
    (void)net->Unsubscribe(chat);
  }
}

void transportBinding::takeBackSubscription(const std::string& chat) {
  {
    std::lock_guard lk(subscribedMu_);
    // A chat missing from the set sends no Unsubscribe. Dropping it from resent_ as well lets a
    // later ensureSubscribed resend its envelopes.
    if (subscribed_.erase(chat) == 0) return;
    resent_.erase(chat);
  }
  if (auto net = transport()) (void)net->Unsubscribe(chat);
}

void transportBinding::ensureSubscribed(const std::string& chat) {
  subscribeChat(chat);
  // Without a transport the chat must not enter resent_, or its one resend would be used up with
  // nothing sent.
  if (!transport()) return;
  bool fresh = false;
  {
    std::lock_guard lk(subscribedMu_);
    fresh = resent_.insert(chat).second;
  }
  if (fresh) rebroadcastChat(chat);
}

void transportBinding::forgetSubscription(const std::string& chat) {
  std::lock_guard lk(subscribedMu_);
  subscribed_.erase(chat);
  resent_.erase(chat);
}

bool transportBinding::unsubscribeAttached(const std::string& chat, Error* err) {
  auto net = transport();
  // *err is left untouched when this returns false.
  if (!net) return false;
  *err = net->Unsubscribe(chat);
  return true;
}

void transportBinding::rebroadcastChat(const std::string& chat) {
  auto net = transport();
  if (!net) return;
  auto own = d_.store->NewestOwnEnvelopes(chat, kRebroadcastOwn);
  if (!own.ok()) return;
  // The stored JSON goes out as it is, with no new stamp or signature. A chat with 350 own
  // envelopes resends the newest 200.
  for (const auto& env : *own) (void)net->Send(env.JSON);
  if (!own->empty()) {
    log::Debug("досыл своих конвертов",
               {{"chat", chat}, {"кадров", static_cast<int64_t>(own->size())}});
  }
}

void transportBinding::publish(const std::string& chat, const std::string& envelopeJSON) {
  auto net = transport();
  if (!net) return;
  // Subscribing may be declined, for example for a guarded chat; the envelope is sent regardless.
  subscribeChat(chat);
  (void)net->Send(envelopeJSON);
}

std::pair<bool, std::vector<RelayInfo>> transportBinding::Connection() {
  auto net = transport();
  if (!net) return {false, {}};
  bool online = false;
  std::vector<RelayInfo> out;
  for (const auto& st : net->Statuses()) {
    RelayInfo r{st.URL, "", st.Pools, st.Refused, st.LastError};
    if (st.Connected) {
      // One accepted pool is enough: Pools {a} with Refused {b} is "online". With no pool
      // accepted, a refusal means "failed", and neither means "connecting".
      r.State = !st.Pools.empty() ? "online" : (!st.Refused.empty() ? "failed" : "connecting");
    } else {
      r.State = st.LastError.empty() ? "offline" : "failed";
    }
    online = online || r.State == "online";
    out.push_back(std::move(r));
  }
  return {online, out};
}

ChatRoute transportBinding::Route(const std::string& chat) {
  ChatRoute r{chat, {}, {}, ""};
  auto net = transport();
  const bool isGuarded = guarded(chat);
  if (!net) {
    r.Reason = isGuarded ? "guarded" : "no-server";
    return r;
  }
  // The slug is the text before the first colon, so "team:42" gives "team"; an id without a colon
  // is used whole.
  const std::string slug = chat.substr(0, chat.find(':'));
  auto has = [](const std::vector<std::string>& v, const std::string& x) {
    return std::find(v.begin(), v.end(), x) != v.end();
  };
  std::string reason;
  for (const auto& st : net->Statuses()) {
    const bool serving = has(st.Serving, chat);
    const bool pending = has(st.Pending, chat);
    if (serving) r.Serving.push_back(st.URL);
    if (pending) r.Pending.push_back(st.URL);
    if (!serving && !pending) {
      const std::string why = has(st.PoolSlugs, slug) ? "no-server" : "no-pool";
      // "no-server" outranks "no-pool" whatever the relay order: if one relay lacks the pool and
      // another has it but does not serve the chat, the answer is "no-server".
      if (reason.empty() || why == "no-server") reason = why;
    }
  }
  if (r.Serving.empty() && r.Pending.empty()) r.Reason = reason.empty() ? "no-server" : reason;
  // Replaces a reason but does not create one: a guarded chat that some relay still serves or has
  // pending keeps an empty Reason.
  if (isGuarded && !r.Reason.empty()) r.Reason = "guarded";
  return r;
}

}  // namespace vox::engine
