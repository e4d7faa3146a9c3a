// The call engine: the node's voice-call state machine. It holds at most
// one call of its own (being dialled, being answered, or held), notes the
// calls others run in the node's chats, announces its own part with call
// frames, keeps the held call's peer connections and its audio host, and
// builds each chat's call view. Everything it needs comes through Deps;
// everything it reports leaves through the change callback and View.
//
// Concurrency: one lock, mu_, over the whole state and the records it
// points to. It is never held while publishing, talking to the audio host
// or calling the WebRTC stack, and the change callback always runs outside
// it. Frames arrive through Handle on the engine core's call lane, one at a
// time; commands come from any thread; the stack calls back on its own
// threads. A peer's `remote` and `pending` are touched only on the call
// lane.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "call/audio.h"
#include "call/clock.h"
#include "call/frames.h"
#include "call/stack.h"

namespace vox::call {

// Rules of the calls of others and of the own placed call.
inline constexpr int64_t kRingingMS = 45'000;     // ringing turns joinable; a lonely call ends
inline constexpr int64_t kSilentOngoingMS = 15'000;  // a joinable call unheard this long goes
// A connected peer of the held call neither presence (every 5 s) nor sound
// has been heard from this long is gone, as if it had left: the same bound.
inline constexpr int64_t kSilentPeerMS = kSilentOngoingMS;
// How long leaving a call waits for peers another thread is closing before
// the audio program is let go all the same.
inline constexpr int64_t kPeerCloseWaitMS = 5'000;

// Bounds a chat member could otherwise push: spots of one held call (every
// device id a member names would become a connection and a playback
// stream), spots of one person (a person has few devices, so one member
// cannot take every place), how long a spot may hold its place without
// its connection ever coming up (and how long such spots keep a call
// whose other peers went, or a placed call past kRingingMS), candidates taken from one peer (before
// and after its description), how far ahead of this clock or how far
// behind it a call's start may lie (anything else is taken as now, or the
// call would ring until replaced), and how often a query or a repeated
// offer is answered into the chat.
inline constexpr size_t kMaxPeers = 16;
inline constexpr size_t kMaxSpotsPerDID = 4;
inline constexpr int64_t kConnectDeadlineMS = 30'000;
inline constexpr size_t kMaxPeerCandidates = 64;
inline constexpr int64_t kStartSkewMS = 60'000;
inline constexpr int64_t kMaxCallAgeMS = 24 * 3600 * 1000;
inline constexpr int64_t kQueryAnswerMS = 1'000;
inline constexpr int64_t kRenegotiateMS = 5'000;
// A pair that waits for the far side's offer this long tells the far side
// (a leave addressed to it), which then builds its end anew and offers:
// its end may be one the far side holds from before a restart or a drop.
inline constexpr int64_t kOfferWaitMS = 10'000;
// Captured frames (20 ms each) between two frames of silence a muted node
// sends: one a second.
inline constexpr int kMutedKeepaliveFrames = 50;

// Every member but Publish, StartMedia, SelfDID and DeviceID may be absent.
struct Deps {
  std::function<std::string()> SelfDID;
  std::function<std::string()> DeviceID;
  // The chat's members other than the node itself and former members.
  std::function<std::vector<std::string>(const std::string&)> ChatPeers;
  // Publishes one call frame into the chat.
  std::function<Error(const std::string& chat, std::string_view type, const json::Value& fields)>
      Publish;
  StartMediaFunc StartMedia;
  std::function<bool(const std::string&)> ICENetworks;
  bool ICELoopback = false;
  // "null" when absent.
  std::function<std::string()> CaptureDevice;
  std::function<std::string(const std::string& spot)> PlaybackDevice;
  std::function<std::vector<ICEServer>(const std::string& chat)> ICEServers;
  std::function<bool()> ReceiveOnly;
  // The WebRTC stack; without it no peer can be built.
  std::shared_ptr<Stack> WebRTC;
  // Now and both tickers; the wall clock when absent.
  std::shared_ptr<call::Clock> Clock;
};

struct JoinOptions {
  bool ReceiveOnly = false;
};

struct Participant {
  std::string Spot;
  std::string ID;
  std::string State;
  bool Self = false;
  bool Muted = false;
  bool ListenOnly = false;
  bool operator==(const Participant&) const = default;
};

struct Answering {
  int64_t Since = 0;
  std::string WaitingFor;  // "mic", then "mesh"
  bool operator==(const Answering&) const = default;
};

// {"spot", "id", "state", "self", "muted", "listenOnly"}; the last three
// only when true.
json::Value ToJSON(const Participant& p);
// {"since", "waitingFor"}.
json::Value ToJSON(const Answering& a);

struct CallView {
  std::string ChatID;
  std::string Phase;  // idle, ringing_out, answering, active, elsewhere, ringing_in
  std::string CallID;
  int64_t Start = 0;  // Unix ms
  bool Joinable = false;
  bool Live = false;
  std::string Caller;
  std::vector<Participant> Participants;
  bool Muted = false;
  std::optional<Answering> AnsweringProgress;
  bool ListenOnly = false;
  std::string Unavailable;
};

class Engine {
 public:
  using Changed = std::function<void()>;
  static std::unique_ptr<Engine> New(Changed changed, Deps deps);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  Result<std::string> StartAs(const std::string& chat, JoinOptions opts);
  Error AcceptAs(const std::string& chat, JoinOptions opts);
  Error Decline(const std::string& chat);
  Error Leave(const std::string& chat);
  Error SetMuted(const std::string& chat, bool on);
  CallView View(const std::string& chat);
  std::string LiveChat();
  // One received call frame of a chat (the engine core's call sink).
  void Handle(const std::string& chat, const json::Value& fields);
  // Stops the loops, leaves the held call (its announcement still goes
  // out), and waits for every task; nothing is published after it.
  void Close();

