// The node's health as the agent sums it up from three views: is it on a
// relay, how many chats and unread lines, how old the newest line is, and
// whether it has a profile. "up" waits on it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "agentclient/session.h"
#include "base/error.h"
#include "base/json.h"

namespace vox::agent {

// Fixed causes callers test by identity.
extern const Error ErrNoConnectionState;  // "no connection state"
extern const Error ErrNoChatList;         // "no chat list"

struct health {
  bool online = false;
  int64_t relays = 0;
  std::string nodeVersion;  // omitted when empty
  int64_t chats = 0;
  int64_t unread = 0;
  std::optional<int64_t> lastLineAgeMs;
  std::optional<bool> profile;

  // The record in its field order.
  json::Value toJSON() const;
};

using wallClock = std::function<std::chrono::system_clock::time_point()>;

// From the "connection" and "chats" view frames ({"view": n, "state": ...}).
Result<health> healthFrom(const json::Value& connection, const json::Value& chats,
                          std::chrono::system_clock::time_point now);

// Dials the facade once and reads the three views in turn.
Result<health> askHealth(const std::string& facade, const wallClock& now,
                         const agentclient::credentials& cred);

}  // namespace vox::agent
