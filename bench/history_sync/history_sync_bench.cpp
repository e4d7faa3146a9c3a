// History sync against a bare copy of the same envelopes, every device on
// the node's own store (store::OpenNodeStack under a seal key, as vox-dozaz
// opens it).
//
// Node A holds N "M" envelopes of a third member, taken on its receive path
// and spread over 30 days with a few heavy days. Each round:
//   sync: a fresh member node B connects and reconciles with A through the
//         stand-in relay until its log holds all N;
//   copy: a fresh member node B' takes the same N envelope texts straight
//         into its engine, in the batches a sync answer carries them in
//         (packed to the same frame budget), so that the ratio measures the
//         protocol and not two intake paths.
//   bare: the same N texts read and verified (envelope JSON to a parsed,
//         verified event) on as many threads as the node's group road
//         verifies on, each claiming the next few, with nothing stored;
//         sync and copy are printed as a share of its rate.
// With -held N (100,000 by default; 0 leaves it out) each round also
// syncs a fresh member from A2, a node that holds the same chat on top of a
// long history: N envelopes over 100 other chats, written by the held
// history fixture under A2's own seal key and identity before it first
// opens, then the chat taken on its receive path as A took it. Its rate is
// printed beside the sync from A, whose store holds the chat alone.
// Then a catch-up: a fresh node D holds all but the newest kMissing
// envelopes and connects while A is online; the relay bytes it costs are
// set against the missing envelopes' own size (run with -envelopes 10000
// for a chat of ten thousand).
// The relay queues far more than a round's traffic, and a round in which it
// reports any eviction fails the run: the figures must not include a
// recovery. Frames and bytes come from the relay's counters, reset before
// each phase; "in" is from the nodes to the relay, "out" the other way.
//
//   vox_history_sync_bench [-envelopes N] [-held N] [-rounds R] [-limit SECONDS] [-v]
#include <algorithm>
#include <atomic>
#include <thread>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/log.h"
#include "bench/rounds.h"
#include "engine/pipeline/verifiers.h"
#include "held_history.h"
#include "protocol/parse.h"
#include "protocol/build.h"
#include "protocol/envelope.h"
#include "sync/limits.h"
#include "testing/relay/relay.h"
#include "tests/e2e/member_device.h"

namespace vox::engine::testing {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kDays = 30;
constexpr int64_t kDayMicros = int64_t{86400} * 1000 * 1000;
// Heavy days get this many times the share of an ordinary day.
constexpr int kHeavyWeight = 8;
constexpr int kHeavyDays[] = {4, 16, 25};

// Envelopes the catch-up node lacks.
constexpr int kMissing = 30;

struct options {
  int envelopes = 100000;
  int held = 100000;  // A2's long history beside the chat; 0: no A2
  int rounds = 3;
  int limitSeconds = 300;  // per phase
  bool verbose = false;    // the nodes' log lines
};

bool parse(int argc, char** argv, options& o) {
  // "-held 0" leaves A2 out; the flag reader takes positive counts only.
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (i + 1 < argc && std::strcmp(argv[i], "-held") == 0 && std::strcmp(argv[i + 1], "0") == 0) {
      o.held = 0;
      ++i;
      continue;
    }
    args.push_back(argv[i]);
  }
  return bench::parseFlags(
      static_cast<int>(args.size()), args.data(),
      {{"-envelopes", &o.envelopes},
       {"-held", &o.held},
       {"-rounds", &o.rounds},
       {"-limit", &o.limitSeconds}},
      &o.verbose, "[-envelopes N] [-held N] [-rounds R] [-limit SECONDS] [-v]");
}

// The start of the messages' days: 30 days before an hour ago. The chat's
// genesis and joins are dated a day before it, as in a chat whose members
// wrote while seated; a history older than its joins makes no timeline
// items, and its chat-list recount becomes a walk over hidden rows.
int64_t historyStart() {
  const int64_t now = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  return now - int64_t{3600} * 1000 * 1000 - kDays * kDayMicros;
}

