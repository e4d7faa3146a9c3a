/*
 * Brings up an encrypted link to a node and turns what arrives on it into output lines, queued
 * answers or hook calls. A dial waits for the node's hello, runs the entry through openSession in
 * clear frames, stores the session and then starts the reader thread, which opens the sealed
 * frames until a read fails. Write seals in the other direction, and Do pairs a request with its
 * answer by tag. The link's mu_ guards the session, the queue, the awaited tags and the end flags,
 * and cv_ wakes the waits on them. Output and notices share a separate, process-wide lock.
 */
#include "agentclient/link.h"

#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>

#include "agentclient/answers.h"
#include "base/format.h"
#include "termclient/terminal_safe.h"

namespace vox::agentclient {

const Error ErrIdentityLockBusy = Error::New("identity lock is busy");
const Error ErrOneShotOnly = Error::New("awaiting an answer works only in one-shot mode");
const Error ErrNotAFacade = Error::New("the address is not a vox facade");
const Error ErrFrameTooBig = Error::New("frame over the node's limit");
const Error ErrNoAnswer = Error::New("the node did not answer in time");

// Rounds up to whole base64 groups of three bytes. With n = 5 the ciphertext and tag are 21 bytes,
// (21 + 2) / 3 = 7 groups, 28 characters, and with the 10 around them 38.
size_t sealedSize(size_t n) {
  // {"enc":"…"} around standard Base64 of the ciphertext and its 16-byte tag.
  return (n + 16 + 2) / 3 * 4 + 10;
}

namespace {

// Bound on opened frames waiting for a one-shot caller. At 16 the reader stops reading the
// connection until Next or NextBy takes one.
constexpr size_t kFrameQueue = 16;

// The mutex and both sinks live inside functions so that they are built on first use, whichever
// thread or static initializer comes first.
std::mutex& outputMu() {
  static std::mutex mu;
  return mu;
}
std::function<Error(std::string_view)>& outputSink() {
  static std::function<Error(std::string_view)> sink;
  return sink;
}
std::function<void(std::string_view)>& noticeSink() {
  static std::function<void(std::string_view)> sink;
  return sink;
}

json::Value object(std::initializer_list<std::pair<std::string_view, json::Value>> members) {
  json::Value v = json::Value::MakeObject();
  for (const auto& [k, val] : members) v.Set(k, val);
  return v;
}

}  // namespace

// The new error shows only its own text but keeps the cause beneath it, so Is(err, cause) still
// holds. Dial relies on this to recognise an error of dialOver and word it again.
Error namedError(const Error& cause, std::string text) {
  return Error(std::make_shared<const ErrorNode>(std::move(text), std::vector<Error>{cause}));
}

// An unset and an empty HOME are treated alike: the result is then relative to the working
// directory and has no "default" part.
std::string DefaultDataDir() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return ".vox-agent";
  return (std::filesystem::path(home) / ".vox-agent" / "default").string();
}

void SetOutputForTest(std::function<Error(std::string_view)> sink) {
  std::lock_guard lk(outputMu());
  outputSink() = std::move(sink);
}

void SetNoticeForTest(std::function<void(std::string_view)> sink) {
  std::lock_guard lk(outputMu());
  noticeSink() = std::move(sink);
}

