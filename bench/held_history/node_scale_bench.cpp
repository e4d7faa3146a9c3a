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
// The stores go under TMPDIR and are removed afterwards. A held history of
// a million envelopes takes about 11 GB there, and as much again for the
// round's copy. With -keep, both histories and what opens them (seal key,
// chat keys, identity) stay in DIR, and a later run with the same DIR and
// sizes reads them back instead of writing them again (a million takes
// minutes to write): runs of two builds can then take turns on one store.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../rounds.h"
#include "base/encoding.h"
#include "engine/core/node.h"
#include "held_history.h"
#include "sqlitestore/checkpoint.h"
#include "store/stack/node_stack.h"

namespace vox::bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kLive = 200;
constexpr int kCatchUp = 30;
constexpr int kWindow = 50;

// The figures one round gives on one store, in this order.
const char* const kFigures[] = {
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
constexpr size_t kCount = sizeof(kFigures) / sizeof(kFigures[0]);

double msSince(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

double loadAverage() {
  std::ifstream in("/proc/loadavg");
  double load = -1;
  in >> load;
  return load;
}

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

double quantile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5)];
}

struct roundInput {
  bool warm = false;
  size_t untimed = 0;  // live messages handed in first, neither timed nor counted
  const heldHistory* h;
  const identity::Identity* id;
  const std::vector<storage::RawEnvelope>* live;
  const std::vector<storage::RawEnvelope>* missed;
  std::string rareWord;
};

struct opened {
  std::unique_ptr<store::NodeStack> stack;
  std::unique_ptr<engine::Node> node;
  double openMS = 0, startMS = 0;
  Error open(const roundInput& in, const std::string& dir) {
    auto t0 = Clock::now();
    auto st = store::OpenNodeStack(dir, in.h->key);
    if (!st.ok()) return st.error();
    stack = std::move(st).value();
    openMS = msSince(t0);
    t0 = Clock::now();
    engine::NodeParts parts;
    parts.keys = HeldKeySource(in.h->keys);
    auto n = engine::Node::New(*in.id, stack->top(), std::move(parts));
    if (!n.ok()) return n.error();
    node = std::move(n).value();
    startMS = msSince(t0);
    return {};
  }
  void close() {
    if (node) node->Close();
    node.reset();
    if (stack) stack->Close();
    stack.reset();
  }
  ~opened() { close(); }
};

