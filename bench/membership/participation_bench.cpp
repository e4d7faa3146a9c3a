// What a channel reader pays per received envelope to learn its own seat.
//
// A reader of a channel holds no seat of its own, so every received
// envelope re-evaluates its participation from its own joins and leaves in
// the log. The chat holds N joins of other members and one of the reader.
// Each round times K envelopes' worth of:
//   evaluate: evaluateParticipation, as the node runs it per envelope;
//   scan:     the former way, every join and leave of the chat read whole
//             and filtered by sender;
//   bare:     the two store reads every evaluation starts with (the
//             participation record and the own seat), the least work.
// Rounds rotate the order; medians, spread and ratios to bare are printed,
// with the rows each way reads per envelope.
//
//   vox_participation_bench [-joins N] [-envelopes K] [-rounds R]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "base/log.h"
#include "rounds.h"
#include "engine/participation/participation.h"
#include "engine/participation/testing_participation.h"

namespace vox::engine::testing {
namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kChat = "default:chat:bench-channel";

struct options {
  int joins = 10000;
  int envelopes = 50;
  int rounds = 7;
};

bool parse(int argc, char** argv, options& o) {
  return bench::parseFlags(argc, argv,
                           {{"-joins", &o.joins}, {"-envelopes", &o.envelopes}, {"-rounds", &o.rounds}},
                           nullptr, "[-joins N] [-envelopes K] [-rounds R]");
}

void must(const Error& err, const char* what) {
  if (!err.ok()) {
    std::fprintf(stderr, "%s: %s\n", what, err.text().c_str());
    std::exit(1);
  }
}

// The join envelopes are logged as the node logs what it received; their
// texts are never opened by either way measured here.
void fill(partNode& p, int joins) {
  const int64_t base = p.clock->load() * 1000 - int64_t{joins} * 1000;
  auto save = [&](const std::string& id, int64_t ts, const std::string& sender) {
    must(p.store->SaveRawEnvelope(storage::RawEnvelope{
             id, kChat, ts, "{\"id\":\"" + id + "\",\"pad\":\"" + std::string(600, 'x') + "\"}",
             "recv", "J", sender, 1}),
         "save");
  };
  save("own-join", base, p.self.did());
  for (int i = 0; i < joins; ++i) {
    save("join-" + std::to_string(i), base + 1000 * (i + 1), "did:key:member" + std::to_string(i));
  }
}

size_t scanRows = 0;

void formerScan(Node& n) {
  auto raws = n.store()->ListRawEnvelopesOfTypes(kChat, {"J", "L"});
  if (!raws.ok()) std::exit(1);
  int64_t joined = 0;
  for (const auto& r : *raws) {
    if (r.Sender == n.DID() && r.EventType == "J") joined = std::max(joined, r.TS / 1000);
  }
  scanRows = raws->size();
  if (joined == 0) std::exit(1);
}

double timed(int k, const std::function<void()>& f) {
  const auto start = Clock::now();
  for (int i = 0; i < k; ++i) f();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count() / k;
}

using bench::summarise;
using bench::summary;

int run(int argc, char** argv) {
  options o;
  if (!parse(argc, argv, o)) return 2;
  log::SetLevel(log::Level::kError);
  auto hub = std::make_shared<LoopbackHub>();
  partNode p("reader", hub);
  if (!p.node) return 1;
  fill(p, o.joins);
  Node& n = *p;
  auto own = n.store()->NewestTimesOfTypesBy(kChat, n.DID(), {"J", "L"});
  if (!own.ok() || own->size() != 1) {
    std::fprintf(stderr, "the reader's own join is not found\n");
    return 1;
  }

  const std::vector<std::pair<const char*, std::function<void()>>> ways{
      {"evaluate", [&] { evaluateParticipation(n, kChat); }},
      {"scan", [&] { formerScan(n); }},
      {"bare",
       [&] {
         (void)n.store()->GetParticipation(kChat);
         (void)n.store()->GetIntroduction(kChat, n.DID());
       }},
  };
  std::vector<std::vector<double>> times(ways.size());
  for (int r = 0; r < o.rounds; ++r) {
    for (size_t i = 0; i < ways.size(); ++i) {
      const size_t w = (i + r) % ways.size();
      times[w].push_back(timed(o.envelopes, ways[w].second));
    }
  }
  std::printf("joins %d, envelopes per round %d, rounds %d\n", o.joins, o.envelopes, o.rounds);
  const summary bare = summarise(times[2]);
  for (size_t w = 0; w < ways.size(); ++w) {
    const summary s = summarise(times[w]);
    std::printf("%-9s median %.4f ms per envelope (%.4f–%.4f), %.1f× bare\n", ways[w].first,
                s.median, s.low, s.high, s.median / bare.median);
  }
  std::printf("log rows read per envelope: scan %zu, evaluate %zu (the reader's own)\n", scanRows,
              own->size());
  return 0;
}

}  // namespace
}  // namespace vox::engine::testing

int main(int argc, char** argv) { return vox::engine::testing::run(argc, argv); }
