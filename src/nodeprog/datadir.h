// Where the node keeps its data: the "data" flag, else the platform's
// default. Choosing creates nothing; the first writer creates the
// directory with its parents.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vox::nodeprog {

// An environment variable's value; "" when unset. A variable counts only
// when it is set and not empty.
using EnvReader = std::function<std::string(std::string_view name)>;

// The platform word of this build: "linux", "darwin" or "windows".
std::string_view buildPlatform();

// The default rule with the platform passed in; every build carries the
// rules of all platforms:
//   "darwin":  HOME/Library/Application Support/VOX/node
//   "windows": %LOCALAPPDATA%\VOX\node, else %APPDATA%\VOX\node
//   others:    $XDG_DATA_HOME/vox/node, else HOME/.local/share/vox/node
Result<std::string> defaultDataDirFor(std::string_view platform, const std::string& home,
                                      const EnvReader& env);
// The rule of this build with $HOME and the process environment.
Result<std::string> defaultDataDir();
// The flag's value as written when not empty, else the default.
Result<std::string> dataDir(const std::string& flag);

// One node per data directory: the file the running node holds locked,
// with its process number inside for people.
inline constexpr std::string_view kDataDirLockFile = "vox-dozaz.lock";
// The second node on a directory is refused with this cause; the message
// names the directory and the holder's process number.
extern const Error ErrDataDirBusy;  // "каталог данных занят другим узлом"

// Takes the data directory for this process: creates it (with mode) when
// it is missing, then locks its lock file. The lock lives as long as the
// descriptor answered, which the caller keeps open for the process's life;
// the kernel drops it when the process ends, a crash included.
Result<int> lockDataDir(const std::string& dir, unsigned mode);

}  // namespace vox::nodeprog
