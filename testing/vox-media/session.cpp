/*
 * Acts as the audio program's end of one link: it greets the peer, answers control commands,
 * streams captured audio and stores or counts played audio, with knobs that make it refuse, stall,
 * overrun or exit. Run reads frames on the caller's thread and handles them one at a time, while
 * each open capture sends from a thread of its own. Link writes take wmu_; the stream maps and
 * stop flags sit behind mu_, with cv_ waking the sleepers. The session finishes in end(), which
 * must join the threads before the members go.
 */
#include "testing/vox-media/session.h"

#include <poll.h>
#include <unistd.h>

#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/format.h"
#include "codec/codec.h"
#include "testing/vox-media/knobs.h"
#include "testing/vox-media/wav.h"
#include "wire/fd_stream.h"
#include "wire/wire.h"

namespace vox::standin_media {

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Anything but a whole decimal number gives def: unset, empty and "20x" all do, because strtoll
// must stop exactly at the terminator.
int64_t envInt(const char* name, int64_t def) {
  const std::string v = env(name);
  if (v.empty()) return def;
  char* end = nullptr;
  const long long n = std::strtoll(v.c_str(), &end, 10);
  return end && *end == '\0' ? n : def;
}

// Reads the link, or fails once stopFd turns readable.
class StoppableSource : public wire::Source {
 public:
  StoppableSource(int fd, int stopFd) : fd_(fd), stopFd_(stopFd), inner_(fd) {}
  Result<size_t> ReadSome(char* buf, size_t n) override {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    for (;;) {
      const int rc = ::poll(fds, 2, -1);
      if (rc < 0 && errno == EINTR) continue;
      // Checked before reading, so a stop wins when both descriptors are ready. Any event counts,
      // including a hang-up of the stop pipe's other end.
      if (fds[1].revents) return Error::New("stopped");
      return inner_.ReadSome(buf, n);
    }
  }

 private:
  int fd_;
  int stopFd_;
  wire::FdSource inner_;
};

// 160 samples at 8000 per second last 20 ms, so this and kFramePeriod must change together. Mu-law
// takes one byte per sample.
constexpr size_t kFrame = 160;
constexpr auto kFramePeriod = std::chrono::milliseconds(20);

// Where a capture stream's samples come from.
struct SampleSource {
  enum Kind { kSilence, kTone, kFile } kind = kSilence;
  double hz = 0;
  std::vector<int16_t> file;
  size_t pos = 0;
  uint64_t n = 0;

  // The next frame, mu-law encoded.
  std::string Next() {
    std::string out(kFrame, '\xff');
    for (size_t i = 0; i < kFrame; ++i, ++n) {
      int16_t s = 0;
      if (kind == kTone) {
        // The phase comes from n, which runs on across frames, so the tone has no click at frame
        // edges. At 1000 Hz a cycle is 8 samples, and n = 2 gives the peak of 16000.
        s = static_cast<int16_t>(16000.0 *
                                 std::sin(2.0 * M_PI * hz * static_cast<double>(n) / 8000.0));
      } else if (kind == kFile && pos < file.size()) {
        // Past the end s stays 0, so the stream goes on as silence: a 200-sample file fills one
        // frame, then 40 samples of the next.
        s = file[pos++];
      }
      out[i] = static_cast<char>(codec::EncodeMuLaw(s));
    }
    return out;
  }
};

Result<SampleSource> captureDevice(const std::string& device) {
  SampleSource src;
  if (device.rfind("tone:", 0) == 0) {
    char* end = nullptr;
    const double hz = std::strtod(device.c_str() + 5, &end);
    // 4000 Hz is half the sample rate, the limit for a tone. Writing the range as a negation also
    // rejects NaN, and a bare "tone:" parses as 0 and fails here.
    if (!end || *end != '\0' || !(hz > 0 && hz < 4000)) {
      return Errorf("tone %q: want a frequency between 0 and 4000 Hz", device.substr(5));
    }
    src.kind = SampleSource::kTone;
    src.hz = hz;
  } else if (device.rfind("wav:", 0) == 0) {
    VOX_ASSIGN_OR_RETURN(src.file, ReadWav(device.substr(4)));
    src.kind = SampleSource::kFile;
  }
  // "null", "device", "" and anything else: silence.
  return src;
}

class Session {
 public:
  // If the transcript cannot be opened, transcript_ stays null, which turns off note() and the
  // tick thread while the session runs on.
  Session(int in, int out, int stopFd, const Knobs& k)
      : knobs_(k), source_(in, stopFd), sink_(out), w_(&sink_), stopFd_(stopFd) {
    if (!k.transcript.empty()) transcript_ = std::fopen(k.transcript.c_str(), "a");
  }
  ~Session() {
    if (transcript_) std::fclose(transcript_);
  }