// An installed sink runs with the output lock held, so it must not call Notice or Emit itself: the
// mutex is not recursive.
void Notice(std::string_view text) {
  std::lock_guard lk(outputMu());
  if (noticeSink()) return noticeSink()(text);
  std::string line = termclient::terminalSafe("[vox-agent] " + std::string(text)) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// Says once, on its own thread, what a dial waits for when one step waits
// longer than the notice time; each new step starts the clock again. The
// wait itself keeps its own limit.
class client::waitNote {
 public:
  waitNote(std::chrono::milliseconds after) : after_(after) {
    // Started in the body, when the mutex, the condition and the flags that run() uses are already
    // built.
    thread_ = std::thread([this] { run(); });
  }
  ~waitNote() {
    {
      std::lock_guard lk(mu_);
      done_ = true;
      cv_.notify_all();
    }
    // Joined outside the lock, because run() needs the mutex to see done_ and return.
    thread_.join();
  }
  void step(std::string what) {
    std::lock_guard lk(mu_);
    what_ = std::move(what);
    since_ = std::chrono::steady_clock::now();
    said_ = false;
    cv_.notify_all();
  }

 private:
  void run() {
    std::unique_lock lk(mu_);
    while (!done_) {
      // Nothing to time: no step was named yet, or this one was already announced. Sleeps until
      // step() or the destructor notifies.
      if (what_.empty() || said_) {
        cv_.wait(lk);
        continue;
      }
      // Worked out anew on each pass, since a step() during the wait moves since_. With a notice
      // time of 3 s, a step that begins 2 s into the previous one is announced at 5 s, not at 3 s.
      const auto at = since_ + after_;
      if (std::chrono::steady_clock::now() < at) {
        cv_.wait_until(lk, at);
        continue;
      }
      // Set before the lock is released: a step() that comes while the notice is being written
      // clears it again, and the new step gets its own notice.
      said_ = true;
      const std::string text = "still waiting for " + what_;
      // The text was copied under the lock, so the dial can go on to its next step while a slow
      // standard error holds up the notice.
      lk.unlock();
      Notice(text);
      lk.lock();
    }
  }

  const std::chrono::milliseconds after_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string what_;
  std::chrono::steady_clock::time_point since_;
  bool said_ = false;
  bool done_ = false;
  std::thread thread_;
};

void Emit(const json::Value& frame) {
  std::string line;
  json::WriteOptions opts;
  opts.sort_keys = true;
  // A returned error means the frame could not be written as JSON. A fixed error line takes its
  // place, so the reader of the output still gets one valid line for this frame.
  if (json::Write(frame, &line, opts)) {
    line = R"({"err":"client_failed","code":"client_failed","message":"answer did not assemble"})";
  }
  // The lines are often read by a person on a terminal: what a member
  // wrote stays the same value, but no code point of it acts there.
  line = termclient::jsonForTerminal(line);
  line += '\n';
  // Taken only now, so that building a long line does not hold up other threads, while the line
  // itself goes out whole.
  std::lock_guard lk(outputMu());
  Error failed;
  // The flush sends each line on at once even when standard output is a pipe, and lets a failure
  // that buffering would hide show up here.
  if (outputSink()) {
    failed = outputSink()(line);
  } else if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() ||
             std::fflush(stdout) != 0) {
    failed = Error::New("write to standard output failed");
  }
  if (failed) {
    std::fprintf(stderr, "[vox-agent] output stream closed: %s\n", failed.text().c_str());
    std::exit(1);
  }
}

// 12, 12.9 and "12" all give 12, while "12a", "+12" and "" give -1. A member that really holds -1
// looks the same as a missing one, so callers compare with tags from 1 up or test for t > 0.
int64_t numbered(const json::Value& frame, std::string_view name) {
  const json::Value* v = frame.Find(name);
  if (v == nullptr) return -1;
  if (v->IsNumber()) {
    if (auto i = v->AsInt64()) return *i;
    double d = v->AsDouble().value_or(NAN);
    // The bound lies just under 2^63, about 9.223e18, so the cast below cannot overflow. NaN and
    // the infinities go out here too.
    if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) return -1;
    return static_cast<int64_t>(std::trunc(d));
  }
  if (v->IsString()) {
    const std::string& s = v->str();
    int64_t out = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    if (ec == std::errc() && p == s.data() + s.size() && !s.empty()) return out;
  }
  return -1;
}

client::client(std::unique_ptr<wsConn> conn, bool oneShot)
    : conn_(std::move(conn)), oneShot_(oneShot) {}

// Close makes the reader's end a deliberate one and frees it from a full queue; the join then
// keeps the members alive until the thread is gone. A hook must not destroy the client, as the
// reader thread would then join itself.
client::~client() {
  Close();
  if (reader_.joinable()) reader_.join();
}

