// The relay wire protocol as the client reads and writes it: telling control
// frames from data frames, routing a data frame to its receive lane, the
// bulk marker of outgoing frames, and the control frames the client builds.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "engine/core/network.h"

namespace vox::transport {

// The control frames a relay sends, by exact (case-sensitive) "type".
enum class Control {
  kNone,  // a data frame
  kPoolChallenge,
  kPoolAuthorized,
  kSubscribed,
  kAck,
  kPong,
  kEvicted,
  kICEServers,
  kKnockTerms,
  kError,
};

struct Incoming {
  Control kind = Control::kNone;
  std::string payload;  // raw JSON text of "payload"; empty when absent
};

// Reads {"type", "payload"}. Anything that does not parse, or whose "type" is
// not one of the nine relay types, is a data frame.
Incoming ParseIncoming(std::string_view text);

enum class Lane { kChat, kBulk, kMisc };
struct Route {
  Lane lane = Lane::kMisc;
  std::string chat;  // for kChat and kBulk: the frame's "c"
};
// A frame with "v" 3 and a chat goes to that chat's lane, or to the bulk
// lane when it carries a blob reference "b"; every other frame is misc.
Route RouteOf(std::string_view frame);

// "v" 3 with non-empty "e" and "c": worth parsing as an envelope.
bool IsV3Envelope(std::string_view frame);

// Most JSON values (of any nesting) one frame from a relay may hold. A
// parsed value costs tens of bytes per value written in two, so a frame
// dense with tiny values is refused before any tree is built for it;
// genuine frames hold a few hundred values, an eviction report for
// thousands of chats some tens of thousands.
inline constexpr size_t kMaxFrameValues = size_t{1} << 17;

// What the reader needs of one frame, read in one pass over its text with no
// tree built: whether it is valid JSON within kWireMaxDepth and
// kMaxFrameValues, its control kind and payload, its lane, and whether it is
// a v3 envelope. A frame that fails the scan is a data frame for the misc
// lane, as text that does not parse always was.
struct Scanned {
  bool valid = false;
  Incoming in;
  Route route;
  bool envelope = false;  // as IsV3Envelope
};
Scanned ScanFrame(std::string_view text);

// The eight bytes that send an outgoing frame on the bulk queue.
inline constexpr std::string_view kBulkMarker = R"("cl":"b")";
inline bool IsBulk(std::string_view frame) { return frame.find(kBulkMarker) != frame.npos; }

// The "id" of an outgoing data frame, or "" (a frame that does not parse).
std::string FrameID(std::string_view frame);

// Outgoing control frames.
std::string PoolAuthRequestFrame(const std::vector<std::string>& poolIDs);
std::string PoolProofFrame(const std::map<std::string, std::string>& proofs,
                           const std::map<std::string, std::string>& boundProofs);
std::string SubscribeFrame(std::string_view type, std::string_view chat);
// "h" and "w" are left out when empty.
std::string PingFrame(std::string_view poolID, std::string_view ownHash,
                      const std::vector<std::string>& watch, int64_t t1);

// Payloads the client reads.
Result<std::map<std::string, std::string>> ParseChallenges(std::string_view payload);
Result<std::map<std::string, bool>> ParseResults(std::string_view payload);
// "chatId" of "subscribed"; "" when the payload does not parse.
std::string ParseSubscribed(std::string_view payload);

struct ServerError {
  std::string code, message, chatId, poolId, id;
};
Result<ServerError> ParseServerError(std::string_view payload);

struct Pong {
  int64_t t1 = 0, t2 = 0, t3 = 0, q = 0;
  std::vector<std::string> on;
};
Result<Pong> ParsePong(std::string_view payload);

struct Ack {
  std::string eventId, chatId;
  int64_t t2 = 0, t3 = 0, q = 0;
  std::vector<std::string> on;
};
Result<Ack> ParseAck(std::string_view payload);

struct EvictedReport {
  int64_t frames = 0;
  engine::Evicted news;  // Chats: the non-empty keys of "chats", sorted
};
Result<EvictedReport> ParseEvicted(std::string_view payload);

Result<engine::KnockTerms> ParseKnockTerms(std::string_view payload);
std::string KnockProbeFrame(std::string_view chat);

// One STUN or TURN server as a relay names it.
struct ICEServer {
  std::vector<std::string> URLs;
  std::string Username;
  std::string Credential;
  bool operator==(const ICEServer&) const = default;
};
struct ICEAnswer {
  std::vector<ICEServer> Servers;
  int64_t TTL = 0;  // seconds
};
Result<ICEAnswer> ParseICEAnswer(std::string_view payload);
// {"urls", "username", "credential"} per server; an empty username or
// credential is left out.
std::string ICEServersJSON(const std::vector<ICEServer>& servers);

}  // namespace vox::transport
