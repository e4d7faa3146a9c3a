#include "call/engine.h"

#include <gtest/gtest.h>

#include <limits>

#include "call/records.h"
#include "call/testing_bus.h"

namespace vox::call {
namespace VOX_FILE_LOCAL {

using namespace std::chrono_literals;
using testing::Bus;

const std::string kChat = "chat-1";
const std::string kOther = "chat-2";

json::Value frame(std::string_view type, const std::string& did, const std::string& device,
                  const std::string& cid) {
  json::Value f = json::Value::MakeObject();
  f.Set("T", std::string(type));
  f.Set("S", did);
  if (!device.empty()) f.Set("D", device);
  f.Set("cid", cid);
  return f;
}

json::Value withSt(json::Value f, json::Value st) {
  f.Set("st", std::move(st));
  return f;
}

std::string text(const json::Value& v) {
  auto s = json::Marshal(v);
  return s.ok() ? *s : "";
}

std::vector<std::string> types(const std::vector<testing::Published>& ps) {
  std::vector<std::string> out;
  for (const auto& p : ps) out.push_back(p.type());
  return out;
}

// Places a call and waits until it is held.
std::string placeHeld(Bus& bus, Bus::Member& m, const std::string& chat, JoinOptions o = {}) {
  auto cid = m.engine->StartAs(chat, o);
  EXPECT_TRUE(cid.ok()) << cid.error().text();
  EXPECT_TRUE(bus.Eventually([&] { return !bus.sentBy(m, kPresence).empty(); }));
  return cid.ok() ? *cid : "";
}

// b's call "x" reaches a, which answers it and starts saying it is there.
::testing::AssertionResult answerB(Bus& bus, Bus::Member& a) {
  bus.Inject(a, kChat, frame(kOffer, "did:b", "b1", "x"));
  if (!bus.Drain()) return ::testing::AssertionFailure() << "the offer was not drained";
  if (Error err = a.engine->AcceptAs(kChat, {}); !err.ok()) {
    return ::testing::AssertionFailure() << "accept: " << err.text();
  }
  if (!bus.Eventually([&] { return !bus.sentBy(a, kPresence).empty(); })) {
    return ::testing::AssertionFailure() << "no presence after the answer";
  }
  return ::testing::AssertionSuccess();
}

TEST(CallEngine, StartTwiceGivesOneCallAndOneOffer) {
  Bus bus;
  auto& a = bus.Add("did:a", "a1");
  auto first = a.engine->StartAs(kChat, {});
  auto second = a.engine->StartAs(kChat, {});
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(*first, *second);
  ASSERT_TRUE(bus.Eventually([&] { return !bus.sentBy(a, kPresence).empty(); }));
  auto third = a.engine->StartAs(kChat, {});
  ASSERT_TRUE(third.ok());
  EXPECT_EQ(*third, *first);
  EXPECT_EQ(types(bus.sentBy(a)), (std::vector<std::string>{"CO", "CN", "CJ"}));
  const auto offer = bus.sentBy(a, kOffer)[0].fields;
  EXPECT_EQ(offer.Find("D"), nullptr);
  EXPECT_EQ(offer.GetString("md"), "audio");
  EXPECT_EQ(a.audio.last()->ops(), (std::vector<std::string>{"capture.open 1 null"}));
  EXPECT_EQ(a.engine->LiveChat(), kChat);
}

// One own call at most, whichever command comes second.
TEST(CallEngine, OneOwnCallAtATime) {
  Bus bus;
  auto& a = bus.Add("did:a", "a1");
  bus.Inject(a, kOther, frame(kOffer, "did:b", "b1", "x1"));
  bus.Inject(a, kChat, frame(kOffer, "did:b", "b1", "x2"));
  ASSERT_TRUE(bus.Drain());

  // Dialling in kChat: no answer anywhere, not even in kChat itself.
  a.audio.hold();
  ASSERT_TRUE(a.engine->StartAs(kChat, {}).ok());
  EXPECT_EQ(a.engine->View(kChat).Phase, "ringing_out");
  auto other = a.engine->StartAs(kOther, {});
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().text(), "разговор уже идёт в чате " + kChat);
  EXPECT_EQ(a.engine->AcceptAs(kOther, {}).text(), "разговор уже идёт в чате " + kChat);
  EXPECT_EQ(a.engine->AcceptAs(kChat, {}).text(), "разговор уже идёт в чате " + kChat);
  // Cancelled before the program answered: the task closes what it got.
  ASSERT_TRUE(a.engine->Leave(kChat).ok());
  EXPECT_EQ(a.engine->View(kChat).CallID, "x2");
  a.audio.release();
  ASSERT_TRUE(bus.Eventually([&] { return a.audio.started() == 1 && a.audio.open() == 0; }));
  EXPECT_TRUE(bus.all().empty());