Result<std::unique_ptr<client>> client::Dial(std::string_view address, bool oneShot,
                                             const credentials& cred, const linkLimits& limits) {
  // Declared first, so it is destroyed last: its thread is joined before Dial returns, and no
  // waiting note can appear after that.
  waitNote note(limits.notice);
  note.step(Sprintf("%s to answer the WebSocket upgrade (giving up after %s)", address,
                    FormatDuration(limits.handshake)));
  auto conn = dialWebSocket(address, limits.handshake);
  if (!conn.ok()) return Errorf("the node at %s does not answer: %w", address, conn.error());
  note.step(Sprintf("%s to say hello (giving up after %s)", address, FormatDuration(limits.hello)));
  std::unique_ptr<client> made(new client(std::move(*conn), oneShot));
  // Has to be set before dialOver, which copies the limit for the waits of the entry.
  made->answerLimit_ = limits.answer;
  auto c = dialOver(std::move(made), cred, limits.hello, &note);
  // dialOver does not know the address or the identity path, so these two errors get their full
  // text here and keep their cause for callers that test it.
  if (!c.ok() && Is(c.error(), ErrNotAFacade)) {
    return namedError(ErrNotAFacade,
                      Sprintf("%s said no hello within %s: the address is not a vox facade "
                              "(check -facade)",
                              address, FormatDuration(limits.hello)));
  }
  if (!c.ok() && Is(c.error(), ErrNodeKeyChanged)) {
    return namedError(
        ErrNodeKeyChanged,
        Sprintf("node key changed: the node at %s is not the node this identity was paired "
                "with; check -facade, and delete %s only if that node was wiped",
                address, cred.IdentityPath));
  }
  return c;
}

Result<std::unique_ptr<client>> client::DialOver(std::unique_ptr<wsConn> conn, bool oneShot,
                                                 const credentials& cred,
                                                 std::chrono::milliseconds helloLimit,
                                                 std::chrono::milliseconds answerLimit) {
  std::unique_ptr<client> c(new client(std::move(conn), oneShot));
  c->answerLimit_ = answerLimit;
  return dialOver(std::move(c), cred, helloLimit);
}

Result<std::unique_ptr<client>> client::DialHooked(std::unique_ptr<wsConn> conn,
                                                   const credentials& cred, linkHooks hooks,
                                                   std::chrono::milliseconds helloLimit) {
  std::unique_ptr<client> c(new client(std::move(conn), false));
  // dialOver and readHooked dereference texts without a check, so it must be set from here on.
  if (hooks.texts == nullptr) hooks.texts = &english();
  // In place before dialOver starts the reader, because readLoop picks its way of working by
  // hooks_ once, at its start.
  c->hooks_ = std::move(hooks);
  return dialOver(std::move(c), cred, helloLimit);
}

Result<std::unique_ptr<client>> client::dialOver(std::unique_ptr<client> c,
                                                 const credentials& cred,
                                                 std::chrono::milliseconds helloLimit,
                                                 waitNote* note) {
  const messages& m = c->hooks_ ? *c->hooks_->texts : english();
  const bool hooked = c->hooks_.has_value();
  wsConn* ws = c->conn_.get();
  // Every answer of the entry (to the proof, the vault, the device) has
  // the answer limit: a node that said hello and then nothing must not
  // hold the client for good.
  const std::chrono::milliseconds answerLimit = c->answerLimit_;
  // Reads one clear frame for openSession. Running out of time becomes ErrNoAnswer, while other
  // read errors pass through unchanged.
  auto readClear = [ws, answerLimit, &m]() -> Result<json::Value> {
    auto text = ws->readWithin(answerLimit);
    if (!text.ok() && Is(text.error(), ErrReadTimedOut)) {
      return namedError(ErrNoAnswer, Sprintf(m.noEntryAnswer, FormatDuration(answerLimit)));
    }
    if (!text.ok()) return text.error();
    return json::Parse(*text);
  };
  auto firstText = ws->readWithin(helloLimit);
  // Only an unhooked link reports silence as ErrNotAFacade. On a hooked one the timeout falls
  // through to the owner's own noHello text below.
  if (!firstText.ok() && Is(firstText.error(), ErrReadTimedOut) && !hooked) {
    ws->close();
    return namedError(ErrNotAFacade, Sprintf("no hello within %s: the address is not a vox facade",
                                             FormatDuration(helloLimit)));
  }
  auto first = firstText.ok() ? json::Parse(*firstText) : Result<json::Value>(firstText.error());
  if (!first.ok()) {
    ws->close();
    return Errorf(m.noHello, first.error());
  }
  const json::Value* hello = first->Find("hello");
  if (hello == nullptr || !hello->IsObject()) {
    ws->close();
    return Errorf(m.notHello, defaultText(*first));
  }
  auto writeClear = [ws](const json::Value& f) -> Error {
    VOX_ASSIGN_OR_RETURN(std::string text, json::Marshal(f));
    return ws->write(std::move(text));
  };
  if (note != nullptr) {
    note->step(Sprintf("the node to let this client in (giving up after %s)",
                       FormatDuration(answerLimit)));
  }
  auto sess = openSession(*hello, writeClear, readClear, cred, m);
  if (!sess.ok()) {
    ws->close();
    return sess.error();
  }
  {
    // The reader uses sess_ without a null check, so the session has to be stored before the
    // thread starts.
    std::lock_guard lk(c->mu_);
    c->sess_ = std::move(*sess);
  }
  // Printed before the reader exists, so the hello comes ahead of any line the reader prints for
  // this link.
  if (!c->oneShot_ && !hooked) Emit(object({{"event", "hello"}, {"hello", *hello}}));
  client* raw = c.get();
  // The raw pointer stays good when the unique_ptr is moved to the caller, since the object itself
  // does not move, and the destructor joins the thread.
  c->reader_ = std::thread([raw] { raw->readLoop(); });
  return c;
}

