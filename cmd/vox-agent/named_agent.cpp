/*
 * Works out where a named agent lives and which port its node listens on, and writes the service
 * file that keeps that node running. planAgent checks the name, then takes the port from
 * agent.json in the agent's directory or, for an "up", picks a free one and saves it there, so
 * later runs reach the same node. writeAgentService puts the directory and port into a systemd
 * unit or a launchd property list, both built from one argument list. The last functions find the
 * node program, the user's home and this program's own path. Nothing here starts a service; the
 * files are only written.
 */
#include "named_agent.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <regex>

#include "base/atomic_file.h"
#include "base/format.h"
#include "base/json.h"
#include "base/shared_values.h"
#include "agentclient/link.h"
#include "installer.h"

namespace vox::agent {

const Error ErrBadAgentName = Error::New("bad agent name");
// planAgent tests for this value to tell "another run saved a port first" from a real write error.
const Error ErrAgentConfExists = Error::New("agent.json exists already");

#if defined(__linux__)
const char* const kOS = "linux";
#elif defined(__APPLE__)
const char* const kOS = "darwin";
#elif defined(_WIN32)
const char* const kOS = "windows";
#else
const char* const kOS = "unknown";
#endif

namespace {

namespace fs = std::filesystem;

// With fs::path an absolute name replaces dir altogether, so name has to be relative for the
// result to lie inside dir.
std::string join(const std::string& dir, const std::string& name) {
  return (fs::path(dir) / name).string();
}

// The bytes are read as unsigned, so those of UTF-8 text, 0x80 and up, do not count as control
// characters.
bool hasControl(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// systemd expands "%" specifiers in every value it reads from a unit.
std::string unitValue(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '%') out += '%';
    out += c;
  }
  return out;
}

// One word of ExecStart. Quoted only when white space, quotes or
// backslashes would otherwise split or change it; "$" is doubled so no
// variable is expanded.
std::string execWord(std::string_view s) {
  // An empty word must be quoted or it would vanish from the command line. For example, /opt/my
  // node$1 holds a space and becomes "/opt/my node$$1", quotes included, while /opt/node passes
  // unchanged.
  bool quote = s.empty();
  for (char c : s) {
    if (c == ' ' || c == '\t' || c == '"' || c == '\'' || c == '\\') quote = true;
  }
  std::string out;
  if (quote) out += '"';
  for (char c : s) {
    if (c == '%') {
      out += "%%";
    } else if (c == '$') {
      out += "$$";
    } else if (quote && (c == '"' || c == '\\')) {
      out += '\\';
      out += c;
    } else {
      out += c;
    }
  }
  if (quote) out += '"';
  return out;
}

// Escapes text between tags, where quotes may stand as they are. One pass over the input means the
// "&" of an inserted entity is not escaped again.
std::string xmlText(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

// Takes the raw value and escapes it here; a caller that escaped it first would have it escaped
// twice.
std::string plistString(std::string_view indent, std::string_view value) {
  return Sprintf("%s<string>%s</string>\n", indent, xmlText(value));
}

}  // namespace

// One leading letter or digit plus up to 39 more characters gives the limit of 40. Since "/" and
// "." are refused, the name cannot lead out of the directory name planAgent builds from it.
Error checkAgentName(const std::string& name) {
  static const std::regex pattern("^[a-z0-9][a-z0-9-]{0,39}$");
  if (std::regex_match(name, pattern)) return {};
  return agentclient::namedError(
      ErrBadAgentName,
      Sprintf("agent name %q: use a-z, 0-9 and '-', up to 40 characters", name));
}

// A missing file is no error: it gives a default agentConf, and planAgent goes by its found field.
// An unreadable or malformed file is an error, so a damaged one does not lead to a new port being
// picked.
Result<agentConf> loadAgentConf(const std::string& agentHome) {
  auto text = ReadFile(join(agentHome, "agent.json"));
  if (!text.ok()) {
    if (Is(text.error(), kErrNotExist)) return agentConf{};
    return text.error();
  }
  auto v = json::Parse(*text);
  if (!v.ok()) return Errorf("agent.json: %w", v.error());
  if (!v->IsObject()) return Error::New("agent.json: not a JSON object");
  int64_t port = 0;
  // A missing or null port leaves 0 and so ends in "no port" below, as do 0 and negative numbers.
  // A port written as a string is refused as not an integer.
  if (const json::Value* p = v->FindFold("port"); p != nullptr && !p->IsNull()) {
    auto n = p->AsInt64();
    if (!p->IsNumber() || !n) return Error::New("agent.json: port is not an integer");
    port = *n;
  }
  if (port <= 0) return Error::New("agent.json: no port");
  if (port > 65535) return Errorf("agent.json: port %d is out of range", port);
  return agentConf{static_cast<int>(port), true};
}

// Creates agent.json but does not replace one: when the file is there already, the result is
// ErrAgentConfExists and its content stays.
Error saveAgentConf(const std::string& agentHome, int port) {
  if (Error e = MakeDirs(agentHome, 0700)) return e;
  json::Value v = json::Value::MakeObject();
  v.Set("port", port);
  auto text = json::MarshalIndent(v);
  if (!text.ok()) return text.error();
  // Written whole beside, then linked in only where no file is.
  const std::string path = join(agentHome, "agent.json");
  // The process id keeps two runs saving at the same moment from writing the same temporary file.
  const std::string tmp = path + ".new-" + std::to_string(::getpid());
  if (Error e = WriteFileAtomic(tmp, *text + "\n", 0600)) return e;
  // link fails with EEXIST when the target exists, so of two runs exactly one wins. A rename would
  // overwrite the winner's port.
  const int linked = ::link(tmp.c_str(), path.c_str());
  // Saved at once, because the unlink that follows may change errno.
  const int linkErr = errno;
  ::unlink(tmp.c_str());
  if (linked != 0) {
    if (linkErr == EEXIST) return ErrAgentConfExists;
    return PathError("link", path, linkErr);
  }
  return {};
}

// Binds port 0 so that the kernel picks a port, then reads it back. The socket is closed before
// returning, so the port was free at that moment but is not held for the caller.
Result<int> freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Errorf("listen tcp 127.0.0.1:0: %s", ErrnoText(errno));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  Error err;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    // The message is made before close, which could change errno; the error is kept in err so that
    // the socket is closed on both paths.
    err = Errorf("listen tcp 127.0.0.1:0: %s", ErrnoText(errno));
  } else {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  if (err) return err;
  return port;
}

