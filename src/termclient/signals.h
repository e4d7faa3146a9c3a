// What both terminal clients' mains need around the terminal: whole writes
// to standard output and one thread that takes the ending signals.
#pragma once

#include <signal.h>

#include <functional>
#include <initializer_list>
#include <string_view>
#include <thread>

#include "base/error.h"

namespace vox::termclient {

// One message, one write call sequence: a redraw from another thread never
// cuts into it. Retries after EINTR; a failed write is an error.
Error writeOut(std::string_view s);

// Interrupt, terminate and hang-up reach only this thread (blocked in every
// thread started after it, so it is made first in main). onSignal runs on it
// for each of them; SIGUSR2 from the destructor stops it. `alsoBlocked`
// names signals kept from every thread but not taken here (the full-screen
// client lets resizes through only while it waits for input); `alsoTaken`
// names further signals taken here (the line client's job control).
class signalThread {
 public:
  explicit signalThread(std::function<void(int)> onSignal,
                        std::initializer_list<int> alsoBlocked = {},
                        std::initializer_list<int> alsoTaken = {});
  ~signalThread();
  signalThread(const signalThread&) = delete;
  signalThread& operator=(const signalThread&) = delete;

 private:
  void run();
  sigset_t set_;
  std::function<void(int)> onSignal_;
  std::thread thread_;
};

// The signal's own default action (ending the process as the signal), with
// status 128 + sig should it come back.
[[noreturn]] void takeDefaultAction(int sig);

// Stops the process as the terminal's stop key does (SIGTSTP's default
// action), from the signal thread; returns once it is continued.
void stopAsTheShellAsked();

}  // namespace vox::termclient
