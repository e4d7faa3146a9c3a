// The parts of the stack that need no pipeline: ICE server URIs in
// webrtcbin's form, the local addresses a connection gathers on, the media
// ids of an SDP text, the names of the connection states, and what a
// peer's description (read by GStreamer's SDP parser) and candidates may
// be.
#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>

#include "base/encoding.h"
#include "base/format.h"
#include "crypto/primitives.h"
#include "webrtc/remote_sdp.h"
#include "webrtc/stack.h"

namespace vox::webrtc {
namespace {

// The RFC 3986 unreserved characters, tested by explicit ASCII ranges rather than isalnum, so the
// current locale cannot widen what escape leaves as it is.
bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         c == '-' || c == '.' || c == '_' || c == '~';
}

// Percent-encodes TURN credentials for the user part of a URI. Without it a ':' or '@' in a
// username would move the boundary between user, password and host: "a:b" becomes "a%3Ab", as ':'
// is 0x3A, giving digits 3 and 10. The loop variable is unsigned so that bytes from 0x80 up still
// shift to an index within 0..15.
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
  // 253 characters is the longest textual DNS name.
  if (h.empty() || h.size() > 253) return false;
  if (h.front() == '[') {
    // The size test refuses "[]". What is inside the brackets is checked by character only, not
    // parsed as an IPv6 address.
    if (h.back() != ']' || h.size() < 3) return false;
    return std::all_of(h.begin() + 1, h.end() - 1,
                       [](unsigned char c) { return std::isxdigit(c) || c == ':' || c == '.'; });
  }
  return std::all_of(h.begin(), h.end(),
                     [](unsigned char c) { return std::isalnum(c) || c == '-' || c == '.'; });
}

// The pieces of one ICE server URL after parseURL has checked them. The host keeps its brackets
// when it is an IPv6 literal, so it can be put straight back into a URI, and the port is already
// filled with the scheme's default if the URL had none.
struct parsedURL {
  std::string scheme;  // stun, turn, turns
  std::string host;
  int port = 0;
  std::string transport;  // "" when not given
};

// Splits a URL from the outside in: scheme, then query, then host and port. Anything it does not
// recognise yields nullopt, which ConvertICEServers answers by skipping that URL and going on with
// the next.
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
  // A bracketed host is cut at its ']' first, because the colons inside an IPv6 literal would
  // otherwise be mistaken for the port separator. An unbracketed IPv6 literal goes to the other
  // branch, where the last colon is cut off and plainHost refuses the colons that remain.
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
  // The standard default ports: 5349 for TURN over TLS, 3478 for STUN and plain TURN. An empty
  // port, as in "turn:host:", keeps the default too.
  p.port = p.scheme == "turns" ? 5349 : 3478;
  if (!port.empty()) {
    int v = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
    // Comparing end with the end of the text refuses trailing characters: "3478x" parses as 3478
    // but stops one character early.
    if (ec != std::errc() || end != port.data() + port.size() || v < 1 || v > 65535) {
      return std::nullopt;
    }
    p.port = v;
  }
  if (!query.empty()) {
    if (query == "transport=udp" || query == "transport=tcp") {
      // Skips the 10 characters of "transport=", leaving "udp" or "tcp".
      p.transport = std::string(query.substr(10));
    } else {
      return std::nullopt;
    }
  }
  return p;
}

// Calls f for each line of an SDP text, without its line end.
template <class F>
void forLines(std::string_view sdp, F f) {
  while (!sdp.empty()) {
    size_t nl = sdp.find('\n');
    // When there is no newline nl is npos, and substr then takes the whole remainder, so a last
    // line without a line end is still delivered.
    std::string_view line = sdp.substr(0, nl);
    sdp = nl == std::string_view::npos ? std::string_view{} : sdp.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    f(line);
  }
}

// Compares without regard to case. The sizes are compared first, because std::equal is given no
// end for b and would read past a shorter one.
bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// "AB:CD:…" of 32 bytes to the raw digest.
std::optional<std::string> sha256Digest(std::string_view hex) {
  // Each round takes two hex digits and then, if anything is left, demands a colon. The result is
  // raw bytes, the form in which CertificateMatches compares it with a computed digest.
  std::string raw;
  while (!hex.empty()) {
    if (hex.size() < 2) return std::nullopt;
    auto b = HexDecode(hex.substr(0, 2));
    if (!b.ok()) return std::nullopt;
    raw += *b;
    hex.remove_prefix(2);
    if (!hex.empty()) {
      if (hex.front() != ':') return std::nullopt;
      hex.remove_prefix(1);
    }
  }
  if (raw.size() != 32) return std::nullopt;
  return raw;
}