Result<agentPlan> planAgent(const std::string& name, const std::string& userHome, bool up,
                            const portPicker& pick) {
  if (Error e = checkAgentName(name)) return e;
  agentPlan p;
  p.Name = name;
  p.Data = join(userHome, ".vox-agent-" + name);
  auto conf = loadAgentConf(p.Data);
  if (!conf.ok()) return conf.error();
  if (conf->found) {
    p.Port = conf->port;
  } else if (up) {
    auto port = pick();
    if (!port.ok()) return port.error();
    // Kept for good: a later "up" that fails still reuses it.
    Error saved = saveAgentConf(p.Data, *port);
    // Another "up" saved its port between the load above and this save. Its port is taken and the
    // one picked here dropped, so both runs plan for the same node.
    if (Is(saved, ErrAgentConfExists)) {
      auto theirs = loadAgentConf(p.Data);
      if (!theirs.ok()) return theirs.error();
      p.Port = theirs->port;
    } else if (saved) {
      return saved;
    } else {
      p.Port = *port;
      // Set only when this call wrote agent.json itself, not when the port was read from it.
      p.Fresh = true;
    }
  } else {
    return Errorf(
        "agent %s is not up yet; run: vox-agent -agent %s -password '<lock password>' up", name,
        name);
  }
  p.Facade = Sprintf("ws://127.0.0.1:%d/rerave", p.Port);
  return p;
}

// A variable that is set but empty counts as not set.
std::string agentSite() {
  const char* v = std::getenv(std::string(kAgentSiteEnv).c_str());
  if (v != nullptr && *v != '\0') return v;
  return std::string(kAgentDefaultSite);
}

// Plain words without any quoting; agentUnit and agentPlist each escape them for their own format.
// The listen address has to agree with the Facade that planAgent builds from the same port.
std::vector<std::string> agentNodeArgs(const std::string& agentHome, int port) {
  return {"-data",  join(agentHome, "node"),
          "-listen", Sprintf("127.0.0.1:%d", port),
          "-site",  agentSite(),
          "-no-web"};
}

// Every word of the command goes through execWord, while the other values need only unitValue. The
// description names the last part of agentHome, such as .vox-agent-bot.
std::string agentUnit(const std::string& nodePath, const std::string& agentHome, int port) {
  std::string exec = execWord(nodePath);
  for (const std::string& a : agentNodeArgs(agentHome, port)) exec += " " + execWord(a);
  return "[Unit]\n"
         "Description=VOX node of agent " + unitValue(fs::path(agentHome).filename().string()) +
         "\n"
         "\n"
         "[Service]\n"
         "ExecStart=" + exec + "\n"
         // WorkingDirectory takes the rest of the line as the path, white
         // space included, and knows no quoting.
         "WorkingDirectory=" + unitValue(agentHome) + "\n"
         "Restart=always\n"
         "RestartSec=5\n"
         "\n"
         "[Install]\n"
         "WantedBy=default.target\n";
}

