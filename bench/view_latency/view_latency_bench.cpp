// View-push latency between two node processes through the stand-in relay.
//
// One relay process and two node processes on loopback ports chosen at run
// time. Node A makes a profile, a chat and an invite; node B joins. A second
// session on each node watches the chat's timeline (limit 50, no patches).
// After a warm-up, each round A sends one message through the "send"
// command, once B has shown the previous one and at least 300 ms after the
// previous send (above the default snapshot gap, so pacing never holds a
// push back), and takes:
//   ok    A's send to A's "ok";
//   B     A's send to the first push on B's watch that holds the message;
//   A     A's send to the first push on A's own watch that holds it;
// and, in the same round, one bare sample through the same relay: two bare
// WebSocket clients that authorise the pool with the plain proof and
// subscribe one chat; X sends a data frame the size of A's envelopes, Y
// sends it straight back, X times the round trip.
//
// Then a burst: 100 messages 5 ms apart, watched on B with a limit of 200:
// the pushes B received, the delay from the last send to the push holding
// it, and whether B's last push holds all 100 in order.
//
// With -trace the relay logs every frame, and each round is split where
// the relay saw it: A's send to A's envelope reaching the relay, the relay's
// forward to B, and from there to B's push (B's receive, pipeline, build and
// write). The log slows the relay a little, so the bare figures of a traced
// run are not the baseline.
//
//   vox_view_latency_bench [-rounds N] [-warmup N] [-burst N] [-trace] [-v]
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/encoding.h"
#include "base/flags.h"
#include "base/json.h"
#include "bench/view_latency/bare_socket.h"
#include "crypto/primitives.h"
#include "rerave/testclient/test_client.h"
#include "tests/e2e/node_process.h"

namespace vox::bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Wall = std::chrono::system_clock;
using rerave::testing::clientKey;
using rerave::testing::TestClient;
using e2e::Process;

constexpr const char* kPassword = "корректный-конь-батарейка";
constexpr const char* kPoolSlug = "default";
constexpr const char* kPoolKey = "k";
constexpr auto kSpacing = std::chrono::milliseconds(300);
constexpr auto kSeenLimit = std::chrono::seconds(20);

struct options {
  int64_t rounds = 200;
  int64_t warmup = 20;
  int64_t burst = 100;
  bool trace = false;    // the relay's frame log and the split per round
  bool verbose = false;  // the nodes' debug log, printed at the end
};

std::optional<int> parse(int argc, char** argv, options& o) {
  flags::FlagSet fs("vox_view_latency_bench");
  fs.Int("rounds", &o.rounds, 200, "timed messages, each with one bare round trip");
  fs.Int("warmup", &o.warmup, 20, "messages before the timed ones");
  fs.Int("burst", &o.burst, 100, "messages of the burst, 5 ms apart");
  fs.Bool("trace", &o.trace, "log the relay's frames and split each round at the relay");
  fs.Bool("v", &o.verbose, "the nodes' debug log, printed at the end");
  if (auto code = fs.ParseOrExitCode(argc, argv)) return code;
  if (o.rounds < 1 || o.warmup < 1 || o.burst < 1) {
    std::fprintf(stderr, "rounds, warmup and burst must be 1 or more\n%s", fs.Usage().c_str());
    return 2;
  }
  return std::nullopt;
}

std::string text(const json::Value& v) { return json::Marshal(v).value_or("?"); }

