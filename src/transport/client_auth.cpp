// Pool authorisation on a connection, refusals of subscriptions with their
// retry schedule, and pools added to or removed from a running client.
#include <algorithm>

#include "base/log.h"
#include "crypto/vault.h"
#include "transport/client.h"
#include "transport/client_conn.h"
#include "transport/pools.h"
#include "transport/wire.h"
#include "transport/ws.h"

namespace vox::transport {

namespace {
std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& s : items) {
    if (!out.empty()) out += ", ";
    out += s;
  }
  return out;
}
// An id shorter than 16 characters comes back whole, because substr stops at the end; the result
// goes into log fields only.
std::string prefix16(const std::string& id) { return id.substr(0, 16); }
}  // namespace

// Asks the relay to challenge every pool held now, not just the unproved ones. The answer comes
// later through handleChallenge and then handleAuthorized, so an empty error means only that the
// request was handed over. The caller must not hold mu_, which is taken here twice.
Error Client::sendPoolAuthRequest(const std::shared_ptr<connState>& st) {
  std::vector<std::string> ids;
  {
    std::lock_guard lk(mu_);
    for (const auto& p : pools_) ids.push_back(ID(p));
  }
  if (ids.empty()) {
    // Nothing to prove: ordinary frames may flow, but the connection does
    // not count as authorised.
    if (st) fireAuthDone(st);
    return {};
  }
  log::Info("pool auth requested", {{"pool_count", ids.size()}});
  {
    std::lock_guard lk(mu_);
    // Raised before the frame is handed over: a challenge that arrives at once must already find
    // the flag set, or handleChallenge would drop it as unasked.
    authAsked_ = true;
  }
  return sendAuth(PoolAuthRequestFrame(ids));
}

// The exchange lets only the first call for a connection reach Kick, so a later completion on the
// same connection, as after a pool is added in place, passes through with no effect. st must not
// be null; both callers check it.
void Client::fireAuthDone(const std::shared_ptr<connState>& st) {
  if (!st->authDone.exchange(true)) st->ws->Kick();
}

// Second step of the exchange: records which pools the relay challenged, then answers with one
// frame holding a proof for each challenged pool the node can prove. authAsked_ stays set here,
// since the results are still to come and handleAuthorized clears it.
void Client::handleChallenge(const std::string& payload) {
  auto challenges = ParseChallenges(payload);
  if (!challenges.ok()) {
    log::Error("ws bad challenge payload", {{"err", challenges.error()}});
    return;
  }
  // A relay challenges in answer to a request; one it was not asked for
  // would have the reader sign and queue proofs at the relay's pace.
  bool awaited;
  {
    std::lock_guard lk(mu_);
    awaited = authAsked_;
    if (!awaited) ++unaskedAuthFrames_;
  }
  if (!awaited) {
    noteUnaskedAuth("pool_challenge");
    return;
  }
  log::Info("pool challenge received", {{"challenge_count", challenges->size()}});
  if (challenges->empty()) {
    log::Warn("релей не обслуживает ни одного пула узла — запись не открывается");
    {
      std::lock_guard lk(mu_);
      reauthPending_ = false;
      // An engaged but empty set differs from no set at all: refusedPoolsLocked now lists every
      // pool not yet authorised, while handleAuthorized can't complete on it.
      challengedPools_.emplace();
    }
    stateChanged();
    return;
  }
  std::vector<PoolCreds> pools;
  {
    std::lock_guard lk(mu_);
    challengedPools_.emplace();
    for (const auto& [id, c] : *challenges) challengedPools_->insert(id);
    // The proofs are computed from a copy, so mu_ is not held during the cryptographic work and a
    // pool added or removed meanwhile does not disturb the loops.
    pools = pools_;
  }
  std::vector<std::string> slugs, ours, asked;
  for (const auto& p : pools) {
    std::string id = ID(p);
    if (!challenges->count(id)) {
      slugs.push_back(p.Slug);
      ours.push_back(id);
    }
  }
  for (const auto& [id, c] : *challenges) asked.push_back(id);
  if (!ours.empty()) {
    log::Warn("этот релей не обслуживает пулы узла",
              {{"pools", join(slugs)}, {"наши", join(ours)}, {"спрошены", join(asked)}});
  }
  std::map<std::string, std::string> proofs, bound;
  for (const auto& [id, challenge] : *challenges) {
    auto held = std::find_if(pools.begin(), pools.end(),
                             [&, &id = id](const PoolCreds& p) { return ID(p) == id; });
    // A pool may have been removed after the request went out. Its id stays in challengedPools_,
    // so completion still waits for the relay's result on it.
    if (held == pools.end()) {
      log::Warn("ws challenge for unknown pool", {{"pool_id_prefix", prefix16(id)}});
      continue;
    }
    auto plain = proof(*held, challenge);
    if (!plain.ok()) {
      log::Error("ws pool proof failed", {{"pool_id_prefix", prefix16(id)}, {"err", plain.error()}});
      continue;
    }
    // Stored before the bound proof is tried: if that one fails, the plain proof still goes out,
    // so the ids in bound are always a subset of those in proofs.
    proofs[id] = *plain;
    // The host comes from the URL this client was given, not from anything in the challenge.
    auto b = boundProof(*held, challenge, crypto::NormalizeRelayHost(URL));
    if (!b.ok()) {
      log::Error("ws bound pool proof failed", {{"pool_id_prefix", prefix16(id)}, {"err", b.error()}});
      continue;
    }
    bound[id] = *b;
  }
  if (Error err = sendAuth(PoolProofFrame(proofs, bound))) {
    log::Error("ws send pool_proof failed", {{"err", err}});
  }
}

