// Call frames: the ten two-letter event types a call is negotiated with,
// their field tables as this node writes them, and the lenient reading of
// the tables other nodes send. "cid" travels in an envelope's metadata and
// every other field in its content; the engine core's publishing step adds
// "T" and "S" and splits them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace vox::call {

// Kept in the chat's history.
inline constexpr std::string_view kOffer = "CO";
inline constexpr std::string_view kJoined = "CN";
inline constexpr std::string_view kLeft = "CX";
inline constexpr std::string_view kEnd = "CE";
inline constexpr std::string_view kDeclineRecord = "CR";
// Sent only, never logged.
inline constexpr std::string_view kPresence = "CJ";
inline constexpr std::string_view kSignal = "CS";
inline constexpr std::string_view kDecline = "CD";
inline constexpr std::string_view kLeave = "CL";
inline constexpr std::string_view kQuery = "CQ";

// ---- Reading ----

// A JSON number as an integer: kept whole, truncated when it has a
// fraction, read from its text when the decoder kept it so; anything else,
// a JSON text included, is 0. Out-of-range values saturate.
int64_t readInt(const json::Value& fields, std::string_view key);
// A JSON boolean; anything else is false.
bool readBool(const json::Value& fields, std::string_view key);
// A JSON text; anything else is empty.
std::string readText(const json::Value& fields, std::string_view key);

// What every frame must carry to be read at all.
struct frameHead {
  std::string type;    // "T": exactly two characters
  std::string sender;  // "S": non-empty
  std::string cid;     // non-empty
  std::string device;  // "D": may be empty
};
std::optional<frameHead> readHead(const json::Value& fields);

// ---- Spots and call ids ----

// DID, "#" and device; the DID alone without a device.
std::string spotOf(std::string_view did, std::string_view device);
// The text before the first "#" and the text after it.
std::pair<std::string, std::string> splitSpot(std::string_view spot);
// 16 bytes from the secure random source as 32 lower-case hex digits.
Result<std::string> NewCallID();

// ---- Writing ----

json::Value offerFrame(const std::string& cid);
// CN, CD, CL and CX: the call id and the writer's device.
json::Value deviceFrame(const std::string& cid, const std::string& device);
json::Value presenceFrame(const std::string& cid, int64_t startMS, const std::string& device,
                          bool receiveOnly);
// A leave addressed to one spot (CL with "pd" and, when that spot has a
// device, "pv"): the writer dropped its pair with that spot and goes on in
// the call. Only the addressee reads it, as "build your pair with me anew";
// everyone else ignores it.
json::Value droppedFrame(const std::string& cid, const std::string& device,
                         const std::string& toDID, const std::string& toDevice);
json::Value endFrame(const std::string& cid, int64_t startMS, int64_t durationS,
                     const std::vector<std::string>& everyone);

// A candidate as the WebRTC stack gives and takes it.
struct Candidate {
  std::string candidate;
  std::string sdpMid;
  uint16_t sdpMLineIndex = 0;
  bool operator==(const Candidate&) const = default;
};

// The negotiation payload "sd" of a CS frame.
struct Signal {
  std::string kind;  // "offer", "answer" or "candidate"
  std::string sdp;
  std::optional<Candidate> candidate;
};
json::Value signalPayload(const Signal& s);
json::Value signalFrame(const std::string& cid, const std::string& toDID,
                        const std::string& toDevice, const Signal& s,
                        const std::string& device);
// "груза согласования нет" without "sd", "вид согласования не назван"
// without its kind.
Result<Signal> parseSignal(const json::Value& fields);
// An offer or answer whose description is empty or only white space: no
// stack is asked to read it.
bool blankDescription(const Signal& s);

}  // namespace vox::call