// closed_ is set before the connection is closed, so the reader, when its read fails, already sees
// that the end was wanted and does not report it. Further calls do nothing.
void client::Close() {
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    cv_.notify_all();
  }
  conn_->close();
}

Error client::readHooked() {
  // The owner is not told of an end it made itself by closing the link.
  auto end = [this](const Error& e) {
    bool closing;
    {
      std::lock_guard lk(mu_);
      closing = closed_;
    }
    if (!closing) hooks_->ended(e);
    return e;
  };
  for (;;) {
    auto text = conn_->read();
    if (!text.ok()) return end(text.error());
    auto frame = json::Parse(*text);
    if (!frame.ok()) return end(frame.error());
    std::shared_ptr<session> s;
    {
      std::lock_guard lk(mu_);
      s = sess_;
    }
    const json::Value* enc = frame->Find("enc");
    if (enc == nullptr || !enc->IsString()) continue;
    auto plain = s->open(enc->str());
    if (!plain.ok()) {
      Error e = Errorf(hooks_->texts->frameDidNotOpen, plain.error());
      // Returns without going through end(), so the owner hears of this through undecryptable and
      // gets no ended call on top.
      hooks_->undecryptable(e);
      return e;
    }
    auto opened = json::Parse(*plain);
    if (!opened.ok() || !opened->IsObject()) continue;
    hooks_->opened(std::move(*opened));
  }
}

// Runs as the reader thread for both kinds of link. A failed read or a frame that is not JSON ends
// it; without hooks, a frame that is unsealed or does not open costs one error line and reading
// goes on.
void client::readLoop() {
  if (hooks_) {
    Error end = readHooked();
    std::lock_guard lk(mu_);
    endErr_ = end;
    done_ = true;
    cv_.notify_all();
    return;
  }
  Error readErr;
  for (;;) {
    auto text = conn_->read();
    if (!text.ok()) {
      readErr = text.error();
      break;
    }
    auto frame = json::Parse(*text);
    if (!frame.ok()) {
      readErr = frame.error();
      break;
    }
    std::shared_ptr<session> s;
    {
      std::lock_guard lk(mu_);
      s = sess_;
    }
    const json::Value* enc = frame->Find("enc");
    if (enc == nullptr || !enc->IsString()) {
      Emit(object({{"err", "unencrypted_frame"}, {"code", "unencrypted_frame"}, {"raw", *frame}}));
      continue;
    }
    auto plain = s->open(enc->str());
    if (!plain.ok()) {
      Emit(object({{"err", "undecryptable_frame"},
                   {"code", "undecryptable_frame"},
                   {"message", plain.error().text()}}));
      continue;
    }
    auto opened = json::Parse(*plain);
    if (!opened.ok()) {
      Emit(object({{"err", "unknown_shape"}, {"code", "unknown_shape"}, {"raw", *plain}}));
      continue;
    }
    deliver(std::move(*opened));
  }
  bool wasClosed;
  {
    std::lock_guard lk(mu_);
    // Covers both an end made by Close and an owner that turned the line off; either way no
    // "disconnected" line is printed.
    wasClosed = closed_ || !endLine_;
    endErr_ = readErr ? readErr : Error::New("the link ended");
  }
  // A one-shot caller that asked for too much asks again with less, and
  // says so itself.
  if (oneShot_ && Is(readErr, ErrMessageTooBig)) wasClosed = true;
  if (!wasClosed) Emit(object({{"event", "disconnected"}, {"message", readErr.text()}}));
  std::lock_guard lk(mu_);
  // Set after the "disconnected" line is out, so whoever sees the link as ended can print next
  // without getting ahead of it. endErr_ is filled in by then as well.
  done_ = true;
  cv_.notify_all();
}

