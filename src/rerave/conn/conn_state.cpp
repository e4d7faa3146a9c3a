/*
 * Carries one connection from hello to teardown: it queues the frames the socket reads, unseals
 * and sorts them, and runs what they ask for as bounded tasks on pools shared with other
 * connections. A frame goes from onMessage into the inbox, then through drainInbox, handleText,
 * incoming and dispatch to guardFrame, which adds a time limit and passes the work to runTask.
 * Pressure travels the other way: a full task queue holds the drain, the inbox fills, and the
 * reader stops until room returns. Separate mutexes cover the inbox, the task queue, the channel
 * with its writes, and the searches. Jobs keep the object alive through shared_from_this, so a
 * shared_ptr must own it before start is called.
 */
#include "rerave/conn/conn_state.h"
#include "rerave/views/presence_asking.h"

#include <exception>

#include "base/encoding.h"
#include "base/format.h"
#include "base/log.h"
#include "base/utf8.h"
#include "rerave/commands/args.h"
#include "rerave/server.h"
#include "rerave/session/signature.h"
#include "rerave/surface.h"

namespace vox::rerave {

// The cause given to an older search when a new one arrives for the same surface; beginSearch
// cancels the older context with it.
const Error errSearchSuperseded =
    Error::New("поиск остановлен: той же поверхностью задан новый запрос");

namespace {

const Error errNotAnObject = Error::New("json: кадр не объект");

// A JSON null counts as an absent key, so {"watch":null,"do":"ping"} is routed as a command and
// not as a subscription.
const json::Value* member(const json::Value& frame, std::string_view key) {
  const json::Value* v = frame.Find(key);
  return v != nullptr && !v->IsNull() ? v : nullptr;
}

json::Value namesOf(const std::vector<std::string_view>& names) {
  json::Value list = json::Value::MakeArray();
  for (std::string_view n : names) list.Append(n);
  return list;
}

json::Value optionsOf(const optionTable& table) {
  json::Value o = json::Value::MakeObject();
  for (const auto& [name, opts] : table) o.Set(name, namesOf(opts));
  return o;
}

}  // namespace

// The two contexts have different parents. stop_ descends from the server's closing context and
// ends with the node, while alive_ hangs on nothing and ends only with this connection. Searches
// derive from alive_, so node closing does not cancel them directly.
connState::connState(Server& srv, std::shared_ptr<wireConn> wire)
    : srv_(srv), wire_(std::move(wire)), session_(srv.newSessionID()) {
  std::tie(alive_, cancelAlive_) = WithCancel(Context::Background());
  std::tie(stop_, closeStop_) = WithCancel(srv.closing());
}

// Repeats the cancellations of teardown for an object that goes away without one. The timer is
// stopped first, so that cancelling its context does not set off the callback.
connState::~connState() {
  if (deadline_) deadline_->Stop();
  if (cancelDeadline_) cancelDeadline_();
  closeStop_();
  cancelAlive_();
}

// ---- Life ----

bool connState::start() {
  // Tracking needs shared_from_this, which does not work inside a constructor; hence a separate
  // start. It comes before the handshake, so the teardown on failure has a registration to undo.
  srv_.live().track(shared_from_this());
  auto hs = newHandshake();
  if (!hs.ok()) {
    log::Error("rerave: обмен ключами не подготовлен", {{"err", hs.error()}});
    teardown();
    return false;
  }
  kex_.emplace(std::move(*hs));
  writeHello();
  armDeadline();
  return true;
}

// The push and presence tasks serve subscriptions, which only an open
// session has: a connection that never opens one holds no thread for them.
void connState::startSessionTasks() {
  // The exchange lets one caller through, so repeated calls do not start a second pair of loops.
  // Both loops hold the connection alive and take stop_, which teardown cancels.
  if (tasksStarted_.exchange(true)) return;
  srv_.goTask([self = shared_from_this()] { self->pusher_.run(self->stop_); });
  srv_.goTask([self = shared_from_this()] {
    presenceAskLoop(self->stop_, self->pusher_.clock(), self->book_,
                    [srv = &self->srv_] { return srv->presenceAsker(); });
  });
}

// Closes a connection that has not opened a session within SessionDeadline. The callback holds
// only a weak pointer, so a pending deadline does not keep a finished connection in memory.
void connState::armDeadline() {
  auto [ctx, cancel] = WithTimeout(stop_, srv_.SessionDeadline);
  cancelDeadline_ = cancel;
  std::weak_ptr<connState> weak = weak_from_this();
  deadline_.emplace(ctx.AfterCancel([weak, ctx = ctx] {
    // The callback also fires when the context is cancelled early, by teardown or by the closing
    // node. Only a deadline that really ran out may go on to close the wire.
    if (!Is(ctx.Err(), kErrDeadlineExceeded)) return;
    auto self = weak.lock();
    if (!self || self->sessionOpened()) return;
    log::Warn("rerave: соединение не доказало право в срок");
    self->wire_->closeNow();
  }));
}

// ---- Frames read ----

namespace {
// Frames one drain job handles before it lets the other connections' go
// first.
constexpr int kFramesPerTurn = 16;
// What a waiting frame costs besides its bytes, so that a flood of empty
// frames is counted too.
constexpr size_t kFrameCharge = 64;
}  // namespace

size_t connState::inboxLimit() const {
  // Before admission only hello-sized frames are read, and few are needed.
  return sessionOpened() ? srv_.Bounds.inboxBytes : srv_.Bounds.clearFrameBytes;
}

// Returns whether the reader may go on; after false it stays stopped until drainInbox calls
// resumeReading. The size is checked after the frame is added, so one frame may pass the limit.
// With a limit of 4096, the frame "{}" costs 2 + 64 = 66 bytes: 62 waiting make 4092, and the 63rd
// makes 4158 and stops the reader.
bool connState::onMessage(std::string text) {
  if (tornDown_.load()) return true;
  // Read before inboxMu_ is taken, because inboxLimit locks writeMu_ through sessionOpened; this
  // way the two locks are not nested here.
  const size_t limit = inboxLimit();
  std::lock_guard lk(inboxMu_);
  inboxBytes_ += text.size() + kFrameCharge;
  inbox_.push_back(std::move(text));
  if (!draining_) {
    if (!srv_.framePool().post([self = shared_from_this()] { self->drainInbox(); })) {
      // Closing, or more connections wait for the pool than may live.
      inbox_.clear();
      inboxBytes_ = 0;
      wire_->closeNow();
      return true;
    }
    // The posted job may already have a thread, but its first step takes inboxMu_, which is still
    // held here. It therefore cannot end the drain and clear draining_ before this line sets it.
    draining_ = true;
  }
  if (inboxBytes_ >= limit) {
    paused_ = true;
    return false;
  }
  return true;
}

// Answers whether runTask can take one more task, and otherwise marks the drain as held. The mark
// is set under runMu_, the lock under which runQueued looks for it, so a task finishing at this
// moment cannot miss it. With bounds of 2 running and 4 waiting, it refuses only when both are
// reached.
bool connState::roomForTask() {
  std::lock_guard lk(runMu_);
  if (running_ < srv_.Bounds.runningPerConnection ||
      waiting_.size() < srv_.Bounds.waitingPerConnection) {
    return true;
  }
  drainHeld_ = true;
  if (!heldLogged_) {
    heldLogged_ = true;
    log::Info("rerave: очередь команд соединения полна — кадры ждут непрочитанными",
              {{"waiting", static_cast<int64_t>(waiting_.size())}});
  }
  return false;
}

// With inboxMu_ held: a drain with nothing left to hand on (or a torn-down
// connection) ends here and lets the next frame start a new one.
bool connState::endDrainLocked() {
  if (!inbox_.empty() && !tornDown_.load()) return false;
  inbox_.clear();
  inboxBytes_ = 0;
  draining_ = false;
  return true;
}

// The one active drain of a connection, as draining_ ensures, so frames are unsealed and
// dispatched in the order they arrived. Only the tasks they start run side by side.
void connState::drainInbox() {
  for (int handled = 0;; ++handled) {
    std::string text;
    bool resume = false;
    // Read anew for each frame, since the session may open between two of them and the limit then
    // changes from clearFrameBytes to inboxBytes.
    const size_t limit = inboxLimit();
    {
      std::lock_guard lk(inboxMu_);
      if (endDrainLocked()) return;
      // After 16 frames the drain posts itself to the back of the pool and leaves draining_ set
      // for its successor. If the pool refuses, it carries on here; handled then moves past 16, so
      // the handover is not tried again.
      if (handled == kFramesPerTurn &&
          srv_.framePool().post([self = shared_from_this()] { self->drainInbox(); })) {
        return;
      }
    }
    // A client that sends faster than its commands run waits: the frames
    // stay in the inbox, which stops the reader once full, and the task
    // queue brings the drain back as it empties (runQueued). draining_
    // stays set meanwhile, so no other drain starts.
    if (!roomForTask()) return;
    {
      std::lock_guard lk(inboxMu_);
      if (endDrainLocked()) return;
      text = std::move(inbox_.front());
      inbox_.pop_front();
      inboxBytes_ -= text.size() + kFrameCharge;
      // Reading goes on once half the room is free, not at every frame.
      if (paused_ && inboxBytes_ <= limit / 2) {
        paused_ = false;
        resume = true;
      }
    }
    // Called with inboxMu_ released, because the frames read next come in through onMessage, which
    // takes that lock.
    if (resume) wire_->resumeReading();
    if (srv_.beforeFrame) srv_.beforeFrame();
    handleText(text);
  }
}

// Text that is not a JSON object ends the connection. The inbox is emptied first, so the drain
// finds nothing more to handle while the wire closes.
void connState::handleText(const std::string& text) {
  auto frame = json::ParseWire(text);
  if (!frame.ok() || !frame->IsObject()) {
    // Not a frame of this protocol: the connection ends.
    {
      std::lock_guard lk(inboxMu_);
      inbox_.clear();
      inboxBytes_ = 0;
    }
    wire_->closeNow();
    return;
  }
  if (auto ready = incoming(std::move(*frame))) dispatch(std::move(*ready));
}

void connState::teardown() {
  // The exchange makes the rest run once, however many paths lead here; the counters and
  // registrations below must not be released twice.
  if (tornDown_.exchange(true)) return;
  closeStop_();
  if (deadline_) deadline_->Stop();
  if (cancelDeadline_) cancelDeadline_();
  book_.releaseAccessWatch();
  srv_.live().untrack(shared_from_this());
  if (deviceReporter_.load()) srv_.dropDeviceReporter();
  srv_.dropFront(this);
  refreshPriorityInTask();
  cancelAlive_();
  wire_->closeNow();
}

void connState::noteDeviceReporter() {
  // Counts this connection as a reporter only on the first call. teardown reads the same flag, so
  // it drops only what was added.
  if (!deviceReporter_.exchange(true)) srv_.addDeviceReporter();
}

// ---- Channel ----

std::string connState::client() const {
  std::lock_guard lk(writeMu_);
  return clientID_;
}

bool connState::sessionOpened() const {
  std::lock_guard lk(writeMu_);
  return opened_;
}

void connState::installChannel(std::shared_ptr<sessionKeys> keys) {
  // From here on writeFrame seals what it sends; until keys are set, frames such as the hello go
  // out in clear.
  std::lock_guard lk(writeMu_);
  keys_ = std::move(keys);
}

void connState::dropChannel() {
  std::lock_guard lk(writeMu_);
  keys_.reset();
}

// ---- Writing ----

void connState::write(const json::Value& frame) { writeFrame(frame, false); }

void connState::refuseShutOut(int64_t tag) {
  json::Value f = json::Value::MakeObject();
  f.Set("err", tag);
  f.Set("code", "unauthorized");
  f.Set("message", "право на фасад не доказано");
  // The refusal tells nothing, so a shut-out session hears it too.
  writeFrame(f, true);
}

void connState::writeFrame(const json::Value& frame, bool evenDropped) {
  // Held from sealing to send, so frames reach the wire in the order they were sealed even when
  // several tasks reply at once. It also keeps the keys from being swapped halfway through a
  // frame.
  std::lock_guard lk(writeMu_);
  // A shut-out session's running work ends unheard.
  if (dropped_.load() && !evenDropped) return;
  auto text = json::Marshal(frame);
  if (!text.ok()) {
    log::Error("rerave: кадр не собрался", {{"err", text.error()}});
    return;
  }
  if (!keys_) {
    wire_->send(std::move(*text));
    return;
  }
  auto sealed = keys_->sealFrame(*text);
  if (!sealed.ok()) {
    log::Error("rerave: кадр не собрался", {{"err", sealed.error()}});
    return;
  }
  // The sealed text travels inside an outer object whose only key is "enc", the same shape that
  // incoming expects from the client.
  json::Value env = json::Value::MakeObject();
  env.Set("enc", std::move(*sealed));
  auto out = json::Marshal(env);
  if (out.ok()) wire_->send(std::move(*out));
}

void connState::ok(int64_t tag, std::optional<json::Value> result) {
  json::Value f = json::Value::MakeObject();
  f.Set("ok", tag);
  if (result) f.Set("result", std::move(*result));
  write(f);
}

void connState::err(int64_t tag, std::string_view code, std::string_view message) {
  // Both texts are cut for the log only; the client gets them whole.
  log::Warn("rerave: ошибка команды",
            {{"code", CutRunes(code, kLoggedNameRunes)}, {"message", CutRunes(message, kLoggedMessageRunes)}});
  json::Value f = json::Value::MakeObject();
  f.Set("err", tag);
  f.Set("code", code);
  f.Set("message", message);
  write(f);
}

void connState::refuse(int64_t tag, const refusal& r, std::string_view message) {
  json::Value f = json::Value::MakeObject();
  f.Set("err", tag);
  f.Set("code", r.Code);
  f.Set("message", message);
  // The retryAfterMs key is present only for a positive wait, so a client must treat its absence
  // as no advice on when to retry.
  if (r.RetryAfter.count() > 0) {
    f.Set("retryAfterMs",
          std::chrono::duration_cast<std::chrono::milliseconds>(r.RetryAfter).count());
  }
  write(f);
}

// Answers refused frames up to the bound, then closes. With a bound of 3, frames 1 to 3 get a
// reply, the 4th logs the closing and closes, and later ones close without a log line. The counter
// is shared with incoming, which also adds frames that do not decrypt.
void connState::refuseBeforeOpen(int64_t tag, std::string_view message) {
  const int n = ++refusedBeforeOpen_;
  if (n == 1) log::Warn("rerave: ошибка команды", {{"code", "unauthorized"}, {"message", message}});
  const int bound = srv_.Bounds.refusedBeforeOpen;
  if (n > bound) {
    if (n == bound + 1) {
      log::Warn("rerave: соединение закрыто: кадры до session.open",
                {{"refused", static_cast<int64_t>(bound)}});
    }
    wire_->closeNow();
    return;
  }
  json::Value f = json::Value::MakeObject();
  f.Set("err", tag);
  f.Set("code", "unauthorized");
  f.Set("message", message);
  write(f);
}

void connState::writeHello() {
  // The node's key signs the public point of this exchange, so a client that knows the node key
  // can tell that the point came from the node.
  auto sig = signNodeExchange(srv_.nodeKey(), kex_->publicPoint());
  if (!sig.ok()) {
    log::Error("rerave: подпись обмена не собралась", {{"err", sig.error()}});
    return;
  }
  json::Value kex = json::Value::MakeObject();
  kex.Set("alg", "ECDH-P256-AESGCM");
  kex.Set("key", kex_->publicText());
  kex.Set("sig", std::move(*sig));
  json::Value node = json::Value::MakeObject();
  node.Set("key", Base64StdEncode(srv_.nodeKey().Public().SPKI()));
  json::Value hello = json::Value::MakeObject();
  hello.Set("proto", "rerave/1");
  hello.Set("state", srv_.State());
  hello.Set("profile", srv_.hasIdentity());
  hello.Set("node", std::move(node));
  hello.Set("kex", std::move(kex));
  hello.Set("lock", srv_.lockState());
  hello.Set("views", namesOf(viewNames()));
  hello.Set("commands", namesOf(commandNames()));
  hello.Set("options", optionsOf(commandOptions()));
  hello.Set("viewOptions", optionsOf(viewOptions()));
  json::Value f = json::Value::MakeObject();
  f.Set("hello", std::move(hello));
  write(f);
}

// ---- Sorting and routing ----

std::optional<json::Value> connState::incoming(json::Value frame) {
  std::shared_ptr<sessionKeys> keys;
  bool opened;
  {
    // Keys and state are copied together under the lock. The shared pointer keeps the keys usable
    // for this frame even if dropChannel runs meanwhile.
    std::lock_guard lk(writeMu_);
    keys = keys_;
    opened = opened_;
  }
  const json::Value* name = frame.Find("do");
  // Only the outer frame is looked at, so session.open has to come unsealed; sent inside "enc"
  // before admission, it is refused like any other command. The tag is read before the frame is
  // moved into the task.
  if (!opened && name != nullptr && name->IsString() && name->str() == "session.open") {
    auto self = shared_from_this();
    const int64_t tag = frameTag(frame);
    guardFrame(tag, "session.open",
               [self, frame = std::move(frame)](const Context&) { self->handleSessionOpen(frame); });
    return std::nullopt;
  }
  if (!keys) {
    refuseBeforeOpen(frameTag(frame), "сначала session.open: право на фасад не доказано");
    return std::nullopt;
  }
  const json::Value* enc = frame.Find("enc");
  if (enc == nullptr || !enc->IsString() || enc->str().empty()) {
    if (!opened) {
      refuseBeforeOpen(frameTag(frame), "канал шифруется: кадр без enc не принимается");
    } else {
      err(frameTag(frame), "unauthorized", "канал шифруется: кадр без enc не принимается");
    }
    return std::nullopt;
  }
  auto plain = keys->openFrame(enc->str());
  if (!plain.ok()) {
    // A frame that does not decrypt has no readable tag, so it gets no reply. Before admission
    // only the first such failure is logged, and each still counts towards the bound.
    if (opened || refusedBeforeOpen_.load() == 0) {
      log::Warn("rerave: кадр не расшифровался", {{"err", plain.error()}});
    }
    if (!opened && ++refusedBeforeOpen_ > srv_.Bounds.refusedBeforeOpen) wire_->closeNow();
    return std::nullopt;
  }
  auto decoded = json::ParseWire(*plain);
  if (!decoded.ok() || !decoded->IsObject()) {
    log::Warn("rerave: расшифрованный кадр не разбирается",
              {{"err", decoded.ok() ? errNotAnObject : decoded.error()}});
    return std::nullopt;
  }
  // Holding the channel keys is not admission: a frame that decrypts properly is still refused
  // until the session is open.
  if (opened) return std::move(*decoded);
  refuseBeforeOpen(frameTag(*decoded), "сначала session.open: право на фасад не доказано");
  return std::nullopt;
}

// Routes by the first key present, in the order watch, unwatch, do; a frame with both "watch" and
// "do" only subscribes, and one with none of them is dropped without a reply.
void connState::dispatch(json::Value frame) {
  const json::Value* watch = member(frame, "watch");
  const json::Value* unwatchTag = member(frame, "unwatch");
  const json::Value* name = member(frame, "do");
  if ((watch != nullptr || name != nullptr) && strArg(frame, "origin") == "user") {
    srv_.touchPresence();
  }
  auto self = shared_from_this();
  const int64_t tag = frameTag(frame);
  if (watch != nullptr) {
    // The turn is taken here on the drain, in arrival order. Tasks may start in another order, so
    // the turn is what tells a watch that a later frame took over its tag.
    const uint64_t turn = book_.beginWatch(tag);
    std::string task = "watch:" + (watch->IsString() ? watch->str() : std::string());
    auto overtaken = std::make_shared<std::atomic<bool>>(false);
    guardFrame(
        tag, task,
        [self, tag, turn, overtaken, frame = std::move(frame)](const Context&) {
          struct closeTurn {
            connState* c;
            int64_t tag;
            uint64_t turn;
            std::atomic<bool>* flag;
            ~closeTurn() {
              // The answer is saved before endWatch gives up the turn, because the guard may ask
              // afterwards whether to stay silent. Being a destructor, this also runs when
              // handleWatch throws, before the guard reports the crash.
              flag->store(c->book_.superseded(tag, turn));
              c->book_.endWatch(tag);
            }
          } close{self.get(), tag, turn, overtaken.get()};
          self->handleWatch(frame, turn);
        },
        [self, tag, turn, overtaken] {
          return overtaken->load() || self->book_.superseded(tag, turn);
        });
    return;
  }
  if (unwatchTag != nullptr) {
    unwatch(truncInt64(unwatchTag));
    return;
  }
  if (name != nullptr && name->IsString() && name->str() == "search.messages") {
    int64_t id = 0;
    // Registered on the drain and not in the task, so the newest search of a surface is the one
    // that arrived last. The id travels in the frame, and endSearch removes the run when the guard
    // returns.
    auto run = beginSearch(strArg(frame, "surface"), &id);
    frame.Set(kSearchRunKey, id);
    guardFrame(
        tag, "search.messages",
        [self, frame = std::move(frame)](const Context& stop) { self->handleDo(frame, stop); },
        [run] { return !run->claim(); }, [self, id] { self->endSearch(id); });
    return;
  }
  if (name != nullptr) {
    guardFrame(tag, name->IsString() ? name->str() : std::string(),
               [self, frame = std::move(frame)](const Context& stop) {
                 self->handleDo(frame, stop);
               });
  }
}

// ---- The guard ----

namespace {

// Who ended the wait first: the task or the time limit.
struct guardRace {
  enum : int { kRunning, kDone, kTimedOut };
  std::atomic<int> phase{kRunning};
  CancelRegistration limit;
  // Only the first caller moves the phase out of kRunning and gets true. That winner alone calls
  // returned, so the after-command hook and onDone run at most once.
  bool finish(int how) {
    int expect = kRunning;
    return phase.compare_exchange_strong(expect, how);
  }
  // The pool's job that runs the task, once it started.
  std::mutex mu;
  std::shared_ptr<workPool::job> job;
  std::shared_ptr<workPool::job> runningJob() {
    std::lock_guard lk(mu);
    return job;
  }
  void started(std::shared_ptr<workPool::job> j) {
    std::lock_guard lk(mu);
    job = std::move(j);
  }
};

}  // namespace

// Runs one frame's work under a time limit and turns an exception into an "internal" reply. A task
// that overruns is not stopped: the client is told of the timeout and the work goes on. silence,
// when given, is asked before either reply and suppresses it by returning true.
void connState::guardFrame(int64_t tag, std::string name, std::function<void(const Context&)> run,
                           std::function<bool()> silence, std::function<void()> onDone) {
  auto self = shared_from_this();
  auto race = std::make_shared<guardRace>();
  const std::chrono::nanoseconds limit = srv_.timeoutOf(name);
  auto returned = [self, name, onDone] {
    if (self->srv_.afterCommand) self->srv_.afterCommand(name);
    if (onDone) onDone();
  };
  auto silenced = [silence] { return silence && silence(); };
  // The clock starts before runTask, so time spent queued behind other tasks counts against the
  // limit as well.
  auto [timer, cancelTimer] = WithTimeout(Context::Background(), limit);
  race->limit = timer.AfterCancel([self, race, tag, name, limit, silenced, returned] {
    if (!race->finish(guardRace::kTimedOut)) return;
    log::Warn("rerave: команда не уложилась в срок", {{"cmd", name}, {"timeout", FormatDuration(limit)}});
    if (!silenced()) {
      self->err(tag, "timeout",
                Sprintf("узел не ответил на %s за %s — операция продолжается в фоне", name,
                        FormatDuration(limit)));
    }
    // The task goes on, but no longer holds the pool's room.
    self->srv_.commandPool().overran(race->runningJob());
    returned();
  });
  const bool started = runTask([self, race, tag, name, run = std::move(run), silenced,
                                returned, stop = timer, cancelTimer = cancelTimer] {
    // The job is recorded first and the phase read second, while the timer sets the phase first
    // and reads the job second. Whichever order they meet in, at least one side sees both and
    // reports the overrun, even for a task that timed out while still queued.
    race->started(workPool::current());
    if (race->phase.load() == guardRace::kTimedOut) {
      self->srv_.commandPool().overran(race->runningJob());
    }
    // Sealing and wiping take the gate exclusively themselves.
    const bool shared = name != "vault.wipe" && name != "vault.seal";
    if (shared) self->srv_.gate().lockShared(opHeld::no);
    if (self->srv_.beforeCommand) self->srv_.beforeCommand(name);
    log::Info("rerave: команда", {{"cmd", CutRunes(name, kLoggedNameRunes)}, {"tag", tag}});
    std::optional<std::string> crash;
    try {
      run(stop);
    } catch (const std::exception& e) {
      crash = e.what();
    } catch (...) {
      crash = "неизвестное исключение";
    }
    // The gate is released before the crash is reported and the guard finishes, and an exception
    // cannot skip it, because the handler's exceptions are caught above.
    if (shared) self->srv_.gate().unlockShared();
    if (crash) {
      log::Error("rerave: паника в обработчике", {{"cmd", name}, {"panic", *crash}});
      if (!silenced()) self->err(tag, "internal", Sprintf("внутренняя ошибка узла: %v", *crash));
    }
    // Finishing comes before cancelTimer, which would otherwise set off the limit's callback and
    // send a timeout for a completed task. A callback already under way finds the phase taken and
    // returns.
    const bool first = race->finish(guardRace::kDone);
    race->limit.Stop();
    cancelTimer();
    if (first) returned();
  });
  if (!started) {
    // The task will never run, so the race is closed here in the same order, and the timer cannot
    // answer for it later.
    race->finish(guardRace::kDone);
    race->limit.Stop();
    cancelTimer();
  }
}

// Returns true if the task was posted or queued, false if the connection is being closed instead.
// running_ counts occupied slots, at most runningPerConnection; a task beyond that waits in
// waiting_ until runQueued hands it a slot.
bool connState::runTask(std::function<void()> fn) {
  {
    std::lock_guard lk(runMu_);
    if (running_ >= srv_.Bounds.runningPerConnection) {
      // The drain hands on no frame while the queue is full
      // (roomForTask), so this is only a guard.
      if (waiting_.size() >= srv_.Bounds.waitingPerConnection) {
        if (!overflowed_) {
          overflowed_ = true;
          log::Warn("rerave: очередь команд соединения полна — соединение закрыто",
                    {{"waiting", static_cast<int64_t>(waiting_.size())}});
        }
        wire_->closeNow();
        return false;
      }
      waiting_.push_back(std::move(fn));
      return true;
    }
    ++running_;
  }
  const bool started = srv_.commandPool().post(
      [self = shared_from_this(), fn = std::move(fn)]() mutable { self->runQueued(std::move(fn)); });
  if (!started) {
    std::lock_guard lk(runMu_);
    // Gives back the slot taken above, since no job exists that would release it.
    --running_;
    if (!srv_.closing().Done() && !overflowed_) {
      overflowed_ = true;
      log::Warn("rerave: пул команд полон — соединение закрыто");
    }
    wire_->closeNow();
  }
  return started;
}

// Runs a task, then passes its slot to the next one waiting; running_ falls only when none waits.
// A task past its time limit keeps this slot until it returns, although the shared pool no longer
// counts it.
void connState::runQueued(std::function<void()> fn) {
  for (;;) {
    fn();
    // Frees what the finished task captured before anything else is queued, and leaves fn empty,
    // which is how the check below knows that no task followed.
    fn = nullptr;
    bool resumeDrain = false;
    {
      std::lock_guard lk(runMu_);
      // The held drain goes on once half the queue is free, not at every
      // task.
      if (drainHeld_ && waiting_.size() <= srv_.Bounds.waitingPerConnection / 2) {
        drainHeld_ = false;
        resumeDrain = true;
      }
      if (waiting_.empty()) {
        --running_;
      } else {
        fn = std::move(waiting_.front());
        waiting_.pop_front();
      }
    }
    if (resumeDrain) {
      // Refused only while the node closes, when the inbox is dropped.
      (void)srv_.framePool().post([self = shared_from_this()] { self->drainInbox(); });
    }
    if (!fn) return;
    // The next task of this connection queues behind the other connections'
    // work; only when the pool takes no more does it run here and now.
    auto next = std::make_shared<std::function<void()>>(std::move(fn));
    if (srv_.commandPool().post(
            [self = shared_from_this(), next] { self->runQueued(std::move(*next)); })) {
      return;
    }
    fn = std::move(*next);
  }
}

// ---- Search runs ----

std::shared_ptr<searchRun> connState::beginSearch(const std::string& surface, int64_t* id) {
  auto run = std::make_shared<searchRun>();
  std::tie(run->ctx, run->cancel) = WithCancel(alive_);
  run->surface = surface;
  std::vector<std::shared_ptr<searchRun>> older;
  {
    std::lock_guard lk(searchMu_);
    // An older run of the surface stays registered until its guard returns,
    // so that its task still finds it and answers once.
    if (!surface.empty()) {
      // The new run is added after this loop, so it cannot be among those cancelled. A search
      // without a surface replaces nothing.
      for (const auto& [older_id, o] : searches_) {
        if (o->surface == surface && !o->ctx.Done()) older.push_back(o);
      }
    }
    *id = ++nextSearch_;
    searches_[*id] = run;
  }
  // Cancelled after searchMu_ is released, so whatever the cancellation sets off can call searchOf
  // or endSearch without blocking on this thread.
  for (auto& o : older) o->ctx.Cancel(errSearchSuperseded);
  return run;
}

void connState::endSearch(int64_t id) {
  std::shared_ptr<searchRun> run;
  {
    std::lock_guard lk(searchMu_);
    auto it = searches_.find(id);
    // An id already removed is ignored, so ending a search twice does no harm.
    if (it == searches_.end()) return;
    run = it->second;
    searches_.erase(it);
  }
  run->cancel();
}

std::shared_ptr<searchRun> connState::searchOf(int64_t id) const {
  std::lock_guard lk(searchMu_);
  auto it = searches_.find(id);
  // Null once endSearch has removed the run, which can happen while its task still works, because
  // a timeout ends the search early; callers must check.
  return it == searches_.end() ? nullptr : it->second;
}

}  // namespace vox::rerave
