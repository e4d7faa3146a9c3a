// The bridge to the outside audio program vox-media for the length of one
// call: Start reaches the program (an inherited descriptor, a Unix socket,
// or a spawned child with piped standard input and output), checks its
// greeting and returns a Host that sends it commands, carries captured
// frames from it and playback frames to it, and takes it down again. Sound
// is never decoded here. Every way sound cannot be had is an Unavailable.
//
// Any thread may call a Host's methods. Per host two tasks run (the link
// reader and the playback writer) and, when a spawned program is closed,
// one killer; all are joined when the Host is destroyed.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/thread_annotations.h"
#include "media/ring.h"
#include "wire/fd_stream.h"
#include "wire/wire.h"

namespace vox::media {

// How to reach the program; a zero field takes its default.
struct Options {
  std::string Binary{};                    // path to spawn; default: findBinary
  int Descriptor = 0;                      // an inherited descriptor to adopt when above 0
  std::string Socket{};                    // a Unix socket to dial
  std::chrono::milliseconds Handshake{0};  // greeting and dial limit; 3 s
  std::chrono::milliseconds Deadline{0};   // one command's answer; 2 s
  size_t CapturedQueue = 0;                // frames; 5
  size_t PlaybackQueue = 0;                // frames; 5
};

inline constexpr std::chrono::milliseconds kDefaultHandshake{3000};
inline constexpr std::chrono::milliseconds kDefaultDeadline{2000};
inline constexpr size_t kDefaultQueue = 5;
// How long a spawned program has to leave after "bye" before it is killed.
inline constexpr std::chrono::milliseconds kKillAfter{500};

// Why sound is unavailable: the short reason the call view shows.
using Absence = std::string_view;
inline constexpr Absence kNoBinary = "no-binary";
inline constexpr Absence kCrashed = "crashed";
inline constexpr Absence kTimeout = "timeout";
inline constexpr Absence kVersion = "version";

// "звука нет (why): reason". Found with As<Unavailable>.
class Unavailable : public ErrorNode {
 public:
  Unavailable(Absence why, std::string reason);
  const std::string& Why() const { return why_; }
  const std::string& Reason() const { return reason_; }

 private:
  std::string why_;
  std::string reason_;
};
Error MakeUnavailable(Absence why, std::string reason);

// One audio frame; the payload is the frame's own.
struct Frame {
  uint32_t Stream = 0;
  std::string Payload;
};

class Host {
 public:
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;
  // Closes the link when still open and joins the host's tasks.
  ~Host();

  // One command each; the program's refusal is the plain error
  // "<op> отказано (<code>): <reason>", every other failure an Unavailable.
  Error OpenCapture(uint32_t stream, std::string_view device);
  Error CloseCapture(uint32_t stream);
  Error OpenPlayback(uint32_t stream, std::string_view device);
  Error ClosePlayback(uint32_t stream);

  // Frames captured by the program, oldest first; closed when the link ends.
  Ring<Frame>& Captured() { return captured_; }
  // Queues a copy of payload for playback without waiting; when the queue
  // is full its oldest frame is dropped.
  void Play(uint32_t stream, std::string_view payload);
  // Why the link ended; empty while it lives and after an orderly Close.
  Error Failure() const;
  // Ends the link: "bye", the input closed, a spawned program waited for
  // (and killed when it has not left within kKillAfter). Runs once.
  void Close();

  const std::vector<std::string>& Codecs() const { return codecs_; }
  const std::vector<std::string>& Backends() const { return backends_; }
  // "spawn" or "attach".
  std::string_view Road() const { return road_; }
  // The link has ended (the reading task is over).
  bool Dead() const { return done_.Done(); }

  // Counters kept for diagnostics.
  uint64_t CapturedCount() const { return capturedCount_.load(); }
  uint64_t DroppedCaptured() const { return droppedCaptured_.load(); }
  uint64_t DroppedPlayback() const { return droppedPlayback_.load(); }
  // Answers nobody waited for (any more), or a second answer for one key.
  uint64_t DroppedAnswers() const { return droppedAnswers_.load(); }
  std::optional<wire::Stats> ProcessStats() const;

 private:
  friend Result<std::unique_ptr<Host>> Start(const Options& options);
  struct Link {
    int in = -1;
    int out = -1;
    bool socket = false;  // in and out are one socket
    int pid = -1;         // the spawned program; -1 on the attach road
    std::string road;
  };
  Host(Link link, const Options& opts);

  Error handshake();
  Error command(wire::Control c);
  Error deadLink() const;
  void readLoop();
  void writeLoop();
  void onControl(wire::Control c);
  void deliver(const std::string& key, const wire::Control& c);
  void closeOnce();
  // Writes one frame under wmu_ (held by the caller).
  Error writeLocked(const wire::Control* c, const Frame* f) VOX_NO_THREAD_SAFETY_ANALYSIS;
  void awaitExit();

  using Waiter = std::shared_ptr<Ring<wire::Control>>;

  const Options opts_;
  const std::string road_;
  const bool socket_;
  const int pid_;
  const int out_;
  wire::FdSource source_;

  std::mutex wmu_;  // keeps every written frame whole; guards in_
  int in_ VOX_GUARDED_BY(wmu_);
  // The first failed write: the stream may be cut mid-frame, so nothing
  // more is written after it.
  Error writeErr_ VOX_GUARDED_BY(wmu_);
  wire::FdSink sink_ VOX_GUARDED_BY(wmu_);
  wire::Writer w_ VOX_GUARDED_BY(wmu_);

  std::vector<std::string> codecs_;
  std::vector<std::string> backends_;
  Ring<Frame> captured_;
  Ring<Frame> playback_;

  std::mutex repliesMu_;  // never held while sending
  std::map<std::string, Waiter> replies_ VOX_GUARDED_BY(repliesMu_);

  std::atomic<uint64_t> capturedCount_{0};
  std::atomic<uint64_t> droppedCaptured_{0};
  std::atomic<uint64_t> droppedPlayback_{0};
  std::atomic<uint64_t> droppedAnswers_{0};

  mutable std::mutex stateMu_;
  std::optional<wire::Stats> processStats_ VOX_GUARDED_BY(stateMu_);
  Error exitErr_ VOX_GUARDED_BY(stateMu_);

  Context done_;
  CancelFunc closeDone_;
  std::atomic<bool> closing_{false};
  std::once_flag closeOne_;

  // The killer kills only while the process is not yet reaped, so a reused
  // process id is never hit.
  std::mutex procMu_;
  std::condition_variable procCv_;
  bool exited_ VOX_GUARDED_BY(procMu_) = false;

  TaskGroup tasks_;
};

// Reaches the program and checks its greeting. The roads, in order: a
// Descriptor above 0, a Socket path, else spawning Binary (or what
// findBinary finds).
Result<std::unique_ptr<Host>> Start(const Options& options);

// The program to spawn: path when it exists; else "vox-media", then
// "libvox-media.so" beside this executable; else "vox-media" on PATH.
Result<std::string> findBinary(std::string_view path);

// "op/stream", the key a command's answer is awaited under.
std::string replyKey(std::string_view op, uint32_t stream);

}  // namespace vox::media
