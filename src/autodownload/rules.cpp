/*
 * Decides whether a file may be downloaded without anyone asking for it, and converts the settings
 * behind that decision to and from JSON. DecideAt finds the rule through the MIME type, checks the
 * file's age, size and connection against it, and answers with the first reason that refuses. The
 * time is passed in and the functions keep no state, so the same arguments give the same answer.
 * The queue relies on waits to tell which refused files to keep.
 */
#include "autodownload/rules.h"

#include <algorithm>

namespace vox::autodownload {

namespace {

constexpr int64_t kDayMS = 86'400'000;

constexpr int64_t kMiB = 1 << 20;

// Case-sensitive. substr shortens its count to what s holds, so a string shorter than the prefix
// compares unequal.
bool hasPrefix(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// A nested rule: absent or null reads as the zero rule.
Error readRule(const json::RecordReader& r, std::string_view name, Rule* out) {
  const json::Value* v = r.Field(name);
  // Leaves *out untouched, so the caller has to pass a rule that is still zero, as
  // Settings::FromJSON does with its fresh Settings.
  if (v == nullptr || v->IsNull()) return {};
  Result<Rule> rule = Rule::FromJSON(*v);
  if (!rule.ok()) return Errorf("autodownload: правило %s: %w", name, rule.error());
  *out = *rule;
  return {};
}

}  // namespace

// These refusals can lift while the file stays the same, once space is freed or the connection
// changes. The queue keeps such files as "refused" and drops those refused for other reasons.
bool waits(std::string_view reason) {
  return reason == kReasonNoSpace || reason == kReasonWifiDenied ||
         reason == kReasonCellularDenied;
}

json::Value Rule::ToJSON() const {
  json::Value v = json::Value::MakeObject();
  v.Set("enabled", Enabled);
  v.Set("maxSize", MaxSize);
  v.Set("onWifi", OnWifi);
  v.Set("onCellular", OnCellular);
  return v;
}

Result<Rule> Rule::FromJSON(const json::Value& v) {
  Rule rule;
  if (v.IsNull()) return rule;
  if (!v.IsObject()) return Error::New("autodownload: правило не объект");
  json::RecordReader r(v);
  r.Bool("enabled", &rule.Enabled)
      .Int64("maxSize", &rule.MaxSize)
      .Bool("onWifi", &rule.OnWifi)
      .Bool("onCellular", &rule.OnCellular);
  VOX_RETURN_IF_ERROR(r.error());
  return rule;
}

json::Value Settings::ToJSON() const {
  json::Value v = json::Value::MakeObject();
  v.Set("enabled", Enabled);
  v.Set(kKindPhotos, Photos.ToJSON());
  v.Set(kKindVideos, Videos.ToJSON());
  v.Set(kKindAudio, Audio.ToJSON());
  v.Set(kKindFiles, Files.ToJSON());
  v.Set("maxAgeDays", MaxAgeDays);
  return v;
}

// Null gives a plain Settings, not Defaults(). The first bad field ends the read with its error,
// so half-read settings are never returned.
Result<Settings> Settings::FromJSON(const json::Value& v) {
  Settings s;
  if (v.IsNull()) return s;
  if (!v.IsObject()) return Error::New("autodownload: настройки не объект");
  json::RecordReader r(v);
  r.Bool("enabled", &s.Enabled).Int64("maxAgeDays", &s.MaxAgeDays);
  VOX_RETURN_IF_ERROR(r.error());
  VOX_RETURN_IF_ERROR(readRule(r, kKindPhotos, &s.Photos));
  VOX_RETURN_IF_ERROR(readRule(r, kKindVideos, &s.Videos));
  VOX_RETURN_IF_ERROR(readRule(r, kKindAudio, &s.Audio));
  VOX_RETURN_IF_ERROR(readRule(r, kKindFiles, &s.Files));
  return s;
}

// A MaxSize or MaxAgeDays of 0 means no limit, since DecideAt applies them only above 0.
Settings Defaults() {
  Settings s;
  s.Enabled = true;
  s.Photos = Rule{.Enabled = true, .MaxSize = 0, .OnWifi = true, .OnCellular = true};
  s.Videos = Rule{.Enabled = true, .MaxSize = 100 * kMiB, .OnWifi = true, .OnCellular = false};
  s.Audio = Rule{.Enabled = true, .MaxSize = 50 * kMiB, .OnWifi = true, .OnCellular = true};
  s.Files = Rule{.Enabled = false, .MaxSize = 10 * kMiB, .OnWifi = true, .OnCellular = false};
  s.MaxAgeDays = 0;
  return s;
}

// An empty, unknown or upper-case type such as "IMAGE/PNG" counts as files.
std::string_view KindOf(std::string_view mime) {
  if (hasPrefix(mime, "image/")) return kKindPhotos;
  if (hasPrefix(mime, "video/")) return kKindVideos;
  if (hasPrefix(mime, "audio/")) return kKindAudio;
  return kKindFiles;
}

Rule RuleFor(std::string_view mime, const Settings& s) {
  std::string_view kind = KindOf(mime);
  if (kind == kKindPhotos) return s.Photos;
  if (kind == kKindVideos) return s.Videos;
  if (kind == kKindAudio) return s.Audio;
  return s.Files;
}

// Zero or negative times count as unknown: 5000 and 3000 give 3000, 0 and 3000 also give 3000.
// With neither known, DecideAt skips the age check.
std::optional<int64_t> ageMark(int64_t receivedAt, int64_t announcedAt) {
  if (receivedAt > 0 && announcedAt > 0) return std::min(receivedAt, announcedAt);
  if (receivedAt > 0) return receivedAt;
  if (announcedAt > 0) return announcedAt;
  return std::nullopt;
}

// An age equal to the limit still passes: at one day, 86,400,000 ms is not too old and 86,400,001
// ms is.
bool tooOld(int64_t mark, int64_t now, int64_t maxAgeDays) {
  if (maxAgeDays <= 0) return false;
  // The settings come from a client: a day count whose milliseconds leave
  // int64 is a limit no age reaches.
  int64_t limit = 0;
  if (__builtin_mul_overflow(maxAgeDays, kDayMS, &limit)) return false;
  int64_t age = 0;
  // Only a clock far below zero can leave the range here, and such an age
  // is negative: not too old.
  if (__builtin_sub_overflow(now, mark, &age)) return false;
  return age > limit;
}

// The order of checks picks the reason, and through waits the file's fate in the queue. Under
// Defaults() a 200 MiB video on cellular is too big rather than cellular-denied, so it is not kept
// waiting for Wi-Fi.
Decision DecideAt(std::string_view mime, int64_t size, std::string_view localState, bool hasBody,
                  int64_t receivedAt, int64_t announcedAt, int64_t now, const Settings& s,
                  std::string_view connection) {
  auto no = [](std::string_view why) { return Decision{false, Reason(why)}; };
  if (!hasBody) return no(kReasonNoBody);
  if (!s.Enabled) return no(kReasonOff);
  const Rule rule = RuleFor(mime, s);
  if (!rule.Enabled) return no(kReasonKindOff);
  if (s.MaxAgeDays > 0) {
    std::optional<int64_t> mark = ageMark(receivedAt, announcedAt);
    if (mark && tooOld(*mark, now, s.MaxAgeDays)) return no(kReasonTooOld);
  }
  if (rule.MaxSize > 0 && size > rule.MaxSize) return no(kReasonTooBig);
  // A connection that is neither cellular nor Wi-Fi passes both checks.
  if (connection == kConnectionCellular && !rule.OnCellular) return no(kReasonCellularDenied);
  if (connection == kConnectionWifi && !rule.OnWifi) return no(kReasonWifiDenied);
  if (localState == kLocalComplete) return no(kReasonAlreadyHere);
  return Decision{true, Reason()};
}

}  // namespace vox::autodownload
