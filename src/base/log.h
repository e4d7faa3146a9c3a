// The one structured logger. A record is a fixed message plus key=value
// fields at a level; each line is led by the local stamp
// "yyyy/mm/dd hh:mm:ss":
//   2024/05/01 10:20:30 WARN длительность не разобрана env=X value=800 fallback=1s
// Values that hold spaces, '=', '"', control or invalid bytes are written
// quoted (as %q), so a line always splits back into its fields.
//
//   log::Info("сообщение", {{"chat", id}, {"n", 3}, {"err", err}});
#pragma once

#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"

namespace vox::log {

enum class Level { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

// "DEBUG", "INFO", "WARN", "ERROR".
std::string_view LevelWord(Level level);

// One key/value pair. The value is rendered during the call, so it may refer
// to temporaries of the logging expression.
struct Field {
  Field(std::string_view k, FormatArg v) : key(k), value(std::move(v)) {}
  std::string_view key;
  FormatArg value;
};

// Records below the level are dropped; info by default.
void SetLevel(Level level);
Level GetLevel();
bool Enabled(Level level);

void Log(Level level, std::string_view msg, std::initializer_list<Field> fields = {});
inline void Debug(std::string_view msg, std::initializer_list<Field> fields = {}) {
  Log(Level::kDebug, msg, fields);
}
inline void Info(std::string_view msg, std::initializer_list<Field> fields = {}) {
  Log(Level::kInfo, msg, fields);
}
inline void Warn(std::string_view msg, std::initializer_list<Field> fields = {}) {
  Log(Level::kWarn, msg, fields);
}
inline void Error(std::string_view msg, std::initializer_list<Field> fields = {}) {
  Log(Level::kError, msg, fields);
}

// A plain line without level or fields (the programs' own messages); written
// whatever the level.
void Print(std::string_view text);

// The record after the stamp: "INFO msg k=v ...", without the line feed.
std::string FormatRecord(Level level, std::string_view msg, std::initializer_list<Field> fields);

// Receives every whole line, stamp and final line feed included. Sinks are
// called one line at a time under the logger's lock, so a sink must not log.
using Sink = std::function<void(std::string_view line)>;
// Replaces the sink and answers the previous one; an empty sink restores
// standard error.
Sink SetSink(Sink sink);
// Writes a line to standard error (the default sink).
void WriteStderr(std::string_view line);

// Captures lines for tests while it lives, then restores the previous sink.
class CaptureSink {
 public:
  CaptureSink();
  ~CaptureSink();
  CaptureSink(const CaptureSink&) = delete;
  CaptureSink& operator=(const CaptureSink&) = delete;

  // Whole lines without the final line feed.
  std::vector<std::string> Lines() const;
  // The same without the leading stamp and its blank.
  std::vector<std::string> Records() const;
  void Clear();

 private:
  std::vector<std::string> lines_;  // guarded by the one capture lock
  Sink previous_;
};

}  // namespace vox::log
