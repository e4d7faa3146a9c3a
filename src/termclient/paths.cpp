/*
 * Works out where a client's identity file lies and picks between a flag and an environment
 * variable.
 */
#include "termclient/paths.h"

#include <cstdlib>
#include <filesystem>

namespace vox::termclient {

std::string defaultIdentityPath(std::string_view program) {
  std::filesystem::path dir;
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // An empty value fails this test too and falls back to HOME.
  if (xdg != nullptr && *xdg == '/') {
    dir = xdg;
  } else {
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') return "";
    dir = std::filesystem::path(home) / ".config";
  }
  return (dir / "vox" / (std::string(program) + ".json")).string();
}

std::string flagOrEnv(bool given, const std::string& flagValue, std::string_view env) {
  if (given) return flagValue;
  // getenv needs a terminated string, which a string_view does not promise.
  const char* v = std::getenv(std::string(env).c_str());
  return v != nullptr ? v : "";
}

}  // namespace vox::termclient
