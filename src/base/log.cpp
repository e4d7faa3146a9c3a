#include "base/log.h"
#include "base/utf8.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>

#include "base/error.h"
#include "base/timefmt.h"

namespace vox::log {
namespace {

std::atomic<int> g_level{static_cast<int>(Level::kInfo)};

struct SinkHolder {
  std::mutex mu;
  Sink sink;  // empty: standard error
  // The stamp changes once a second; keep the last one.
  std::time_t stamp_second = -1;
  std::string stamp;
};

SinkHolder& Holder() {
  static SinkHolder* h = new SinkHolder;  // outlives every static logger user
  return *h;
}

// Non-ASCII code points that would make a field hard to read back: white
// space, controls and invisible format characters.
bool NeedsQuoteRune(char32_t r) {
  if (r <= 0xA0 || r == 0xAD || r == 0x1680 || r == 0x3000 || r == 0xFEFF) return true;
  if (r >= 0x2000 && r <= 0x200F) return true;
  if (r >= 0x2028 && r <= 0x202F) return true;
  if (r >= 0x205F && r <= 0x2064) return true;
  return false;
}

bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b <= 0x20 || b == 0x7F || b == '=' || b == '"') return true;
      ++i;
      continue;
    }
    DecodedRune d = DecodeRune(s, i);
    if (!d.valid || NeedsQuoteRune(d.rune)) return true;
    i += d.width;
  }
  return false;
}

void AppendText(std::string* out, std::string_view s) {
  if (NeedsQuoting(s)) {
    out->append(Quote(s));
  } else {
    out->append(s);
  }
}

// Writes the stamp and a blank into out, under the holder's lock.
void AppendStamp(SinkHolder& h, std::string* out) {
  const auto now = std::chrono::system_clock::now();
  const std::time_t sec = std::chrono::system_clock::to_time_t(now);
  if (sec != h.stamp_second) {
    h.stamp = FormatLogStamp(now);
    h.stamp.push_back(' ');
    h.stamp_second = sec;
  }
  out->append(h.stamp);
}

void Emit(std::string_view body) {
  SinkHolder& h = Holder();
  std::string line;
  line.reserve(body.size() + 21);
  std::lock_guard lk(h.mu);
  AppendStamp(h, &line);
  line.append(body);
  if (line.back() != '\n') line.push_back('\n');
  if (h.sink) {
    h.sink(line);
  } else {
    WriteStderr(line);
  }
}

}  // namespace

std::string_view LevelWord(Level level) {
  switch (level) {
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
  }
  return "INFO";
}

void SetLevel(Level level) { g_level.store(static_cast<int>(level), std::memory_order_relaxed); }
Level GetLevel() { return static_cast<Level>(g_level.load(std::memory_order_relaxed)); }
bool Enabled(Level level) {
  return static_cast<int>(level) >= g_level.load(std::memory_order_relaxed);
}

std::string FormatRecord(Level level, std::string_view msg, std::initializer_list<Field> fields) {
  std::string out;
  out.reserve(msg.size() + 16 * fields.size() + 8);
  out.append(LevelWord(level));
  out.push_back(' ');
  out.append(msg);
  for (const Field& f : fields) {
    out.push_back(' ');
    AppendText(&out, f.key);
    out.push_back('=');
    AppendText(&out, f.value.Render('v'));
  }
  return out;
}

void Log(Level level, std::string_view msg, std::initializer_list<Field> fields) {
  if (!Enabled(level)) return;
  Emit(FormatRecord(level, msg, fields));
}

void Print(std::string_view text) { Emit(text); }

Sink SetSink(Sink sink) {
  SinkHolder& h = Holder();
  std::lock_guard lk(h.mu);
  Sink old = std::move(h.sink);
  h.sink = std::move(sink);
  if (!old) old = WriteStderr;
  return old;
}

void WriteStderr(std::string_view line) {
  // One write per line keeps lines of several processes from interleaving.
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

namespace {
// One lock for every capture, alive for the whole process: the sink is
// called under the logger's lock, and a per-capture mutex freed with its
// capture could share its address with a lock taken later by code that
// logs, which ThreadSanitizer would report as an inverted lock order.
std::mutex& captureMu() {
  static auto* mu = new std::mutex;
  return *mu;
}
}  // namespace

CaptureSink::CaptureSink() {
  previous_ = SetSink([this](std::string_view line) {
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    std::lock_guard lk(captureMu());
    lines_.emplace_back(line);
  });
}

CaptureSink::~CaptureSink() { SetSink(std::move(previous_)); }

std::vector<std::string> CaptureSink::Lines() const {
  std::lock_guard lk(captureMu());
  return lines_;
}

std::vector<std::string> CaptureSink::Records() const {
  std::vector<std::string> out = Lines();
  for (auto& l : out) l.erase(0, std::min<size_t>(l.size(), 20));
  return out;
}

void CaptureSink::Clear() {
  std::lock_guard lk(captureMu());
  lines_.clear();
}

}  // namespace vox::log
