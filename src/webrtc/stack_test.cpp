// Two call engines on an in-memory chat with the real stack on loopback,
// each with its own stand-in audio program on a socket: each side's tone
// crosses the mesh, negotiation carries only PCMU, listen-only sends
// nothing, muting stops the frames, a refused playback stream drops the
// peer, a certificate that is not the one the description named carries
// nothing, and a description of many lines never reaches webrtcbin.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <regex>
#include <sstream>

#include "base/testing_temp_dir.h"
#include "call/engine.h"
#include "call/testing_bus.h"
#include "media/media.h"
#include "testing/vox-media/knobs.h"
#include "webrtc/stack.h"

extern char** environ;

// GLib and GStreamer keep allocations for the life of the process (type
// registry, plugin cache, the GLib loop thread); they are not leaks of ours.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libglib-2.0.so\nleak:libgobject-2.0.so\nleak:libgstreamer-1.0.so\n"
         "leak:libgstwebrtc\nleak:libnice.so\nleak:libgio-2.0.so\nleak:gst_init\n";
}

namespace vox::webrtc {
namespace VOX_FILE_LOCAL {

using namespace std::chrono_literals;
using call::testing::Bus;
namespace knob = vox::standin_media;

const std::string kChat = "chat-1";

// The stand-in audio program serving a socket with its own knobs: started
// here, stopped with SIGTERM and reaped at the end.
class StandIn {
 public:
  StandIn(const std::string& sock, std::map<std::string, std::string> vars) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    std::vector<std::string> envText;
    for (char** e = environ; *e; ++e) envText.emplace_back(*e);
    for (const auto& [k, v] : vars) envText.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = VOX_MEDIA_PROGRAM, flag = "-listen", p = sock;
    char* argv[] = {program.data(), flag.data(), p.data(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    ::posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    char c;
    pollfd pfd{out[0], POLLIN, 0};
    while (::poll(&pfd, 1, 10000) > 0 && ::read(out[0], &c, 1) == 1 && c != '\n') line_ += c;
    ::close(out[0]);
  }
  ~StandIn() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int st;
      ::waitpid(pid_, &st, 0);
    }
  }
  const std::string& line() const { return line_; }

