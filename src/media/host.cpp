// The running link: greeting, commands, the reading and writing tasks and
// the close.
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "base/format.h"
#include "media/media.h"

namespace vox::media {

namespace {

// The elapsed time to the nearest millisecond, as greeting failures print it.
std::string since(std::chrono::steady_clock::time_point start) {
  return FormatDuration(
      std::chrono::round<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start));
}

}  // namespace

Unavailable::Unavailable(Absence why, std::string reason)
    : ErrorNode(Sprintf("звука нет (%s): %s", why, reason), {}),
      why_(why),
      reason_(std::move(reason)) {}

Error MakeUnavailable(Absence why, std::string reason) {
  return Error::Make<Unavailable>(why, std::move(reason));
}

std::string replyKey(std::string_view op, uint32_t stream) { return Sprintf("%s/%d", op, stream); }

Host::Host(Link link, const Options& opts)
    : opts_(opts),
      road_(link.road),
      socket_(link.socket),
      pid_(link.pid),
      out_(link.out),
      source_(link.out),
      in_(link.in),
      // A program that stops reading holds a writer for one deadline at most.
      sink_(link.in, opts.Deadline),
      w_(&sink_, 1024),
      captured_(opts.CapturedQueue),
      playback_(opts.PlaybackQueue) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  done_ = ctx;
  closeDone_ = cancel;
}

Host::~Host() {
  Close();
  tasks_.Wait();
  // Closed only now: the reader may use the descriptor until it has ended.
  ::close(out_);
  closeDone_();
}

Error Host::handshake() {
  const auto start = std::chrono::steady_clock::now();
  const std::string key = replyKey("hello", 0);
  auto waiter = std::make_shared<Ring<wire::Control>>(1);
  {
    std::lock_guard lk(repliesMu_);
    replies_[key] = waiter;
  }
  tasks_.Go([this] { readLoop(); });
  tasks_.Go([this] { writeLoop(); });

  auto [ctx, cancel] = WithTimeout(done_, opts_.Handshake);
  std::optional<wire::Control> hello = waiter->Pop(ctx);
  cancel();
  {
    std::lock_guard lk(repliesMu_);
    replies_.erase(key);
  }
  const std::string road = road_.empty() ? "неизвестна" : road_;
  if (!hello) {
    // Measured before the close, which may wait for a spawned program.
    const std::string elapsed = since(start);
    const bool dead = done_.Done();
    Close();
    if (dead) {
      return MakeUnavailable(
          kCrashed, Sprintf("процесс ушёл, не назвав версию: дорога %s, прошло %s", road, elapsed));
    }
    return MakeUnavailable(
        kTimeout, Sprintf("процесс не назвал версию за срок рукопожатия: дорога %s, ждали %s", road,
                          elapsed));
  }
  if (hello->v != wire::kVersion) {
    Close();
    return MakeUnavailable(
        kVersion,
        Sprintf("процесс говорит версией %d, узел — %d: искажённый звук диагностируется хуже, чем "
                "его отсутствие",
                hello->v, wire::kVersion));
  }
  codecs_ = std::move(hello->codecs);
  backends_ = std::move(hello->backends);
  return {};
}

Error Host::OpenCapture(uint32_t stream, std::string_view device) {
  return command(wire::Control{.op = "capture.open",
                               .stream = stream,
                               .device = std::string(device),
                               .codec = "pcmu",
                               .gain = 1.0});
}

Error Host::CloseCapture(uint32_t stream) {
  return command(wire::Control{.op = "capture.close", .stream = stream});
}

Error Host::OpenPlayback(uint32_t stream, std::string_view device) {
  return command(wire::Control{
      .op = "playback.open", .stream = stream, .device = std::string(device), .codec = "pcmu"});
}

Error Host::ClosePlayback(uint32_t stream) {
  return command(wire::Control{.op = "playback.close", .stream = stream});
}

Error Host::deadLink() const {
  if (Error err = Failure()) return err;
  return MakeUnavailable(kCrashed, "процесс ушёл");
}

Error Host::command(wire::Control c) {
  const std::string key = replyKey(c.op, c.stream);
  auto waiter = std::make_shared<Ring<wire::Control>>(1);
  {
    // A second command under the same key takes the answer over.
    std::lock_guard lk(repliesMu_);
    replies_[key] = waiter;
  }
  struct Unregister {
    Host* h;
    const std::string& key;
    const Waiter& w;
    ~Unregister() {
      std::lock_guard lk(h->repliesMu_);
      // Only our own waiter: a newer command under the key keeps its own.
      auto it = h->replies_.find(key);
      if (it != h->replies_.end() && it->second == w) h->replies_.erase(it);
    }
  } unregister{this, key, waiter};
  // A dead link answers at once, with what ended it.
  if (done_.Done()) return deadLink();

  Error werr;
  {
    std::lock_guard lk(wmu_);
    werr = writeLocked(&c, nullptr);
  }
  if (werr) return MakeUnavailable(kCrashed, werr.text());

  auto [ctx, cancel] = WithTimeout(done_, opts_.Deadline);
  std::optional<wire::Control> answer = waiter->Pop(ctx);
  cancel();
  if (!answer) {
    if (done_.Done()) return deadLink();
    return MakeUnavailable(kTimeout, Sprintf("на %s ответа нет", c.op));
  }
  if (answer->op == "err") {
    return Errorf("%s отказано (%s): %s", c.op, answer->code, answer->reason);
  }
  return {};
}