 private:
  struct peer;
  struct activeCall;
  struct dialingCall;
  struct answeringCall;
  struct observedCall;

  Engine(Changed changed, Deps deps);

  int64_t nowMS();
  std::string selfSpot();
  bool receiveOnlyNode();
  void notifyChanged();
  bool noteOnce(bool& mark);

  // Placing and answering (engine.cpp).
  void placeTask(std::shared_ptr<dialingCall> rec);
  void answerTask(std::shared_ptr<answeringCall> rec);
  Result<std::shared_ptr<AudioHost>> openMedia();
  Error openCapture(const activeCall& call);
  void startPump(std::shared_ptr<activeCall> call);
  void publishPresence(const activeCall& call);
  void publishLogged(const std::string& chat, std::string_view type, const json::Value& f,
                     const char* failMsg, bool debug = false);
  void publishDeclineAsync(const std::string& chat, const std::string& cid);
  void leaveActive(const std::string& chat, const std::shared_ptr<activeCall>& expect);
  void startAnnounce(const std::string& chat, const std::string& cid, int64_t startMS,
                     int64_t durS, std::vector<std::string> everyone);
  void heartbeat();
  void sweep();

  // Frames of others (observed.cpp).
  void noteObserved(const std::string& chat, const std::string& cid, const std::string& from,
                    bool own, bool live, bool offer, int64_t start, int64_t now);
  void onPresence(const std::string& chat, const frameHead& h, const json::Value& f);
  void onGone(const std::string& chat, const frameHead& h);
  // A leave addressed to a spot: the sender dropped its pair with this
  // node, which builds its end anew.
  void onPairDropped(const std::string& chat, const frameHead& h, const json::Value& f);

  // The peer mesh (mesh.cpp).
  std::shared_ptr<peer> ensurePeer(const std::shared_ptr<activeCall>& call,
                                   const std::string& spot);
  Error buildPeer(const std::shared_ptr<activeCall>& call, const std::shared_ptr<peer>& p);
  void onSignal(const std::string& chat, const frameHead& h, const json::Value& f);
  void applySignal(const std::shared_ptr<activeCall>& call, const std::shared_ptr<peer>& p,
                   const Signal& s);
  void flushPending(const std::shared_ptr<peer>& p);
  void silenceOutgoing(const std::shared_ptr<peer>& p);
  void sendSignal(const activeCall& call, const peer& p, const Signal& s);
  void pumpCapture(std::shared_ptr<activeCall> call);
  void pumpPlayback(std::shared_ptr<AudioHost> host, std::shared_ptr<peer> p,
                    std::shared_ptr<RemoteTrack> track);
  // Takes the peer at `it` out of the call for the caller to close; mu_ held.
  void takePeerLocked(activeCall& call, std::map<std::string, std::shared_ptr<peer>>::iterator it);
  // Closes a peer taken out of the call; `playingOnly` skips the playback
  // close for a peer whose stream never opened.
  void closePeer(activeCall& call, const std::shared_ptr<peer>& p, bool playingOnly = false);
  // Takes the peer out of the call when it is still there, then closes it.
  void dropPeer(const std::shared_ptr<activeCall>& call, const std::shared_ptr<peer>& p);
  // Closes the peer's pair and builds its spot a new one (which offers when
  // this side offers); none when the peer was no longer there or the new
  // one could not be built.
  std::shared_ptr<peer> replacePeer(const std::shared_ptr<activeCall>& call,
                                    const std::shared_ptr<peer>& p);
  // Tells a spot that this node dropped its pair with it (or awaits its
  // offer on a new one).
  void tellDropped(const activeCall& call, const peer& p);
  // Peers the table of records.h drops leave the held call; the call
  // itself is left when that table says so.
  void sweepPeers();
  void teardown(const std::shared_ptr<activeCall>& call);

  const Deps deps_;
  const Changed changed_;

  std::mutex mu_;
  std::map<std::string, observedCall> observed_;
  std::shared_ptr<answeringCall> answering_;
  std::shared_ptr<dialingCall> dialing_;
  std::shared_ptr<activeCall> active_;
  std::map<std::string, std::string> declined_;
  std::map<std::string, std::string> left_;
  std::string unavailable_;
  bool closed_ = false;  // Close began: no own call starts or goes active
  int handling_ = 0;     // Handle calls under way; Close waits for them
  std::condition_variable handled_;
  std::condition_variable peersClosed_;  // an activeCall's `closing` fell
  bool draining_ = false;

  Context stop_;
  CancelFunc stopCancel_;
  std::once_flag stopOnce_;
  std::unique_ptr<Ticker> heartbeatTicker_, sweepTicker_;

  // Start, answer and decline tasks and capture pumps; joined by Close.
  TaskGroup tasks_;
  // Leave announcements; waited for by Close.
  TaskGroup announce_;
};

}  // namespace vox::call
