// The engine's records (engine.h), shared by its source files only. Every
// field is guarded by Engine::mu_ unless its comment says otherwise.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "call/engine.h"

namespace vox::call {

// ---- Who keeps a held call, and what ends it ----
//
// Every road that takes a peer out of the held call or ends the call reads
// these three tables: a leave frame of the peer's spot, and the sweep
// (deadlines, silence, members gone). A peer's connection may report
// "connected" long after the far node died (the stack checks no consent),
// so a peer is kept by what it is heard to say, not by that state. It is
// heard on every channel it speaks on: its presence through the chat, its
// sound, and its media path's control reports, which go on while it is
// muted or listen-only; a slow chat alone never drops a peer that is
// heard directly.
//
// A peer at the sweep (first row wins):
//   | the peer                                             | fate            |
//   | its person is no longer a member of the chat         | departed        |
//   | never connected, placed over kConnectDeadlineMS ago  | late            |
//   | connected, neither presence, sound nor its media     | silent: goes as |
//   |   path's reports for over kSilentPeerMS              |   if it left    |
//   | otherwise                                            | kept            |
// A missing sound alone never drops a peer: a listen-only node sends
// none, a muted one a frame of silence a second.
//
// A pair dropped on one side only would stay dead: the other side still
// holds its end as up and answers nothing anew. So every drop of a late or
// silent peer is told to it (a leave addressed to its spot), and so is a
// pair waiting for an offer for kOfferWaitMS; the addressee builds its end
// anew at once, and the side that offers offers again. An offer that opens
// a new ICE session (the far node restarted, or built its end anew) on a
// pair that took one replaces that pair instead of being applied to it.
//
// Company: a peer whose connection came up, or the caller's own spot. Any
// member can name a spot that never connects; its going ends nothing but
// itself.
//
// The held call when a peer goes (first row wins):
//   | it was company and no peer is left                   | leaves at once  |
//   | no peer that connected is left                       | waits           |
//   | otherwise                                            | goes on         |
//
// The held call at the sweep (first row wins):
//   | a peer that connected is there                       | goes on         |
//   | placed, ringing (kRingingMS from its start)          | goes on         |
//   | placed, past ringing, no peer                        | leaves          |
//   | no peer left, and one had connected                  | leaves          |
//   | waiting over kConnectDeadlineMS                      | leaves          |
//   | placed, past ringing, only peers never connected     | waits           |
//   | otherwise                                            | goes on         |
// "Waits" starts the wait once (a later wait keeps the first start); a
// peer coming up ends it. An answered call waits from the moment it is
// held, and once more from when its caller's spot first appears: the
// caller has kConnectDeadlineMS from there to come up, like any spot.

enum class peerFate { kept, departed, late, silent };

struct peerFacts {
  bool member = true;      // its person is still in the chat
  bool connected = false;  // its connection came up once
  int64_t since = 0;       // when it took its place (ms)
  int64_t lastHeard = 0;   // its last presence or sound (ms)
};

inline peerFate judgePeer(const peerFacts& p, int64_t now) {
  if (!p.member) return peerFate::departed;
  if (!p.connected) return now - p.since > kConnectDeadlineMS ? peerFate::late : peerFate::kept;
  return now - p.lastHeard > kSilentPeerMS ? peerFate::silent : peerFate::kept;
}

enum class callFate { goesOn, waits, leaves };

inline callFate judgeGone(bool wasCompany, size_t peersLeft, bool anyConnected) {
  if (wasCompany && peersLeft == 0) return callFate::leaves;
  if (!anyConnected) return callFate::waits;
  return callFate::goesOn;
}

struct callFacts {
  bool initiator = false;
  int64_t startedAt = 0;     // placed: when it was dialled (ms)
  int64_t waitingSince = 0;  // 0 while not waiting
  size_t peers = 0;
  bool anyConnected = false;   // among the peers there now
  bool connectedOnce = false;  // any peer, ever
};

inline callFate judgeCall(const callFacts& c, int64_t now) {
  if (c.anyConnected) return callFate::goesOn;
  const bool ringing = c.initiator && now - c.startedAt <= kRingingMS;
  if (ringing) return callFate::goesOn;
  if (c.initiator && c.peers == 0) return callFate::leaves;
  if (c.peers == 0 && c.connectedOnce) return callFate::leaves;
  if (c.waitingSince != 0 && now - c.waitingSince > kConnectDeadlineMS) return callFate::leaves;
  if (c.initiator && c.waitingSince == 0) return callFate::waits;
  return callFate::goesOn;
}

struct Engine::peer {
  std::string spot, did, device;
  std::shared_ptr<PeerConnection> pc;
  std::shared_ptr<LocalTrack> track;
  uint32_t playStream = 0;
  bool playing = false;  // its playback stream was opened
  bool polite = false;
  int64_t since = 0;       // when the spot took its place (ms)
  bool connected = false;  // its connection has been up once
  int64_t lastPresence = 0;          // its last presence frame (ms)
  std::atomic<int64_t> lastSound{0};  // its last sound packet (ms); any thread
  int64_t lastMedia = 0;              // when its media path last moved (ms)
  uint64_t mediaCount = 0;            // the stack's count seen then
  bool described = false;  // a remote description was set on pc
  bool asked = false;      // it was told once that an offer is awaited
  // Call lane only.
  bool remote = false;
  std::vector<Candidate> pending;
  size_t candidates = 0;      // taken from it, pending or applied
  int64_t lastOffer = 0;      // when its last offer was answered (ms)
  bool offersNoted = false;   // a repeated offer was logged
  std::atomic<uint64_t> heard{0};
  bool muted = false;
  bool listenOnly = false;
};

struct Engine::activeCall {
  std::string chatID, cid;
  int64_t startedAt = 0;
  int64_t answeredAt = 0;  // when the person answered it; 0 when placed
  bool initiator = false;
  std::string caller;  // who placed it: the node itself when initiator
  bool hadCompany = false;  // company (above) appeared once: the view is "active"
  bool connectedOnce = false;  // a peer's connection came up at least once
  bool callerAppeared = false;  // answered: a spot of the caller took its place
  std::map<std::string, std::shared_ptr<peer>> peers;
  // Peers taken out of `peers` whose pair and playback stream are still
  // being closed by whoever took them; the audio program is told goodbye
  // only once none is left, or a stream would outlive its close.
  int closing = 0;
  // Set before the call is shared and never changed after.
  std::shared_ptr<AudioHost> host;
  uint32_t captureStream = 1;
  uint32_t nextStream = 2;
  std::vector<std::string> everyone;  // in order of arrival, each once
  bool muted = false;
  bool receiveOnly = false;  // as asked by JoinOptions; fixed
  bool peersFull = false;    // kMaxPeers was reached once (logged once)
  std::vector<std::string> crowded;  // DIDs that reached kMaxSpotsPerDID (logged once)
  bool refusedNoted = false;         // a refused description was logged
  bool blankNoted = false;           // a blank description was logged
  int64_t lastQueryAnswer = 0;       // when a query was last answered (ms)
  // When the call began to wait for a peer to come up (ms); 0 while one
  // that connected is there. See the tables above.
  int64_t waitingSince = 0;

