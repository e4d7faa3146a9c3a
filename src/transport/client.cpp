// The connection cycle: dialling with back-off, the per-connection reset,
// the reader and the frame dispatch, the writer's wiring, silence, the status
// row and the state-change notice.
#include "transport/client.h"
#include "transport/client_conn.h"

#include <algorithm>
#include <thread>

#include "base/log.h"
#include "protocol/envelope.h"
#include "transport/pools.h"
#include "transport/wire.h"
#include "transport/ws.h"

namespace vox::transport {

const Error kErrAlreadyRunning = Error::New("already running");
const Error kErrWriteTimeout = Error::New("write timeout (channel full)");
const Error kErrAuthWriteTimeout = Error::New("auth write timeout");

namespace {
constexpr std::chrono::seconds kDefaultSilence{75};

// The client's own authorisation frames start with their type.
bool isAuthFrame(std::string_view frame) {
  // Compares raw bytes without parsing: a space or another key before the type would be missed,
  // and a failed write would then put the frame back for the next connection.
  return frame.starts_with(R"({"type":"pool_auth_request")") ||
         frame.starts_with(R"({"type":"pool_proof")");
}
constexpr std::chrono::seconds kDefaultPing{25};
// The longest redial wait during which Status still lists the followed chats as pending: a wait of
// 8 s qualifies, one of 9 s does not.
constexpr std::chrono::seconds kQuietRedial{8};
}  // namespace

// The lanes call back through a bare this, so they have to be stopped before the members go away;
// the destructor does that.
Client::Client(std::string url, std::vector<PoolCreds> pools, ClientOptions options)
    : URL(std::move(url)),
      opt_(std::move(options)),
      clock_(opt_.clock ? opt_.clock : NewSystemClock()),
      outbox_(clock_),
      lanes_([this](const std::string& f, bool envelope) { applyFrame(f, envelope); },
             [this] { throttleBackground(); }),
      pools_(std::move(pools)) {
  // Separate from the context given to Run, so that Stop can end a dial in progress by itself.
  std::tie(stopCtx_, stopCancel_) = WithCancel(Context::Background());
}

std::shared_ptr<Client> NewClient(std::string url, std::vector<PoolCreds> pools,
                                  ClientOptions options) {
  return std::make_shared<Client>(std::move(url), std::move(pools), std::move(options));
}

// The order matters: Stop closes the connection and wakes the waiters, the lanes and tasks that
// use this object end next, and the I/O thread goes last.
Client::~Client() {
  Stop();
  lanes_.Stop();
  tasks_.Close();
  tasks_.Wait();
  io_.reset();
}

// Zero or a negative option means the default.
std::chrono::nanoseconds Client::silenceLimit() const {
  return opt_.SilenceLimit > std::chrono::nanoseconds::zero() ? opt_.SilenceLimit
                                                              : kDefaultSilence;
}

std::chrono::nanoseconds Client::pingPeriod() const {
  return opt_.PingPeriod > std::chrono::nanoseconds::zero() ? opt_.PingPeriod : kDefaultPing;
}

Error Client::Run(const Context& ctx) {
  {
    std::lock_guard lk(mu_);
    // Run does not clear the flag when it returns, so a second call fails even after the first has
    // ended.
    if (running_) return kErrAlreadyRunning;
    running_ = true;
  }
  // The I/O thread outlives the run: other threads may still close or kick
  // a connection they looked up just before it ended.
  io_ = std::make_unique<IOThread>();
  lanes_.Start();
  // The callback passes through mu_ before it notifies. Without that, a cancel landing between the
  // waiter's check of its condition and its sleep would go unnoticed.
  auto wakeOnEnd = ctx.AfterCancel([this] {
    { std::lock_guard lk(mu_); }
    wake_.notify_all();
  });
  std::chrono::nanoseconds backoff = opt_.BackoffMin;
  Error result;
  for (;;) {
    {
      std::lock_guard lk(mu_);
      if (stopped_) break;
    }
    if (ctx.Done()) {
      result = ctx.Err();
      break;
    }
    // Blocks for the whole life of one connection, from the dial to the close.
    Error err = runOnce(ctx);
    bool authed;
    {
      std::lock_guard lk(mu_);
      // Read and cleared in one step, so an authorisation counts for the connection that earned
      // it.
      authed = std::exchange(connAuthed_, false);
    }
    // Connecting alone does not shorten the wait. With a minimum of 1 s and a maximum of 30 s,
    // attempts that never authorise wait 1, 2, 4, 8, 16 and then 30 s; an authorised connection
    // starts again at 1 s.
    if (authed) backoff = opt_.BackoffMin;
    if (err) {
      {
        std::lock_guard lk(mu_);
        lastError_ = err.text();
      }
      stateChanged();
      log::Warn("связь с релеем не вышла", {{"url", URL}, {"err", err}, {"повтор_через", backoff}});
      if (opt_.onError) opt_.onError(err);
    }
    if (ctx.Done()) {
      result = ctx.Err();
      break;
    }
    // The redial wait, on the client's clock.
    bool elapsed = false;
    {
      std::lock_guard lk(mu_);
      if (backoff > std::chrono::nanoseconds::zero()) {
        redialUntil_ = clock_->Now() + backoff;
        redialQuiet_ = backoff <= kQuietRedial;
      } else {
        redialUntil_ = {};
        redialQuiet_ = false;
      }
    }
    auto timer = clock_->After(backoff, [this, &elapsed] {
      {
        std::lock_guard lk(mu_);
        elapsed = true;
      }
      wake_.notify_all();
    });
    bool stop;
    {
      std::unique_lock lk(mu_);
      // Ends on the timer, on Stop or on the end of the context; the condition is tested again
      // under mu_ after each wake, so a stray wake does no harm.
      wake_.wait(lk, [&] { return elapsed || stopped_ || ctx.Done(); });
      stop = stopped_;
    }
    timer->Cancel();
    if (stop) break;
    if (ctx.Done()) {
      result = ctx.Err();
      break;
    }
    backoff = std::min(backoff * 2, opt_.BackoffMax);
  }
  {
    std::lock_guard lk(mu_);
    redialUntil_ = {};
    redialQuiet_ = false;
  }
  lanes_.Stop();
  return result;
}

void Client::Stop() {
  std::shared_ptr<connState> st;
  {
    std::lock_guard lk(mu_);
    // Set under the same lock that reads conn_. Either the connection is found here and closed
    // below, or runOnce sees stopped_ when it stores its connection and closes it there.
    stopped_ = true;
    resetRefusalsLocked();
    st = conn_;
  }
  stopCancel_();
  wake_.notify_all();
  outbox_.Interrupt();
  // Closed outside mu_; the local pointer keeps the connection alive even if runOnce drops conn_
  // meanwhile.
  if (st) st->ws->Close();
}

Error Client::runOnce(const Context& ctx) {
  auto url = ParseWSURL(URL);
  if (!url.ok()) return Errorf("invalid url: %w", url.error());

  // The dial ends with the run or with Stop, whichever comes first.
  auto [dialCtx, cancelDial] = WithCancel(ctx);
  auto onStop = stopCtx_.AfterCancel([cancel = cancelDial] { cancel(); });
  auto ws = DialWS(*io_, *url, dialCtx, opt_.dialLimit);
  onStop.Stop();
  cancelDial();
  if (!ws.ok()) return Errorf("dial %s: %w", URL, ws.error());
  log::Info("ws connected", {{"url", URL}});

  auto st = std::make_shared<connState>();
  st->ws = *ws;
  bool stopped;
  {
    // All per-connection state changes under one lock, so Status cannot show the new connection
    // with the pools or confirmed chats of the last one.
    std::lock_guard lk(mu_);
    stopped = stopped_;
    conn_ = st;
    // Silence counts from the connect, so a relay that never sends a frame is dropped too.
    lastFrameAt_ = clock_->Now();
    redialUntil_ = {};
    redialQuiet_ = false;
    lastError_.clear();
    authedPools_.clear();
    decidedPools_.clear();
    challengedPools_.reset();
    confirmed_.clear();
    resetRefusalsLocked();
    reauthPending_ = false;
    connAuthed_ = false;
    authAsked_ = false;
    unaskedLogged_ = false;
  }
  // Authorisation frames left from the last connection answer its
  // challenges, not this one's.
  outbox_.Clear(Outbox::kAuth);
  // Stop may have come while dialling: it found no connection to close.
  if (stopped) st->ws->Close();

  Error err = sendPoolAuthRequest(st);
  if (err) {
    st->ws->Close();
    std::lock_guard lk(mu_);
    conn_.reset();
    return Errorf("send auth request: %w", err);
  }

  // The writer's callback belongs to the connection that st owns; a strong pointer in it would
  // form a cycle and keep both alive.
  std::weak_ptr<connState> weak = st;
  st->ws->StartWriter(
      [this, weak](std::function<void()> wake) -> std::optional<std::string> {
        auto s = weak.lock();
        if (!s) return std::nullopt;
        return outbox_.Take(s->authDone.load(), std::move(wake));
      },
      [this](std::string frame, const Error& e) {
        log::Error("ws write failed", {{"err", e}});
        // An authorisation frame belongs to this connection: the next one
        // asks and proves afresh.
        if (isAuthFrame(frame)) return;
        // A data frame whose write failed goes back to the queue of its kind, to be taken again on
        // a later connection. If the queue refuses it, the frame is lost and only logged.
        Outbox::Which q = IsBulk(frame) ? Outbox::kBulk : Outbox::kNormal;
        if (!outbox_.Offer(q, std::move(frame))) {
          log::Error("ws write failed, could not re-queue (buffer full)");
        }
      });
  resetClock();
  noteBacklog(0);
  startClockLoop(st);
  // Read blocks without looking at the context; closing the socket is what makes it return on
  // cancel.
  auto closer = ctx.AfterCancel([ws = st->ws] { ws->Close(); });
  stateChanged();

  err = readLoop(st, ctx);

  closer.Stop();
  // Sends waiting for room would wait for a writer that is gone.
  outbox_.Interrupt();
  std::unique_ptr<Timer> ping;
  {
    // The timer is moved out under pingMu but cancelled after the lock is released, so Cancel does
    // not run while a ping callback may be waiting for that lock.
    std::lock_guard lk(st->pingMu);
    st->pingStopped = true;
    ping = std::move(st->ping);
  }
  if (ping) ping->Cancel();
  st->ws->Close();
  {
    std::lock_guard lk(mu_);
    conn_.reset();
    // Empty when dropIfSilent ended the connection; it has then already stored heardUntil_.
    if (lastFrameAt_) heardUntil_ = *lastFrameAt_;
    confirmed_.clear();
  }
  stateChanged();
  return err;
}

Error Client::readLoop(const std::shared_ptr<connState>& st, const Context& ctx) {
  for (;;) {
    auto msg = st->ws->Read();
    if (!msg.ok()) return Errorf("ws read: %w", msg.error());
    // Noted before the frame is looked at, so even one that cannot be understood counts as a sign
    // of life.
    noteFrameArrived();
    handleFrame(std::move(*msg));
    if (ctx.Done()) return ctx.Err();
  }
}

void Client::noteFrameArrived() {
  TimePoint now = clock_->Now();
  std::function<void(std::chrono::system_clock::time_point)> hook;
  {
    std::lock_guard lk(mu_);
    lastFrameAt_ = now;
    hook = onHeard_;
  }
  // The hook is copied under mu_ and called after its release, so it may call methods that lock
  // mu_, such as Status, without a deadlock.
  if (hook) hook(now);
}

void Client::handleFrame(std::string text) {
  // Control frames are handled at once on the reader's thread and do not queue behind chat data;
  // what has no control kind goes on to routeData.
  Scanned scanned = ScanFrame(text);
  const Incoming& in = scanned.in;
  switch (in.kind) {
    case Control::kPoolChallenge:
      return handleChallenge(in.payload);
    case Control::kPoolAuthorized:
      return handleAuthorized(in.payload);
    case Control::kSubscribed: {
      std::string chat = ParseSubscribed(in.payload);
      clearRefusal(chat);
      return markConfirmed(chat);
    }
    case Control::kAck:
      return handleAck(in.payload);
    case Control::kPong:
      return noteClockPong(in.payload);
    case Control::kEvicted:
      return handleEvicted(in.payload);
    case Control::kICEServers:
      return handleICEServers(in.payload);
    case Control::kKnockTerms:
      return handleKnockTerms(in.payload);
    case Control::kError:
      return handleServerError(in.payload, text);
    case Control::kNone:
      return routeData(std::move(text), scanned);
  }
}

void Client::routeData(std::string text, const Scanned& scanned) {
  const Route& r = scanned.route;
  if (r.lane != Lane::kMisc) {
    // A chat the node follows on no relay has no lane: a relay or a member
    // naming made-up chats would otherwise grow one lane per name.
    bool followed;
    {
      std::lock_guard lk(mu_);
      followed = subs_.count(r.chat) > 0;
      if (!followed) ++strayFrames_;
    }
    if (!followed) {
      // The exchange lets the first stray frame log a warning and silences those after it, while
      // strayFrames_ still counts them.
      if (!strayLogged_.exchange(true)) {
        log::Warn("кадр чата, на который узел не подписан, отброшен",
                  {{"url", URL}, {"chat", r.chat}});
      }
      return;
    }
    noteReceive();
  }
  // A chat frame that is no envelope is only shown to the raw hook, in
  // arrival order with the other odd frames.
  if (r.lane == Lane::kMisc || !scanned.envelope) {
    lanes_.PushMisc(std::move(text));
    return;
  }
  if (r.lane == Lane::kBulk) {
    lanes_.PushBulk(std::move(text));
    return;
  }
  if (!lanes_.PushChat(r.chat, std::move(text))) {
    log::Debug("кадр после остановки клиента не разобран", {{"chat", r.chat}});
  }
}

// Called by the lanes. A frame the scan took for an envelope but the full parse refuses falls
// through to the raw hook.
void Client::applyFrame(const std::string& frame, bool envelope) {
  engine::EnvelopeHook onEnvelope;
  {
    std::lock_guard lk(mu_);
    onEnvelope = onEnvelope_;
  }
  // The reader's scan already told an envelope: this is the one parse.
  if (envelope) {
    auto env = protocol::UnmarshalEnvelope(frame);
    if (env.ok()) {
      if (onEnvelope) onEnvelope(*env);
      // A parsed envelope ends here even when no hook is set; it is not shown to the raw hook.
      return;
    }
  }
  if (opt_.onRaw) opt_.onRaw(frame);
}

void Client::throttleBackground() {
  bool pause;
  {
    std::shared_lock lk(prioMu_);
    // Blob frames carry no chat, and no chat id is empty: the foreground
    // set never spares them.
    pause = callLive_ && !foreground_.count("") && opt_.bgPause > std::chrono::nanoseconds::zero();
  }
  // Sleeps after prioMu_ is released, so SetCallLive and SetForegroundChats are not held up by the
  // pause.
  if (pause) std::this_thread::sleep_for(opt_.bgPause);
}

bool Client::dropIfSilent(TimePoint now) {
  std::shared_ptr<connState> st;
  std::chrono::nanoseconds silence;
  {
    std::lock_guard lk(mu_);
    if (!lastFrameAt_) return false;
    silence = now - *lastFrameAt_;
    // Exactly the limit is not yet silence.
    if (silence <= silenceLimit()) return false;
    heardUntil_ = *lastFrameAt_;
    // Clearing the time makes the next check return false, so one silent connection is dropped and
    // logged once.
    lastFrameAt_.reset();
    st = conn_;
  }
  log::Warn("реле молчит дольше предела — связь считаем мёртвой",
            {{"url", URL},
             {"молчание", std::chrono::duration_cast<std::chrono::milliseconds>(silence)},
             {"предел", silenceLimit()},
             {"чинится", "соединение закрывается, круг связи набирает заново"}});
  // The close makes the blocked Read fail; runOnce then returns its error and Run redials after
  // the wait.
  if (st) st->ws->Close();
  return true;
}

void Client::stateChanged() {
  std::function<void()> hook;
  {
    std::lock_guard lk(mu_);
    hook = onState_;
  }
  if (hook) hook();
}

Error Client::Send(const std::string& frame) {
  Outbox::Which q = IsBulk(frame) ? Outbox::kBulk : Outbox::kNormal;
  std::string id = FrameID(frame);
  if (!outbox_.Push(q, frame)) return kErrWriteTimeout;
  // Recorded only once the queue has accepted the frame, so a refused send leaves no entry. The
  // time is that of queuing, not of the write.
  if (!id.empty()) sent_.Record(id, clock_->NowMicros());
  return {};
}

Error Client::sendAuth(std::string frame) {
  if (!outbox_.Push(Outbox::kAuth, std::move(frame))) return kErrAuthWriteTimeout;
  return {};
}

void Client::SetHooks(engine::EnvelopeHook onEnvelope, std::function<void()> onStateChange,
                      std::function<void()> onAuthorised) {
  std::lock_guard lk(mu_);
  onEnvelope_ = std::move(onEnvelope);
  onState_ = std::move(onStateChange);
  onAuthorized_ = std::move(onAuthorised);
}

void Client::SetSelfDID(const std::string& did) {
  std::lock_guard lk(mu_);
  selfDID_ = did;
}

std::vector<PoolCreds> Client::KnownPools() {
  std::lock_guard lk(mu_);
  return pools_;
}

engine::Status Client::Status() {
  std::lock_guard lk(mu_);
  engine::Status s;
  s.URL = URL;
  s.Connected = conn_ != nullptr;
  s.Pools.assign(authedPools_.begin(), authedPools_.end());
  s.LastError = lastError_;
  bool redialing = !s.Connected && redialQuiet_ && clock_->Now() < redialUntil_;
  if (s.Connected) s.Serving.assign(confirmed_.begin(), confirmed_.end());
  // Connected, the followed chats split into serving and pending. During a short redial wait all
  // are pending, as confirmed_ was emptied when the connection ended. In a longer wait neither
  // list is filled.
  if (s.Connected || redialing) {
    for (const auto& chat : subs_) {
      if (!confirmed_.count(chat)) s.Pending.push_back(chat);
    }
  }
  if (s.Connected) s.Refused = refusedPoolsLocked();
  // Pools may share a slug; the set lists each once, in sorted order.
  std::set<std::string> slugs;
  for (const auto& p : pools_) slugs.insert(p.Slug);
  s.PoolSlugs.assign(slugs.begin(), slugs.end());
  return s;
}

void Client::SetHeardHook(std::function<void(std::chrono::system_clock::time_point)> hook) {
  std::lock_guard lk(mu_);
  onHeard_ = std::move(hook);
}

std::chrono::system_clock::time_point Client::HeardUntil() {
  std::lock_guard lk(mu_);
  // Moves when a connection ends or is found silent, not with each frame; the heard hook reports
  // those.
  return heardUntil_;
}

void Client::SetCallLive(bool live) {
  std::unique_lock lk(prioMu_);
  callLive_ = live;
}

void Client::SetForegroundChats(const std::vector<std::string>& chats) {
  std::set<std::string> fg;
  for (const auto& c : chats) {
    // Keeps the empty id out of the set, which throttleBackground relies on when it looks up "".
    if (!c.empty()) fg.insert(c);
  }
  std::unique_lock lk(prioMu_);
  foreground_.swap(fg);
}

}  // namespace vox::transport
