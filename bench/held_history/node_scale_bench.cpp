// The node on a store holding a long history beside the same node on a
// short one: what a person notices as the history grows. Both stores are
// held histories (bench/held_history: the node's own rows, over 100 chats,
// the first chat holding every second envelope), the short one of -short
// envelopes, the long one of -held; the reads and writes go to the first
// chat. Each round copies each store afresh and runs, in a process of its
// own (so that its resident memory is the node's alone), on the node's own
// stack (store::OpenNodeStack under the seal key) with the node itself
// (engine::Node) over it:
//   - open of the store under its key (the unseal), and the node's start;
//   - resident memory once started and idle;
//   - the newest window of 50 (the first after the start, then warm);
//   - message search over every chat, by date, a page of 30: a rare word,
//     a common one;
//   - a live message's commit latency, 200 messages one after another as
//     a relay hands them on, each from the hand-in to its outcome (p50,
//     p99);
//   - a restart (node and store closed, opened, started again), then a
//     30-message catch-up as a history answer brings it (the group road),
//     and the resident memory's peak during it.
// Rounds alternate which store goes first; the median and spread
// (low..high) of each figure, and long / short, are printed, with the
// machine's load average before and after.
//
//   vox_node_scale_bench [-held N=1000000] [-short N=1000] [-rounds N=3] [-keep DIR] [-warm]
//                        [-prelive N=0]
//
// A round's copy is written back to the disk before it runs, and most of a
// million envelopes' store is then no longer in the kernel's page cache: the
// figures are those of a node just started on a cold machine. With -warm,
// each round first reads its whole copy through once, so that the kernel's
// cache holds it, as on a node that has run for a while with memory to spare.
// With -prelive N, N live messages go in untimed before the timed ones, so
// that the store's own page caches are as a running node's are.
//
// The stores go under TMPDIR and are removed afterwards, or are kept in
// DIR for the next run. A held history of a million envelopes takes about
// 11 GB, and as much again for the round's copy.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "held_sides.h"
#include "sqlitestore/checkpoint.h"

namespace vox::bench {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kLive = 200;
constexpr int kCatchUp = 30;
constexpr int kWindow = 50;

// -warm and -prelive N, read by main before the rounds are forked.
bool warmCopies = false;
int untimedLive = 0;

// The figures one round gives on one store, in this order.
const std::vector<std::string> kFigures = {
    "open of the store (unseal), ms",
    "node start, ms",
    "resident memory, idle, MB",
    "newest window, first, ms",
    "newest window, warm, ms",
    "search, a rare word, ms",
    "search, a common word, ms",
    "live commit latency p50, ms",
    "live commit latency p99, ms",
    "restart (close, open, start), ms",
    "30-message catch-up, ms",
    "resident memory, catch-up peak, MB",
    "live: read calls per message",
    "live: KiB read per message",
    "live: KiB read from the disk per msg",
    "live: KiB written per message",
    "live: longest log at a commit, pages",
    "catch-up: read calls per message",
    "catch-up: KiB read per message",
    "catch-up: KiB from the disk per msg",
    "catch-up: KiB written per message",
};

// "VmRSS" or "VmHWM" of this process, in MB.
double memoryMB(const char* field) {
  std::ifstream status("/proc/self/status");
  for (std::string l; std::getline(status, l);) {
    if (l.rfind(field, 0) == 0) return std::atof(l.c_str() + std::strlen(field) + 1) / 1024.0;
  }
  return -1;
}

// This process's reads and writes so far (/proc/self/io): read calls,
// bytes read and written through calls, bytes read from the disk (what the
// kernel's page cache did not hold).
struct ioCounts {
  double readCalls = 0, readBytes = 0, diskReadBytes = 0, writtenBytes = 0;
};
ioCounts ioNow() {
  std::ifstream in("/proc/self/io");
  ioCounts c;
  std::string name;
  double v = 0;
  while (in >> name >> v) {
    if (name == "syscr:") c.readCalls = v;
    if (name == "rchar:") c.readBytes = v;
    if (name == "read_bytes:") c.diskReadBytes = v;
    if (name == "wchar:") c.writtenBytes = v;
  }
  return c;
}
// Per message of n, in calls and KiB.
std::vector<double> ioPer(const ioCounts& a, const ioCounts& b, size_t n) {
  const double m = static_cast<double>(n);
  return {(b.readCalls - a.readCalls) / m, (b.readBytes - a.readBytes) / 1024 / m,
          (b.diskReadBytes - a.diskReadBytes) / 1024 / m,
          (b.writtenBytes - a.writtenBytes) / 1024 / m};
}

// The kernel's page cache is given the whole store first, as a node that
// has run for a while on a machine with the memory to spare finds it: what
// remains is the store's own work, not the disk's.
void readThrough(const std::string& dir) {
  std::vector<char> buf(1 << 20);
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    const int fd = ::open(e.path().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    while (::read(fd, buf.data(), buf.size()) > 0) {
    }
    ::close(fd);
  }
}

double quantile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5)];
}

