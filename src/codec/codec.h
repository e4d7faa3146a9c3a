// The codecs of the audio link, by name. The node only reads a codec's
// name, rate and frame length to pace its frames; the audio program (and
// the stand-in of testing/vox-media) also encodes and decodes with it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vox::codec {

class Codec {
 public:
  virtual ~Codec() = default;
  // Payload bytes to 16-bit samples.
  virtual std::vector<int16_t> Decode(std::string_view payload) const = 0;
  // 16-bit samples to payload bytes.
  virtual std::string Encode(std::span<const int16_t> samples) const = 0;
  // Samples in one frame.
  virtual int FrameSamples() const = 0;
  virtual std::string_view Name() const = 0;
  // Samples per second, one channel.
  virtual int SampleRate() const = 0;
};

// G.711 mu-law, 8000 Hz, 160 samples (20 ms) a frame; one byte a sample.
class PCMUCodec final : public Codec {
 public:
  std::vector<int16_t> Decode(std::string_view payload) const override;
  std::string Encode(std::span<const int16_t> samples) const override;
  int FrameSamples() const override { return 160; }
  std::string_view Name() const override { return "pcmu"; }
  int SampleRate() const override { return 8000; }
};

extern const PCMUCodec PCMU;

// One sample each way.
uint8_t EncodeMuLaw(int16_t sample);
int16_t DecodeMuLaw(uint8_t byte);

// "" and "pcmu" give PCMU; any other name "кодек %q этот процесс не умеет".
Result<const Codec*> ByName(std::string_view name);

}  // namespace vox::codec
