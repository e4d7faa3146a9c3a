/*
 * Writes strings whole to standard output and runs one thread that takes signals by waiting for
 * them. Each signal taken goes to the callback as an ordinary call, except SIGUSR2, which ends the
 * loop. The last two functions unblock one signal in the calling thread so that its default action
 * can happen.
 */
#include "termclient/signals.h"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>

namespace vox::termclient {

Error writeOut(std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::New("запись в терминал не удалась");
    }
    // A write may take only part of the bytes; the rest goes out on the next pass.
    s.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
}

signalThread::signalThread(std::function<void(int)> onSignal,
                           std::initializer_list<int> alsoBlocked,
                           std::initializer_list<int> alsoTaken)
    : onSignal_(std::move(onSignal)) {
  sigemptyset(&set_);
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGUSR2}) sigaddset(&set_, s);
  for (int s : alsoTaken) sigaddset(&set_, s);
  sigset_t all = set_;
  for (int s : alsoBlocked) sigaddset(&all, s);
  // Blocked before the thread starts, because a new thread inherits its creator's mask and sigwait
  // needs its signals blocked.
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  thread_ = std::thread([this] { run(); });
}

signalThread::~signalThread() {
  pthread_kill(thread_.native_handle(), SIGUSR2);
  thread_.join();
}

void signalThread::run() {
  for (;;) {
    int sig = 0;
    if (sigwait(&set_, &sig) != 0) continue;
    if (sig == SIGUSR2) return;
    onSignal_(sig);
  }
}

void stopAsTheShellAsked() {
  ::signal(SIGTSTP, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, SIGTSTP);
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  ::raise(SIGTSTP);  // the process stops here until continued
  pthread_sigmask(SIG_BLOCK, &one, nullptr);
}

void takeDefaultAction(int sig) {
  ::signal(sig, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  ::raise(sig);
  ::_exit(128 + sig);
}

}  // namespace vox::termclient
