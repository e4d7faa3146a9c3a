// Which announced files the node fetches on its own: the person's settings,
// one rule per kind of file, and the pure decision over one file.
//
// Nothing here holds state; every function may be called from any thread.
// The queue of the fetches themselves is in autodownload/queue.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace vox::autodownload {

// Why a file is not (yet) fetched. Empty when it is.
using Reason = std::string;

inline constexpr std::string_view kReasonNoBody = "no-body";
inline constexpr std::string_view kReasonOff = "off";
inline constexpr std::string_view kReasonKindOff = "kind-off";
inline constexpr std::string_view kReasonTooOld = "too-old";
inline constexpr std::string_view kReasonTooBig = "too-big";
inline constexpr std::string_view kReasonCellularDenied = "cellular-denied";
inline constexpr std::string_view kReasonWifiDenied = "wifi-denied";
inline constexpr std::string_view kReasonAlreadyHere = "already-here";
inline constexpr std::string_view kReasonNoHolder = "no-holder";
inline constexpr std::string_view kReasonNoSpace = "no-space";

// Refusals that wait for a condition to change (disk space, the kind of
// connection) and therefore stay in the queue.
bool waits(std::string_view reason);

// The names of the kinds, which are also the settings' keys of their rules.
inline constexpr std::string_view kKindPhotos = "photos";
inline constexpr std::string_view kKindVideos = "videos";
inline constexpr std::string_view kKindAudio = "audio";
inline constexpr std::string_view kKindFiles = "files";

// The connections DecideAt tells apart; any other text (such as "unknown")
// denies nothing.
inline constexpr std::string_view kConnectionWifi = "wifi";
inline constexpr std::string_view kConnectionCellular = "cellular";

// The local state of a file whose every chunk is held.
inline constexpr std::string_view kLocalComplete = "complete";

// One kind of file. JSON: {"enabled", "maxSize", "onWifi", "onCellular"}.
struct Rule {
  bool Enabled = false;
  int64_t MaxSize = 0;  // bytes; 0 or less: no limit
  bool OnWifi = false;
  bool OnCellular = false;

  json::Value ToJSON() const;
  // Stored rules fill nothing from the defaults: a missing key reads as
  // false or 0. A member of the wrong type is an error.
  static Result<Rule> FromJSON(const json::Value& v);
  bool operator==(const Rule&) const = default;
};

// JSON: {"enabled", "photos", "videos", "audio", "files", "maxAgeDays"}.
struct Settings {
  bool Enabled = false;  // master switch
  Rule Photos;           // MIME "image/..."
  Rule Videos;           // MIME "video/..."
  Rule Audio;            // MIME "audio/..."
  Rule Files;            // everything else
  int64_t MaxAgeDays = 0;  // 0 or less: no age limit

  json::Value ToJSON() const;
  // As Rule::FromJSON: missing keys read as false or 0, never as Defaults.
  static Result<Settings> FromJSON(const json::Value& v);
  bool operator==(const Settings&) const = default;
};

// The settings in force while none are stored.
Settings Defaults();

// "photos", "videos", "audio" or "files" by a byte-exact, case-sensitive
// prefix test of the MIME type ("Image/png" is "files").
std::string_view KindOf(std::string_view mime);

// The rule of the kind KindOf names.
Rule RuleFor(std::string_view mime, const Settings& s);

struct Decision {
  bool Download = false;
  Reason Why;  // empty when Download
  bool operator==(const Decision&) const = default;
};

// Whether automatic download takes one file now, or why not. Times are Unix
// milliseconds: when the node learnt of the file, when it was announced,
// now. hasBody: the file's record carries chunk ids or a key to fetch with.
// Never fails: every input, the client's settings included, gives an answer.
Decision DecideAt(std::string_view mime, int64_t size, std::string_view localState, bool hasBody,
                  int64_t receivedAt, int64_t announcedAt, int64_t now, const Settings& s,
                  std::string_view connection);

// The stamp a file's age is measured from: the earlier of the two above 0,
// none when neither is.
std::optional<int64_t> ageMark(int64_t receivedAt, int64_t announcedAt);

// Whether now − mark exceeds maxAgeDays whole days; exactly the limit
// passes. A limit beyond the range of int64 milliseconds is never exceeded,
// and maxAgeDays of 0 or less sets none.
bool tooOld(int64_t mark, int64_t now, int64_t maxAgeDays);

}  // namespace vox::autodownload
