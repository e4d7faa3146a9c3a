// The parts of the stack that need no GStreamer: ICE server URIs in
// webrtcbin's form, the local addresses a connection gathers on, the media
// ids of an SDP text and the names of the connection states.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>

#include "base/format.h"
#include "webrtc/stack.h"

namespace vox::webrtc {
namespace {

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         c == '-' || c == '.' || c == '_' || c == '~';
}

std::string escape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// A host as a relay may name it: a name, an IPv4 address or a bracketed
// IPv6 address; nothing that could change what the URI says.
bool plainHost(std::string_view h) {
  if (h.empty() || h.size() > 253) return false;
  if (h.front() == '[') {
    if (h.back() != ']' || h.size() < 3) return false;
    return std::all_of(h.begin() + 1, h.end() - 1,
                       [](unsigned char c) { return std::isxdigit(c) || c == ':' || c == '.'; });
  }
  return std::all_of(h.begin(), h.end(),
                     [](unsigned char c) { return std::isalnum(c) || c == '-' || c == '.'; });
}

struct parsedURL {
  std::string scheme;  // stun, turn, turns
  std::string host;
  int port = 0;
  std::string transport;  // "" when not given
};

std::optional<parsedURL> parseURL(std::string_view url) {
  parsedURL p;
  const size_t colon = url.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  p.scheme = std::string(url.substr(0, colon));
  std::transform(p.scheme.begin(), p.scheme.end(), p.scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (p.scheme != "stun" && p.scheme != "turn" && p.scheme != "turns") return std::nullopt;
  std::string_view rest = url.substr(colon + 1);
  if (rest.starts_with("//")) rest.remove_prefix(2);
  std::string_view query;
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  std::string_view host = rest, port;
  if (rest.starts_with("[")) {
    const size_t close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = rest.substr(0, close + 1);
    std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else if (size_t c = rest.rfind(':'); c != std::string_view::npos) {
    host = rest.substr(0, c);
    port = rest.substr(c + 1);
  }
  if (!plainHost(host)) return std::nullopt;
  p.host = std::string(host);
  p.port = p.scheme == "turns" ? 5349 : 3478;
  if (!port.empty()) {
    int v = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
    if (ec != std::errc() || end != port.data() + port.size() || v < 1 || v > 65535) {
      return std::nullopt;
    }
    p.port = v;
  }
  if (!query.empty()) {
    if (query == "transport=udp" || query == "transport=tcp") {
      p.transport = std::string(query.substr(10));
    } else {
      return std::nullopt;
    }
  }
  return p;
}

}  // namespace

NiceServers ConvertICEServers(const std::vector<call::ICEServer>& servers) {
  NiceServers out;
  for (const call::ICEServer& s : servers) {
    for (const std::string& url : s.URLs) {
      auto p = parseURL(url);
      if (!p) continue;
      if (p->scheme == "stun") {
        if (out.STUN.empty()) out.STUN = Sprintf("stun://%s:%d", p->host, p->port);
        continue;
      }
      // webrtcbin takes a TURN server only with its credentials.
      if (s.Username.empty()) continue;
      std::string uri = Sprintf("%s://%s:%s@%s:%d", p->scheme, escape(s.Username),
                                escape(s.Credential), p->host, p->port);
      if (!p->transport.empty()) uri += "?transport=" + p->transport;
      out.TURN.push_back(std::move(uri));
    }
  }
  return out;
}

AddressChoice GatherAddressesWith(
    const call::Configuration& c, const Result<std::vector<ifacelist::Interface>>& ifaces,
    const std::function<Result<std::vector<ifacelist::IPNet>>(const ifacelist::Interface&)>&
        addrs) {
  AddressChoice out;
  if (c.ICELoopback) out.Addresses.push_back("127.0.0.1");
  // Loopback alone confines the agent to 127.0.0.1.
  if (c.ICELoopback && !c.ICENetworks) return out;
  if (!ifaces.ok()) {
    out.Problems.push_back(ifaces.error().text());
    return out;
  }
  for (const ifacelist::Interface& i : *ifaces) {
    if (c.ICENetworks) {
      if (!c.ICENetworks(i.Name)) continue;
    } else if ((i.Flags & ifacelist::kUp) == 0 || (i.Flags & ifacelist::kLoopback) != 0) {
      continue;
    }
    auto got = addrs(i);
    if (!got.ok()) {
      out.Problems.push_back(Sprintf("%s: %v", i.Name, got.error()));
      continue;
    }
    for (const ifacelist::IPNet& n : *got) {
      if (n.v6) continue;
      std::string a = Sprintf("%d.%d.%d.%d", n.ip[0], n.ip[1], n.ip[2], n.ip[3]);
      if (std::find(out.Addresses.begin(), out.Addresses.end(), a) == out.Addresses.end()) {
        out.Addresses.push_back(std::move(a));
      }
    }
  }
  return out;
}

AddressChoice GatherAddresses(const call::Configuration& c) {
  return GatherAddressesWith(c, ifacelist::Interfaces(), [](const ifacelist::Interface& i) {
    return ifacelist::InterfaceAddrsByInterface(&i);
  });
}

std::vector<std::string> MediaIDs(std::string_view sdp) {
  std::vector<std::string> mids;
  while (!sdp.empty()) {
    size_t nl = sdp.find('\n');
    std::string_view line = sdp.substr(0, nl);
    sdp = nl == std::string_view::npos ? std::string_view{} : sdp.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with("m=")) {
      mids.emplace_back();
    } else if (line.starts_with("a=mid:") && !mids.empty() && mids.back().empty()) {
      mids.back() = std::string(line.substr(6));
    }
  }
  return mids;
}

std::string_view ConnectionStateName(int value) {
  static constexpr std::string_view kNames[] = {"new",          "connecting", "connected",
                                                "disconnected", "failed",     "closed"};
  if (value < 0 || value >= 6) return "";
  return kNames[value];
}

}  // namespace vox::webrtc
