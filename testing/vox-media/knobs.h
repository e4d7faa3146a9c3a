// The environment variables that steer the stand-in audio program. The node
// spawns it with no arguments and its own environment, so tests set these
// in their own environment (or in that of a listening stand-in).
#pragma once

namespace vox::standin_media {

// Any non-empty value: never greet.
inline constexpr const char* kSilentEnv = "VOX_MEDIA_SILENT";
// Greet with this link version instead of 1.
inline constexpr const char* kVersionEnv = "VOX_MEDIA_VERSION";
// Exit (status 3) this many milliseconds after the greeting.
inline constexpr const char* kExitAfterMsEnv = "VOX_MEDIA_EXIT_AFTER_MS";
// Any non-empty value: exit (status 3) right after "capture.open", unanswered.
inline constexpr const char* kExitOnCaptureEnv = "VOX_MEDIA_EXIT_ON_CAPTURE";
// "OP:CODE:REASON": answer the op with "err", that code and reason.
inline constexpr const char* kRefuseEnv = "VOX_MEDIA_REFUSE";
// Delay every reply by this many milliseconds.
inline constexpr const char* kReplyDelayMsEnv = "VOX_MEDIA_REPLY_DELAY_MS";
// Any non-empty value: after the greeting, send a frame header whose length
// is one byte above the link's limit.
inline constexpr const char* kOversizeEnv = "VOX_MEDIA_OVERSIZE";
// Any non-empty value: ignore "bye" and the end of input; only a kill ends it.
inline constexpr const char* kStubbornEnv = "VOX_MEDIA_STUBBORN";
// A file to append to, one JSON object a line: {"pid":N} when a session
// starts, every control message received, {"end":"input"} at the end of
// input, and once a second {"frames":{"STREAM":N,...}} with the audio frames
// received on each open playback stream during that second.
inline constexpr const char* kTranscriptEnv = "VOX_MEDIA_TRANSCRIPT";

}  // namespace vox::standin_media