// Splits on spaces, treating a run of them as one, so no empty word is produced. The views point
// into s, whose text must outlive the result.
std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  while (!s.empty()) {
    const size_t start = s.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    s.remove_prefix(start);
    const size_t end = s.find(' ');
    out.push_back(s.substr(0, end));
    s = end == std::string_view::npos ? std::string_view{} : s.substr(end);
  }
  return out;
}

// How far an address reaches, as CandidateAllowed needs it: kPlain is accepted, kLoopback and
// kLinkLocal only if this side gathered an address of the same kind, kBad never.
enum class addrKind { kBad, kPlain, kLoopback, kLinkLocal };

// Expects four bytes in network order, so b[0] is the first number of the dotted form.
addrKind classifyV4(const unsigned char* b) {
  if (b[0] == 0 || b[0] >= 224) return addrKind::kBad;  // unspecified, multicast, reserved, broadcast
  if (b[0] == 127) return addrKind::kLoopback;
  if (b[0] == 169 && b[1] == 254) return addrKind::kLinkLocal;
  return addrKind::kPlain;
}

// Sorts a textual address of either family. The copy is needed because inet_pton wants a
// NUL-terminated string, which a string_view does not promise.
addrKind classify(std::string_view addr) {
  const std::string a(addr);
  unsigned char b[16];
  if (inet_pton(AF_INET, a.c_str(), b) == 1) return classifyV4(b);
  if (inet_pton(AF_INET6, a.c_str(), b) != 1) return addrKind::kBad;  // names are not resolved
  static constexpr unsigned char kZero[16] = {};
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(b, b + 12, kMapped)) return classifyV4(b + 12);
  // With fifteen leading zero bytes, a last byte of 1 is the IPv6 loopback; the unspecified
  // address and the other values are refused.
  if (std::equal(b, b + 15, kZero)) return b[15] == 1 ? addrKind::kLoopback : addrKind::kBad;
  if (b[0] == 0xff) return addrKind::kBad;
  // Link-local is fe80::/10: the mask 0xc0 keeps the top two bits of the second byte, so 0x80
  // through 0xbf match.
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return addrKind::kLinkLocal;
  return addrKind::kPlain;
}

}  // namespace

// An empty text counts as blank too, since all_of holds for an empty range.
bool BlankDescription(std::string_view sdp) {
  return std::all_of(sdp.begin(), sdp.end(),
                     [](unsigned char c) { return std::isspace(c) != 0; });
}

// On success the caller owns the message and must free it. The error wraps kErrRefusedDescription,
// as do the refusals in JudgeDescription.
Result<GstSDPMessage*> ParseSDP(const std::string& text) {
  GstSDPMessage* msg = nullptr;
  // The message is made before the text is read: a text the parser refuses
  // leaves it behind, ours to free.
  const GstSDPResult r = gst_sdp_message_new_from_text(text.c_str(), &msg);
  if (r != GST_SDP_OK || msg == nullptr) {
    if (msg != nullptr) gst_sdp_message_free(msg);
    return Errorf("webrtc: описание собеседника не разобрано: %w", call::kErrRefusedDescription);
  }
  return msg;
}