// The author's messages, sealed with the chat's keys, oldest first; times
// distinct, from first on over kDays days.
std::vector<std::string> messages(const kitMember& author, const std::string& chat, int n,
                                  int64_t first) {
  std::vector<int> weight(kDays, 1);
  for (int d : kHeavyDays) weight[d] = kHeavyWeight;
  std::discrete_distribution<int> day(weight.begin(), weight.end());
  std::uniform_int_distribution<int64_t> within(0, kDayMicros - 1);
  std::mt19937_64 rng(33);
  std::vector<int64_t> times;
  times.reserve(n);
  for (int i = 0; i < n; ++i) times.push_back(first + day(rng) * kDayMicros + within(rng));
  std::sort(times.begin(), times.end());
  for (size_t i = 1; i < times.size(); ++i) times[i] = std::max(times[i], times[i - 1] + 1);

  std::vector<std::string> out;
  out.reserve(n);
  for (int i = 0; i < n; ++i) {
    json::Value f = json::Value::MakeObject();
    f.Set("T", "M");
    f.Set("S", author.did());
    f.Set("n", "C");
    f.Set("m", "сообщение " + std::to_string(i));
    protocol::BuildParams p;
    p.ChatID = chat;
    p.HotPriv = author.hotPriv();
    p.HotPub = author.hotPub();
    p.MetaKey = std::string(32, 'm');
    p.ContentKey = std::string(32, 'c');
    p.Fields = std::move(f);
    p.TS = times[i];
    auto env = protocol::BuildEnvelope(std::move(p));
    if (!env.ok()) {
      std::fprintf(stderr, "build: %s\n", env.error().text().c_str());
      std::exit(1);
    }
    out.push_back(protocol::MarshalEnvelope(*env));
  }
  return out;
}

int64_t logged(device& d, const std::string& chat) {
  auto c = d.db().Acquire();
  if (!c.ok()) return -1;
  auto r = (*c)->QueryRow("SELECT COUNT(*) FROM raw_envelopes WHERE chat_id = ?", {chat});
  if (!r.ok() || !r->found()) return -1;
  return r->Int(0);
}

// Waits until the device logs want envelopes of the chat; the seconds it
// took, or a negative figure past the limit.
double waitLogged(device& d, const std::string& chat, int64_t want, Clock::time_point from,
                  int limitSeconds) {
  const auto until = from + std::chrono::seconds(limitSeconds);
  while (logged(d, chat) < want) {
    const auto at = Clock::now();
    if (at >= until) return -1;
    // A count walks the chat's whole log: polled every 20 ms through a
    // long phase it took a tenth of the machine. A hundredth of the time
    // waited so far keeps the figure within 1 %.
    std::this_thread::sleep_for(
        std::max<Clock::duration>(std::chrono::milliseconds(20), (at - from) / 100));
  }
  return std::chrono::duration<double>(Clock::now() - from).count();
}

// A fresh member device with its membership in, not yet on the relay, and
// its chat's timeline filled, as a node has it a few seconds after it
// opened: the fill starts two seconds after the opening and rebuilds the
// timeline from the whole log. Started later, in the middle of a phase,
// it would add a rebuild and a journal-read chat list to whichever phase
// it fell in (the long sync, never the short copy).
bool fresh(device& d, const std::string& chat, const std::vector<const kitMember*>& members,
           const std::vector<built>& membership) {
  if (!d.start(chat, members, false)) return false;
  for (const auto& m : membership) d.node->Receive(m.json);
  if (!waitFor([&] { return d.delivered(membership); }, std::chrono::seconds(30))) return false;
  d.seat(chat);
  return waitFor([&] { return d.node->timelineReady(chat); }, std::chrono::seconds(30));
}

struct phase {
  double seconds = 0;
  standin::Stats stats;
};

// The texts as log rows of the chat, packed into batches as an answer packs
// its events into frames: each item's JSON (the envelope text escaped, with
// its id, time and type) within the frame budget.
std::vector<std::vector<storage::RawEnvelope>> batches(const std::vector<std::string>& texts,
                                                       const std::string& chat) {
  std::vector<std::vector<storage::RawEnvelope>> out(1);
  int64_t used = 512;
  for (const auto& t : texts) {
    auto env = protocol::UnmarshalEnvelope(t);
    if (!env.ok()) continue;
    std::string escaped;
    json::WriteString(t, &escaped);
    const int64_t size = static_cast<int64_t>(escaped.size()) + 96;
    if (used + size > sync::kDefaultFrameBytes && !out.back().empty()) {
      out.emplace_back();
      used = 512;
    }
    out.back().push_back(storage::RawEnvelope{env->ID, chat, env->TS, t, "recv", "M", "", 0});
    used += size;
  }
  return out;
}

