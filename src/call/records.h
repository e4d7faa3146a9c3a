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

struct Engine::peer {
  std::string spot, did, device;
  std::shared_ptr<PeerConnection> pc;
  std::shared_ptr<LocalTrack> track;
  uint32_t playStream = 0;
  bool playing = false;  // its playback stream was opened
  bool polite = false;
  int64_t since = 0;       // when the spot took its place (ms)
  bool connected = false;  // its connection has been up once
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
  bool initiator = false;
  std::string caller;  // who placed it: the node itself when initiator
  bool hadCompany = false;
  bool connectedOnce = false;  // a peer's connection came up at least once
  std::map<std::string, std::shared_ptr<peer>> peers;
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
  int64_t lastQueryAnswer = 0;       // when a query was last answered (ms)
  // When a peer went and left only spots that never connected, or a placed
  // call reached kRingingMS with only such spots (ms); 0 while one that
  // connected remains. Such spots keep the call only kConnectDeadlineMS
  // past it, since a member can name new ones forever.
  int64_t forsakenAt = 0;

  // Whether a peer's leave may end the call at once: its connection came
  // up, or it is the caller's own. Any member can name a spot that never
  // connects; its going ends nothing but itself.
  bool isCompany(const peer& p) const { return p.connected || p.did == caller; }

  bool anyConnected() const {
    for (const auto& [spot, p] : peers) {
      if (p->connected) return true;
    }
    return false;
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
  bool ongoing = false;
  bool own = false;
  bool live = false;
};

}  // namespace vox::call