// One round on a copy of h; the figures in kFigures' order.
Result<std::vector<double>> runRound(const roundInput& in, const std::string& dir) {
  std::vector<double> f, liveIO, catchUpIO;
  if (in.warm) {
    // The kernel's page cache is given the whole store first, as a node
    // that has run for a while on a machine with the memory to spare finds
    // it: what remains is the store's own work, not the disk's.
    std::vector<char> buf(1 << 20);
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      if (!e.is_regular_file()) continue;
      const int fd = ::open(e.path().c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      while (::read(fd, buf.data(), buf.size()) > 0) {
      }
      ::close(fd);
    }
  }
  opened o;
  VOX_RETURN_IF_ERROR(o.open(in, dir));
  f.push_back(o.openMS);
  f.push_back(o.startMS);
  // Idle: the start's own tasks are given a moment to settle.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  f.push_back(memoryMB("VmRSS:"));
  const std::string& chat = in.h->chats[0];
  std::vector<double> windows;
  for (int i = 0; i < 11; ++i) {
    const auto t0 = Clock::now();
    auto page = o.node->TimelineWindow(chat, kWindow, "", 0, "");
    if (!page.ok()) return page.error();
    if (page->Items.size() != static_cast<size_t>(kWindow)) {
      return Error::New("the newest window holds " + std::to_string(page->Items.size()));
    }
    windows.push_back(msSince(t0));
  }
  f.push_back(windows[0]);
  f.push_back(quantile(std::vector<double>(windows.begin() + 1, windows.end()), 0.5));
  for (const std::string& word : {in.rareWord, std::string("проект")}) {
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
      took.push_back(msSince(t0));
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
    for (size_t i = 0; i < in.live->size(); ++i) {
      const auto& raw = (*in.live)[i];
      if (i == in.untimed) io0 = ioNow();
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
      if (i >= in.untimed) latency.push_back(msSince(t0));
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
  VOX_RETURN_IF_ERROR(o.open(in, dir));
  f.push_back(msSince(r0));
  {
    // The peak of resident memory from here on (writing 5 resets it).
    std::ofstream("/proc/self/clear_refs") << "5";
    Error failed;
    const ioCounts io0 = ioNow();
    const auto t0 = Clock::now();
    Error err = o.node->engine().HandleGroup(
        chat, *in.missed, [&](const Error& e, const storage::RawEnvelope&) { failed = e; });
    f.push_back(msSince(t0));
    catchUpIO = ioPer(io0, ioNow(), in.missed->size());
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

// Runs a round in a child process on a fresh copy of h; the figures come
// back through a pipe.
Result<std::vector<double>> roundInChild(const roundInput& in) {
  std::string dir = (fs::temp_directory_path() / "vox-scale-round-XXXXXX").string();
  if (mkdtemp(dir.data()) == nullptr) return Error::New("mkdtemp");
  struct remover {
    std::string d;
    ~remover() {
      std::error_code ec;
      fs::remove_all(d, ec);
    }
  } removeDir{dir};
  VOX_RETURN_IF_ERROR(CopyHeldHistory(*in.h, dir));
  VOX_ASSIGN_OR_RETURN(std::string text, RunApart([&]() -> Result<std::string> {
    VOX_ASSIGN_OR_RETURN(std::vector<double> f, runRound(in, dir));
    std::string out;
    for (double v : f) out += std::to_string(v) + "\n";
    return out;
  }));
  std::vector<double> f;
  size_t at = 0;
  while (at < text.size()) {
    const size_t nl = text.find('\n', at);
    f.push_back(std::atof(text.substr(at, nl - at).c_str()));
    at = nl == std::string::npos ? text.size() : nl + 1;
  }
  if (f.size() != kCount) return Error::New("the round's process ended early");
  return f;
}

// What opens a kept history: one value a line, binary ones in base64.
std::string keptFile(const std::string& dir, int n) {
  return (fs::path(dir) / ("held-" + std::to_string(n) + ".meta")).string();
}

Error saveKept(const std::string& path, const heldHistory& h, const identity::Identity& id) {
  VOX_ASSIGN_OR_RETURN(std::string idText, id.Encode());
  std::ofstream out(path + ".part");
  out << Base64StdEncode(h.key.bytes()) << "\n"
      << Base64StdEncode(h.keys.metaKey) << "\n"
      << Base64StdEncode(h.keys.contentKey) << "\n"
      << h.keys.senders.size() << "\n";
  for (const auto& s : h.keys.senders) {
    out << Base64StdEncode(s.did) << "\n" << s.pub << "\n" << s.priv << "\n";
  }
  out << Base64StdEncode(idText) << "\n"
      << h.envelopes << " " << h.termRows << " " << h.firstTS << " " << h.lastTS << "\n";
  out.close();
  if (!out) return Error::New("kept history: cannot write " + path);
  std::error_code ec;
  fs::rename(path + ".part", path, ec);
  if (ec) return Error::New("kept history: " + ec.message());
  return {};
}

struct keptHistory {
  heldHistory h;
  identity::Identity id;
};

Result<keptHistory> loadKept(const std::string& path, const std::string& dir) {
  std::ifstream in(path);
  if (!in) return Error::New("kept history: none in " + path);
  auto line = [&]() -> std::string {
    std::string l;
    std::getline(in, l);
    return l;
  };
  keptHistory k;
  k.h.dir = dir;
  VOX_ASSIGN_OR_RETURN(std::string key, Base64StdDecode(line()));
  k.h.key = seal::Key(std::move(key));
  VOX_ASSIGN_OR_RETURN(k.h.keys.metaKey, Base64StdDecode(line()));
  VOX_ASSIGN_OR_RETURN(k.h.keys.contentKey, Base64StdDecode(line()));
  const int senders = std::atoi(line().c_str());
  for (int i = 0; i < senders; ++i) {
    heldSender s;
    VOX_ASSIGN_OR_RETURN(s.did, Base64StdDecode(line()));
    s.pub = line();
    s.priv = line();
    k.h.keys.senders.push_back(std::move(s));
  }
  VOX_ASSIGN_OR_RETURN(std::string idText, Base64StdDecode(line()));
  VOX_ASSIGN_OR_RETURN(k.id, identity::Decode(idText));
  long long n = 0, terms = 0, first = 0, last = 0;
  if (std::sscanf(line().c_str(), "%lld %lld %lld %lld", &n, &terms, &first, &last) != 4) {
    return Error::New("kept history: " + path + " is cut short");
  }
  k.h.envelopes = n;
  k.h.termRows = terms;
  k.h.firstTS = first;
  k.h.lastTS = last;
  for (int i = 0; i < 100; ++i) k.h.chats.push_back(HeldChatName(i));
  return k;
}

}  // namespace
}  // namespace vox::bench

int main(int argc, char** argv) {
  using namespace vox;
  using namespace vox::bench;
  int heldN = 1'000'000, shortN = 1000, rounds = 3, prelive = 0;
  std::string keepDir;
  bool warm = false;
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "-prelive") == 0 && i + 1 < argc) {
      prelive = std::max(0, std::atoi(argv[++i]));
      continue;
    }
    if (std::strcmp(argv[i], "-warm") == 0) {
      warm = true;
      continue;
    }
    if (std::strcmp(argv[i], "-keep") == 0 && i + 1 < argc) {
      keepDir = argv[++i];
      continue;
    }
    args.push_back(argv[i]);
  }
  if (!parseFlags(static_cast<int>(args.size()), args.data(),
                  {{"-held", &heldN}, {"-short", &shortN}, {"-rounds", &rounds}}, nullptr,
                  "[-held N] [-short N] [-rounds N] [-keep DIR] [-warm] [-prelive N]")) {
    return 2;
  }
  std::printf("load average before: %.2f\n", loadAverage());
  auto keys = NewHeldKeys();
  auto key = seal::NewKey();
  auto id = identity::Generate("scale");
  // A kept pair of histories brings its own keys and identity.
  bool reused = false;
  std::vector<std::unique_ptr<heldHistory>> stores;
  if (!keepDir.empty() && keys.ok() && id.ok()) {
    std::vector<keptHistory> kept;
    for (int n : {shortN, heldN}) {
      auto k = loadKept(keptFile(keepDir, n), (fs::path(keepDir) / std::to_string(n)).string());
      if (!k.ok()) break;
      kept.push_back(std::move(*k));
    }
    if (kept.size() == 2) {
      reused = true;
      *key = kept[0].h.key;
      *keys = kept[0].h.keys;
      *id = kept[0].id;
      for (auto& k : kept) stores.push_back(std::make_unique<heldHistory>(std::move(k.h)));
      std::printf("kept histories of %d and %d envelopes read back from %s\n", shortN, heldN,
                  keepDir.c_str());
    }
  }
  if (!keys.ok() || !key.ok() || !id.ok()) {
    std::fprintf(stderr, "keys\n");
    return 1;
  }
  std::vector<std::string> chats;
  for (int i = 0; i < 100; ++i) chats.push_back(HeldChatName(i));
  int rc = 0;
  for (int n : {shortN, heldN}) {
    if (reused) break;
    std::string dir;
    if (keepDir.empty()) {
      dir = (fs::temp_directory_path() / "vox-scale-held-XXXXXX").string();
      if (mkdtemp(dir.data()) == nullptr) return 1;
    } else {
      dir = (fs::path(keepDir) / std::to_string(n)).string();
      std::error_code ec;
      fs::remove_all(dir, ec);
      fs::create_directories(dir, ec);
      if (ec) return 1;
    }
    heldHistoryOptions o;
    o.envelopes = n;
    o.chats = chats;
    o.settleAs = &*id;
    auto h = WriteHeldHistoryApart(dir, *key, o, *keys);
    heldHistory failed;
    failed.dir = dir;
    stores.push_back(std::make_unique<heldHistory>(h.ok() ? *h : failed));
    if (!h.ok()) {
      std::fprintf(stderr, "held history of %d: %s\n", n, h.error().text().c_str());
      rc = 1;
      break;
    }
    std::printf("held history of %d envelopes (%lld term rows) written in %.1f s\n", n,
                static_cast<long long>(h->termRows), h->seconds);
    if (!keepDir.empty()) {
      if (Error err = saveKept(keptFile(keepDir, n), *h, *id)) {
        std::fprintf(stderr, "%s\n", err.text().c_str());
        rc = 1;
        break;
      }
    }
    std::fflush(stdout);
  }
  // The messages the rounds add, after both histories' last.
  std::vector<storage::RawEnvelope> live, missed;
  const int64_t after = rc == 0 ? stores.back()->lastTS : 0;
  for (int i = 0; rc == 0 && i < prelive + kLive + kCatchUp; ++i) {
    auto raw = BuildHeldEnvelope(*keys, chats[0], 10'000'000 + i, after + (i + 1) * 1'000'000);
    if (!raw.ok()) {
      rc = 1;
      break;
    }
    raw->EventType = "M";
    (i < prelive + kLive ? live : missed).push_back(std::move(*raw));
  }
  std::vector<std::vector<std::vector<double>>> figures(2);
  for (int r = 0; rc == 0 && r < rounds; ++r) {
    for (int k = 0; k < 2; ++k) {
      const size_t side = static_cast<size_t>((k + r) % 2);
      // A rare word of the chat's own: the one of its envelope at two thirds.
      const int64_t n = (stores[side]->envelopes * 2 / 3) & ~int64_t{1};
      roundInput in{warm, static_cast<size_t>(prelive), stores[side].get(), &*id, &live, &missed, HeldRareWord(n)};
      auto f = roundInChild(in);
      if (!f.ok()) {
        std::fprintf(stderr, "round %d: %s\n", r, f.error().text().c_str());
        rc = 1;
        break;
      }
      figures[side].push_back(std::move(*f));
    }
  }
  if (rc == 0) {
    std::printf("%d rounds; median (low..high); the first chat holds half of each store; %s\n",
                rounds, warm ? "each copy read through first (warm)" : "copies as written (cold)");
    std::printf("%-36s %30s %30s %10s\n", "", ("short, " + std::to_string(shortN)).c_str(),
                ("held, " + std::to_string(heldN)).c_str(), "held/short");
    for (size_t i = 0; i < kCount; ++i) {
      std::vector<double> a, b;
      for (const auto& f : figures[0]) a.push_back(f[i]);
      for (const auto& f : figures[1]) b.push_back(f[i]);
      const auto s = summarise(a), l = summarise(b);
      std::printf("%-36s %10.2f (%7.2f..%7.2f) %10.2f (%7.2f..%7.2f) %9.2fx\n", kFigures[i],
                  s.median, s.low, s.high, l.median, l.low, l.high, l.median / s.median);
    }
  }
  std::printf("load average after: %.2f\n", loadAverage());
  for (const auto& h : stores) {
    if (!keepDir.empty()) break;
    std::error_code ec;
    fs::remove_all(h->dir, ec);
  }
  return rc;
}
