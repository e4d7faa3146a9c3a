// Lock ownership written where clang can check it (-Wthread-safety, the
// build option VOX_THREAD_SAFETY). Under other compilers the macros expand
// to nothing.
//
// std::mutex of libstdc++ carries no annotations, so a lock that is to be
// checked is a vox::Mutex, held with vox::MutexLock:
//
//   vox::Mutex mu_;
//   int count_ VOX_GUARDED_BY(mu_);
//   void Bump() { vox::MutexLock lock(mu_); ++count_; }
//   void BumpLocked() VOX_REQUIRES(mu_);
#pragma once

#include <mutex>

#if defined(__clang__)
#define VOX_THREAD_ANNOTATION_(x) __attribute__((x))
#else
#define VOX_THREAD_ANNOTATION_(x)
#endif

#define VOX_CAPABILITY(x) VOX_THREAD_ANNOTATION_(capability(x))
#define VOX_SCOPED_CAPABILITY VOX_THREAD_ANNOTATION_(scoped_lockable)
#define VOX_GUARDED_BY(x) VOX_THREAD_ANNOTATION_(guarded_by(x))
#define VOX_PT_GUARDED_BY(x) VOX_THREAD_ANNOTATION_(pt_guarded_by(x))
#define VOX_REQUIRES(...) VOX_THREAD_ANNOTATION_(requires_capability(__VA_ARGS__))
#define VOX_EXCLUDES(...) VOX_THREAD_ANNOTATION_(locks_excluded(__VA_ARGS__))
#define VOX_ACQUIRE(...) VOX_THREAD_ANNOTATION_(acquire_capability(__VA_ARGS__))
#define VOX_RELEASE(...) VOX_THREAD_ANNOTATION_(release_capability(__VA_ARGS__))
#define VOX_TRY_ACQUIRE(...) VOX_THREAD_ANNOTATION_(try_acquire_capability(__VA_ARGS__))
#define VOX_RETURN_CAPABILITY(x) VOX_THREAD_ANNOTATION_(lock_returned(x))
#define VOX_NO_THREAD_SAFETY_ANALYSIS VOX_THREAD_ANNOTATION_(no_thread_safety_analysis)

namespace vox {

// A std::mutex that clang's analysis knows as a lock.
class VOX_CAPABILITY("mutex") Mutex {
 public:
  void lock() VOX_ACQUIRE() { mu_.lock(); }
  void unlock() VOX_RELEASE() { mu_.unlock(); }
  bool try_lock() VOX_TRY_ACQUIRE(true) { return mu_.try_lock(); }

 private:
  std::mutex mu_;
};

// Holds a Mutex for its scope.
class VOX_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) VOX_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() VOX_RELEASE() { mu_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

}  // namespace vox