json::Value args(std::initializer_list<std::pair<const char*, json::Value>> kv) {
  json::Value v = json::Value::MakeObject();
  for (const auto& [k, val] : kv) v.Set(k, val);
  return v;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The p-th quantile (0..1) of xs by the nearest rank.
double quantile(std::vector<double> xs, double p) {
  if (xs.empty()) return 0;
  std::sort(xs.begin(), xs.end());
  size_t rank = static_cast<size_t>(std::ceil(p * static_cast<double>(xs.size())));
  return xs[std::clamp<size_t>(rank, 1, xs.size()) - 1];
}

void printSeries(const char* name, const std::vector<double>& xs) {
  std::printf("  %-28s n=%-4zu p50 %8.2f ms  p90 %8.2f  p99 %8.2f  min %8.2f  max %8.2f\n", name,
              xs.size(), quantile(xs, 0.5), quantile(xs, 0.9), quantile(xs, 0.99),
              quantile(xs, 0.0), quantile(xs, 1.0));
}

// ---- Node processes ----

struct node {
  std::unique_ptr<Process> proc;
  std::unique_ptr<TestClient> client;
  clientKey key = clientKey::New();
  uint16_t port = 0;

  Result<json::Value> ok(std::string_view name, json::Value a) {
    auto r = client->Do(name, std::move(a));
    if (!r.ok()) return Errorf("%s: %w", name, r.error());
    if (r->Find("ok") == nullptr) return Errorf("%s: %s", name, text(*r));
    return r->Get("result");
  }
};

Error start(node& n, const fs::path& dir, const std::string& relayURL, const std::string& name,
            bool verbose) {
  std::vector<std::string> argv{"-data",     dir.string(), "-listen", "127.0.0.1:0",
                                "-relay",    relayURL,     "-pool",   kPoolSlug,
                                "-pool-key", kPoolKey,     "-no-web"};
  if (verbose) argv.insert(argv.end(), {"-log-level", "debug"});
  n.proc = std::make_unique<Process>(VOX_NODE_PROGRAM, argv);
  auto line = n.proc->WaitLine("VOX-FACADE ws://", std::chrono::seconds(30));
  if (!line || !n.proc->WaitLine("rerave/1 на ws://", std::chrono::seconds(30))) {
    return Errorf("node %s did not start: %s", name, n.proc->Output());
  }
  n.port = static_cast<uint16_t>(std::atoi(line->c_str() + line->rfind(':') + 1));
  auto c = TestClient::Dial(n.port);
  if (!c.ok()) return c.error();
  n.client = std::move(*c);
  auto opened = n.client->Open(TestClient::proof("init", &n.key, kPassword));
  if (!opened.ok()) return opened.error();
  if (opened->Find("ok") == nullptr) return Errorf("session.open: %s", text(*opened));
  auto made = n.ok("profile.create", args({{"name", json::Value(name)}}));
  return made.ok() ? Error() : made.error();
}

// A second session of a node that watches a chat's timeline and notes when
// each message text first shows in a push.
class watcher {
 public:
  struct push {
    Clock::time_point at;
    int64_t tag = 0;
    std::vector<std::string> texts;
  };

  static Result<std::unique_ptr<watcher>> Open(node& n) {
    auto c = TestClient::Dial(n.port);
    if (!c.ok()) return c.error();
    auto opened = (*c)->Open(TestClient::proof("password", &n.key, kPassword));
    if (!opened.ok()) return opened.error();
    if (opened->Find("ok") == nullptr) return Errorf("session.open: %s", text(*opened));
    auto w = std::unique_ptr<watcher>(new watcher(std::move(*c)));
    return w;
  }
  ~watcher() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

  // Sends a frame; the watcher's thread is the only reader of the session.
  void send(const json::Value& frame) {
    std::lock_guard lk(sendMu_);
    client_->SendSealed(frame);
  }
  void watch(int64_t tag, const std::string& chat, int64_t limit) {
    send(args({{"watch", json::Value("timeline")}, {"tag", json::Value(tag)},
               {"chat", json::Value(chat)}, {"limit", json::Value(limit)}}));
  }
  void start() {
    thread_ = std::thread([this] { run(); });
  }

  // When the text first showed, waiting up to limit for it.
  std::optional<Clock::time_point> seen(const std::string& t, Clock::duration limit) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, limit, [&] { return first_.count(t) > 0; });
    auto it = first_.find(t);
    if (it == first_.end()) return std::nullopt;
    return it->second.first;
  }
  // The same on the wall clock, which the relay's log uses.
  std::optional<Wall::time_point> seenWall(const std::string& t) {
    std::lock_guard lk(mu_);
    auto it = first_.find(t);
    if (it == first_.end()) return std::nullopt;
    return it->second.second;
  }
  // The pushes of a tag from the n-th push on.
  std::vector<push> pushesFrom(size_t from, int64_t tag) {
    std::lock_guard lk(mu_);
    std::vector<push> out;
    for (size_t i = from; i < pushes_.size(); ++i) {
      if (pushes_[i].tag == tag) out.push_back(pushes_[i]);
    }
    return out;
  }
  size_t pushCount() {
    std::lock_guard lk(mu_);
    return pushes_.size();
  }
  bool waitPushes(size_t n, Clock::duration limit) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return pushes_.size() >= n; });
  }

 private:
  explicit watcher(std::unique_ptr<TestClient> c) : client_(std::move(c)) {}

  void run() {
    while (!stop_) {
      auto f = client_->Next(std::chrono::milliseconds(200));
      if (!f.ok()) continue;
      const Clock::time_point at = Clock::now();
      const Wall::time_point wall = Wall::now();
      const json::Value* view = f->Find("view");
      if (view == nullptr) continue;
      push p;
      p.at = at;
      p.tag = view->AsInt64().value_or(0);
      if (const json::Value* rows = f->Get("state").Find("messages");
          rows != nullptr && rows->IsArray()) {
        for (const json::Value& r : rows->array()) p.texts.emplace_back(r.GetString("text"));
      }
      std::lock_guard lk(mu_);
      for (const std::string& t : p.texts) first_.emplace(t, std::pair(at, wall));
      pushes_.push_back(std::move(p));
      cv_.notify_all();
    }
  }

  std::unique_ptr<TestClient> client_;
  std::mutex sendMu_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::pair<Clock::time_point, Wall::time_point>> first_;
  std::vector<push> pushes_;
};

