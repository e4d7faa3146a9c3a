// The audio program as the call engine uses it for one call: capture and
// playback streams, the captured frames, playback without blocking, and why
// the link ended. FromMedia wraps the bridge to vox-media.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "media/media.h"

namespace vox::call {

class AudioHost {
 public:
  virtual ~AudioHost() = default;
  virtual Error OpenCapture(uint32_t stream, std::string_view device) = 0;
  virtual Error CloseCapture(uint32_t stream) = 0;
  virtual Error OpenPlayback(uint32_t stream, std::string_view device) = 0;
  virtual Error ClosePlayback(uint32_t stream) = 0;
  // Captured frames, oldest first; closed when the link ends.
  virtual media::Ring<media::Frame>& Captured() = 0;
  // Queues a copy for playback; never waits.
  virtual void Play(uint32_t stream, std::string_view payload) = 0;
  // Why the link ended; empty while it lives and after Close.
  virtual Error Failure() const = 0;
  virtual void Close() = 0;
};

using StartMediaFunc = std::function<Result<std::shared_ptr<AudioHost>>()>;

std::shared_ptr<AudioHost> FromMedia(std::unique_ptr<media::Host> host);
// Reaches the audio program with these options once per call.
StartMediaFunc MediaStarter(media::Options options);

}  // namespace vox::call
