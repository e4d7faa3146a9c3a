#include "nodeprog/datadir.h"

#include <cstdlib>
#include <initializer_list>

namespace vox::nodeprog {
namespace {

std::string join(std::string base, std::initializer_list<std::string_view> parts, char sep) {
  while (base.size() > 1 && (base.back() == sep || base.back() == '/')) base.pop_back();
  for (std::string_view p : parts) {
    base.push_back(sep);
    base.append(p);
  }
  return base;
}

}  // namespace

std::string_view buildPlatform() {
#if defined(_WIN32)
  return "windows";
#elif defined(__APPLE__)
  return "darwin";
#else
  return "linux";
#endif
}

Result<std::string> defaultDataDirFor(std::string_view platform, const std::string& home,
                                      const EnvReader& env) {
  const Error noHome = Error::New("домашний каталог неизвестен");
  if (platform == "darwin") {
    if (home.empty()) return noHome;
    return join(home, {"Library", "Application Support", "VOX", "node"}, '/');
  }
  if (platform == "windows") {
    for (const char* var : {"LOCALAPPDATA", "APPDATA"}) {
      const std::string base = env(var);
      if (!base.empty()) return join(base, {"VOX", "node"}, '\\');
    }
    return Error::New("ни LOCALAPPDATA, ни APPDATA не заданы");
  }
  const std::string xdg = env("XDG_DATA_HOME");
  if (!xdg.empty()) return join(xdg, {"vox", "node"}, '/');
  if (home.empty()) return noHome;
  return join(home, {".local", "share", "vox", "node"}, '/');
}

Result<std::string> defaultDataDir() {
  EnvReader env = [](std::string_view name) {
    const char* v = std::getenv(std::string(name).c_str());
    return std::string(v != nullptr ? v : "");
  };
  return defaultDataDirFor(buildPlatform(), env("HOME"), env);
}

Result<std::string> dataDir(const std::string& flag) {
  if (!flag.empty()) return flag;
  auto dir = defaultDataDir();
  if (!dir.ok()) {
    return Errorf("каталог данных по умолчанию не определить (%w) — назовите его флагом -data",
                  dir.error());
  }
  return dir;
}

}  // namespace vox::nodeprog
