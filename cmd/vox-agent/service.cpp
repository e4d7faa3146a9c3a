/*
 * Runs outside programs and turns what systemctl says about the node's unit into a serviceState or
 * an Error. The functions that ask or change the service take the runner as a parameter, so shell
 * can be replaced by a fake. They hold no state between calls: nodeService asks afresh, and the
 * control calls go through one helper that builds the error text. Whether a program failed to
 * start or ran and failed is carried by ErrNotStarted inside the error.
 */
#include "service.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>

#include "base/atomic_file.h"
#include "base/format.h"
#include "named_agent.h"

extern char** environ;

namespace vox::agent {

// Wrapped with %w below, so that Is can still find it under the program name and the system's
// reason.
const Error ErrNotStarted = Error::New("program not started");

namespace {

std::string trimmed(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.remove_suffix(1);
  while (!s.empty() && (s.front() == '\n' || s.front() == ' ')) s.remove_prefix(1);
  return std::string(s);
}

std::string firstLine(std::string_view s) {
  std::string t = trimmed(s);
  size_t nl = t.find('\n');
  return nl == std::string::npos ? t : t.substr(0, nl);
}

// Recognised by the printed text, since the exit status alone does not set a missing bus apart
// from other failures.
bool busUnreachable(std::string_view output) {
  return output.find("Failed to connect to bus") != std::string_view::npos ||
         output.find("Failed to connect to user scope bus") != std::string_view::npos;
}

bool isLinux() { return std::string_view(kOS) == "linux"; }

// The error names the full command, wraps the cause and adds the output if there is any, as in
// "systemctl --user start u.service: exit status 1: Job for u.service failed."
Error systemctl(const shellFn& sh, const std::vector<std::string>& args) {
  std::vector<std::string> full{"--user"};
  full.insert(full.end(), args.begin(), args.end());
  shellRun r = sh("systemctl", full);
  if (!r.err) return {};
  std::string what = "systemctl";
  for (const std::string& a : full) what += " " + a;
  std::string out = trimmed(r.output);
  if (out.empty()) return Errorf("%s: %w", what, r.err);
  return Errorf("%s: %w: %s", what, r.err, out);
}

}  // namespace

serviceNames serviceNamesFor(const std::string& agentName, const std::string& serviceFlag,
                             bool serviceGiven) {
  serviceNames n;
  if (!agentName.empty()) {
    n.label = "app.vox.agent." + agentName;
    n.unit = "vox-agent-" + agentName + ".service";
  }
  // Comes last so that an explicit name overrides the agent's. "x" gives label "x" and unit
  // "x.service"; "x.service" is kept as it is for both. With neither given, the struct's defaults
  // stand.
  if (serviceGiven) {
    n.label = serviceFlag;
    n.unit = serviceFlag.ends_with(".service") ? serviceFlag : serviceFlag + ".service";
  }
  return n;
}

shellRun shell(const std::string& program, const std::vector<std::string>& args) {
  shellRun r;
  int pipeFds[2];
  // Close-on-exec keeps the pipe's original descriptors out of the program; the dup2 copies on 1
  // and 2 do not inherit the flag.
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
    r.err = Errorf("%s: %w: %s", program, ErrNotStarted, ErrnoText(errno));
    return r;
  }
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, pipeFds[1], 1);
  posix_spawn_file_actions_adddup2(&fa, pipeFds[1], 2);
  pid_t pid = -1;
  // posix_spawnp returns the error number itself and need not set errno, hence rc in the message.
  int rc = ::posix_spawnp(&pid, program.c_str(), &fa, nullptr, argv.data(), environ);
  // The parent's write end is closed next; were it left open, read would never report end of file.
  posix_spawn_file_actions_destroy(&fa);
  ::close(pipeFds[1]);
  if (rc != 0) {
    ::close(pipeFds[0]);
    r.err = Errorf("%s: %w: %s", program, ErrNotStarted, ErrnoText(rc));
    return r;
  }
  // Read until the program ends; then take only what is already written,
  // since a child left in the background may hold the pipe open for good.
  int status = 0;
  bool exited = false;
  char buf[4096];
  for (;;) {
    pollfd p{pipeFds[0], POLLIN, 0};
    // The 50 ms limit lets the loop notice the program's end even when a background child keeps
    // the pipe open and silent.
    int n = ::poll(&p, 1, 50);
    if (n > 0) {
      ssize_t got = ::read(pipeFds[0], buf, sizeof buf);
      if (got > 0) {
        r.output.append(buf, static_cast<size_t>(got));
        continue;
      }
      if (got == 0) break;  // every writer has closed
      if (errno != EINTR && errno != EAGAIN) break;
    }
    // Reached only when this round brought no data. After the exit is seen, the loop goes on
    // draining until a poll finds the pipe quiet.
    if (!exited && ::waitpid(pid, &status, WNOHANG) == pid) {
      exited = true;
      ::fcntl(pipeFds[0], F_SETFL, O_NONBLOCK);
    } else if (exited && n == 0) {
      break;
    }
  }
  ::close(pipeFds[0]);
  // The program may close its output long before it ends, so it is still waited for here. If it
  // was reaped in the loop, a second waitpid would fail, and status already holds the result.
  if (!exited) {
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    r.err = Errorf("exit status %d", WEXITSTATUS(status));
  } else if (WIFSIGNALED(status)) {
    r.err = Errorf("signal: %d", WTERMSIG(status));
  }
  return r;
}