// launchd takes each argument as a separate string, so a path with spaces needs no quoting, only
// XML escaping. RunAtLoad and KeepAlive do here what the install section and Restart=always do in
// the unit.
std::string agentPlist(const std::string& label, const std::string& nodePath,
                       const std::string& agentHome, int port) {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n"
      "    <key>Label</key>\n" +
      plistString("    ", label) +
      "    <key>ProgramArguments</key>\n"
      "    <array>\n" +
      plistString("        ", nodePath);
  for (const std::string& a : agentNodeArgs(agentHome, port)) out += plistString("        ", a);
  // Standard output and standard error share this one file.
  const std::string log = join(agentHome, "node.log");
  out += "    </array>\n"
         "    <key>RunAtLoad</key>\n"
         "    <true/>\n"
         "    <key>KeepAlive</key>\n"
         "    <true/>\n"
         "    <key>WorkingDirectory</key>\n" +
         plistString("    ", agentHome) +
         "    <key>StandardOutPath</key>\n" +
         plistString("    ", log) +
         "    <key>StandardErrorPath</key>\n" +
         plistString("    ", log) +
         "    <key>ProcessType</key>\n"
         "    <string>Background</string>\n"
         "</dict>\n"
         "</plist>\n";
  return out;
}

Result<std::string> agentServicePath(const std::string& os, const std::string& userHome,
                                     const serviceNames& names) {
  if (os == "linux") {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    // A relative or empty XDG_CONFIG_HOME is ignored, as the XDG base directory rules ask, and
    // .config in the home is used. names.unit is taken as it stands, so it must carry its own
    // suffix; the label gets .plist added.
    const std::string config =
        (xdg != nullptr && xdg[0] == '/') ? std::string(xdg) : join(userHome, ".config");
    return join((fs::path(config) / "systemd" / "user").string(), names.unit);
  }
  if (os == "darwin") {
    return join((fs::path(userHome) / "Library" / "LaunchAgents").string(), names.label + ".plist");
  }
  return Errorf("agent service is not implemented for %s", os);
}

Result<std::string> writeAgentService(const std::string& os, const std::string& userHome,
                                      const serviceNames& names, const std::string& nodePath,
                                      int port, const std::string& agentHome) {
  // This only computes the path, and refuses systems other than the two known ones. Nothing is
  // created on disk until the checks below have passed.
  VOX_ASSIGN_OR_RETURN(std::string file, agentServicePath(os, userHome, names));
  const std::string dir = fs::path(file).parent_path().string();
  // A unit name is one file name: a "/" in "-service" would write elsewhere.
  if (names.unit.find('/') != std::string::npos || names.label.find('/') != std::string::npos) {
    return Errorf("agent service: %q is no file name", names.unit);
  }
  std::string text;
  // A line break would end the value early and start a line of the
  // file's own; neither format can carry one in a path.
  for (const std::string* s : {&nodePath, &agentHome}) {
    if (hasControl(*s)) {
      return Errorf("agent service: %q holds a control character, which a service file "
                    "cannot carry", *s);
    }
  }
  // Anything but linux is darwin by now, since agentServicePath has returned an error for the
  // rest.
  text = os == "linux" ? agentUnit(nodePath, agentHome, port)
                       : agentPlist(names.label, nodePath, agentHome, port);
  if (Error e = MakeDirs(dir, 0755)) return e;
  // The node's data directory is open to the user alone, unlike the service directory. It is made
  // before the service file, so a file that gets written has its directory in place.
  if (Error e = MakeDirs(join(agentHome, "node"), 0700)) return e;
  if (Error e = WriteFileAtomic(file, text, 0644)) return e;
  return file;
}

// For /opt/vox/vox-agent this gives /opt/vox/vox-dozaz. stat follows symbolic links, so a link to
// a regular file is accepted and a directory of that name is not.
Result<std::string> dozazBeside(const std::string& self) {
  std::string program = "vox-dozaz";
  if (self.ends_with(".exe")) program += ".exe";
  const std::string path = (fs::path(self).parent_path() / program).string();
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return path;
  // The hint is appended after formatting, so a "%" in a configured address is not read as a
  // format verb.
  return Error::New(Sprintf("no %s next to %s; install the console set: ", program, self) +
                    installerHint());
}

Result<std::string> userHomeDir() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') return std::string(home);
  struct passwd pw {};
  struct passwd* found = nullptr;
  // The strings in pw point into this buffer, so the directory is copied out before the function
  // returns.
  std::vector<char> buf(16384);
  // getpwuid_r also returns 0 when the user has no entry, and then leaves found null; both must be
  // checked.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] != '\0') {
    return std::string(found->pw_dir);
  }
  return Error::New("$HOME is not defined");
}

// The kernel's link names the running file itself, whatever the working directory or the symbolic
// link it was started through, so its parent is the directory where the program really lies.
Result<std::string> selfPath() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return Errorf("own program path: %s", ec.message());
  return p.string();
}

}  // namespace vox::agent
