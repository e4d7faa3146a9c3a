// The stack's pieces without GStreamer: ICE server URIs, the addresses a
// connection gathers on, media ids, state names, and what a peer's
// description, certificate and candidates may be.
#include <gtest/gtest.h>

#include <fstream>
#include <iostream>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's own count; its header is not installed here.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

#include "webrtc/remote_sdp.h"
#include "webrtc/stack.h"

namespace vox::webrtc {
namespace VOX_FILE_LOCAL {

TEST(ICEServers, ConvertedToWebrtcbinURIs) {
  struct Case {
    const char* name;
    std::vector<call::ICEServer> in;
    NiceServers want;
  };
  const Case cases[] = {
      {"stun with and without port",
       {{{"stun:relay.example:3478"}, "", ""}, {{"stun:other.example"}, "", ""}},
       {"stun://relay.example:3478", {}}},
      {"turn with transport, credentials escaped",
       {{{"turn:relay.example:3478?transport=udp", "turns:relay.example?transport=tcp"},
         "1700000000:did:vox:x",
         "p@ss/w?rd"}},
       {"",
        {"turn://1700000000%3Adid%3Avox%3Ax:p%40ss%2Fw%3Frd@relay.example:3478?transport=udp",
         "turns://1700000000%3Adid%3Avox%3Ax:p%40ss%2Fw%3Frd@relay.example:5349?transport=tcp"}}},
      {"ipv6 host", {{{"stun:[2001:db8::1]:19302"}, "", ""}}, {"stun://[2001:db8::1]:19302", {}}},
      // A relay is a stranger: nothing it sends may change what the URI says.
      {"hostile and unknown forms skipped",
       {{{"turn:evil.example@inner:3478", "turn:h:99999", "turn:h:12x", "http://h",
          "stun:", "turn:h?transport=sctp", "turn:h/../x"},
         "u",
         "p"}},
       {"", {}}},
      {"turn without user skipped", {{{"turn:relay.example"}, "", "p"}}, {"", {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NiceServers got = ConvertICEServers(c.in);
    EXPECT_EQ(got.STUN, c.want.STUN);
    EXPECT_EQ(got.TURN, c.want.TURN);
  }
}

TEST(ICEAddresses, WhatTheAgentGathersOn) {
  using ifacelist::Interface;
  using ifacelist::IPNet;
  const std::vector<Interface> ifaces = {
      {1, 65536, "lo", "", ifacelist::kUp | ifacelist::kLoopback},
      {2, 1500, "eth0", "", ifacelist::kUp},
      {3, 1500, "veth1", "", ifacelist::kUp},
      {4, 1500, "down0", "", 0},
  };
  auto addrs = [](const Interface& i) -> Result<std::vector<IPNet>> {
    auto one = [](std::string_view t) { return *ifacelist::ParsePrefix(t); };
    if (i.Name == "lo") return std::vector<IPNet>{one("127.0.0.1/8")};
    if (i.Name == "eth0") return std::vector<IPNet>{one("192.168.1.5/24"), one("2001:db8::5/64")};
    if (i.Name == "veth1") return std::vector<IPNet>{one("10.77.0.1/24")};
    return Errorf("no such device");
  };
  auto onlyVeth = [](const std::string& n) { return n.starts_with("veth"); };
  struct Case {
    const char* name;
    call::Configuration cfg;
    std::vector<std::string> want;
    size_t problems;
  };
  const Case cases[] = {
      {"neither: every up non-loopback IPv4", {}, {"192.168.1.5", "10.77.0.1"}, 0},
      {"loopback alone", {{}, nullptr, true}, {"127.0.0.1"}, 0},
      {"filter", {{}, onlyVeth, false}, {"10.77.0.1"}, 0},
      {"filter and loopback", {{}, onlyVeth, true}, {"127.0.0.1", "10.77.0.1"}, 0},
      {"filter naming an unreadable interface",
       {{}, [](const std::string& n) { return n == "down0"; }, false},
       {},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AddressChoice got = GatherAddressesWith(c.cfg, ifaces, addrs);
    EXPECT_EQ(got.Addresses, c.want);
    EXPECT_EQ(got.Problems.size(), c.problems);
  }
  AddressChoice failed = GatherAddressesWith({}, Result<std::vector<Interface>>(Errorf("x")), addrs);
  EXPECT_TRUE(failed.Addresses.empty());
  EXPECT_EQ(failed.Problems.size(), 1u);
}

TEST(SDP, MediaIDsAndStateNames) {
  const std::string sdp =
      "v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\na=mid:session\r\n"
      "m=audio 9 UDP/TLS/RTP/SAVPF 0\r\na=mid:audio0\r\n"
      "m=audio 9 UDP/TLS/RTP/SAVPF 0\r\na=sendrecv\r\n"
      "m=audio 9 UDP/TLS/RTP/SAVPF 0\na=mid:2\n";
  EXPECT_EQ(MediaIDs(sdp), (std::vector<std::string>{"audio0", "", "2"}));
  EXPECT_TRUE(MediaIDs("").empty());
  EXPECT_EQ(ConnectionStateName(0), "new");
  EXPECT_EQ(ConnectionStateName(2), "connected");
  EXPECT_EQ(ConnectionStateName(5), "closed");
  EXPECT_EQ(ConnectionStateName(6), "");
  EXPECT_EQ(ConnectionStateName(-1), "");
}

// A self-signed certificate as a DTLS handshake hands it over, and the
// SHA-256 fingerprint of its DER form.
constexpr const char* kPEM =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBdjCCAR2gAwIBAgIUN1mzB8Ks2cA1buUfZV/Oj8LcncYwCgYIKoZIzj0EAwIw\n"
    "ETEPMA0GA1UEAwwGV2ViUlRDMB4XDTI2MTIxNTIyMzg0NFoXDTI2MTIxNjIyMzg0\n"
    "NFowETEPMA0GA1UEAwwGV2ViUlRDMFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAE\n"
    "lfgq9SAJJg7sJ0XodfwgwLGmZkHREGX/dO0oDiLMJtudFhE80/VsLzXL5z0MPAx/\n"
    "50Vpe8lxPN27kXi+yFEKyqNTMFEwHQYDVR0OBBYEFPTh3otih0s6ewF0gSlyTnrL\n"
    "NdBYMB8GA1UdIwQYMBaAFPTh3otih0s6ewF0gSlyTnrLNdBYMA8GA1UdEwEB/wQF\n"
    "MAMBAf8wCgYIKoZIzj0EAwIDRwAwRAIgLPNT4OSEhORPZzFM6qDV8KWd89p3mOzs\n"
    "0cC+tzNU/r0CIGKo6UirF0U143oOZf7vGOPktx+hbnoNF6/x6oKcfOgH\n"
    "-----END CERTIFICATE-----\n";
constexpr const char* kPrint =
    "4E:37:9A:B0:AE:02:DB:60:35:A2:A0:DF:DB:79:B8:E0:00:DE:2B:CB:92:7E:38:72:52:7B:B0:19:58:5F:17:04";
constexpr const char* kOtherPrint =
    "4E:37:9A:B0:AE:02:DB:60:35:A2:A0:DF:DB:79:B8:E0:00:DE:2B:CB:92:7E:38:72:52:7B:B0:19:58:5F:17:05";

std::string sdp(const std::string& session, const std::string& lines) {
  return "v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n" + session + lines;
}
std::string audioLine(const std::string& attrs) {
  return "m=audio 9 UDP/TLS/RTP/SAVPF 0\r\nc=IN IP4 0.0.0.0\r\na=mid:audio0\r\n" + attrs;
}
std::string print(const std::string& p, const std::string& algo = "sha-256") {
  return "a=fingerprint:" + algo + " " + p + "\r\n";
}

TEST(RemoteDescription, OneAudioLineWithAFingerprint) {
  const std::string many = [] {
    std::string s;
    for (int i = 0; i < 300; ++i) s += audioLine("");
    return s;
  }();
  auto led = [](const std::string& lead, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += lead + "m=audio 9 UDP/TLS/RTP/SAVPF 0\r\n";
    return s;
  };
  const std::string kCandidate = "a=candidate:1 1 UDP 2015363327 10.77.0.2 700 typ host\r\n";
  const std::string sixty = [] {
    std::string s;
    for (int i = 0; i < 60; ++i) {
      s += "a=candidate:" + std::to_string(i) + " 1 UDP 2015363327 10.77.0.2 " +
           std::to_string(700 + i) + " typ host\r\n";
    }
    return s;
  }();
  struct Case {
    const char* name;
    std::string sdp;
    bool ok;
  };
  const Case cases[] = {
      {"on the line", sdp("", audioLine(print(kPrint))), true},
      {"of the session", sdp(print(kPrint), audioLine("")), true},
      {"algorithm in capitals", sdp("", audioLine(print(kPrint, "SHA-256"))), true},
      {"no fingerprint", sdp("", audioLine("")), false},
      {"only sha-1", sdp("", audioLine(print("AB:CD", "sha-1"))), false},
      {"short digest", sdp("", audioLine(print("4E:37:9A"))), false},
      {"not hex", sdp("", audioLine(print(std::string(kPrint).replace(0, 2, "ZZ")))), false},
      {"no line", sdp(print(kPrint), ""), false},
      {"two audio lines", sdp(print(kPrint), audioLine("") + audioLine("")), false},
      {"video", sdp(print(kPrint), "m=video 9 UDP/TLS/RTP/SAVPF 96\r\n"), false},
      {"data channel", sdp(print(kPrint), "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"),
       false},
      // 300 lines: refused by size before any line is counted.
      {"300 lines", sdp(print(kPrint), many), false},
      // Lines are read as GStreamer's parser reads them, which skips white
      // space at their start: so many lines led by a blank or a tab are as
      // many media lines, well within the byte bound.
      {"lines led by a blank", sdp(print(kPrint), audioLine("") + led(" ", 128)), false},
      {"lines led by a tab", sdp(print(kPrint), audioLine("") + led("\t", 128)), false},
      {"one line led by a blank", sdp(print(kPrint), " " + audioLine("")), true},
      {"a fingerprint led by a blank", sdp("", audioLine(" " + print(kPrint))), true},
      // The node's peers trickle their candidates: one inside a description
      // would skip the candidate rule and its count.
      {"a candidate on the line", sdp(print(kPrint), audioLine(kCandidate)), false},
      {"a candidate led by a blank", sdp(print(kPrint), audioLine(" " + kCandidate)), false},
      {"a candidate of the session", sdp(print(kPrint) + kCandidate, audioLine("")), false},
      {"sixty candidates", sdp(print(kPrint), audioLine(sixty)), false},
      {"padded past the bound",
       sdp(print(kPrint), audioLine(print(kPrint) + "a=x:" + std::string(kMaxDescriptionBytes, 'x') +
                                    "\r\n")),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = CheckDescription(c.sdp);
    EXPECT_EQ(got.ok(), c.ok);
    if (!got.ok()) {
      EXPECT_TRUE(Is(got.error(), call::kErrRefusedDescription)) << got.error().text();
    }
  }
}

// What the process holds: its resident size, or under the address
// sanitizer (whose quarantine keeps freed memory resident) the bytes it
// counts as allocated.
int64_t residentKiB() {
#if defined(__SANITIZE_ADDRESS__)
  return static_cast<int64_t>(__sanitizer_get_current_allocated_bytes() / 1024);
#else
  std::ifstream in("/proc/self/status");
  for (std::string l; std::getline(in, l);) {
    if (l.starts_with("VmRSS:")) return std::stoll(l.substr(6));
  }
  return -1;
#endif
}

// An empty or blank text never reaches GStreamer's parser, which would
// complain aloud (a GLib critical) and leave its message behind: thousands
// of them say nothing and, under the sanitizer's leak check, leave
// nothing. The ICE credentials are read as the parser reads them.
TEST(RemoteDescription, BlankTextsAreRefusedSilentlyAndLeaveNothing) {
  int criticals = 0;
  const GLogFunc prev = g_log_set_default_handler(
      [](const gchar*, GLogLevelFlags level, const gchar*, gpointer n) {
        if ((level & (G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING)) != 0) ++*static_cast<int*>(n);
      },
      &criticals);
  const std::string refused[] = {"", " ", "\r\n\t ", std::string("\0v=0\r\n", 6), "garbage",
                                 sdp(print(kPrint), "")};
  // GLib's allocations are outside the leak check's view (its library is
  // suppressed as a whole): the resident size says what stays behind,
  // about 0.6 KiB a message when one is left.
  const int64_t before = residentKiB();
  for (int i = 0; i < 10000; ++i) {
    for (const auto& text : refused) {
      auto got = JudgeDescription(text);
      ASSERT_FALSE(got.ok());
      ASSERT_TRUE(Is(got.error(), call::kErrRefusedDescription)) << got.error().text();
    }
  }
  EXPECT_EQ(criticals, 0);
  // The parser itself, given an empty text, leaves its message to us.
  for (int i = 0; i < 10000; ++i) ASSERT_FALSE(ParseSDP("").ok());
  g_log_set_default_handler(prev, nullptr);
  const int64_t grown = residentKiB() - before;
  std::cout << "growth of what the process holds over 60,000 refused descriptions and 10,000 empty parses: "
            << grown << " KiB\n";
  EXPECT_LT(grown, 1024);

  auto line = JudgeDescription(sdp("a=ice-ufrag:S\r\na=ice-pwd:SP\r\n",
                                   audioLine(print(kPrint) + "a=ice-ufrag:L\r\n")));
  ASSERT_TRUE(line.ok()) << line.error().text();
  EXPECT_EQ(line->ICE(), (ICECredentials{"L", "SP"}));
}

TEST(RemoteDescription, TheCertificateMustHashToTheFingerprint) {
  auto honest = CheckDescription(sdp("", audioLine(print(kPrint))));
  auto other = CheckDescription(sdp("", audioLine(print(kOtherPrint))));
  // The line's fingerprint wins over the session's.
  auto lineWins = CheckDescription(sdp(print(kPrint), audioLine(print(kOtherPrint))));
  // A line's fingerprint led by a blank is still the line's.
  auto ledLineWins = CheckDescription(sdp(print(kPrint), audioLine(" " + print(kOtherPrint))));
  ASSERT_TRUE(honest.ok() && other.ok() && lineWins.ok() && ledLineWins.ok());
  EXPECT_FALSE(CertificateMatches(kPEM, *ledLineWins));
  EXPECT_TRUE(CertificateMatches(kPEM, *honest));
  EXPECT_FALSE(CertificateMatches(kPEM, *other));
  EXPECT_FALSE(CertificateMatches(kPEM, *lineWins));
  EXPECT_FALSE(CertificateMatches("", *honest));
  EXPECT_FALSE(CertificateMatches("-----BEGIN CERTIFICATE-----\n!!\n-----END CERTIFICATE-----\n",
                                  *honest));
}

TEST(RemoteCandidates, OnlyWhereTheNodeGoesItself) {
  const OwnNetworks none{}, loopback{true, false}, linkLocal{false, true};
  struct Case {
    const char* name;
    std::string cand;
    OwnNetworks own;
    bool ok;
  };
  auto c = [](const std::string& addr, const std::string& port, const std::string& rest = "typ host") {
    return "candidate:1 1 UDP 2015363327 " + addr + " " + port + " " + rest;
  };
  const Case cases[] = {
      {"private host", c("10.77.0.2", "40000"), none, true},
      {"public relay", c("203.0.113.7", "50000", "typ relay raddr 0.0.0.0 rport 0"), none, true},
      {"with a=", "a=" + c("10.77.0.2", "40000"), none, true},
      {"ipv6", c("2001:db8::7", "40000"), none, true},
      {"loopback", c("127.0.0.1", "40000"), none, false},
      {"loopback gathered here", c("127.0.0.1", "40000"), loopback, true},
      {"loopback v6", c("::1", "40000"), none, false},
      {"mapped loopback", c("::ffff:127.0.0.1", "40000"), none, false},
      {"link-local", c("169.254.3.4", "40000"), none, false},
      {"link-local gathered here", c("169.254.3.4", "40000"), linkLocal, true},
      {"link-local v6", c("fe80::1", "40000"), none, false},
      {"multicast", c("239.1.2.3", "40000"), loopback, false},
      {"multicast v6", c("ff02::1", "40000"), none, false},
      {"broadcast", c("255.255.255.255", "40000"), none, false},
      {"unspecified", c("0.0.0.0", "40000"), none, false},
      {"a name", c("printer.local", "40000"), none, false},
      {"low port", c("10.77.0.2", "53"), none, false},
      {"port out of range", c("10.77.0.2", "70000"), none, false},
      {"active tcp on port 9", "candidate:1 1 TCP 1 10.77.0.2 9 typ host tcptype active", none, true},
      {"passive tcp on port 9", "candidate:1 1 TCP 1 10.77.0.2 9 typ host tcptype passive", none,
       false},
      {"short", "candidate:1 1 UDP 1 10.77.0.2", none, false},
      {"not a candidate", "hello 1 UDP 1 10.77.0.2 40000 typ host", none, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(CandidateAllowed(k.cand, k.own), k.ok) << k.cand;
  }
  AddressChoice gathered;
  gathered.Addresses = {"127.0.0.1", "10.0.0.2"};
  EXPECT_TRUE(NetworksOf(gathered).Loopback);
  EXPECT_FALSE(NetworksOf(gathered).LinkLocal);
}

}  // namespace
}  // namespace vox::webrtc