  bool isCompany(const peer& p) const { return p.connected || p.did == caller; }

  bool anyConnected() const {
    for (const auto& [spot, p] : peers) {
      if (p->connected) return true;
    }
    return false;
  }

  callFacts facts() const {
    return {initiator, startedAt, waitingSince, peers.size(), anyConnected(), connectedOnce};
  }

  void wait(int64_t now) {
    if (waitingSince == 0) waitingSince = now;
  }

  void addEveryone(const std::string& did) {
    for (const auto& d : everyone) {
      if (d == did) return;
    }
    everyone.push_back(did);
  }
};

struct Engine::dialingCall {
  std::string chatID, cid;
  int64_t since = 0;
  bool listenOnly = false;
  bool cancelled = false;
};

struct Engine::answeringCall {
  std::string chatID, cid, from;
  int64_t startedAt = 0;
  int64_t since = 0;
  std::string waitingFor;
  bool listenOnly = false;
};

struct Engine::observedCall {
  std::string chatID, cid, from;
  int64_t startedAt = 0;
  int64_t lastSeen = 0;
  // DIDs heard in it (its offer or presence), at most kMaxPeers: only they
  // may end it for this node.
  std::vector<std::string> seen;
  // When the caller (`from`) was last heard in it, and whether `from` came
  // from its offer: while the caller is heard only it ends the ringing or
  // puts another call in its place.
  int64_t callerHeard = 0;
  bool fromOffer = false;
  bool ongoing = false;
  bool own = false;
  bool live = false;
};

}  // namespace vox::call
