// What a folder link lets through: the rules of one direction, the kind of
// a file, and the one refusal a set of rules gives a file.
//
// Pure functions, any thread; nothing here touches the disk.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace vox::foldersync {

// "image", "video", "audio", "document" or "other".
using Kind = std::string;

// One direction's filter. JSON: every member left out when empty or absent.
struct Rules {
  std::vector<std::string> OnlyExtensions;    // "onlyExtensions"
  std::vector<std::string> ExceptExtensions;  // "exceptExtensions"
  std::vector<Kind> OnlyKinds;                // "onlyKinds"
  std::optional<int64_t> MaxAgeDays;          // "maxAgeDays"
  std::optional<int64_t> MaxSizeBytes;        // "maxSizeBytes"
  std::optional<bool> BlockExecutables;       // "blockExecutables"

  json::Value ToJSON() const;
  static Result<Rules> FromJSON(const json::Value& v);
  bool operator==(const Rules&) const = default;
};

// The empty text gives absent rules; a text that does not parse is
// "foldersync: правила связки: %w".
Result<std::optional<Rules>> parseRules(std::string_view text);
// Absent rules give the empty text, others their compact JSON.
Result<std::string> rulesJSON(const std::optional<Rules>& rules);

// The reason (the refusing rule's JSON key) or "" when the file passes.
// added and now are Unix ms.
std::string Rejection(std::string_view name, int64_t size, std::optional<int64_t> added,
                      std::string_view mime, const std::optional<Rules>& rules, int64_t now);

// Whether two sets filter alike.
bool SameRules(const std::optional<Rules>& a, const std::optional<Rules>& b);
// Items joined by one NUL byte in a fixed order; "" for absent or empty rules.
std::string canonical(const std::optional<Rules>& rules);
std::string sortedJoin(std::vector<std::string> items);
// One leading dot removed, lower case.
std::vector<std::string> normalize(const std::vector<std::string>& exts);

Kind KindOf(std::string_view name, std::string_view mime);
// For the rules: trailing dots and blanks dropped first. Lower case, no dot.
std::string ExtensionOf(std::string_view name);
// For KindOf: the name as it stands.
std::string nameExtension(std::string_view name);
bool IsExecutableName(std::string_view name);

}  // namespace vox::foldersync
