// standin-relay: the stand-in relay as a program. Prints "RELAY <url>" once
// it listens, serves until SIGINT or SIGTERM, then prints its counters as
// "RELAY-STATS {...}". SIGUSR1 writes the counters to the -stats file;
// SIGUSR2 runs the hostile script on every open connection and prints
// "RELAY-HOSTILE" once the burst is queued.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <iostream>

#include "base/atomic_file.h"
#include "base/flags.h"
#include "testing/relay/relay.h"

using namespace vox;

// Exits with 2 for arguments it rejects itself, 1 when the server cannot start and 0 after an
// orderly stop. Flags whose type differs from the option's go into locals first and are converted
// into o once parsing has succeeded.
int main(int argc, char** argv) {
  standin::Options o;
  std::vector<std::string> pools;
  std::string proofs, statsFile;
  int64_t difficulty = 0, rate = 0, replay = 0;
  std::chrono::nanoseconds epoch{}, iceTTL{}, skew{};

  flags::FlagSet fs("standin-relay");
  fs.String("listen", &o.listen, o.listen, "address to listen on (port 0: any free port)");
  fs.Strings("pool", &pools, "plain pool SLUG:KEY; may be repeated");
  fs.BoolDefault("vault", &o.vault, true, "serve vault pools (\"vlt:\" pool ids)");
  fs.String("proofs", &proofs, "either", "pool proofs accepted: either, bound or plain");
  fs.Strings("host", &o.hosts,
             "host accepted in bound proofs; may be repeated\n"
             "(default 127.0.0.1:PORT, localhost:PORT and the listen host)");
  fs.String("label", &o.label, o.label, "label at the head of a bound proof");
  fs.BoolDefault("knocks", &o.knocks, true, "accept knocks");
  fs.Int("knock-difficulty", &difficulty, 0, "proof-of-work bits a knock must carry");
  fs.Duration("knock-epoch", &epoch, std::chrono::seconds(600), "length of a knock epoch");
  fs.Int("knock-rate", &rate, 0, "knocks per minute per connection (0: no limit)");
  fs.Duration("ice-ttl", &iceTTL, std::chrono::seconds(600), "lifetime of ICE credentials");
  fs.Duration("skew", &skew, {}, "added to the relay times \"t2\" and \"t3\"");
  fs.Int("queue-bytes", &o.queueBytes, o.queueBytes,
         "bytes queued per connection before its oldest data frames are evicted");
  fs.Int("replay", &replay, 0, "frames kept per chat and sent after \"subscribed\"");
  fs.Int("max-frame", &o.maxFrame, o.maxFrame, "largest text message, in bytes");
  fs.String("cert", &o.certFile, "", "certificate chain (PEM): serve wss");
  fs.String("key", &o.keyFile, "", "private key (PEM) of -cert");
  fs.String("log", &o.logFile, "", "frame log file, one JSON line per frame");
  fs.String("stats", &statsFile, "", "file the counters are written to on SIGUSR1");
  // A value here means the program should end now with that code; otherwise parsing went through
  // and startup continues.
  if (auto code = fs.ParseOrExitCode(argc, argv)) return *code;

  // Returns the exit code, so that a failed check can print its reason and leave main in one
  // statement.
  auto bad = [&](const std::string& why) {
    std::fprintf(stderr, "%s\n%s", why.c_str(), fs.Usage().c_str());
    return 2;
  };
  for (const std::string& p : pools) {
    // Splits at the first colon, so a key may itself hold colons: "default:a:b" gives the slug
    // "default" and the key "a:b". An empty slug is refused.
    size_t colon = p.find(':');
    if (colon == std::string::npos || colon == 0) return bad("-pool wants SLUG:KEY, got " + p);
    o.pools.push_back({p.substr(0, colon), p.substr(colon + 1)});
  }
  auto policy = standin::ParseProofPolicy(proofs);
  if (!policy.ok()) return bad(policy.error().text());
  o.proofs = *policy;
  if (o.certFile.empty() != o.keyFile.empty()) return bad("-cert and -key go together");
  o.knockDifficulty = static_cast<int>(difficulty);
  o.knockRate = static_cast<int>(rate);
  o.replay = static_cast<int>(replay);
  // The flags arrive in nanoseconds, and each cast drops what its coarser unit cannot hold: 1500ms
  // becomes 1 second here, while the skew keeps its microseconds.
  o.knockEpoch = std::chrono::duration_cast<std::chrono::seconds>(epoch);
  o.iceTTL = std::chrono::duration_cast<std::chrono::seconds>(iceTTL);
  o.skew = std::chrono::duration_cast<std::chrono::microseconds>(skew);
  // Nothing in this program reads the log back from memory, where it would grow with the traffic
  // of a long run. The -log file is a separate option.
  o.keepLog = false;

  // Signals are taken by sigwait below; the server's threads inherit the mask.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGUSR1);
  sigaddset(&set, SIGUSR2);
  // Has to come before Start, since a thread copies its creator's mask when it is created. A
  // thread without the mask could receive one of these signals, whose default action ends the
  // process.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  auto server = standin::Server::Start(o);
  if (!server.ok()) {
    std::fprintf(stderr, "%s\n", server.error().text().c_str());
    return 1;
  }
  // std::endl flushes, which matters when stdout is a pipe: a parent process waits for this line
  // to learn the port.
  std::cout << "RELAY " << (*server)->URL() << std::endl;

  for (;;) {
    int sig = 0;
    // sigwait returns an error number rather than setting errno; on failure sig holds nothing
    // usable, so the wait starts again.
    if (sigwait(&set, &sig) != 0) continue;
    if (sig == SIGUSR2) {
      (*server)->SendHostile(0);
      std::cout << "RELAY-HOSTILE" << std::endl;
      continue;
    }
    if (sig == SIGUSR1) {
      if (statsFile.empty()) continue;
      // The program's test polls until this file exists and parses it at once, so it must appear
      // complete. A failed write is reported on stderr and the relay goes on serving.
      Error err = WriteFileAtomic(statsFile, standin::StatsJSON((*server)->Counters()) + "\n", 0644);
      if (!err.ok()) std::fprintf(stderr, "relay: stats: %s\n", err.text().c_str());
      continue;
    }
    // Both other signals have continued the loop by now, so this is SIGINT or SIGTERM.
    break;
  }
  (*server)->Stop();
  // Read after Stop, which closes the connections, so the last line covers what stopping changed
  // too.
  std::cout << "RELAY-STATS " << standin::StatsJSON((*server)->Counters()) << std::endl;
  return 0;
}
