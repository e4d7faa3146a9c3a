/*
 * Runs history asks as chains of short steps driven by the executor, so that no thread waits
 * between them. A chase goes from beginRun to pass, through the paced askHistory, into chaseSleep
 * and then afterAsk, which either loops back to pass or ends in endRun. askHistory itself goes
 * through the refusal checks, the gate, the wait for shallow lanes and the token bucket before it
 * reaches the reconciler. The steps share a chaseRun for the counters of one run, while the chase
 * maps hold what outside callers change: wishes and wakes. Once closing, steps already queued end
 * without asking.
 */
#include "engine/history/history_asks.h"

#include <algorithm>
#include <exception>

#include "base/log.h"
#include "engine/pipeline/pipeline.h"
#include "protocol/parse.h"

namespace vox::engine {

// Compares the number of exceptions in flight at both ends of its scope, so that one already in
// flight when the guard was made is not taken for its own. Guards nest when pass calls on in the
// same stack; endRun ignores the second call.
class historyAsks::runGuard {
 public:
  runGuard(historyAsks* asks, runPtr r) : asks_(asks), r_(std::move(r)) {}
  ~runGuard() {
    if (std::uncaught_exceptions() > unwinding_) asks_->endRun(r_, false);
  }
  runGuard(const runGuard&) = delete;
  runGuard& operator=(const runGuard&) = delete;

 private:
  historyAsks* asks_;
  runPtr r_;
  int unwinding_ = std::uncaught_exceptions();
};

// Making one does not take a place: it adopts the one that gateEnter or gateLeave has already
// counted. Leaving clears the pointer first, so an explicit leave followed by the destructor gives
// back one place, not two.
class historyAsks::gatePlace {
 public:
  explicit gatePlace(historyAsks* asks) : asks_(asks) {}
  gatePlace(gatePlace&& o) noexcept : asks_(std::exchange(o.asks_, nullptr)) {}
  gatePlace& operator=(gatePlace&&) = delete;
  ~gatePlace() { leave(); }
  void leave() {
    if (historyAsks* a = std::exchange(asks_, nullptr); a != nullptr) a->gateLeave();
  }
  // The place stays taken for the work that takes it up again.
  void handOn() { asks_ = nullptr; }