// Accepts a peer's description only if it has exactly one media line, of audio, carries no
// candidates and names at least one readable sha-256 fingerprint. The result holds the parsed
// message along with the digests, media id and ICE credentials read from it, so later steps use
// the very message that was judged.
Result<RemoteSDP> JudgeDescription(std::string_view sdp) {
  if (sdp.size() > kMaxDescriptionBytes) {
    return Errorf("webrtc: описание собеседника крупнее %d байт: %w",
                  static_cast<int64_t>(kMaxDescriptionBytes), call::kErrRefusedDescription);
  }
  // The text may hold a NUL: the parser would stop there, and so must the
  // judge; a copy ends where the text does.
  const std::string text(sdp.substr(0, sdp.find('\0')));
  // The parser complains aloud (a GLib critical) about an empty text, so a
  // blank one never reaches it.
  if (BlankDescription(text)) {
    return Errorf("webrtc: описание собеседника пусто: %w", call::kErrRefusedDescription);
  }
  VOX_ASSIGN_OR_RETURN(GstSDPMessage * msg, ParseSDP(text));
  // Handed over at once so that the early returns below need no freeing of their own; Release at
  // the end passes the same message to the result.
  RemoteSDP judged(msg, {}, {});
  const guint lines = gst_sdp_message_medias_len(msg);
  const GstSDPMedia* media = lines == 1 ? gst_sdp_message_get_media(msg, 0) : nullptr;
  if (media == nullptr || g_strcmp0(gst_sdp_media_get_media(media), "audio") != 0) {
    return Errorf("webrtc: в описании собеседника %d строк m= (нужна одна, звук): %w",
                  static_cast<int64_t>(lines), call::kErrRefusedDescription);
  }
  // Digests of the session, then of the line; the line's win.
  std::vector<std::string> session, line;
  std::string mid;
  ICECredentials sessionICE, lineICE;
  bool badPrint = false, candidates = false;
  // Run over the session's attributes and then the media line's; ofLine tells which. Keys are
  // matched without regard to case. The first non-empty mid is kept, while a repeated ufrag or pwd
  // overwrites the earlier one.
  auto judge = [&](const GstSDPAttribute* a, bool ofLine) {
    const std::string_view key = a->key != nullptr ? a->key : "";
    const std::string_view value = a->value != nullptr ? a->value : "";
    if (equalFold(key, "candidate")) candidates = true;
    if (ofLine && equalFold(key, "mid") && mid.empty()) mid = std::string(value);
    if (equalFold(key, "ice-ufrag")) (ofLine ? lineICE : sessionICE).Ufrag = std::string(value);
    if (equalFold(key, "ice-pwd")) (ofLine ? lineICE : sessionICE).Pwd = std::string(value);
    if (!equalFold(key, "fingerprint")) return;
    const auto w = words(value);
    // Fingerprints of other hash functions are passed over, not refused. A description holding
    // only those fails later, when no digest has been collected.
    if (w.empty() || !equalFold(w[0], "sha-256")) return;
    // A sha-256 value must be exactly two words, the hash name and the digest. One malformed entry
    // refuses the whole description, even if another is good.
    auto d = w.size() == 2 ? sha256Digest(w[1]) : std::nullopt;
    if (!d) {
      badPrint = true;
      return;
    }
    (ofLine ? line : session).push_back(std::move(*d));
  };
  for (guint i = 0; i < gst_sdp_message_attributes_len(msg); ++i) {
    judge(gst_sdp_message_get_attribute(msg, i), false);
  }
  for (guint i = 0; i < gst_sdp_media_attributes_len(media); ++i) {
    judge(gst_sdp_media_get_attribute(media, i), true);
  }
  if (candidates) {
    return Errorf("webrtc: описание собеседника несёт кандидатов (их шлют только отдельно): %w",
                  call::kErrRefusedDescription);
  }
  if (badPrint) {
    return Errorf("webrtc: отпечаток sha-256 в описании собеседника не разобран: %w",
                  call::kErrRefusedDescription);
  }
  // Session digests count only when the media line has none; the two lists are not merged.
  Fingerprint f{line.empty() ? std::move(session) : std::move(line)};
  if (f.Digests.empty()) {
    return Errorf("webrtc: в описании собеседника нет отпечатка sha-256: %w",
                  call::kErrRefusedDescription);
  }
  ICECredentials ice = lineICE;
  // Each credential falls back to the session's separately, so a ufrag on the media line can be
  // paired with a pwd from the session.
  if (ice.Ufrag.empty()) ice.Ufrag = sessionICE.Ufrag;
  if (ice.Pwd.empty()) ice.Pwd = sessionICE.Pwd;
  return RemoteSDP(judged.Release(), std::move(f), {std::move(mid)}, std::move(ice));
}

Result<Fingerprint> CheckDescription(std::string_view sdp) {
  VOX_ASSIGN_OR_RETURN(RemoteSDP judged, JudgeDescription(sdp));
  return judged.Print();
}

// Hashes the DER bytes of the first certificate in the PEM text and looks for the result among the
// announced digests; one match is enough. A text with missing markers, undecodable base64 or an
// empty body never matches.
bool CertificateMatches(std::string_view pem, const Fingerprint& f) {
  static constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  static constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  const size_t begin = pem.find(kBegin);
  if (begin == std::string_view::npos) return false;
  pem.remove_prefix(begin + kBegin.size());
  const size_t end = pem.find(kEnd);
  if (end == std::string_view::npos) return false;
  std::string body;
  for (char c : pem.substr(0, end)) {
    // PEM breaks its base64 into lines, so the whitespace is dropped before decoding.
    if (!std::isspace(static_cast<unsigned char>(c))) body.push_back(c);
  }
  auto der = Base64StdDecode(body);
  if (!der.ok() || der->empty()) return false;
  const std::string digest = crypto::SHA256(*der);
  return std::find(f.Digests.begin(), f.Digests.end(), digest) != f.Digests.end();
}

// Notes whether this side gathers on loopback or link-local addresses, for CandidateAllowed to
// weigh the peer's candidates against. With no addresses gathered both flags keep their initial
// values.
OwnNetworks NetworksOf(const AddressChoice& gathered) {
  OwnNetworks own;
  for (const std::string& a : gathered.Addresses) {
    const addrKind k = classify(a);
    own.Loopback |= k == addrKind::kLoopback;
    own.LinkLocal |= k == addrKind::kLinkLocal;
  }
  return own;
}

