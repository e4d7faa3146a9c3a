// standin-webpush: the stand-in Web Push receiver as a program. Prints
// "WEBPUSH https://HOST:PORT/" once it listens and serves until SIGINT or
// SIGTERM.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <iostream>

#include "base/flags.h"
#include "testing/webpush/standin.h"

using namespace vox;

int main(int argc, char** argv) {
  standin::webpush::Options o;
  flags::FlagSet fs("standin-webpush");
  fs.String("listen", &o.listen, o.listen, "address to listen on (port 0: any free port)");
  fs.String("cert", &o.certFile, "", "certificate chain (PEM): serve https");
  fs.String("key", &o.keyFile, "", "private key (PEM) of -cert");
  fs.String("log", &o.logFile, "", "file to append one JSON line per push request to");
  if (auto code = fs.ParseOrExitCode(argc, argv)) return *code;
  // Start makes the same test, but catching it here gives the usage text and exit code 2 instead
  // of 1.
  if (o.certFile.empty() != o.keyFile.empty()) {
    std::fprintf(stderr, "-cert and -key go together\n%s", fs.Usage().c_str());
    return 2;
  }

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Blocked before the server starts, because new threads inherit the mask. Otherwise a signal
  // could reach one of them and end the process by default instead of waiting for sigwait below.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  auto server = standin::webpush::Server::Start(o);
  if (!server.ok()) {
    std::fprintf(stderr, "%s\n", server.error().text().c_str());
    return 1;
  }
  // Printed only after a successful start, and flushed by endl, so a parent reading a pipe can
  // wait for this line.
  std::cout << "WEBPUSH " << (*server)->Origin() << "/" << std::endl;
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  (*server)->Stop();
  return 0;
}
