// The pure choices of the play queue: which track comes after the current
// one, and which coming tracks to fetch ahead. The node keeps the queue's
// source, mode and current track; these functions hold no state of their
// own beyond the process-wide random source that "shuffle" draws from.
//
// Any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vox::playqueue {

// A track's availability.
using State = std::string;
inline constexpr std::string_view kHere = "here";                // complete on this node
inline constexpr std::string_view kComing = "coming";            // can still arrive
inline constexpr std::string_view kUnreachable = "unreachable";  // cannot arrive now

// What follows the current track. Any other text, the empty one included,
// steps down in Next and fetches nothing ahead in Preload.
using Mode = std::string;
inline constexpr std::string_view kDown = "down";        // the next track below
inline constexpr std::string_view kUp = "up";            // the next track above
inline constexpr std::string_view kOne = "one";          // the same track again
inline constexpr std::string_view kShuffle = "shuffle";  // a random other track
inline constexpr std::string_view kStop = "stop";        // nothing after the current

struct Track {
  std::string ID;  // the entry's key; a list may hold one key twice
  std::string State;  // a State
};

struct Pick {
  std::string ID;
  bool Wait = false;  // the track is not here yet: the player waits for it
  bool operator==(const Pick&) const = default;
};

// The track after current (found at its first occurrence) under mode. None
// when current is not in the list or the mode is "stop". "one" repeats the
// current track whatever its state; "shuffle" draws uniformly among the
// playable tracks with another key; the others step by one towards their
// end to the first playable track and never wrap. Playable: "here", or
// "coming" unless hereOnly.
std::optional<Pick> Next(const std::vector<Track>& tracks, std::string_view current,
                         std::string_view mode, bool hereOnly);

// For "down" and "up" only: the keys of the next two "coming" tracks from
// current in the mode's direction, skipping all others.
std::vector<std::string> Preload(const std::vector<Track>& tracks, std::string_view current,
                                 std::string_view mode);

// ---- The process-wide random source ----

// A uniform index in [0, n) for n > 0. Called from any thread.
using RandomSource = std::function<size_t(size_t n)>;

// Replaces the process-wide source and answers the previous one; empty
// restores the default (seeded from the system's entropy).
RandomSource SetRandomSource(RandomSource source);
// A source drawing from its own generator with this seed, for tests that
// want the same draws on every run.
RandomSource SeededSource(uint64_t seed);
// A uniform index in [0, n) from the process-wide source; 0 when n is 0.
size_t RandomIndex(size_t n);
// Shuffles the keys uniformly with the process-wide source.
void Shuffle(std::vector<std::string>* keys);

}  // namespace vox::playqueue
