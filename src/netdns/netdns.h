// Name servers named to the node (its "dns" flag, later the shell's facts)
// where the system offers no list of its own. The list is replaced whole
// and read without a lock; each dial to a name server starts one server
// further along, so lookups spread over the list.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace vox::netdns {

// Each name server is given this long to accept a connection.
inline constexpr auto kDialLimit = std::chrono::seconds(3);

// Trims each entry and skips empty ones; an IP with a port keeps its port
// text, a bare IP gets port 53; IPv6 hosts are written in brackets, the
// host text as given. Anything else (a host name, "[v6]" without a port)
// fails quoting the entry as given.
Result<std::vector<std::string>> Normalize(const std::vector<std::string>& entries);
// Normalises and makes the list current; changed is false when the list
// equals the current one element by element.
Result<bool> Use(const std::vector<std::string>& entries);
// The current list; empty when none was named.
std::vector<std::string> Servers();
// Looks host up with our own client at the current servers: A and AAAA
// over UDP, over TCP when an answer is truncated; the answers of one query
// are kept when the other fails.
Result<std::vector<std::string>> LookupHost(const Context& ctx, const std::string& host);
// Makes LookupHost the node's resolver (the HTTP client's lookups: the
// site's configuration); later calls do nothing. A list set by Use before
// or after takes effect at the next lookup.
void Install();
// The node's one resolver for its outgoing dials (the relays among them):
// the system's until Install ran, our own client after. Host names that are
// IP addresses come back as they are.
Result<std::vector<std::string>> Resolve(const Context& ctx, const std::string& host);

// Opens a connection (a socket) to address on network "udp" or "tcp"
// within limit; the default is a plain non-blocking connect.
using Dialer = std::function<Result<int>(const Context& ctx, std::string_view network,
                                         const std::string& address,
                                         std::chrono::nanoseconds limit)>;
Result<int> dialSocket(const Context& ctx, std::string_view network, const std::string& address,
                       std::chrono::nanoseconds limit);

// Connects to a name server for the resolver: starts at the next server of
// the rotation and tries each once. The address the resolver proposes is
// ignored.
Result<int> dialNamed(const Context& ctx, std::string_view network, const std::string& proposed,
                      const Dialer& dial = dialSocket);

}  // namespace vox::netdns
