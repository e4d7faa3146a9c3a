// The descriptive tags of audio and video files (title, artist, album,
// track, comments, chapters and whatever else the container holds) read
// into an info document, with the cover picture the file embeds. Tag
// values stay as the file holds them, under the container's own keys, the
// first value of a key winning; ResolveMeta (meta.h) maps them to common
// fields. MP4 and QuickTime, MP3 (ID3v2 and ID3v1), FLAC and Ogg (Vorbis
// comments), WAV (RIFF INFO), AIFF, Matroska and WebM are read.
//
// Nothing is decoded beyond the tag structures and every read is bounded
// (movie box 32 MiB, ID3v2 tag 32 MiB, the head of a FLAC or Ogg file
// 4 MiB, chunks 1 MiB, EBML masters 4 MiB). A malformed file is never an
// error: what was gathered before the damage stands. Only a failed read of
// the source is ("file: чтение заголовка: %w"). Pure; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/reader_forms.h"

namespace vox::file {

// Movie box loaded for tags at most.
inline constexpr int64_t kTagMoovLimit = 33554432;
// Largest ID3v2 tag read.
inline constexpr int64_t kID3TagLimit = 33554432;
// Head of a FLAC or Ogg file searched for comments.
inline constexpr int64_t kVorbisHeadLimit = 4194304;

struct AudioTagsResult {
  std::string info;   // the info document, clamped; empty when there are no tags
  std::string cover;  // the embedded picture, or empty
  Error err;          // a failed read of the source
};

// The reader is chosen by MediaMIMEOf(mime, name); a file of another kind
// than its type claims, an unknown type, a missing source or a size of 0
// or less give empty results. A cover can come back without tags, and an
// MP3 whose ID3v2 body could not be read keeps its ID3v1 block beside the
// error.
AudioTagsResult AudioTags(ReaderAt* src, int64_t size, std::string_view name,
                          std::string_view mime);

}  // namespace vox::file
