// The node's user service: running outside programs, and asking the user's
// service manager (systemd --user on Linux) about the node's unit,
// starting, stopping and enabling it. Other systems answer that service
// control is not implemented.
//
// Every call runs `systemctl` found on PATH, so tests put a stand-in first.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"

namespace vox::agent {

// The node service the verbs "up" and "down" manage.
struct serviceNames {
  std::string label = "app.vox.dozaz";
  std::string unit = "vox-dozaz.service";
};

// The service names of a run: a named agent has its own, and "-service"
// names one outright ("x" is the unit "x.service").
serviceNames serviceNamesFor(const std::string& agentName, const std::string& serviceFlag,
                             bool serviceGiven);

// What a program printed (standard output and error together) and how its
// run ended: empty, or "exit status N", "signal: N", a failure to start it.
// In the error of a program that could not be started at all.
extern const Error ErrNotStarted;  // "program not started"

struct shellRun {
  std::string output;
  Error err;
};
using shellFn = std::function<shellRun(const std::string& program,
                                       const std::vector<std::string>& args)>;

// Runs the program (looked up on PATH) with standard input from /dev/null
// and waits for it. A child it leaves running in the background does not
// hold the call once the program itself has ended.
shellRun shell(const std::string& program, const std::vector<std::string>& args);

struct serviceState {
  bool supported = false;     // the user's service manager can be asked here
  bool installed = false;
  bool needsEnabling = false;  // installed but not started with the session
  bool unreachable = false;   // no user service manager for this session
  std::string detail;         // why the state is what it is, for messages
};

// Asks `systemctl --user show` for LoadState, UnitFileState and ActiveState
// of the unit. Unreachable when XDG_RUNTIME_DIR is not set (nothing is run
// then) or when systemctl cannot reach the user bus.
serviceState nodeService(const shellFn& sh, const serviceNames& names);
Error startNodeService(const shellFn& sh, const serviceNames& names);
Error stopNodeService(const shellFn& sh, const serviceNames& names);
Error enableNodeService(const shellFn& sh, const serviceNames& names);
// After a unit file was written or changed, before it is started.
Error reloadServices(const shellFn& sh);

// The detail texts, in one place.
namespace serviceDetail {
// With the system's name.
inline constexpr const char* kNotImplemented = "service control is not implemented for %s";
inline constexpr const char* kNoRuntimeDir = "XDG_RUNTIME_DIR is not set";
// With the unit name.
inline constexpr const char* kNotInstalled = "%s is not installed";
// With the unit name, its UnitFileState and its ActiveState.
inline constexpr const char* kInstalled = "%s is installed (%s, %s)";
// With the error and the program's output.
inline constexpr const char* kNoSystemctl = "systemctl cannot be run: %v";
inline constexpr const char* kShowFailed = "systemctl --user show failed: %v: %s";
}  // namespace serviceDetail

}  // namespace vox::agent
