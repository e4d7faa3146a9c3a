/*
 * Reads network facts from a descriptor and reports the interfaces the node can see. readLines
 * cuts the byte stream into lines for both readers: listenShell passes parsed facts on until the
 * input ends, while factsFromStdin stops at the first facts line that parses and gives up after a
 * time limit. Both readers run on detached threads, so what they use must outlive the caller.
 * systemInterfaces gathers the system's list, the shell's facts and the call path's addresses into
 * one report.
 */
#include "nodeprog/shell.h"

#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "base/format.h"
#include "base/log.h"
#include "netdns/netdns.h"
#include "netfacts/netfacts.h"
#include "webrtc/stack.h"

namespace vox::nodeprog {
namespace {

// Calls onLine for each line of fd (without its line feed); answers the
// read's fault, none at a clean end of input.
Error readLines(int fd, const std::function<bool(const std::string&)>& onLine) {
  std::string line;
  line.reserve(4096);
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal interrupted the read before any data came; try again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Errorf("read: %s", std::strerror(errno));
    if (n == 0) {
      // Input may end without a line feed; the last partial line still counts.
      if (!line.empty()) onLine(line);
      return {};
    }
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] == '\n') {
        // The handler's false ends reading without an error; bytes already in buf after this line
        // are dropped.
        if (!onLine(line)) return {};
        line.clear();
        continue;
      }
      // The limit counts the line feed: 65535 bytes are kept, and one more that is not a line feed
      // fails at once, before the line's end is seen.
      if (line.size() + 1 >= kShellLineMax) {
        return Errorf("строка длиннее %d байт", kShellLineMax);
      }
      line.push_back(buf[i]);
    }
  }
}

std::string flagWords(uint32_t flags) {
  static constexpr std::pair<uint32_t, std::string_view> kWords[] = {
      {ifacelist::kUp, "up"},
      {ifacelist::kBroadcast, "broadcast"},
      {ifacelist::kLoopback, "loopback"},
      {ifacelist::kPointToPoint, "pointtopoint"},
      {ifacelist::kMulticast, "multicast"},
      {ifacelist::kRunning, "running"},
  };
  std::string out;
  for (const auto& [bit, word] : kWords) {
    if (!(flags & bit)) continue;
    if (!out.empty()) out += "|";
    out += word;
  }
  // Bits without a word are passed over, so flags with none of these bits give "0"; up and
  // loopback give "up|loopback".
  return out.empty() ? "0" : out;
}

}  // namespace

void supplyFacts(std::vector<ifacelist::Known> list) {
  // Described first, because the list is moved away on the next line.
  std::string text = netfacts::Describe(list);
  netfacts::Supply(std::move(list));
  log::Print(Sprintf("оболочка назвала сеть: %s", text));
}

void useServers(const std::vector<std::string>& servers) {
  // No servers named means no change, not an empty list.
  if (servers.empty()) return;
  auto changed = netdns::Use(servers);
  if (!changed.ok()) {
    log::Print(Sprintf("узел: серверы имён от оболочки не приняты: %v", changed.error()));
    return;
  }
  if (*changed) log::Print(Sprintf("имена разрешаются серверами: %v", netdns::Servers()));
}

void listenShell(int fd, FactsHandler onFacts, std::function<void()> onEnd) {
  std::thread([fd, onFacts = std::move(onFacts), onEnd = std::move(onEnd)] {
    Error err = readLines(fd, [&](const std::string& line) {
      if (!netfacts::Looks(line)) {
        log::Print("узел: в приватном канале строка не о сети — пропущена");
        // True keeps reading: a bad line costs only itself.
        return true;
      }
      auto facts = netfacts::Parse(line);
      if (!facts.ok()) {
        log::Print(Sprintf("узел: факты сети не разобраны: %v", facts.error()));
        return true;
      }
      useServers(facts->DNS);
      if (onFacts) onFacts(std::move(facts->Interfaces));
      return true;
    });
    if (err) log::Print(Sprintf("узел: приватный канал оболочки оборвался: %v", err));
    // Runs after the last log line, on this thread, for a clean end and a fault alike.
    if (onEnd) onEnd();
  }).detach();
}

std::optional<std::vector<ifacelist::Known>> factsFromStdin(int fd,
                                                            std::chrono::milliseconds wait) {
  // Shared with the reader, which may outlive this call: the one answer
  // is kept, never waited on by the reader.
  struct answer {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<std::vector<ifacelist::Known>> list;
  };
  auto a = std::make_shared<answer>();
  std::thread([fd, a] {
    (void)readLines(fd, [&](const std::string& line) {
      if (!netfacts::Looks(line)) return true;
      auto facts = netfacts::Parse(line);
      if (!facts.ok()) {
        std::printf("факты сети не разобраны: %s\n", facts.error().text().c_str());
        std::fflush(stdout);
        return true;
      }
      std::lock_guard lk(a->mu);
      a->list = std::move(facts->Interfaces);
      a->cv.notify_all();
      return false;
    });
  }).detach();
  std::unique_lock lk(a->mu);
  // An input that ends without facts notifies nobody, so the call then lasts the full wait and
  // answers nullopt.
  a->cv.wait_for(lk, wait, [&] { return a->list.has_value(); });
  return a->list;
}

std::vector<std::string> describeInterfaces(
    const std::vector<ifacelist::Interface>& ifaces,
    const std::function<Result<std::vector<ifacelist::IPNet>>(const ifacelist::Interface&)>&
        addrs) {
  if (ifaces.empty()) return {"интерфейсов нет вовсе — ICE собирать нечего"};
  std::vector<std::string> out;
  for (const auto& i : ifaces) {
    std::string line = Sprintf("%d %s %s", i.Index, i.Name, flagWords(i.Flags));
    // A failed lookup is written into the interface's own line, and the rest are still listed.
    auto got = addrs(i);
    if (!got.ok()) {
      line += Sprintf(" адреса не отдались: %v", got.error());
    } else if (got->empty()) {
      line += " без адресов";
    } else {
      for (const auto& a : *got) line += " " + a.ToString();
    }
    out.push_back(line);
  }
  return out;
}

std::vector<std::string> systemInterfaces() {
  std::vector<std::string> out{"стандартная библиотека:"};
  ifacelist::System sys = ifacelist::systemListing();
  auto own = sys.interfaces();
  if (!own.ok()) {
    out.push_back("  интерфейсы не перечисляются: " + own.error().text());
  } else {
    for (auto& l : describeInterfaces(*own, sys.addrs)) out.push_back("  " + l);
  }
  // The shell's section appears only when Known succeeds.
  if (auto known = netfacts::Known(); known.ok()) {
    out.push_back("оболочка назвала:");
    out.push_back("  " + netfacts::Describe(*known));
  }
  // What a call's ICE agent is given, by the same choice the stack makes.
  out.push_back(Sprintf("путь звонка (%s):", kCallNetworkLayer));
  webrtc::AddressChoice used = webrtc::GatherAddresses(call::Configuration{});
  for (const auto& p : used.Problems) out.push_back("  адреса не отдались: " + p);
  if (used.Addresses.empty()) {
    out.push_back("  адресов нет — агент ICE соберёт кандидатов сам");
  } else {
    for (const auto& a : used.Addresses) out.push_back("  " + a);
  }
  return out;
}

}  // namespace vox::nodeprog
