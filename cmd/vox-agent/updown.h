// The verbs "up" and "down". "up" probes the facade; when nothing answers it
// starts the node's user service or installs the node, waits for the facade
// and then for the relay, all within one 60 s budget from its start, and
// prints one result line. "down" stops the service and keeps the data.
//
// Every outside action goes through upDeps, so the decisions run the same
// against real services and against replacements with a manual clock.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "agentclient/session.h"
#include "base/error.h"
#include "health.h"
#include "installer.h"
#include "service.h"

namespace vox::agent {

inline constexpr std::chrono::seconds kUpLimit{60};
inline constexpr std::chrono::milliseconds kUpPoll{300};

using healthFn = std::function<Result<health>()>;

struct upDeps {
  shellFn shell;
  std::function<serviceState(const shellFn&)> state;
  std::function<Error(const shellFn&)> start;
  std::function<Error(const shellFn&)> enable;
  installStep install;
  // A full session entry, closed again: a refused entry or a changed node
  // key counts as a node that does not answer.
  std::function<Error()> probe;
  healthFn health;
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::nanoseconds)> sleep;
};

// Where the verbs write: result lines to standard output, messages to
// standard error, each in one write.
struct console {
  std::function<void(std::string_view)> out;
  std::function<void(std::string_view)> err;
  static console standard();
};

// The dependencies with the real services: the names' service, the
// facade and credentials of this run, and install (named agent's or the
// published installer).
upDeps realUpDeps(const std::string& facade, const agentclient::credentials& cred,
                  const serviceNames& names, installStep install);

int runUp(bool installAllowed, const upDeps& d, const console& io = console::standard());
int runDown(const shellFn& sh, const std::function<serviceState(const shellFn&)>& state,
            const std::function<Error(const shellFn&)>& stop,
            const console& io = console::standard());

std::string upPartialWords(const health& h, double seconds);

}  // namespace vox::agent