// Results may come in several frames. With A and B challenged, a frame with A true gives decided
// {A} and only a state change; a later one with B false gives decided {A, B} and completes.
// Completion thus means that every challenged pool has an answer, not that each was accepted.
void Client::handleAuthorized(const std::string& payload) {
  auto results = ParseResults(payload);
  if (!results.ok()) return;
  bool complete, asked;
  {
    std::lock_guard lk(mu_);
    asked = authAsked_;
    if (!asked) {
      ++unaskedAuthFrames_;
    } else {
      // Any awaited result, even a partial one, lets reauth send a new request.
      reauthPending_ = false;
      for (const auto& [id, ok] : *results) {
        decidedPools_.insert(id);
        if (ok) authedPools_.insert(id);
      }
    }
    // The emptiness test is needed because all_of is true for an empty set.
    complete = asked && challengedPools_ && !challengedPools_->empty() &&
               std::all_of(challengedPools_->begin(), challengedPools_->end(),
                           [&](const std::string& id) { return decidedPools_.count(id) > 0; });
    // One completion per request: a repeat would resubscribe every chat
    // and start the authorised hook again at the relay's pace. The
    // connection counts as authorised in the same step as its pools: a
    // pool added in between would otherwise find every pool authorised but
    // the connection not, and close it to start over.
    if (complete) {
      authAsked_ = false;
      connAuthed_ = true;
    }
  }
  if (!asked) {
    noteUnaskedAuth("pool_authorized");
    return;
  }
  std::string text;
  for (const auto& [id, ok] : *results) {
    if (!text.empty()) text += " ";
    text += id + ":" + (ok ? "true" : "false");
  }
  log::Info("pool authorized", {{"results", "map[" + text + "]"}});
  if (complete) {
    completeAuth();
  } else {
    stateChanged();
  }
}

// Only the log line is held back after the first frame; the callers have already counted each one
// in unaskedAuthFrames_.
void Client::noteUnaskedAuth(const char* type) {
  bool first;
  {
    std::lock_guard lk(mu_);
    first = !unaskedLogged_;
    unaskedLogged_ = true;
  }
  if (first) {
    log::Warn("релей прислал кадр авторизации без запроса — пропущен",
              {{"url", URL}, {"type", std::string(type)}});
  }
}

// The order matters: the connection is opened to ordinary frames first, then the chats are
// subscribed again, then the state change is reported, and the authorised hook starts last. mu_
// must be free on entry.
void Client::completeAuth() {
  std::shared_ptr<connState> st;
  std::function<void()> onAuthorized;
  {
    std::lock_guard lk(mu_);
    st = conn_;
    onAuthorized = onAuthorized_;
  }
  if (st) fireAuthDone(st);
  resubscribeAll();
  stateChanged();
  if (onAuthorized) runAuthorisedHook();
}