  void Run() {
    note(Sprintf("{\"pid\":%d}", static_cast<int>(::getpid())));
    if (!knobs_.silent) {
      send(wire::Control{.op = "hello",
                         .v = knobs_.version,
                         .codecs = {"pcmu"},
                         .backends = {"null", "tone", "wav"}});
      if (knobs_.oversize) {
        const uint32_t n = wire::kMaxBody + 1;
        const char header[5] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                                static_cast<char>(n >> 8), static_cast<char>(n), 2};
        std::lock_guard lk(wmu_);
        sink_.Write(std::string_view(header, 5)).Ignore();
      }
      if (knobs_.exitAfterMs >= 0) {
        threads_.emplace_back([this] {
          std::unique_lock lk(mu_);
          // Returns false only if the time runs out before end() sets ending_. _Exit skips stdio's
          // own flushing, hence the fflush before it.
          if (!cv_.wait_for(lk, std::chrono::milliseconds(knobs_.exitAfterMs),
                            [this] { return ending_; })) {
            std::fflush(nullptr);
            std::_Exit(3);
          }
        });
      }
    }
    if (transcript_) threads_.emplace_back([this] { tick(); });

    wire::Reader reader(&source_);
    for (;;) {
      Result<wire::Frame> f = reader.Read();
      if (!f.ok()) {
        if (f.error().SameAs(wire::kErrEndOfStream)) note("{\"end\":\"input\"}");
        // A stubborn session outlives its input and leaves only on the stop signal. The text must
        // match StoppableSource's error, which means that the signal has already come.
        if (knobs_.stubborn && f.error().text() != "stopped") waitForStop();
        break;
      }
      if (f->kind == wire::kKindAudio) {
        play(f->stream, f->payload);
        continue;
      }
      std::string line;
      if (!wire::AppendControl(f->control, &line)) note(line);
      if (f->control.op == "bye") {
        if (knobs_.stubborn) continue;
        break;
      }
      handle(f->control);
    }
    end();
  }

 private:
  struct Capture {
    std::thread thread;
    bool stop = false;
  };
  struct Playback {
    std::unique_ptr<WavWriter> wav;
    uint64_t frames = 0;
  };

  // Has its own mutex because tick() calls it with mu_ held; it must not take mu_ itself. Flushing
  // per line keeps the transcript current for a reader and across _Exit.
  void note(const std::string& line) {
    if (!transcript_) return;
    std::lock_guard lk(noteMu_);
    std::fprintf(transcript_, "%s\n", line.c_str());
    std::fflush(transcript_);
  }

  bool send(const wire::Control& c) {
    std::lock_guard lk(wmu_);
    return !w_.WriteControl(c);
  }

  void waitForStop() {
    pollfd p{stopFd_, POLLIN, 0};
    // Repeats when a signal interrupts poll. The descriptor is not drained, so it stays readable
    // for other users.
    while (::poll(&p, 1, -1) <= 0) {
    }
  }

