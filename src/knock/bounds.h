// What a stranger's knock can make a node keep or work on. A direct
// request, a refusal or a key give past one of these byte bounds is refused
// whole; honest senders
// stay far below them (a chat id under 50 bytes, a key export or an invite
// token a few hundred). The requester's name and note are cut to runes
// instead, as the sending side cuts them (kMaxNoteRunes, contents.h); the
// pending list's own bounds are the engine's (engine/knocks/limits.h).
#pragma once

#include <cstddef>

namespace vox::knock {

inline constexpr size_t kMaxInviteChatIDBytes = 256;
inline constexpr size_t kMaxInviteChatNameBytes = 1024;
inline constexpr size_t kMaxInviteKeyBytes = 2048;
inline constexpr size_t kMaxInviteTokenBytes = 2048;
inline constexpr size_t kMaxReplyToBytes = 256;
inline constexpr size_t kMaxRefusalReasonBytes = 64;
// A key give ("chatkey.give"): its chat id and each exported epoch, an
// honest one about 150 bytes.
inline constexpr size_t kMaxGiveChatIDBytes = kMaxInviteChatIDBytes;
inline constexpr size_t kMaxGiveEpochBytes = kMaxInviteKeyBytes;
// The outer frame id: no signature covers it, yet the pending list keeps it
// and the knocks view shows it. Ours are "knock-" and 16 hex digits (22
// bytes), a chat envelope's id 32 hex digits; a frame past this is refused
// where it is parsed.
inline constexpr size_t kMaxFrameIDBytes = 64;

}  // namespace vox::knock