// One run of the authorised hook at a time: a completion while it runs
// makes it run once more when it ends.
void Client::runAuthorisedHook() {
  {
    std::lock_guard lk(mu_);
    if (hookRunning_) {
      // A flag, not a count: three completions during one run lead to a single further run.
      hookAgain_ = true;
      return;
    }
    hookRunning_ = true;
  }
  bool started = tasks_.Go([this] {
    for (;;) {
      std::function<void()> hook;
      {
        std::lock_guard lk(mu_);
        // Read afresh on each round, so a hook replaced through SetHooks takes effect on the next
        // one.
        hook = onAuthorized_;
      }
      if (hook) hook();
      // Held from the test of hookAgain_ to the clearing of hookRunning_. Otherwise a completion
      // could set hookAgain_ between the two and its run would be lost.
      std::lock_guard lk(mu_);
      if (!hookAgain_) {
        hookRunning_ = false;
        return;
      }
      hookAgain_ = false;
    }
  });
  if (!started) {
    std::lock_guard lk(mu_);
    // No task exists to lower the flags, and leaving hookRunning_ set would make every later
    // completion wait for a run that never ends.
    hookRunning_ = false;
    hookAgain_ = false;
  }
}

// reauthPending_ folds simultaneous calls into one request: if three refused chats knock together,
// the first asks and the other two return. It is lowered by an empty challenge, by an awaited
// result, or here when sending fails.
void Client::reauth() {
  std::shared_ptr<connState> st;
  {
    std::lock_guard lk(mu_);
    if (reauthPending_) return;
    reauthPending_ = true;
    st = conn_;
  }
  if (Error err = sendPoolAuthRequest(st)) {
    log::Warn("re-auth after refusal failed", {{"err", err}});
    std::lock_guard lk(mu_);
    reauthPending_ = false;
  }
}

// True when the node has no pools, so knock does not ask for authorisation with nothing to prove.
bool Client::allPoolsAuthedLocked() const {
  return std::all_of(pools_.begin(), pools_.end(),
                     [&](const PoolCreds& p) { return authedPools_.count(ID(p)) > 0; });
}

bool Client::ownsPoolLocked(const std::string& id) const {
  return std::any_of(pools_.begin(), pools_.end(),
                     [&](const PoolCreds& p) { return ID(p) == id; });
}

// Every error first ends the waits for STUN/TURN servers, since it may be the answer to that
// request. Knock codes then go to the knock waiters, other codes are only logged, and
// pool_auth_required alone continues to the retry schedule.
void Client::handleServerError(const std::string& payload, const std::string& frame) {
  auto e = ParseServerError(payload);
  if (!e.ok()) {
    failICE("причина не разобрана");
    log::Warn("ws server error", {{"frame", frame}});
    return;
  }
  failICE(!e->message.empty() ? e->message : !e->code.empty() ? e->code : "причина не названа");
  // A knock refusal may carry its code in the message field alone, so that serves as the fallback;
  // the pool_auth_required test below looks at the code field only.
  std::string knockCode = e->code.empty() ? e->message : e->code;
  if (knockCode == "knock_disabled" || knockCode == "knock_underpaid" ||
      knockCode == "knock_rate_limited") {
    noteKnockRefusal(knockCode, e->id, e->chatId);
    return;
  }
  if (e->code != "pool_auth_required") {
    log::Warn("ws server error", {{"frame", frame}});
    return;
  }
  // Only a chat the node follows is retried: a refusal naming any other
  // would add it to the subscriptions, with a retry timer, for good.
  bool followed;
  {
    std::lock_guard lk(mu_);
    // A refusal that names no chat also passes: its retry authorises again if needed but
    // subscribes nothing.
    followed = e->chatId.empty() || subs_.count(e->chatId) > 0;
    if (!followed) ++strayRefusals_;
  }
  if (!followed) {
    bool first;
    {
      std::lock_guard lk(mu_);
      first = !strayRefusalLogged_;
      strayRefusalLogged_ = true;
    }
    if (first) {
      log::Warn("отказ в подписке на чат, на который узел не подписывался, — пропущен",
                {{"url", URL}, {"chat", e->chatId}});
    }
    return;
  }
  {
    std::lock_guard lk(mu_);
    if (!e->poolId.empty() && ownsPoolLocked(e->poolId)) {
      // Without this, knock would find all pools authorised and repeat the subscription without a
      // new proof.
      authedPools_.erase(e->poolId);
    }
  }
  if (!e->poolId.empty()) {
    bool own;
    {
      std::lock_guard lk(mu_);
      own = ownsPoolLocked(e->poolId);
    }
    if (!own) {
      log::Warn("подписка отвергнута: пул не наш",
                {{"chat", e->chatId}, {"pool_id_prefix", prefix16(e->poolId)}});
    }
  } else {
    bool first;
    {
      std::lock_guard lk(mu_);
      first = firstTimeUnknownPoolLocked(e->chatId);
    }
    if (first) {
      log::Warn("подписка отвергнута: ключа этого пула у узла нет — чаты пула не синхронизируются",
                {{"pool", SlugOf(e->chatId)},
                 {"chat", e->chatId},
                 {"чинится", "импортом учётки: её пулы узел запоминает"}});
    }
  }
  dropConfirmed(e->chatId);
  std::lock_guard lk(mu_);
  // Without the pool's key no retry can succeed; adding the pool
  // authorises afresh and resubscribes every chat.
  if (!e->chatId.empty() && !slugHeldLocked(e->chatId)) return;
  scheduleKnockLocked(e->chatId);
}