// One-shot mode queues the frame for Next and NextBy; line mode prints it and then settles its
// tag.
void client::deliver(json::Value frame) {
  if (oneShot_) {
    std::unique_lock lk(mu_);
    // A full queue holds the reader here, which passes the pressure back to the connection. Close
    // ends the wait, and the frame in hand is dropped.
    cv_.wait(lk, [this] { return frames_.size() < kFrameQueue || closed_; });
    if (closed_) return;
    frames_.push_back(std::move(frame));
    cv_.notify_all();
    return;
  }
  if (present(frame, "ok") || present(frame, "err") || present(frame, "view")) {
    Emit(frame);
  } else if (present(frame, "hello")) {
    Emit(object({{"event", "hello"}, {"hello", frame.Get("hello")}}));
  } else {
    Emit(object({{"err", "unknown_shape"}, {"code", "unknown_shape"}, {"raw", frame}}));
  }
  // Only once the answer is out: "quit" waits on this, and its "bye" must
  // come after every answer it waited for.
  for (std::string_view k : {"ok", "err", "view"}) {
    int64_t t = numbered(frame, k);
    // Leaves out the -1 of a missing or unusable member. {"ok": 7} settles one awaited request
    // with tag 7.
    if (t > 0) answered(t);
  }
}

std::optional<json::Value> client::Next() {
  std::unique_lock lk(mu_);
  // Frames still queued are handed out after the reader ended; none is returned once the queue is
  // empty as well.
  cv_.wait(lk, [this] { return !frames_.empty() || done_; });
  if (frames_.empty()) return std::nullopt;
  json::Value f = std::move(frames_.front());
  frames_.pop_front();
  // Wakes a reader that waits in deliver for room.
  cv_.notify_all();
  return f;
}

std::optional<json::Value> client::NextBy(std::chrono::steady_clock::time_point until,
                                          bool* timedOut) {
  *timedOut = false;
  std::unique_lock lk(mu_);
  // False only if the queue is still empty and the reader still runs at the deadline. A frame
  // already queued is returned even when the deadline has passed.
  if (!cv_.wait_until(lk, until, [this] { return !frames_.empty() || done_; })) {
    *timedOut = true;
    return std::nullopt;
  }
  if (frames_.empty()) return std::nullopt;
  json::Value f = std::move(frames_.front());
  frames_.pop_front();
  cv_.notify_all();
  return f;
}

// The flag is read once, when the reader ends, so it has to be set before the link goes down.
void client::setEndLine(bool on) {
  std::lock_guard lk(mu_);
  endLine_ = on;
}

Error client::Write(const json::Value& frame) {
  std::shared_ptr<session> s;
  {
    std::lock_guard lk(mu_);
    s = sess_;
  }
  VOX_ASSIGN_OR_RETURN(std::string text, json::Marshal(frame));
  // Measured on the sealed size before sealing, so a refused frame never passes through the
  // session.
  const size_t wire = s ? sealedSize(text.size()) : text.size();
  if (wire > kFacadeFrameLimit) {
    return Errorf("%w: the frame would be %d bytes and the node takes at most %d MiB; nothing was "
                  "sent",
                  ErrFrameTooBig, static_cast<int64_t>(wire),
                  static_cast<int64_t>(kFacadeFrameLimit >> 20));
  }
  if (s) {
    VOX_ASSIGN_OR_RETURN(std::string sealed, s->seal(text));
    VOX_ASSIGN_OR_RETURN(text, json::Marshal(object({{"enc", std::move(sealed)}})));
  }
  return conn_->write(std::move(text));
}

