/*
 * Measures one set of figures on two histories of different length and prints them next to each
 * other. RunHeldSides first obtains both histories through historyOf, then has roundInChild copy
 * one and run the caller's round on the copy in a forked process. The figures return as lines of
 * text, are gathered by side and round, and are summarised per figure at the end. Stdout is
 * flushed before the forks, and temporary histories are removed after the last round, since the
 * copies are made from them.
 */
#include "held_sides.h"

#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <utility>

#include "../rounds.h"

namespace vox::bench {
namespace {

namespace fs = std::filesystem;

double loadAverage() {
  // The first number is the one-minute average; when the file can't be opened the extraction
  // leaves load at -1.
  std::ifstream in("/proc/loadavg");
  double load = -1;
  in >> load;
  return load;
}

struct side {
  heldHistory h;
  identity::Identity id;
  // True for a history without a keep directory, which RunHeldSides deletes at the end.
  bool temporary = false;
};

// The history of n envelopes: the one kept under o.keep, or a new one.
Result<side> historyOf(const heldSidesOptions& o, int n) {
  std::string dir;
  if (!o.keep.empty()) {
    dir = o.keep + "/held-" + std::to_string(n);
    // A kept history counts only when its size is exactly n; otherwise the directory is emptied
    // and written anew, because WriteHeldHistory needs one without a store.
    if (auto kept = KeptHeldHistory(dir); kept && kept->first.envelopes == n) {
      std::printf("held history of %d envelopes taken from %s\n", n, dir.c_str());
      return side{std::move(kept->first), std::move(kept->second), false};
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
    fs::create_directories(dir, ec);
    if (ec) return Error::New("held history: " + dir + ": " + ec.message());
  } else {
    dir = (fs::temp_directory_path() / "vox-held-sides-XXXXXX").string();
    if (mkdtemp(dir.data()) == nullptr) return Error::New("mkdtemp");
  }
  VOX_ASSIGN_OR_RETURN(heldKeys keys, NewHeldKeys());
  VOX_ASSIGN_OR_RETURN(seal::Key key, seal::NewKey());
  VOX_ASSIGN_OR_RETURN(identity::Identity id, identity::Generate("held"));
  heldHistoryOptions ho;
  ho.envelopes = n;
  ho.settleAs = &id;
  auto h = WriteHeldHistoryApart(dir, key, ho, keys);
  if (!h.ok()) {
    std::error_code ec;
    fs::remove_all(dir, ec);
    return h.error();
  }
  std::printf("held history of %d envelopes (%lld term rows) written in %.1f s\n", n,
              static_cast<long long>(h->termRows), h->seconds);
  // Must come before the return below, which moves both the history and the identity away.
  if (!o.keep.empty()) VOX_RETURN_IF_ERROR(KeepHeldHistory(*h, id));
  return side{std::move(*h), std::move(id), o.keep.empty()};
}

// A round in a child process on a fresh copy of s; the figures come back
// through a pipe.
Result<std::vector<double>> roundInChild(const side& s, const heldRound& round, size_t count) {
  std::string dir = (fs::temp_directory_path() / "vox-held-round-XXXXXX").string();
  if (mkdtemp(dir.data()) == nullptr) return Error::New("mkdtemp");
  // Declared once the directory exists, so the copy is removed on each return below, failed rounds
  // included.
  struct remover {
    std::string d;
    ~remover() {
      std::error_code ec;
      fs::remove_all(d, ec);
    }
  } removeDir{dir};
  VOX_RETURN_IF_ERROR(CopyHeldHistory(s.h, dir));
  // Memory is not shared with the child, so the figures cross as text with six decimals: {1.5, 20}
  // becomes "1.500000\n20.000000\n".
  VOX_ASSIGN_OR_RETURN(std::string text, RunApart([&]() -> Result<std::string> {
    VOX_ASSIGN_OR_RETURN(std::vector<double> f, round(s.h, s.id, dir));
    std::string out;
    for (double v : f) out += std::to_string(v) + "\n";
    return out;
  }));
  std::vector<double> f;
  size_t at = 0;
  while (at < text.size()) {
    const size_t nl = text.find('\n', at);
    f.push_back(std::atof(text.substr(at, nl - at).c_str()));
    // In that example the newlines are at 8 and 18, so at goes 0, 9, 19 and stops at the text's
    // size; a last line without a newline is read to the end.
    at = nl == std::string::npos ? text.size() : nl + 1;
  }
  // The table indexes a round's figures by name position, so a round must give exactly count of
  // them.
  if (f.size() != count) return Error::New("the round's process ended early");
  return f;
}

}  // namespace

double MsSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

double DiskReadKB() {
  std::ifstream io("/proc/self/io");
  for (std::string l; std::getline(io, l);) {
    // 11 is the length of "read_bytes:"; a line with 4096 gives 4 KB, and -1 means no such line
    // was found.
    if (l.rfind("read_bytes:", 0) == 0) return std::atof(l.c_str() + 11) / 1024.0;
  }
  return -1;
}

namespace {

bool parseHeldSidesFlags(int argc, char** argv, int from, heldSidesOptions& o) {
  std::string usage = "[-short N] [-held N] [-rounds N] [-keep DIR]";
  // With from above 1, the word before the flags is shown in the usage as part of the command.
  if (from > 1) usage = std::string(argv[from - 1]) + " " + usage;
  std::vector<char*> rest{argv[0]};
  for (int i = from; i < argc; ++i) {
    // A -keep with no directory after it is passed on to parseFlags with the rest.
    if (std::strcmp(argv[i], "-keep") == 0 && i + 1 < argc) {
      o.keep = argv[++i];
      continue;
    }
    rest.push_back(argv[i]);
  }
  return parseFlags(static_cast<int>(rest.size()), rest.data(),
                    {{"-short", &o.shortN}, {"-held", &o.heldN}, {"-rounds", &o.rounds}}, nullptr,
                    usage.c_str());
}

}  // namespace

Error heldNode::open(const heldHistory& h, const identity::Identity& id, const std::string& dir) {
  auto t0 = std::chrono::steady_clock::now();
  auto st = store::OpenNodeStack(dir, h.key);
  if (!st.ok()) return st.error();
  stack = std::move(st).value();
  openMS = MsSince(t0);
  // The clock starts again here, so startMS leaves out the store's opening but includes making the
  // key source.
  t0 = std::chrono::steady_clock::now();
  engine::NodeParts parts;
  parts.keys = HeldKeySource(h.keys);
  auto n = engine::Node::New(id, stack->top(), std::move(parts));
  if (!n.ok()) return n.error();
  node = std::move(n).value();
  startMS = MsSince(t0);
  return {};
}

void heldNode::close() {
  // The node was built on stack->top(), so it goes first. Both pointers end up null, which makes a
  // second call, such as the destructor's after a restart, do nothing.
  if (node) node->Close();
  node.reset();
  if (stack) stack->Close();
  stack.reset();
}

int RunHeldSides(int argc, char** argv, int from, heldSidesOptions o, const char* title,
                 const std::vector<std::string>& figures, const heldRound& round) {
  if (!parseHeldSidesFlags(argc, argv, from, o)) return 2;
  std::printf("%s\nload average before: %.2f\n", title, loadAverage());
  // Text still buffered at a fork would be copied into the child and could be printed twice.
  std::fflush(stdout);
  std::vector<side> sides;
  int rc = 0;
  for (int n : {o.shortN, o.heldN}) {
    auto s = historyOf(o, n);
    if (!s.ok()) {
      std::fprintf(stderr, "held history of %d: %s\n", n, s.error().text().c_str());
      rc = 1;
      break;
    }
    sides.push_back(std::move(*s));
    std::fflush(stdout);
  }
  // Indexed by side (0 short, 1 held), then round, then figure.
  std::vector<std::vector<std::vector<double>>> got(2);
  for (int r = 0; rc == 0 && r < o.rounds; ++r) {
    for (int k = 0; k < 2; ++k) {
      // Round 0 runs side 0 then 1, round 1 runs side 1 then 0, so neither history always has the
      // first turn.
      const size_t which = static_cast<size_t>((k + r) % 2);
      auto f = roundInChild(sides[which], round, figures.size());
      if (!f.ok()) {
        std::fprintf(stderr, "round %d: %s\n", r, f.error().text().c_str());
        rc = 1;
        break;
      }
      got[which].push_back(std::move(*f));
    }
  }
  if (rc == 0) {
    std::printf("%d rounds, each in a process of its own on a fresh copy; median (low..high)\n",
                o.rounds);
    std::printf("%-50s %30s %30s %10s\n", "", ("short, " + std::to_string(o.shortN)).c_str(),
                ("held, " + std::to_string(o.heldN)).c_str(), "held/short");
    for (size_t i = 0; i < figures.size(); ++i) {
      // Turns the rounds around: one figure's values over all rounds, for each side.
      std::vector<double> a, b;
      for (const auto& f : got[0]) a.push_back(f[i]);
      for (const auto& f : got[1]) b.push_back(f[i]);
      const auto s = summarise(a), l = summarise(b);
      std::printf("%-50s %10.2f (%7.2f..%7.2f) %10.2f (%7.2f..%7.2f) %9.2fx\n",
                  figures[i].c_str(), s.median, s.low, s.high, l.median, l.low, l.high,
                  s.median > 0 ? l.median / s.median : 0.0);
    }
  }
  std::printf("load average after: %.2f\n", loadAverage());
  // Reached after a failure too; sides then holds just the histories that were obtained.
  for (const auto& s : sides) {
    if (!s.temporary) continue;
    std::error_code ec;
    fs::remove_all(s.h.dir, ec);
  }
  return rc;
}

}  // namespace vox::bench
