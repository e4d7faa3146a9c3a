// A hot key a person gave up speaks, on the live roads, only for what was
// already on its way when this node learnt of the rotation. The time an
// event carries is its sender's claim, and a holder of the stolen key
// dates what it signs before the rotation; no envelope carries a time its
// sender cannot set, so only this node's clock says when a thing arrived.
// History answers are not judged so: they carry the person's old joins to
// newcomers, whenever those ask.
#pragma once

#include <cstdint>

#include "base/error.h"
#include "engine/pipeline/decoder.h"
#include "engine/pipeline/keysource.h"
#include "storage/store.h"

namespace vox::engine {

// How long after this node learnt of a rotation an event signed with the
// key given up may still arrive live: the width of the clock lead allowed
// to a membership event, ten minutes. An honest event made before the
// rotation reaches a node within it through the relay, or later through
// history.
inline constexpr int64_t kGivenUpLateArrival = 600'000'000;  // µs

// A permanent refusal when ev, arrived at arrivedAt (Unix µs on this
// node's clock), is signed with a key its sender gave up, or is a "J" by a
// token signed with a key its inviter gave up, and this node learnt of
// that more than kGivenUpLateArrival before arrivedAt; whatever the
// event's own time. A "K" naming the very key its rotation moved to only
// repeats that rotation and is no refusal. A "J" of a member back from its
// own leave to a seat first taken by that token before the give-up is no
// new seat and is not refused for its token (intros reads the seat; none
// refuses as for a new seat). Nothing otherwise.
Error RefuseLateGivenUpKey(KeySource& keys, const Event& ev, int64_t arrivedAt,
                           storage::IntroductionStore* intros = nullptr);

}  // namespace vox::engine
