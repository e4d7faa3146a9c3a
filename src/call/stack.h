// What the call engine asks of the WebRTC stack, in the shape of the W3C
// peer connection and synchronous from the engine's side. The stack calls
// back on threads of its own; the engine never holds its lock across a call
// into the stack. One audio codec only: PCMU, 8000 Hz, one channel, RTP
// payload type 0, no format parameters and no RTCP feedback.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "call/frames.h"

namespace vox::call {

struct ICEServer {
  std::vector<std::string> URLs;
  std::string Username;
  std::string Credential;
};

// The media configuration (always the one codec) and, when either is set,
// the candidate-gathering settings.
struct Configuration {
  std::vector<ICEServer> ICEServers;
  // Which network interfaces gather candidates; none means all.
  std::function<bool(const std::string&)> ICENetworks;
  bool ICELoopback = false;
};

inline constexpr std::string_view kCodecMIME = "audio/PCMU";
inline constexpr int kCodecRate = 8000;
inline constexpr int kCodecChannels = 1;
inline constexpr int kCodecPayloadType = 0;
inline constexpr std::string_view kTrackID = "audio";
inline constexpr std::string_view kStreamID = "vox";

// What a stack answers to a remote description it will not apply (its
// size, its lines, its fingerprint): the sending member's fault, not a
// failure of the stack.
extern const Error kErrRefusedDescription;

// What a stack answers to a remote description that opens a new ICE
// session (other credentials) on a connection that already took one: it
// renegotiates within the session it has, so the far side's new
// connection never comes up on this one. The caller replaces the
// connection instead.
extern const Error kErrNewICESession;

enum class Direction { kSendRecv, kSendOnly, kRecvOnly, kInactive };

struct Transceiver {
  std::string Kind;  // "audio"
  Direction Dir = Direction::kSendRecv;
  bool Stopped = false;
};

struct TrackOptions {
  std::string MIME;
  int ClockRate = 0;
  int Channels = 0;
  std::string TrackID;
  std::string StreamID;
};

// The own sound towards one peer.
class LocalTrack {
 public:
  virtual ~LocalTrack() = default;
  virtual Error WriteSample(std::string_view payload, std::chrono::nanoseconds duration) = 0;
};

// What one peer sends: each RTP packet's payload until the track ends.
class RemoteTrack {
 public:
  virtual ~RemoteTrack() = default;
  // An error once the track has ended.
  virtual Result<std::string> ReadPayload() = 0;
};

// "offer" or "answer" with its SDP text.
struct Description {
  std::string Type;
  std::string SDP;
};

class PeerConnection {
 public:
  virtual ~PeerConnection() = default;
  virtual Error AddReceiveOnlyTransceiver() = 0;
  virtual Result<std::shared_ptr<LocalTrack>> AddTrack(const TrackOptions& options) = 0;
  virtual Result<Description> CreateOffer() = 0;
  virtual Result<Description> CreateAnswer() = 0;
  virtual Error SetLocalDescription(const Description& d) = 0;
  virtual Error SetRemoteDescription(const Description& d) = 0;
  virtual Error AddICECandidate(const Candidate& c) = 0;
  virtual std::vector<Transceiver> Transceivers() = 0;
  virtual Error StopTransceiver(size_t index) = 0;
  // Callbacks run on the stack's threads; set before negotiation starts.
  virtual void OnTrack(std::function<void(std::shared_ptr<RemoteTrack>)> fn) = 0;
  // None at the end of gathering.
  virtual void OnICECandidate(std::function<void(std::optional<Candidate>)> fn) = 0;
  // "new", "connecting", "connected", "disconnected", "failed", "closed".
  virtual void OnConnectionStateChange(std::function<void(std::string_view)> fn) = 0;
  virtual std::string ConnectionState() = 0;
  // A count that moves whenever the far side's media path brings
  // anything, its control reports (RTCP) included, which flow while it
  // sends no sound (muted or listen-only); 0 for a stack that cannot tell.
  virtual uint64_t MediaHeard() = 0;
  virtual void Close() = 0;
};

class Stack {
 public:
  virtual ~Stack() = default;
  virtual Result<std::shared_ptr<PeerConnection>> NewPeerConnection(const Configuration& c) = 0;
};

}  // namespace vox::call
