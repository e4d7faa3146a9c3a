// The info document of a shared file: a JSON array of blocks, each with a
// kind ("t"), ordered pairs ("v", repeated keys kept, values as written) and
// references to other files ("r"). It travels with the file's announcement,
// so every info the node sends or accepts is clamped to a fixed budget; what
// the clamp drops can travel whole in a side file named by a "full" block.
//
// Every document written here is compact JSON, HTML characters unescaped,
// U+2028 and U+2029 escaped, invalid UTF-8 repaired to U+FFFD, no trailing
// newline. An empty string means "no info". Malformed input never fails:
// it degrades as each function says. Everything is pure; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vox::file {

inline constexpr size_t kInfoBudget = 16384;        // running cost kept at most
inline constexpr size_t kInfoStringLimit = 8192;    // decoded bytes of one string value
inline constexpr size_t kInfoBlockOverhead = 21;    // plus the quoted kind
inline constexpr size_t kInfoNonStringCost = 8;     // a number, bool, object or array value
// Deepest nesting read in an info document; a deeper one reads as malformed.
inline constexpr int kInfoMaxDepth = 64;

// The clamped document: references first, then the pairs of "user" blocks,
// then all other pairs, each kept while the running cost stays within
// kInfoBudget. Empty when the info is malformed or nothing survives.
std::string ClampFileInfo(std::string_view info);

// How many items (pairs and complete references) the clamp drops; 0 for a
// malformed info.
int FileInfoDroppedCount(std::string_view info);

// The whole document for the side file: every pair and complete reference,
// blocks without either left out; empty when malformed or nothing is left.
std::string FullFileInfoBytes(std::string_view info);

// The info with a "full" block naming the side file appended, clamped. An
// empty side id gives ClampFileInfo(info); a malformed info gives empty.
std::string WithFullFileInfoRef(std::string_view info, std::string_view sideID,
                                std::string_view sideContent);

struct FullInfoRef {
  std::string id;      // the side file's id
  int64_t bytes = 0;   // its length, 0 when not given as an integer
  int64_t blocks = 0;  // blocks of the info before the "full" block
  bool found = false;
};
// The side file named by the first "full" block with an "info" reference.
FullInfoRef FullFileInfoRef(std::string_view info);

// The info without "full" blocks, else the very same bytes when there is
// none (or the info is malformed); empty when nothing else remains.
std::string StripFullFileInfoRef(std::string_view info);

// The info with the "info" references of its "full" blocks moved to newID
// (an empty newID strips them); the very same bytes when nothing changes.
std::string RetargetFullFileInfoRef(std::string_view info, std::string_view newID);

}  // namespace vox::file
