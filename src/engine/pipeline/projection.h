// The read models the pipeline applies decoded events to, and the optional
// signals some of them raise. Projections are called on the caller's thread
// with the event's chat lock held; each must tolerate an event it has
// already applied (a failed later projection leaves the envelope to be
// handled again).
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "engine/pipeline/decoder.h"
#include "storage/store.h"
#include "storage/text_sealer.h"

namespace vox::engine {

class Projection {
 public:
  virtual ~Projection() = default;
  virtual Error Apply(const Event& ev) = 0;
  // Read once, at registration.
  virtual std::vector<std::string> Types() = 0;
};

// A projection that can also write through a store bound to one open
// storage transaction.
class BatchProjection : public Projection {
 public:
  virtual Error ApplyWith(storage::Store& tx, const Event& ev) = 0;
  // What ApplyWith would make of the event alone, without any store, made
  // ahead on the thread that opened it so that the writing thread only
  // writes; sealer seals as the log written to seals (null: it does not).
  // Called with no lock held, possibly on several events at once.
  virtual void Prepare(Event& /*ev*/, const storage::TextSealer* /*sealer*/) {}
};

// True once after the projection changed something that may let waiting
// envelopes of the chat apply; taking clears it.
class CascadeSignaler {
 public:
  virtual ~CascadeSignaler() = default;
  virtual bool TakeCascade(const std::string& chat) = 0;
};

// Collects the proofs a join or chat-metadata event carries, before it is
// applied; true when new proofs were learnt.
class ProofHarvester {
 public:
  virtual ~ProofHarvester() = default;
  virtual Result<bool> HarvestProofs(const Event& ev) = 0;
};

// True once after a member's rights in the chat grew; taking clears it.
// RightGrowthReplayed follows, under the chat's lock, once the chat's
// refusals by right were reset: a signaler that keeps the growth past a
// stop lets it go then, not at the take, which a stop may cut off from the
// reset. Default: nothing kept.
class RightGrowthSignaler {
 public:
  virtual ~RightGrowthSignaler() = default;
  virtual bool TakeRightGrowth(const std::string& chat) = 0;
  virtual Error RightGrowthReplayed(const std::string& /*chat*/) { return {}; }
};

}  // namespace vox::engine
