// The node's side of the transport binding: attaching, the transport's
// hooks, chat subscriptions with the one resend of own envelopes per
// authorisation period, and the connection read-outs.
#include <algorithm>

#include "base/log.h"
#include "engine/core/node.h"

namespace vox::engine {

void Node::AttachTransport(std::shared_ptr<Network> net) {
  if (!net) return;
  {
    std::lock_guard lk(transportMu_);
    transport_ = net;
  }
  // The identity and the history side are set up before the hooks go in, since envelopes may
  // arrive on transport threads as soon as SetHooks has them.
  net->SetSelfDID(did_);
  attachHistory(net.get(), hooks_);
  net->SetHooks(hookGate::guard(hooks_,
                                [this](const protocol::Envelope& env) {
                                  Receive(protocol::MarshalEnvelope(env));
                                }),
                hookGate::guard(hooks_, [this] { notify(); }),
                hookGate::guard(hooks_, [this] { onAuthorised(); }));
}

// Several relays authorise at about the same time, each on its own thread;
// one resume task serves them all, and a later authorisation while it runs
// makes it resume once more.
void Node::onAuthorised() {
  noteAuthorisedHearing();
  {
    std::lock_guard lk(resumeMu_);
    if (resumeRunning_) {
      resumeAgain_ = true;
      return;
    }
    resumeRunning_ = true;
  }
  bool started = goTask([this] {
    for (;;) {
      if (!ctx_.Done()) ResumeChats(true);
      // The decision to stop and the clearing of resumeRunning_ share one lock hold. An
      // authorisation therefore either leaves its mark in time for another round or finds no task
      // running and starts one.
      std::lock_guard lk(resumeMu_);
      if (!resumeAgain_ || ctx_.Done()) {
        resumeRunning_ = false;
        resumeAgain_ = false;
        return;
      }
      resumeAgain_ = false;
    }
  });
  // The node is closing and took no task, so the flag set above is taken back.
  if (!started) {
    std::lock_guard lk(resumeMu_);
    resumeRunning_ = false;
  }
}

// With reset, both per-period sets are emptied, so each chat taken up below is subscribed and
// resent afresh; without it, chats already marked are left as they are.
void Node::ResumeChats(bool reset) {
  if (reset) {
    forgetSessionTags();
    std::lock_guard lk(subscribedMu_);
    subscribed_.clear();
    resent_.clear();
  }
  auto chats = store_->ListChats();
  if (!chats.ok()) return;
  beginResumeHistory();
  std::vector<std::string> ids;
  ids.reserve(chats->size());
  for (const auto& c : *chats) ids.push_back(c.ID);
  // The freshest chats are subscribed, swept and asked first.
  for (const auto& chat : aging_.chatsByFreshness(ids)) {
    if (ctx_.Done()) return;
    const std::string verdict = evaluateParticipation(chat);
    // A chat that is gone gets no subscription. Verdicts other than member and leaving, such as
    // unknown, still subscribe but are neither swept nor asked for history.
    if (verdict == "gone") continue;
    ensureSubscribed(chat);
    if (verdict == "member" || verdict == "leaving") {
      if (auto r = Sweep(chat); !r.ok()) {
        log::Warn("узел: проход чата не удался", {{"chat", chat}, {"err", r.error()}});
      }
      resumeHistory(chat);
    }
  }
}

void Node::subscribeChat(const std::string& chat) {
  if (syncPullBlocked(chat)) return;
  const auto& silenced = parts_.history.guardSilenced;
  if (!chat.empty() && silenced && silenced(chat)) return;
  auto net = transport();
  if (!net) return;
  bool fresh = false;
  {
    std::lock_guard lk(subscribedMu_);
    // The insert picks one winner among concurrent callers. It comes after the checks above, so a
    // chat turned away there is not marked and can subscribe later.
    fresh = subscribed_.insert(chat).second;
  }
  if (!fresh) return;
  // A new subscription may bring what the chat's server lacked before.
  if (Reconciler* rec = reconciler(); rec != nullptr) rec->ForgetServedNothing(chat);
  (void)net->Subscribe(chat);
}

void Node::ensureSubscribed(const std::string& chat) {
  subscribeChat(chat);
  // Without a transport the chat must not be marked as resent, or its one resend of the period
  // would be spent on nothing.
  if (!transport()) return;
  bool fresh = false;
  {
    std::lock_guard lk(subscribedMu_);
    fresh = resent_.insert(chat).second;
  }
  if (fresh) rebroadcastChat(chat);
}

void Node::rebroadcastChat(const std::string& chat) {
  auto net = transport();
  if (!net) return;
  auto list = store_->ListRawEnvelopes(chat);
  if (!list.ok()) return;
  std::vector<const storage::RawEnvelope*> own;
  // Walks back from the end of the list to pick at most the last 200 envelopes not marked as
  // received. The pointers refer into list, which must stay unchanged until the sends are done.
  for (auto it = list->rbegin(); it != list->rend() && own.size() < 200; ++it) {
    if (it->Origin != "recv") own.push_back(&*it);
  }
  // The picks were gathered backwards, so a second reversal sends them in list order: of 250 own
  // envelopes, the 51st goes first and the 250th last.
  for (auto it = own.rbegin(); it != own.rend(); ++it) (void)net->Send((*it)->JSON);
  if (!own.empty()) {
    log::Debug("досыл своих конвертов",
               {{"chat", chat}, {"кадров", static_cast<int64_t>(own.size())}});
  }
}

void Node::publish(const std::string& chat, const std::string& envelopeJSON) {
  auto net = transport();
  if (!net) return;
  subscribeChat(chat);
  (void)net->Send(envelopeJSON);
}

std::pair<bool, std::vector<RelayInfo>> Node::Connection() {
  auto net = transport();
  if (!net) return {false, {}};
  bool online = false;
  std::vector<RelayInfo> out;
  for (const auto& st : net->Statuses()) {
    RelayInfo r{st.URL, "", st.Pools, st.Refused, st.LastError};
    if (st.Connected) {
      // A connected relay counts as online only once it holds a pool. With none it is failed if it
      // refused some, otherwise still connecting.
      r.State = !st.Pools.empty() ? "online" : (!st.Refused.empty() ? "failed" : "connecting");
    } else {
      r.State = st.LastError.empty() ? "offline" : "failed";
    }
    online = online || r.State == "online";
    out.push_back(std::move(r));
  }
  return {online, out};
}

ChatRoute Node::Route(const std::string& chat) {
  ChatRoute r{chat, {}, {}, ""};
  auto net = transport();
  const auto& silenced = parts_.history.guardSilenced;
  const bool guarded = !chat.empty() && silenced && silenced(chat);
  if (!net) {
    r.Reason = guarded ? "guarded" : "no-server";
    return r;
  }
  // The slug is the part before the first colon, so "team:42" gives "team"; a chat name without a
  // colon is used whole.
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
      // The answer "no-server" outranks "no-pool" in whichever order the relays come: one relay
      // that holds the pool but not the chat is enough to settle it.
      if (reason.empty() || why == "no-server") reason = why;
    }
  }
  // A reason is given only when no relay serves the chat or has it pending. With no relays listed
  // at all it is "no-server".
  if (r.Serving.empty() && r.Pending.empty()) r.Reason = reason.empty() ? "no-server" : reason;
  // The guard replaces an existing reason but never adds one, so a silenced chat that is still
  // served or pending keeps an empty reason.
  if (guarded && !r.Reason.empty()) r.Reason = "guarded";
  return r;
}

}  // namespace vox::engine
