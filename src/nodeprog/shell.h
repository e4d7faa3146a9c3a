// The node's standard input under a host shell: network facts lines read
// on their own thread, and the "ifaces" report of what each source of
// interfaces sees.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "ifacelist/ifacelist.h"

namespace vox::nodeprog {

// The longest input line, its line feed included.
inline constexpr size_t kShellLineMax = 64 << 10;
// How long the "ifaces" mode waits for the shell's facts.
inline constexpr auto kFactsWait = std::chrono::milliseconds(500);
// The call path's network layer, named in the report's heading.
inline constexpr std::string_view kCallNetworkLayer = "libnice";

using FactsHandler = std::function<void(std::vector<ifacelist::Known>)>;

// Reads fd line by line on a thread of its own, never joined. Facts lines
// are parsed: their name servers go to useServers, then their interfaces
// to onFacts. Other lines are skipped with a log line. At the end of input
// (or a line over kShellLineMax) onEnd runs when given.
void listenShell(int fd, FactsHandler onFacts, std::function<void()> onEnd);
// Supplies the interfaces to the interface lister and logs them.
void supplyFacts(std::vector<ifacelist::Known> list);
// Hands a shell's name servers to the override; logs a change or a refusal.
void useServers(const std::vector<std::string>& servers);

// The first facts line of fd that parses, waited for at most wait. The
// reader thread outlives a late answer without blocking.
std::optional<std::vector<ifacelist::Known>> factsFromStdin(int fd,
                                                            std::chrono::milliseconds wait);
// One line per interface: "INDEX NAME FLAGS" and its addresses.
std::vector<std::string> describeInterfaces(
    const std::vector<ifacelist::Interface>& ifaces,
    const std::function<Result<std::vector<ifacelist::IPNet>>(const ifacelist::Interface&)>& addrs);
// The report of the "ifaces" mode.
std::vector<std::string> systemInterfaces();

}  // namespace vox::nodeprog
