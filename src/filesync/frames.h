// The six chunk exchange frames and the readers every handler of the file
// transfer reads frame values with. Frames arrive as the JSON reader gives
// them (strings, mixed lists, objects, numbers as doubles or kept texts)
// from any member of a chat, so every reader answers a neutral value for a
// wrong type instead of failing, and bounds what it copies.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace vox::filesync {

// Frame types.
inline constexpr std::string_view kFrameRequest = "BRQ";
inline constexpr std::string_view kFrameBeacon = "BRA";
inline constexpr std::string_view kFrameClaim = "BSC";
inline constexpr std::string_view kFrameData = "BRS";
inline constexpr std::string_view kFrameRefusal = "BRN";
inline constexpr std::string_view kFrameComplete = "BRC";

// The envelope class the relay transport sends on its bulk queue.
inline constexpr std::string_view kBulkClass = "b";

// How each frame travels: the lane handed to Peer::Publish and the
// envelope class ("" for none). Every key of a frame travels in the
// envelope's metadata; no frame has a content part.
struct FrameCarriage {
  std::string_view type;
  std::string_view lane;
  std::string_view envelopeClass;
};
inline constexpr FrameCarriage kFrameCarriage[] = {
    {kFrameRequest, "blob", ""}, {kFrameBeacon, "bra", ""},  {kFrameClaim, "bsc", ""},
    {kFrameData, "brs", kBulkClass}, {kFrameRefusal, "brn", ""}, {kFrameComplete, "brc", ""},
};
// The lane of a frame type; "" for a type that is not an exchange frame.
std::string_view laneOf(std::string_view type);
// The envelope class of a lane; "" for every lane but the chunk data's.
std::string_view classOfLane(std::string_view lane);

// The most entries a reader takes from one list of a frame. A member can
// send a list of a few bytes per entry up to the relay's frame size; a list
// longer than this reads as empty (refused whole rather than cut, so a cut
// chunk list is never stored as a file's). A 42 GiB file at the smallest
// chunk size the announcer picks has 21,504 chunks.
inline constexpr size_t kMaxListEntries = 262144;

// The text of a string value, else "".
std::string str(const json::Value& v);
// Chunk ids: a list of strings whole (empty ones included); a list of mixed
// values keeps its non-empty strings in order; anything else is empty.
std::vector<std::string> strList(const json::Value& v);
// A list of strings as a frame value (strList's counterpart).
json::Value stringArray(const std::vector<std::string>& items);
// The wall clock in microseconds since the epoch, as frames and file
// records stamp it.
int64_t wallMicros();
// A number as a double: an integer, a double or a number kept as its text
// (unparsable text gives 0); anything else (a JSON string too) gives 0.
double num(const json::Value& v);
// num truncated toward zero; 0 when the value is not finite or does not fit
// (such a value is unusable, never cast).
int64_t numInt(const json::Value& v);
// The elements of a list, viewed in place (a chunk-data list holds
// megabytes); anything else is empty.
const json::Array& list(const json::Value& v);
// Bytes of a list of numbers: each num truncated toward zero to a 32-bit
// integer (0 when out of that range), then its low 8 bits. Anything else
// gives no bytes (JSON carries no byte strings).
std::string byteList(const json::Value& v);
// s when at most 12 bytes, else its first 12 bytes and "…".
std::string shortID(std::string_view s);
// shortID of each key, joined with ",".
std::string shortPeers(const std::vector<std::string>& keys);
// The peer key of a frame's sender: "S", or "S", a blank and "D".
std::string peerOf(const json::Value& frame);
// Whether the frame came from this very device.
bool isOwnFrame(const json::Value& frame, std::string_view did, std::string_view device);

}  // namespace vox::filesync
