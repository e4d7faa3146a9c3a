// Test doubles of the call engine's neighbours: a scripted WebRTC stack
// whose connections record what the engine asked, and an audio host that
// records its commands. Both count what is left open.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/queue.h"
#include "call/audio.h"
#include "call/stack.h"

namespace vox::call::testing {

// A remote description the fake stack refuses as a real one refuses a
// description of many lines or a bad fingerprint.
inline constexpr std::string_view kRefusedSDP = "refused";

// The ICE session a fake description names: the stack and number of the
// connection that made it ("did:a#1-offer-3" → "did:a#1-3"), so a new
// connection of the same node opens a new session; a text made by hand
// without that form names none, and always the same.
std::string FakeICESession(std::string_view sdp);

class FakeTrack final : public LocalTrack {
 public:
  Error WriteSample(std::string_view payload, std::chrono::nanoseconds duration) override;
  std::vector<std::string> written();
  std::chrono::nanoseconds lastDuration();

 private:
  std::mutex mu_;
  std::vector<std::string> written_;
  std::chrono::nanoseconds duration_{0};
};

class FakeRemoteTrack final : public RemoteTrack {
 public:
  Result<std::string> ReadPayload() override;
  void Push(std::string payload) { q_.Push(std::move(payload)); }
  void End() { q_.Close(); }

 private:
  Queue<std::string> q_;
};

class FakeStack;

class FakePeerConnection final : public PeerConnection {
 public:
  FakePeerConnection(FakeStack* stack, int n, Configuration cfg)
      : stack_(stack), n_(n), cfg_(std::move(cfg)) {}

  Error AddReceiveOnlyTransceiver() override;
  Result<std::shared_ptr<LocalTrack>> AddTrack(const TrackOptions& options) override;
  Result<Description> CreateOffer() override;
  Result<Description> CreateAnswer() override;
  Error SetLocalDescription(const Description& d) override;
  Error SetRemoteDescription(const Description& d) override;
  Error AddICECandidate(const Candidate& c) override;
  std::vector<Transceiver> Transceivers() override;
  Error StopTransceiver(size_t index) override;
  void OnTrack(std::function<void(std::shared_ptr<RemoteTrack>)> fn) override;
  void OnICECandidate(std::function<void(std::optional<Candidate>)> fn) override;
  void OnConnectionStateChange(std::function<void(std::string_view)> fn) override;
  std::string ConnectionState() override;
  uint64_t MediaHeard() override { return heard_.load(); }
  void Close() override;

  // The far side's control report arrived (it flows while no sound does).
  void Report() { heard_.fetch_add(1); }

  // What the engine asked, in order: "remote offer", "local answer",
  // "candidate <text>", "track", "recvonly", "stop 0", ...
  std::vector<std::string> ops();
  std::shared_ptr<FakeTrack> track();
  bool closed();
  // The far side starts sending: the engine's track callback runs on a
  // thread of the stack's.
  std::shared_ptr<FakeRemoteTrack> StartRemoteTrack();
  void SetState(std::string state);
  const Configuration& config() const { return cfg_; }

 private:
  void op(std::string s);
  FakeStack* stack_;
  const int n_;
  const Configuration cfg_;
  std::mutex mu_;
  std::vector<std::string> ops_;
  std::vector<Transceiver> transceivers_;
  std::shared_ptr<FakeTrack> track_;
  std::function<void(std::shared_ptr<RemoteTrack>)> onTrack_;
  std::function<void(std::optional<Candidate>)> onCandidate_;
  std::function<void(std::string_view)> onState_;
  std::string state_ = "new";
  // As webrtcbin: the first remote description opens the session; a later
  // one naming another is refused with kErrNewICESession.
  std::optional<std::string> session_;
  std::atomic<uint64_t> heard_{0};
  bool closed_ = false;
  int candidates_ = 0;
};

class FakeStack final : public Stack {
 public:
  explicit FakeStack(std::string name) : name_(std::move(name)) {}
  ~FakeStack() override { threads_.Wait(); }
  Result<std::shared_ptr<PeerConnection>> NewPeerConnection(const Configuration& c) override;

  std::vector<std::shared_ptr<FakePeerConnection>> made();
  int openConnections();
  // A local description set makes the connection report one candidate at
  // once, before the description's own signal leaves (as stacks gather).
  std::atomic<bool> candidateOnLocal{true};
  std::atomic<int> failNewConnections{0};
  // A remote offer adds a sending transceiver of its own, as a stack does
  // for an offered line nothing local matches.
  std::atomic<bool> offerAddsTransceiver{false};
  const std::string& name() const { return name_; }
  TaskGroup& threads() { return threads_; }
  // While held, a connection's Close waits until ReleaseCloses, as a
  // stack's teardown takes its time on a loaded machine.
  void HoldCloses();
  void ReleaseCloses();
  int closesWaiting();
  void waitWhileHeld();

 private:
  const std::string name_;
  std::mutex mu_;
  std::vector<std::shared_ptr<FakePeerConnection>> made_;
  bool holdCloses_ = false;
  int closesWaiting_ = 0;
  std::condition_variable closesCv_;
  TaskGroup threads_;
};

class FakeAudio final : public AudioHost {
 public:
  Error OpenCapture(uint32_t stream, std::string_view device) override;
  Error CloseCapture(uint32_t stream) override;
  Error OpenPlayback(uint32_t stream, std::string_view device) override;
  Error ClosePlayback(uint32_t stream) override;
  media::Ring<media::Frame>& Captured() override { return captured_; }
  void Play(uint32_t stream, std::string_view payload) override;
  Error Failure() const override;
  void Close() override;

  // The program went away unasked.
  void Crash();
  std::vector<std::string> ops();
  std::vector<std::string> played(uint32_t stream);
  bool closed();
  std::atomic<int> refusePlayback{0};
  std::atomic<bool> refuseCapture{false};

 private:
  mutable std::mutex mu_;
  std::vector<std::string> ops_;
  std::map<uint32_t, std::vector<std::string>> played_;
  media::Ring<media::Frame> captured_{64};
  bool closed_ = false;
  Error failure_;
};

// StartMedia for a test: hands out fake hosts, or fails with `next`.
class FakeAudioStarter {
 public:
  StartMediaFunc func();
  std::shared_ptr<FakeAudio> last();
  int started();
  int open();
  void failWith(Error err);
  // While held, reaching the program waits (as a slow start would).
  void hold();
  void release();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  std::vector<std::shared_ptr<FakeAudio>> hosts_;
  Error next_;
};

}  // namespace vox::call::testing
