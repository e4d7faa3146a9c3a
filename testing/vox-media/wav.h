// Mono 8 kHz WAV files for the stand-in's "wav:PATH" devices.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "base/error.h"

namespace vox::standin_media {

// The samples of a mono 8000 Hz WAV holding 16-bit PCM or mu-law.
Result<std::vector<int16_t>> ReadWav(const std::string& path);

// Writes a mono 8000 Hz 16-bit PCM WAV; the header's sizes are set when it
// is closed (or destroyed).
class WavWriter {
 public:
  WavWriter() = default;
  WavWriter(const WavWriter&) = delete;
  WavWriter& operator=(const WavWriter&) = delete;
  ~WavWriter() { Close(); }

  Error Open(const std::string& path);
  void Append(const std::vector<int16_t>& samples);
  void Close();

 private:
  FILE* f_ = nullptr;
  uint32_t bytes_ = 0;
};

}  // namespace vox::standin_media
