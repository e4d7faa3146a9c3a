// Serving and stopping of the node program: wait for the stop signal or a
// failure of the listener, say why, then stop in order on one task that a
// facade slow to close cannot hold the process behind.
#pragma once

#include <chrono>
#include <functional>

#include "base/context.h"
#include "base/error.h"

namespace vox::nodeprog {

// "входной поток закрыт — родитель ушёл": the cause of a stop at the end of
// standard input.
extern const Error errStdinGone;

// The orderly stop, run in this order: the site catch-up ends (it calls
// into the facade), the listener closes, the facade closes and goes. Each
// may be empty. The steps own what they stop, so that a facade left behind
// unclosed is never destroyed under its task.
struct stopSteps {
  std::function<void()> catchUp;
  std::function<void()> listener;
  std::function<void()> facade;
};

// Waits until ctx ends or failed ends (the listener can no longer serve;
// its cause is the error), writes why it stops, runs the steps on a task of
// their own and waits for them at most limit, then writes how the stop
// went. True when the steps ended in time; the task is left behind
// otherwise.
bool Serve(const Context& ctx, const Context& failed, stopSteps steps,
           std::chrono::nanoseconds limit);

}  // namespace vox::nodeprog