 private:
  historyAsks* asks_;
};

// ---- Reconciler

Reconciler* historyAsks::reconciler() {
  std::lock_guard lk(reconcilerMu_);
  if (!reconcilerMade_ && d_.makeReconciler) {
    // Set before the factory runs: if that throws or yields null, it is not tried again and later
    // calls get null.
    reconcilerMade_ = true;
    ReconcilerConfig cfg;
    cfg.peer = d_.peer;
    cfg.MaxFrameBytes = kMaxFrameBytes;
    cfg.Horizon = d_.horizonMS;
    reconciler_ = d_.makeReconciler(cfg);
  }
  return reconciler_.get();
}

Error historyAsks::RequestHistory(const std::string& chat) {
  Reconciler* rec = reconciler();
  if (rec == nullptr) return Errorf("узел: сверка истории недоступна");
  try {
    return rec->RequestHistory(chat);
  } catch (const std::exception& e) {
    return Errorf("узел: сверка истории упала: %s", e.what());
  } catch (...) {
    return Errorf("узел: сверка истории упала");
  }
}

bool historyAsks::closing() {
  {
    std::lock_guard lk(historyMu_);
    if (closing_) return true;
  }
  return d_.exec == nullptr || d_.exec->stopped();
}

void historyAsks::close() {
  // Declared before the lock, so the dropped waiters are destroyed after historyMu_ is released;
  // their captures may run code of their own.
  std::deque<std::function<void()>> dropped;
  std::lock_guard lk(historyMu_);
  closing_ = true;
  dropped.swap(gateWaiters_);
}

// ---- Pacing

double historyAsks::reconcileRateNow() {
  if (d_.load == nullptr) return kBaseRate;
  auto [share, known] = d_.load->shareKnown();
  if (!known) return kBaseRate;
  const bool over = d_.load->overloaded();
  std::lock_guard lk(historyMu_);
  if (over) {
    fast_ = false;
    return kBaseRate * kOverloadFactor;
  }
  // Between the two marks the last state stands: a share of 0.2 gives 8/s if the fast rate was on
  // and 2/s if not. Overload clears the state, so the fast rate then needs a share of 0.1 or less
  // again.
  if (!fast_ && share <= kFastOn) {
    fast_ = true;
  } else if (fast_ && share > kFastOff) {
    fast_ = false;
  }
  return fast_ ? kBaseRate * kFastFactor : kBaseRate;
}

bool historyAsks::takeReconcileToken() {
  // Read before the lock, since reconcileRateNow takes historyMu_ itself.
  const double rate = reconcileRateNow();
  const auto now = d_.exec->now();
  std::lock_guard lk(historyMu_);
  if (!bucketStarted_) {
    bucketStarted_ = true;
    tokens_ = kBucketSize;
    refillAt_ = now;
  }
  const double elapsed = std::chrono::duration<double>(now - refillAt_).count();
  // The present rate is credited for the whole time since the last call: at 2/s, 500 ms add one
  // token, and 4 s fill an empty bucket to 8.
  if (elapsed > 0) tokens_ = std::min(kBucketSize, tokens_ + elapsed * rate);
  refillAt_ = now;
  if (tokens_ < 1) {
    ++historyDeferred_;
    return false;
  }
  tokens_ -= 1;
  return true;
}

bool historyAsks::reconcileBudget() {
  std::optional<int64_t> depth;
  if (d_.queueDepth) depth = d_.queueDepth();
  if (depth && *depth > kDepthMark) {
    std::lock_guard lk(historyMu_);
    ++historyDeferred_;
    return false;
  }
  return takeReconcileToken();
}

int64_t historyAsks::deferredAsks() {
  std::lock_guard lk(historyMu_);
  return historyDeferred_;
}

int historyAsks::asksHoldingGate() {
  std::lock_guard lk(historyMu_);
  return inGate_;
}

void historyAsks::gateEnter(std::function<void()> cont) {
  {
    std::lock_guard lk(historyMu_);
    // Dropped without a call, so the done of an ask that comes after close does not run.
    if (closing_) return;
    if (inGate_ >= kGateCapacity) {
      gateWaiters_.push_back(std::move(cont));
      return;
    }
    ++inGate_;
  }
  cont();
}

void historyAsks::gateLeave() {
  std::function<void()> next;
  {
    std::lock_guard lk(historyMu_);
    // inGate_ stays as it is on this path: with three taken and one waiting it remains 3
    // throughout, and a newcomer cannot slip in between.
    if (!gateWaiters_.empty() && !closing_) {
      // The place passes straight to the next waiter.
      next = std::move(gateWaiters_.front());
      gateWaiters_.pop_front();
    } else {
      --inGate_;
    }
  }
  if (next) d_.exec->post(std::move(next));
}

// ---- One ask

void historyAsks::askHistory(const std::string& chat, std::function<void(int, Error)> done) {
  if (d_.syncPullBlocked && d_.syncPullBlocked(chat)) return done(kSkipped, {});
  if (d_.guardSilenced && d_.guardSilenced(chat)) return done(kSkipped, {});
  if (d_.quietUnderGuard && d_.quietUnderGuard(chat)) return done(kSkipped, {});
  Reconciler* rec = reconciler();
  if (rec == nullptr) return done(kSkipped, {});
  if (rec->NothingToFetch(chat)) {
    log::Debug("узел: не спрашиваю — партнёр ответил, что отдавать нечего", {{"chat", chat}});
    return done(kSkipped, {});
  }
  gateEnter([this, chat, done = std::move(done)]() mutable {
    drainThenAsk(gatePlace(this), chat, std::move(done));
  });
}

// The place is left before done runs, and on every other way out.
void historyAsks::drainThenAsk(gatePlace place, const std::string& chat,
                               std::function<void(int, Error)> done) {
  if (closing()) {
    place.leave();
    return done(kSkipped, {});
  }
  std::optional<int64_t> depth;
  if (d_.queueDepth) depth = d_.queueDepth();
  if (depth && *depth > kDepthMark) {
    // The place in the gate is kept while the lanes drain. Work dropped at
    // close does not give it back: nothing passes the gate after close.
    place.handOn();
    // gatePlace cannot be copied and a std::function needs copyable captures, so the place crosses
    // the timer as a bare count and is adopted again there.
    d_.exec->after(kDrainPoll, [this, chat, done = std::move(done)]() mutable {
      drainThenAsk(gatePlace(this), chat, std::move(done));
    });
    return;
  }
  const auto wall = d_.exec->wallNow();
  // Checked after the gate and the drain, as another ask of the chat may have gone out meanwhile,
  // and before the token, so that a skipped ask spends none.
  if (d_.aging != nullptr && d_.aging->askedRecently(chat, wall)) {
    place.leave();
    return done(kSkipped, {});
  }
  if (!takeReconcileToken()) {
    place.leave();
    return done(kNoToken, {});
  }
  if (d_.aging != nullptr) d_.aging->noteHistoryAsk(chat, wall);
  Error err = RequestHistory(chat);
  place.leave();
  done(kAsked, std::move(err));
}

// ---- Chases

bool historyAsks::beginChase(const std::string& chat) {
  std::lock_guard lk(chaseMu_);
  if (chasing_.count(chat) > 0) {
    chaseWanted_.insert(chat);
    return false;
  }
  chasing_.insert(chat);
  chaseWake_[chat] = chaseEntry{};
  return true;
}

bool historyAsks::takeChaseWanted(const std::string& chat) {
  std::lock_guard lk(chaseMu_);
  return chaseWanted_.erase(chat) > 0;
}

bool historyAsks::chaseAgain(const std::string& chat) {
  std::lock_guard lk(chaseMu_);
  // Taking the wish and freeing the chat under one lock leaves no gap: a request arriving now
  // either left a wish seen here or finds the chat free and starts its own chase.
  if (chaseWanted_.erase(chat) > 0) return true;
  chasing_.erase(chat);
  chaseWake_.erase(chat);
  return false;
}

bool historyAsks::chasing(const std::string& chat) {
  std::lock_guard lk(chaseMu_);
  return chasing_.count(chat) > 0;
}

void historyAsks::wakeChase(const std::string& chat) {
  sleepDone cont;
  historyExecutor::Cancel cancel;
  {
    std::lock_guard lk(chaseMu_);
    auto it = chaseWake_.find(chat);
    if (it == chaseWake_.end()) return;
    chaseEntry& e = it->second;
    if (!e.sleeper) {
      e.wakePending = true;  // a second post while one is pending is dropped
      return;
    }
    // Whoever moves the sleeper out under the lock runs it. A timer that fires despite the cancel
    // finds none and returns, so the continuation runs once.
    cont = std::move(e.sleeper);
    cancel = std::move(e.cancel);
    e.sleeper = nullptr;
    e.cancel = nullptr;
  }
  if (cancel) cancel();
  d_.exec->post([cont = std::move(cont)] { cont(true); });
}

void historyAsks::chaseSleep(const std::string& chat, std::chrono::nanoseconds d,
                             sleepDone cont) {
  std::lock_guard lk(chaseMu_);
  chaseEntry& e = chaseWake_[chat];
  if (e.wakePending) {
    e.wakePending = false;
    d_.exec->post([cont = std::move(cont)] { cont(true); });
    return;
  }
  // The id tells a late timer from the present sleep: the timer of sleep 4 does nothing once sleep
  // 5 has begun.
  const uint64_t id = ++e.sleepID;
  e.sleeper = std::move(cont);
  // The executor must not run the timer body inside after(): chaseMu_ is held here and the body
  // locks it.
  e.cancel = d_.exec->after(d, [this, chat, id] {
    sleepDone fire;
    {
      std::lock_guard g(chaseMu_);
      auto it = chaseWake_.find(chat);
      if (it == chaseWake_.end() || it->second.sleepID != id || !it->second.sleeper) return;
      fire = std::move(it->second.sleeper);
      it->second.sleeper = nullptr;
      it->second.cancel = nullptr;
    }
    fire(false);
  });
}

void historyAsks::requestHistoryAsync(const std::string& chat) {
  if (closing()) return;
  if (!beginChase(chat)) return;
  d_.exec->post([this, chat] { beginRun(chat); });
}

void historyAsks::requestHistoryAfter(const std::string& chat, std::chrono::nanoseconds delay) {
  if (closing()) return;
  d_.exec->after(delay, [this, chat] { requestHistoryAsync(chat); });
}

void historyAsks::announceStateAsync(const std::string& chat) {
  if (closing()) return;
  if (d_.guardSilenced && d_.guardSilenced(chat)) return;
  if (d_.quietUnderGuard && d_.quietUnderGuard(chat)) return;
  d_.exec->post([this, chat] {
    Reconciler* rec = reconciler();
    if (rec == nullptr) return;
    if (Error err = rec->Announce(chat)) {
      log::Error("узел: повторный анонс", {{"chat", chat}, {"err", err}});
    }
  });
}

void historyAsks::WakeChat(const std::string& chat) {
  if (chat.empty()) return;
  // Both memories go before the wake; otherwise the woken pass could be skipped as asked recently
  // or as having nothing to fetch.
  if (d_.aging != nullptr) d_.aging->forgetHistoryAsk(chat);
  if (Reconciler* rec = reconciler(); rec != nullptr) rec->ForgetServedNothing(chat);
  requestHistoryAsync(chat);
  wakeChase(chat);
}

void historyAsks::beginRun(const std::string& chat) {
  auto r = std::make_shared<chaseRun>();
  r->chat = chat;
  runGuard guard(this, r);
  Reconciler* rec = reconciler();
  r->brought = rec == nullptr ? 0 : rec->Brought(chat);
  r->start = d_.exec->wallNow();
  pass(r);
}

void historyAsks::endRun(const runPtr& r, bool caughtUp) {
  if (r->ended) return;
  r->ended = true;
  if (caughtUp && d_.aging != nullptr) d_.aging->noteHistoryCaughtUp(r->chat);
  if (chaseAgain(r->chat) && !closing()) {
    const std::string chat = r->chat;
    d_.exec->post([this, chat] { beginRun(chat); });
  }
}

void historyAsks::pass(const runPtr& r) {
  runGuard guard(this, r);
  if (r->n >= kPassLimit || closing()) {
    endRun(r, false);
    return;
  }
  // 2 s, 4 s, 6 s and so on, reaching 60 s at the 30th counted pass.
  const auto d = kRetryUnit * std::min(r->i + 1, kDelayFactorCap);
  std::string label = "первый";
  if (r->i > 0) {
    bool hold = false;
    label = "повтор";
    // A due relay tail holds repeat asks without a time limit; arriving frames hold them until
    // limit has passed since holdStart. Held passes change neither i nor n, so the delay stays the
    // same.
    if (d_.tail != nullptr && d_.tail->relayTailDue()) {
      hold = true;
    } else if (d_.tail != nullptr) {
      auto [arriving, limit] = d_.tail->receivePolicy(d_.exec->wallNow());
      if (arriving) {
        const auto now = d_.exec->now();
        if (!r->holdStart) r->holdStart = now;
        if (now - *r->holdStart < limit) {
          hold = true;
        } else {
          label = "предел";
        }
      }
    }
    if (hold) {
      if (takeChaseWanted(r->chat)) {
        label = "явный";
      } else {
        chaseSleep(r->chat, d, [this, r](bool woke) {
          if (woke) r->n = 0;
          pass(r);
        });
        return;
      }
    }
  }
  askPass(r, label, d);
}

void historyAsks::askPass(const runPtr& r, const std::string& label, std::chrono::seconds d) {
  askHistory(r->chat, [this, r, label, d](int code, Error err) {
    runGuard guard(this, r);
    if (err) log::Error("узел: запрос истории", {{"chat", r->chat}, {"err", err}});
    if (code == kAsked) {
      const int64_t tail = d_.tail == nullptr ? -1 : d_.tail->relayTailBytes();
      log::Info("узел: догон спросил",
                {{"chat", r->chat}, {"круг", r->i}, {"вид", label}, {"хвост", tail}});
      r->holdStart.reset();
    }
    chaseSleep(r->chat, d, [this, r, code](bool woke) {
      if (woke) r->n = 0;
      afterAsk(r, code);
    });
  });
}

void historyAsks::afterAsk(const runPtr& r, int code) {
  runGuard guard(this, r);
  if (closing()) {
    endRun(r, false);
    return;
  }
  if (code == kNoToken) {
    pass(r);
    return;
  }
  Reconciler* rec = reconciler();
  if (rec != nullptr && rec->InSyncSince(r->chat) > r->start) {
    log::Debug("узел: догон кончен — партнёр подтвердил сходство", {{"chat", r->chat}});
    endRun(r, true);
    return;
  }
  if (rec != nullptr && rec->NothingToFetch(r->chat)) {
    log::Debug("узел: догон кончен — партнёр ответил, что отдавать нечего", {{"chat", r->chat}});
    endRun(r, true);
    return;
  }
  const int64_t brought = rec == nullptr ? 0 : rec->Brought(r->chat);
  // Progress gives five more passes and moves start, so an in-sync answer from before it no longer
  // ends the run.
  if (brought > r->brought) {
    r->start = d_.exec->wallNow();
    r->brought = brought;
    r->n = 0;
  } else {
    // A skipped ask counts here too, so a chat that stays refused ends after five passes.
    ++r->n;
  }
  ++r->i;
  pass(r);
}

// ---- Tombstones of the live path

void historyAsks::noteLiveHandled(const storage::RawEnvelope& raw, const Error& handled) {
  if (raw.EnvelopeID.empty()) return;
  // A frame signed for another id or chat is refused for good, but it is
  // another envelope than the one lost under this id: it settles nothing.
  const bool another = Is(handled, protocol::ErrTransportBinding) ||
                       Is(handled, protocol::ErrChatBinding) ||
                       Is(handled, protocol::ErrSelfKeyedSignature);
  if (another) return;
  bool close = !handled || IsPermanentReject(handled);
  if (!close && !Is(handled, ErrQuarantined) && d_.log != nullptr) {
    // A wait after logging leaves the row for a sweep: the envelope is here.
    auto logged = d_.log->HasRawEnvelope(raw.ChatID, raw.EnvelopeID);
    close = logged.ok() && *logged;
  }
  if (!close) return;
  Reconciler* rec = reconciler();
  if (rec != nullptr) rec->CloseLost(raw.ChatID, {raw.EnvelopeID}, "живая доставка");
}

}  // namespace vox::engine
