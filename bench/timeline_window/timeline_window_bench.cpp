// Timeline windows of one large ready chat, on the node's own store (the
// stack store::OpenNodeStack opens under a seal key: the SQL store, the
// composite of chunk files, the sealed layer on top) and on a bare SQL
// store, each beside a bare baseline in the same run: one indexed
// SELECT of the rows the window shows (by their ids, payloads included and
// touched but not parsed; under the sealed store the store opens them, as
// it must), the least work that gives the same rows. Cases: a cold store
// open plus the first newest window, a warm newest window, a window around
// a middle message, a window by time, an older page. Rounds interleave
// windows and baselines; the median and spread of each latency and of each
// case's ratio to its baseline are printed. Aim: every warm window within
// 5× its baseline; the cold case has no aim.
//
//   vox_timeline_window_bench [rows=1000000] [rounds=7] [reps=20] [seed=1] [sql|sealed|both]
//
// The fixtures (one database per store kind, built once per seed and row
// count; the node's in a data folder of its own) are cached under
// $TMPDIR/vox-timeline-window-bench.
//
// At the sizes people have, the node itself (engine::Node on its own
// stack) on a short held history beside a long one (bench/held_history:
// 100 chats, the first holding every second envelope; the windows are the
// first chat's), each round in a process of its own on a fresh copy:
//
//   vox_timeline_window_bench held [-short N=1000] [-held N=100000] [-rounds N=5] [-keep DIR]
//
// -held 1000000 for a million; -keep DIR keeps both histories there for
// the next run (a million takes minutes to write and about 11 GB).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/timeline/timeline.h"
#include "../rounds.h"
#include "held_sides.h"
#include "seal/sealed_store.h"
#include "sqlitestore/store.h"
#include "store/stack/node_stack.h"
#include "synthetic_chat.h"

namespace {

using namespace vox;
using namespace vox::engine;
namespace fs = std::filesystem;

constexpr int kLimit = 50;

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int64_t touch(const std::vector<storage::TimelineEvent>& rows) {
  int64_t sum = 0;
  for (const auto& r : rows) {
    for (unsigned char ch : r.Payload) sum += ch;
    sum += static_cast<int64_t>(r.EventID.size());
  }
  return sum;
}

// A layer that notes every store call a window makes, so that the baseline
// can issue the same calls again.
class recorder final : public storage::ForwardingStore {
 public:
  using call = std::function<int64_t(storage::Store&)>;
  using ForwardingStore::ForwardingStore;
  std::vector<std::pair<std::string, call>> calls;
  bool on = false;

  void note(call c, const char* name = __builtin_FUNCTION()) {
    if (on) calls.emplace_back(name, std::move(c));
  }

