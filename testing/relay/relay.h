// The stand-in relay: a small, real relay server on loopback that speaks the
// node's relay wire protocol, for the transport's tests, the end-to-end tests
// and people trying the system. Start one on port 0, script its faults, and
// read its frame log and counters:
//
//   standin::Options o;
//   o.pools = {{"default", "k"}};
//   auto relay = standin::Server::Start(o);
//   ... connect to (*relay)->URL() ...
//   EXPECT_TRUE((*relay)->WaitFrames("subscribe", 1, 2s));
//
// Not a product: it keeps everything in memory, under one lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/shared_values.h"

namespace vox::standin {

inline constexpr int64_t kMiB = int64_t{1} << 20;

// A plain pool: chats "SLUG:..." proved with HMAC-SHA-256 under the key.
struct PlainPool {
  std::string slug;
  std::string key;
};

// Which of the two proofs a pool_proof may use.
enum class ProofPolicy { kEither, kBound, kPlain };
// "either", "bound", "plain".
Result<ProofPolicy> ParseProofPolicy(std::string_view text);

struct Options {
  std::string listen = "127.0.0.1:0";
  std::vector<PlainPool> pools;
  bool vault = true;  // serve "vlt:" pools
  ProofPolicy proofs = ProofPolicy::kEither;
  // Hosts accepted in bound proofs, normalised as the node does; empty means
  // "127.0.0.1:PORT", "localhost:PORT" and the listen host with the port.
  std::vector<std::string> hosts;
  std::string label = std::string(kClientProofLabel);
  bool knocks = true;
  int knockDifficulty = 0;
  std::chrono::seconds knockEpoch{600};
  int knockRate = 0;  // knocks per minute per connection; 0: no limit
  std::chrono::seconds iceTTL{600};
  std::chrono::microseconds skew{0};  // added to "t2" and "t3"
  int64_t queueBytes = 64 * kMiB;     // outgoing limit per connection
  int replay = 0;                     // frames kept per chat, sent after "subscribed"
  int64_t maxFrame = 64 * kMiB;       // largest text message either way
  std::string certFile, keyFile;      // both set: serve wss
  std::string logFile;                // frame log as JSON lines
  bool keepLog = true;                // frame log in memory, for Log and WaitFrames
  // Unix microseconds; the system clock when empty.
  std::function<int64_t()> now;
};

// Frames and bytes (WebSocket payload lengths).
struct Flow {
  int64_t frames = 0;
  int64_t bytes = 0;
  bool operator==(const Flow&) const = default;
};
// One direction, split into data frames (chat envelopes and knocks) and
// control frames.
struct Traffic {
  Flow data;
  Flow control;
  bool operator==(const Traffic&) const = default;
};
struct ConnCounters {
  Traffic fromNode;
  Traffic toNode;
  int64_t forwarded = 0;         // data frames forwarded to this connection
  int64_t evictedReports = 0;    // "evicted" frames sent
  int64_t evictionDropped = 0;   // data frames dropped by evictions
  std::map<std::string, int64_t> errors;  // "error" frames sent, by code
  bool operator==(const ConnCounters&) const = default;
};
struct Stats {
  ConnCounters total;
  std::map<uint64_t, ConnCounters> connections;  // by connection id
  int64_t accepted = 0;  // WebSocket connections opened
  int64_t closed = 0;
  bool operator==(const Stats&) const = default;
};
// {"accepted", "closed", "total": {...}, "connections": {"1": {...}}}, each
// block {"in", "out": {"data", "control": {"frames", "bytes"}}, "forwarded",
// "evicted", "evictionDropped", "errors"}.
std::string StatsJSON(const Stats& s);

enum class Dir { kIn, kOut };  // from the node, to the node

// One frame seen by the relay. Type is the control type, "data" for data
// frames and "binary" for binary messages (which are ignored).
struct LogEntry {
  int64_t at = 0;  // Unix microseconds
  uint64_t conn = 0;
  Dir dir = Dir::kIn;
  std::string type;
  std::string text;
};

// How the listener treats new TCP connections.
enum class Admission {
  kAccept,
  kRefuse,  // close at once
  kStall,   // keep the socket, never finish the WebSocket handshake
};

// Faults applied to every connection.
struct Faults {
  bool answerPings = true;
  bool bareAckAndPong = false;        // "ack" and "pong" without payload
  std::set<std::string> omitResults;  // pool ids left out of "pool_authorized"
  bool challengeNothing = false;      // every "pool_challenge" names no pool
  std::string extraChallenge;         // a pool id challenged though nobody asked
  std::chrono::milliseconds ackDelay{0};
};

class Server {
 public:
  static Result<std::unique_ptr<Server>> Start(Options options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Closes every connection and the listener; idempotent.
  void Stop();

  // "ws://HOST:PORT/", or "wss://..." with a certificate.
  std::string URL() const;
  uint16_t Port() const;

  // Open connections, oldest first.
  std::vector<uint64_t> Connections() const;

  // Scripting. A connection id of 0 means every connection, including those
  // still to come, where that makes sense.
  void SetAdmission(Admission a);
  void SetFaults(Faults f);
  void Drop(uint64_t conn);
  // After the handshake the connection is sent nothing at all.
  void Mute(uint64_t conn, bool on);
  // Holds writes to a connection; its queue fills and evicts. Releasing
  // writes what is queued.
  void Hold(uint64_t conn, bool on);
  // "q" in "ack" and "pong"; nullopt reports the real queued bytes.
  void SetQueueReport(uint64_t conn, std::optional<int64_t> q);
  void SetSkew(uint64_t conn, std::chrono::microseconds skew);
  // Queues a text message as a control frame.
  void SendRaw(uint64_t conn, std::string text);
  // The hostile script: queues the burst of HostileFrames (testing/relay/
  // hostile.h) on the connection, or on every open one, aimed at the chats
  // each subscribed.
  void SendHostile(uint64_t conn);
  void SendEvicted(uint64_t conn, std::string payloadJSON);
  void SendError(uint64_t conn, std::string code, std::string message, std::string chatId = "",
                 std::string poolId = "", std::string id = "");

  // The frame log (kept with Options::keepLog).
  std::vector<LogEntry> Log() const;
  // Waits at most timeout until n frames of this type went in the given
  // direction (on conn, or on any when 0); answers whether they did.
  bool WaitFrames(std::string_view type, size_t n, std::chrono::milliseconds timeout,
                  Dir dir = Dir::kIn, uint64_t conn = 0) const;

  // A consistent snapshot of every counter.
  Stats Counters() const;
  void ResetCounters();

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vox::standin
