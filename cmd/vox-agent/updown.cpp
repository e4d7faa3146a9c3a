/*
 * Carries out the "up" and "down" verbs and turns their outcome into an exit code, with JSON
 * results on standard output and messages on standard error. runUp probes the facade first,
 * enables, starts or installs the service as needed, then polls for the facade and the relay link
 * within one shared time budget. It reaches the outside only through upDeps, which realUpDeps
 * fills with the real calls, so clock, sleep and service manager can be replaced. An unreachable
 * service manager ends either verb with 4 before anything is changed.
 */
#include "updown.h"

#include <unistd.h>

#include <optional>
#include <thread>

#include "agentclient/link.h"
#include "base/format.h"

namespace vox::agent {

namespace {

// Goes on after partial writes and interrupts. Other failures are dropped, so lost output does not
// change the exit code.
void writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

// A record in its field order, "<", ">" and "&" escaped.
std::string recordLine(const json::Value& v) {
  std::string line;
  // A true result is an error; the reader still gets one valid JSON line.
  if (json::Write(v, &line)) line = "{}";
  return line + "\n";
}

int unreachableExit(const serviceState& s, const console& io) {
  io.err(Sprintf(
      "[vox-agent] systemd --user is unreachable (%s); the service state is unknown, nothing was "
      "changed. Run from a login session or set XDG_RUNTIME_DIR=/run/user/$(id -u); for the "
      "service to outlive the session: loginctl enable-linger $USER\n",
      s.detail));
  return 4;
}

int failed(const Error& e, const console& io) {
  io.err(Sprintf("[vox-agent] %v\n", e));
  return 1;
}

}  // namespace

console console::standard() {
  return console{[](std::string_view s) { writeAll(1, s); },
                 [](std::string_view s) { writeAll(2, s); }};
}

upDeps realUpDeps(const std::string& facade, const agentclient::credentials& cred,
                  const serviceNames& names, installStep install) {
  upDeps d;
  d.shell = shell;
  // The lambdas hold copies of names, facade and cred, so the result may outlive the arguments.
  d.state = [names](const shellFn& sh) { return nodeService(sh, names); };
  d.start = [names](const shellFn& sh) { return startNodeService(sh, names); };
  d.enable = [names](const shellFn& sh) { return enableNodeService(sh, names); };
  d.install = std::move(install);
  d.probe = [facade, cred]() -> Error {
    // Only whether the dial succeeds matters; the link is closed at once.
    auto link = agentclient::client::Dial(facade, true, cred);
    if (!link.ok()) return link.error();
    (*link)->Close();
    return {};
  };
  d.health = [facade, cred]() {
    return askHealth(facade, [] { return std::chrono::system_clock::now(); }, cred);
  };
  // A steady clock, so that setting the system time does not stretch or cut the budget.
  d.now = [] { return std::chrono::steady_clock::now(); };
  d.sleep = [](std::chrono::nanoseconds t) { std::this_thread::sleep_for(t); };
  return d;
}

std::string upPartialWords(const health& h, double seconds) {
  // An unset profile means it is not known and gets the general message; only a known false asks
  // for a profile.
  if (h.profile && !*h.profile) {
    return Sprintf(
        "the node is up but has no profile yet, so it does not go to the relay (%.1fs); create "
        "one: vox-agent [flags] profile <name>",
        seconds);
  }
  return Sprintf("the node is up but has no relay link after %.1fs", seconds);
}

int runUp(bool installAllowed, const upDeps& d, const console& io) {
  const auto start = d.now();
  auto spent = [&] { return d.now() - start; };
  // "did" tells about starting or installing only. Enabling is reported apart, so a running node
  // that was merely enabled gives "nothing" plus "enabled".
  std::string did = "nothing";
  bool enabled = false;

  // probe returns an Error, so this branch means that the node answers. An unsupported manager is
  // no obstacle here: needsEnabling stays false and a node started by hand goes on to the relay
  // check.
  if (!d.probe()) {
    serviceState s = d.state(d.shell);
    if (s.unreachable) return unreachableExit(s, io);
    if (s.needsEnabling) {
      if (Error e = d.enable(d.shell)) return failed(e, io);
      enabled = true;
    }
  } else {
    serviceState s = d.state(d.shell);
    if (s.unreachable) return unreachableExit(s, io);
    if (!s.supported) {
      io.err(Sprintf("[vox-agent] %s; start the node yourself: %s\n", s.detail, installerHint()));
      return 1;
    }
    if (s.installed) {
      if (s.needsEnabling) {
        if (Error e = d.enable(d.shell)) return failed(e, io);
        enabled = true;
      }
      if (Error e = d.start(d.shell)) return failed(e, io);
      did = "started";
    } else if (!installAllowed) {
      // Exit code 2 is kept for this case, so a caller can tell that repeating with -install would
      // help.
      io.err(Sprintf(
          "[vox-agent] the node is not installed; run it yourself or repeat with -install:\n  %s\n",
          installerHint()));
      return 2;
    } else {
      if (Error e = d.install()) return failed(e, io);
      did = "installed";
    }
    // The facade, within the budget.
    while (spent() < kUpLimit) {
      if (!d.probe()) break;
      d.sleep(kUpPoll);
    }
    // Decides the outcome, since the loop discards its errors. It also gives the node one try when
    // starting or installing used up the whole budget and the loop never ran.
    if (Error e = d.probe()) {
      io.err(Sprintf("[vox-agent] the node did not answer within %s: %v\n",
                     FormatDuration(kUpLimit), e));
      return 1;
    }
  }

  // The relay, within what is left of the same budget.
  std::optional<health> last;
  for (;;) {
    auto h = d.health();
    if (!h.ok()) {
      if (spent() >= kUpLimit) return failed(h.error(), io);
      d.sleep(kUpPoll);
      continue;
    }
    // Set before any break, so last is filled when it is used below.
    last = *h;
    // A node known to have no profile does not go to the relay, so waiting longer would be
    // pointless.
    if (h->online || (h->profile && !*h->profile) || spent() >= kUpLimit) break;
    d.sleep(kUpPoll);
  }

  const double seconds = std::chrono::duration<double>(spent()).count();
  json::Value result = json::Value::MakeObject();
  result.Set("seconds", seconds);
  result.Set("did", did);
  if (enabled) result.Set("enabled", true);
  result.Set("node", last->toJSON());
  if (last->online) {
    io.out(recordLine(result));
    return 0;
  }
  // The node is up but without a relay link: the same record is printed as on success, and exit
  // code 3 marks the difference.
  io.err("[vox-agent] " + upPartialWords(*last, seconds) + "\n");
  io.out(recordLine(result));
  return 3;
}

int runDown(const shellFn& sh, const std::function<serviceState(const shellFn&)>& state,
            const std::function<Error(const shellFn&)>& stop, const console& io) {
  serviceState s = state(sh);
  if (s.unreachable) return unreachableExit(s, io);
  if (!s.supported) {
    io.err(Sprintf("[vox-agent] %s\n", s.detail));
    return 1;
  }
  // An absent service already is what "down" asks for, so this succeeds without calling stop.
  if (!s.installed) {
    io.out("{\"down\":true,\"was\":\"absent\"}\n");
    return 0;
  }
  if (Error e = stop(sh)) return failed(e, io);
  io.out("{\"down\":true,\"was\":\"installed\",\"kept\":\"data and binaries\"}\n");
  return 0;
}

}  // namespace vox::agent