bool CandidateAllowed(std::string_view candidate, const OwnNetworks& own) {
  if (candidate.starts_with("a=")) candidate.remove_prefix(2);
  if (!candidate.starts_with("candidate:")) return false;
  // foundation component transport priority address port "typ" type …
  const auto w = words(candidate);
  // Counted from 0, the address is word 4, the port word 5, "typ" word 6 and the type word 7, so
  // eight words are the least a candidate can have.
  if (w.size() < 8 || w[6] != "typ") return false;
  bool active = false;
  // From word 8 on, the extensions come as name and value pairs, hence the step of two; a value
  // that happens to read "tcptype" is not taken for a name.
  for (size_t i = 8; i + 1 < w.size(); i += 2) {
    if (w[i] == "tcptype" && w[i + 1] == "active") active = true;
  }
  int port = 0;
  auto [end, ec] = std::from_chars(w[5].data(), w[5].data() + w[5].size(), port);
  if (ec != std::errc() || end != w[5].data() + w[5].size() || port < 0 || port > 65535) {
    return false;
  }
  // Ports below 1024 are refused, with an exception for active TCP candidates: that side only
  // opens connections, and by convention it announces the discard port, 9.
  if (port < 1024 && !(active && equalFold(w[2], "tcp"))) return false;
  // The address may also be a host name; classify does not resolve it, so it ends up as kBad and
  // is refused.
  switch (classify(w[4])) {
    case addrKind::kPlain: return true;
    case addrKind::kLoopback: return own.Loopback;
    case addrKind::kLinkLocal: return own.LinkLocal;
    case addrKind::kBad: return false;
  }
  return false;
}

// Keeps the first usable STUN server but every usable TURN one, in the order given. URLs that
// parseURL refuses are dropped without an error.
NiceServers ConvertICEServers(const std::vector<call::ICEServer>& servers) {
  NiceServers out;
  for (const call::ICEServer& s : servers) {
    for (const std::string& url : s.URLs) {
      auto p = parseURL(url);
      if (!p) continue;
      if (p->scheme == "stun") {
        // The "//" is added here whether or not the configured URL had it, and the port is always
        // written out.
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
  // Put in first, so it leads the list; the duplicate check further down keeps it from appearing
  // twice if a loopback interface is also let through.
  if (c.ICELoopback) out.Addresses.push_back("127.0.0.1");
  // Loopback alone confines the agent to 127.0.0.1.
  if (c.ICELoopback && !c.ICENetworks) return out;
  if (!ifaces.ok()) {
    // A failed listing is reported in Problems rather than as an error, and a loopback address
    // already added is kept.
    out.Problems.push_back(ifaces.error().text());
    return out;
  }
  for (const ifacelist::Interface& i : *ifaces) {
    // A caller's filter decides alone: the up and loopback flags are consulted only when no filter
    // is set.
    if (c.ICENetworks) {
      if (!c.ICENetworks(i.Name)) continue;
    } else if ((i.Flags & ifacelist::kUp) == 0 || (i.Flags & ifacelist::kLoopback) != 0) {
      continue;
    }
    auto got = addrs(i);
    if (!got.ok()) {
      // One interface that cannot be read is noted by name and the others are still gathered.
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

// Supplies the system's real interface list and address lookup to GatherAddressesWith, which takes
// both as arguments and so can run on any others.
AddressChoice GatherAddresses(const call::Configuration& c) {
  return GatherAddressesWith(c, ifacelist::Interfaces(), [](const ifacelist::Interface& i) {
    return ifacelist::InterfaceAddrsByInterface(&i);
  });
}

// Returns one entry per m= line, in order, so an index into the result is the index of the media
// line. A line without a mid leaves an empty string in its place, and an a=mid before the first m=
// is ignored.
std::vector<std::string> MediaIDs(std::string_view sdp) {
  std::vector<std::string> mids;
  forLines(sdp, [&](std::string_view line) {
    if (line.starts_with("m=")) {
      mids.emplace_back();
    } else if (line.starts_with("a=mid:") && !mids.empty() && mids.back().empty()) {
      mids.back() = std::string(line.substr(6));
    }
  });
  return mids;
}

// The order of the names follows the numeric values of GstWebRTCPeerConnectionState, 0 for new to
// 5 for closed, and must not be changed. A value outside that range gives an empty name.
std::string_view ConnectionStateName(int value) {
  static constexpr std::string_view kNames[] = {"new",          "connecting", "connected",
                                                "disconnected", "failed",     "closed"};
  if (value < 0 || value >= 6) return "";
  return kNames[value];
}

}  // namespace vox::webrtc
