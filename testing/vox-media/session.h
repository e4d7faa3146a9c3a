// One session of the stand-in audio program over one link.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

namespace vox::standin_media {

// What the environment asks of every session (see knobs.h).
struct Knobs {
  bool silent = false;
  int64_t version = 1;
  int64_t exitAfterMs = -1;
  bool exitOnCapture = false;
  std::string refuseOp, refuseCode, refuseReason;
  int64_t replyDelayMs = 0;
  bool oversize = false;
  bool stubborn = false;
  std::string transcript;

  static Knobs FromEnvironment();
};

// Serves the link on in/out until "bye", the end of input, or stopFd
// becoming readable (a signal). The descriptors stay the caller's.
void RunSession(int in, int out, int stopFd, const Knobs& knobs);

}  // namespace vox::standin_media