bool Client::slugHeldLocked(const std::string& chat) const {
  std::string_view slug = SlugOf(chat);
  // A chat without a slug can't be matched to a pool, so it counts as held and is retried.
  if (slug.empty()) return true;
  return std::any_of(pools_.begin(), pools_.end(),
                     [&](const PoolCreds& p) { return p.Slug == slug; });
}

bool Client::firstTimeUnknownPoolLocked(const std::string& chat) {
  std::string slug(SlugOf(chat));
  if (slug.empty()) return false;
  for (const auto& p : pools_) {
    if (p.Slug == slug) return false;
  }
  // insert reports true only when the slug was not there yet, which limits the warning to one per
  // slug rather than one per chat.
  return unknownPools_.insert(slug).second;
}

std::chrono::nanoseconds Client::refusalCapLocked(const std::string& chat) const {
  std::string slug(SlugOf(chat));
  if (slug.empty()) return opt_.RefusalRetryMax;
  for (const auto& p : pools_) {
    if (p.Slug == slug) return opt_.RefusalRetryMax;
  }
  if (opt_.RefusalRetryUnknownPoolMax > std::chrono::nanoseconds::zero()) {
    return opt_.RefusalRetryUnknownPoolMax;
  }
  return opt_.RefusalRetryMax;
}

// The first refusal is retried at once, later ones after a doubling delay. With the default 1 s
// start and 60 s cap the waits are 0, 1, 2, 4, 8, 16, 32 and then 60 s, the next doubling to 64
// being cut back.
void Client::scheduleKnockLocked(const std::string& chat) {
  // A chat unsubscribed since stays unsubscribed: following it again would
  // keep a left or blocked chat alive for good.
  if (!chat.empty() && unsubscribed_.count(chat)) return;
  refusal& r = refusals_[chat];
  // Further refusals while a retry is waiting neither start a second one nor lengthen the delay.
  if (r.pending) return;
  std::chrono::nanoseconds delay{0};
  if (r.attempts > 0) {
    std::chrono::nanoseconds start = opt_.RefusalRetryMin > std::chrono::nanoseconds::zero()
                                         ? opt_.RefusalRetryMin
                                         : std::chrono::seconds(1);
    std::chrono::nanoseconds cap = std::max(refusalCapLocked(chat), start);
    delay = start;
    // Stopping at the cap also keeps a large attempt count from overflowing the duration.
    for (int i = 1; i < r.attempts && delay < cap; ++i) delay *= 2;
    delay = std::min(delay, cap);
  }
  ++r.attempts;
  if (r.attempts >= 2) {
    log::Info("подписка отвергнута, повторный стук",
              {{"chat", chat}, {"attempt", r.attempts}, {"delay", delay}});
  }
  r.pending = true;
  // A new number for each retry lets knock recognise one whose entry was cleared and created again
  // in the meantime.
  r.id = ++refusalSeq_;
  uint64_t id = r.id;
  // The knock runs as a task because it locks mu_, which is held here when retry is called
  // directly.
  auto retry = [this, chat, id] { tasks_.Go([this, chat, id] { knock(chat, id); }); };
  if (delay == std::chrono::nanoseconds::zero()) {
    retry();
  } else {
    r.timer = clock_->After(delay, retry);
  }
}