// One round on the copy in dir of h; the figures in kFigures' order.
Result<std::vector<double>> runRound(const heldHistory& h, const identity::Identity& id,
                                     const std::string& dir) {
  const std::string& chat = h.chats[0];
  // The messages the round adds after the history's last, signed by its
  // chats' members; built before anything is timed.
  std::vector<storage::RawEnvelope> live, missed;
  const int liveN = untimedLive + kLive;
  for (int i = 0; i < liveN + kCatchUp; ++i) {
    VOX_ASSIGN_OR_RETURN(auto raw,
                         BuildHeldEnvelope(h.keys, chat, 10'000'000 + i, h.lastTS + (i + 1) * 1'000'000));
    raw.EventType = "M";
    (i < liveN ? live : missed).push_back(std::move(raw));
  }
  // A rare word of the chat's own: the one of its envelope at two thirds.
  const std::string rareWord = HeldRareWord((h.envelopes * 2 / 3) & ~int64_t{1});
  std::vector<double> f, liveIO, catchUpIO;
  if (warmCopies) readThrough(dir);
  heldNode o;
  VOX_RETURN_IF_ERROR(o.open(h, id, dir));
  f.push_back(o.openMS);
  f.push_back(o.startMS);
  // Idle: the start's own tasks are given a moment to settle.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  f.push_back(memoryMB("VmRSS:"));
  std::vector<double> windows;
  for (int i = 0; i < 11; ++i) {
    const auto t0 = Clock::now();
    auto page = o.node->TimelineWindow(chat, kWindow, "", 0, "");
    if (!page.ok()) return page.error();
    if (page->Items.size() != static_cast<size_t>(kWindow)) {
      return Error::New("the newest window holds " + std::to_string(page->Items.size()));
    }
    windows.push_back(MsSince(t0));
  }
  f.push_back(windows[0]);
  f.push_back(quantile(std::vector<double>(windows.begin() + 1, windows.end()), 0.5));
  for (const std::string& word : {rareWord, std::string("проект")}) {
    std::vector<double> took;
    for (int i = 0; i < 5; ++i) {
      engine::SearchQuery q;
      q.Text = word;
      q.Sort = "date";
      q.Limit = 30;
      const auto t0 = Clock::now();
      auto r = o.node->SearchMessagesContext(Context::Background(), q);
      if (!r.ok()) return r.error();
      if (r->Hits.empty()) return Error::New("no hit for " + word);
      took.push_back(MsSince(t0));
    }
    f.push_back(quantile(took, 0.5));
  }
  // Live messages one after another, each waited for.
  {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    Error failed;
    std::vector<double> latency;
    engine::Engine& e = o.node->engine();
    ioCounts io0 = ioNow();
    for (size_t i = 0; i < live.size(); ++i) {
      const auto& raw = live[i];
      if (i == static_cast<size_t>(untimedLive)) io0 = ioNow();
      done = false;
      const auto t0 = Clock::now();
      e.HandleLiveAhead(raw, e.decoder().Decode(raw), [&](const Error& err) {
        std::lock_guard g(mu);
        if (err) failed = err;
        done = true;
        cv.notify_all();
      });
      std::unique_lock g(mu);
      cv.wait(g, [&] { return done; });
      if (i >= static_cast<size_t>(untimedLive)) latency.push_back(MsSince(t0));
      if (failed) return failed;
    }
    f.push_back(quantile(latency, 0.5));
    f.push_back(quantile(latency, 0.99));
    liveIO = ioPer(io0, ioNow(), latency.size());
    auto* cp = o.stack->db->checkpointer();
    liveIO.push_back(cp != nullptr ? cp->largestLog() : 0);
  }
  // A restart, then the missed messages as one history answer.
  const auto r0 = Clock::now();
  o.close();
  VOX_RETURN_IF_ERROR(o.open(h, id, dir));
  f.push_back(MsSince(r0));
  {
    // The peak of resident memory from here on (writing 5 resets it).
    std::ofstream("/proc/self/clear_refs") << "5";
    Error failed;
    const ioCounts io0 = ioNow();
    const auto t0 = Clock::now();
    Error err = o.node->engine().HandleGroup(
        chat, missed, [&](const Error& e, const storage::RawEnvelope&) { failed = e; });
    f.push_back(MsSince(t0));
    catchUpIO = ioPer(io0, ioNow(), missed.size());
    if (err) return err;
    if (failed) return failed;
    f.push_back(memoryMB("VmHWM:"));
  }
  auto mark = o.stack->top()->ChatLogMark(chat);
  if (!mark.ok()) return mark.error();
  f.insert(f.end(), liveIO.begin(), liveIO.end());
  f.insert(f.end(), catchUpIO.begin(), catchUpIO.end());
  return f;
}

}  // namespace
}  // namespace vox::bench

int main(int argc, char** argv) {
  using namespace vox::bench;
  heldSidesOptions o;
  o.heldN = 1'000'000;
  o.rounds = 3;
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "-prelive") == 0 && i + 1 < argc) {
      untimedLive = std::max(0, std::atoi(argv[++i]));
      continue;
    }
    if (std::strcmp(argv[i], "-warm") == 0) {
      warmCopies = true;
      continue;
    }
    args.push_back(argv[i]);
  }
  return RunHeldSides(
      static_cast<int>(args.size()), args.data(), 1, o,
      warmCopies ? "the node on a long history beside a short one; the reads and writes go to the "
                   "first chat, which holds half of each store; each copy read through first (warm)"
                 : "the node on a long history beside a short one; the reads and writes go to the "
                   "first chat, which holds half of each store; copies as written (cold)",
      kFigures, runRound);
}
