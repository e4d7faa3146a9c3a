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
  // Call lane only.
  bool remote = false;
  std::vector<Candidate> pending;
  std::atomic<uint64_t> heard{0};
  bool muted = false;
  bool listenOnly = false;
};

struct Engine::activeCall {
  std::string chatID, cid;
  int64_t startedAt = 0;
  bool initiator = false;
  bool hadCompany = false;
  std::map<std::string, std::shared_ptr<peer>> peers;
  // Set before the call is shared and never changed after.
  std::shared_ptr<AudioHost> host;
  uint32_t captureStream = 1;
  uint32_t nextStream = 2;
  std::vector<std::string> everyone;  // in order of arrival, each once
  bool muted = false;
  bool receiveOnly = false;  // as asked by JoinOptions; fixed
  bool peersFull = false;    // kMaxPeers was reached once (logged once)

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
