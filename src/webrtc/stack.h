// The node's WebRTC stack: peer connections of the call engine on GStreamer's
// webrtcbin with libnice for ICE. Only the .cpp files of this component see
// GStreamer; everything here is plain C++.
//
// Threads: one process-wide GLib main-loop thread (started on first use,
// stopped at exit) serves the pipelines' bus watches; GStreamer's own
// threads deliver promise replies, candidates, new pads and state changes.
// None of those threads ever calls into the engine: candidates and state
// changes go through one callback thread per stack, and each remote track is
// read on a thread of its own connection. The synchronous operations (create
// an offer or answer, set descriptions, add candidates) wait for their
// promise on the caller's thread, at most kPromiseLimit.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "call/stack.h"
#include "ifacelist/ifacelist.h"

namespace vox::webrtc {

// How long one negotiation step may take before it is given up.
inline constexpr std::chrono::seconds kPromiseLimit{10};
// Payloads a remote track holds for a reader that lags; older ones go.
inline constexpr size_t kRemoteQueue = 50;
// Remote tracks one connection reads (each has its own reader); the one
// audio line needs one, a peer offering more gets no more readers.
inline constexpr size_t kMaxRemoteTracks = 2;

// The stack. Connections made by it may outlive it.
std::shared_ptr<call::Stack> NewStack();

// ---- Pieces without GStreamer (ice.cpp) ----

// The ICE servers as webrtcbin takes them: one STUN URI ("stun://host:port")
// and any number of TURN URIs ("turn://user:pass@host:port?transport=udp",
// "turns://…"), user and password percent-escaped.
struct NiceServers {
  std::string STUN;
  std::vector<std::string> TURN;
};
// Converts "stun:", "turn:" and "turns:" URLs; only the first STUN URL is
// kept, URLs of other schemes and without a host are skipped.
NiceServers ConvertICEServers(const std::vector<call::ICEServer>& servers);

// The local addresses the ICE agent of a connection gathers on: 127.0.0.1
// when loopback is asked, the IPv4 addresses of the interfaces the network
// filter accepts when it is set, and without either the IPv4 addresses of
// every interface that is up and not a loopback. An empty answer leaves
// the choice to the agent (it then finds none of its own on a machine
// without such interfaces either).
struct AddressChoice {
  std::vector<std::string> Addresses;
  // Why an interface could not be read, one text per failure.
  std::vector<std::string> Problems;
};
AddressChoice GatherAddresses(const call::Configuration& c);
// The same over a given interface listing (tests).
AddressChoice GatherAddressesWith(
    const call::Configuration& c, const Result<std::vector<ifacelist::Interface>>& ifaces,
    const std::function<Result<std::vector<ifacelist::IPNet>>(const ifacelist::Interface&)>&
        addrs);

// The "a=mid:" of each m-line of an SDP text, in order ("" for a line
// without one).
std::vector<std::string> MediaIDs(std::string_view sdp);

// The W3C name of webrtcbin's connection-state value; "" outside the six.
std::string_view ConnectionStateName(int value);

// ---- What a peer's description and candidates may be ----

// Bytes of one remote description: the node's own are under 2 KB; every
// further m= line would cost an ICE stream and a DTLS transport.
inline constexpr size_t kMaxDescriptionBytes = 16 * 1024;

// The SHA-256 digest a remote description binds the DTLS certificate to.
struct Fingerprint {
  std::vector<std::string> Digests;  // 32 raw bytes each; any may match
};

// Whether a remote description may reach webrtcbin, judged on GStreamer's
// own reading of it (JudgeDescription, remote_sdp.h): at most
// kMaxDescriptionBytes, exactly one media line and that one audio, no
// candidate inside, and a "sha-256" fingerprint (of the line, else of the
// session), which it returns. Refusals wrap call::kErrRefusedDescription.
Result<Fingerprint> CheckDescription(std::string_view sdp);

// Whether the certificate of a DTLS handshake (PEM, the first certificate
// when there are more) hashes to the fingerprint.
bool CertificateMatches(std::string_view pem, const Fingerprint& f);

// The networks the node itself gathers on; a remote candidate on any
// other special-purpose network is not tried.
struct OwnNetworks {
  bool Loopback = false;
  bool LinkLocal = false;
};
OwnNetworks NetworksOf(const AddressChoice& gathered);

// Whether a remote candidate may be tried: its address a literal IP that
// is not unspecified, multicast or broadcast, not loopback or link-local
// unless the node gathers there itself, and its port 1024 or above (an
// active TCP candidate, which is never sent to, excepted). Anything else
// would let a member aim this node's UDP at local services.
bool CandidateAllowed(std::string_view candidate, const OwnNetworks& own);

}  // namespace vox::webrtc
