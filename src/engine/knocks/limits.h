// The bound of the pending knock list: one entry per sender, and senders
// cost a stranger nothing but the proof of work, so the list keeps the
// newest entries only.
#pragma once

#include <cstddef>

#include "knock/bounds.h"

namespace vox::engine {

// Requests and refusals are bounded apart: refusals never push a request
// out. A refusal is kept only when it answers a knock this node sent.
inline constexpr size_t kMaxPendingKnocks = 256;
inline constexpr size_t kMaxPendingRefusals = 32;
// Unreadable pending records kept aside for a person to look at.
inline constexpr size_t kMaxUnreadableKnockCopies = 8;
// What an entry keeps of a request's name and note: no honest sender sends
// more (profile names are at most 64 characters, notes are cut to
// knock::kMaxNoteRunes by the sender). The invite's fields are refused past
// their byte bounds where a request is parsed (knock/bounds.h).
inline constexpr size_t kMaxKnockNameRunes = 64;

}  // namespace vox::engine
