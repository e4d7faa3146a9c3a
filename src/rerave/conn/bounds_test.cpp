// What a stranger on the facade port can and cannot do: a bare claim racing
// the owner's unsealing, sealing under running work, and every bound a
// connection can push.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "rerave/conn/testing_facade.h"
#include "rerave/testclient/http_client.h"

namespace vox::rerave::testing {
namespace VOX_FILE_LOCAL {

json::Value args(std::initializer_list<std::pair<std::string_view, std::string_view>> kv) {
  json::Value a = json::Value::MakeObject();
  for (const auto& [k, v] : kv) a.Set(k, v);
  return a;
}

// Holds whoever calls wait() until release(); says when one is inside.
class latch {
 public:
  void wait() {
    std::unique_lock lk(mu_);
    ++inside_;
    cv_.notify_all();
    cv_.wait(lk, [&] { return released_; });
    --inside_;
  }
  bool waitInside(int n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(10), [&] { return inside_ >= n; });
  }
  int inside() {
    std::lock_guard lk(mu_);
    return inside_;
  }
  void release() {
    std::lock_guard lk(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int inside_ = 0;
  bool released_ = false;
};

// Bounded by a minute of real time: a loaded machine may keep the
// facade's threads off a core for seconds.
template <class Pred>
bool eventually(Pred pred) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

// A claimed client id on a sealed node is served as any session while the
// node stays sealed; from the moment the owner's unsealing makes the key
// visible it is served nothing, and it never writes the client list or the
// lock.
TEST_F(FacadeTest, AClaimRacingTheOwnersUnsealingIsShutOutAndChangesNothing) {
  serveInitialised();
  VOX_ASSERT_OK(srv->openNodeWith("Анна", "ru"));
  const std::string envelope = srv->lock()->ClientEnvelope(first.id)->EPK;
  restartSealed();

  auto attacker = dial();
  auto claim = attacker->Open(TestClient::proof("client", &first));  // no signature
  ASSERT_TRUE(claim.ok());
  ASSERT_EQ(claim->Get("result").GetString("state"), "sealed");
  const clientKey theirs = clientKey::New();
  auto early = attacker->Do("access.device", args({{"key", theirs.text}}));
  ASSERT_TRUE(early.ok());
  EXPECT_EQ(codeOf(*early), "unauthorized") << "a claim never enrols a device";

  latch opening;
  srv->beforeNodeOpens = [&] { opening.wait(); };
  std::unique_ptr<TestClient> owner = dial();
  std::thread unseal([&] {
    auto r = owner->Open(TestClient::proof("password", &first, kPassword));
    EXPECT_TRUE(r.ok() && r->Find("ok") != nullptr);
  });
  ASSERT_TRUE(opening.waitInside(1));
  ASSERT_EQ(srv->State(), "unsealed");
  for (std::string_view name : {"access.device", "account.export", "ping"}) {
    SCOPED_TRACE(name);
    auto r = attacker->Do(name, args({{"key", theirs.text}, {"password", kPassword}}));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(codeOf(*r), "unauthorized");
  }
  json::Value watch = json::Value::MakeObject();
  watch.Set("watch", "access");
  watch.Set("tag", 77);
  attacker->SendSealed(watch);
  auto watched = attacker->Reply(77);
  ASSERT_TRUE(watched.ok());
  EXPECT_EQ(codeOf(*watched), "unauthorized");

  opening.release();
  unseal.join();
  srv->beforeNodeOpens = nullptr;
  EXPECT_TRUE(attacker->WaitClosed());
  EXPECT_EQ(srv->lock()->ClientEnvelope(first.id)->EPK, envelope);
  EXPECT_TRUE(owner->Do("ping").ok());
}

// Commands and view draws run beside sealing and unsealing again and again;
// the node's stores never go while one of them holds them (run under the
// sanitizers too).
TEST_F(FacadeTest, SealingWaitsForCommandsAndDrawsThatHoldTheNode) {
  serveInitialised();
  VOX_ASSERT_OK(srv->openNodeWith("Анна", "ru"));
  auto worker = opened(first);
  auto sealer = opened(first);
  ASSERT_NE(worker, nullptr);
  ASSERT_NE(sealer, nullptr);
  for (std::string_view view : {"pools", "chats"}) {
    json::Value w = json::Value::MakeObject();
    w.Set("watch", view);
    w.Set("tag", worker->nextTag());
    worker->SendSealed(w);
  }
  std::atomic<bool> done{false};
  std::atomic<int> answered{0};
  std::thread work([&] {
    for (int i = 0; !done.load(); ++i) {
      const std::string slug = "p" + std::to_string(i);
      auto added = worker->Do("pool.add", args({{"name", slug}, {"slug", slug},
                                                {"serverUrl", "wss://relay.example/ws"},
                                                {"key", "k"}}));
      if (!added.ok()) return;
      auto key = worker->Do("pool.key", args({{"pool", added->Get("result").GetString("pool")}}));
      if (!key.ok()) return;
      answered += 2;
    }
  });
  for (int round = 0; round < 10; ++round) {
    auto sealed = sealer->Do("vault.seal", args({{"password", kPassword}}));
    ASSERT_TRUE(sealed.ok());
    ASSERT_NE(sealed->Find("ok"), nullptr) << json::Marshal(*sealed).value();
    auto unsealed = sealer->Do("vault.unseal", args({{"password", kPassword}}));
    ASSERT_TRUE(unsealed.ok());
    ASSERT_NE(unsealed->Find("ok"), nullptr) << json::Marshal(*unsealed).value();
  }
  done = true;
  work.join();
  EXPECT_GT(answered.load(), 0);
  EXPECT_TRUE(worker->Do("ping").ok());
  EXPECT_EQ(srv->State(), "unsealed");
}

TEST_F(FacadeTest, FramesBeforeAdmissionAreSmallAndFew) {
  serveInitialised([](Server& s) {
    s.Bounds.clearFrameBytes = 4096;
    s.Bounds.refusedBeforeOpen = 3;
  });
  {
    // Past the clear bound before admission: the connection ends unread.
    auto c = dial();
    c->SendRaw("{\"pad\":\"" + std::string(5000, 'x') + "\"}");
    EXPECT_TRUE(c->WaitClosed());
  }
  {
    // The same size once the session is open is an ordinary frame.
    auto c = opened(first);
    auto r = c->Do("ping", args({{"pad", std::string(5000, 'x')}}));
    ASSERT_TRUE(r.ok());
    EXPECT_NE(r->Find("ok"), nullptr);
  }
  {
    // Refused frames are answered up to the bound; the next ends the
    // connection.
    auto c = dial();
    for (int tag = 1; tag <= 5; ++tag) {
      json::Value ping = json::Value::MakeObject();
      ping.Set("do", "ping");
      ping.Set("tag", tag);
      c->SendClear(ping);
    }
    for (int tag = 1; tag <= 3; ++tag) {
      auto r = c->Reply(tag);
      ASSERT_TRUE(r.ok()) << tag;
      EXPECT_EQ(codeOf(*r), "unauthorized");
    }
    EXPECT_TRUE(c->WaitClosed());
  }
}

TEST_F(FacadeTest, ConnectionsPastTheCapAreRefusedAndRoomComesBack) {
  serveInitialised([](Server& s) { s.Bounds.connections = 3; });
  std::vector<std::unique_ptr<TestClient>> held;
  for (int i = 0; i < 3; ++i) held.push_back(dial());
  auto refused = TestClient::UpgradeStatus(listener->Port(), {});
  ASSERT_TRUE(refused.ok());
  EXPECT_EQ(*refused, 503);
  held.pop_back();
  std::unique_ptr<TestClient> again;
  ASSERT_TRUE(eventually([&] {
    auto c = TestClient::Dial(listener->Port());
    if (c.ok()) again = std::move(*c);
    return again != nullptr;
  }));
  EXPECT_TRUE(held.front()->Open(TestClient::proof("password", &first, kPassword)).ok());
}

TEST_F(FacadeTest, AClientThatNeverReadsIsClosedAtTheQueueBound) {
  serveInitialised([](Server& s) {
    s.Bounds.queuedBytes = 64 << 10;  // three replies below
    s.Bounds.waitingPerConnection = 1 << 20;
  });
  dialOptions small;
  small.recvBuffer = 4096;
  auto c = TestClient::Dial(listener->Port(), small);
  ASSERT_TRUE(c.ok());
  auto r = (*c)->Open(TestClient::proof("password", &first, kPassword));
  ASSERT_TRUE(r.ok() && r->Find("ok") != nullptr);
  auto other = opened(first);
  ASSERT_EQ(srv->live().liveConns().size(), 2u);
  (*c)->PauseReading(true);
  // The refusal of an unknown command names it: 16 KiB a reply, so the
  // replies nobody reads soon pass the kernel's buffers and the bound.
  json::Value ask = json::Value::MakeObject();
  ask.Set("do", std::string(16 << 10, 'x'));
  auto closed = [&] { return srv->live().liveConns().size() == 1; };
  for (int batch = 0; batch < 100 && !closed(); ++batch) {
    for (int i = 0; i < 50; ++i) {
      ask.Set("tag", (*c)->nextTag());
      (*c)->SendSealed(ask);
    }
    for (int i = 0; i < 100 && !closed(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  EXPECT_TRUE(eventually(closed)) << "the node let the connection go";
  EXPECT_TRUE(other->Do("ping").ok()) << "everyone else is served";
}

// A client that sends commands faster than they run is held back, never
// dropped: past the queue's bound its frames wait unread (the inbox, then
// the socket), the threads stay at the bound, and every command is
// answered once the queue moves.
TEST_F(FacadeTest, ACommandFloodWaitsUnreadOnAFixedNumberOfThreads) {
  // Shared with the hook: queued commands still run after the test's end.
  auto commands = std::make_shared<latch>();
  constexpr size_t kInbox = 16 << 10;
  serveInitialised([&](Server& s) {
    s.Bounds.runningPerConnection = 2;
    s.Bounds.waitingPerConnection = 4;
    s.Bounds.inboxBytes = kInbox;
  });
  auto c = opened(first);
  ASSERT_NE(c, nullptr);
  auto conns = srv->live().liveConns();
  ASSERT_EQ(conns.size(), 1u);
  auto conn = std::dynamic_pointer_cast<connState>(conns.front());
  ASSERT_NE(conn, nullptr);
  srv->beforeCommand = [commands](std::string_view name) {
    if (name == "ping") commands->wait();
  };
  // Two run, four wait, and far more than the inbox holds come behind.
  const std::string pad(512, 'x');
  std::set<int64_t> tags;
  for (int i = 0; i < 200; ++i) {
    json::Value ping = json::Value::MakeObject();
    ping.Set("do", "ping");
    ping.Set("pad", pad);
    const int64_t tag = c->nextTag();
    ping.Set("tag", tag);
    tags.insert(tag);
    c->SendSealed(ping);
  }
  ASSERT_TRUE(commands->waitInside(2));
  const bool paused = eventually([&] { return conn->TEST_readerPaused(); });
  if (!paused) commands->release();
  ASSERT_TRUE(paused) << conn->TEST_inboxBytes() << " bytes wait";
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(commands->inside(), 2);
    EXPECT_LE(conn->TEST_inboxBytes(), kInbox + 2 * pad.size());
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  commands->release();
  std::set<int64_t> answered;
  for (size_t i = 0; i < tags.size(); ++i) {
    auto r = c->Next();
    ASSERT_TRUE(r.ok()) << i;
    ASSERT_NE(r->Find("ok"), nullptr) << json::Marshal(*r).value();
    answered.insert(r->Find("ok")->AsInt64().value_or(-1));
  }
  EXPECT_EQ(answered, tags);
}

// The listener has two network threads; frames held while they are handled
// on three connections leave a fourth one served from hello to reply.
TEST_F(FacadeTest, FramesAreHandledOffTheNetworkThreads) {
  auto held = std::make_shared<latch>();
  auto holding = std::make_shared<std::atomic<int>>(0);
  serveInitialised([](Server& s) { s.Bounds.frameWorkers = 4; });
  srv->beforeFrame = [held, holding] {
    if (holding->fetch_add(1) < 3) held->wait();
  };
  std::vector<std::unique_ptr<TestClient>> slow;
  for (int i = 0; i < 3; ++i) {
    slow.push_back(dial());
    json::Value ping = json::Value::MakeObject();
    ping.Set("do", "ping");
    ping.Set("tag", 1);
    slow.back()->SendClear(ping);
  }
  ASSERT_TRUE(held->waitInside(3));
  auto c = opened(first);
  ASSERT_NE(c, nullptr);
  auto r = c->Do("ping");
  ASSERT_TRUE(r.ok());
  EXPECT_NE(r->Find("ok"), nullptr);
  held->release();
  for (auto& s : slow) {
    auto refused = s->Reply(1);
    ASSERT_TRUE(refused.ok());
    EXPECT_EQ(codeOf(*refused), "unauthorized");
  }
}

// A connection whose frames wait for the frame pool is not read past its
// bound; once they are handled, reading goes on and nothing is lost.
TEST_F(FacadeTest, FramesWaitingForThePoolStopTheReaderAtTheirBound) {
  constexpr size_t kBound = 16 << 10;
  serveInitialised([](Server& s) {
    s.Bounds.inboxBytes = kBound;
    s.Bounds.frameWorkers = 1;
  });
  auto c = opened(first);
  ASSERT_NE(c, nullptr);
  auto conns = srv->live().liveConns();
  ASSERT_EQ(conns.size(), 1u);
  auto conn = std::dynamic_pointer_cast<connState>(conns.front());
  ASSERT_NE(conn, nullptr);

  auto held = std::make_shared<latch>();
  auto once = std::make_shared<std::atomic<bool>>(false);
  srv->beforeFrame = [held, once] {
    if (!once->exchange(true)) held->wait();
  };
  const std::string pad(4 << 10, 'x');
  std::vector<int64_t> tags;
  for (int i = 0; i < 40; ++i) {
    json::Value ping = json::Value::MakeObject();
    ping.Set("do", "ping");
    ping.Set("pad", pad);
    tags.push_back(c->nextTag());
    ping.Set("tag", tags.back());
    c->SendSealed(ping);
  }
  ASSERT_TRUE(held->waitInside(1));
  // The held frame counted too when the reader stopped, so what waits may
  // be one frame short of the bound.
  const bool filled = eventually([&] { return conn->TEST_inboxBytes() >= kBound / 2; });
  if (!filled) held->release();
  ASSERT_TRUE(filled) << conn->TEST_inboxBytes() << " bytes wait";
  // One frame (the pad sealed and in base64) may pass the bound; the reader
  // stops there, and the rest stays in the socket.
  const size_t most = kBound + 2 * pad.size();
  for (int i = 0; i < 20; ++i) {
    EXPECT_LE(conn->TEST_inboxBytes(), most);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  held->release();
  // Commands run side by side, so their replies come in any order.
  std::set<std::string> answered;
  for (size_t i = 0; i < tags.size(); ++i) {
    auto r = c->Next();
    ASSERT_TRUE(r.ok()) << i;
    ASSERT_NE(r->Find("ok"), nullptr) << json::Marshal(*r).value();
    answered.insert(json::Marshal(r->Get("ok")).value());
  }
  EXPECT_EQ(answered.size(), tags.size());
}

// A flood of empty frames before admission fills the connection's share of
// the frame pool at once; the refusals that follow end it, paused reader
// and all, and it leaves nothing behind. The reader may stop before or
// after the first frame leaves for the pool: with the pool busy elsewhere
// it fills first.
TEST_F(FacadeTest, AFloodOfEmptyFramesBeforeAdmissionEndsTheConnection) {
  // The hook is set once, before any frame is read: a frame worker of the
  // first round's connection can still be inside it when the second round
  // begins, so each round swaps in its own steps under a lock instead of
  // assigning the server's hook again.
  struct frameHook {
    std::mutex mu;
    std::function<void()> steps;
  };
  auto hook = std::make_shared<frameHook>();
  serveInitialised([hook](Server& s) {
    s.Bounds.clearFrameBytes = 4096;
    s.Bounds.refusedBeforeOpen = 3;
    s.Bounds.frameWorkers = 1;
    s.beforeFrame = [hook] {
      std::function<void()> steps;
      {
        std::lock_guard lk(hook->mu);
        steps = hook->steps;
      }
      if (steps) steps();
    };
  });
  for (bool poolBusy : {false, true}) {
    SCOPED_TRACE(poolBusy ? "the pool busy first" : "the pool free");
    auto busy = std::make_shared<latch>();
    auto held = std::make_shared<latch>();
    auto calls = std::make_shared<std::atomic<int>>(0);
    {
      std::lock_guard lk(hook->mu);
      hook->steps = [busy, held, calls, poolBusy] {
        const int n = calls->fetch_add(1);
        if (poolBusy && n == 0) busy->wait();
        if (n == (poolBusy ? 1 : 0)) held->wait();
      };
    }
    std::unique_ptr<TestClient> other;
    if (poolBusy) {
      other = dial();
      other->SendRaw("{}");
      ASSERT_TRUE(busy->waitInside(1));
    }
    auto c = dial();
    for (int i = 0; i < 200; ++i) c->SendRaw("{}");
    // The flooded connection is the one whose reader stops.
    std::shared_ptr<connState> conn;
    ASSERT_TRUE(eventually([&] {
      for (const auto& live : srv->live().liveConns()) {
        auto cs = std::dynamic_pointer_cast<connState>(live);
        if (cs != nullptr && cs->TEST_readerPaused()) conn = cs;
      }
      return conn != nullptr;
    }));
    busy->release();
    ASSERT_TRUE(eventually([&] { return held->inside() == 1; }));
    // The first frame may have left after the reader stopped: what waits is
    // the bound, give or take that frame.
    EXPECT_GE(conn->TEST_inboxBytes(), 4096u - 128) << "the reader stopped early";
    EXPECT_LE(conn->TEST_inboxBytes(), 4096u + 128) << "200 frames sent, fewer read";
    conn.reset();
    held->release();
    EXPECT_TRUE(c->WaitClosed());
    other.reset();
    EXPECT_TRUE(eventually([&] { return srv->live().liveConns().empty(); }));
  }
}

// Commands of every connection share one pool: a flood from many
// connections holds its workers and no more, and a command past its time
// limit lets the next one run beside it.
TEST_F(FacadeTest, CommandsOfAllConnectionsShareABoundedPool) {
  auto held = std::make_shared<latch>();
  serveInitialised([](Server& s) {
    s.Bounds.commandWorkers = 2;
    s.Bounds.commandSpares = 1;
  });
  std::vector<std::unique_ptr<TestClient>> conns;
  for (int i = 0; i < 4; ++i) conns.push_back(opened(first));
  srv->beforeCommand = [held](std::string_view name) {
    if (name == "ping") held->wait();
  };
  json::Value ping = json::Value::MakeObject();
  ping.Set("do", "ping");
  for (auto& c : conns) {
    for (int i = 0; i < 3; ++i) {
      ping.Set("tag", c->nextTag());
      c->SendSealed(ping);
    }
  }
  ASSERT_TRUE(held->waitInside(2));
  EXPECT_EQ(srv->commandPool().threads(), 2u);
  EXPECT_EQ(held->inside(), 2);

  held->release();
  for (auto& c : conns) EXPECT_TRUE(c->Do("ping").ok());
}

TEST_F(FacadeTest, ACommandPastItsTimeLimitFreesItsWorker) {
  auto held = std::make_shared<latch>();
  serveInitialised([](Server& s) {
    s.Bounds.commandWorkers = 1;
    s.Bounds.commandSpares = 1;
    s.commandTimeoutFor = [](std::string_view name) {
      return name == "log.note" ? std::chrono::nanoseconds(std::chrono::milliseconds(50))
                                : std::chrono::nanoseconds(0);
    };
  });
  auto late = opened(first);
  auto other = opened(first);
  srv->beforeCommand = [held](std::string_view name) {
    if (name == "log.note") held->wait();
  };
  auto timedOut = late->Do("log.note", args({{"line", "x"}}));
  ASSERT_TRUE(timedOut.ok());
  EXPECT_EQ(codeOf(*timedOut), "timeout");
  ASSERT_EQ(held->inside(), 1) << "the late command still runs";
  auto r = other->Do("ping");
  ASSERT_TRUE(r.ok());
  EXPECT_NE(r->Find("ok"), nullptr) << "the one worker was freed for it";
  EXPECT_LE(srv->commandPool().threads(), 2u);
  held->release();
}

TEST_F(FacadeTest, PlainRequestsPastTheBoundAreAnsweredBusy) {
  latch held;
  plainFor = [&](Server&) {
    return httpHandler([&](httpRequest&, httpResponse& w) {
      held.wait();
      (void)w.writeHead(204, std::nullopt);
    });
  };
  serveInitialised([](Server& s) { s.Bounds.plainRequests = 2; });
  std::vector<std::thread> slow;
  for (int i = 0; i < 2; ++i) {
    slow.emplace_back([&] { (void)httpDo(listener->Port(), httpAsk{}); });
  }
  ASSERT_TRUE(held.waitInside(2));
  auto busy = httpDo(listener->Port(), httpAsk{});
  ASSERT_TRUE(busy.ok());
  EXPECT_EQ(busy->status, 503);
  held.release();
  for (auto& t : slow) t.join();
}

}  // namespace
}  // namespace vox::rerave::testing
