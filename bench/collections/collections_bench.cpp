// Taking collection state in from history sync, against bare record rows,
// both on the node's own store: the stack vox-dozaz opens
// (store::OpenNodeStack under a seal key), fresh for each round.
//
// A device catching up after a pause receives the "read" marks of N chats:
// N "SV" records of one collection. Each round:
//   apply: a fresh node takes the N envelopes through its sync adapter's
//          StateReceive, as the reconciler hands them over (each runs the
//          receive path with its signature check; the apply reads the
//          record's key and stores record and value, a batch of records
//          of the answer to one commit);
//   bare:  a fresh node's store takes the same N record rows through
//          PutCollectionRecord, one commit each.
// Rounds alternate the two; the median and spread of each and the ratio of
// the medians are printed, for 2,000, 20,000 and 100,000 records in one run
// (or the one size given). An apply that costs the same at every size keeps
// the ratio flat; one that reads the collection per record makes it grow
// with N.
//
//   vox_collections_bench [-records N] [-rounds R]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/testing_temp_dir.h"
#include "rounds.h"
#include "store/stack/node_stack.h"
#include "engine/collections/testing_collections.h"
#include "engine/history/reconciler.h"

namespace vox::engine::testing {
namespace {

using Clock = std::chrono::steady_clock;

struct options {
  int records = 0;  // 0: each of kSizes
  int rounds = 3;
};

constexpr int kSizes[] = {2000, 20000, 100000};

bool parse(int argc, char** argv, options& o) {
  return bench::parseFlags(argc, argv, {{"-records", &o.records}, {"-rounds", &o.rounds}}, nullptr,
                           "[-records N] [-rounds R]");
}

// The node's own store stack in a fresh folder, under a fresh seal key.
struct nodeStore {
  vox::testing::TempDir dir{"vox-collections-bench"};
  std::unique_ptr<store::NodeStack> stack;
  nodeStore() {
    auto key = seal::NewKey();
    auto st = key.ok() ? store::OpenNodeStack(dir.path(), *key)
                       : Result<std::unique_ptr<store::NodeStack>>(key.error());
    if (!st.ok()) {
      std::fprintf(stderr, "store: %s\n", st.error().text().c_str());
      std::exit(1);
    }
    stack = std::move(st).value();
  }
};

double applyRound(int count) {
  nodeStore st;
  collNode n("own", std::make_shared<LoopbackHub>(), true, st.stack->top());
  n.createChat();
  auto marks = n.ownReadMarks(count);
  std::vector<std::string> texts;
  for (const auto& m : marks) texts.push_back(m.json);
  auto* peer = dynamic_cast<StatePeer*>(&n.node->syncPeer());
  if (peer == nullptr) {
    std::fprintf(stderr, "the node's sync adapter takes no state\n");
    std::exit(1);
  }
  const auto start = Clock::now();
  peer->StateReceive(n.chat, texts);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  const size_t stored = n.records(n.self.did(), "read").size();
  if (stored != static_cast<size_t>(count) || n.values(n.self.did(), "read").size() != stored) {
    std::fprintf(stderr, "apply stored %zu records of %d\n", stored, count);
    std::exit(1);
  }
  return ms;
}

double bareRound(int count) {
  nodeStore st;
  collNode n("own", std::make_shared<LoopbackHub>(), true, st.stack->top());
  n.createChat();
  auto marks = n.ownReadMarks(count);
  std::vector<storage::CollectionRecord> rows;
  for (const auto& m : marks) {
    rows.push_back(storage::CollectionRecord{n.chat, m.id(), n.self.did(), "read", "k" + m.id(),
                                             collections::ChunkNumber(m.env.TS, 7), m.env.TS,
                                             n.self.did(), m.json, "-"});
  }
  const auto start = Clock::now();
  for (const auto& r : rows) {
    if (Error err = n.top->PutCollectionRecord(r); !err.ok()) {
      std::fprintf(stderr, "put: %s\n", err.text().c_str());
      std::exit(1);
    }
  }
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

using bench::summarise;
using bench::summary;

struct sized {
  int records;
  summary apply, bare;
};

sized measure(int records, int rounds) {
  std::vector<double> apply, bare;
  for (int r = 0; r < rounds; ++r) {
    // Alternate which goes first, so that neither always meets a warm cache.
    if (r % 2 == 0) {
      apply.push_back(applyRound(records));
      bare.push_back(bareRound(records));
    } else {
      bare.push_back(bareRound(records));
      apply.push_back(applyRound(records));
    }
    std::printf("records %d round %d: apply %.1f ms, bare %.1f ms\n", records, r + 1,
                apply.back(), bare.back());
    std::fflush(stdout);
  }
  return sized{records, summarise(apply), summarise(bare)};
}

int run(int argc, char** argv) {
  options o;
  if (!parse(argc, argv, o)) return 2;
  log::SetLevel(log::Level::kError);
  std::vector<int> sizes(std::begin(kSizes), std::end(kSizes));
  if (o.records > 0) sizes = {o.records};
  std::vector<sized> results;
  for (int n : sizes) results.push_back(measure(n, o.rounds));
  std::printf("rounds %d\n", o.rounds);
  for (const auto& r : results) {
    std::printf("records %6d: apply median %.1f ms (%.1f–%.1f), bare median %.1f ms (%.1f–%.1f), "
                "ratio apply/bare %.2f\n",
                r.records, r.apply.median, r.apply.low, r.apply.high, r.bare.median, r.bare.low,
                r.bare.high, r.apply.median / r.bare.median);
  }
  return 0;
}

}  // namespace
}  // namespace vox::engine::testing

int main(int argc, char** argv) { return vox::engine::testing::run(argc, argv); }