void Host::deliver(const std::string& key, const wire::Control& c) {
  Waiter w;
  {
    std::lock_guard lk(repliesMu_);
    auto it = replies_.find(key);
    if (it != replies_.end()) w = it->second;
  }
  // Nobody waits (any more), or the one slot is taken: dropped.
  if (!w || !w->TryPush(c)) droppedAnswers_.fetch_add(1);
}

void Host::onControl(wire::Control c) {
  if (c.op == "hello") {
    deliver(replyKey("hello", 0), c);
  } else if (c.op == "stats") {
    if (c.stats) {
      std::lock_guard lk(stateMu_);
      processStats_ = *c.stats;
    }
    deliver(replyKey("stats", 0), c);
  } else if (c.op == "ok" || c.op == "err") {
    deliver(replyKey(c.forOp, c.stream), c);
  }
}

void Host::readLoop() {
  wire::Reader reader(&source_);
  for (;;) {
    Result<wire::Frame> f = reader.Read();
    if (!f.ok()) {
      if (!closing_.load()) {
        std::lock_guard lk(stateMu_);
        exitErr_ = MakeUnavailable(kCrashed, f.error().text());
      }
      break;
    }
    if (f->kind == wire::kKindControl) {
      onControl(std::move(f->control));
      continue;
    }
    capturedCount_.fetch_add(1);
    // The reader's buffer is reused by the next read: the frame gets a copy.
    droppedCaptured_.fetch_add(captured_.PushDropOldest(Frame{f->stream, std::string(f->payload)}));
  }
  captured_.Close();
  closeDone_();
}

void Host::writeLoop() {
  for (;;) {
    std::optional<Frame> f = playback_.Pop(done_);
    if (!f) return;
    std::lock_guard lk(wmu_);
    if (writeLocked(nullptr, &*f)) {
      droppedPlayback_.fetch_add(1);
      // Closed, gone, or cut mid-frame: nothing more can be written.
      if (in_ < 0 || writeErr_) return;
    }
  }
}

Error Host::writeLocked(const wire::Control* c, const Frame* f) {
  if (in_ < 0) return Error::New("связь с процессом закрыта");
  if (writeErr_) return writeErr_;
  Error err = c ? w_.WriteControl(*c) : w_.WriteAudio(f->Stream, f->Payload);
  // A control message that could not be encoded wrote nothing.
  if (err && sink_.LastErrno() != 0) writeErr_ = err;
  return err;
}

void Host::Play(uint32_t stream, std::string_view payload) {
  droppedPlayback_.fetch_add(playback_.PushDropOldest(Frame{stream, std::string(payload)}));
}

Error Host::Failure() const {
  std::lock_guard lk(stateMu_);
  return exitErr_;
}

std::optional<wire::Stats> Host::ProcessStats() const {
  std::lock_guard lk(stateMu_);
  return processStats_;
}

void Host::Close() {
  std::call_once(closeOne_, [this] { closeOnce(); });
}

void Host::closeOnce() {
  closing_.store(true);
  {
    std::lock_guard lk(wmu_);
    const wire::Control bye{.op = "bye"};
    writeLocked(&bye, nullptr).Ignore();
  }
  if (pid_ > 0) {
    tasks_.Go([this] {
      std::unique_lock lk(procMu_);
      if (!procCv_.wait_for(lk, kKillAfter,
                            [this]() VOX_NO_THREAD_SAFETY_ANALYSIS { return exited_; })) {
        ::kill(pid_, SIGKILL);
      }
    });
  }
  {
    std::lock_guard lk(wmu_);
    if (socket_) {
      // The reader still reads the socket: shut it both ways, which ends
      // the reader too, and close the descriptor when the reader is over.
      ::shutdown(in_, SHUT_RDWR);
    } else {
      ::close(in_);
    }
    in_ = -1;
  }
  if (pid_ > 0) awaitExit();
}

void Host::awaitExit() {
  // Waits without reaping, so the killer can still signal safely, then
  // reaps: no zombie is left behind.
  siginfo_t si{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &si, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  {
    std::lock_guard lk(procMu_);
    exited_ = true;
  }
  procCv_.notify_all();
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace vox::media