// ---- The bare baseline ----

Result<json::Value> readControl(bareSocket& s, std::string_view type) {
  for (int i = 0; i < 100; ++i) {
    auto t = s.Read();
    if (!t.ok()) return t.error();
    auto v = json::Parse(*t);
    if (v.ok() && v->GetString("type") == type) return v->Get("payload");
  }
  return Errorf("bare socket: no %s", type);
}

json::Value control(const char* type, json::Value payload) {
  return args({{"type", json::Value(type)}, {"payload", std::move(payload)}});
}

// A bare client with the pool authorised by the plain proof and the chat
// subscribed.
Result<std::unique_ptr<bareSocket>> bareClient(uint16_t port, const std::string& chat) {
  auto s = bareSocket::Dial(port, "/");
  if (!s.ok()) return s.error();
  bareSocket& b = **s;
  const std::string pool = HexEncode(crypto::SHA256(std::string(kPoolSlug) + kPoolKey));
  json::Value ids = json::Value::MakeArray();
  ids.Append(pool);
  if (Error e = b.Write(text(control("pool_auth_request", args({{"poolIds", ids}}))))) return e;
  auto challenge = readControl(b, "pool_challenge");
  if (!challenge.ok()) return challenge.error();
  const std::string ch(challenge->Get("challenges").GetString(pool));
  json::Value proofs = json::Value::MakeObject();
  proofs.Set(pool, HexEncode(crypto::HMACSHA256(kPoolKey, ch)));
  if (Error e = b.Write(text(control("pool_proof", args({{"proofs", proofs}}))))) return e;
  auto authorised = readControl(b, "pool_authorized");
  if (!authorised.ok()) return authorised.error();
  if (authorised->Get("results").Get(pool) != json::Value(true)) {
    return Errorf("bare socket: pool refused: %s", text(*authorised));
  }
  if (Error e = b.Write(text(control("subscribe", args({{"chatId", json::Value(chat)}}))))) return e;
  auto subscribed = readControl(b, "subscribed");
  if (!subscribed.ok()) return subscribed.error();
  return std::move(*s);
}

