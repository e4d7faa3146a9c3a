// Envelopes a keeper forwarded. The phone takes each one out of its "FW"
// frame on the ephemeral lane and hands it to Node::Receive on that same
// thread; a forwardedIntake marks that one call. Receive takes the mark at
// its start, so calls it makes in turn (quarantine replays) are ordinary
// ones: the marked envelope reaches the pipeline only (a knock, sync,
// file, presence or forward frame inside a forward is refused with
// kEndForwardRefused) and is never forwarded again, so two nodes of one
// account cannot hand one envelope back and forth.
#pragma once

#include "engine/core/receive.h"

namespace vox::engine {

inline const ReceiveEnd kEndForwardRefused = "forward-refused";

class forwardedIntake {
 public:
  forwardedIntake();
  ~forwardedIntake();
  forwardedIntake(const forwardedIntake&) = delete;
  forwardedIntake& operator=(const forwardedIntake&) = delete;

  // Whether the calling thread holds a mark not taken yet; takes it.
  static bool take();
};

}  // namespace vox::engine
