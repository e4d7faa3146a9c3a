/*
 * In-memory fakes of the WebRTC stack and the audio program, which let a call engine run with no
 * network or sound device. A connection negotiates nothing: it builds descriptions from its
 * stack's name and a number, judges remote ones by their text alone and logs what is asked of it.
 * Tests steer the fakes by setting states, starting remote tracks, or holding closes and audio
 * starts until released, then read back copies of the records. Engine callbacks are copied under
 * the connection's lock and called after it is released.
 */
#include "call/testing_stack.h"

namespace vox::call::testing {

// Offer and answer texts of one connection reduce to the same session: "b#1-offer-2" and
// "b#1-answer-2" both give "b#1-2".
std::string FakeICESession(std::string_view sdp) {
  for (std::string_view kind : {"-offer-", "-answer-"}) {
    const size_t at = sdp.rfind(kind);
    if (at != std::string_view::npos) {
      return std::string(sdp.substr(0, at)) + "-" + std::string(sdp.substr(at + kind.size()));
    }
  }
  return "";
}

Error FakeTrack::WriteSample(std::string_view payload, std::chrono::nanoseconds duration) {
  std::lock_guard lk(mu_);
  written_.emplace_back(payload);
  duration_ = duration;
  return {};
}

std::vector<std::string> FakeTrack::written() {
  std::lock_guard lk(mu_);
  return written_;
}

std::chrono::nanoseconds FakeTrack::lastDuration() {
  std::lock_guard lk(mu_);
  return duration_;
}

Result<std::string> FakeRemoteTrack::ReadPayload() {
  // The background context sets no deadline, so only the queue ends the read; a Pop that gives
  // nothing is reported as the end of the track.
  auto p = q_.Pop(Context::Background());
  if (!p) return Errorf("дорожка кончилась");
  return *p;
}

// Takes mu_ itself, so methods that already hold it push to ops_ directly.
void FakePeerConnection::op(std::string s) {
  std::lock_guard lk(mu_);
  ops_.push_back(std::move(s));
}

Error FakePeerConnection::AddReceiveOnlyTransceiver() {
  std::lock_guard lk(mu_);
  ops_.push_back("recvonly");
  transceivers_.push_back({"audio", Direction::kRecvOnly, false});
  return {};
}

Result<std::shared_ptr<LocalTrack>> FakePeerConnection::AddTrack(const TrackOptions& options) {
  std::lock_guard lk(mu_);
  ops_.push_back("track " + options.MIME + " " + options.TrackID + " " + options.StreamID);
  transceivers_.push_back({"audio", Direction::kSendRecv, false});
  track_ = std::make_shared<FakeTrack>();
  return std::shared_ptr<LocalTrack>(track_);
}

Result<Description> FakePeerConnection::CreateOffer() {
  op("create offer");
  // Nothing but the name and n_ goes into the text, so repeated offers of one connection are
  // identical and stay in one ICE session.
  return Description{"offer", stack_->name() + "-offer-" + std::to_string(n_)};
}

Result<Description> FakePeerConnection::CreateAnswer() {
  op("create answer");
  return Description{"answer", stack_->name() + "-answer-" + std::to_string(n_)};
}

Error FakePeerConnection::SetLocalDescription(const Description& d) {
  std::function<void(std::optional<Candidate>)> cb;
  Candidate c;
  {
    std::lock_guard lk(mu_);
    ops_.push_back("local " + d.Type);
    if (stack_->candidateOnLocal) {
      cb = onCandidate_;
      c = Candidate{stack_->name() + "-cand-" + std::to_string(n_) + "-" +
                        std::to_string(candidates_++),
                    "0", 0};
    }
  }
  // Both calls run on the caller's thread before this method returns, but outside mu_, so the
  // callback may use the connection again. The empty value ends gathering after a single
  // candidate.
  if (cb) {
    cb(c);
    cb(std::nullopt);
  }
  return {};
}

Error FakePeerConnection::SetRemoteDescription(const Description& d) {
  std::lock_guard lk(mu_);
  // Checked before the session, so a refused text never becomes the one later descriptions are
  // compared with.
  if (d.SDP.starts_with(kRefusedSDP)) {
    ops_.push_back("refused " + d.Type);
    return Errorf("описание не годится: %w", kErrRefusedDescription);
  }
  const std::string session = FakeICESession(d.SDP);
  // The first applied description fixes the session, and a mismatch leaves it unchanged. After
  // "b#1-offer-0", "b#1-offer-1" fails with kErrNewICESession, while a repeated "b#1-offer-0" is
  // applied again.
  if (session_ && *session_ != session) {
    ops_.push_back("new session " + d.Type);
    return Errorf("другой сеанс ICE: %w", kErrNewICESession);
  }
  session_ = session;
  ops_.push_back("remote " + d.Type + " " + d.SDP);
  if (d.Type == "offer" && stack_->offerAddsTransceiver) {
    transceivers_.push_back({"audio", Direction::kSendRecv, false});
  }
  return {};
}

Error FakePeerConnection::AddICECandidate(const Candidate& c) {
  op("candidate " + c.candidate);
  return {};
}

std::vector<Transceiver> FakePeerConnection::Transceivers() {
  std::lock_guard lk(mu_);
  return transceivers_;
}

Error FakePeerConnection::StopTransceiver(size_t index) {
  std::lock_guard lk(mu_);
  if (index >= transceivers_.size()) return Errorf("нет такого приёмопередатчика");
  // Marked rather than erased, so the indexes of the other entries do not shift.
  transceivers_[index].Stopped = true;
  ops_.push_back("stop " + std::to_string(index));
  return {};
}

void FakePeerConnection::OnTrack(std::function<void(std::shared_ptr<RemoteTrack>)> fn) {
  std::lock_guard lk(mu_);
  onTrack_ = std::move(fn);
}

void FakePeerConnection::OnICECandidate(std::function<void(std::optional<Candidate>)> fn) {
  std::lock_guard lk(mu_);
  onCandidate_ = std::move(fn);
}

void FakePeerConnection::OnConnectionStateChange(std::function<void(std::string_view)> fn) {
  std::lock_guard lk(mu_);
  onState_ = std::move(fn);
}

std::string FakePeerConnection::ConnectionState() {
  std::lock_guard lk(mu_);
  return state_;
}

void FakePeerConnection::Close() {
  // Waits before taking mu_, so ops() and closed() still answer while the close is held; until
  // then the connection counts as open.
  stack_->waitWhileHeld();
  std::lock_guard lk(mu_);
  closed_ = true;
  state_ = "closed";
  ops_.push_back("close");
}

std::vector<std::string> FakePeerConnection::ops() {
  std::lock_guard lk(mu_);
  return ops_;
}

std::shared_ptr<FakeTrack> FakePeerConnection::track() {
  std::lock_guard lk(mu_);
  return track_;
}

bool FakePeerConnection::closed() {
  std::lock_guard lk(mu_);
  return closed_;
}

std::shared_ptr<FakeRemoteTrack> FakePeerConnection::StartRemoteTrack() {
  auto t = std::make_shared<FakeRemoteTrack>();
  std::function<void(std::shared_ptr<RemoteTrack>)> cb;
  {
    std::lock_guard lk(mu_);
    cb = onTrack_;
  }
  // Handed to the stack's threads, as a real stack would call back, so the callback may not have
  // run yet when the track is returned.
  if (cb) stack_->threads().Go([cb, t] { cb(t); });
  return t;
}

void FakePeerConnection::SetState(std::string state) {
  std::function<void(std::string_view)> cb;
  {
    std::lock_guard lk(mu_);
    state_ = state;
    cb = onState_;
  }
  // Runs on the calling thread, and also when the state is the same as before; ConnectionState()
  // already gives the new state inside it.
  if (cb) cb(state);
}

Result<std::shared_ptr<PeerConnection>> FakeStack::NewPeerConnection(const Configuration& c) {
  // A failed attempt uses up one count but no number: on a fresh stack with failNewConnections at
  // 1, the first call fails and the second makes connection 0.
  if (failNewConnections > 0) {
    --failNewConnections;
    return Errorf("пара не создана");
  }
  std::lock_guard lk(mu_);
  auto pc = std::make_shared<FakePeerConnection>(this, static_cast<int>(made_.size()), c);
  made_.push_back(pc);
  return std::shared_ptr<PeerConnection>(pc);
}

std::vector<std::shared_ptr<FakePeerConnection>> FakeStack::made() {
  std::lock_guard lk(mu_);
  return made_;
}

void FakeStack::HoldCloses() {
  std::lock_guard lk(mu_);
  holdCloses_ = true;
}

void FakeStack::ReleaseCloses() {
  {
    std::lock_guard lk(mu_);
    holdCloses_ = false;
  }
  closesCv_.notify_all();
}

int FakeStack::closesWaiting() {
  std::lock_guard lk(mu_);
  return closesWaiting_;
}

void FakeStack::waitWhileHeld() {
  std::unique_lock lk(mu_);
  // Raised for every close, held or not, but under the same lock as the check, so closesWaiting()
  // does not see a close that passes straight through. After a release the count falls only as
  // each waiter wakes.
  ++closesWaiting_;
  closesCv_.wait(lk, [&] { return !holdCloses_; });
  --closesWaiting_;
}

int FakeStack::openConnections() {
  int n = 0;
  for (const auto& pc : made()) n += pc->closed() ? 0 : 1;
  return n;
}

Error FakeAudio::OpenCapture(uint32_t stream, std::string_view device) {
  std::lock_guard lk(mu_);
  // Logged before the refusal, so ops() shows failed opens too. refuseCapture is not used up here,
  // whereas refusePlayback refuses one open per count.
  ops_.push_back("capture.open " + std::to_string(stream) + " " + std::string(device));
  if (refuseCapture) return Errorf("capture.open отказано (busy): занято");
  return {};
}

Error FakeAudio::CloseCapture(uint32_t stream) {
  std::lock_guard lk(mu_);
  ops_.push_back("capture.close " + std::to_string(stream));
  return {};
}

Error FakeAudio::OpenPlayback(uint32_t stream, std::string_view device) {
  std::lock_guard lk(mu_);
  ops_.push_back("playback.open " + std::to_string(stream) + " " + std::string(device));
  if (refusePlayback > 0) {
    --refusePlayback;
    return Errorf("playback.open отказано (busy): занято");
  }
  return {};
}

Error FakeAudio::ClosePlayback(uint32_t stream) {
  std::lock_guard lk(mu_);
  ops_.push_back("playback.close " + std::to_string(stream));
  return {};
}

void FakeAudio::Play(uint32_t stream, std::string_view payload) {
  std::lock_guard lk(mu_);
  played_[stream].emplace_back(payload);
}

Error FakeAudio::Failure() const {
  std::lock_guard lk(mu_);
  return failure_;
}

void FakeAudio::Close() {
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    ops_.push_back("close");
  }
  captured_.Close();
}