 private:
  pid_t pid_ = -1;
  std::string line_;
};

std::vector<std::string> lines(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Frames the stand-in counted on a playback stream, one entry per second
// in which the stream was open.
std::vector<int> framesPerSecond(const std::string& transcript, int stream) {
  std::vector<int> out;
  const std::regex re("\"" + std::to_string(stream) + "\":(\\d+)");
  for (const auto& l : lines(transcript)) {
    std::smatch m;
    if (l.starts_with("{\"frames\"") && std::regex_search(l, m, re)) out.push_back(std::stoi(m[1]));
  }
  return out;
}

int sum(const std::vector<int>& v, size_t from = 0) {
  int s = 0;
  for (size_t i = from; i < v.size(); ++i) s += v[i];
  return s;
}

int count(const std::string& transcript, const std::string& needle) {
  int n = 0;
  for (const auto& l : lines(transcript)) n += l.find(needle) != std::string::npos;
  return n;
}

template <class F>
bool WaitFor(F cond, std::chrono::milliseconds bound = 20s) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

std::string sdpOf(const call::testing::Published& p) {
  const json::Value* sd = p.fields.Find("sd");
  return sd == nullptr ? "" : std::string(sd->GetString("sdp"));
}
std::string kindOf(const call::testing::Published& p) {
  const json::Value* sd = p.fields.Find("sd");
  return sd == nullptr ? "" : std::string(sd->GetString("k"));
}

// An offer or answer names PCMU/8000 and nothing else.
void expectOnlyPCMU(const std::string& sdp) {
  SCOPED_TRACE(sdp);
  int rtpmaps = 0;
  std::istringstream in(sdp);
  for (std::string l; std::getline(in, l);) {
    if (!l.empty() && l.back() == '\r') l.pop_back();
    if (l.starts_with("a=rtpmap:")) {
      ++rtpmaps;
      EXPECT_EQ(l, "a=rtpmap:0 PCMU/8000");
    }
    EXPECT_FALSE(l.starts_with("a=fmtp"));
    EXPECT_FALSE(l.starts_with("a=rtcp-fb"));
    EXPECT_FALSE(l.starts_with("m=application"));
    if (l.starts_with("m=")) {
      EXPECT_EQ(l.substr(l.rfind(' ')), " 0");
    }
  }
  EXPECT_EQ(rtpmaps, 1);
}

// One figure of `sox FILE -n stat`; NaN when it is not there.
double soxStat(const std::string& wav, const std::string& label) {
  const std::string report = wav + ".stat";
  if (std::system(("sox " + wav + " -n stat 2>" + report).c_str()) != 0) return std::nan("");
  std::ifstream r(report);
  std::stringstream text;
  text << r.rdbuf();
  const std::string s = text.str();
  std::smatch m;
  if (!std::regex_search(s, m, std::regex(label + R"(:\s+([-\d.]+))"))) return std::nan("");
  return std::stod(m[1]);
}

// Two nodes' engines with the real stack, each reaching its own stand-in.
struct Pair {
  vox::testing::TempDir dir;
  std::unique_ptr<StandIn> mediaA, mediaB;
  std::string transcriptA, transcriptB, wavA, wavB;
  Bus bus;
  Bus::Member* a = nullptr;
  Bus::Member* b = nullptr;

  Pair() : Pair(std::map<std::string, std::string>{}) {}
  explicit Pair(std::map<std::string, std::string> varsA) {
    transcriptA = dir / "a.jsonl";
    transcriptB = dir / "b.jsonl";
    std::filesystem::create_directories(dir / "a");
    std::filesystem::create_directories(dir / "b");
    varsA[knob::kTranscriptEnv] = transcriptA;
    mediaA = std::make_unique<StandIn>(dir / "a.sock", varsA);
    mediaB = std::make_unique<StandIn>(dir / "b.sock",
                                       std::map<std::string, std::string>{
                                           {knob::kTranscriptEnv, transcriptB}});
    a = &add("did:vox:a", "1", dir / "a.sock", "tone:440", dir / "a");
    b = &add("did:vox:b", "1", dir / "b.sock", "tone:660", dir / "b");
    // B plays A's spot, A plays B's.
    wavB = dir / "b/did-vox-a-1.wav";
    wavA = dir / "a/did-vox-b-1.wav";
  }

  Bus::Member& add(const std::string& did, const std::string& device, const std::string& sock,
                   const std::string& capture, const std::string& out) {
    media::Options o;
    o.Socket = sock;
    return bus.Add(did, device, call::MediaStarter(o), [=](call::Deps& d) {
      d.WebRTC = NewStack();
      d.ICELoopback = true;
      d.CaptureDevice = [capture] { return capture; };
      d.PlaybackDevice = [out](const std::string& spot) {
        std::string name = spot;
        for (char& c : name) {
          if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') c = '-';
        }
        return "wav:" + out + "/" + name + ".wav";
      };
    });
  }

  bool connected(Bus::Member& m) {
    auto v = m.engine->View(kChat);
    if (v.Phase != "active") return false;
    for (const auto& p : v.Participants) {
      if (!p.Self && p.State == "connected") return true;
    }
    return false;
  }

  // A rings, B answers, both connect.
  void call(bool bListenOnly) {
    ASSERT_TRUE(a->engine->StartAs(kChat, {}).ok());
    ASSERT_TRUE(bus.Eventually([&] { return b->engine->View(kChat).Phase == "ringing_in"; }));
    ASSERT_TRUE(b->engine->AcceptAs(kChat, {bListenOnly}).ok());
    ASSERT_TRUE(WaitFor([&] { return connected(*a) && connected(*b); }));
  }

  void leave() {
    ASSERT_TRUE(a->engine->Leave(kChat).ok());
    ASSERT_TRUE(bus.Eventually([&] { return b->engine->View(kChat).Phase == "idle"; }, 10s));
    a->engine->Close();
    b->engine->Close();
  }
};

TEST(WebRTCStack, ToneCrossesTheMeshAndMutingStopsIt) {
  if (std::system("command -v sox >/dev/null 2>&1") != 0) {
    FAIL() << "sox is missing: scripts/setup.sh installs it";
  }
  Pair p;
  ASSERT_EQ(p.mediaA->line(), "MEDIA unix:" + (p.dir / "a.sock"));
  p.call(false);

  // Only the lower spot offered; both descriptions name PCMU alone.
  const auto fromA = p.bus.sentBy(*p.a, call::kSignal);
  const auto fromB = p.bus.sentBy(*p.b, call::kSignal);
  int offers = 0, answers = 0;
  for (const auto& s : fromA) {
    EXPECT_NE(kindOf(s), "answer");
    if (kindOf(s) == "offer") {
      ++offers;
      expectOnlyPCMU(sdpOf(s));
    }
  }
  for (const auto& s : fromB) {
    EXPECT_NE(kindOf(s), "offer");
    if (kindOf(s) == "answer") {
      ++answers;
      expectOnlyPCMU(sdpOf(s));
    }
  }
  EXPECT_EQ(offers, 1);
  EXPECT_EQ(answers, 1);
  // Candidates carry their line's media id and the W3C text form.
  bool sawCandidate = false;
  for (const auto& s : fromA) {
    if (kindOf(s) != "candidate") continue;
    sawCandidate = true;
    const json::Value& c = s.fields.Find("sd")->Get("c");
    EXPECT_TRUE(c.GetString("candidate").starts_with("candidate:"));
    EXPECT_FALSE(c.GetString("sdpMid").empty());
    EXPECT_NE(c.GetString("candidate").find("127.0.0.1"), std::string_view::npos);
  }
  EXPECT_TRUE(sawCandidate);

  // Three seconds of tone reach each side's playback stream 2.
  ASSERT_TRUE(WaitFor([&] {
    return sum(framesPerSecond(p.transcriptB, 2)) >= 150 &&
           sum(framesPerSecond(p.transcriptA, 2)) >= 150;
  }, 30s));

  // Muted, a whole second carries no more than the frame of silence a
  // muted node sends each second; unmuted, the frames come back.
  ASSERT_TRUE(p.a->engine->SetMuted(kChat, true).ok());
  size_t mutedFrom = framesPerSecond(p.transcriptB, 2).size() + 1;
  ASSERT_TRUE(WaitFor([&] {
    auto f = framesPerSecond(p.transcriptB, 2);
    for (size_t i = mutedFrom; i < f.size(); ++i) {
      if (f[i] <= 2) return true;
    }
    return false;
  }));
  ASSERT_TRUE(p.a->engine->SetMuted(kChat, false).ok());
  size_t unmutedFrom = framesPerSecond(p.transcriptB, 2).size();
  ASSERT_TRUE(WaitFor([&] { return sum(framesPerSecond(p.transcriptB, 2), unmutedFrom) >= 50; }));

  p.leave();
  // Each side heard the other's own pitch, for as long as it was sent.
  EXPECT_NEAR(soxStat(p.wavB, "Rough\\s+frequency"), 440.0, 22.0);
  EXPECT_NEAR(soxStat(p.wavA, "Rough\\s+frequency"), 660.0, 33.0);
  EXPECT_GE(soxStat(p.wavB, "Length\\s+\\(seconds\\)"), 3.0);
  EXPECT_GE(soxStat(p.wavA, "Length\\s+\\(seconds\\)"), 3.0);
}

// A description whose fingerprint is not that of the certificate the
// handshake brings (a relay's TURN server in the middle would hand over
// its own): neither side shows the peer connected and no frame plays.
TEST(WebRTCStack, AForeignFingerprintCarriesNothing) {
  Pair p;
  const std::regex print("a=fingerprint:sha-256 [0-9A-Fa-f:]+");
  p.bus.rewrite = [&](json::Value& f) {
    json::Value* sd = f.Find("sd");
    if (sd == nullptr || sd->GetString("sdp").empty()) return;
    std::string other = "a=fingerprint:sha-256 5A";
    for (int i = 1; i < 32; ++i) other += ":5A";
    sd->Set("sdp", std::regex_replace(std::string(sd->GetString("sdp")), print, other));
  };
  ASSERT_TRUE(p.a->engine->StartAs(kChat, {}).ok());
  ASSERT_TRUE(p.bus.Eventually([&] { return p.b->engine->View(kChat).Phase == "ringing_in"; }));
  ASSERT_TRUE(p.b->engine->AcceptAs(kChat, {}).ok());
  auto failed = [&](Bus::Member& m) {
    auto v = m.engine->View(kChat);
    for (const auto& x : v.Participants) {
      if (!x.Self && x.State == "failed") return true;
    }
    return false;
  };
  // The side whose handshake ends first finds the mismatch and stops its
  // pipeline; the other may then never finish its handshake and stays
  // connecting until the connect deadline frees the spot, so only one
  // side is sure to say "failed".
  bool sawConnected = false;
  ASSERT_TRUE(WaitFor([&] {
    sawConnected |= p.connected(*p.a) || p.connected(*p.b);
    return failed(*p.a) || failed(*p.b);
  }));
  // Two seconds more in which a connection or sound could have come.
  const size_t seen = framesPerSecond(p.transcriptA, 2).size();
  ASSERT_TRUE(WaitFor([&] {
    sawConnected |= p.connected(*p.a) || p.connected(*p.b);
    return framesPerSecond(p.transcriptA, 2).size() >= seen + 2;
  }));
  EXPECT_FALSE(sawConnected);
  EXPECT_EQ(sum(framesPerSecond(p.transcriptA, 2)), 0);
  EXPECT_EQ(sum(framesPerSecond(p.transcriptB, 2)), 0);
  p.leave();
}

TEST(WebRTCStack, ListenOnlySendsNothing) {
  Pair p;
  p.call(true);
  ASSERT_TRUE(WaitFor([&] { return sum(framesPerSecond(p.transcriptB, 2)) >= 100; }, 30s));
  // Two more whole seconds in which B could have sent.
  const size_t seen = framesPerSecond(p.transcriptA, 2).size();
  ASSERT_TRUE(WaitFor([&] { return framesPerSecond(p.transcriptA, 2).size() >= seen + 2; }));
  p.leave();
  EXPECT_EQ(count(p.transcriptB, "capture.open"), 0);
  EXPECT_EQ(count(p.transcriptA, "capture.open"), 1);
  EXPECT_GE(count(p.transcriptA, "playback.open"), 1);
  EXPECT_EQ(sum(framesPerSecond(p.transcriptA, 2)), 0);
  // The answer B gave sends nothing.
  for (const auto& s : p.bus.sentBy(*p.b, call::kSignal)) {
    if (kindOf(s) != "answer") continue;
    EXPECT_NE(sdpOf(s).find("a=recvonly"), std::string::npos) << sdpOf(s);
  }
}

TEST(WebRTCStack, RefusedPlaybackDropsThePeerUntilTheNextJoin) {
  Pair p(std::map<std::string, std::string>{{knob::kRefuseEnv, "playback.open:device:busy"}});
  ASSERT_TRUE(p.a->engine->StartAs(kChat, {}).ok());
  ASSERT_TRUE(p.bus.Eventually([&] { return p.b->engine->View(kChat).Phase == "ringing_in"; }));
  ASSERT_TRUE(p.b->engine->AcceptAs(kChat, {}).ok());
  ASSERT_TRUE(WaitFor([&] { return count(p.transcriptA, "playback.open") >= 1; }));
  ASSERT_TRUE(p.bus.Drain());
  // Not kept: A made no offer.
  for (const auto& s : p.bus.sentBy(*p.a, call::kSignal)) EXPECT_NE(kindOf(s), "offer");
  EXPECT_TRUE(p.a->engine->View(kChat).Participants.size() <= 1);
  // B's next presence frame makes A try again.
  const int before = count(p.transcriptA, "playback.open");
  p.bus.clock().Advance(5s);
  ASSERT_TRUE(WaitFor([&] { return count(p.transcriptA, "playback.open") > before; }));
  p.leave();
}

// What a peer or a broken negotiation can hand one connection: each is an
// error, none a crash or a hang.
TEST(WebRTCStack, BadInputIsRefused) {
  auto stack = NewStack();
  call::Configuration cfg;
  cfg.ICELoopback = true;
  auto made = stack->NewPeerConnection(cfg);
  ASSERT_TRUE(made.ok()) << made.error().text();
  auto pc = *made;
  // An answer without an offer: the stack's reply holds an error.
  EXPECT_FALSE(pc->CreateAnswer().ok());
  EXPECT_FALSE(pc->SetRemoteDescription({"offer", "not sdp at all"}).ok());
  EXPECT_FALSE(pc->SetRemoteDescription({"offer", "v=0\r\ns=-\r\nt=0 0\r\n"}).ok());
  EXPECT_FALSE(pc->SetRemoteDescription({"rollback", "v=0\r\n"}).ok());
  const call::Candidate bad[] = {
      {"", "0", 0},
      {"candidate:1 1 UDP 1 127.0.0.1 9 typ host\r\na=evil", "0", 0},
      // No remote description yet: no line to add it to.
      {"candidate:1 1 UDP 1 127.0.0.1 9 typ host", "", 7},
  };
  for (const auto& c : bad) EXPECT_FALSE(pc->AddICECandidate(c).ok()) << c.candidate;
  EXPECT_FALSE(
      pc->AddTrack({"audio/opus", 48000, 2, std::string(call::kTrackID), std::string(call::kStreamID)})
          .ok());
  // The one track, once.
  const call::TrackOptions pcmu{std::string(call::kCodecMIME), call::kCodecRate,
                                call::kCodecChannels, std::string(call::kTrackID),
                                std::string(call::kStreamID)};
  EXPECT_TRUE(pc->AddTrack(pcmu).ok());
  EXPECT_FALSE(pc->AddTrack(pcmu).ok());
  auto offer = pc->CreateOffer();
  ASSERT_TRUE(offer.ok()) << offer.error().text();
  EXPECT_EQ(offer->Type, "offer");
  EXPECT_TRUE(pc->SetLocalDescription(*offer).ok());
  pc->Close();
  EXPECT_EQ(pc->ConnectionState(), "closed");
  EXPECT_FALSE(pc->CreateOffer().ok());
  EXPECT_TRUE(pc->Transceivers().empty());
}

// The threads of this process, from the kernel's count.
int threads() {
  for (const auto& l : lines("/proc/self/status")) {
    if (l.starts_with("Threads:")) return std::stoi(l.substr(8));
  }
  return -1;
}

// An offer of 300 audio lines would become 300 ICE streams and DTLS
// transports: it is refused before webrtcbin, and costs no thread; so are
// lines led by white space, which GStreamer's parser reads as lines all
// the same, and an offer carrying its candidates inside, which would skip
// the candidate rule. The same connection then takes an honest offer.
TEST(WebRTCStack, AManyLineOfferNeverReachesWebrtcbin) {
  auto stack = NewStack();
  call::Configuration cfg;
  cfg.ICELoopback = true;
  auto offerer = stack->NewPeerConnection(cfg);
  auto answerer = stack->NewPeerConnection(cfg);
  ASSERT_TRUE(offerer.ok() && answerer.ok());
  const call::TrackOptions pcmu{std::string(call::kCodecMIME), call::kCodecRate,
                                call::kCodecChannels, std::string(call::kTrackID),
                                std::string(call::kStreamID)};
  ASSERT_TRUE((*offerer)->AddTrack(pcmu).ok());
  auto offer = (*offerer)->CreateOffer();
  ASSERT_TRUE(offer.ok()) << offer.error().text();
  // The honest offer's one line, 300 times over, and again within the byte
  // bound: three lines.
  const size_t m = offer->SDP.find("m=audio");
  ASSERT_NE(m, std::string::npos);
  const std::string line = offer->SDP.substr(m);
  std::string many = offer->SDP, three = offer->SDP, blanks = offer->SDP, tabs = offer->SDP;
  for (int i = 0; i < 299; ++i) many += line;
  for (int i = 0; i < 2; ++i) three += line;
  while (blanks.size() + line.size() + 1 <= kMaxDescriptionBytes) {
    blanks += " " + line;
    tabs += "\t" + line;
  }
  ASSERT_LE(three.size(), kMaxDescriptionBytes);
  ASSERT_GT(blanks.size(), offer->SDP.size() + line.size());
  // Sixty candidates of one host at ports below 1024, inside the line.
  std::string inline60 = offer->SDP;
  const size_t end = inline60.find("\r\n", m) + 2;
  std::string cands;
  for (int i = 0; i < 60; ++i) {
    cands += "a=candidate:" + std::to_string(i) + " 1 UDP 2015363327 127.0.0.1 " +
             std::to_string(700 + i) + " typ host\r\n";
  }
  inline60.insert(end, cands);
  const int before = threads();
  for (const std::string& sdp : {many, three, blanks, tabs, inline60}) {
    Error err = (*answerer)->SetRemoteDescription({"offer", sdp});
    ASSERT_FALSE(err.ok());
    EXPECT_TRUE(Is(err, call::kErrRefusedDescription)) << err.text();
  }
  EXPECT_LE(threads(), before + 2);
  EXPECT_TRUE((*answerer)->SetRemoteDescription(*offer).ok());
  EXPECT_TRUE((*answerer)->CreateAnswer().ok());
  (*offerer)->Close();
  (*answerer)->Close();
}

// A pair that took a description refuses one that opens another ICE
// session (a restarted or rebuilt far end) with its own error, before
// webrtcbin sees it: the engine then replaces the pair. The same session
// with the same fingerprint is no such refusal, and a new connection
// takes the new session.
TEST(WebRTCStack, ANewICESessionOnATakenPairIsRefusedAsSuch) {
  auto stack = NewStack();
  call::Configuration cfg;
  cfg.ICELoopback = true;
  const call::TrackOptions pcmu{std::string(call::kCodecMIME), call::kCodecRate,
                                call::kCodecChannels, std::string(call::kTrackID),
                                std::string(call::kStreamID)};
  auto offerer = stack->NewPeerConnection(cfg);
  auto restarted = stack->NewPeerConnection(cfg);
  auto answerer = stack->NewPeerConnection(cfg);
  auto fresh = stack->NewPeerConnection(cfg);
  ASSERT_TRUE(offerer.ok() && restarted.ok() && answerer.ok() && fresh.ok());
  ASSERT_TRUE((*offerer)->AddTrack(pcmu).ok());
  ASSERT_TRUE((*restarted)->AddTrack(pcmu).ok());
  auto first = (*offerer)->CreateOffer();
  auto second = (*restarted)->CreateOffer();
  ASSERT_TRUE(first.ok() && second.ok());
  ASSERT_TRUE((*answerer)->SetRemoteDescription(*first).ok());
  Error err = (*answerer)->SetRemoteDescription(*second);
  ASSERT_FALSE(err.ok());
  EXPECT_TRUE(Is(err, call::kErrNewICESession)) << err.text();
  EXPECT_FALSE(Is(err, call::kErrRefusedDescription)) << err.text();
  EXPECT_TRUE((*fresh)->SetRemoteDescription(*second).ok());
  for (auto* pc : {&offerer, &restarted, &answerer, &fresh}) (**pc)->Close();
}

// Neither side sends sound (one muted from the moment its pair came up,
// the other listen-only) and the chat stalls for longer than the silence
// bound: each hears the other on the media path (the muted side's frame of
// silence a second, the listening side's control reports), and keeps its
// peer.
TEST(WebRTCStack, PeersSendingNoSoundAreHeardOnTheirMediaPath) {
  Pair p;
  p.call(true);
  ASSERT_TRUE(p.a->engine->SetMuted(kChat, true).ok());
  p.bus.Pause();
  // 22 s of the engines' clock in about 15 s: reports come every 2.5 to
  // 7.5 s, under 11 s of that clock apart.
  for (int s = 0; s < 22; ++s) {
    std::this_thread::sleep_for(700ms);
    p.bus.clock().Advance(1s);
  }
  EXPECT_TRUE(p.connected(*p.a));
  EXPECT_TRUE(p.connected(*p.b));
  p.bus.Resume();
  ASSERT_TRUE(p.bus.Drain());
  EXPECT_TRUE(p.bus.leftBy(*p.a).empty());
  EXPECT_TRUE(p.bus.leftBy(*p.b).empty());
  EXPECT_TRUE(p.connected(*p.a));
  EXPECT_TRUE(p.connected(*p.b));
  p.leave();
}

// Threads a held call may add while a member floods it with made-up
// spots and a 300-line offer, and the honest call goes on: four spots of
// the flooder (each a webrtcbin pipeline) and the honest peer; 41 to 53
// were measured here (53 when the test runs first, GLib's and GStreamer's
// own threads included).
constexpr int kFloodThreadBound = 100;

TEST(WebRTCStack, AFloodingMemberLeavesTheHonestCallStanding) {
  Pair p;
  p.a->peers = std::vector<std::string>{"did:vox:b", "did:vox:x"};
  const int before = threads();
  ASSERT_TRUE(p.a->engine->StartAs(kChat, {}).ok());
  ASSERT_TRUE(p.bus.Eventually([&] { return p.b->engine->View(kChat).Phase == "ringing_in"; }));
  const std::string cid = p.b->engine->View(kChat).CallID;
  auto fromX = [&](std::string_view type, const std::string& device) {
    json::Value f = json::Value::MakeObject();
    f.Set("T", std::string(type));
    f.Set("S", "did:vox:x");
    f.Set("D", device);
    f.Set("cid", cid);
    return f;
  };
  for (int i = 0; i < 40; ++i) p.bus.Inject(*p.a, kChat, fromX(call::kPresence, "d" + std::to_string(i)));
  std::string many = "v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n";
  for (int i = 0; i < 300; ++i) {
    many += "m=audio 9 UDP/TLS/RTP/SAVPF 0\r\nc=IN IP4 0.0.0.0\r\na=mid:" + std::to_string(i) +
            "\r\na=rtpmap:0 PCMU/8000\r\na=sendrecv\r\n";
  }
  json::Value offer = fromX(call::kSignal, "d0");
  offer.Set("pd", "did:vox:a");
  json::Value sd = json::Value::MakeObject();
  sd.Set("k", "offer");
  sd.Set("sdp", many);
  offer.Set("sd", sd);
  p.bus.Inject(*p.a, kChat, offer);
  ASSERT_TRUE(p.bus.Drain(30s));
  // Three of the flooder's spots are left: the fourth gave its place back
  // with its offer.
  EXPECT_EQ(p.a->engine->View(kChat).Participants.size(), 1 + call::kMaxSpotsPerDID - 1);

  ASSERT_TRUE(p.b->engine->AcceptAs(kChat, {}).ok());
  ASSERT_TRUE(WaitFor([&] { return p.connected(*p.a) && p.connected(*p.b); }));
  ASSERT_TRUE(WaitFor([&] {
    return sum(framesPerSecond(p.transcriptB, 2)) >= 100 &&
           sum(framesPerSecond(p.transcriptA, 2 + static_cast<int>(call::kMaxSpotsPerDID))) >= 100;
  }, 30s));
  const int during = threads();
  std::cout << "threads: " << before << " before the call, " << during << " during it\n";
  EXPECT_LE(during - before, kFloodThreadBound);
  p.leave();
}

// Close returns only after a callback already under way has finished: the
// engine's callbacks reach an engine that may be gone once Close returned.
TEST(WebRTCStack, CloseWaitsForACallbackUnderWay) {
  auto stack = NewStack();
  call::Configuration cfg;
  cfg.ICELoopback = true;
  auto made = stack->NewPeerConnection(cfg);
  ASSERT_TRUE(made.ok());
  auto pc = *made;
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false, closeReturned = false, sawReturned = false;
  pc->OnICECandidate([&](std::optional<call::Candidate>) {
    std::unique_lock lk(mu);
    if (entered) return;
    entered = true;
    cv.notify_all();
    cv.wait(lk, [&] { return release; });
    sawReturned = closeReturned;
  });
  ASSERT_TRUE(pc->AddTrack({std::string(call::kCodecMIME), call::kCodecRate, call::kCodecChannels,
                            std::string(call::kTrackID), std::string(call::kStreamID)})
                  .ok());
  auto offer = pc->CreateOffer();
  ASSERT_TRUE(offer.ok());
  ASSERT_TRUE(pc->SetLocalDescription(*offer).ok());
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 20s, [&] { return entered; }));
  }
  std::thread closer([&] {
    pc->Close();
    std::lock_guard lk(mu);
    closeReturned = true;
    cv.notify_all();
  });
  {
    // A Close that does not wait returns well within this bound.
    std::unique_lock lk(mu);
    cv.wait_for(lk, 1s, [&] { return closeReturned; });
    release = true;
    cv.notify_all();
  }
  closer.join();
  EXPECT_FALSE(sawReturned);
}

}  // namespace
}  // namespace vox::webrtc
