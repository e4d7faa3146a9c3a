// The stack's pieces without GStreamer: ICE server URIs, the addresses a
// connection gathers on, media ids and state names.
#include <gtest/gtest.h>

#include "webrtc/stack.h"

namespace vox::webrtc {
namespace {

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

}  // namespace
}  // namespace vox::webrtc
