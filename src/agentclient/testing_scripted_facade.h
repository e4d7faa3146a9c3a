// A scripted facade on a real loopback socket: it accepts one WebSocket
// connection and lets a nodeScript answer it, so the agent's own socket
// layer is in every exchange. Test-only.
#pragma once

#include <memory>
#include <string>

#include "agentclient/link.h"
#include "agentclient/testing_node_script.h"
#include "base/error.h"

namespace vox::agentclient::testing {

class scriptedFacade {
 public:
  // Listens on 127.0.0.1 at a port the system chooses.
  static Result<std::unique_ptr<scriptedFacade>> Start(std::shared_ptr<nodeScript> script);
  ~scriptedFacade();
  scriptedFacade(const scriptedFacade&) = delete;
  scriptedFacade& operator=(const scriptedFacade&) = delete;

  // "ws://127.0.0.1:PORT/rerave".
  std::string URL() const;
  // How the client's side of the connection ended, once it did: "close
  // frame" when the client sent one, else "socket"; empty while it lasts.
  std::string ClientEnd();

  struct Impl;

 private:
  explicit scriptedFacade(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Queues the script's hello, starts a facade for it (kept in *facade) and
// dials it with cred; the link reads messages up to maxMessage bytes.
inline Result<std::unique_ptr<client>> dialScripted(const std::shared_ptr<nodeScript>& script,
                                                    const credentials& cred, bool oneShot,
                                                    std::unique_ptr<scriptedFacade>* facade,
                                                    size_t maxMessage = kMaxMessage) {
  json::Value f = json::Value::MakeObject();
  f.Set("hello", script->hello());
  script->pushClear(f);
  auto started = scriptedFacade::Start(script);
  if (!started.ok()) return started.error();
  *facade = std::move(*started);
  if (maxMessage == kMaxMessage) return client::Dial((*facade)->URL(), oneShot, cred);
  auto conn = dialWebSocket((*facade)->URL(), std::chrono::seconds(5), maxMessage);
  if (!conn.ok()) return conn.error();
  return client::DialOver(std::move(*conn), oneShot, cred);
}

}  // namespace vox::agentclient::testing
