// The peer mesh, driven through engines on an in-memory chat.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "base/log.h"
#include "call/engine.h"
#include "call/testing_bus.h"

namespace vox::call {
namespace VOX_FILE_LOCAL {

using namespace std::chrono_literals;
using testing::Bus;
using testing::FakePeerConnection;

const std::string kChat = "chat-1";

json::Value frame(std::string_view type, const std::string& did, const std::string& device,
                  const std::string& cid) {
  json::Value f = json::Value::MakeObject();
  f.Set("T", std::string(type));
  f.Set("S", did);
  if (!device.empty()) f.Set("D", device);
  f.Set("cid", cid);
  return f;
}

std::string text(const json::Value& v) {
  auto s = json::Marshal(v);
  return s.ok() ? *s : "";
}

bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// Places a call in kChat and waits until it is held; its call id.
std::string placeHeld(Bus& bus, Bus::Member& a) {
  if (!a.engine->StartAs(kChat, {}).ok()) return "";
  if (!bus.Eventually([&] { return !bus.sentBy(a, kPresence).empty(); })) return "";
  return std::string(bus.sentBy(a, kPresence)[0].fields.GetString("cid"));
}

// did:a#1 rings with call id "x"; b answers and holds the call.
bool answerHeld(Bus& bus, Bus::Member& b) {
  bus.Inject(b, kChat, frame(kOffer, "did:a", "1", "x"));
  if (!bus.Drain() || !b.engine->AcceptAs(kChat, {}).ok()) return false;
  return bus.Eventually([&] { return !bus.sentBy(b, kPresence).empty(); });
}

// Moves the clock by d in steps of 5 s; before each step the presence of
// each given spot (DID, device) of call cid reaches m, as heartbeats do.
void heartbeats(Bus& bus, Bus::Member& m, std::chrono::milliseconds d, const std::string& cid,
                const std::vector<std::pair<std::string, std::string>>& spots) {
  for (auto left = d; left > 0ms; left -= 5s) {
    for (const auto& [did, device] : spots) bus.Inject(m, kChat, frame(kPresence, did, device, cid));
    ASSERT_TRUE(bus.Drain());
    bus.clock().Advance(std::min<std::chrono::milliseconds>(left, 5s));
    ASSERT_TRUE(bus.Drain());
  }
}

void push(Bus::Member& m, std::string payload) {
  m.audio.last()->Captured().PushDropOldest(media::Frame{1, std::move(payload)});
}

TEST(CallMesh, ThreeEnginesPlaceAnswerDeclineAndLeave) {
  Bus bus;
  auto& a = bus.Add("did:a", "1");
  auto& b = bus.Add("did:b", "1");
  auto& c = bus.Add("did:c", "1");

  auto cid = a.engine->StartAs(kChat, {});
  ASSERT_TRUE(cid.ok());
  ASSERT_TRUE(bus.Eventually([&] { return !bus.sentBy(a, kPresence).empty(); }));
  for (auto* m : {&b, &c}) {
    // Sent is not yet heard: the offer may show the call before the
    // presence that makes it live has reached the member.
    ASSERT_TRUE(bus.Eventually([&] { return m->engine->View(kChat).Live; }));
    auto v = m->engine->View(kChat);
    EXPECT_EQ(v.Phase, "ringing_in");
    EXPECT_EQ(v.CallID, *cid);
    EXPECT_EQ(v.Caller, "did:a");
    EXPECT_TRUE(v.Live);
    EXPECT_FALSE(v.Joinable);
  }

  ASSERT_TRUE(b.engine->AcceptAs(kChat, {}).ok());
  ASSERT_TRUE(bus.Eventually([&] {
    return b.stack->made().size() == 1 && contains(b.stack->made()[0]->ops(), "local answer") &&
           contains(a.stack->made()[0]->ops(), "candidate did:b#1-cand-0-0");
  }));
  // One connection each; only the lower spot offered. The caller rings
  // out until a connection comes up.
  ASSERT_EQ(a.stack->made().size(), 1u);
  ASSERT_EQ(b.stack->made().size(), 1u);
  EXPECT_EQ(a.engine->View(kChat).Phase, "ringing_out");
  a.stack->made()[0]->SetState("connected");
  b.stack->made()[0]->SetState("connected");
  EXPECT_EQ(a.engine->View(kChat).Phase, "active");
  const auto aOps = a.stack->made()[0]->ops();
  const auto bOps = b.stack->made()[0]->ops();
  EXPECT_EQ(aOps, (std::vector<std::string>{"track audio/PCMU audio vox", "create offer",
                                            "local offer", "remote answer did:b#1-answer-0",
                                            "candidate did:b#1-cand-0-0"}));
  // B's candidate left before its answer and waited at A until the answer;
  // A's did the same at B until the offer.
  EXPECT_EQ(bOps, (std::vector<std::string>{"track audio/PCMU audio vox",
                                            "remote offer did:a#1-offer-0",
                                            "candidate did:a#1-cand-0-0", "create answer",
                                            "local answer"}));
  const auto offer = bus.sentBy(a, kSignal)[1].fields;
  EXPECT_EQ(offer.GetString("pd"), "did:b");
  EXPECT_EQ(offer.GetString("pv"), "1");
  EXPECT_EQ(offer.GetString("D"), "1");
  EXPECT_EQ(a.audio.last()->ops(),
            (std::vector<std::string>{"capture.open 1 null", "playback.open 2 null"}));

  // Sound: A's capture reaches B's connection as 20-ms samples; what B's
  // connection brings plays on A's stream 2.
  push(a, "frame-1");
  auto track = a.stack->made()[0]->track();
  ASSERT_TRUE(bus.Eventually([&] { return track->written().size() == 1; }));
  EXPECT_EQ(track->lastDuration(), 20ms);
  auto remote = a.stack->made()[0]->StartRemoteTrack();
  remote->Push("heard-1");
  remote->Push("heard-2");
  remote->End();
  ASSERT_TRUE(bus.Eventually([&] { return a.audio.last()->played(2).size() == 2; }));

  // C declines; later frames of that call leave it idle.
  ASSERT_TRUE(c.engine->Decline(kChat).ok());
  bus.clock().Advance(5s);
  ASSERT_TRUE(bus.Drain());
  EXPECT_EQ(c.engine->View(kChat).Phase, "idle");
  EXPECT_EQ(a.engine->View(kChat).Phase, "active");

  // B leaves; A, its connected peer gone and none left, leaves too.
  // (B's announcement is out whole before A hears its first frame, as
  // when the relay hands them over together.)
  bus.Pause();
  ASSERT_TRUE(b.engine->Leave(kChat).ok());
  auto bEnded = [&] { return !bus.sentBy(b, kEnd).empty(); };
  for (int i = 0; i < 5000 && !bEnded(); ++i) std::this_thread::sleep_for(1ms);
  bus.Resume();
  ASSERT_TRUE(bus.Eventually([&] { return !bus.sentBy(a, kEnd).empty(); }));
  EXPECT_EQ(bus.history(kChat),
            (std::vector<std::string>{"CO", "CN", "CN", "CX", "CE", "CX", "CE"}));
  EXPECT_EQ(text(bus.sentBy(b, kEnd)[0].fields.Get("ps")), R"(["did:b","did:a"])");
  EXPECT_EQ(text(bus.sentBy(a, kEnd)[0].fields.Get("ps")), R"(["did:a","did:b"])");
  for (auto* m : {&a, &b}) {
    EXPECT_EQ(m->stack->openConnections(), 0);
    EXPECT_EQ(m->audio.open(), 0);
  }
  EXPECT_TRUE(contains(a.audio.last()->ops(), "playback.close 2"));

  // A new call id rings at C again.
  auto next = a.engine->StartAs(kChat, {});
  ASSERT_TRUE(next.ok());
  ASSERT_TRUE(bus.Eventually([&] { return c.engine->View(kChat).CallID == *next; }));
  EXPECT_EQ(c.engine->View(kChat).Phase, "ringing_in");
}

TEST(CallMesh, AListenOnlyAnswerSendsNothing) {
  Bus bus;
  auto& a = bus.Add("did:a", "1");
  auto& b = bus.Add("did:b", "1");
  b.stack->offerAddsTransceiver = true;
  ASSERT_TRUE(a.engine->StartAs(kChat, {}).ok());
  ASSERT_TRUE(bus.Eventually([&] { return !bus.sentBy(a, kPresence).empty(); }));
  ASSERT_TRUE(b.engine->AcceptAs(kChat, {.ReceiveOnly = true}).ok());
  ASSERT_TRUE(bus.Eventually([&] {
    return b.stack->made().size() == 1 && contains(b.stack->made()[0]->ops(), "local answer");
  }));
  EXPECT_TRUE(readBool(bus.sentBy(b, kPresence)[0].fields, "recv"));
  // No capture stream, a receive-only transceiver, and the sending one the
  // offer brought stopped once the offer was set.
  EXPECT_EQ(b.audio.last()->ops(), (std::vector<std::string>{"playback.open 2 null"}));
  const auto ops = b.stack->made()[0]->ops();
  EXPECT_EQ(ops[0], "recvonly");
  EXPECT_TRUE(contains(ops, "stop 1"));
  for (const auto& t : b.stack->made()[0]->Transceivers()) {
    EXPECT_TRUE(t.Stopped || t.Dir == Direction::kRecvOnly);
  }
  EXPECT_EQ(b.stack->made()[0]->track(), nullptr);
  // A sees B as listen-only.
  ASSERT_TRUE(bus.Eventually([&] {
    auto v = a.engine->View(kChat);
    return v.Participants.size() == 2 && v.Participants[1].ListenOnly;
  }));
}

TEST(CallMesh, MutingStopsSamplesAndUnmutingResumesWithTheNextFrame) {
  Bus bus;
  auto& a = bus.Add("did:a", "1");
  const std::string cid = placeHeld(bus, a);
  ASSERT_FALSE(cid.empty());
  bus.Inject(a, kChat, frame(kPresence, "did:b", "1", cid));
  ASSERT_TRUE(bus.Drain());
  auto track = a.stack->made()[0]->track();

  push(a, "f1");
  ASSERT_TRUE(bus.Eventually([&] { return track->written().size() == 1; }));
  ASSERT_TRUE(a.engine->SetMuted(kChat, true).ok());
  push(a, "f2");
  push(a, "f2b");
  // f2 is done once f2b has been taken.
  ASSERT_TRUE(bus.Eventually([&] { return a.audio.last()->Captured().Size() == 0; }));
  // Muted for two seconds of frames: one frame of silence a second goes
  // out, nothing captured does.
  for (int i = 0; i < 2 * kMutedKeepaliveFrames - 2; ++i) {
    push(a, "muted");
    ASSERT_TRUE(bus.Eventually([&] { return a.audio.last()->Captured().Size() == 0; }));
  }
  ASSERT_TRUE(a.engine->SetMuted(kChat, false).ok());
  push(a, "f3");
  ASSERT_TRUE(bus.Eventually([&] { return contains(track->written(), "f3"); }));
  const auto w = track->written();
  const std::string silence(160, '\xff');
  EXPECT_EQ(w, (std::vector<std::string>{"f1", silence, silence, "f3"}));
  EXPECT_TRUE(bus.sentBy(a, "CM").empty());  // muting publishes nothing of its own
}

TEST(CallMesh, ARefusedPlaybackDropsThePeerAndTheNextPresenceRebuildsIt) {
  Bus bus;
  auto& a = bus.Add("did:a", "1");
  a.peers = std::vector<std::string>{"did:b"};
  const std::string cid = placeHeld(bus, a);
  ASSERT_FALSE(cid.empty());
  a.audio.last()->refusePlayback = 1;
  // A higher spot: A offers at build.
  bus.Inject(a, kChat, frame(kPresence, "did:b", "1", cid));
  ASSERT_TRUE(bus.Drain());
  EXPECT_EQ(a.engine->View(kChat).Participants.size(), 1u);
  ASSERT_EQ(a.stack->made().size(), 1u);
  EXPECT_TRUE(a.stack->made()[0]->closed());
  EXPECT_TRUE(bus.sentBy(a, kSignal).empty());

  bus.Inject(a, kChat, frame(kPresence, "did:b", "1", cid));
  ASSERT_TRUE(bus.Drain());
  auto v = a.engine->View(kChat);
  ASSERT_EQ(v.Participants.size(), 2u);
  EXPECT_EQ(v.Participants[1].Spot, "did:b#1");
  // Stream numbers are never reused within a call.
  EXPECT_TRUE(contains(a.audio.last()->ops(), "playback.open 3 null"));
  EXPECT_FALSE(bus.sentBy(a, kSignal).empty());

  // A connection that came up and then failed stays until the spot leaves.
  a.stack->made()[1]->SetState("connected");
  a.stack->made()[1]->SetState("failed");
  heartbeats(bus, a, 30s, cid, {{"did:b", "1"}});
  v = a.engine->View(kChat);
  ASSERT_EQ(v.Participants.size(), 2u);
  EXPECT_EQ(v.Participants[1].State, "failed");
}

json::Value signal(const std::string& did, const std::string& device, const std::string& cid,
                   const std::string& to, json::Value sd) {
  json::Value f = frame(kSignal, did, device, cid);
  f.Set("pd", to);
  f.Set("sd", std::move(sd));
  return f;
}

json::Value description(const std::string& kind, const std::string& sdp) {
  return signalPayload(Signal{kind, sdp, std::nullopt});
}

json::Value candidate(const std::string& text) {
  return signalPayload(Signal{"candidate", "", Candidate{text, "", 0}});
}

int candidatesAdded(FakePeerConnection& pc) {
  int n = 0;
  for (const auto& op : pc.ops()) n += op.rfind("candidate ", 0) == 0;
  return n;
}

// A member naming ever new devices takes no more than a person's few
// spots, and spots whose connection never comes up give their place back:
// a genuine participant joins during the flood, and the flooder's own
// real device after it. Candidates are bounded per peer before and after
// its description.
TEST(CallMesh, AFloodingMemberIsBounded) {
  Bus bus;
  auto& a = bus.Add("did:z", "1");  // the higher spot: it never offers
  a.peers = std::vector<std::string>{"did:b", "did:c"};
  const std::string cid = placeHeld(bus, a);
  ASSERT_FALSE(cid.empty());
  for (size_t i = 0; i < kMaxPeers + 10; ++i) {
    bus.Inject(a, kChat, frame(kPresence, "did:b", "dev" + std::to_string(i), cid));
  }
  const size_t half = kMaxPeerCandidates / 2 + 10;
  for (size_t i = 0; i < half; ++i) {
    bus.Inject(a, kChat, signal("did:b", "dev0", cid, "did:z", candidate("c" + std::to_string(i))));
  }
  bus.Inject(a, kChat, signal("did:b", "dev0", cid, "did:z", description("offer", "o")));
  for (size_t i = half; i < 2 * half; ++i) {
    bus.Inject(a, kChat, signal("did:b", "dev0", cid, "did:z", candidate("c" + std::to_string(i))));
  }
  bus.Inject(a, kChat, frame(kPresence, "did:c", "1", cid));
  ASSERT_TRUE(bus.Drain());
  auto v = a.engine->View(kChat);
  ASSERT_EQ(v.Participants.size(), 1 + kMaxSpotsPerDID + 1);
  EXPECT_EQ(v.Participants.back().ID, "did:c");
  EXPECT_EQ(a.stack->made().size(), kMaxSpotsPerDID + 1);
  EXPECT_EQ(candidatesAdded(*a.stack->made()[0]), static_cast<int>(kMaxPeerCandidates));

  // C's connection comes up; the flood's never does and leaves by the
  // deadline, and B's real device finds a place.
  a.stack->made().back()->SetState("connected");
  bus.Inject(a, kChat, frame(kPresence, "did:b", "real", cid));
  ASSERT_TRUE(bus.Drain());
  EXPECT_EQ(a.stack->made().size(), kMaxSpotsPerDID + 1);
  heartbeats(bus, a, std::chrono::milliseconds(kConnectDeadlineMS) + 4s, cid, {{"did:c", "1"}});
  EXPECT_EQ(a.stack->openConnections(), 1);
  bus.Inject(a, kChat, frame(kPresence, "did:b", "real", cid));
  ASSERT_TRUE(bus.Drain());
  v = a.engine->View(kChat);
  ASSERT_EQ(v.Participants.size(), 3u);
  std::set<std::string> spots;
  for (const auto& p : v.Participants) spots.insert(p.Spot);
  EXPECT_EQ(spots, (std::set<std::string>{"did:z#1", "did:c#1", "did:b#real"}));
}

// A description the stack refuses costs the sender its spot; repeated
// offers on a negotiated peer are answered once per kRenegotiateMS.
TEST(CallMesh, RefusedAndRepeatedOffersAreBounded) {
  Bus bus;
  auto& a = bus.Add("did:z", "1");
  a.peers = std::vector<std::string>{"did:b"};
  const std::string cid = placeHeld(bus, a);
  ASSERT_FALSE(cid.empty());
  auto answers = [&] {
    int n = 0;
    for (const auto& p : bus.sentBy(a, kSignal)) n += p.fields.Get("sd").GetString("k") == "answer";
    return n;
  };

  bus.Inject(a, kChat, signal("did:b", "1", cid, "did:z", description("offer", std::string(testing::kRefusedSDP))));
  ASSERT_TRUE(bus.Drain());
  ASSERT_EQ(a.stack->made().size(), 1u);
  EXPECT_TRUE(a.stack->made()[0]->closed());
  EXPECT_EQ(a.engine->View(kChat).Participants.size(), 1u);
  EXPECT_EQ(answers(), 0);

  for (int i = 0; i < 30; ++i) {
    bus.Inject(a, kChat, signal("did:b", "1", cid, "did:z", description("offer", "o" + std::to_string(i))));
  }
  ASSERT_TRUE(bus.Drain());
  EXPECT_EQ(answers(), 1);
  bus.clock().Advance(std::chrono::milliseconds(kRenegotiateMS));
  bus.Inject(a, kChat, signal("did:b", "1", cid, "did:z", description("offer", "again")));
  ASSERT_TRUE(bus.Drain());
  EXPECT_EQ(answers(), 2);
  EXPECT_EQ(a.stack->openConnections(), 1);
}

// Offers and answers with an empty or blank description, thousands of
// them from one member: no connection is built for them, no stack is
// asked to read them, and the log says so once.
TEST(CallMesh, BlankDescriptionsReachNoStack) {
  Bus bus;
  auto& a = bus.Add("did:z", "1");
  a.peers = std::vector<std::string>{"did:b"};
  const std::string cid = placeHeld(bus, a);
  ASSERT_FALSE(cid.empty());
  std::atomic<int> lines{0};
  auto prev = log::SetSink([&](std::string_view line) {
    if (line.find("пустое описание") != std::string_view::npos) ++lines;
  });
  json::Value noSDP = json::Value::MakeObject();
  noSDP.Set("k", "offer");
  const json::Value payloads[] = {description("offer", ""), description("offer", " \r\n\t"),
                                  description("answer", ""), noSDP};
  for (int i = 0; i < 3000; ++i) {
    bus.Inject(a, kChat, signal("did:b", "1", cid, "did:z", payloads[i % 4]));
  }
  ASSERT_TRUE(bus.Drain(20s));
  log::SetSink(prev);
  EXPECT_TRUE(a.stack->made().empty());
  EXPECT_EQ(lines.load(), 1);
  // The member's honest offer still finds its pair.
  bus.Inject(a, kChat, signal("did:b", "1", cid, "did:z", description("offer", "o")));
  ASSERT_TRUE(bus.Drain());
  ASSERT_EQ(a.stack->made().size(), 1u);
  EXPECT_TRUE(contains(a.stack->made()[0]->ops(), "remote offer o"));
}

// A member removed from the chat during the call loses its peer at the
// next sweep; the call goes on with the others.
TEST(CallMesh, ARemovedMemberLosesItsPeer) {
  Bus bus;
  auto& a = bus.Add("did:z", "1");
  a.peers = std::vector<std::string>{"did:b", "did:c"};
  const std::string cid = placeHeld(bus, a);
  ASSERT_FALSE(cid.empty());
  bus.Inject(a, kChat, frame(kPresence, "did:b", "1", cid));
  bus.Inject(a, kChat, frame(kPresence, "did:c", "1", cid));
  ASSERT_TRUE(bus.Drain());
  for (const auto& pc : a.stack->made()) pc->SetState("connected");
  a.peers = std::vector<std::string>{"did:c"};
  bus.clock().Advance(2s);
  ASSERT_TRUE(bus.Drain());
  auto v = a.engine->View(kChat);
  ASSERT_EQ(v.Participants.size(), 2u);
  EXPECT_EQ(v.Participants[1].ID, "did:c");
  EXPECT_TRUE(a.stack->made()[0]->closed());
  EXPECT_TRUE(bus.leftBy(a).empty());
}

// A held call is kept by peers that connect, not by spots a member makes
// up: once the last connected peer is gone (its leave, or its removal from
// the chat), spots that never connected keep the call only until the
// connect deadline, even while the member goes on naming new ones. A
// participant still connected, or one that comes up within that time,
// keeps it.
TEST(CallMesh, SpotsThatNeverConnectedDoNotHoldACall) {
  struct tc {
    const char* name;
    bool removed;     // the peer goes by leaving the chat, not by a leave frame
    bool companion;   // another participant connected before it went
    bool latecomer;   // another participant connects after it went
    bool left;
  } cases[] = {
      {"only made-up spots left", false, false, false, true},
      {"removed from the chat", true, false, false, true},
      {"a connected participant stays", false, true, false, false},
      {"a participant comes up in time", false, false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bus bus;
    auto& b = bus.Add("did:b", "1");
    b.peers = std::vector<std::string>{"did:a", "did:c", "did:h"};
    ASSERT_TRUE(answerHeld(bus, b));
    bus.Inject(b, kChat, frame(kPresence, "did:a", "1", "x"));
    ASSERT_TRUE(bus.Drain());
    b.stack->made().back()->SetState("connected");
    if (c.companion) {
      bus.Inject(b, kChat, frame(kPresence, "did:c", "1", "x"));
      ASSERT_TRUE(bus.Drain());
      b.stack->made().back()->SetState("connected");
    }
    // The member's spots come a few at first, then a new one every 5 s,
    // so some are always within their deadline.
    int made = 0;
    auto makeUp = [&] {
      bus.Inject(b, kChat, frame(kPresence, "did:h", "made-up-" + std::to_string(made++), "x"));
    };
    makeUp();
    makeUp();
    ASSERT_TRUE(bus.Drain());
    if (c.removed) {
      b.peers = std::vector<std::string>{"did:c", "did:h"};
    } else {
      bus.Inject(b, kChat, frame(kLeave, "did:a", "1", "x"));
      bus.Inject(b, kChat, frame(kLeft, "did:a", "1", "x"));
    }
    ASSERT_TRUE(bus.Drain());
    std::shared_ptr<FakePeerConnection> late;
    for (int step = 0; step < 20; ++step) {
      makeUp();
      // A participant that is there keeps saying so.
      if (c.companion || (c.latecomer && step > 2)) {
        bus.Inject(b, kChat, frame(kPresence, "did:c", "1", "x"));
      }
      // Built after this step's made-up spot: the last connection made.
      if (c.latecomer && step == 2) bus.Inject(b, kChat, frame(kPresence, "did:c", "1", "x"));
      ASSERT_TRUE(bus.Drain());
      if (c.latecomer && step == 2) late = b.stack->made().back();
      if (late && step == 3) late->SetState("connected");
      bus.clock().Advance(5s);
      ASSERT_TRUE(bus.Drain());
    }
    if (c.left) {
      ASSERT_TRUE(bus.Eventually([&] { return !bus.sentBy(b, kEnd).empty(); }));
      EXPECT_EQ(bus.leftBy(b).size(), 1u);
      EXPECT_EQ(b.engine->LiveChat(), "");
      EXPECT_EQ(b.stack->openConnections(), 0);
      EXPECT_EQ(b.audio.open(), 0);
    } else {
      EXPECT_EQ(b.engine->LiveChat(), kChat);
      EXPECT_EQ(b.engine->View(kChat).Phase, "active");
      EXPECT_TRUE(bus.leftBy(b).empty());
    }
  }
}

// A spot that never connected is not company: its leave does not end a
// call this node has just answered, before the caller's peer appears. The
// call is then held by the connect deadline's grace: the caller's peer
// coming up keeps it, none coming up ends it after the grace, not before.
// The caller's own leave still ends it at once.
TEST(CallMesh, AMadeUpSpotsLeaveDoesNotEndAnAnsweredCall) {
  struct tc {
    const char* name;
    bool callerComes;  // the caller's peer appears and connects
    bool left;
  } cases[] = {
      {"the caller's peer comes up", true, false},
      {"nobody comes up within the grace", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bus bus;
    auto& b = bus.Add("did:b", "1");
    b.peers = std::vector<std::string>{"did:a", "did:h"};
    ASSERT_TRUE(answerHeld(bus, b));
    bus.Inject(b, kChat, frame(kPresence, "did:h", "made-up", "x"));
    bus.Inject(b, kChat, frame(kLeave, "did:h", "made-up", "x"));
    ASSERT_TRUE(bus.Drain());
    bus.clock().Advance(4s);
    ASSERT_TRUE(bus.Drain());
    EXPECT_EQ(b.engine->LiveChat(), kChat);
    EXPECT_TRUE(bus.leftBy(b).empty());
    if (c.callerComes) {
      bus.Inject(b, kChat, frame(kPresence, "did:a", "1", "x"));
      ASSERT_TRUE(bus.Drain());
      b.stack->made().back()->SetState("connected");
    }
    std::vector<std::pair<std::string, std::string>> there;
    if (c.callerComes) there = {{"did:a", "1"}};
    heartbeats(bus, b, std::chrono::milliseconds(kConnectDeadlineMS) - 8s, "x", there);
    EXPECT_EQ(b.engine->LiveChat(), kChat);
    heartbeats(bus, b, 10s, "x", there);
    if (c.left) {
      ASSERT_TRUE(bus.Eventually([&] { return !bus.sentBy(b, kEnd).empty(); }));
      EXPECT_EQ(b.stack->openConnections(), 0);
      EXPECT_EQ(b.audio.open(), 0);
    } else {
      EXPECT_EQ(b.engine->View(kChat).Phase, "active");
      EXPECT_TRUE(bus.leftBy(b).empty());
      bus.Inject(b, kChat, frame(kLeave, "did:a", "1", "x"));
      ASSERT_TRUE(bus.Eventually([&] { return !bus.sentBy(b, kEnd).empty(); }));
    }
  }
}

// A placed call is joined by a peer that connects, not by a spot that
// says it is there: a member naming a new spot every 5 s ends up ringing
// no longer than the 45 s rule and one connect deadline past it. Someone
// who answers near the 45 s mark and connects after it keeps the call.
TEST(CallMesh, MadeUpSpotsDoNotJoinAPlacedCall) {
  struct tc {
    const char* name;
    bool late;  // a real participant appears at 40 s and connects at 50 s
    bool left;
  } cases[] = {
      {"only made-up spots", false, true},
      {"a participant connects after the 45 s mark", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bus bus;
    auto& a = bus.Add("did:z", "1");  // the higher spot: it never offers
    a.peers = std::vector<std::string>{"did:c", "did:h"};
    const int64_t start = bus.nowMS();
    const std::string cid = placeHeld(bus, a);
    ASSERT_FALSE(cid.empty());
    std::shared_ptr<FakePeerConnection> real;
    int64_t ended = 0;
    for (int step = 0; step < 40 && ended == 0; ++step) {
      bus.Inject(a, kChat, frame(kPresence, "did:h", "made-up-" + std::to_string(step), cid));
      if (c.late && step >= 8) bus.Inject(a, kChat, frame(kPresence, "did:c", "1", cid));
      ASSERT_TRUE(bus.Drain());
      if (c.late && step == 8) real = a.stack->made().back();
      if (real && step == 10) real->SetState("connected");
      bus.clock().Advance(5s);
      ASSERT_TRUE(bus.Drain());
      if (a.engine->LiveChat().empty()) ended = bus.nowMS();
    }
    if (c.left) {
      ASSERT_NE(ended, 0);
      EXPECT_LE(ended - start, kRingingMS + kConnectDeadlineMS + 5'000);
      ASSERT_TRUE(bus.Eventually([&] { return !bus.sentBy(a, kEnd).empty(); }));
      EXPECT_EQ(a.stack->openConnections(), 0);
    } else {
      EXPECT_EQ(ended, 0);
      EXPECT_EQ(a.engine->View(kChat).Phase, "active");
    }
  }
}

// A member who never answered names a spot of the call: the view does not
// take it for company. A placed call still rings out and an answered one
// still waits for its caller, until a connection comes up (or, answered,
// the caller's own spot appears).
TEST(CallMesh, ASpotThatNeverConnectedIsNoCompanyInTheView) {
  struct tc {
    const char* name;
    bool placed;
    const char* before;
  } cases[] = {
      {"placed", true, "ringing_out"},
      {"answered", false, "answering"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bus bus;
    auto& m = bus.Add("did:z", "1");  // the higher spot: it never offers
    m.peers = std::vector<std::string>{"did:a", "did:h"};
    std::string cid = "x";
    if (c.placed) {
      cid = placeHeld(bus, m);
    } else {
      ASSERT_TRUE(answerHeld(bus, m));
    }
    ASSERT_FALSE(cid.empty());
    bus.Inject(m, kChat, frame(kPresence, "did:h", "1", cid));
    ASSERT_TRUE(bus.Drain());
    auto v = m.engine->View(kChat);
    EXPECT_EQ(v.Phase, c.before);
    EXPECT_EQ(v.Participants.size(), 2u);
    m.stack->made().back()->SetState("connected");
    ASSERT_TRUE(bus.Eventually([&] { return m.engine->View(kChat).Phase == "active"; }));
  }
}

// The other node of a connected call dies: its presence stops, and its
// connection goes on saying "connected". The survivor drops its peer as if
// it had left once it has been silent for kSilentPeerMS, and so ends the
// call within kSilentPeerMS and one sweep (kSweepMS): CL, CX and CE go
// out, the view is idle, and no presence follows. Sound still arriving
// keeps the peer.
TEST(CallMesh, ACallEndsWhenTheOtherNodeFallsSilent) {
  constexpr int64_t kSweepMS = 2'000;
  struct tc {
    const char* name;
    bool soundGoesOn;
  } cases[] = {
      {"presence and sound stop", false},
      {"presence stops, sound goes on", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bus bus;
    auto& a = bus.Add("did:a", "1");
    auto& b = bus.Add("did:b", "1");
    ASSERT_TRUE(a.engine->StartAs(kChat, {}).ok());
    ASSERT_TRUE(bus.Eventually([&] { return b.engine->View(kChat).Live; }));
    ASSERT_TRUE(b.engine->AcceptAs(kChat, {}).ok());
    ASSERT_TRUE(bus.Eventually(
        [&] { return a.stack->made().size() == 1 && b.stack->made().size() == 1; }));
    a.stack->made()[0]->SetState("connected");
    b.stack->made()[0]->SetState("connected");
    heartbeats(bus, a, 20s, "", {});
    ASSERT_EQ(a.engine->View(kChat).Phase, "active");

    // B dies: nothing of it reaches the chat any more.
    b.refusePublish = 1 << 30;
    const int64_t silentFrom = bus.nowMS();
    std::shared_ptr<testing::FakeRemoteTrack> sound;
    if (c.soundGoesOn) sound = a.stack->made()[0]->StartRemoteTrack();
    int64_t idle = 0;
    for (int i = 0; i < 60 && idle == 0; ++i) {
      if (sound) {
        sound->Push("frame");
        ASSERT_TRUE(bus.Eventually([&] { return a.audio.last()->played(2).size() == size_t(i + 1); }));
      }
      bus.clock().Advance(1s);
      ASSERT_TRUE(bus.Drain());
      if (a.engine->View(kChat).Phase == "idle") idle = bus.nowMS();
    }
    if (c.soundGoesOn) {
      EXPECT_EQ(idle, 0);
      EXPECT_EQ(a.engine->View(kChat).Phase, "active");
      EXPECT_TRUE(bus.leftBy(a).empty());
      sound->End();
      continue;
    }
    ASSERT_NE(idle, 0);
    EXPECT_LE(idle - silentFrom, kSilentPeerMS + kSweepMS);
    ASSERT_TRUE(bus.Eventually([&] { return !bus.sentBy(a, kEnd).empty(); }));
    EXPECT_EQ(bus.leftBy(a).size(), 1u);
    EXPECT_EQ(a.engine->LiveChat(), "");
    EXPECT_EQ(a.stack->openConnections(), 0);
    EXPECT_EQ(a.audio.open(), 0);
    const size_t beats = bus.sentBy(a, kPresence).size();
    bus.clock().Advance(60s);
    ASSERT_TRUE(bus.Drain());
    EXPECT_EQ(bus.sentBy(a, kPresence).size(), beats);
    EXPECT_EQ(a.engine->View(kChat).Phase, "idle");
  }
}

// A peer's leave and the person's own leave race: whichever thread takes
// the last peer out, its playback stream is closed before the audio
// program is let go, however long the connection takes to close.
TEST(CallMesh, ThePlaybackOfAPeerClosingElsewhereClosesBeforeTheAudioProgramGoes) {
  Bus bus;
  auto& a = bus.Add("did:a", "1");
  auto& b = bus.Add("did:b", "1");
  const std::string cid = placeHeld(bus, a);
  ASSERT_FALSE(cid.empty());
  ASSERT_TRUE(bus.Eventually([&] { return b.engine->View(kChat).Live; }));
  ASSERT_TRUE(b.engine->AcceptAs(kChat, {}).ok());
  ASSERT_TRUE(bus.Eventually(
      [&] { return a.stack->made().size() == 1 && b.stack->made().size() == 1; }));
  b.stack->made()[0]->SetState("connected");

  b.stack->HoldCloses();
  bus.Inject(b, kChat, frame(kLeave, "did:a", "1", cid));
  // The lane is busy with the held leave: poll without draining it.
  for (int i = 0; i < 2500 && b.stack->closesWaiting() == 0; ++i) std::this_thread::sleep_for(2ms);
  ASSERT_EQ(b.stack->closesWaiting(), 1);
  std::thread leaving([&] { (void)b.engine->Leave(kChat); });
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(contains(b.audio.last()->ops(), "close"))
      << "the audio program went while a peer was still closing";
  b.stack->ReleaseCloses();
  leaving.join();
  ASSERT_TRUE(bus.Drain());
  const auto ops = b.audio.last()->ops();
  const auto played = std::find(ops.begin(), ops.end(), "playback.close 2");
  const auto gone = std::find(ops.begin(), ops.end(), "close");
  ASSERT_NE(played, ops.end());
  ASSERT_NE(gone, ops.end());
  EXPECT_LT(played, gone);
}

TEST(CallMesh, SignalsAreTakenOnlyByTheirAddressee) {
  Bus bus;
  auto& b = bus.Add("did:b", "1");
  ASSERT_TRUE(answerHeld(bus, b));

  auto signal = [](const std::string& from, std::optional<std::string> pd,
                   std::optional<std::string> pv, const std::string& cid, json::Value sd) {
    json::Value f = frame(kSignal, from, "1", cid);
    if (pd) f.Set("pd", *pd);
    if (pv) f.Set("pv", *pv);
    if (!sd.IsNull()) f.Set("sd", std::move(sd));
    return f;
  };
  json::Value offer = json::Value::MakeObject();
  offer.Set("k", "offer");
  offer.Set("sdp", "o");
  struct tc {
    const char* name;
    json::Value f;
    bool taken;
  } cases[] = {
      {"another person", signal("did:a", "did:c", std::nullopt, "x", offer), false},
      {"another device of mine", signal("did:a", "did:b", "2", "x", offer), false},
      {"another call", signal("did:a", "did:b", "1", "y", offer), false},
      {"no payload", signal("did:a", "did:b", "1", "x", nullptr), false},
      {"no kind", signal("did:a", "did:b", "1", "x", json::Value::MakeObject()), false},
      // Without "pv" every device of "pd" takes it.
      {"every device of mine", signal("did:a", "did:b", std::nullopt, "x", offer), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bus.Inject(b, kChat, c.f);
    ASSERT_TRUE(bus.Drain());
    EXPECT_EQ(b.stack->made().size(), c.taken ? 1u : 0u);
  }
  EXPECT_TRUE(contains(b.stack->made()[0]->ops(), "remote offer o"));
}

// Commands race the start and answer tasks; whatever wins, nothing stays
// open and nothing is published once Close returned.
TEST(CallMesh, TasksRacingCommandsAndCloseLeaveNothingOpen) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    Bus bus;
    auto& a = bus.Add("did:a", "1");
    bus.Inject(a, "chat-in", frame(kOffer, "did:b", "1", "x"));
    ASSERT_TRUE(bus.Drain());
    std::thread t1([&] { (void)a.engine->AcceptAs("chat-in", {}); });
    std::thread t2([&] { (void)a.engine->StartAs(kChat, {}); });
    std::thread t3([&] {
      (void)a.engine->Decline("chat-in");
      (void)a.engine->Leave(kChat);
    });
    std::thread t4([&] {
      if (round % 2 == 0) a.engine->Close();
    });
    // A peer may be on its way in for whichever call got held.
    bus.Inject(a, kChat, frame(kPresence, "did:b", "1", "x"));
    t1.join();
    t2.join();
    t3.join();
    t4.join();
    ASSERT_TRUE(bus.Drain());
    a.engine->Close();
    const size_t n = bus.all().size();
    bus.clock().Advance(60s);
    bus.Inject(a, kChat, frame(kQuery, "did:b", "1", "x"));
    ASSERT_TRUE(bus.Drain());
    EXPECT_EQ(bus.all().size(), n);
    EXPECT_EQ(a.audio.open(), 0);
    EXPECT_EQ(a.stack->openConnections(), 0);
  }
}

// The bridge to the stand-in program: its silence reaches the peer's track
// frame by frame, and leaving closes every stream.
TEST(CallMesh, TheRealAudioBridgeCarriesACall) {
  Bus bus;
  media::Options o;
  o.Binary = VOX_MEDIA_PROGRAM;
  auto& a = bus.Add("did:a", "1", MediaStarter(o));
  const std::string cid = placeHeld(bus, a);
  ASSERT_FALSE(cid.empty());
  bus.Inject(a, kChat, frame(kPresence, "did:b", "1", cid));
  ASSERT_TRUE(bus.Drain());
  ASSERT_EQ(a.stack->made().size(), 1u);
  auto track = a.stack->made()[0]->track();
  ASSERT_TRUE(bus.Eventually([&] { return track->written().size() >= 3; }));
  EXPECT_EQ(track->written()[0].size(), 160u);
  ASSERT_TRUE(a.engine->Leave(kChat).ok());
  EXPECT_TRUE(a.stack->made()[0]->closed());
  EXPECT_EQ(a.engine->View(kChat).Unavailable, "");
}

}  // namespace
}  // namespace vox::call