  // The delay sleeps on the reading thread, so it also holds up later commands and playback
  // frames, but not running captures. A configured refusal takes precedence over a device error.
  void reply(const wire::Control& cmd, std::string err = {}) {
    if (knobs_.replyDelayMs > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(knobs_.replyDelayMs));
    }
    wire::Control r{.op = "ok", .stream = cmd.stream, .forOp = cmd.op};
    if (!knobs_.refuseOp.empty() && cmd.op == knobs_.refuseOp) {
      r.op = "err";
      r.code = knobs_.refuseCode;
      r.reason = knobs_.refuseReason;
    } else if (!err.empty()) {
      r.op = "err";
      r.code = "device";
      r.reason = std::move(err);
    }
    send(r);
  }

  void handle(const wire::Control& c) {
    if (c.op == "capture.open") {
      if (knobs_.exitOnCapture) {
        std::fflush(nullptr);
        std::_Exit(3);
      }
      // Reopening a stream ends its old capture first, so two threads never send on the same
      // stream. A device error afterwards leaves the stream without a capture.
      stopCapture(c.stream);
      Result<SampleSource> src = captureDevice(c.device);
      if (!src.ok()) return reply(c, src.error().text());
      startCapture(c.stream, std::move(*src));
      return reply(c);
    }
    if (c.op == "capture.close") {
      stopCapture(c.stream);
      return reply(c);
    }
    if (c.op == "playback.open") {
      auto p = std::make_unique<Playback>();
      if (c.device.rfind("wav:", 0) == 0) {
        p->wav = std::make_unique<WavWriter>();
        if (Error err = p->wav->Open(c.device.substr(4))) return reply(c, err.text());
      }
      {
        std::lock_guard lk(mu_);
        playbacks_[c.stream] = std::move(p);
      }
      return reply(c);
    }
    if (c.op == "playback.close") {
      // Taken out of the map under the lock but closed after it is released, so file work does not
      // hold up capture threads waiting on mu_.
      std::unique_ptr<Playback> p;
      {
        std::lock_guard lk(mu_);
        auto it = playbacks_.find(c.stream);
        if (it != playbacks_.end()) {
          p = std::move(it->second);
          playbacks_.erase(it);
        }
      }
      p.reset();  // the file is whole before the answer goes out
      return reply(c);
    }
    reply(c);
  }

  void play(uint32_t stream, std::string_view payload) {
    std::lock_guard lk(mu_);
    auto it = playbacks_.find(stream);
    if (it == playbacks_.end()) return;
    ++it->second->frames;
    if (it->second->wav) it->second->wav->Append(codec::PCMU.Decode(payload));
  }

  void startCapture(uint32_t stream, SampleSource src) {
    auto cap = std::make_shared<Capture>();
    // The thread shares ownership of cap, so the stop flag it polls outlives the map entry. If a
    // write fails it returns early, and the entry stays until stopCapture() or end() joins it.
    cap->thread = std::thread([this, stream, cap, src = std::move(src)]() mutable {
      // Absolute deadlines on the monotonic clock: a late wake-up does not
      // push every later frame back.
      auto next = std::chrono::steady_clock::now();
      for (;;) {
        {
          std::unique_lock lk(mu_);
          if (cv_.wait_until(lk, next, [&] { return cap->stop; })) return;
        }
        const std::string frame = src.Next();
        {
          std::lock_guard lk(wmu_);
          if (w_.WriteAudio(stream, frame)) return;  // the node is gone
        }
        // Steps from the last deadline, not from now: if a write due at 20 ms blocks until 120 ms,
        // the five frames due at 40 to 120 ms follow at once.
        next += kFramePeriod;
      }
    });
    std::lock_guard lk(mu_);
    captures_[stream] = cap;
  }

  // Once this returns the thread is joined, so no frame of the stream can follow the answer to
  // capture.close. The join has to be outside the lock, since the thread needs mu_ to see the
  // flag.
  void stopCapture(uint32_t stream) {
    std::shared_ptr<Capture> cap;
    {
      std::lock_guard lk(mu_);
      auto it = captures_.find(stream);
      if (it == captures_.end()) return;
      cap = it->second;
      cap->stop = true;
      captures_.erase(it);
    }
    // cv_ is shared with other captures, tick() and the exit timer, so notify_one could wake the
    // wrong thread.
    cv_.notify_all();
    cap->thread.join();
  }

  // Notes the frames that arrived per stream since the last line: totals of 50 and then 98 are
  // written as 50 and 48.
  void tick() {
    std::unique_lock lk(mu_);
    auto next = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    std::map<uint32_t, uint64_t> seen;
    while (!cv_.wait_until(lk, next, [this] { return ending_; })) {
      // Moved on before the empty check; otherwise a second without playbacks would leave the
      // deadline in the past and spin the loop.
      next += std::chrono::seconds(1);
      if (playbacks_.empty()) continue;
      std::string line = "{\"frames\":{";
      bool first = true;
      for (const auto& [stream, p] : playbacks_) {
        line += Sprintf("%s\"%d\":%d", first ? "" : ",", stream, p->frames - seen[stream]);
        seen[stream] = p->frames;
        first = false;
      }
      line += "}}";
      note(line);
    }
  }

  // Sets the flags under the lock, joins without it, and only then drops the playbacks, which
  // tick() may read until it is joined. Destroying a thread that was not joined would terminate
  // the process.
  void end() {
    std::vector<std::shared_ptr<Capture>> caps;
    {
      std::lock_guard lk(mu_);
      for (auto& [s, c] : captures_) {
        c->stop = true;
        caps.push_back(c);
      }
      captures_.clear();
      ending_ = true;
    }
    cv_.notify_all();
    for (auto& c : caps) c->thread.join();
    for (auto& t : threads_) t.join();
    std::lock_guard lk(mu_);
    playbacks_.clear();  // closes the WAV files, their sizes set
  }

  // Held by reference, so the caller's Knobs must outlive the session.
  const Knobs& knobs_;
  StoppableSource source_;
  std::mutex wmu_;
  wire::FdSink sink_;
  // Points at sink_, so it has to be declared after it.
  wire::Writer w_;
  int stopFd_;
  FILE* transcript_ = nullptr;
  std::mutex noteMu_;

  std::mutex mu_;
  std::condition_variable cv_;
  bool ending_ = false;
  std::map<uint32_t, std::shared_ptr<Capture>> captures_;
  std::map<uint32_t, std::unique_ptr<Playback>> playbacks_;
  std::vector<std::thread> threads_;
};

}  // namespace