  Result<std::optional<std::string>> GetConfig(const std::string& key) override {
    note([key](storage::Store& s) {
      auto v = s.GetConfig(key);
      return v.ok() && v->has_value() ? static_cast<int64_t>((*v)->size()) : 0;
    });
    return inner_->GetConfig(key);
  }
  Result<std::vector<storage::Introduction>> ListIntroductions(const std::string& chat) override {
    note([chat](storage::Store& s) {
      auto v = s.ListIntroductions(chat);
      return v.ok() ? static_cast<int64_t>(v->size()) : 0;
    });
    return inner_->ListIntroductions(chat);
  }
  Result<std::vector<storage::MembershipEvent>> ListMembershipEvents(
      const std::string& chat) override {
    note([chat](storage::Store& s) {
      auto v = s.ListMembershipEvents(chat);
      return v.ok() ? static_cast<int64_t>(v->size()) : 0;
    });
    return inner_->ListMembershipEvents(chat);
  }
  Result<std::vector<storage::TimelineEvent>> TimelineTail(const std::string& chat, int n) override {
    note([chat, n](storage::Store& s) {
      auto v = s.TimelineTail(chat, n);
      return v.ok() ? touch(*v) : 0;
    });
    return inner_->TimelineTail(chat, n);
  }
  Result<std::vector<storage::TimelineEvent>> TimelineAround(const std::string& chat, int64_t pos,
                                                             const std::string& id, int before,
                                                             int after) override {
    note([=](storage::Store& s) {
      auto v = s.TimelineAround(chat, pos, id, before, after);
      return v.ok() ? touch(*v) : 0;
    });
    return inner_->TimelineAround(chat, pos, id, before, after);
  }
  Result<std::vector<storage::TimelineEvent>> TimelineByTargets(
      const std::string& chat, const storage::StringList& targets,
      const storage::StringList& types) override {
    note([=](storage::Store& s) {
      auto v = s.TimelineByTargets(chat, targets, types);
      return v.ok() ? touch(*v) : 0;
    });
    return inner_->TimelineByTargets(chat, targets, types);
  }
  Result<std::vector<storage::TimelineEvent>> TimelineByRefs(
      const std::string& chat, const storage::StringList& refs) override {
    note([=](storage::Store& s) {
      auto v = s.TimelineByRefs(chat, refs);
      return v.ok() ? touch(*v) : 0;
    });
    return inner_->TimelineByRefs(chat, refs);
  }
  Result<storage::WindowEdges> TimelineEdges(const std::string& chat, int64_t fp, int64_t lp,
                                             const std::string& fi,
                                             const std::string& li) override {
    note([=](storage::Store& s) {
      auto v = s.TimelineEdges(chat, fp, lp, fi, li);
      return v.ok() ? static_cast<int64_t>(v->Older) : 0;
    });
    return inner_->TimelineEdges(chat, fp, lp, fi, li);
  }
  Result<std::optional<int64_t>> TimelinePosOf(const std::string& chat,
                                               const std::string& id) override {
    note([=](storage::Store& s) {
      auto v = s.TimelinePosOf(chat, id);
      return v.ok() && v->has_value() ? **v : 0;
    });
    return inner_->TimelinePosOf(chat, id);
  }
  Result<std::optional<storage::TimelinePoint>> TimelinePosAtTS(const std::string& chat,
                                                                int64_t ts) override {
    note([=](storage::Store& s) {
      auto v = s.TimelinePosAtTS(chat, ts);
      return v.ok() && v->has_value() ? (*v)->Pos : 0;
    });
    return inner_->TimelinePosAtTS(chat, ts);
  }
  Result<storage::TimelineMark> TimelineMarkOf(const std::string& chat) override {
    note([=](storage::Store& s) {
      auto v = s.TimelineMarkOf(chat);
      return v.ok() ? v->Rows : 0;
    });
    return inner_->TimelineMarkOf(chat);
  }
  Result<int64_t> CountRawEnvelopes(const std::string& chat) override {
    note([=](storage::Store& s) {
      auto v = s.CountRawEnvelopes(chat);
      return v.ok() ? *v : 0;
    });
    return inner_->CountRawEnvelopes(chat);
  }
  Result<std::vector<storage::ChatKey>> ListChatKeys(const std::string& chat,
                                                     const storage::ChatKeyType& type) override {
    note([=](storage::Store& s) {
      auto v = s.ListChatKeys(chat, type);
      return v.ok() ? static_cast<int64_t>(v->size()) : 0;
    });
    return inner_->ListChatKeys(chat, type);
  }
};

// An open store: the bare SQL store, or the node's own stack when sealed,
// with the recorder on top.
struct stack {
  std::shared_ptr<sqlitestore::DB> db;
  std::unique_ptr<sqlitestore::Store> sql;
  std::unique_ptr<store::NodeStack> node;  // the node's own, when sealed
  std::unique_ptr<recorder> rec;
  double openSeconds = 0;