bool isControl(const std::string& t) {
  auto v = json::Parse(t);
  return v.ok() && !v->GetString("type").empty();
}

// X's side of one round trip: the frame out, Y's copy back.
Result<double> bareRoundTrip(bareSocket& x, const std::string& frame) {
  const auto t0 = Clock::now();
  if (Error e = x.Write(frame)) return e;
  for (;;) {
    auto t = x.Read();
    if (!t.ok()) return t.error();
    if (!isControl(*t)) return ms(Clock::now() - t0);
  }
}

// ---- The relay's counters ----

struct dataCount {
  int64_t frames = 0, bytes = 0;
};

// The relay's counters of data frames from nodes, through its stats file.
std::optional<dataCount> relayDataIn(Process& relay, const fs::path& file) {
  std::error_code ec;
  fs::remove(file, ec);
  relay.Signal(SIGUSR1);
  for (int i = 0; i < 100; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::ifstream in(file);
    std::stringstream ss;
    ss << in.rdbuf();
    auto v = json::Parse(ss.str());
    if (!v.ok()) continue;
    const json::Value& d = v->Get("total").Get("in").Get("data");
    return dataCount{d.Get("frames").AsInt64().value_or(0), d.Get("bytes").AsInt64().value_or(0)};
  }
  return std::nullopt;
}

// Where each round's time went, by the relay's frame log: the first time
// the relay took in the envelope of the message and the first time it wrote
// it out (to B, the chat's only other subscriber).
template <class Sample>
void printSplit(const std::vector<Sample>& samples, const fs::path& logFile) {
  std::map<std::string, std::pair<int64_t, int64_t>> seen;  // id: (in, out), µs
  std::ifstream in(logFile);
  for (std::string line; std::getline(in, line);) {
    auto v = json::Parse(line);
    if (!v.ok() || v->GetString("type") != "data") continue;
    auto frame = json::Parse(v->GetString("text"));
    if (!frame.ok()) continue;
    const std::string id(frame->GetString("id"));
    const int64_t t = v->Get("t").AsInt64().value_or(0);
    auto& [inAt, outAt] = seen[id];
    if (v->GetString("dir") == "in") {
      if (inAt == 0) inAt = t;
    } else if (outAt == 0) {
      outAt = t;
    }
  }
  auto micros = [](Wall::time_point w) {
    return std::chrono::duration_cast<std::chrono::microseconds>(w.time_since_epoch()).count();
  };
  std::vector<double> toRelay, through, toPush;
  for (const Sample& s : samples) {
    auto it = seen.find(s.id);
    if (it == seen.end() || it->second.first == 0 || it->second.second == 0) continue;
    const auto [inAt, outAt] = it->second;
    toRelay.push_back(static_cast<double>(inAt - micros(s.sentWall)) / 1000);
    through.push_back(static_cast<double>(outAt - inAt) / 1000);
    toPush.push_back(static_cast<double>(micros(s.shownWallB) - outAt) / 1000);
  }
  std::printf("  split by the relay's log (%zu of %zu rounds found):\n", toRelay.size(),
              samples.size());
  printSeries("A send -> envelope at relay", toRelay);
  printSeries("relay in -> out to B", through);
  printSeries("relay out -> push on B", toPush);
}

std::string nonce() {
  auto r = crypto::RandomBytes(4);
  return r.ok() ? HexEncode(*r) : "0";
}