// Takes the batches into the device's engine as history answers are taken.
bool ingest(device& d, const std::string& chat,
            const std::vector<std::vector<storage::RawEnvelope>>& groups) {
  for (const auto& g : groups) {
    if (Error err = d.node->engine().HandleGroup(chat, g, nullptr)) {
      std::fprintf(stderr, "ingest: %s\n", err.text().c_str());
      return false;
    }
  }
  return true;
}

// Seconds to read and verify the texts on the group road's verifier
// threads (the caller and the pool's helpers), none storing anything; the
// first failure ends it with a negative figure.
double bareSeconds(const std::vector<std::string>& texts, const kitMember& author) {
  const size_t threads = verifyPool::kThreads + 1;
  constexpr size_t kClaim = 8;
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  const std::string metaKey(32, 'm'), contentKey(32, 'c');
  const auto t0 = Clock::now();
  std::vector<std::thread> ts;
  for (size_t k = 0; k < threads; ++k) {
    ts.emplace_back([&] {
      for (;;) {
        const size_t from = next.fetch_add(kClaim);
        if (from >= texts.size() || failed) return;
        for (size_t i = from; i < std::min(texts.size(), from + kClaim); ++i) {
          auto env = protocol::UnmarshalEnvelope(texts[i]);
          if (!env.ok()) {
            failed = true;
            return;
          }
          protocol::ParseParams pp;
          pp.Envelope = &*env;
          pp.MetaKey = metaKey;
          pp.ContentKey = contentKey;
          pp.SenderKey = [&](const std::string& d) -> std::optional<std::string> {
            if (d == author.did()) return author.hotPub();
            return std::nullopt;
          };
          auto res = protocol::ParseEnvelope(pp);
          if (!res.ok() || !res->Verified) {
            failed = true;
            return;
          }
        }
      }
    });
  }
  for (auto& t : ts) t.join();
  if (failed) return -1;
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

void print(const char* name, int round, const phase& p, int n) {
  const auto& t = p.stats.total;
  std::printf(
      "round %d %-5s %8.2f s %9.0f env/s  frames in %lld out %lld  bytes in %lld out %lld "
      "(data in %lld out %lld)  evicted %lld\n",
      round, name, p.seconds, n / p.seconds,
      static_cast<long long>(t.fromNode.data.frames + t.fromNode.control.frames),
      static_cast<long long>(t.toNode.data.frames + t.toNode.control.frames),
      static_cast<long long>(t.fromNode.data.bytes + t.fromNode.control.bytes),
      static_cast<long long>(t.toNode.data.bytes + t.toNode.control.bytes),
      static_cast<long long>(t.fromNode.data.bytes), static_cast<long long>(t.toNode.data.bytes),
      static_cast<long long>(t.evictedReports));
  std::fflush(stdout);
}

// The machine's load, printed with the figures: other work on the machine
// slows both phases, not always alike.
void printLoad(const char* when) {
  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) == 3) {
    std::printf("load average %s: %.2f %.2f %.2f\n", when, load[0], load[1], load[2]);
  }
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// What a device that holds the held history knows of its chats: their
// keys and members, as its key source would from its store.
void knowHeldChats(FakeKeySource& k, const bench::heldHistory& h) {
  for (const auto& chat : h.chats) {
    k.form[chat] = "group";
    k.encryption[chat] = "basic";
    k.meta[chat] = {{1, "m1", h.keys.metaKey}};
    k.content[chat] = {{1, "c1", h.keys.contentKey}};
    for (const auto& s : h.keys.senders) {
      k.hotPubs[{chat, s.did}] = s.pub;
      k.seats[{chat, s.did}] = SeatInfo{true, {"member"}};
    }
  }
}

