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
// Then declarations, on the store stack the node opens (sealed, over the
// composite and SQL stores): a chat holding 3 members' declarations and one
// holding D (3,000 unless given) each take 50 more "SC", one member each,
// through the collection projection; rounds alternate the two chats, and
// the median and spread of the time per declaration and their ratio are
// printed. Declarations kept parsed and joined one at a time keep the
// ratio near 1; re-reading the chat's declarations per new one makes it
// grow with D.
//
//   vox_collections_bench [-records N] [-rounds R] [-declarations D]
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
  int declarations = 3000;
};

constexpr int kSizes[] = {2000, 20000, 100000};

bool parse(int argc, char** argv, options& o) {
  return bench::parseFlags(argc, argv,
                           {{"-records", &o.records},
                            {"-rounds", &o.rounds},
                            {"-declarations", &o.declarations}},
                           nullptr, "[-records N] [-rounds R] [-declarations D]");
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

// A node on the stack the facade opens, under a seal key.
struct stackNode {
  nodeStore st;
  store::NodeStack* stack = st.stack.get();
  kitMember self = newMember("own");
  std::unique_ptr<Node> node;
  nodeCollections* coll = nullptr;
  std::string chat;

  stackNode() {
    auto n = Node::New(self.id, stack->top(), kitNodeParts());
    if (!n.ok()) fail("node", n.error());
    node = std::move(n).value();
    coll = dynamic_cast<nodeCollections*>(node->ports().collections.get());
    auto c = createChat(*node, "default", "Общий", "", "channel", "none", "open", "");
    if (!c.ok()) fail("chat", c.error());
    chat = *c;
  }
  ~stackNode() {
    if (node) node->Close();
  }
  [[noreturn]] static void fail(const char* what, const Error& err) {
    std::fprintf(stderr, "%s: %s\n", what, err.text().c_str());
    std::exit(1);
  }
};

// Milliseconds per new declaration in a chat that holds stored ones.
double declarationRound(int stored) {
  constexpr int kNew = 50;
  stackNode n;
  const int64_t t = std::chrono::duration_cast<std::chrono::microseconds>(
                        n.node->executor().wallNow().time_since_epoch())
                        .count() -
                    collections::kDay;
  const collections::Description desc{"l", 0, 7, "o", {"chat"}, "order"};
  for (int i = 0; i < stored; ++i) {
    const std::string s = std::to_string(i);
    collections::Declaration d{"stored-" + s, "did:member-" + s, "did:member-" + s, "x.list", t,
                               desc, false, std::nullopt};
    if (Error err = n.stack->top()->PutCollectionDeclaration(storage::CollectionDeclaration{
            n.chat, d.ID, d.O, d.C, collections::MarshalDeclaration(d).value()});
        !err.ok()) {
      std::fprintf(stderr, "put: %s\n", err.text().c_str());
      std::exit(1);
    }
  }
  auto declare = [&](int i) {
    const std::string id = "new-" + std::to_string(i);
    Event ev;
    ev.ID = id;
    ev.ChatID = n.chat;
    ev.TS = t + i + 1;
    ev.Type = "SC";
    ev.Sender = "did:new-" + std::to_string(i);
    ev.Meta = json::Value::MakeObject();
    ev.Meta.Set("co", ev.Sender);
    ev.Meta.Set("cc", "x.list");
    ev.Meta.Set("cd", collections::DescriptionJSON(desc));
    ev.Meta.Set("tb", ev.TS);
    ev.Meta.Set("cb", n.chat);
    ev.Meta.Set("ib", id);
    if (Error err = n.coll->applyCollectionDeclaration(ev); !err.ok()) {
      std::fprintf(stderr, "declare: %s\n", err.text().c_str());
      std::exit(1);
    }
  };
  declare(0);  // the chat's declarations are read once
  const auto start = Clock::now();
  for (int i = 1; i <= kNew; ++i) declare(i);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count() / kNew;
  auto rows = n.stack->top()->CollectionDeclarations(n.chat);
  if (!rows.ok() || rows->size() != static_cast<size_t>(stored + kNew + 1)) {
    std::fprintf(stderr, "declarations stored: %zu of %d\n", rows.ok() ? rows->size() : 0,
                 stored + kNew + 1);
    std::exit(1);
  }
  return ms;
}

void measureDeclarations(int many, int rounds) {
  constexpr int kFew = 3;
  std::vector<double> few, lots;
  for (int r = 0; r < rounds; ++r) {
    if (r % 2 == 0) {
      few.push_back(declarationRound(kFew));
      lots.push_back(declarationRound(many));
    } else {
      lots.push_back(declarationRound(many));
      few.push_back(declarationRound(kFew));
    }
    std::printf("declarations round %d: at %d stored %.3f ms, at %d stored %.3f ms\n", r + 1,
                kFew, few.back(), many, lots.back());
    std::fflush(stdout);
  }
  const summary a = summarise(few), b = summarise(lots);
  std::printf("new declaration: at %d stored median %.3f ms (%.3f–%.3f), at %d stored median "
              "%.3f ms (%.3f–%.3f), ratio %.2f\n",
              kFew, a.median, a.low, a.high, many, b.median, b.low, b.high, b.median / a.median);
}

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
  measureDeclarations(o.declarations, o.rounds);
  return 0;
}

}  // namespace
}  // namespace vox::engine::testing

int main(int argc, char** argv) { return vox::engine::testing::run(argc, argv); }
