// Installing a node for "up": the published installer script, fetched over
// verified HTTPS and run only when its SHA-256 matches the configured one;
// or, for a named agent, its own service file, started at once.
#pragma once

#include <functional>
#include <string>

#include "base/error.h"
#include "named_agent.h"
#include "service.h"

namespace vox::agent {

using installStep = std::function<Error()>;

// The installer address and digest in force: the environment's, else the
// built-in ones.
std::string installerURL();
std::string installerDigest();

// One line telling a person how to fetch, check and run the installer.
std::string installerHint();

// Fetches the script, checks it, runs it with "sh" and waits. Every
// failure reads "installer failed: %v (%s)" with the program's output.
Error publishedInstall(const shellFn& sh);

// Writes the named agent's service file under the names given, reloads
// the service manager and starts it; when that fails, a file this call
// created is removed again.
Error installAgentService(const std::string& os, const std::string& userHome,
                          const agentPlan& plan, const std::string& nodePath, const shellFn& sh,
                          const serviceNames& names);

// Writes the named agent's service file beside the node found next to
// this program, reloads the service manager and starts the service.
installStep agentInstaller(const agentPlan& plan, shellFn sh, serviceNames names);

}  // namespace vox::agent
