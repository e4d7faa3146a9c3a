// A fixed set of threads for the facade's work: the frames of every
// connection are read on one pool, the commands and watches on another, so
// that no connection, frame or command costs a thread of its own.
//
// Threads start when work arrives and end after lingering idle a while, up
// to `workers` at once. A job past its time limit may be let go of
// (`overran`): its thread no longer counts against `workers`, so the queue
// moves on beside it, but at most `spares` threads are let go of at once and
// the pool never holds more than workers + spares threads. A job cannot be
// stopped from outside; what a time limit frees is the pool's room.
//
// Any thread may post. Close refuses new jobs and runs the queued ones;
// Wait joins every thread. The pool's lock is a leaf: jobs run without it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace vox::rerave {

class workPool {
 public:
  struct limits {
    size_t workers = 1;
    size_t spares = 0;
    // Jobs waiting for a thread; one more is refused.
    size_t queued = 1;
    // How long an idle thread waits for work before it ends.
    std::chrono::milliseconds linger{10000};
  };
  // The job being run, as the pool sees it; given to overran.
  struct job;

  explicit workPool(limits l);
  ~workPool();
  workPool(const workPool&) = delete;
  workPool& operator=(const workPool&) = delete;

  // Queues fn; false (and fn is dropped) once closing or when the queue is
  // full.
  bool post(std::function<void()> fn);
  // The job the calling thread runs, if it is one of the pool's threads.
  static std::shared_ptr<job> current();
  // The job is past its time limit: its thread stops counting against the
  // workers while a spare is free. Later calls, and calls for a job that
  // ended, do nothing.
  void overran(const std::shared_ptr<job>& j);

  // Refuses new jobs; the queued ones still run.
  void Close();
  // Joins every thread; call after Close, never from a job.
  void Wait();

  // For tests and bounds: threads alive, queued jobs.
  size_t threads() const;
  size_t queued() const;

 private:
  void startLocked();
  void loop(uint64_t id);

  const limits lim_;
  mutable std::mutex mu_;
  std::condition_variable cv_;    // work arrived, or closing
  std::condition_variable gone_;  // a thread ended
  std::deque<std::function<void()>> queue_;
  size_t counted_ = 0;  // threads counted against the workers
  size_t spent_ = 0;    // threads let go of, still running their job
  size_t idle_ = 0;     // counted threads waiting for work
  bool closing_ = false;
  uint64_t nextID_ = 0;
  std::map<uint64_t, std::thread> threads_;
  std::vector<std::thread> ended_;  // threads that ended, joined later
};

}  // namespace vox::rerave
