// The network interfaces and their addresses as calls see them, from three
// sources tried in a fixed order: the system's own listing, a dump of our
// own (none on this platform) and the list a host shell supplied at run
// time. The call stack's network layer asks here and nowhere else, so the
// node's "ifaces" report shows exactly what calls see.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vox::ifacelist {

// Interface flag bits.
inline constexpr uint32_t kUp = 1;
inline constexpr uint32_t kBroadcast = 2;
inline constexpr uint32_t kLoopback = 4;
inline constexpr uint32_t kPointToPoint = 8;
inline constexpr uint32_t kMulticast = 16;
inline constexpr uint32_t kRunning = 32;

struct Interface {
  int Index = 0;
  int MTU = 0;
  std::string Name;
  std::string HardwareAddr;  // empty when unknown
  uint32_t Flags = 0;
  bool operator==(const Interface&) const = default;
};

// An address with the mask of its prefix; the host bits are kept.
struct IPNet {
  bool v6 = false;
  std::array<uint8_t, 16> ip{};  // the first 4 bytes for IPv4
  int bits = 0;
  bool operator==(const IPNet&) const = default;
  // "192.168.1.5/24", "2001:db8::1/64".
  std::string ToString() const;
};

// "192.168.1.5/24" or an IPv6 address with its prefix length.
Result<IPNet> ParsePrefix(std::string_view text);

// One interface as the shell supplied it.
struct Known {
  Interface Iface;
  std::vector<IPNet> Addrs;
  bool operator==(const Known&) const = default;
};

using Source = std::function<Result<std::vector<Known>>()>;

// Installs the supplied list's source, replacing the previous one; an
// empty function removes it.
void SetSource(Source src);

// The system's side: the interfaces and one interface's addresses.
struct System {
  std::function<Result<std::vector<Interface>>()> interfaces;
  std::function<Result<std::vector<IPNet>>(const Interface&)> addrs;
};
// getifaddrs.
System systemListing();

// The first source that answers wins, even with an empty list; when all
// fail, one line "SOURCE: CAUSE" per source.
Result<std::vector<Interface>> Interfaces();
// The supplied list first (index and name must both match), then the
// system, then our own dump.
Result<std::vector<IPNet>> InterfaceAddrsByInterface(const Interface* iface);

// The same over a given system side (tests).
Result<std::vector<Interface>> interfacesWith(const System& sys);
Result<std::vector<IPNet>> interfaceAddrsWith(const System& sys, const Interface* iface);

}  // namespace vox::ifacelist