serviceState nodeService(const shellFn& sh, const serviceNames& names) {
  serviceState s;
  if (!isLinux()) {
    s.detail = Sprintf(serviceDetail::kNotImplemented, kOS);
    return s;
  }
  s.supported = true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || *runtime == '\0') {
    s.unreachable = true;
    s.detail = serviceDetail::kNoRuntimeDir;
    return s;
  }
  shellRun r = sh("systemctl", {"--user", "show", "-p", "LoadState", "-p", "UnitFileState", "-p",
                                "ActiveState", names.unit});
  // Checked before r.err, because a bus failure also ends with an error and would otherwise be
  // reported as a failed show.
  if (busUnreachable(r.output)) {
    s.unreachable = true;
    s.detail = firstLine(r.output);
    return s;
  }
  if (r.err) {
    if (Is(r.err, ErrNotStarted)) {
      s.supported = false;
      s.detail = Sprintf(serviceDetail::kNoSystemctl, r.err);
    } else {
      // The manager's state is unknown: treat it as out of reach, so that
      // nothing is changed on a guess.
      s.unreachable = true;
      s.detail = Sprintf(serviceDetail::kShowFailed, r.err, firstLine(r.output));
    }
    return s;
  }
  std::map<std::string, std::string> props;
  size_t at = 0;
  // A last line without a newline is still taken. Properties are found by name, so their order
  // does not matter, and only the first '=' splits a line.
  while (at < r.output.size()) {
    size_t nl = r.output.find('\n', at);
    std::string line = r.output.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    at = nl == std::string::npos ? r.output.size() : nl + 1;
    size_t eq = line.find('=');
    if (eq != std::string::npos) props[line.substr(0, eq)] = trimmed(line.substr(eq + 1));
  }
  // systemctl show can succeed for a unit that does not exist, so LoadState decides, not the exit
  // status. A property that was not printed reads as empty, which counts as not installed.
  s.installed = props["LoadState"] == "loaded";
  if (!s.installed) {
    s.detail = Sprintf(serviceDetail::kNotInstalled, names.unit);
    return s;
  }
  // Any state but "enabled" counts, an empty one included.
  s.needsEnabling = props["UnitFileState"] != "enabled";
  s.detail = Sprintf(serviceDetail::kInstalled, names.unit, props["UnitFileState"],
                     props["ActiveState"]);
  return s;
}

Error startNodeService(const shellFn& sh, const serviceNames& names) {
  if (!isLinux()) return Errorf(serviceDetail::kNotImplemented, kOS);
  return systemctl(sh, {"start", names.unit});
}

Error stopNodeService(const shellFn& sh, const serviceNames& names) {
  if (!isLinux()) return Errorf(serviceDetail::kNotImplemented, kOS);
  return systemctl(sh, {"stop", names.unit});
}

Error enableNodeService(const shellFn& sh, const serviceNames& names) {
  // Does nothing and succeeds on other systems, unlike start and stop, which report an error
  // there.
  if (!isLinux()) return {};
  return systemctl(sh, {"enable", names.unit});
}

Error reloadServices(const shellFn& sh) {
  if (!isLinux()) return {};
  return systemctl(sh, {"daemon-reload"});
}

}  // namespace vox::agent