int run(const options& o) {
  const fs::path root = fs::temp_directory_path() / ("vox-view-latency-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root);
  struct cleanup {
    fs::path p;
    ~cleanup() {
      std::error_code ec;
      fs::remove_all(p, ec);
    }
  } removeRoot{root};

  const fs::path statsFile = root / "relay-stats.json";
  const fs::path logFile = root / "relay-frames.jsonl";
  std::vector<std::string> relayArgs{"-listen", "127.0.0.1:0", "-pool",
                                     std::string(kPoolSlug) + ":" + kPoolKey, "-stats",
                                     statsFile.string()};
  if (o.trace) relayArgs.insert(relayArgs.end(), {"-log", logFile.string()});
  Process relay(VOX_RELAY_PROGRAM, relayArgs);
  auto relayLine = relay.WaitLine("RELAY ");
  if (!relayLine) {
    std::fprintf(stderr, "relay did not start: %s\n", relay.Output().c_str());
    return 1;
  }
  const std::string relayURL = relayLine->substr(relayLine->find("ws://"));
  const uint16_t relayPort =
      static_cast<uint16_t>(std::atoi(relayURL.c_str() + relayURL.rfind(':') + 1));

  node a, b;
  for (auto [n, name, dir] : {std::tuple{&a, "Анна", "a"}, std::tuple{&b, "Борис", "b"}}) {
    if (Error e = start(*n, root / dir, relayURL, name, o.verbose)) {
      std::fprintf(stderr, "%s\n", e.text().c_str());
      return 1;
    }
  }
  auto made = a.ok("chat.create", args({{"title", json::Value("Замер")}}));
  if (!made.ok()) return std::fprintf(stderr, "%s\n", made.error().text().c_str()), 1;
  const std::string chat(made->Get("chat").GetString("id"));
  auto invite = a.ok("invite.create", args({{"chat", json::Value(chat)}}));
  if (!invite.ok()) return std::fprintf(stderr, "%s\n", invite.error().text().c_str()), 1;
  auto joined = b.ok("chat.join", args({{"invite", invite->Get("url")}}));
  if (!joined.ok()) return std::fprintf(stderr, "%s\n", joined.error().text().c_str()), 1;

  auto wa = watcher::Open(a);
  auto wb = watcher::Open(b);
  if (!wa.ok() || !wb.ok()) {
    std::fprintf(stderr, "watch session: %s\n", (wa.ok() ? wb.error() : wa.error()).text().c_str());
    return 1;
  }
  watcher& watchA = **wa;
  watcher& watchB = **wb;
  watchA.start();
  watchB.start();
  watchA.watch(7, chat, 50);
  watchB.watch(7, chat, 50);

  // One message from A, timed to its "ok" and to the pushes holding it.
  struct sample {
    double ok = 0, b = 0, a = 0;
    std::string id;  // the message's id, as its envelope names it
    Wall::time_point sentWall, shownWallB;
  };
  auto sendOne = [&](const std::string& t) -> Result<sample> {
    const auto wall0 = Wall::now();
    const auto t0 = Clock::now();
    auto r = a.ok("send", args({{"chat", json::Value(chat)}, {"text", json::Value(t)}}));
    const auto t1 = Clock::now();
    if (!r.ok()) return r.error();
    auto sb = watchB.seen(t, kSeenLimit);
    auto sa = watchA.seen(t, kSeenLimit);
    if (!sb || !sa) return Errorf("message %q not shown on %s", t, sb ? "A" : "B");
    return sample{ms(t1 - t0), ms(*sb - t0), ms(*sa - t0), std::string(r->GetString("message")),
                  wall0, watchB.seenWall(t).value_or(wall0)};
  };

  // The envelope size is averaged over the warm-up after its first message,
  // when the join's own traffic (history, seats) has settled.
  std::optional<dataCount> before;
  Clock::time_point last = Clock::now() - kSpacing;
  for (int64_t i = 0; i < o.warmup; ++i) {
    std::this_thread::sleep_until(last + kSpacing);
    if (i == 1) before = relayDataIn(relay, statsFile);
    last = Clock::now();
    auto s = sendOne("разогрев " + std::to_string(i) + " " + nonce());
    if (!s.ok()) return std::fprintf(stderr, "warm-up: %s\n", s.error().text().c_str()), 1;
  }
  const auto after = relayDataIn(relay, statsFile);
  int64_t envelope = 1024;
  if (before && after && after->frames > before->frames) {
    envelope = (after->bytes - before->bytes) / (after->frames - before->frames);
  }

  const std::string bareChat = std::string(kPoolSlug) + ":bare:1";
  auto x = bareClient(relayPort, bareChat);
  auto y = bareClient(relayPort, bareChat);
  if (!x.ok() || !y.ok()) {
    std::fprintf(stderr, "%s\n", (x.ok() ? y.error() : x.error()).text().c_str());
    return 1;
  }
  std::thread echo([&y] {
    for (;;) {
      auto t = (*y)->Read();
      if (!t.ok()) return;
      if (!isControl(*t) && (*y)->Write(*t)) return;
    }
  });
  std::string bareFrame;
  {
    json::Value f = args({{"c", json::Value(bareChat)}, {"id", json::Value("bare")},
                          {"p", json::Value("")}});
    const int64_t pad = std::max<int64_t>(0, envelope - static_cast<int64_t>(text(f).size()));
    f.Set("p", std::string(static_cast<size_t>(pad), 'x'));
    bareFrame = text(f);
  }

  std::vector<double> okMs, bMs, aMs, bareMs;
  std::vector<sample> samples;
  for (int64_t i = 0; i < o.rounds; ++i) {
    std::this_thread::sleep_until(last + kSpacing);
    last = Clock::now();
    auto s = sendOne("замер " + std::to_string(i) + " " + nonce());
    if (!s.ok()) return std::fprintf(stderr, "round %lld: %s\n", static_cast<long long>(i), s.error().text().c_str()), 1;
    okMs.push_back(s->ok);
    bMs.push_back(s->b);
    aMs.push_back(s->a);
    samples.push_back(*s);
    auto rt = bareRoundTrip(**x, bareFrame);
    if (!rt.ok()) return std::fprintf(stderr, "bare: %s\n", rt.error().text().c_str()), 1;
    bareMs.push_back(*rt);
  }
  (*y)->Close();
  echo.join();

  // The burst, watched on B with room for all of it.
  watchB.send(args({{"unwatch", json::Value(7)}}));
  const size_t mark = watchB.pushCount();
  watchB.watch(8, chat, 200);
  if (!watchB.waitPushes(mark + 1, kSeenLimit)) {
    return std::fprintf(stderr, "burst: no first push of the wider watch\n"), 1;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const size_t burstMark = watchB.pushCount();
  std::vector<std::string> burstTexts;
  const std::string tagText = nonce();
  for (int64_t k = 0; k < o.burst; ++k) burstTexts.push_back("очередь " + std::to_string(k) + " " + tagText);
  std::vector<int64_t> tags;
  const auto burstStart = Clock::now();
  Clock::time_point lastSend;
  for (int64_t k = 0; k < o.burst; ++k) {
    std::this_thread::sleep_until(burstStart + std::chrono::milliseconds(5 * k));
    const int64_t tag = a.client->nextTag();
    tags.push_back(tag);
    lastSend = Clock::now();
    a.client->SendSealed(args({{"do", json::Value("send")}, {"tag", json::Value(tag)},
                               {"chat", json::Value(chat)}, {"text", json::Value(burstTexts[k])}}));
  }
  // Each command runs in a task of its own: the replies come in any order.
  std::set<int64_t> waiting(tags.begin(), tags.end());
  int refused = 0;
  std::string firstRefusal;
  const auto repliesBy = Clock::now() + std::chrono::seconds(30);
  while (!waiting.empty() && Clock::now() < repliesBy) {
    auto f = a.client->Next(std::chrono::seconds(1));
    if (!f.ok()) continue;
    for (const char* k : {"ok", "err"}) {
      const json::Value* t = f->Find(k);
      if (t == nullptr || waiting.erase(t->AsInt64().value_or(-1)) == 0) continue;
      if (*k == 'e') {
        ++refused;
        if (firstRefusal.empty()) firstRefusal = text(*f);
      }
    }
  }
  refused += static_cast<int>(waiting.size());
  if (!firstRefusal.empty()) std::fprintf(stderr, "burst: refused: %s\n", firstRefusal.c_str());
  auto lastShown = watchB.seen(burstTexts.back(), kSeenLimit);
  // Pushes that trail the one with the last message are counted too.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  std::vector<watcher::push> burstPushes = watchB.pushesFrom(burstMark, 8);
  // The burst's messages in the last push, in its order; and how many of
  // them stand elsewhere than the send order puts them (each send is a
  // command task of its own, so close sends may be stamped out of order).
  std::vector<std::string> got;
  if (!burstPushes.empty()) {
    for (const std::string& t : burstPushes.back().texts) {
      if (t.size() > tagText.size() &&
          t.compare(t.size() - tagText.size(), tagText.size(), tagText) == 0) {
        got.push_back(t);
      }
    }
  }
  std::vector<std::string> sortedGot = got, sortedSent = burstTexts;
  std::sort(sortedGot.begin(), sortedGot.end());
  std::sort(sortedSent.begin(), sortedSent.end());
  const bool all = sortedGot == sortedSent;
  int misplaced = 0;
  for (size_t k = 0; k < got.size() && k < burstTexts.size(); ++k) misplaced += got[k] != burstTexts[k];
  const bool whole = all && misplaced == 0;

  std::printf("view latency: %lld rounds after %lld warm-up messages; bare frames of %lld bytes "
              "(the mean data frame of the warm-up)\n",
              static_cast<long long>(o.rounds), static_cast<long long>(o.warmup),
              static_cast<long long>(envelope));
  printSeries("A send -> A ok", okMs);
  printSeries("A send -> push on B", bMs);
  printSeries("A send -> push on A", aMs);
  printSeries("bare round trip", bareMs);
  if (o.trace) printSplit(samples, logFile);
  auto ratio = [](const std::vector<double>& num, const std::vector<double>& den, double p) {
    const double d = quantile(den, p);
    return d > 0 ? quantile(num, p) / d : 0.0;
  };
  std::printf("  ratio push on B / bare: p50 %.1fx  p99 %.1fx (aim: at most 20x each)\n",
              ratio(bMs, bareMs, 0.5), ratio(bMs, bareMs, 0.99));
  std::printf("  ratio push on A / bare: p50 %.1fx  p99 %.1fx\n", ratio(aMs, bareMs, 0.5),
              ratio(aMs, bareMs, 0.99));
  char delay[32] = "never";
  if (lastShown) std::snprintf(delay, sizeof delay, "%.1f ms", ms(*lastShown - lastSend));
  std::printf("burst: %lld messages 5 ms apart (%d refused), %zu pushes on B; last send to the "
              "push holding it: %s; last push holds %zu of %lld, all: %s, in send order: %s (%d "
              "misplaced)\n",
              static_cast<long long>(o.burst), refused, burstPushes.size(), delay, got.size(),
              static_cast<long long>(o.burst), all ? "yes" : "no",
              misplaced == 0 ? "yes" : "no", misplaced);

  a.client.reset();
  b.client.reset();
  (*x)->Close();
  for (node* n : {&a, &b}) {
    n->proc->Signal(SIGTERM);
    n->proc->Wait(std::chrono::seconds(15));
    if (o.verbose) std::fprintf(stderr, "node output:\n%s\n", n->proc->Output().c_str());
  }
  relay.Signal(SIGTERM);
  relay.Wait(std::chrono::seconds(5));
  return whole && lastShown && refused == 0 ? 0 : 1;
}

}  // namespace
}  // namespace vox::bench

int main(int argc, char** argv) {
  vox::bench::options o;
  if (auto code = vox::bench::parse(argc, argv, o)) return *code;
  return vox::bench::run(o);
}
