// Room for a large buffer that is about to be written once, front to back
// (a whole file's plaintext). On a virtual machine a first touch of a 4 KiB
// page costs tens of microseconds, several times what sealing the page
// costs; the system is asked to back the buffer with 2 MiB pages instead.
// The advice is only advice: where it is refused the buffer works the same.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace vox {

inline constexpr size_t kHugePageBytes = size_t{2} << 20;

// Reserves at least n bytes in s; s keeps its contents.
inline void ReserveFresh(std::string& s, size_t n) {
  if (n <= s.capacity()) return;
  s.reserve(n);
  if (n < 2 * kHugePageBytes) return;
  // Only whole huge pages inside the buffer are advised.
  const auto begin = reinterpret_cast<uintptr_t>(s.data());
  const uintptr_t from = (begin + kHugePageBytes - 1) & ~(kHugePageBytes - 1);
  const uintptr_t to = (begin + s.capacity()) & ~(kHugePageBytes - 1);
  if (to > from) {
    (void)madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
  }
}

// Faults in the pages of [p, p + n) that lie wholly inside it, from the
// calling thread, without writing them: a thread with time to spare takes
// the first-touch cost off the thread that fills the buffer next. Only
// advice: where the system refuses it, nothing changes.
inline void PrefaultRange(const char* p, size_t n) {
#ifdef MADV_POPULATE_WRITE
  constexpr uintptr_t kPage = 4096;
  const auto begin = reinterpret_cast<uintptr_t>(p);
  const uintptr_t from = (begin + kPage - 1) & ~(kPage - 1);
  const uintptr_t to = (begin + n) & ~(kPage - 1);
  if (to > from) {
    (void)madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
  }
#else
  (void)p;
  (void)n;
#endif
}

}  // namespace vox
