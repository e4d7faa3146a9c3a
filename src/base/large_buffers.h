// The node moves files as chunk frames: every chunk passes through several
// buffers of megabytes (the chunk, its base64, the sealed metadata, the
// envelope text), each made and freed per frame on one of many threads.
// glibc's default gives such blocks back to the system as soon as a few
// are free (fresh mappings, or the top of a heap trimmed), and on a virtual
// machine the next frame's first touch of those pages costs more than
// sealing them; each give-back also stops every thread's use of the
// address space for a moment. The node keeps blocks up to
// kMmapThresholdBytes in its heaps and trims a heap only once this much
// lies free at its top.
#pragma once

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <cstddef>

namespace vox {

inline constexpr size_t kLargeBufferMmapThresholdBytes = size_t{32} << 20;
inline constexpr size_t kLargeBufferTrimThresholdBytes = size_t{64} << 20;

// Called once at the start of a program that moves files; elsewhere the
// allocator keeps its defaults.
inline void KeepLargeBuffers() {
#if defined(__GLIBC__)
  (void)mallopt(M_MMAP_THRESHOLD, static_cast<int>(kLargeBufferMmapThresholdBytes));
  (void)mallopt(M_TRIM_THRESHOLD, static_cast<int>(kLargeBufferTrimThresholdBytes));
#endif
}

}  // namespace vox
