/*
 * Blocks until either context ends, logs the reason, then runs the stop steps on a detached thread
 * and waits a bounded time for them. The thread and the caller share only a reference-counted
 * flag, so a late thread can outlive the call.
 */
#include "nodeprog/serve.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "base/duration.h"
#include "base/format.h"
#include "base/log.h"

namespace vox::nodeprog {

const Error errStdinGone = Error::New("входной поток закрыт — родитель ушёл");

bool Serve(const Context& ctx, const Context& failed, stopSteps steps,
           std::chrono::nanoseconds limit) {
  auto [either, stopWaiting] = WithCancel(ctx);
  // Carries a failure into the joined context, so one Wait covers both.
  CancelRegistration onFailure =
      failed.AfterCancel([either = either, failed] { either.Cancel(failed.Cause()); });
  either.Wait();
  onFailure.Stop();
  stopWaiting();
  const Error cause = ctx.Cause();
  // When both have ended, ctx's own reason is the one logged.
  if (failed.Done() && !ctx.Done()) {
    log::Print(Sprintf("узел: страница: %v", failed.Cause()));
  } else if (Is(cause, errStdinGone)) {
    log::Print(Sprintf("останавливаюсь: %v", cause));
  } else {
    log::Print("останавливаюсь по сигналу");
  }

  const auto began = std::chrono::steady_clock::now();
  struct doneFlag {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  auto done = std::make_shared<doneFlag>();
  std::thread([done, steps = std::move(steps)]() mutable {
    if (steps.catchUp) steps.catchUp();
    if (steps.listener) steps.listener();
    if (steps.facade) steps.facade();
    // What the steps own goes in the same order.
    steps.catchUp = nullptr;
    steps.listener = nullptr;
    steps.facade = nullptr;
    // Set after the steps are destroyed, so a true answer means the task's captures are gone too.
    std::lock_guard lk(done->mu);
    done->done = true;
    done->cv.notify_all();
  }).detach();

  std::unique_lock lk(done->mu);
  // The predicate is tested first, so steps that finished before this wait are not missed.
  if (done->cv.wait_for(lk, limit, [&] { return done->done; })) {
    auto took = std::chrono::round<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                              began);
    log::Print(Sprintf("узел закрыт за %s", FormatDuration(took)));
    return true;
  }
  log::Print(Sprintf("узел не закрылся за %s — выхожу незакрытым", FormatDuration(limit)));
  return false;
}

}  // namespace vox::nodeprog
