// A live peer is never judged dead by one channel alone, and a pair
// dropped on one side is built anew on both: engines on an in-memory chat
// whose fake stack, like webrtcbin, refuses a new ICE session on a pair
// that took one.
#include <gtest/gtest.h>


#include "call/engine.h"
#include "call/testing_bus.h"

namespace vox::call {
namespace VOX_FILE_LOCAL {

using namespace std::chrono_literals;
using testing::Bus;
using testing::FakePeerConnection;
using testing::FakeStack;

const std::string kChat = "chat-1";

// The number of the far connection whose description pc took last, or -1.
int remoteOf(FakePeerConnection& pc, const std::string& far) {
  int found = -1;
  for (const auto& op : pc.ops()) {
    for (const std::string kind : {"remote offer ", "remote answer "}) {
      if (op.rfind(kind + far + "-", 0) == 0) found = std::stoi(op.substr(op.rfind('-') + 1));
    }
  }
  return found;
}

// A node: its engine's member and the stack its engine uses.
struct node {
  Bus::Member* m;
  std::shared_ptr<FakeStack> stack;
};

node add(Bus& bus, const std::string& did, std::shared_ptr<FakeStack> stack = nullptr) {
  Bus::Member* m;
  if (stack) {
    m = &bus.Add(did, "1", {}, [&](Deps& d) { d.WebRTC = stack; });
  } else {
    m = &bus.Add(did, "1");
    stack = m->stack;
  }
  return {m, stack};
}

// Both ends of a pair are open and each took the other's description.
bool pairUp(const node& a, const node& b) {
  const auto mine = a.stack->made();
  const auto theirs = b.stack->made();
  for (size_t i = 0; i < mine.size(); ++i) {
    if (mine[i]->closed()) continue;
    const int k = remoteOf(*mine[i], b.stack->name());
    if (k < 0 || static_cast<size_t>(k) >= theirs.size() || theirs[k]->closed()) continue;
    if (remoteOf(*theirs[k], a.stack->name()) == static_cast<int>(i)) return true;
  }
  return false;
}

// Each open connection that took a description comes up, as ICE would.
void connectDescribed(const std::vector<node>& ns) {
  for (const auto& n : ns) {
    for (const auto& pc : n.stack->made()) {
      if (pc->closed() || pc->ConnectionState() == "connected") continue;
      for (const auto& op : pc->ops()) {
        if (op.rfind("remote ", 0) == 0) {
          pc->SetState("connected");
          break;
        }
      }
    }
  }
}

// The far side's reports reach n on each open connection that took a
// description of one of the given stacks.
void hear(const node& n, const std::vector<node>& from) {
  for (const auto& pc : n.stack->made()) {
    if (pc->closed()) continue;
    for (const auto& f : from) {
      if (remoteOf(*pc, f.stack->name()) >= 0) pc->Report();
    }
  }
}

// Every pair is up and every view shows every other node connected.
bool allAgree(const std::vector<node>& ns) {
  for (size_t i = 0; i < ns.size(); ++i) {
    auto v = ns[i].m->engine->View(kChat);
    if (v.Phase != "active" || v.Participants.size() != ns.size()) return false;
    for (const auto& p : v.Participants) {
      if (p.State != "connected") return false;
    }
    for (size_t j = i + 1; j < ns.size(); ++j) {
      if (!pairUp(ns[i], ns[j])) return false;
    }
  }
  return true;
}

// The first node places a call, the others answer it, every pair comes up.
bool meshUp(Bus& bus, const std::vector<node>& ns) {
  if (!ns[0].m->engine->StartAs(kChat, {}).ok()) return false;
  for (size_t i = 1; i < ns.size(); ++i) {
    auto& e = *ns[i].m->engine;
    if (!bus.Eventually([&] { return e.View(kChat).Live; })) return false;
    if (!e.AcceptAs(kChat, {}).ok()) return false;
    if (!bus.Eventually([&] { return !bus.sentBy(*ns[i].m, kPresence).empty(); })) return false;
  }
  // A polite side builds its pair at the other's next presence.
  for (int s = 0; s < 10; ++s) {
    if (!bus.Drain()) return false;
    connectDescribed(ns);
    if (!bus.Drain()) return false;
    if (allAgree(ns)) return true;
    bus.clock().Advance(1s);
  }
  return false;
}

// Steps the clock second by second for at most limit, everyone hearing
// everyone and new pairs coming up, until every view agrees; the time it
// took, or -1.
int64_t repairWithin(Bus& bus, const std::vector<node>& ns, std::chrono::seconds limit) {
  const int64_t from = bus.nowMS();
  for (auto t = 0s; t <= limit; t += 1s) {
    EXPECT_TRUE(bus.Drain());
    connectDescribed(ns);
    EXPECT_TRUE(bus.Drain());
    if (allAgree(ns)) return bus.nowMS() - from;
    for (const auto& n : ns) hear(n, ns);
    bus.clock().Advance(1s);
  }
  return -1;
}

// Everyone muted, the chat stalled for 20 s: the reports of each media
// path keep every peer, nobody is dropped, nothing is rebuilt.
TEST(CallLiveness, MutedPeersHeardOnTheirMediaPathOutliveAStalledChat) {
  for (size_t people : {2u, 3u}) {
    SCOPED_TRACE(people);
    Bus bus;
    std::vector<node> ns;
    for (size_t i = 0; i < people; ++i) ns.push_back(add(bus, "did:" + std::string(1, 'a' + i)));
    ASSERT_TRUE(meshUp(bus, ns));
    std::vector<size_t> made;
    for (const auto& n : ns) {
      ASSERT_TRUE(n.m->engine->SetMuted(kChat, true).ok());
      made.push_back(n.stack->made().size());
    }
    bus.Pause();
    for (int s = 1; s <= 20; ++s) {
      // A report about every 2 s, as RTCP goes (every 2.5 to 7.5 s).
      if (s % 2 == 0) {
        for (const auto& n : ns) hear(n, ns);
      }
      bus.clock().Advance(1s);
    }
    bus.Resume();
    ASSERT_TRUE(bus.Drain());
    for (size_t i = 0; i < people; ++i) {
      EXPECT_EQ(ns[i].m->engine->View(kChat).Phase, "active");
      EXPECT_TRUE(bus.leftBy(*ns[i].m).empty());
      EXPECT_EQ(ns[i].stack->made().size(), made[i]);
      for (const auto& o : ns) {
        EXPECT_TRUE(bus.droppedBy(*ns[i].m, spotOf(o.m->did, o.m->device)).empty());
      }
    }
    EXPECT_TRUE(allAgree(ns));
  }
}

// Three people, one muted; the chat stalls while the muted one's media
// path is unheard by the others (its reports lost), though it hears them.
// Both others drop it and tell it so; once the chat moves again every
// pair is up within 30 s, whichever side offers, and stays so.
TEST(CallLiveness, AOneSidedDropIsRepairedFromEitherSide) {
  struct tc {
    const char* name;
    std::string muted;  // its DID: sorting first it offers, last it answers
  } cases[] = {
      {"the muted one offers", "did:a"},
      {"the others offer", "did:z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bus bus;
    std::vector<node> ns = {add(bus, "did:k"), add(bus, "did:p"), add(bus, c.muted)};
    ASSERT_TRUE(meshUp(bus, ns));
    const node& m = ns[2];
    ASSERT_TRUE(m.m->engine->SetMuted(kChat, true).ok());
    bus.Pause();
    for (int s = 1; s <= 20; ++s) {
      hear(ns[0], {ns[1]});
      hear(ns[1], {ns[0]});
      hear(m, {ns[0], ns[1]});
      bus.clock().Advance(1s);
    }
    // Both dropped it and said so to its spot; it still holds both pairs.
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(bus.droppedBy(*ns[i].m, spotOf(m.m->did, "1")).size(), 1u);
      EXPECT_EQ(ns[i].m->engine->View(kChat).Participants.size(), 2u);
    }
    EXPECT_EQ(m.m->engine->View(kChat).Participants.size(), 3u);
    bus.Resume();
    const int64_t took = repairWithin(bus, ns, 30s);
    ASSERT_GE(took, 0);
    EXPECT_LE(took, 30'000);
    // Stays repaired: nothing more is dropped or built.
    size_t made = 0;
    for (const auto& n : ns) made += n.stack->made().size();
    for (int s = 0; s < 40; ++s) {
      for (const auto& n : ns) hear(n, ns);
      bus.clock().Advance(1s);
      ASSERT_TRUE(bus.Drain());
    }
    size_t after = 0;
    for (const auto& n : ns) after += n.stack->made().size();
    EXPECT_EQ(after, made);
    EXPECT_TRUE(allAgree(ns));
    for (const auto& n : ns) EXPECT_TRUE(bus.leftBy(*n.m).empty());
  }
}

// A node killed and restarted (same person and device, a new stack, so
// new ICE credentials) whose person answers again within 15 s: the other
// still holds its old pair as up, yet a working pair is built, whichever
// side offers.
TEST(CallLiveness, ARestartedNodeGetsAWorkingPair) {
  struct tc {
    const char* name;
    std::string other;  // the DID that stays; the restarted one is did:m
  } cases[] = {
      {"the restarted node offers", "did:z"},
      {"the staying node offers", "did:a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bus bus;
    node a = add(bus, c.other);
    node b = add(bus, "did:m");
    ASSERT_TRUE(meshUp(bus, {a, b}));
    for (int s = 0; s < 5; ++s) {
      hear(a, {b});
      hear(b, {a});
      bus.clock().Advance(1s);
    }
    // Killed: nothing of it goes out any more.
    b.m->refusePublish = 1 << 30;
    b.m->engine->Close();
    bus.clock().Advance(3s);
    node again = add(bus, "did:m", std::make_shared<FakeStack>("did:m#1-restarted"));
    ASSERT_TRUE(bus.Eventually([&] {
      bus.clock().Advance(1s);
      return again.m->engine->View(kChat).Live;
    }));
    // Same spot as before: its presence counts on from the old node's.
    const size_t beats = bus.sentBy(*again.m, kPresence).size();
    ASSERT_TRUE(again.m->engine->AcceptAs(kChat, {}).ok());
    ASSERT_TRUE(bus.Eventually([&] { return bus.sentBy(*again.m, kPresence).size() > beats; }));
    const int64_t took = repairWithin(bus, {a, again}, 30s);
    ASSERT_GE(took, 0);
    EXPECT_LE(took, 30'000);
    EXPECT_TRUE(bus.leftBy(*a.m).empty());
  }
}

// A member naming this node in leaves addressed to it, one after the
// other, builds no pipeline per frame; one addressed to another node is
// nobody's leave here.
TEST(CallLiveness, AddressedLeavesAreBounded) {
  Bus bus;
  node a = add(bus, "did:a");
  node b = add(bus, "did:b");
  ASSERT_TRUE(meshUp(bus, {a, b}));
  const std::string cid(a.m->engine->View(kChat).CallID);
  auto leave = [&](const std::string& to) {
    json::Value f = droppedFrame(cid, "1", to, "1");
    f.Set("T", std::string(kLeave));
    f.Set("S", "did:b");
    return f;
  };
  bus.clock().Advance(std::chrono::milliseconds(kRenegotiateMS));
  const size_t made = a.stack->made().size();
  bus.Inject(*a.m, kChat, leave("did:c"));
  ASSERT_TRUE(bus.Drain());
  EXPECT_EQ(a.stack->made().size(), made);
  EXPECT_EQ(a.m->engine->View(kChat).Participants.size(), 2u);
  for (int i = 0; i < 200; ++i) bus.Inject(*a.m, kChat, leave("did:a"));
  ASSERT_TRUE(bus.Drain());
  EXPECT_EQ(a.stack->made().size(), made + 1);
  EXPECT_EQ(a.stack->openConnections(), 1);
  EXPECT_EQ(a.m->engine->View(kChat).Phase, "active");
  EXPECT_TRUE(bus.leftBy(*a.m).empty());
}

}  // namespace
}  // namespace vox::call
