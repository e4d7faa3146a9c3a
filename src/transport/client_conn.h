// One connection of a Client, shared by the client's source files.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "transport/client.h"
#include "transport/ws.h"
#include "wakebook/wakebook.h"

namespace vox::transport {

// Its socket, its authorisation signal (ordinary frames flow once it fired)
// and its ping timer.
struct Client::connState {
  std::shared_ptr<WSConn> ws;
  std::atomic<bool> authDone{false};
  std::mutex pingMu;
  std::unique_ptr<Timer> ping;  // guarded by pingMu
  bool pingStopped = false;     // guarded by pingMu
  wakebook::Loop* loop = nullptr;  // the ping loop's wake-book entry
};

}  // namespace vox::transport
