// What a stand-in relay process tells an end-to-end test: its port, the
// frame log of every connection it served, and its counters.
#pragma once

#include <signal.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "base/json.h"
#include "tests/e2e/node_process.h"

namespace vox::e2e {

// The number after the last colon of a printed line ("... 127.0.0.1:PORT/").
inline uint16_t PortOf(const std::string& line) {
  return static_cast<uint16_t>(std::atoi(line.c_str() + line.rfind(':') + 1));
}

// What one relay connection did, read from the relay's frame log.
struct RelayConn {
  std::set<std::string> authorised;  // pool ids answered true
  std::set<std::string> subscribed;  // chat ids answered "subscribed"
};

// Every connection of the frame log, by the relay's connection number.
inline std::map<int64_t, RelayConn> ReadRelayLog(const std::filesystem::path& file) {
  std::map<int64_t, RelayConn> out;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    auto entry = json::Parse(line);
    if (!entry.ok()) continue;  // the relay may be writing this very line
    auto frame = json::Parse(std::string(entry->GetString("text")));
    if (!frame.ok()) continue;
    RelayConn& seen = out[entry->Get("conn").AsInt64().value_or(0)];
    const std::string_view type = entry->GetString("type");
    const json::Value& payload = frame->Get("payload");
    if (type == "subscribed") seen.subscribed.insert(std::string(payload.GetString("chatId")));
    if (type == "pool_authorized") {
      if (const json::Value* results = payload.Find("results"); results && results->IsObject()) {
        for (const auto& m : results->object()) {
          if (m.second.AsBool().value_or(false)) seen.authorised.insert(m.first);
        }
      }
    }
  }
  return out;
}

// How many connections the relay took and how many of them have ended.
struct RelayCounts {
  int64_t accepted = -1;
  int64_t closed = -1;
  bool operator==(const RelayCounts&) const = default;
};

// Asks a relay started with "-stats file" for its counters (SIGUSR1);
// both -1 when no answer came in time.
inline RelayCounts AskRelayCounts(Process& relay, const std::filesystem::path& file) {
  std::error_code ec;
  std::filesystem::remove(file, ec);
  relay.Signal(SIGUSR1);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!std::filesystem::exists(file, ec)) {
    if (std::chrono::steady_clock::now() >= until) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto v = json::Parse(text);
  if (!v.ok()) return {};
  return {v->Get("accepted").AsInt64().value_or(-1), v->Get("closed").AsInt64().value_or(-1)};
}

// Polls pred until it holds or bound runs out.
template <class Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds bound = std::chrono::seconds(15)) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

}  // namespace vox::e2e
