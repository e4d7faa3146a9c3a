// Named agents: an agent with a home of its own (~/.vox-agent-<name>), a
// port kept in "agent.json", and a node of its own run as a user service.
// This file plans the agent and writes its service file; service control
// lives in service.h.
//
// Every function here is safe on any thread; none keeps state.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "service.h"

namespace vox::agent {

// Fixed causes callers test by identity.
extern const Error ErrBadAgentName;  // "bad agent name"

// The system the agent was built for: "linux", "darwin", "windows" or
// another name; it picks the service file and the service control.
extern const char* const kOS;

struct agentPlan {
  std::string Name;
  std::string Data;    // the agent home
  int Port = 0;
  std::string Facade;  // ws://127.0.0.1:<port>/rerave
  bool Fresh = false;  // this run created "agent.json"
};

using portPicker = std::function<Result<int>()>;

// "^[a-z0-9][a-z0-9-]{0,39}$".
Error checkAgentName(const std::string& name);

// Only "up" may create the agent home and its port file; any other verb
// needs them already.
Result<agentPlan> planAgent(const std::string& name, const std::string& userHome, bool up,
                            const portPicker& pick);

struct agentConf {
  int port = 0;
  bool found = false;
};
Result<agentConf> loadAgentConf(const std::string& agentHome);
// Creates the agent home (0700) when missing and "agent.json" (0600) when
// there is none: a port on file is never replaced, so two first runs at
// once cannot leave a unit on one port and the file on another. Is() finds
// ErrAgentConfExists when another run wrote it first.
extern const Error ErrAgentConfExists;  // "agent.json exists already"
Error saveAgentConf(const std::string& agentHome, int port);

// A port the system hands out on 127.0.0.1, its listener closed again.
Result<int> freePort();

// The site address named nodes get: VOX_AGENT_SITE, else the built-in one.
std::string agentSite();

// -data <home>/node -listen 127.0.0.1:<port> -site <site> -no-web
std::vector<std::string> agentNodeArgs(const std::string& agentHome, int port);

// The service file texts. Values are escaped for their format, so a path
// holding white space, quotes, "%", "$", "&" or "<" still means itself; for
// ordinary paths the bytes are the plain ones.
std::string agentUnit(const std::string& nodePath, const std::string& agentHome, int port);
std::string agentPlist(const std::string& label, const std::string& nodePath,
                       const std::string& agentHome, int port);

// Writes the unit (linux, named by names.unit) or property list (darwin,
// named by names.label) and creates the agent's "node" directory; answers
// the file's path. The unit directory is $XDG_CONFIG_HOME/systemd/user, or
// ~/.config/systemd/user. The names are the ones "up" then starts, so the
// file and the service started are one.
Result<std::string> agentServicePath(const std::string& os, const std::string& userHome,
                                     const serviceNames& names);
Result<std::string> writeAgentService(const std::string& os, const std::string& userHome,
                                      const serviceNames& names, const std::string& nodePath,
                                      int port, const std::string& agentHome);

// "vox-dozaz" (".exe" beside an ".exe") in the directory of selfPath.
Result<std::string> dozazBeside(const std::string& selfPath);

// The user's home directory: $HOME, else the password database.
Result<std::string> userHomeDir();
// The running program's own path.
Result<std::string> selfPath();

}  // namespace vox::agent
