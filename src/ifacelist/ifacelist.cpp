/*
 * Answers interface and address queries by trying named sources in turn and returning the first
 * success, or the joined causes when each one fails. Listing interfaces starts with the system,
 * while asking for addresses starts with the shell's list. The system side walks getifaddrs,
 * merging its entries by interface name and converting socket addresses to IPNet. The installed
 * source function is the one piece of shared state, guarded by a mutex that is released before the
 * function is called.
 */
#include "ifacelist/ifacelist.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "base/format.h"

namespace vox::ifacelist {
namespace {

// These names start the lines of a joined error, so callers see them and the tests compare them
// literally.
constexpr std::string_view kSystemName = "стандартная библиотека";
constexpr std::string_view kDumpName = "свой дамп";
constexpr std::string_view kShellName = "площадка";

// Guards the function object behind source(): shared for copying it, exclusive for replacing it.
std::shared_mutex sourceMu;
Source& source() {
  // Never deleted, so no destructor runs at exit and a late call still finds a live object.
  static Source* s = new Source();
  return *s;
}

Result<std::vector<Known>> supplied() {
  Source src;
  {
    // Only the copy is made under the lock. The source runs after it is released, so a slow source
    // does not block SetSource, and one that calls SetSource itself does not deadlock.
    std::shared_lock lk(sourceMu);
    src = source();
  }
  // Calling an empty std::function would throw, so an absent source becomes an ordinary error
  // here.
  if (!src) return Error::New("интерфейсы может назвать только площадка, а она их не назвала");
  return src();
}

// Stands in for the dump source, which keeps its place in the order and its line in the joined
// error.
Error noDump() { return Error::New("своего пути к интерфейсам на этой платформе нет"); }

template <class T>
struct attempt {
  std::string_view name;
  std::function<Result<T>()> run;
};

// The first attempt without error wins; else every cause, one per line.
template <class T>
Result<T> firstAnswer(const std::vector<attempt<T>>& attempts) {
  std::vector<Error> causes;
  std::string text;
  for (const auto& a : attempts) {
    Result<T> r = a.run();
    if (r.ok()) return r;
    // The newline goes before each line except the first, so the text has no trailing one.
    if (!text.empty()) text += "\n";
    text += Sprintf("%s: %v", a.name, r.error());
    causes.push_back(r.error());
  }
  return Join(text, std::move(causes));
}

int maskBits(const sockaddr* mask) {
  if (!mask) return 0;
  int bits = 0;
  const uint8_t* b = nullptr;
  size_t n = 0;
  if (mask->sa_family == AF_INET) {
    b = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
    n = 4;
  } else if (mask->sa_family == AF_INET6) {
    b = reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr.s6_addr;
    n = 16;
  }
  for (size_t i = 0; i < n; ++i) bits += std::popcount(b[i]);
  return bits;
}

// Returns nothing for a null address or a family other than IPv4 and IPv6, such as the link-layer
// entries getifaddrs also lists. For IPv4 the last 12 bytes stay zero, which the defaulted
// comparison of IPNet relies on.
std::optional<IPNet> fromSockaddr(const sockaddr* addr, const sockaddr* mask) {
  if (!addr) return std::nullopt;
  IPNet net;
  if (addr->sa_family == AF_INET) {
    std::memcpy(net.ip.data(), &reinterpret_cast<const sockaddr_in*>(addr)->sin_addr, 4);
  } else if (addr->sa_family == AF_INET6) {
    net.v6 = true;
    std::memcpy(net.ip.data(), reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr.s6_addr, 16);
  } else {
    return std::nullopt;
  }
  net.bits = maskBits(mask);
  return net;
}

// Maps the platform's flag bits to this module's own values; bits without a counterpart are
// dropped.
uint32_t flagBits(unsigned f) {
  uint32_t out = 0;
  if (f & IFF_UP) out |= kUp;
  if (f & IFF_BROADCAST) out |= kBroadcast;
  if (f & IFF_LOOPBACK) out |= kLoopback;
  if (f & IFF_POINTOPOINT) out |= kPointToPoint;
  if (f & IFF_MULTICAST) out |= kMulticast;
  if (f & IFF_RUNNING) out |= kRunning;
  return out;
}

int mtuOf(const std::string& name) {
  // The ioctl needs some socket to act on; nothing is sent through this one. A failure here or in
  // the ioctl gives 0, so an unknown MTU does not fail the listing.
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  ifreq req{};
  // Copying at most IFNAMSIZ - 1 bytes into the zeroed struct keeps the name terminated.
  std::strncpy(req.ifr_name, name.c_str(), IFNAMSIZ - 1);
  int mtu = ::ioctl(fd, SIOCGIFMTU, &req) == 0 ? req.ifr_mtu : 0;
  ::close(fd);
  return mtu;
}

Result<std::vector<Interface>> systemInterfaces() {
  ifaddrs* all = nullptr;
  if (::getifaddrs(&all) != 0) return Errorf("route ip+net: %s", std::strerror(errno));
  std::vector<Interface> out;
  std::map<std::string, size_t> seen;
  for (ifaddrs* a = all; a; a = a->ifa_next) {
    std::string name = a->ifa_name ? a->ifa_name : "";
    // getifaddrs gives one entry per address, so a name can come up several times. The map keeps
    // each name's position in out: out.size() is taken before the push, and emplace leaves the
    // position of a known name alone.
    auto [it, fresh] = seen.emplace(name, out.size());
    if (fresh) {
      Interface i;
      i.Name = name;
      i.Index = static_cast<int>(::if_nametoindex(name.c_str()));
      i.Flags = flagBits(a->ifa_flags);
      i.MTU = mtuOf(name);
      out.push_back(i);
    }
    // The hardware address arrives in its own link-layer entry, which need not be the interface's
    // first, so it is stored through the saved position. Bytes 02 and 0a become "02:0a".
    if (a->ifa_addr && a->ifa_addr->sa_family == AF_PACKET) {
      const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
      std::string hw;
      for (int k = 0; k < ll->sll_halen; ++k) {
        hw += Sprintf(k ? ":%02x" : "%02x", static_cast<unsigned>(ll->sll_addr[k]));
      }
      out[it->second].HardwareAddr = hw;
    }
  }
  ::freeifaddrs(all);
  // Must come after the loop, since sorting makes the positions in seen stale.
  std::sort(out.begin(), out.end(),
            [](const Interface& a, const Interface& b) { return a.Index < b.Index; });
  return out;
}

// Matches by name alone. A name the system does not list gives an empty list and not an error,
// which firstAnswer takes as an answer.
Result<std::vector<IPNet>> systemAddrs(const Interface& iface) {
  ifaddrs* all = nullptr;
  if (::getifaddrs(&all) != 0) return Errorf("route ip+net: %s", std::strerror(errno));
  std::vector<IPNet> out;
  for (ifaddrs* a = all; a; a = a->ifa_next) {
    if (!a->ifa_name || iface.Name != a->ifa_name) continue;
    if (auto net = fromSockaddr(a->ifa_addr, a->ifa_netmask)) out.push_back(*net);
  }
  ::freeifaddrs(all);
  return out;
}

}  // namespace

std::string IPNet::ToString() const {
  char buf[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(v6 ? AF_INET6 : AF_INET, ip.data(), buf, sizeof buf);
  return Sprintf("%s/%d", buf, bits);
}

Result<IPNet> ParsePrefix(std::string_view text) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return Errorf("адрес без длины префикса: %q", text);
  std::string host(text.substr(0, slash));
  std::string_view len = text.substr(slash + 1);
  IPNet net;
  // IPv4 is tried first, and the form that parses also sets the largest prefix length allowed.
  if (::inet_pton(AF_INET, host.c_str(), net.ip.data()) == 1) {
    net.v6 = false;
  } else if (::inet_pton(AF_INET6, host.c_str(), net.ip.data()) == 1) {
    net.v6 = true;
  } else {
    return Errorf("не адрес IP: %q", host);
  }
  int maxBits = net.v6 ? 128 : 32;
  // At most three digits keeps the sum below at 999 or less, so it cannot overflow before the
  // range check.
  if (len.empty() || len.size() > 3) return Errorf("длина префикса %q не годится", len);
  int bits = 0;
  for (char c : len) {
    if (c < '0' || c > '9') return Errorf("длина префикса %q не годится", len);
    bits = bits * 10 + (c - '0');
  }
  if (bits > maxBits) return Errorf("длина префикса %q не годится", len);
  net.bits = bits;
  return net;
}

void SetSource(Source src) {
  // A query that has already copied the old source may still finish with it after this returns.
  std::unique_lock lk(sourceMu);
  source() = std::move(src);
}

System systemListing() { return System{systemInterfaces, systemAddrs}; }

Result<std::vector<Interface>> interfacesWith(const System& sys) {
  using T = std::vector<Interface>;
  // The lambdas hold sys by reference, which is sound because firstAnswer runs them before this
  // call returns.
  return firstAnswer<T>({
      {kSystemName, [&]() -> Result<T> { return sys.interfaces(); }},
      {kDumpName, []() -> Result<T> { return noDump(); }},
      {kShellName,
       []() -> Result<T> {
         auto known = supplied();
         if (!known.ok()) return known.error();
         T out;
         for (const Known& k : *known) out.push_back(k.Iface);
         return out;
       }},
  });
}

Result<std::vector<IPNet>> interfaceAddrsWith(const System& sys, const Interface* iface) {
  using T = std::vector<IPNet>;
  if (!iface) return Error::New("route ip+net: invalid network interface");
  return firstAnswer<T>({
      {kShellName,
       [&]() -> Result<T> {
         auto known = supplied();
         if (!known.ok()) return known.error();
         for (const Known& k : *known) {
           // A match ends the search even if its address list is empty; the system is then not
           // asked.
           if (k.Iface.Index == iface->Index && k.Iface.Name == iface->Name) return k.Addrs;
         }
         // This has to be an error and not an empty list, or firstAnswer would stop here and never
         // reach the system.
         return Errorf("площадка интерфейс %q (индекс %d) не называла", iface->Name,
                       iface->Index);
       }},
      {kSystemName, [&]() -> Result<T> { return sys.addrs(*iface); }},
      {kDumpName, []() -> Result<T> { return noDump(); }},
  });
}

Result<std::vector<Interface>> Interfaces() { return interfacesWith(systemListing()); }

Result<std::vector<IPNet>> InterfaceAddrsByInterface(const Interface* iface) {
  return interfaceAddrsWith(systemListing(), iface);
}

}  // namespace vox::ifacelist
