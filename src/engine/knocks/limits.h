// The bound of the pending knock list: one entry per sender, and senders
// cost a stranger nothing but the proof of work, so the list keeps the
// newest entries only.
#pragma once

#include <cstddef>

namespace vox::engine {

inline constexpr size_t kMaxPendingKnocks = 256;
// What an entry keeps of a request's name and note: no honest sender sends
// more (profile names are at most 64 characters, notes are cut to 280 by
// the sender).
inline constexpr size_t kMaxKnockNameRunes = 64;

}  // namespace vox::engine
