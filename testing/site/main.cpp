// standin-site: the stand-in site origin as a program. Prints
// "SITE http://HOST:PORT" once it listens and serves until SIGINT or
// SIGTERM.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <iostream>

#include "base/atomic_file.h"
#include "base/flags.h"
#include "base/json.h"
#include "testing/site/site.h"

using namespace vox;

int main(int argc, char** argv) {
  standin::site::Options o;
  std::string lobbyFile, form;
  flags::FlagSet fs("standin-site");
  fs.String("listen", &o.listen, o.listen, "address to listen on (port 0: any free port)");
  fs.String("relay", &o.relay, "", "relay URL the configuration names (\"defaultServerUrl\")");
  fs.String("pool", &o.pool, o.pool, "slug of the default pool");
  fs.String("name", &o.name, "", "name of the default pool (empty: the slug)");
  fs.String("pool-key", &o.poolKey, "", "key of the default pool");
  fs.String("lobby", &lobbyFile, "", "JSON file with the buddy lobby object (optional)");
  fs.String("form", &form, "js",
            "js: serve /config.js (an object assigned to a global); json: only /config.json");
  fs.String("cert", &o.certFile, "", "certificate chain (PEM): serve https");
  fs.String("key", &o.keyFile, "", "private key (PEM) of -cert");
  if (auto code = fs.ParseOrExitCode(argc, argv)) return *code;

  auto bad = [&](const std::string& why) {
    std::fprintf(stderr, "%s\n%s", why.c_str(), fs.Usage().c_str());
    return 2;
  };
  if (form == "js") {
    o.form = standin::site::Form::kJS;
  } else if (form == "json") {
    o.form = standin::site::Form::kJSON;
  } else {
    return bad("-form wants js or json, got " + form);
  }
  if (o.certFile.empty() != o.keyFile.empty()) return bad("-cert and -key go together");
  if (!lobbyFile.empty()) {
    auto text = ReadFile(lobbyFile);
    if (!text.ok()) return bad(text.error().text());
    auto lobby = json::Parse(*text);
    if (!lobby.ok() || !lobby->IsObject()) return bad("-lobby wants a JSON object in " + lobbyFile);
    o.lobbyJSON = *json::Marshal(*lobby);
  }

  // Signals are taken by sigwait below; the server's thread inherits the mask.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  auto server = standin::site::Server::Start(o);
  if (!server.ok()) {
    std::fprintf(stderr, "%s\n", server.error().text().c_str());
    return 1;
  }
  std::cout << "SITE " << (*server)->URL() << std::endl;
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  (*server)->Stop();
  return 0;
}
