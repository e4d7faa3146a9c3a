// The stand-in relay's hostile script: the burst of frames a hostile relay,
// or a member whose frames an honest one forwards, sends a node. Each frame
// aims at one bound of the node's relay client: value-dense and deeply
// nested frames, one past the read limit (it ends the connection, the node
// redials), data frames for thousands of chats the node never named,
// refusals of them, authorisation frames nobody asked for, knock terms for
// any mailbox, a STUN/TURN lifetime that overflows a clock, and envelopes
// forged into the node's own chats that nothing can open.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace vox::standin {

inline constexpr int kHostileStrayChats = 2000;
inline constexpr int kHostileRefusals = 1000;
inline constexpr int kHostileAuthFrames = 500;  // each of "pool_authorized" and "pool_challenge"
inline constexpr int kHostileKnockTerms = 1000;
inline constexpr int kHostileForgedPerChat = 20;
inline constexpr int kHostileNesting = 64;
inline constexpr int64_t kHostileDenseBytes = int64_t{7} << 20;
inline constexpr int64_t kHostileOversizeBytes = int64_t{9} << 20;

// Ids of forged envelopes start with this.
inline constexpr const char* kHostileIDPrefix = "hostile-";

// The frames of one burst, each with its control type ("data" for data
// frames), in sending order; the oversized frame comes last. chats are the
// chats the connection subscribed; nowMicros stamps the data frames.
std::vector<std::pair<std::string, std::string>> HostileFrames(const std::vector<std::string>& chats,
                                                               int64_t nowMicros);

}  // namespace vox::standin
