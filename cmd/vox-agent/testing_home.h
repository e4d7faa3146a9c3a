// A user's world in a temporary directory for the agent's tests: HOME,
// XDG_RUNTIME_DIR and the stand-in systemctl's state point into it, and the
// agent's settings are cleared; everything is put back and removed after.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>

namespace vox::agent::testing {

class ScopedEnv {
 public:
  ~ScopedEnv() {
    for (const auto& [k, v] : saved_) {
      if (v) {
        ::setenv(k.c_str(), v->c_str(), 1);
      } else {
        ::unsetenv(k.c_str());
      }
    }
  }
  // An empty value unsets the variable.
  void Set(const std::string& key, const std::string& value) {
    if (!saved_.count(key)) {
      const char* old = std::getenv(key.c_str());
      saved_[key] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value.empty()) {
      ::unsetenv(key.c_str());
    } else {
      ::setenv(key.c_str(), value.c_str(), 1);
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

class TempHome {
 public:
  TempHome() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vox-agent-home-XXXXXX").string();
    root = ::mkdtemp(tmpl.data());
    home = root + "/home";
    runtime = root + "/run";
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(runtime);
    env.Set("HOME", home);
    env.Set("XDG_RUNTIME_DIR", runtime);
    env.Set("XDG_CONFIG_HOME", "");
    env.Set("VOX_SYSTEMCTL_STATE", "");
    for (const char* k : {"VOX_SYSTEMCTL_BUS", "VOX_SYSTEMCTL_START_FAILS",
                          "VOX_SYSTEMCTL_DISABLED", "VOX_AGENT_SITE", "VOX_AGENT_INSTALLER_URL",
                          "VOX_AGENT_INSTALLER_SHA256"}) {
      env.Set(k, "");
    }
  }
  ~TempHome() {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  std::string StateDir() const { return runtime + "/vox-systemctl"; }
  std::string UnitDir() const { return home + "/.config/systemd/user"; }

  std::string root, home, runtime;
  ScopedEnv env;
};

inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace vox::agent::testing