Knobs Knobs::FromEnvironment() {
  Knobs k;
  k.silent = !env(kSilentEnv).empty();
  k.version = envInt(kVersionEnv, 1);
  k.exitAfterMs = envInt(kExitAfterMsEnv, -1);
  k.exitOnCapture = !env(kExitOnCaptureEnv).empty();
  const std::string refuse = env(kRefuseEnv);
  if (!refuse.empty()) {
    // Splits "op:code:reason" at the first two colons, so a reason may contain more.
    // "capture.open:busy:in use" has a = 12 and b = 17, giving the code "busy" from 4 characters
    // at 13. With no colon the whole text is the op.
    const size_t a = refuse.find(':');
    const size_t b = a == std::string::npos ? a : refuse.find(':', a + 1);
    k.refuseOp = refuse.substr(0, a);
    if (a != std::string::npos)
      k.refuseCode = refuse.substr(a + 1, b == std::string::npos ? b : b - a - 1);
    if (b != std::string::npos) k.refuseReason = refuse.substr(b + 1);
  }
  k.replyDelayMs = envInt(kReplyDelayMsEnv, 0);
  k.oversize = !env(kOversizeEnv).empty();
  k.stubborn = !env(kStubbornEnv).empty();
  k.transcript = env(kTranscriptEnv);
  return k;
}

void RunSession(int in, int out, int stopFd, const Knobs& knobs) {
  Session(in, out, stopFd, knobs).Run();
}

}  // namespace vox::standin_media
