// The three sync frames: the state announce "CSA", the request "CRQ" and the
// response "CRS". A frame travels as the field map of a chat envelope: the
// sender turns the record into a JSON object (toMap) and hands it to the
// node, which seals it as an envelope of class "a", "q" or "r" and never
// logs it; the receiver gets the opened fields back with "T", "S",
// "verified" and the reply route "rt" set, and reads the record from them
// (remarshal).
//
// Keys are written in field order. "cst", "need", "chunks", a drill-down
// answer's "events", a response's "rid", "lt" and "pv" are always written;
// the other optional keys are left out when empty. Reading is lenient about
// key case and ignores unknown keys; a key of the wrong type fails the read.
// Times: envelope and event times are Unix µs; "lt", "since" and "wait_ms"
// are ms.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "sync/chunk.h"

namespace vox::sync {

inline constexpr std::string_view kTypeCSA = "CSA";
inline constexpr std::string_view kTypeCRQ = "CRQ";
inline constexpr std::string_view kTypeCRS = "CRS";
// The kinds handed to Publish; the node maps them to envelope classes.
inline constexpr std::string_view kKindCSA = "csa";
inline constexpr std::string_view kKindCRQ = "crq";
inline constexpr std::string_view kKindCRS = "crs";
inline constexpr int kProtocolVersion = 1;

// Refusal reasons of a response.
inline constexpr std::string_view kWhyNothing = "nothing";
inline constexpr std::string_view kWhyCool = "cool";

struct ChunkStateAnnounce {
  std::string T;
  std::string S;
  std::string D;
  ChatChunkState Cs;                    // "cst"
  int64_t Lt = 0;                       // newest synced event, Unix ms
  int Pv = 0;                           // not compared on receipt
  std::vector<ChunkDrillDown> Dd;       // "dd"
  std::map<std::string, std::string> Sst;  // collection state summary
  bool operator==(const ChunkStateAnnounce&) const = default;
};

struct ChunkDrillDownRequest {
  std::string St;
  std::string D;
  std::vector<std::string> IDs;
  std::vector<std::string> Hrs;
  int64_t After = 0;  // Unix µs; honoured when serving, never sent
  std::string Want;   // "ids": only the ids of the hours
  bool operator==(const ChunkDrillDownRequest&) const = default;
};

struct ChunkRequest {
  std::string T;
  std::string S;
  std::string D;
  std::string Rid;
  std::vector<std::string> Need;       // long chunk ids
  std::vector<std::string> Conflicts;  // "conf"; served like "need"
  std::vector<ChunkDrillDownRequest> Dd;
  int64_t Since = 0;  // Unix ms
  std::vector<std::string> Sneed;
  std::vector<std::string> Sids;
  std::string Mt;  // the asker's session tag for the chat
  bool operator==(const ChunkRequest&) const = default;
};

struct ChunkDrillDownResponse {
  std::string St;
  std::string D;
  std::vector<SyncRawEvent> Events;
  std::vector<std::string> IDs;
  bool operator==(const ChunkDrillDownResponse&) const = default;
};

struct ChunkResponse {
  std::string T;
  std::string S;
  std::string D;
  std::string Rid;
  std::vector<ChunkData> Chunks;
  std::vector<ChunkDrillDownResponse> Dd;
  std::vector<SyncRawEvent> Events;
  bool More = false;
  // Collection key to (partition number in decimal to sorted record ids).
  std::map<std::string, std::map<std::string, std::vector<std::string>>> Spl;
  std::vector<json::Value> Srec;  // collection state envelopes, as JSON
  std::string Why;
  int64_t WaitMs = 0;
  bool operator==(const ChunkResponse&) const = default;
};

json::Value toMap(const ChunkStateAnnounce& f);
json::Value toMap(const ChunkRequest& f);
json::Value toMap(const ChunkResponse& f);
// The parts frames share, for the serving side's sizes.
json::Value toJSON(const SyncRawEvent& e);
json::Value toJSON(const ChunkData& c);
json::Value toJSON(const ChunkDrillDownResponse& a);

Result<ChunkStateAnnounce> decodeCSA(const json::Value& fields);
Result<ChunkRequest> decodeCRQ(const json::Value& fields);
Result<ChunkResponse> decodeCRS(const json::Value& fields);

}  // namespace vox::sync