// Leaves closed_ unset, so a crashed host still counts in the starter's open() until Close is
// called, and that Close is still logged. Closing captured_ is what ends the stream of captured
// sound.
void FakeAudio::Crash() {
  {
    std::lock_guard lk(mu_);
    failure_ = media::MakeUnavailable(media::kCrashed, "процесс ушёл");
  }
  captured_.Close();
}

std::vector<std::string> FakeAudio::ops() {
  std::lock_guard lk(mu_);
  return ops_;
}

std::vector<std::string> FakeAudio::played(uint32_t stream) {
  std::lock_guard lk(mu_);
  return played_[stream];
}

bool FakeAudio::closed() {
  std::lock_guard lk(mu_);
  return closed_;
}

StartMediaFunc FakeAudioStarter::func() {
  return [this]() -> Result<std::shared_ptr<AudioHost>> {
    std::unique_lock lk(mu_);
    // The wait gives up mu_, so release() and failWith() can get in; an error set while a start is
    // held therefore decides that start. A failed start adds no host, so started() counts
    // successes only. The function keeps a bare pointer to the starter, which must outlive it.
    cv_.wait(lk, [&] { return !held_; });
    if (!next_.ok()) return next_;
    auto h = std::make_shared<FakeAudio>();
    hosts_.push_back(h);
    return std::shared_ptr<AudioHost>(h);
  };
}

std::shared_ptr<FakeAudio> FakeAudioStarter::last() {
  std::lock_guard lk(mu_);
  return hosts_.empty() ? nullptr : hosts_.back();
}

int FakeAudioStarter::started() {
  std::lock_guard lk(mu_);
  return static_cast<int>(hosts_.size());
}

int FakeAudioStarter::open() {
  std::lock_guard lk(mu_);
  int n = 0;
  for (const auto& h : hosts_) n += h->closed() ? 0 : 1;
  return n;
}

void FakeAudioStarter::hold() {
  std::lock_guard lk(mu_);
  held_ = true;
}

void FakeAudioStarter::release() {
  {
    std::lock_guard lk(mu_);
    held_ = false;
  }
  cv_.notify_all();
}

void FakeAudioStarter::failWith(Error err) {
  std::lock_guard lk(mu_);
  // Not used up by a start: each later one fails the same way until another value is set.
  next_ = std::move(err);
}

}  // namespace vox::call::testing
