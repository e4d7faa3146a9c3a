// vox-agent: the console program through which scripts use a node. With no
// verb it bridges JSON lines between standard input and the facade; with a
// verb it asks one question or does one thing and ends with an exit code.
#include <sys/stat.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agentclient/link.h"
#include "agentclient/locks.h"
#include "agentclient/views.h"
#include "base/flags.h"
#include "base/json.h"
#include "fetch.h"
#include "installer.h"
#include "named_agent.h"
#include "service.h"
#include "updown.h"
#include "verbs.h"
#include "termclient/names.h"
#include "termclient/signals.h"
#include "termclient/terminal_safe.h"
#include "termclient/wrap.h"
#include "watch.h"

namespace vox::agent {
namespace {

using agentclient::Emit;

constexpr std::string_view kHelpText =
#include "help_text.inc"
    ;
// Where the commands and views that the line bridge and "get" reach are
// listed, with their fields.
constexpr const char* kReferenceNote =
    "\nevery command and view of the node's facade, with its fields: docs/facade.md in the vox "
    "sources\n"
    "watch's human lines are for a person at a terminal (cut at its width, names marked); a "
    "program reads watch -json\n";

const std::set<std::string, std::less<>> kVerbs = {
    "get",   "knocks", "say",    "read",   "chats",   "health", "watch", "fetch",
    "send-file", "profile", "join", "direct", "accept", "decline", "up", "down"};

std::string joinWords(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

void printHelp() { std::fprintf(stderr, "%.*s\n", static_cast<int>(kHelpText.size()), kHelpText.data()); }

json::Value codeLine(std::string_view code) {
  json::Value v = json::Value::MakeObject();
  v.Set("err", code);
  v.Set("code", code);
  return v;
}

// Every message and human line goes out through the one terminal-safe
// path: a name, title or error text from a member or the node that reached
// a message never moves the cursor, sets a title or the clipboard.
void toStderr(const std::string& text) {
  std::string safe = termclient::terminalSafe(text);
  // On a terminal the agent's own notices carry the client's mark, so a
  // member's text in the feed beside them cannot pass for one.
  static const bool marked = ::isatty(STDERR_FILENO) == 1;
  safe = termclient::markOwnNotice(safe, marked);
  std::fprintf(stderr, "%s\n", safe.c_str());
}
// A JSON record (health): the same value, its controls escaped.
void toStdout(const std::string& text) {
  const std::string safe = termclient::jsonForTerminal(text);
  std::fprintf(stdout, "%s\n", safe.c_str());
  std::fflush(stdout);
}
// A human line of the watch, made terminal-safe by feedLine: the only
// escapes in it are the watch's own marks.
void lineToStdout(const std::string& text) {
  std::fprintf(stdout, "%s\n", text.c_str());
  std::fflush(stdout);
}

// Everything that fails before a verb runs ends here.
int fail(const Error& e) { return failRun(verbEnv{nullptr, "", toStderr, toStdout}, e); }

// The global flags, each with whether it is a switch (takes no value).
const std::map<std::string, bool, std::less<>> kGlobalFlags = {
    {"facade", false}, {"data", false},   {"name", false},  {"password", false},
    {"pin", false},    {"service", false}, {"install", true}, {"device", true},
    {"queue", false},  {"agent", false}};

// The flags of the verbs that have their own.
const std::map<std::string, std::set<std::string, std::less<>>, std::less<>> kVerbFlags = {
    {"say", {"reply", "format"}}, {"watch", {"json", "mine"}},   {"fetch", {"o", "wait"}},
    {"send-file", {"text"}},      {"profile", {"lang"}},         {"join", {"secret"}},
    {"direct", {"text", "name"}}};

// The flag name of a word ("-data", "--data=x"), or empty.
std::string_view flagName(std::string_view w) {
  if (w.size() < 2 || w[0] != '-') return {};
  w.remove_prefix(w[1] == '-' ? 2 : 1);
  return w.substr(0, w.find('='));
}

// Global flags written after the verb, as a person means them: moved before
// it. A name the verb defines itself stays the verb's. "up" and "down" take
// nothing after them, so nothing is moved there (their words are refused).
std::vector<std::string> globalsBeforeVerb(const std::vector<std::string>& args,
                                           size_t verbAt) {
  const std::string& verb = args[verbAt];
  if (verb == "up" || verb == "down") return args;
  auto own = kVerbFlags.find(verb);
  std::vector<std::string> moved, kept;
  for (size_t i = verbAt + 1; i < args.size(); ++i) {
    const std::string& w = args[i];
    if (w == "--") {
      kept.insert(kept.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
      break;
    }
    std::string_view name = flagName(w);
    auto global = kGlobalFlags.find(name);
    if (name.empty() || global == kGlobalFlags.end() ||
        (own != kVerbFlags.end() && own->second.count(name) != 0)) {
      kept.push_back(w);
      continue;
    }
    moved.push_back(w);
    if (!global->second && w.find('=') == std::string::npos && i + 1 < args.size()) {
      moved.push_back(args[++i]);
    }
  }
  std::vector<std::string> out(args.begin(), args.begin() + static_cast<std::ptrdiff_t>(verbAt));
  out.insert(out.end(), moved.begin(), moved.end());
  out.push_back(verb);
  out.insert(out.end(), kept.begin(), kept.end());
  return out;
}

// Words a verb does not use end the run with 2 and say which they were.
int unused(const std::string& verb, const std::vector<std::string>& words) {
  toStderr("[vox-agent] " + verb + ": not used: " + joinWords(words) +
           " (global flags stand before the verb)");
  return 2;
}

int run(const std::vector<std::string>& givenArgs) {
  std::string facade, data, name, password, pin, service, queue, agentName;
  bool installFlag = false, device = false;
  auto define = [&](flags::FlagSet& fs) {
    fs.String("facade", &facade, "ws://127.0.0.1:7777/rerave", "node facade address");
    fs.String("data", &data, agentclient::DefaultDataDir(), "client identity directory");
    fs.String("name", &name, "vox-agent", "client name in the node's client list");
    fs.String("password", &password, "",
              "lock password: needed by a fresh node and by a new client");
    fs.String("pin", &pin, "", "PIN: admits a new client to an unsealed node");
    fs.String("service", &service, "",
              "name of the node service to manage (default: the one the node installer creates)");
    fs.Bool("install", &installFlag,
            "up: fetch and run the published node installer (otherwise up only names the command)");
    fs.Bool("device", &device,
            "device client: enrolls an envelope and unseals the node after a restart without a "
            "password (docs/134)");
    fs.String("queue", &queue, "",
              "read queue shared by watch, read and say (default: <data>/pending-read); clients "
              "in different directories name the same file");
    fs.String("agent", &agentName, "",
              "agent by name: own directory ~/.vox-agent-<name>, own node service and port, "
              "device client (T-425)");
  };
  auto parse = [&](std::unique_ptr<flags::FlagSet>& fs,
                   const std::vector<std::string>& args) -> std::optional<int> {
    fs = std::make_unique<flags::FlagSet>("vox-agent");
    define(*fs);
    if (Error e = fs->Parse(args)) {
      if (!Is(e, flags::kErrHelp)) std::fprintf(stderr, "%s\n", e.text().c_str());
      printHelp();
      std::fputs(fs->Usage().c_str(), stderr);
      // After the flags, so the help text itself stays as it is.
      std::fputs(kReferenceNote, stderr);
      return Is(e, flags::kErrHelp) ? 0 : 2;
    }
    return std::nullopt;
  };
  std::unique_ptr<flags::FlagSet> parsed;
  if (auto code = parse(parsed, givenArgs)) return *code;
  if (!parsed->Args().empty() && kVerbs.count(parsed->Args()[0]) != 0) {
    const size_t verbAt = givenArgs.size() - parsed->Args().size();
    std::vector<std::string> args = globalsBeforeVerb(givenArgs, verbAt);
    if (args != givenArgs) {
      if (auto code = parse(parsed, args)) return *code;
    }
  }
  flags::FlagSet& fs = *parsed;

  const std::vector<std::string>& rest = fs.Args();
  const std::string verb = rest.empty() ? std::string() : rest[0];
  const std::vector<std::string> verbWords(rest.empty() ? rest.end() : rest.begin() + 1, rest.end());
  if (!verb.empty() && kVerbs.count(verb) == 0) {
    json::Value v = codeLine("unknown_command");
    v.Set("raw", joinWords(rest));
    Emit(v);
    printHelp();
    return 2;
  }
  agentclient::viewRequest question;
  if (verb == "get") {
    question = agentclient::ParseGet(verbWords);
    if (!question.code.empty()) {
      json::Value v = codeLine(question.code);
      v.Set("raw", joinWords(rest));
      Emit(v);
      printHelp();
      return 2;
    }
  } else if (verb == "knocks") {
    question.view = "knocks";
  }
  if (!verbWords.empty() && (verb == "knocks" || verb == "chats" || verb == "health" ||
                             verb == "up" || verb == "down")) {
    return unused(verb, verbWords);
  }
  if (verb == "read") {
    std::vector<std::string> flagsGiven;
    for (const std::string& w : verbWords) {
      if (!flagName(w).empty()) flagsGiven.push_back(w);
    }
    if (!flagsGiven.empty()) return unused(verb, flagsGiven);
  }

  std::optional<agentPlan> plan;
  if (fs.Given("agent")) {
    auto home = userHomeDir();
    if (!home.ok()) return fail(home.error());
    auto planned = planAgent(agentName, *home, verb == "up", freePort);
    if (!planned.ok()) return fail(planned.error());
    plan = *planned;
    // The agent's own values stand in for flags not given.
    if (!fs.Given("device")) device = true;
    if (!fs.Given("data")) data = plan->Data;
    if (!fs.Given("facade")) facade = plan->Facade;
    if (!fs.Given("name")) name = plan->Name;
  }
  // Most often a script that read its node's address before the node wrote
  // it; dialing would blame the node for an address nobody gave.
  if (facade.empty()) {
    toStderr("[vox-agent] -facade is empty: give the node's facade address "
             "(ws://HOST:PORT/rerave)");
    return 2;
  }
  const serviceNames services =
      serviceNamesFor(plan ? plan->Name : std::string(), service, fs.Given("service"));
  const std::string identityPath = (std::filesystem::path(data) / "identity.json").string();
  const std::string queuePath =
      queue.empty() ? (std::filesystem::path(data) / "pending-read").string() : queue;

  // The run that creates the identity, and "up", are alone on the directory.
  struct stat st {};
  const bool exclusive = verb == "up" || ::stat(identityPath.c_str(), &st) != 0;
  auto lock = exclusive ? agentclient::LockIdentity(data) : agentclient::LockIdentityShared(data);
  if (!lock.ok()) return fail(lock.error());
  agentclient::credentials cred;
  cred.IdentityPath = identityPath;
  cred.Name = name;
  cred.Password = password;
  cred.Pin = pin;
  cred.Device = device;

  // Once an entry wrote the identity, a first run that goes on (a watch, a
  // line bridge) lets other runs use the directory beside it.
  bool shared = !exclusive;
  auto dial = [&](bool oneShot) {
    auto link = agentclient::client::Dial(facade, oneShot, cred);
    if (link.ok() && !shared) {
      if (Error e = lock->Share()) {
        toStderr("[vox-agent] identity lock not shared: " + e.text());
      }
      shared = true;
    }
    return link;
  };


  if (verb == "up") {
    // A named agent installs its own service whenever it has none.
    installStep install = plan ? agentInstaller(*plan, shell, services)
                               : installStep([] { return publishedInstall(shell); });
    return runUp(installFlag || plan.has_value(),
                 realUpDeps(facade, cred, services, std::move(install)));
  }
  if (verb == "down") {
    return runDown(
        shell, [&](const shellFn& sh) { return nodeService(sh, services); },
        [&](const shellFn& sh) { return stopNodeService(sh, services); });
  }
  const verbEnv env{[&] { return dial(true); }, queuePath, toStderr, toStdout};
  if (verb == "say") return runSay(env, verbWords, std::cin);
  if (verb == "read") return runRead(env, verbWords);
  if (verb == "chats") return runChats(env);
  if (verb == "send-file") {
    std::error_code ec;
    const std::filesystem::path cwd = std::filesystem::current_path(ec);
    return runSendFile(env, verbWords, ec ? std::string() : cwd.string());
  }
  if (verb == "fetch") {
    fetchDeps deps;
    deps.env = env;
    deps.facade = facade;
    deps.download = downloadTo;
    deps.sleep = [](std::chrono::seconds d) { std::this_thread::sleep_for(d); };
    deps.now = [] { return std::chrono::system_clock::now(); };
    return runFetch(deps, verbWords);
  }
  if (verb == "health") {
    return runHealth(env, [&] {
      return askHealth(facade, [] { return std::chrono::system_clock::now(); }, cred);
    });
  }
  if (verb == "profile" || verb == "join" || verb == "direct" || verb == "accept" ||
      verb == "decline") {
    return runCommand(env, verb, verbWords);
  }
  if (!verb.empty() && verb != "get" && verb != "knocks") {
    if (verb == "watch") {
      // Columns of a member's text are counted by the terminal's locale.
      std::setlocale(LC_CTYPE, "");
      auto w = agentclient::LockWatcher(data);
      if (!w.ok()) return fail(w.error());
      // Ctrl-C (and the other ending signals) print what the watch holds
      // back before it ends; between links nothing is held, and the
      // process ends at once.
      watchStop stop;
      termclient::signalThread signals([&stop](int sig) {
        if (!stop.stop(sig)) {
          std::fflush(stdout);
          ::_exit(128 + sig);
        }
      });
      watchDeps deps;
      deps.stop = &stop;
      deps.open = env.open;
      deps.sleep = [](std::chrono::seconds d) { std::this_thread::sleep_for(d); };
      deps.now = [] { return std::chrono::system_clock::now(); };
      deps.say = toStderr;
      deps.print = lineToStdout;
      // Asked per line, so a resized terminal is followed.
      deps.columns = [] { return termclient::terminalColumns(STDOUT_FILENO); };
      deps.styled = ::isatty(STDOUT_FILENO) == 1;
      deps.seenPath = (std::filesystem::path(identityPath).parent_path() / "seen").string();
      deps.queue = queuePath;
      return runWatch(deps, verbWords);
    }
    return fail(Errorf("the verb %s is not available in this build", verb));
  }

  if (!verb.empty()) {
    auto code = agentclient::RunGetFitting([&] { return dial(true); }, question, toStderr);
    return code.ok() ? *code : fail(code.error());
  }
  auto link = dial(false);
  if (!link.ok()) return fail(link.error());
  if ((*link)->Pump(std::cin)) {
    toStderr("[vox-agent] link to the node is gone — exiting");
    return 3;
  }
  (*link)->Close();
  return 0;
}

}  // namespace
}  // namespace vox::agent

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  std::vector<std::string> args(argv + 1, argv + argc);
  int code = vox::agent::run(args);
  std::fflush(stdout);
  // The input reader of the bridge may still sit in a blocking read.
  std::_Exit(code);
}