  // Answering in kOther: no start anywhere, not even in kOther itself.
  a.audio.hold();
  ASSERT_TRUE(a.engine->AcceptAs(kOther, {}).ok());
  ASSERT_TRUE(a.engine->AcceptAs(kOther, {}).ok());  // the same answer again
  auto same = a.engine->StartAs(kOther, {});
  ASSERT_FALSE(same.ok());
  EXPECT_EQ(same.error().text(), "разговор уже идёт в чате " + kOther);
  EXPECT_EQ(a.engine->StartAs(kChat, {}).error().text(), "разговор уже идёт в чате " + kOther);
  EXPECT_EQ(a.engine->AcceptAs(kChat, {}).text(), "разговор уже идёт в чате " + kOther);
  EXPECT_EQ(a.engine->LiveChat(), kOther);
  a.audio.release();
  ASSERT_TRUE(bus.Eventually([&] { return !bus.sentBy(a, kPresence).empty(); }));
  EXPECT_EQ(a.engine->StartAs(kChat, {}).error().text(), "разговор уже идёт в чате " + kOther);

  EXPECT_EQ(a.engine->SetMuted("chat-3", true).text(), "в чате chat-3 разговора нет");
  EXPECT_EQ(a.engine->Decline("chat-3").text(), "в чате chat-3 звонка нет");
  EXPECT_EQ(a.audio.started(), 2);
}

TEST(CallEngine, AnotherOwnDeviceShowsElsewhereUnlessAlone) {
  struct tc {
    const char* name;
    std::vector<std::string> peers;
    const char* phase;
    bool joinable;
  } cases[] = {
      {"with others", std::vector<std::string>{"did:b"}, "elsewhere", true},
      {"alone", std::vector<std::string>{}, "ringing_in", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bus bus;
    auto& a = bus.Add("did:a", "a1");
    a.peers = c.peers;
    bus.Inject(a, kChat, frame(kOffer, "did:a", "a2", "x"));
    ASSERT_TRUE(bus.Drain());
    auto v = a.engine->View(kChat);
    EXPECT_EQ(v.Phase, c.phase);
    EXPECT_EQ(v.Joinable, c.joinable);
    // Its own spot is never a caller.
    bus.Inject(a, kChat, frame(kPresence, "did:a", "a1", "y"));
    ASSERT_TRUE(bus.Drain());
    EXPECT_EQ(a.engine->View(kChat).CallID, "x");
  }
}

TEST(CallEngine, ObservedCallsRingTurnJoinableAndGoWhenSilent) {
  Bus bus;
  auto& a = bus.Add("did:a", "a1");
  const int64_t now = bus.nowMS();

  // A replayed offer of a call that began long ago: joinable at once, not
  // live, and gone at the first sweep more than 15 s after it was heard.
  bus.Inject(a, kChat, withSt(frame(kOffer, "did:b", "b1", "old"), now - 50'000));
  ASSERT_TRUE(bus.Drain());
  auto v = a.engine->View(kChat);
  EXPECT_EQ(v.Phase, "ringing_in");
  EXPECT_TRUE(v.Joinable);
  EXPECT_FALSE(v.Live);
  EXPECT_EQ(v.Caller, "did:b");
  EXPECT_EQ(v.Start, now - 50'000);
  bus.clock().Advance(14s);
  EXPECT_EQ(a.engine->View(kChat).CallID, "old");
  bus.clock().Advance(2s);
  EXPECT_EQ(a.engine->View(kChat).Phase, "idle");

  // A fresh offer rings; its presence makes it live; at 45 s it turns
  // joinable; presence keeps it.
  bus.Inject(a, kChat, frame(kOffer, "did:b", "b1", "new"));
  ASSERT_TRUE(bus.Drain());
  v = a.engine->View(kChat);
  EXPECT_FALSE(v.Joinable);
  EXPECT_FALSE(v.Live);
  const int changes = a.changes;
  bus.Inject(a, kChat, withSt(frame(kPresence, "did:b", "b1", "new"), v.Start));
  bus.Inject(a, kChat, withSt(frame(kPresence, "did:b", "b1", "new"), v.Start));
  ASSERT_TRUE(bus.Drain());
  EXPECT_TRUE(a.engine->View(kChat).Live);
  EXPECT_EQ(a.changes, changes + 1);  // only when live turned on
  for (int i = 0; i < 5; ++i) {
    bus.clock().Advance(10s);
    bus.Inject(a, kChat, withSt(frame(kPresence, "did:b", "b1", "new"), v.Start));
    ASSERT_TRUE(bus.Drain());
  }
  v = a.engine->View(kChat);
  EXPECT_EQ(v.Phase, "ringing_in");
  EXPECT_TRUE(v.Joinable);

  // While the caller is heard only its end record removes the call (see
  // OnlyTheCallerEndsItsRingingWhileHeard); the caller's leave removes it
  // too.
  bus.Inject(a, kChat, frame(kEnd, "did:c", "", "new"));
  bus.Inject(a, kChat, withSt(frame(kPresence, "did:d", "d1", "new"), v.Start));
  bus.Inject(a, kChat, frame(kEnd, "did:d", "", "new"));
  ASSERT_TRUE(bus.Drain());
  EXPECT_EQ(a.engine->View(kChat).Phase, "ringing_in");
  bus.Inject(a, kChat, frame(kEnd, "did:b", "", "new"));
  ASSERT_TRUE(bus.Drain());
  EXPECT_EQ(a.engine->View(kChat).Phase, "idle");
  bus.Inject(a, kChat, frame(kOffer, "did:b", "b1", "n2"));
  bus.Inject(a, kChat, frame(kLeave, "did:c", "c1", "n2"));  // not the caller
  ASSERT_TRUE(bus.Drain());
  EXPECT_EQ(a.engine->View(kChat).CallID, "n2");
  bus.Inject(a, kChat, frame(kLeave, "did:b", "b1", "n2"));
  ASSERT_TRUE(bus.Drain());
  EXPECT_EQ(a.engine->View(kChat).Phase, "idle");
}

// "st" as a JSON text reads 0: the receiver takes its own now.
TEST(CallEngine, AStartGivenAsTextIsTheReceiversNow) {
  Bus bus;
  auto& a = bus.Add("did:a", "a1");
  const int64_t before = bus.nowMS() - 1712;
  bus.Inject(a, kChat, withSt(frame(kOffer, "did:b", "b1", "x"), std::to_string(before)));
  bus.Inject(a, kOther, withSt(frame(kOffer, "did:b", "b1", "y"), static_cast<double>(before) + 0.7));
  ASSERT_TRUE(bus.Drain());
  EXPECT_EQ(a.engine->View(kChat).Start, bus.nowMS());
  EXPECT_EQ(a.engine->View(kOther).Start, before);
}

// A start far ahead of this clock is taken as now, so the call still turns
// joinable after 45 s instead of ringing for good.
TEST(CallEngine, AFutureStartIsTakenAsNow) {
  Bus bus;
  auto& a = bus.Add("did:a", "a1");
  const int64_t now = bus.nowMS();
  bus.Inject(a, kChat, withSt(frame(kOffer, "did:b", "b1", "x"), now + 3'600'000));
  bus.Inject(a, kOther, withSt(frame(kOffer, "did:b", "b1", "y"), now + 60'000));
  ASSERT_TRUE(bus.Drain());
  EXPECT_EQ(a.engine->View(kChat).Start, now);
  EXPECT_EQ(a.engine->View(kOther).Start, now + 60'000);  // within the skew
  bus.clock().Advance(46s);
  EXPECT_TRUE(a.engine->View(kChat).Joinable);
}

// A start from before a day ago (down to the least 64-bit value, or a
// number beyond it) is taken as now too: the call rings, turns joinable
// after 45 s and goes when silent, and an answer repeats now as its start.
TEST(CallEngine, AStartLongPastIsTakenAsNow) {
  const json::Value starts[] = {json::Value(std::numeric_limits<int64_t>::min()),
                                json::Value(-1e300), json::Value(int64_t{-1})};
  for (const auto& st : starts) {
    SCOPED_TRACE(text(st));
    Bus bus;
    auto& a = bus.Add("did:a", "a1");
    const int64_t now = bus.nowMS();
    bus.Inject(a, kChat, withSt(frame(kOffer, "did:b", "b1", "x"), st));
    bus.Inject(a, kOther, withSt(frame(kPresence, "did:b", "b1", "y"), st));
    bus.Inject(a, "chat-3", withSt(frame(kOffer, "did:b", "b1", "z"), now - 25 * 3'600'000));
    ASSERT_TRUE(bus.Drain());
    for (const auto& chat : {kChat, kOther, std::string("chat-3")}) {
      SCOPED_TRACE(chat);
      auto v = a.engine->View(chat);
      EXPECT_EQ(v.Phase, "ringing_in");
      EXPECT_EQ(v.Start, now);
      EXPECT_FALSE(v.Joinable);
    }
    bus.clock().Advance(46s);
    EXPECT_TRUE(a.engine->View(kChat).Joinable);
    bus.clock().Advance(16s);
    EXPECT_EQ(a.engine->View(kChat).Phase, "idle");

    bus.Inject(a, kChat, withSt(frame(kOffer, "did:b", "b1", "w"), st));
    ASSERT_TRUE(bus.Drain());
    ASSERT_TRUE(a.engine->AcceptAs(kChat, {}).ok());
    ASSERT_TRUE(bus.Eventually([&] { return !bus.sentBy(a, kPresence).empty(); }));
    EXPECT_EQ(readInt(bus.sentBy(a, kPresence)[0].fields, "st"), bus.nowMS());
  }
}

TEST(CallEngine, DeclinedAndLeftCallsAreRemembered) {
  Bus bus;
  auto& a = bus.Add("did:a", "a1");
  bus.Inject(a, kChat, frame(kOffer, "did:b", "b1", "x"));
  ASSERT_TRUE(bus.Drain());
  ASSERT_TRUE(a.engine->Decline(kChat).ok());
  ASSERT_TRUE(bus.Eventually([&] { return !bus.sentBy(a, kDecline).empty(); }));
  EXPECT_EQ(bus.sentBy(a, kDecline)[0].fields.GetString("D"), "a1");
  // Further frames of x are ignored; another id rings again.
  bus.Inject(a, kChat, frame(kOffer, "did:b", "b1", "x"));
  bus.Inject(a, kChat, frame(kPresence, "did:b", "b1", "x"));
  ASSERT_TRUE(bus.Drain());
  EXPECT_EQ(a.engine->View(kChat).Phase, "idle");
  bus.Inject(a, kChat, frame(kOffer, "did:b", "b1", "y"));
  ASSERT_TRUE(bus.Drain());
  EXPECT_EQ(a.engine->View(kChat).CallID, "y");
  // Having seen y, x is forgotten: it may ring again.
  bus.Inject(a, kChat, frame(kOffer, "did:b", "b1", "x"));
  ASSERT_TRUE(bus.Drain());
  EXPECT_EQ(a.engine->View(kChat).CallID, "x");

  // Answer and leave x: its presence shows it joinable at once.
  ASSERT_TRUE(a.engine->AcceptAs(kChat, {}).ok());
  ASSERT_TRUE(bus.Eventually([&] { return !bus.sentBy(a, kPresence).empty(); }));
  ASSERT_TRUE(a.engine->Leave(kChat).ok());
  ASSERT_TRUE(bus.Eventually([&] { return !bus.sentBy(a, kEnd).empty(); }));
  EXPECT_EQ(a.engine->View(kChat).Phase, "idle");
  bus.Inject(a, kChat, frame(kPresence, "did:b", "b1", "x"));
  ASSERT_TRUE(bus.Drain());
  auto v = a.engine->View(kChat);
  EXPECT_EQ(v.Phase, "ringing_in");
  EXPECT_TRUE(v.Joinable);
  EXPECT_TRUE(v.Live);
}

TEST(CallEngine, APlacedCallNobodyJoinsEndsAfter45Seconds) {
  Bus bus;
  auto& a = bus.Add("did:a", "a1");
  const int64_t start = bus.nowMS();
  const std::string cid = placeHeld(bus, a, kChat);
  // The only other member declines: that does not end it early.
  bus.Inject(a, kChat, frame(kDecline, "did:b", "b1", cid));
  ASSERT_TRUE(bus.Drain());
  EXPECT_EQ(a.engine->View(kChat).Phase, "ringing_out");
  bus.clock().Advance(44s);
  ASSERT_TRUE(bus.Drain());
  EXPECT_EQ(a.engine->View(kChat).Phase, "ringing_out");
  // The heartbeat went on without company: at 5, 10, …, 40 s.
  EXPECT_EQ(bus.sentBy(a, kPresence).size(), 1u + 8u);
  bus.clock().Advance(2s);
  ASSERT_TRUE(bus.Eventually([&] { return !bus.sentBy(a, kEnd).empty(); }));
  EXPECT_EQ(a.engine->View(kChat).Phase, "idle");
  auto sent = types(bus.sentBy(a));
  EXPECT_EQ(std::vector<std::string>(sent.end() - 3, sent.end()),
            (std::vector<std::string>{"CL", "CX", "CE"}));
  const auto end = bus.sentBy(a, kEnd)[0].fields;
  EXPECT_GE(readInt(end, "dur"), 45);
  EXPECT_EQ(readInt(end, "st"), start);
  EXPECT_EQ(end.Find("D"), nullptr);
  EXPECT_EQ(text(end.Get("ps")), R"(["did:a"])");
  EXPECT_EQ(a.audio.open(), 0);
}

TEST(CallEngine, AnAnsweredCallOutlivesThe45SecondRuleAndEndsWithItsLastPeer) {
  Bus bus;
  auto& a = bus.Add("did:a", "a1");
  ASSERT_TRUE(answerB(bus, a));
  EXPECT_EQ(types(bus.sentBy(a)), (std::vector<std::string>{"CN", "CJ"}));
  // The caller comes up and keeps saying it is there: 120 s go by.
  bus.Inject(a, kChat, frame(kPresence, "did:b", "b1", "x"));
  ASSERT_TRUE(bus.Drain());
  a.stack->made()[0]->SetState("connected");
  for (int i = 0; i < 24; ++i) {
    bus.clock().Advance(5s);
    bus.Inject(a, kChat, frame(kPresence, "did:b", "b1", "x"));
    ASSERT_TRUE(bus.Drain());
  }
  EXPECT_TRUE(bus.sentBy(a, kEnd).empty());
  EXPECT_EQ(a.engine->View(kChat).Phase, "active");
  // Its leaving ends the call: it had company and has none now.
  bus.Inject(a, kChat, frame(kLeft, "did:b", "b1", "x"));
  ASSERT_TRUE(bus.Eventually([&] { return !bus.sentBy(a, kEnd).empty(); }));
  const auto end = bus.sentBy(a, kEnd)[0].fields;
  EXPECT_EQ(text(end.Get("ps")), R"(["did:a","did:b"])");
}

// The caller never comes after the answer (its node died, or it never
// meant to): the answered call ends once the connect deadline has passed,
// whether no peer of the caller ever appeared or one did and never came
// up; the view goes back to idle and the presence stops.
TEST(CallEngine, AnAnsweredCallWhoseCallerNeverComesEnds) {
  for (bool peerAppears : {false, true}) {
    SCOPED_TRACE(peerAppears ? "a peer that never connects" : "no peer at all");
    Bus bus;
    auto& a = bus.Add("did:a", "a1");
    ASSERT_TRUE(answerB(bus, a));
    const int64_t held = bus.nowMS();
    if (peerAppears) {
      bus.Inject(a, kChat, frame(kPresence, "did:b", "b1", "x"));
      ASSERT_TRUE(bus.Drain());
    }
    int64_t ended = 0;
    for (int i = 0; i < 60 && ended == 0; ++i) {
      bus.clock().Advance(1s);
      ASSERT_TRUE(bus.Drain());
      if (a.engine->View(kChat).Phase == "idle") ended = bus.nowMS();
    }
    ASSERT_NE(ended, 0);
    EXPECT_GT(ended - held, kConnectDeadlineMS);
    EXPECT_LE(ended - held, kConnectDeadlineMS + 2'000);
    ASSERT_TRUE(bus.Eventually([&] { return !bus.sentBy(a, kEnd).empty(); }));
    std::vector<std::string> sentTypes = types(bus.sentBy(a));
    std::erase(sentTypes, "CS");  // the offer to the caller's peer and its candidate
    EXPECT_EQ(sentTypes, (std::vector<std::string>{"CN", "CJ", "CJ", "CJ", "CJ", "CJ", "CJ", "CJ",
                                                   "CL", "CX", "CE"}));
    const size_t sent = bus.sentBy(a, kPresence).size();
    bus.clock().Advance(60s);
    ASSERT_TRUE(bus.Drain());
    EXPECT_EQ(bus.sentBy(a, kPresence).size(), sent);
    EXPECT_EQ(a.stack->openConnections(), 0);
    EXPECT_EQ(a.audio.open(), 0);
  }
}

// The caller's spot of an answered call appears late (its presence or
// offer delayed): it still has the whole connect deadline from there, and
// coming up within it keeps the call; never coming up ends the call one
// deadline after it appeared.
TEST(CallEngine, ALateCallerHasTheWholeConnectDeadline) {
  for (bool comesUp : {true, false}) {
    SCOPED_TRACE(comesUp ? "comes up" : "never comes up");
    Bus bus;
    auto& a = bus.Add("did:a", "a1");
    ASSERT_TRUE(answerB(bus, a));
    bus.clock().Advance(20s);
    ASSERT_TRUE(bus.Drain());
    ASSERT_EQ(a.engine->LiveChat(), kChat);
    bus.Inject(a, kChat, frame(kPresence, "did:b", "b1", "x"));
    ASSERT_TRUE(bus.Drain());
    const int64_t appeared = bus.nowMS();
    int64_t ended = 0;
    for (int i = 0; i < 40 && ended == 0; ++i) {
      if (i % 5 == 0) bus.Inject(a, kChat, frame(kPresence, "did:b", "b1", "x"));
      if (comesUp && i == 25) a.stack->made().back()->SetState("connected");
      bus.clock().Advance(1s);
      ASSERT_TRUE(bus.Drain());
      if (a.engine->View(kChat).Phase == "idle") ended = bus.nowMS();
    }
    if (comesUp) {
      EXPECT_EQ(ended, 0);
      EXPECT_EQ(a.engine->View(kChat).Phase, "active");
    } else {
      ASSERT_NE(ended, 0);
      EXPECT_GT(ended - appeared, kConnectDeadlineMS);
      EXPECT_LE(ended - appeared, kConnectDeadlineMS + 2'000);
    }
  }
}

// A call rings on. While its caller is heard, only the caller ends its
// ringing with an end record or puts a call of another id in its place: a
// member who names the call in a presence of its own and then ends it,
// each second, silences nothing, nor does one offering a call of its own.
// Once the caller has been silent for kSilentOngoingMS, someone heard in
// the call ends it, and another call may take the chat.
TEST(CallEngine, OnlyTheCallerEndsItsRingingWhileHeard) {
  struct tc {
    const char* name;
    std::string sender;
    bool heardInIt;     // the sender's presence names the call first
    bool callerSilent;  // the caller stopped before the sender's frames
    bool ends;
  } cases[] = {
      {"a bystander", "did:c", false, false, false},
      {"the caller", "did:b", false, false, true},
      {"a member heard in it, the caller heard", "did:d", true, false, false},
      {"a member heard in it, the caller silent", "did:d", true, true, true},
      {"a bystander, the caller silent", "did:c", false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bus bus;
    auto& a = bus.Add("did:a", "a1");
    bus.Inject(a, kChat, frame(kOffer, "did:b", "b1", "x"));
    ASSERT_TRUE(bus.Drain());
    // 20 s of frames, one second apart: the caller's presence every 5 s
    // unless silent, the sender's presence (when heard in it) and its end
    // record every second.
    bool ended = false;
    for (int i = 1; i <= 20 && !ended; ++i) {
      if (!c.callerSilent && i % 5 == 0) bus.Inject(a, kChat, frame(kPresence, "did:b", "b1", "x"));
      if (c.heardInIt) bus.Inject(a, kChat, frame(kPresence, c.sender, "d1", "x"));
      bus.Inject(a, kChat, frame(kEnd, c.sender, "", "x"));
      bus.clock().Advance(1s);
      ASSERT_TRUE(bus.Drain());
      ended = a.engine->View(kChat).Phase == "idle";
      if (!c.ends) {
        ASSERT_FALSE(ended) << "second " << i;
      }
    }
    EXPECT_EQ(ended, c.ends);
    EXPECT_EQ(a.engine->AcceptAs(kChat, {}).ok(), !c.ends);
  }

  // A call of another id: from a member while the caller is heard it is
  // not noted; from the caller it takes the place; after the caller went
  // silent, anyone's does.
  Bus bus;
  auto& a = bus.Add("did:a", "a1");
  bus.Inject(a, kChat, frame(kOffer, "did:b", "b1", "x"));
  bus.Inject(a, kChat, frame(kOffer, "did:c", "c1", "fresh"));
  bus.Inject(a, kChat, frame(kPresence, "did:c", "c1", "fresh"));
  ASSERT_TRUE(bus.Drain());
  EXPECT_EQ(a.engine->View(kChat).CallID, "x");
  bus.Inject(a, kChat, frame(kOffer, "did:b", "b1", "again"));
  ASSERT_TRUE(bus.Drain());
  EXPECT_EQ(a.engine->View(kChat).CallID, "again");
  bus.clock().Advance(std::chrono::milliseconds(kSilentOngoingMS) + 1s);
  bus.Inject(a, kChat, frame(kOffer, "did:c", "c1", "fresh"));
  ASSERT_TRUE(bus.Drain());
  auto v = a.engine->View(kChat);
  EXPECT_EQ(v.CallID, "fresh");
  EXPECT_EQ(v.Caller, "did:c");
}

// A node that learnt of a call from presence alone (it restarted, or the
// offer was overtaken on the way) takes a later offer's sender for the
// caller only while the call still rings: past ringing an offer is a
// replay or a member's forgery, and its sender gains no say over the call.
TEST(CallEngine, AnOfferNamesTheCallerOfACallHeardFromPresenceOnlyWhileItRings) {
  struct tc {
    const char* name;
    int64_t age;  // how long ago the call started, as its presence says
    const char* caller;
    bool ends;  // the offer's sender's end record removes the call
  } cases[] = {
      {"ringing: the offer overtaken by an answerer's presence", 5'000, "did:h", true},
      {"past ringing: a member's offer", kRingingMS + 15'000, "did:d", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bus bus;
    auto& a = bus.Add("did:a", "a1");
    bus.Inject(a, kChat, withSt(frame(kPresence, "did:d", "d1", "x"), bus.nowMS() - c.age));
    bus.Inject(a, kChat, frame(kOffer, "did:h", "h1", "x"));
    ASSERT_TRUE(bus.Drain());
    EXPECT_EQ(a.engine->View(kChat).Caller, c.caller);
    bus.Inject(a, kChat, frame(kEnd, "did:h", "", "x"));
    ASSERT_TRUE(bus.Drain());
    EXPECT_EQ(a.engine->View(kChat).Phase, c.ends ? "idle" : "ringing_in");
  }
}

// In a group chat one member declines while this node answers another's
// call: the answered call has no peer yet, and stays.
TEST(CallEngine, AnotherMembersDeclineLeavesAnAnsweredCallAlone) {
  Bus bus;
  auto& a = bus.Add("did:a", "a1");
  a.peers = std::vector<std::string>{"did:b", "did:c"};
  ASSERT_TRUE(answerB(bus, a));
  bus.Inject(a, kChat, frame(kDecline, "did:c", "c1", "x"));
  bus.Inject(a, kChat, frame(kLeave, "did:c", "c1", "other"));
  bus.Inject(a, kChat, frame(kLeft, "did:b", "b2", "x"));  // a device with no peer here
  ASSERT_TRUE(bus.Drain());
  EXPECT_TRUE(bus.leftBy(a).empty());
  EXPECT_EQ(a.engine->LiveChat(), kChat);
  // The caller's presence brings its peer; its leaving ends the call.
  bus.Inject(a, kChat, frame(kPresence, "did:b", "b1", "x"));
  ASSERT_TRUE(bus.Drain());
  EXPECT_EQ(a.engine->View(kChat).Phase, "active");
  bus.Inject(a, kChat, frame(kLeave, "did:b", "b1", "x"));
  ASSERT_TRUE(bus.Eventually([&] { return !bus.sentBy(a, kEnd).empty(); }));
}

TEST(CallEngine, LeaveWithoutACallPublishesNothing) {
  Bus bus;
  auto& a = bus.Add("did:a", "a1");
  EXPECT_TRUE(a.engine->Leave(kChat).ok());
  ASSERT_TRUE(bus.Drain());
  EXPECT_TRUE(bus.all().empty());
}

TEST(CallEngine, AudioReasonsShowInTheIdleView) {
  Bus bus;
  auto& a = bus.Add("did:a", "a1");
  a.audio.failWith(media::MakeUnavailable(media::kNoBinary, "vox-media не найден"));
  ASSERT_TRUE(a.engine->StartAs(kChat, {}).ok());
  // Idle once the attempt ended, with the reason.
  ASSERT_TRUE(bus.Eventually([&] {
    auto v = a.engine->View(kChat);
    return v.Phase == "idle" && v.Unavailable == "no-binary";
  }));
  EXPECT_TRUE(bus.all().empty());

  // Any other failure reads as "crashed".
  a.audio.failWith(Errorf("что-то иное"));
  ASSERT_TRUE(a.engine->StartAs(kChat, {}).ok());
  ASSERT_TRUE(bus.Eventually([&] {
    auto v = a.engine->View(kChat);
    return v.Phase == "idle" && v.Unavailable == "crashed";
  }));

  // A success clears it; the program then dies mid-call: the call stays.
  a.audio.failWith({});
  placeHeld(bus, a, kChat);
  EXPECT_EQ(a.engine->View(kOther).Unavailable, "");
  a.audio.last()->Crash();
  // Another chat's idle view already tells why.
  ASSERT_TRUE(bus.Eventually([&] { return a.engine->View(kOther).Unavailable == "crashed"; }));
  EXPECT_EQ(a.engine->View(kChat).Phase, "ringing_out");
  ASSERT_TRUE(a.engine->Leave(kChat).ok());
  auto v = a.engine->View(kChat);
  EXPECT_EQ(v.Phase, "idle");
  EXPECT_EQ(v.Unavailable, "crashed");
}

TEST(CallEngine, AFailedAnswerLeavesTheCallToBeNotedAgain) {
  Bus bus;
  auto& a = bus.Add("did:a", "a1");
  bus.Inject(a, kChat, frame(kOffer, "did:b", "b1", "x"));
  ASSERT_TRUE(bus.Drain());
  a.audio.failWith(media::MakeUnavailable(media::kTimeout, "молчит"));
  ASSERT_TRUE(a.engine->AcceptAs(kChat, {}).ok());
  ASSERT_TRUE(bus.Eventually([&] { return a.engine->View(kChat).Phase == "idle"; }));
  EXPECT_EQ(a.engine->View(kChat).Unavailable, "timeout");
  bus.Inject(a, kChat, frame(kPresence, "did:b", "b1", "x"));
  ASSERT_TRUE(bus.Drain());
  EXPECT_EQ(a.engine->View(kChat).Phase, "ringing_in");
  EXPECT_TRUE(bus.all().empty());
}

TEST(CallEngine, TheViewFollowsTheOwnCall) {
  Bus bus;
  auto& a = bus.Add("did:a", "a1");
  a.receiveOnly = true;
  bus.Inject(a, kChat, frame(kOffer, "did:b", "b1", "x"));
  ASSERT_TRUE(bus.Drain());
  const int64_t start = a.engine->View(kChat).Start;
  bus.clock().Advance(3s);
  ASSERT_TRUE(a.engine->AcceptAs(kChat, {}).ok());
  // "answering" until the call is held.
  auto v = a.engine->View(kChat);
  if (v.Phase == "answering") {
    EXPECT_EQ(v.Start, start);
    EXPECT_EQ(v.Caller, "did:b");
    EXPECT_TRUE(v.ListenOnly);
    ASSERT_TRUE(v.AnsweringProgress.has_value());
    EXPECT_EQ(v.AnsweringProgress->Since, start + 3000);
  }
  ASSERT_TRUE(bus.Eventually([&] { return !bus.sentBy(a, kPresence).empty(); }));
  EXPECT_TRUE(readBool(bus.sentBy(a, kPresence)[0].fields, "recv"));
  // A listen-only node opens no capture.
  EXPECT_EQ(a.audio.last()->ops(), std::vector<std::string>{});
  // Answered, no peer yet: still "answering", waiting for the mesh; an
  // answered call never rings out.
  v = a.engine->View(kChat);
  EXPECT_EQ(v.Phase, "answering");
  EXPECT_EQ(v.Caller, "did:b");
  ASSERT_TRUE(v.AnsweringProgress.has_value());
  EXPECT_EQ(*v.AnsweringProgress, (Answering{start + 3000, "mesh"}));
  bus.Inject(a, kChat, frame(kPresence, "did:b", "b1", "x"));
  auto muted = frame(kPresence, "did:c", "", "x");
  muted.Set("mute", true);
  muted.Set("recv", true);
  bus.Inject(a, kChat, muted);
  bus.Inject(a, kChat, frame(kPresence, "did:c", "", "x"));  // "recv" stays on
  ASSERT_TRUE(bus.Drain());
  ASSERT_TRUE(a.engine->SetMuted(kChat, true).ok());
  v = a.engine->View(kChat);
  EXPECT_EQ(v.Phase, "active");
  EXPECT_TRUE(v.Live);
  EXPECT_TRUE(v.Muted);
  ASSERT_EQ(v.Participants.size(), 3u);
  EXPECT_EQ(v.Participants[0], (Participant{"did:a#a1", "did:a", "connected", true, true, true}));
  EXPECT_EQ(v.Participants[1], (Participant{"did:b#b1", "did:b", "new", false, false, false}));
  EXPECT_EQ(v.Participants[2], (Participant{"did:c", "did:c", "new", false, false, true}));
  EXPECT_EQ(text(ToJSON(v.Participants[0])),
            R"({"spot":"did:a#a1","id":"did:a","state":"connected","self":true,"muted":true,"listenOnly":true})");
  EXPECT_EQ(text(ToJSON(v.Participants[1])), R"({"spot":"did:b#b1","id":"did:b","state":"new"})");
  EXPECT_EQ(text(ToJSON(Answering{5, "mic"})), R"({"since":5,"waitingFor":"mic"})");
}

TEST(CallEngine, CloseAnnouncesTheHeldCallAndThenPublishesNothing) {
  Bus bus;
  auto& a = bus.Add("did:a", "a1");
  placeHeld(bus, a, kChat);
  a.engine->Close();
  // Published before Close returned.
  auto sent = types(bus.sentBy(a));
  EXPECT_EQ(std::vector<std::string>(sent.end() - 3, sent.end()),
            (std::vector<std::string>{"CL", "CX", "CE"}));
  const size_t n = bus.all().size();
  EXPECT_TRUE(a.engine->Leave(kChat).ok());
  EXPECT_FALSE(a.engine->StartAs(kChat, {}).ok());
  bus.Inject(a, kChat, frame(kQuery, "did:b", "b1", "x"));
  bus.clock().Advance(60s);
  ASSERT_TRUE(bus.Drain());
  EXPECT_EQ(bus.all().size(), n);
  EXPECT_EQ(a.audio.open(), 0);
}

TEST(CallEngine, AQueryGetsPresenceAtOnce) {
  Bus bus;
  auto& a = bus.Add("did:a", "a1");
  const std::string cid = placeHeld(bus, a, kChat);
  bus.Inject(a, kOther, frame(kQuery, "did:b", "b1", "q"));
  bus.Inject(a, kChat, frame(kQuery, "did:b", "b1", "q"));
  ASSERT_TRUE(bus.Drain());
  auto cj = bus.sentBy(a, kPresence);
  ASSERT_EQ(cj.size(), 2u);
  EXPECT_EQ(cj[1].fields.GetString("cid"), cid);
  // A flood of queries is answered once per kQueryAnswerMS.
  for (int i = 0; i < 50; ++i) bus.Inject(a, kChat, frame(kQuery, "did:b", "b1", "q"));
  ASSERT_TRUE(bus.Drain());
  EXPECT_EQ(bus.sentBy(a, kPresence).size(), 2u);
  bus.clock().Advance(std::chrono::milliseconds(kQueryAnswerMS));
  for (int i = 0; i < 50; ++i) bus.Inject(a, kChat, frame(kQuery, "did:b", "b1", "q"));
  ASSERT_TRUE(bus.Drain());
  EXPECT_EQ(bus.sentBy(a, kPresence).size(), 3u);
}

// The table of who keeps a held call and what ends it, row by row.
TEST(CallCompany, EachRowOfTheTable) {
  const int64_t now = 1'000'000;
  struct peerCase {
    const char* row;
    peerFacts p;
    peerFate want;
  } peers[] = {
      {"gone from the chat, connected and heard", {false, true, now, now}, peerFate::departed},
      {"never connected, within the deadline", {true, false, now - kConnectDeadlineMS, now - 60'000},
       peerFate::kept},
      {"never connected, past the deadline", {true, false, now - kConnectDeadlineMS - 1, now},
       peerFate::late},
      {"connected, heard at the bound", {true, true, now - 60'000, now - kSilentPeerMS},
       peerFate::kept},
      {"connected, silent past the bound", {true, true, now - 60'000, now - kSilentPeerMS - 1},
       peerFate::silent},
  };
  for (const auto& c : peers) {
    SCOPED_TRACE(c.row);
    EXPECT_EQ(judgePeer(c.p, now), c.want);
  }

  struct goneCase {
    const char* row;
    bool company;
    size_t left;
    bool anyConnected;
    callFate want;
  } gone[] = {
      {"company, none left", true, 0, false, callFate::leaves},
      {"not company, none left", false, 0, false, callFate::waits},
      {"company, only spots never connected left", true, 2, false, callFate::waits},
      {"company, a connected one left", true, 1, true, callFate::goesOn},
  };
  for (const auto& c : gone) {
    SCOPED_TRACE(c.row);
    EXPECT_EQ(judgeGone(c.company, c.left, c.anyConnected), c.want);
  }

  const int64_t ringing = now - kRingingMS, rung = now - kRingingMS - 1;
  const int64_t waited = now - kConnectDeadlineMS - 1, waiting = now - kConnectDeadlineMS;
  struct callCase {
    const char* row;
    callFacts c;
    callFate want;
  } calls[] = {
      // initiator, start, waiting since, peers, any connected, connected once
      {"a connected peer is there", {false, rung, waited, 1, true, true}, callFate::goesOn},
      {"placed, ringing", {true, ringing, 0, 0, false, false}, callFate::goesOn},
      {"placed, past ringing, no peer", {true, rung, 0, 0, false, false}, callFate::leaves},
      {"answered, no peer left, one had connected", {false, rung, 0, 0, false, true},
       callFate::leaves},
      {"answered, waiting past the deadline", {false, rung, waited, 0, false, false},
       callFate::leaves},
      {"answered, waiting within the deadline", {false, rung, waiting, 1, false, false},
       callFate::goesOn},
      {"placed, past ringing, only spots never connected", {true, rung, 0, 2, false, false},
       callFate::waits},
      {"placed, waiting past the deadline", {true, rung, waited, 2, false, true},
       callFate::leaves},
      {"placed, waiting within the deadline", {true, rung, waiting, 2, false, true},
       callFate::goesOn},
  };
  for (const auto& c : calls) {
    SCOPED_TRACE(c.row);
    EXPECT_EQ(judgeCall(c.c, now), c.want);
  }
}

}  // namespace
}  // namespace vox::call