// Sends the request under a fresh tag and reads the queue until that tag comes back. Frames with
// other tags are dropped on the way, such as a late answer to a request that timed out, so only
// one Do or Next may run on a client at a time.
Result<json::Value> client::Do(json::Value request, json::Value* refusal) {
  if (!oneShot_) return ErrOneShotOnly;
  const int64_t t = tag();
  request.Set("tag", t);
  const std::string name(request.GetString("do"));
  const auto limit = name == "search.messages" ? 2 * answerLimit_ : answerLimit_;
  // One deadline for the write and all the reads: unrelated frames arriving meanwhile do not
  // extend it. With the default of 40 s a search gets 80 s.
  const auto until = std::chrono::steady_clock::now() + limit;
  if (Error e = Write(request)) return e;
  for (;;) {
    bool timedOut = false;
    auto f = NextBy(until, &timedOut);
    if (timedOut) {
      return namedError(ErrNoAnswer, Sprintf("the node gave no answer to %q within %s", name,
                                             FormatDuration(limit)));
    }
    // No frame and no timeout means that the reader ended and the queue is used up.
    if (!f) return Error::New("the node closed the link without answering the command");
    if (numbered(*f, "ok") == t && present(*f, "ok")) return *f;
    if (numbered(*f, "err") == t && present(*f, "err")) {
      if (refusal != nullptr) *refusal = *f;
      return Errorf("the node refused (%v): %v", defaultText(f->Get("code")),
                    defaultText(f->Get("message")));
    }
  }
}

Error client::endError() {
  std::lock_guard lk(mu_);
  return endErr_;
}

// With nextTag_ at 5 and tags 5 and 6 awaited, this returns 7 and leaves the counter at 8. The tag
// is not entered as awaited; that takes expect().
int64_t client::tag() {
  std::lock_guard lk(mu_);
  // A script's own tag may sit where the counter is: skip it, so two
  // requests in flight never share a tag.
  while (awaiting_.count(nextTag_) != 0) ++nextTag_;
  return nextTag_++;
}

// Must come before the request is written: answered() ignores a tag it does not know, so an answer
// that got in first would leave this count standing. A tag used twice counts 2 and needs two
// answers.
void client::expect(int64_t t) {
  std::lock_guard lk(mu_);
  ++awaiting_[t];
}

void client::answered(int64_t t) {
  std::lock_guard lk(mu_);
  auto it = awaiting_.find(t);
  if (it == awaiting_.end()) return;
  // Erased at zero, so that tag() no longer skips the number.
  if (--it->second == 0) awaiting_.erase(it);
  cv_.notify_all();
}

size_t client::awaitingCount() {
  std::lock_guard lk(mu_);
  size_t n = 0;
  // Adds up the counts rather than the entries: tag 7 awaited twice and tag 8 once make 3.
  for (const auto& [t, count] : awaiting_) n += static_cast<size_t>(count);
  return n;
}

bool client::ended() {
  std::lock_guard lk(mu_);
  return done_;
}

bool client::waitRoom(size_t most) {
  std::unique_lock lk(mu_);
  for (;;) {
    size_t n = 0;
    for (const auto& [t, count] : awaiting_) n += static_cast<size_t>(count);
    // Checked before the room, so a dead link gives false even when nothing is awaited.
    if (done_) return false;
    if (n < most) return true;
    cv_.wait_for(lk, std::chrono::milliseconds(20));
  }
}

// Returns how many requests are still unanswered, 0 when all were answered. It stops early when
// the link ends, since no further answer can come.
size_t client::drain(std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  std::unique_lock lk(mu_);
  for (;;) {
    size_t n = 0;
    for (const auto& [t, count] : awaiting_) n += static_cast<size_t>(count);
    if (n == 0 || done_ || std::chrono::steady_clock::now() >= until) return n;
    // answered() and the reader's end notify at once. The short sleep brings the loop back to the
    // deadline, which it may therefore overrun by about 20 ms.
    cv_.wait_for(lk, std::chrono::milliseconds(20));
  }
}

}  // namespace vox::agentclient
