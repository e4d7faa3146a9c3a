/*
 * Looks the name up in the process environment at each call, caching nothing, and returns the
 * fallback whenever the text found there cannot be used.
 */
#include "internal/envdur/envdur.h"

#include <cstdlib>
#include <string>

#include "base/duration.h"
#include "base/log.h"

namespace vox::envdur {

std::chrono::nanoseconds Duration(std::string_view name, std::chrono::nanoseconds fallback) {
  // getenv needs a terminated string, which a string_view does not promise.
  std::string key(name);
  const char* raw = std::getenv(key.c_str());
  if (raw == nullptr || *raw == '\0') return fallback;
  std::string_view value(raw);
  auto d = ParseDuration(value);
  if (!d.ok()) {
    log::Warn("длительность из окружения не разобрана — берём запасную",
              {{"env", name}, {"value", value}, {"fallback", fallback}});
    return fallback;
  }
  if (d->count() < 0) {
    log::Warn("отрицательная длительность из окружения — берём запасную",
              {{"env", name}, {"value", value}, {"fallback", fallback}});
    return fallback;
  }
  return *d;
}

}  // namespace vox::envdur