void Client::knock(const std::string& chat, uint64_t id) {
  bool authed;
  {
    std::lock_guard lk(mu_);
    auto it = refusals_.find(chat);
    if (it == refusals_.end() || it->second.id != id || !it->second.pending) return;
    // Lowered before the subscription is sent, so that a new refusal can schedule the next retry;
    // attempts is kept, so that one waits longer.
    it->second.pending = false;
    // The timer has fired; its handle goes without waiting on anything.
    it->second.timer.reset();
    authed = allPoolsAuthedLocked();
  }
  // The authorisation request is handed over before the subscription, but its result is not
  // awaited; a subscription refused again simply takes the next delay.
  if (!authed) reauth();
  if (!chat.empty()) Send(SubscribeFrame("subscribe", chat)).Ignore();
}

void Client::clearRefusal(const std::string& chat) {
  // Declared outside the locked block so that the timer is destroyed after mu_ is released.
  // Erasing the entry also forgets the attempts, so the next refusal is retried at once.
  std::unique_ptr<Timer> timer;
  {
    std::lock_guard lk(mu_);
    auto it = refusals_.find(chat);
    if (it == refusals_.end()) return;
    timer = std::move(it->second.timer);
    refusals_.erase(it);
  }
}

void Client::resetRefusalsLocked() {
  // A retry timer's function only starts a task, so cancelling it under mu_
  // never waits on mu_.
  refusals_.clear();
}

// With pools A, B, C and D, challenges for A, B and C, and results A true and B false, the list is
// B and D: B was refused, D was never challenged, and C is still awaiting its result. Before any
// challenge the list is empty.
std::vector<std::string> Client::refusedPoolsLocked() const {
  std::vector<std::string> out;
  if (!challengedPools_) return out;
  for (const auto& p : pools_) {
    std::string id = ID(p);
    if (authedPools_.count(id)) continue;
    if (!challengedPools_->count(id) || decidedPools_.count(id)) out.push_back(id);
  }
  std::sort(out.begin(), out.end());
  // unique removes only neighbouring duplicates, hence the sort before it.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

void Client::AddPool(const PoolCreds& pool) {
  std::string id = ID(pool);
  bool inPlace;
  std::shared_ptr<connState> st;
  {
    std::lock_guard lk(mu_);
    if (ownsPoolLocked(id)) return;
    pools_.push_back(pool);
    st = conn_;
    // While a re-authorisation is pending, reauth would return without asking for the new pool, so
    // that case takes the reconnect instead.
    inPlace = st && connAuthed_ && !reauthPending_;
  }
  if (inPlace) {
    log::Info("pool added, authorizing on live connection", {{"pool", id}});
    reauth();
    return;
  }
  log::Info("pool added, reconnecting to authorize", {{"pool", id}});
  // With no connection the pool simply waits in pools_, which the next authorisation request
  // reads.
  if (st) st->ws->Close();
}

void Client::RemovePool(const std::string& poolID) {
  std::shared_ptr<connState> st;
  {
    std::lock_guard lk(mu_);
    auto before = pools_.size();
    std::erase_if(pools_, [&](const PoolCreds& p) { return ID(p) == poolID; });
    // An unknown id leaves the live connection alone.
    if (pools_.size() == before) return;
    st = conn_;
  }
  log::Info("pool removed, reconnecting to authorize", {{"pool", poolID}});
  if (st) st->ws->Close();
}

}  // namespace vox::transport