int run(const options& o) {
  log::SetLevel(o.verbose ? log::Level::kDebug : log::Level::kError);
  // A2's long history first: it is written in a child process, which
  // must fork while this process runs no other thread.
  device a2("A2");
  bench::heldHistory held;
  if (o.held > 0) {
    a2.nodeStack = true;
    a2.stackDir = std::make_unique<vox::testing::TempDir>("vox-device");
    auto keys = bench::NewHeldKeys();
    if (!keys.ok()) {
      std::fprintf(stderr, "held keys: %s\n", keys.error().text().c_str());
      return 1;
    }
    bench::heldHistoryOptions ho;
    ho.envelopes = o.held;
    ho.settleAs = &a2.self.id;
    auto h = bench::WriteHeldHistoryApart(a2.stackDir->path(),
                                          seal::Key(std::string(seal::kKeySize, 'd')), ho, *keys);
    if (!h.ok()) {
      std::fprintf(stderr, "held history: %s\n", h.error().text().c_str());
      return 1;
    }
    held = std::move(h).value();
    std::printf("A2's held history: %lld envelopes over %zu chats, %lld term rows, written in "
                "%.1f s (set up %.1f, rows %.1f, indexes %.1f, opened once by A2 %.1f)\n",
                static_cast<long long>(held.envelopes), held.chats.size(),
                static_cast<long long>(held.termRows), held.seconds, held.setUp, held.writing,
                held.indexing, held.settling);
    a2.moreKeys = [&held](FakeKeySource& k) { knowHeldChats(k, held); };
  }
  standin::Options ro;
  ro.pools = {{"default", "k"}};
  ro.keepLog = false;
  // Far above a round's traffic: every envelope crosses the relay a few
  // times at most.
  ro.queueBytes = std::max<int64_t>(int64_t{o.envelopes} * 8 * 1024, 64 * standin::kMiB);
  ro.maxFrame = 64 * standin::kMiB;
  auto relay = standin::Server::Start(ro);
  if (!relay.ok()) {
    std::fprintf(stderr, "relay: %s\n", relay.error().text().c_str());
    return 1;
  }
  const std::string url = (*relay)->URL();

  device a("A");
  const kitMember author = newMember("C");
  std::vector<std::unique_ptr<device>> syncers, copiers, heldSyncers;
  for (int r = 0; r < o.rounds; ++r) {
    syncers.push_back(std::make_unique<device>("B"));
    copiers.push_back(std::make_unique<device>("B'"));
    if (o.held > 0) heldSyncers.push_back(std::make_unique<device>("B2"));
  }
  device catcher("D");
  for (device* d : {&a, &catcher}) d->nodeStack = true;
  for (int r = 0; r < o.rounds; ++r) {
    syncers[r]->nodeStack = true;
    copiers[r]->nodeStack = true;
    if (o.held > 0) heldSyncers[r]->nodeStack = true;
  }
  std::vector<const kitMember*> others{&author};
  if (o.held > 0) others.push_back(&a2.self);
  for (int r = 0; r < o.rounds; ++r) {
    others.push_back(&syncers[r]->self);
    others.push_back(&copiers[r]->self);
    if (o.held > 0) others.push_back(&heldSyncers[r]->self);
  }
  others.push_back(&catcher.self);
  const int64_t first = historyStart();
  const std::vector<built> membership = basicGroup(a.self, others, first - kDayMicros);
  const std::string chat = membership[0].env.C;
  std::vector<const kitMember*> members{&a.self};
  members.insert(members.end(), others.begin(), others.end());
  const int64_t want = o.envelopes + static_cast<int64_t>(membership.size());

  printLoad("at the start");
  auto t0 = Clock::now();
  const std::vector<std::string> texts = messages(author, chat, o.envelopes, first);
  std::printf("built %d envelopes in %.1f s\n", o.envelopes,
              std::chrono::duration<double>(Clock::now() - t0).count());
  if (!fresh(a, chat, members, membership)) return 1;
  t0 = Clock::now();
  for (const auto& t : texts) a.node->Receive(t);
  double fed = waitLogged(a, chat, want, t0, o.limitSeconds);
  if (fed < 0) {
    std::fprintf(stderr, "A logged %lld of %lld\n", static_cast<long long>(logged(a, chat)),
                 static_cast<long long>(want));
    return 1;
  }
  std::printf("A took %d envelopes on its receive path in %.1f s\n", o.envelopes, fed);
  a.close();
  if (o.held > 0) {
    if (!fresh(a2, chat, members, membership)) return 1;
    t0 = Clock::now();
    for (const auto& t : texts) a2.node->Receive(t);
    fed = waitLogged(a2, chat, want, t0, o.limitSeconds);
    if (fed < 0) {
      std::fprintf(stderr, "A2 logged %lld of %lld\n", static_cast<long long>(logged(a2, chat)),
                   static_cast<long long>(want));
      return 1;
    }
    std::printf("A2 took them on its receive path in %.1f s, beside its held history\n", fed);
    a2.close();
  }

  const auto groups = batches(texts, chat);
  std::vector<double> syncTimes, copyTimes, ratios, bareTimes, syncShares, copyShares;
  std::vector<double> heldTimes, heldShares, heldOfEmpty;
  for (int r = 0; r < o.rounds; ++r) {
    // Sync: a fresh member takes the chat from A, whose store holds it
    // alone, and another from A2, which holds the long history beside it;
    // which goes first alternates from round to round.
    auto syncFrom = [&](device& server, device& taker, const char* name,
                        phase& out) -> bool {
      if (!server.open(url, chat, members)) return false;
      if (!waitFor([&] { return server.subscribed(chat); },
                   std::chrono::seconds(o.limitSeconds))) {
        std::fprintf(stderr, "round %d: %s's server did not come back on the relay\n", r, name);
        return false;
      }
      if (!fresh(taker, chat, members, membership)) {
        std::fprintf(stderr, "round %d: %s's taker did not start\n", r, name);
        return false;
      }
      (*relay)->ResetCounters();
      const auto from = Clock::now();
      taker.connect(url);
      out.seconds = waitLogged(taker, chat, want, from, o.limitSeconds);
      out.stats = (*relay)->Counters();
      if (out.seconds < 0) {
        std::fprintf(stderr, "round %d: %s: logged %lld of %lld\n", r, name,
                     static_cast<long long>(logged(taker, chat)), static_cast<long long>(want));
        return false;
      }
      print(name, r, out, o.envelopes);
      taker.close();
      server.close();
      return true;
    };
    phase s, h;
    if (o.held > 0 && r % 2 == 1 && !syncFrom(a2, *heldSyncers[r], "held", h)) return 1;
    if (!syncFrom(a, *syncers[r], "sync", s)) return 1;
    if (o.held > 0 && r % 2 == 0 && !syncFrom(a2, *heldSyncers[r], "held", h)) return 1;

    // Copy: B' fresh, the texts taken straight in the same batches.
    device& c = *copiers[r];
    if (!fresh(c, chat, members, membership)) {
      std::fprintf(stderr, "round %d: B' did not start\n", r);
      return 1;
    }
    phase p;
    const auto start = Clock::now();
    if (!ingest(c, chat, groups)) return 1;
    p.seconds = waitLogged(c, chat, want, start, o.limitSeconds);
    if (p.seconds < 0) {
      std::fprintf(stderr, "round %d: B' logged %lld of %lld\n", r,
                   static_cast<long long>(logged(c, chat)), static_cast<long long>(want));
      return 1;
    }
    print("copy", r, p, o.envelopes);
    c.close();

    if (s.stats.total.evictedReports > 0 || p.stats.total.evictedReports > 0 ||
        h.stats.total.evictedReports > 0) {
      std::fprintf(stderr, "round %d: the relay evicted frames; the figures are void\n", r);
      return 1;
    }
    // Bare: the same texts parsed and verified on the node's threads.
    const double bare = bareSeconds(texts, author);
    if (bare <= 0) {
      std::fprintf(stderr, "round %d: a text did not verify\n", r);
      return 1;
    }
    std::printf("round %d bare  %8.2f s %9.0f env/s (parse+verify on %zu threads)\n", r, bare,
                o.envelopes / bare, verifyPool::kThreads + 1);
    syncTimes.push_back(s.seconds);
    copyTimes.push_back(p.seconds);
    ratios.push_back(s.seconds / p.seconds);
    bareTimes.push_back(bare);
    syncShares.push_back(100 * bare / s.seconds);
    copyShares.push_back(100 * bare / p.seconds);
    if (o.held > 0) {
      heldTimes.push_back(h.seconds);
      heldShares.push_back(100 * bare / h.seconds);
      heldOfEmpty.push_back(100 * s.seconds / h.seconds);
    }
  }

  // Catch-up: D holds all but the newest kMissing and connects with A
  // online.
  {
    const int missing = std::min(kMissing, o.envelopes);
    const std::vector<std::string> held(texts.begin(), texts.end() - missing);
    int64_t missingBytes = 0;
    for (auto it = texts.end() - missing; it != texts.end(); ++it) {
      missingBytes += static_cast<int64_t>(it->size());
    }
    if (!fresh(catcher, chat, members, membership)) {
      std::fprintf(stderr, "catch-up: D did not start\n");
      return 1;
    }
    const auto start = Clock::now();
    if (!ingest(catcher, chat, batches(held, chat))) return 1;
    if (waitLogged(catcher, chat, want - missing, start, o.limitSeconds) < 0) return 1;
    if (!a.open(url, chat, members)) return 1;
    if (!waitFor([&] { return a.subscribed(chat); }, std::chrono::seconds(o.limitSeconds))) {
      std::fprintf(stderr, "catch-up: A did not come back on the relay\n");
      return 1;
    }
    (*relay)->ResetCounters();
    phase k;
    const auto from = Clock::now();
    catcher.connect(url);
    k.seconds = waitLogged(catcher, chat, want, from, o.limitSeconds);
    k.stats = (*relay)->Counters();
    if (k.seconds < 0) {
      std::fprintf(stderr, "catch-up: D logged %lld of %lld\n",
                   static_cast<long long>(logged(catcher, chat)), static_cast<long long>(want));
      return 1;
    }
    print("catch", 0, k, missing);
    const auto& t = k.stats.total;
    const int64_t in = t.fromNode.data.bytes + t.fromNode.control.bytes;
    const int64_t out = t.toNode.data.bytes + t.toNode.control.bytes;
    auto times = [&](int64_t bytes) {
      return missingBytes > 0 ? static_cast<double>(bytes) / static_cast<double>(missingBytes)
                              : 0.0;
    };
    std::printf(
        "catch-up of %d missing in a chat of %d: relay bytes in %lld (%.1f times), out %lld "
        "(%.1f times) the missing envelopes' %lld bytes (aim: each way within 3 times plus a few "
        "KB)\n",
        missing, o.envelopes, static_cast<long long>(in), times(in), static_cast<long long>(out),
        times(out), static_cast<long long>(missingBytes));
    catcher.close();
    a.close();
  }

  const auto [rmin, rmax] = std::minmax_element(ratios.begin(), ratios.end());
  std::printf(
      "%d envelopes, %d rounds: sync median %.2f s (%.0f env/s), copy median %.2f s (%.0f env/s); "
      "ratio sync/copy median %.2f, min %.2f, max %.2f (aim: within 1.5)\n",
      o.envelopes, o.rounds, median(syncTimes), o.envelopes / median(syncTimes), median(copyTimes),
      o.envelopes / median(copyTimes), median(ratios), *rmin, *rmax);
  {
    const auto ss = bench::summarise(syncShares), cs = bench::summarise(copyShares);
    std::printf(
        "bare parse+verify on the node's %zu verifier threads: median %.2f s (%.0f env/s); sync "
        "at %.1f %% of it (%.1f..%.1f), copy at %.1f %% (%.1f..%.1f)\n",
        verifyPool::kThreads + 1, median(bareTimes), o.envelopes / median(bareTimes), ss.median,
        ss.low, ss.high, cs.median, cs.low, cs.high);
  }
  if (o.held > 0) {
    const auto hs = bench::summarise(heldShares), he = bench::summarise(heldOfEmpty);
    std::printf(
        "sync from a node holding %lld more envelopes over %zu chats: median %.2f s (%.0f env/s); "
        "its rate at %.1f %% (%.1f..%.1f) of the sync from the store holding the chat alone "
        "(%.0f env/s), at %.1f %% (%.1f..%.1f) of bare parse+verify\n",
        static_cast<long long>(held.envelopes), held.chats.size(), median(heldTimes),
        o.envelopes / median(heldTimes), he.median, he.low, he.high,
        o.envelopes / median(syncTimes), hs.median, hs.low, hs.high);
  }
  printLoad("at the end");
  (*relay)->Stop();
  return 0;
}

}  // namespace
}  // namespace vox::engine::testing

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  vox::engine::testing::options o;
  if (!vox::engine::testing::parse(argc, argv, o)) return 2;
  return vox::engine::testing::run(o);
}