  storage::Store& below() { return node ? *node->top() : *sql; }
  ~stack() {
    rec.reset();
    node.reset();
    sql.reset();
    if (db) db->Close();
  }
};

seal::Key benchKey(uint64_t seed) {
  std::string bytes(seal::kKeySize, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((seed * 131 + i * 17) & 0xff);
  return seal::Key(bytes);
}

Result<std::unique_ptr<stack>> openStack(const std::string& file, bool sealed, uint64_t seed) {
  auto s = std::make_unique<stack>();
  const double t0 = now();
  if (sealed) {
    // file names the node's data folder.
    VOX_ASSIGN_OR_RETURN(s->node, store::OpenNodeStack(file, benchKey(seed)));
  } else {
    VOX_ASSIGN_OR_RETURN(s->db, sqlitestore::Open(file));
    VOX_ASSIGN_OR_RETURN(s->sql, sqlitestore::Store::New(s->db));
  }
  s->openSeconds = now() - t0;
  s->rec = std::make_unique<recorder>(&s->below());
  return s;
}

// The cached fixture of the kind, built when missing.
Result<std::string> fixture(const bench::syntheticChatOptions& o, bool sealed) {
  const char* tmp = std::getenv("TMPDIR");
  fs::path dir = fs::path(tmp != nullptr && *tmp != '\0' ? tmp : fs::temp_directory_path().string()) /
                 "vox-timeline-window-bench";
  std::error_code ec;
  fs::create_directories(dir, ec);
  const std::string name = std::string(sealed ? "node" : "sql") + "-seed" +
                           std::to_string(o.seed) + "-rows" + std::to_string(o.rows) +
                           (sealed ? "" : ".db");
  const fs::path file = dir / name;
  if (fs::exists(file)) return file.string();
  const fs::path part = dir / (name + ".part");
  fs::remove_all(part, ec);
  if (sealed) fs::create_directories(part, ec);
  std::fprintf(stderr, "building the %s fixture of %lld rows in %s...\n", sealed ? "node" : "sql",
               static_cast<long long>(o.rows), dir.c_str());
  const double t0 = now();
  {
    VOX_ASSIGN_OR_RETURN(auto s, openStack(part.string(), sealed, o.seed));
    VOX_ASSIGN_OR_RETURN(auto chat, bench::buildSyntheticChat(s->below(), o, true));
    (void)chat;
  }
  const std::string db = sealed ? (part / "node.db").string() : part.string();
  for (const char* side : {"-wal", "-shm"}) fs::remove(db + side, ec);
  fs::rename(part, file, ec);
  if (ec) return Errorf("fixture: %s", ec.message());
  std::fprintf(stderr, "  built in %.1f s\n", now() - t0);
  return file.string();
}

struct stats {
  double median, min, max;
};

stats statsOf(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return {n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2, v.front(), v.back()};
}

// The least work that gives a window's rows: one indexed read of them by
// id, payloads touched.
recorder::call bareRead(const std::string& chat, const TimelinePage& page) {
  storage::StringList ids;
  for (const auto& it : page.Items) ids.push_back(it.ID);
  return [chat, ids](storage::Store& s) {
    auto v = s.TimelineByIDs(chat, ids);
    return v.ok() ? touch(*v) : 0;
  };
}

struct windowCase {
  std::string name;
  std::function<Result<TimelinePage>(timelineBook&)> read;
  std::vector<std::pair<std::string, recorder::call>> baseline;
  std::vector<double> window, bare, ratio;
};

int run(const std::string& file, bool sealed, const bench::syntheticChat& chat, int rounds,
        int reps, uint64_t seed) {
  std::printf("%s, %lld rows, limit %d, %d rounds of %d reads:\n",
              sealed ? "on the node's own store (sealed)" : "on a bare SQL store, not the node's",
              static_cast<long long>(chat.rows), kLimit, rounds, reps);
  auto opened = openStack(file, sealed, seed);
  if (!opened.ok()) {
    std::fprintf(stderr, "open: %s\n", opened.error().text().c_str());
    return 1;
  }
  std::unique_ptr<stack> s = std::move(opened).value();
  readyMarks marks(s->rec.get());
  TimelinePort port;
  auto book = std::make_unique<timelineBook>(
      timelineDeps{"did:vox:avatar-benchreader", s->rec.get(), nullptr, &marks, &port, nullptr});

  // The older page starts below the newest window.
  auto newest = book->TimelineWindow(chat.chat, kLimit, "", 0, "");
  if (!newest.ok() || newest->Items.empty()) {
    std::fprintf(stderr, "newest window: %s\n",
                 newest.ok() ? "empty" : newest.error().text().c_str());
    return 1;
  }
  const std::string before = newest->Items.front().ID;
  std::vector<windowCase> cases;
  cases.push_back({"newest (warm)", [&](timelineBook& b) {
                     return b.TimelineWindow(chat.chat, kLimit, "", 0, "");
                   }, {}, {}, {}, {}});
  cases.push_back({"around a middle message", [&](timelineBook& b) {
                     return b.TimelineWindow(chat.chat, kLimit, chat.middleID, 0, "");
                   }, {}, {}, {}, {}});
  cases.push_back({"by time", [&](timelineBook& b) {
                     return b.TimelineWindow(chat.chat, kLimit, "", chat.middleTS + 333, "");
                   }, {}, {}, {}, {}});
  cases.push_back({"older page", [&](timelineBook& b) {
                     return b.timelineWindowProjected(chat.chat, kLimit, "", 0, before);
                   }, {}, {}, {}, {}});
  for (auto& c : cases) {
    s->rec->calls.clear();
    s->rec->on = true;
    auto page = c.read(*book);
    s->rec->on = false;
    if (!page.ok() || page->Items.empty()) {
      std::fprintf(stderr, "%s: %s\n", c.name.c_str(),
                   page.ok() ? "empty" : page.error().text().c_str());
      return 1;
    }
    c.baseline = {{"bare SELECT of its rows", bareRead(chat.chat, *page)}};
    std::printf("  %-26s %zu items, %zu store calls\n", c.name.c_str(), page->Items.size(),
                s->rec->calls.size());
  }
  // The cold case's baseline: the first newest window's own rows.
  std::vector<std::pair<std::string, recorder::call>> coldCalls = cases[0].baseline;

  std::vector<double> cold, coldBare, coldRatio, coldOpenShare;
  int64_t sink = 0;
  for (int r = 0; r < rounds; ++r) {
    // Cold: a new connection (and seal layer), then the first window.
    {
      double t0 = now();
      auto fresh = openStack(file, sealed, seed);
      if (!fresh.ok()) return 1;
      readyMarks m((*fresh)->rec.get());
      timelineBook b(timelineDeps{"did:vox:avatar-benchreader", (*fresh)->rec.get(), nullptr, &m,
                                  &port, nullptr});
      auto page = b.TimelineWindow(chat.chat, kLimit, "", 0, "");
      const double t = now() - t0;
      if (!page.ok()) return 1;
      cold.push_back(t * 1e3);
      coldOpenShare.push_back(100 * (*fresh)->openSeconds / t);
      t0 = now();
      auto bare = openStack(file, sealed, seed);
      if (!bare.ok()) return 1;
      for (auto& call : coldCalls) sink += call.second((*bare)->below());
      const double tb = now() - t0;
      coldBare.push_back(tb * 1e3);
      coldRatio.push_back(t / tb);
    }
    for (auto& c : cases) {
      double t0 = now();
      for (int k = 0; k < reps; ++k) {
        auto page = c.read(*book);
        if (!page.ok()) return 1;
        sink += static_cast<int64_t>(page->Items.size());
      }
      const double tw = (now() - t0) / reps;
      t0 = now();
      for (int k = 0; k < reps; ++k) {
        for (auto& call : c.baseline) sink += call.second(s->below());
      }
      const double tb = (now() - t0) / reps;
      c.window.push_back(tw * 1e3);
      c.bare.push_back(tb * 1e3);
      c.ratio.push_back(tw / tb);
    }
  }
  auto line = [](const std::string& name, const stats& w, const stats& b, const stats& q) {
    std::printf("  %-26s window %8.3f ms (%.3f–%.3f)  baseline %8.3f ms (%.3f–%.3f)  ratio %5.2f× "
                "(%.2f–%.2f)\n",
                name.c_str(), w.median, w.min, w.max, b.median, b.min, b.max, q.median, q.min,
                q.max);
  };
  line("cold open + newest", statsOf(cold), statsOf(coldBare), statsOf(coldRatio));
  const stats share = statsOf(coldOpenShare);
  std::printf("  %-26s store open %.1f %% of the cold read (%.1f–%.1f)\n", "", share.median,
              share.min, share.max);
  bool within = true;
  for (auto& c : cases) {
    const stats q = statsOf(c.ratio);
    line(c.name, statsOf(c.window), statsOf(c.bare), q);
    within = within && q.median <= 5;
  }
  // Where the newest window's time goes, by store call.
  std::printf("  store calls of the newest window:\n");
  {
    s->rec->calls.clear();
    s->rec->on = true;
    (void)cases[0].read(*book);
    s->rec->on = false;
    const auto calls = s->rec->calls;
    for (const auto& [name, call] : calls) {
      const double t0 = now();
      for (int k = 0; k < reps; ++k) sink += call(s->below());
      std::printf("    %-22s %8.3f ms\n", name.c_str(), (now() - t0) / reps * 1e3);
    }
  }
  std::printf("  %s (sink %lld)\n", within ? "every warm window within 5× its baseline"
                                          : "SOME WARM WINDOW ABOVE 5× ITS BASELINE",
              static_cast<long long>(sink % 10));
  return 0;
}

}  // namespace

namespace {

// The held mode's figures, in this order.
const std::vector<std::string> kHeldFigures = {
    "open of the store and node start, ms",
    "newest window, first after the start, ms",
    "  of which read from the disk, KB",
    "newest window, warm, ms",
    "older page (before the newest), first, ms",
    "older page, warm, ms",
    "window by time (the middle), first, ms",
    "window around a message (the middle), first, ms",
    "window around a message, warm, ms",
};

Result<std::vector<double>> heldRound(const bench::heldHistory& h, const identity::Identity& id,
                                      const std::string& dir) {
  using Clock = std::chrono::steady_clock;
  bench::heldNode o;
  VOX_RETURN_IF_ERROR(o.open(h, id, dir));
  std::vector<double> f{o.openMS + o.startMS};
  // The start's own tasks are given a moment to settle, as a person's
  // first look at a chat comes after the node is up.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const std::string& chat = h.chats[0];
  // Times a window; the median of reps reads after the first when warm.
  std::string firstID, middleID;
  auto timed = [&](const std::string& around, int64_t aroundTS, const std::string& before,
                   int reps, std::string* keep) -> Result<std::pair<double, double>> {
    std::vector<double> took;
    for (int i = 0; i < 1 + reps; ++i) {
      const auto t0 = Clock::now();
      VOX_ASSIGN_OR_RETURN(auto page, o.node->TimelineWindow(chat, kLimit, around, aroundTS, before));
      took.push_back(bench::MsSince(t0));
      if (page.Items.size() != static_cast<size_t>(kLimit)) {
        return Error::New("a window of " + std::to_string(page.Items.size()) + " items");
      }
      if (keep != nullptr) *keep = page.Items[page.Items.size() / 2].ID;
      if (i == 0 && around.empty() && aroundTS == 0 && before.empty()) firstID = page.Items.front().ID;
    }
    const double first = took.front();
    took.erase(took.begin());
    return std::pair(first, took.empty() ? 0.0 : bench::summarise(took).median);
  };
  const double disk0 = bench::DiskReadKB();
  VOX_ASSIGN_OR_RETURN(auto newest, timed("", 0, "", 0, nullptr));
  const double disk = bench::DiskReadKB() - disk0;
  VOX_ASSIGN_OR_RETURN(auto warm, timed("", 0, "", 9, nullptr));
  newest.second = warm.second;
  f.push_back(newest.first);
  f.push_back(disk);
  f.push_back(newest.second);
  VOX_ASSIGN_OR_RETURN(auto older, timed("", 0, firstID, 10, nullptr));
  f.push_back(older.first);
  f.push_back(older.second);
  VOX_ASSIGN_OR_RETURN(auto byTime, timed("", (h.firstTS + h.lastTS) / 2, "", 0, &middleID));
  f.push_back(byTime.first);
  // A message of the middle, away from the window just read by time.
  VOX_ASSIGN_OR_RETURN(auto early, timed("", h.firstTS + (h.lastTS - h.firstTS) / 3, "", 0,
                                         &middleID));
  (void)early;
  o.close();
  // The window around it on a node just started, so that its first read is
  // the first of its part of the store.
  VOX_RETURN_IF_ERROR(o.open(h, id, dir));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  VOX_ASSIGN_OR_RETURN(auto around, timed(middleID, 0, "", 10, nullptr));
  f.push_back(around.first);
  f.push_back(around.second);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "held") {
    return bench::RunHeldSides(argc, argv, 2, {},
                               "timeline windows of 50 in the large chat, the node on its own "
                               "stack, short history beside a held one",
                               kHeldFigures, heldRound);
  }
  bench::syntheticChatOptions o;
  o.rows = argc > 1 ? std::atoll(argv[1]) : 1'000'000;
  const int rounds = std::max(argc > 2 ? std::atoi(argv[2]) : 7, 1);
  const int reps = std::max(argc > 3 ? std::atoi(argv[3]) : 20, 1);
  o.seed = argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 1;
  const std::string which = argc > 5 ? argv[5] : "both";
  const bench::syntheticChat chat = bench::describeSyntheticChat(o);
  int rc = 0;
  for (bool sealed : {false, true}) {
    if ((which == "sql" && sealed) || (which == "sealed" && !sealed)) continue;
    auto file = fixture(o, sealed);
    if (!file.ok()) {
      std::fprintf(stderr, "fixture: %s\n", file.error().text().c_str());
      return 1;
    }
    rc |= run(*file, sealed, chat, rounds, reps, o.seed);
  }
  return rc;
}
