// Received "M" envelopes through the engine pipeline, by three roads: the
// group path (history groups of one chat), the live path of one chat (one
// envelope at a time through the engine's single-envelope entry, as a relay
// frame arrives) and the live path of several chats at once (one thread per
// chat, as the transport's chat lanes call the node; live envelopes of
// different chats then share commits). Each road runs on the node's own
// store, opened as vox-dozaz opens it (store::OpenNodeStack under a seal
// key: the SQL store, the composite of chunk files, the sealed layer on
// top, under the engine, its projections and its quarantine alike), and,
// as a second section labelled so, on a bare SQL store.
// Beside them, in the same rounds, the bare rate of reading and verifying
// the same envelopes (envelope JSON to a parsed, verified event) on as many
// threads as the road verifies on: the group road's verifiers (the caller
// and its helpers, the bare threads claiming a few envelopes at a time as
// they do, so that none idles while another still has a share), one thread
// for one chat's lane, a thread per chat for several chats; each road is
// given as a share of that bare rate, beside its process CPU share
// (process CPU seconds per wall second, every thread counted). Rounds
// interleave all of them, so that a slower machine phase hits each; the
// median and spread are printed, and the load average of the machine
// before and after.
//
//   vox_engine_bench [envelopes=4000] [rounds=5] [group=500] [norows|rows|real|both|blocked|all]
//                    [profile=group|live|chats] [chats=4] [-held N]
//
// With "-held N", a section "at scale": the three roads, the node itself
// running them, on a store already holding N envelopes over 100 chats (the
// bench's chat half of them; bench/held_history writes it as the node's
// own rows, on every core, once per run) copied for each round, against an
// empty store in the same round.
//
// With a profile road, only that road runs (once, on the node's store), for
// a profiler. The stores go under TMPDIR: on a disk, each live transaction
// writes its log pages through the file system with one write call (about
// 5 pages, 9 with timeline rows), and the store's checkpoint task syncs the
// disk beside it; TMPDIR=/dev/shm shows the rate without the disk.
// "norows": the timeline stand-in only takes the event, so what is measured
// is the engine and its log writes. "rows": it writes a real timeline row
// per message, adding the timeline table's own cost. "real" (the default
// with "all"): every projection is the node's own (membership, chat keys,
// feature gate and the timeline projection, which writes the row with the
// event's whole payload, sealed on the node's store).
// "store writes alone": the three writes the group road makes per message
// (the log's row, the timeline row, sealed ahead on the node's store, and
// the message's search terms),
// timed alone in runs of the group's length on a fresh store; beside a
// bare parse+verify's CPU per envelope, they give the most the group road
// can reach on the same threads with nothing else added.
// Aims, on the node's own store with every projection real: group path at
// least 75 % of bare on its threads, live path of one chat at least 50 %,
// several chats at least 40 % (wall). "WAL frames/envelope": the log pages
// each road commits per envelope.
// Live envelopes are handed on as the node's receiver hands them: opened,
// then given to the engine, which answers before the commit; a road ends
// when every outcome came. One chat's lane opens its next envelope while
// the commit queue's committer writes the last ones; on the several-chat
// road the lanes' envelopes share commits ("per commit": envelopes per
// transaction). "blocked" times the intake filter with one person blocked
// against the same road with nobody blocked.
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/json.h"
#include "crypto/crypto.h"
#include "engine/chatkeys/chatkeys.h"
#include "engine/core/node.h"
#include "engine/membership/membership.h"
#include "engine/pipeline/decoder.h"
#include "engine/pipeline/feature_gate.h"
#include "engine/pipeline/pipeline.h"
#include "engine/pipeline/testing_rows.h"
#include "engine/safety/blocking.h"
#include "engine/safety/quarantine.h"
#include "engine/search/search_text.h"
#include "engine/search/terms.h"
#include "engine/timeline/items.h"
#include "engine/timeline/rows.h"
#include "engine/timeline/timeline.h"
#include "held_history.h"
#include "identity/identity.h"
#include "protocol/build.h"
#include "protocol/parse.h"
#include "seal/seal_key.h"
#include "sqlitestore/checkpoint.h"
#include "sqlitestore/store.h"
#include "store/stack/node_stack.h"

namespace {

using namespace vox;
using namespace vox::engine;

const std::string kChat = "bench-chat";

// A fixed key source: one epoch of each stream, one known sender.
class BenchKeys : public KeySource {
 public:
  std::string metaKey, contentKey, did, pub;
  ChannelAuthorInfo ChannelAuthor(const std::string&) override { return {}; }
  std::string ChatEncryption(const std::string&) override { return "basic"; }
  std::string ChatForm(const std::string&) override { return "group"; }
  StrictInfo ChatStrict(const std::string&) override { return {false, true}; }
  std::vector<EpochKey> ContentEpochs(const std::string&) override { return {{1, "c1", contentKey}}; }
  std::optional<std::string> ContentKey(const std::string&) override { return contentKey; }
  std::optional<std::string> HotPub(const std::string&, const std::string& d) override {
    if (d == did) return pub;
    return std::nullopt;
  }
  std::vector<EpochKey> MetaEpochs(const std::string&) override { return {{1, "m1", metaKey}}; }
  std::optional<std::string> MetaKey(const std::string&) override { return metaKey; }
  void NoteOpenedEpoch(const std::string&, const EpochKey&, const EpochKey&) override {}
  std::vector<std::string> PrevHotPubs(const std::string&, const std::string&) override { return {}; }
  SeatInfo Seat(const std::string&, const std::string&) override { return {true, {"member"}}; }
  std::optional<std::string> UnwrapEventKey(const std::vector<protocol::RecipientKey>&,
                                            const std::string&) override {
    return std::nullopt;
  }
};

// The chats every store of the node's kind holds before a road, as a node
// that takes part in them has them: seated, their timeline and search index
// ready (so that the node's own projections write the rows and terms they
// write in a chat a person has open); on the held history, beside its
// envelopes.
struct benchChats {
  bench::heldKeys keys;
  std::vector<std::string> chats;
};
const benchChats* gChats = nullptr;

double cpuSeconds(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Rates per wall second and per second of CPU (of this thread, or of the
// whole process where several threads work): on a shared machine the
// second shows the code's own cost.
struct Rate {
  double wall = 0, cpu = 0;
  double frames = 0;  // log pages committed per envelope, where a store was written
  double share = 0;   // CPU seconds of the timed clock per wall second, in %
  double open = 0;    // seconds the store took to open
  double passes = 0, atCommit = 0;  // passive checkpoints, restarts of the log at its limit
  double largestLog = 0;            // the log's longest at a commit, in pages
};

struct Timer {
  explicit Timer(clockid_t clock = CLOCK_THREAD_CPUTIME_ID) : clock_(clock) {}
  clockid_t clock_;
  double w0 = wallSeconds(), c0 = cpuSeconds(clock_);
  Rate rate(double n) const {
    const double wall = wallSeconds() - w0, cpu = cpuSeconds(clock_) - c0;
    return {n / wall, n / cpu, 0, 100 * cpu / wall};
  }
  static double wallSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
};

// A data directory holding a long history, written once and copied for
// each round that runs on it, with the seal key that opens it.
struct HeldHistory {
  std::string dir;
  seal::Key key;
  int64_t envelopes = 0;
};

// A fresh file-backed store in a temporary directory, removed afterwards:
// the node's own stack under a seal key, or a bare SQL store; or a copy of
// a held history, opened as the node opens it.
class TempStore {
 public:
  explicit TempStore(bool nodeStack, const HeldHistory* held = nullptr) {
    dir_ = (std::filesystem::temp_directory_path() / "vox-engine-bench-XXXXXX").string();
    if (mkdtemp(dir_.data()) == nullptr) {
      err_ = Error::New("mkdtemp");
      return;
    }
    if (held != nullptr && !held->dir.empty()) {
      std::error_code ec;
      std::filesystem::copy(held->dir, dir_, std::filesystem::copy_options::recursive, ec);
      if (ec) {
        err_ = Error::New("copy of the held history: " + ec.message());
        return;
      }
      // Written back before the road starts: left dirty, the copy's pages
      // would all go to the disk with the first checkpoint's sync, inside
      // the timed road.
      for (const auto& e : std::filesystem::recursive_directory_iterator(dir_)) {
        if (!e.is_regular_file()) continue;
        const int fd = ::open(e.path().c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
          ::fsync(fd);
          ::close(fd);
        }
      }
    }
    if (nodeStack) {
      auto key = held != nullptr ? Result<seal::Key>(held->key) : seal::NewKey();
      if (!key.ok()) {
        err_ = key.error();
        return;
      }
      if ((held == nullptr || held->dir.empty()) && gChats != nullptr) {
        bench::heldHistoryOptions none;
        none.envelopes = 0;
        none.chats = gChats->chats;
        auto made = bench::WriteHeldHistory(dir_, *key, none, gChats->keys);
        if (!made.ok()) {
          err_ = made.error();
          return;
        }
      }
      const auto t0 = std::chrono::steady_clock::now();
      auto st = store::OpenNodeStack(dir_, *key);
      if (!st.ok()) {
        err_ = st.error();
        return;
      }
      openSeconds_ = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      stack_ = std::move(st).value();
      db_ = stack_->db;
      top_ = stack_->top();
      return;
    }
    auto db = sqlitestore::Open(dir_ + "/node.db");
    if (!db.ok()) {
      err_ = db.error();
      return;
    }
    db_ = *db;
    auto s = sqlitestore::Store::New(db_);
    if (!s.ok()) {
      err_ = s.error();
      return;
    }
    sql_ = std::move(s).value();
    top_ = sql_.get();
    if (gChats != nullptr) {
      if (Error err = bench::SetUpHeldChats(*top_, gChats->chats, gChats->keys,
                                            bench::heldHistoryOptions{}.firstTS)) {
        err_ = err;
      }
    }
  }
  ~TempStore() {
    if (stack_) stack_->Close();
    sql_.reset();
    if (db_) db_->Close();
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  const Error& err() const { return err_; }
  // How long the node's stack took to open (its migration and checks run
  // at every open).
  double openSeconds() const { return openSeconds_; }
  // The store the node's engine runs on.
  storage::Store* store() { return top_; }
  int64_t framesCommitted() const {
    auto* cp = db_ ? db_->checkpointer() : nullptr;
    return cp != nullptr ? cp->framesCommitted() : 0;
  }
  // Passive checkpoints run by the store's background task, and its
  // restarts of the log at the log's limit.
  std::pair<int64_t, int64_t> checkpoints() const {
    auto* cp = db_ ? db_->checkpointer() : nullptr;
    if (cp == nullptr) return {0, 0};
    return {cp->backgroundPasses(), cp->logRestarts()};
  }
  int largestLog() const {
    auto* cp = db_ ? db_->checkpointer() : nullptr;
    return cp != nullptr ? cp->largestLog() : 0;
  }
  // Closes the store and hands its directory over, no longer removed.
  std::string keep() {
    if (stack_) stack_->Close();
    stack_.reset();
    sql_.reset();
    if (db_) db_->Close();
    db_.reset();
    return std::exchange(dir_, std::string());
  }

 private:
  std::string dir_;
  std::unique_ptr<store::NodeStack> stack_;
  std::shared_ptr<sqlitestore::DB> db_;
  std::unique_ptr<sqlitestore::Store> sql_;
  storage::Store* top_ = nullptr;
  double openSeconds_ = 0;
  Error err_;
};

// The load average of the last minute, as the kernel reports it.
double loadAverage() {
  std::ifstream in("/proc/loadavg");
  double load = -1;
  in >> load;
  return load;
}

struct Stats {
  double median, min, max;
};

Stats statsOf(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  double median = n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  return {median, v.front(), v.back()};
}

}  // namespace

int main(int argc, char** argv) {
  // "-held N" anywhere: the at-scale section over a store holding N
  // envelopes; taken out before the positional arguments are read.
  int64_t heldCount = 0;
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "-held") == 0 && i + 1 < argc) {
      heldCount = std::max<int64_t>(std::atoll(argv[++i]), 0);
      continue;
    }
    args.push_back(argv[i]);
  }
  argc = static_cast<int>(args.size());
  argv = args.data();
  const int total = argc > 1 ? std::atoi(argv[1]) : 4000;
  const int rounds = std::max(argc > 2 ? std::atoi(argv[2]) : 5, 1);
  const int groupSize = argc > 3 ? std::atoi(argv[3]) : 500;
  const std::string mode = argc > 4 ? argv[4] : "all";
  const int chats = std::max(argc > 6 ? std::atoi(argv[6]) : 4, 1);

  auto keys = std::make_shared<BenchKeys>();
  auto pair = crypto::GenerateP256KeyPair();
  if (!pair.ok()) {
    std::fprintf(stderr, "keys: %s\n", pair.error().text().c_str());
    return 1;
  }
  keys->metaKey = crypto::GenerateAES256Key().value();
  keys->contentKey = crypto::GenerateAES256Key().value();
  keys->did = "did:vox:avatar-3yZe7d2mY4h5oQz9uN1bXkL8pWqRtV6sJcA";
  keys->pub = pair->pub;
  // The node the "real" roads run, and the chats its stores hold: the
  // bench's chat, the lanes' chats and others up to kHeldChats.
  constexpr int kHeldChats = 100;
  auto nodeID = identity::Generate("bench");
  if (!nodeID.ok()) {
    std::fprintf(stderr, "identity: %s\n", nodeID.error().text().c_str());
    return 1;
  }
  benchChats chatSet;
  chatSet.keys.metaKey = keys->metaKey;
  chatSet.keys.contentKey = keys->contentKey;
  chatSet.keys.senders = {{keys->did, pair->pub, pair->priv}};
  chatSet.chats.push_back(kChat);
  for (int other = 0; other < kHeldChats - 1; ++other) {
    chatSet.chats.push_back(other < chats ? kChat + "-" + std::to_string(other)
                                          : "bench-held-" + std::to_string(other));
  }
  gChats = &chatSet;

  std::string failure;
  // As a relay frame arrives: type and sender are not known before the
  // envelope is opened. History items name their type.
  auto build = [&](const std::string& chat, int i) -> std::optional<storage::RawEnvelope> {
    protocol::BuildParams p;
    p.ChatID = chat;
    p.HotPriv = pair->priv;
    p.HotPub = pair->pub;
    p.MetaKey = keys->metaKey;
    p.ContentKey = keys->contentKey;
    p.Fields = json::Value::MakeObject();
    p.Fields.Set("T", "M");
    p.Fields.Set("S", keys->did);
    p.Fields.Set("m", "сообщение номер " + std::to_string(i) + ", обычной длины для беседы");
    p.Fields.Set("f", "md");
    auto env = protocol::BuildEnvelope(std::move(p));
    if (!env.ok()) {
      failure = "build: " + env.error().text();
      return std::nullopt;
    }
    storage::RawEnvelope raw;
    raw.EnvelopeID = env->ID;
    raw.ChatID = chat;
    raw.TS = env->TS;
    raw.JSON = protocol::MarshalEnvelope(*env);
    raw.Origin = "recv";
    return raw;
  };

  std::fprintf(stderr, "building %d envelopes of one chat and %d of %d chats...\n", total, total,
               chats);
  std::vector<storage::RawEnvelope> raws, history;
  // Per chat, the envelopes of the several-chat road.
  std::vector<std::vector<storage::RawEnvelope>> lanes(static_cast<size_t>(chats));
  raws.reserve(static_cast<size_t>(total));
  history.reserve(static_cast<size_t>(total));
  for (int i = 0; i < total; ++i) {
    auto raw = build(kChat, i);
    if (!raw) break;
    raws.push_back(*raw);
    raw->EventType = "M";
    history.push_back(std::move(*raw));
    auto lane = build(kChat + "-" + std::to_string(i % chats), i);
    if (!lane) break;
    lanes[static_cast<size_t>(i % chats)].push_back(std::move(*lane));
  }
  if (!failure.empty()) {
    std::fprintf(stderr, "%s\n", failure.c_str());
    return 1;
  }
  const double n = static_cast<double>(raws.size());

  // Envelope JSON to a parsed, verified event.
  auto parse = [&](const storage::RawEnvelope& raw) -> Result<protocol::ParseResult> {
    auto env = protocol::UnmarshalEnvelope(raw.JSON);
    if (!env.ok()) return Errorf("unmarshal: %w", env.error());
    protocol::ParseParams pp;
    pp.Envelope = &*env;
    pp.MetaKey = keys->metaKey;
    pp.ContentKey = keys->contentKey;
    pp.SenderKey = [&](const std::string& d) { return keys->HotPub(raw.ChatID, d); };
    auto res = protocol::ParseEnvelope(pp);
    if (!res.ok()) return Errorf("parse: %w", res.error());
    if (!res->Verified) return Error::New("parse: unverified");
    return res;
  };
  auto verify = [&](std::span<const storage::RawEnvelope> list, std::string& fail) {
    for (const auto& raw : list) {
      auto res = parse(raw);
      if (!res.ok()) {
        fail = res.error().text();
        return;
      }
    }
  };
  // One thread per chat, as the transport's chat lanes run; the first
  // failure of any of them is kept.
  auto perChat = [&](const std::function<void(size_t, std::string&)>& fn) {
    std::vector<std::string> fails(lanes.size());
    std::vector<std::thread> threads;
    for (size_t c = 0; c < lanes.size(); ++c) threads.emplace_back([&, c] { fn(c, fails[c]); });
    for (auto& t : threads) t.join();
    for (const auto& f : fails) {
      if (!f.empty() && failure.empty()) failure = f;
    }
  };
  auto bare = [&]() -> Rate {
    Timer t;
    verify(raws, failure);
    return t.rate(n);
  };
  // The same envelopes on as many threads as the group road verifies on
  // (the caller and the verifiers' helpers), each claiming the next few as
  // it is free, as the group road's verifiers claim theirs: a thread that
  // runs slower leaves no others idle at the end.
  const size_t groupThreads = verifyPool::kThreads + 1;
  auto bareThreads = [&]() -> Rate {
    Timer t(CLOCK_PROCESS_CPUTIME_ID);
    constexpr size_t kClaim = 8;
    std::atomic<size_t> next{0};
    std::vector<std::string> fails(groupThreads);
    std::vector<std::thread> threads;
    for (size_t k = 0; k < groupThreads; ++k) {
      threads.emplace_back([&, k] {
        for (;;) {
          const size_t from = next.fetch_add(kClaim);
          if (from >= raws.size() || !fails[k].empty()) break;
          verify(std::span(raws).subspan(from, std::min(kClaim, raws.size() - from)), fails[k]);
        }
      });
    }
    for (auto& th : threads) th.join();
    for (const auto& f : fails) {
      if (!f.empty() && failure.empty()) failure = f;
    }
    return t.rate(n);
  };
  auto bareChats = [&]() -> Rate {
    Timer t(CLOCK_PROCESS_CPUTIME_ID);
    perChat([&](size_t c, std::string& fail) { verify(lanes[c], fail); });
    return t.rate(n);
  };

  // The three writes the group road makes per message, alone: the log's
  // row (logged as delivered), the timeline row, its payload sealed ahead
  // as the verifiers seal it, and the message's search terms, in transactions of the group's run length,
  // on a fresh store of the kind measured, with no parsing, checking or
  // engine around them. Its CPU per envelope beside a bare parse+verify's
  // is what the store alone leaves of the group road on the same threads.
  std::vector<storage::RawEnvelope> typedRaws;
  std::vector<storage::TimelineEvent> rowsOf;
  // The words live indexing takes of each message, and their order key.
  std::vector<std::pair<std::vector<std::string>, int64_t>> wordsOf;
  for (const auto& raw : raws) {
    auto res = parse(raw);
    if (!res.ok()) break;
    Event ev = eventFrom(std::move(res).value(), raw);
    auto row = timelineRowOf(ev);
    if (!row.ok()) break;
    storage::RawEnvelope typed = raw;
    typed.EventType = ev.Type;
    typed.Sender = ev.Sender;
    typedRaws.push_back(std::move(typed));
    rowsOf.push_back(std::move(row).value());
    auto seat = std::make_shared<Period>();
    seat->DID = ev.Sender;
    auto item = timelineItemOf(ev, "did:vox:avatar-benchnode", chatFacts{}, Periods{seat});
    if (item) {
      wordsOf.emplace_back(searchWordsOf(searchText({}, *item)), orderKeyOf(*item));
    } else {
      wordsOf.emplace_back();
    }
  }
  if (rowsOf.size() != raws.size()) {
    std::fprintf(stderr, "the rows of the store's writes alone could not be made\n");
    return 1;
  }
  auto storeAlone = [&](bool nodeStack) -> Rate {
    TempStore ts(nodeStack);
    auto* bw = dynamic_cast<storage::BatchWriter*>(ts.store());
    if (ts.err() || bw == nullptr) {
      failure = "store: " + (ts.err() ? ts.err().text() : std::string("no batches"));
      return {};
    }
    std::vector<storage::TimelineEvent> rows = rowsOf;
    if (auto* sealer = dynamic_cast<storage::TextSealer*>(ts.store())) {
      for (auto& row : rows) {
        auto sealed = sealer->SealText(row.Payload);
        if (!sealed.ok()) {
          failure = "seal: " + sealed.error().text();
          return {};
        }
        row.Payload = std::move(sealed).value();
      }
    }
    // The search terms, under the store's own fingerprint where it has one.
    std::vector<storage::TimelineTerms> terms;
    const termFingerprint fp(ts.store());
    for (size_t k = 0; k < rows.size(); ++k) {
      terms.push_back({rows[k].ChatID, rows[k].EventID, rows[k].EventID, wordsOf[k].second,
                       termsOfWords(wordsOf[k].first, fp)});
    }
    constexpr size_t kRun = batchSizer::kMax;
    Timer t;
    for (size_t from = 0; from < rows.size(); from += kRun) {
      const size_t to = std::min(rows.size(), from + kRun);
      Error err = bw->RunBatch([&](storage::Store& tx) -> Error {
        auto* termStore = storage::Port<storage::TimelineTermStore>(&tx);
        for (size_t k = from; k < to; ++k) {
          auto fresh = tx.SaveNewEnvelopeDelivered(typedRaws[k]);
          if (!fresh.ok()) return fresh.error();
          VOX_RETURN_IF_ERROR(tx.PutTimelineEvent(rows[k]));
          if (termStore != nullptr && !terms[k].Terms.empty()) {
            VOX_RETURN_IF_ERROR(termStore->PutTimelineTerms(terms[k]));
          }
        }
        return {};
      });
      if (err) {
        failure = "store writes: " + err.text();
        return {};
      }
    }
    return t.rate(n);
  };

  // Live envelopes per transaction on the several-chat road.
  std::vector<double> perCommit;
  // One road only, for a profiler: its commit counts are printed too.
  const bool profiling = argc > 5;
  // One road into a fresh store; checks that every envelope was delivered.
  // kind: "norows", "rows" or "real".
  // blocked: the intake filter runs with one person (not the sender)
  // blocked in the account's storage chat.
  auto roadWith = [&](bool nodeStack, const std::string& kind,
                      const std::function<void(Engine&)>& feed, bool live,
                      const std::vector<std::string>& chatIDs, clockid_t clock, bool blocked,
                      const HeldHistory* held = nullptr) -> Rate {
    TempStore ts(nodeStack, held);
    if (ts.err()) {
      failure = "store: " + ts.err().text();
      return {};
    }
    std::optional<blockedIntake> intake;
    if (blocked) {
      const std::string own = "did:vox:bench-self", storage = "bench-storage";
      storage::CollectionValue v;
      v.ChatID = storage;
      v.Owner = own;
      v.Name = "blocked";
      v.Key = PersonBlockKey("did:vox:someone-else");
      v.Pointer = R"({"i":"did:vox:someone-else","y":"account"})";
      v.State = R"({"t":1})";
      v.TS = 1;
      v.Author = own;
      if (Error err = ts.store()->PutCollectionValue(v)) {
        failure = "mark: " + err.text();
        return {};
      }
      // The node reads the marks through its author-filtered reader of the
      // account's own values: one read of the collection per envelope.
      auto* st = ts.store();
      auto marked = [st, own, storage] {
        std::set<std::string> out;
        auto values = st->CollectionValues(storage, own, "blocked");
        if (!values.ok()) return out;
        for (const auto& value : *values) {
          if (value.Author != own) continue;
          auto pointer = json::Parse(value.Pointer);
          if (pointer.ok()) out.insert(std::string(pointer->GetString("i")));
        }
        return out;
      };
      intake.emplace(blockedIntake{marked, *keys, own, storage});
    }
    // "real": the node itself over the store, its engine wired as it wires
    // it (every projection it registers, its search index, quarantine and
    // hooks); else an engine with the stand-in projection.
    std::unique_ptr<Node> node;
    std::unique_ptr<Engine> own;
    Engine* engine = nullptr;
    if (kind == "real") {
      NodeParts parts;
      parts.keys = keys;
      auto n = Node::New(*nodeID, ts.store(), std::move(parts));
      if (!n.ok()) {
        failure = "node: " + n.error().text();
        return {};
      }
      node = std::move(n).value();
      engine = &node->engine();
    } else {
      own = Engine::New(ts.store(), NewStoreDecoder(keys),
                        {std::make_shared<engine::testing::messageRows>(ts.store(), kind == "rows")});
      engine = &*own;
      if (live) engine->WithQuarantine(std::make_shared<StoreQuarantine>(ts.store()));
    }
    struct nodeCloser {
      std::unique_ptr<Node>& n;
      ~nodeCloser() {
        if (n) n->Close();
      }
    } closeNode{node};
    if (intake) {
      engine->WithIncomingDrop([&intake](const storage::RawEnvelope& raw, const Event* opened) {
        return intake->drops(raw, opened);
      });
    }
    // A held history is already in the log: only what the road adds counts.
    int64_t logged = 0;
    for (const auto& chat : chatIDs) {
      auto count = ts.store()->CountRawEnvelopes(chat);
      if (!count.ok()) {
        failure = "count in " + chat;
        return {};
      }
      logged -= *count;
    }
    const int64_t frames0 = ts.framesCommitted();
    const auto checkpoints0 = ts.checkpoints();
    Timer t(clock);
    feed(*engine);
    Rate rate = t.rate(n);
    rate.frames = static_cast<double>(ts.framesCommitted() - frames0) / n;
    rate.open = ts.openSeconds();
    rate.passes = static_cast<double>(ts.checkpoints().first - checkpoints0.first);
    rate.atCommit = static_cast<double>(ts.checkpoints().second - checkpoints0.second);
    rate.largestLog = ts.largestLog();
    if (profiling) {
      auto st = engine->commits().stats();
      std::fprintf(stderr,
                   "live commits: %lld transactions (%lld by the committer), %lld works, %lld "
                   "handed on ahead, %lld gathers ended by the window\n",
                   static_cast<long long>(st.transactions), static_cast<long long>(st.committed),
                   static_cast<long long>(st.works), static_cast<long long>(st.ahead),
                   static_cast<long long>(st.windowsOut));
    }
    if (chatIDs.size() > 1) {
      auto st = engine->commits().stats();
      perCommit.push_back(st.transactions > 0 ? static_cast<double>(st.works) /
                                                    static_cast<double>(st.transactions)
                                              : 0);
    }
    for (const auto& chat : chatIDs) {
      auto undelivered = ts.store()->ListUndelivered(chat, {});
      auto count = ts.store()->CountRawEnvelopes(chat);
      if (!undelivered.ok() || !undelivered->empty() || !count.ok()) {
        failure = "not all delivered in " + chat;
        return {};
      }
      logged += *count;
    }
    if (logged != total) {
      failure = "logged " + std::to_string(logged) + " of " + std::to_string(total);
      return {};
    }
    return rate;
  };
  auto road = [&](bool nodeStack, const std::string& kind, const std::function<void(Engine&)>& feed,
                  bool live, const std::vector<std::string>& chatIDs, clockid_t clock,
                  const HeldHistory* held = nullptr) -> Rate {
    return roadWith(nodeStack, kind, feed, live, chatIDs, clock, false, held);
  };
  auto groups = [&](Engine& e) {
    for (size_t i = 0; i < raws.size(); i += static_cast<size_t>(groupSize)) {
      size_t end = std::min(raws.size(), i + static_cast<size_t>(groupSize));
      std::vector<storage::RawEnvelope> group(history.begin() + static_cast<ptrdiff_t>(i),
                                              history.begin() + static_cast<ptrdiff_t>(end));
      Error err = e.HandleGroup(kChat, group, [&](const Error& err, const storage::RawEnvelope&) {
        if (failure.empty()) failure = "group: " + err.text();
      });
      if (err && failure.empty()) failure = "group: " + err.text();
    }
  };
  // As the node's receiver hands a relay frame on: opened first, then
  // handed to the engine, which may answer before it committed (the
  // outcome comes after the commit, on whichever thread committed it).
  // A road ends when every outcome came: the last envelopes may still be
  // committing when their lanes are done.
  std::mutex liveMu;  // outcomes come on other threads
  std::condition_variable liveCv;
  size_t outcomes = 0;
  auto live = [&](Engine& e, const storage::RawEnvelope& raw, std::string& fail) {
    e.HandleLiveAhead(raw, e.decoder().Decode(raw), [&](const Error& err) {
      {
        std::lock_guard g(liveMu);
        if (err && fail.empty()) fail = "live: " + err.text();
        ++outcomes;
      }
      liveCv.notify_all();
    });
  };
  auto allOutcomes = [&] {
    std::unique_lock g(liveMu);
    liveCv.wait(g, [&] { return outcomes == raws.size(); });
    outcomes = 0;
  };
  auto singles = [&](Engine& e) {
    std::string fail;
    for (const auto& raw : raws) live(e, raw, fail);
    allOutcomes();
    if (!fail.empty() && failure.empty()) failure = fail;
  };
  // The single road without an opened event: the filter opens the
  // metadata of every envelope itself.
  auto unopened = [&](Engine& e) {
    for (const auto& raw : raws) {
      if (Error err = e.Handle(raw); err && failure.empty()) failure = "single: " + err.text();
    }
  };
  auto chatLanes = [&](Engine& e) {
    // Outcomes may come after their lane ended: each lane's failure lives
    // until all came.
    std::vector<std::string> fails(lanes.size());
    perChat([&](size_t c, std::string&) {
      for (const auto& raw : lanes[c]) live(e, raw, fails[c]);
    });
    allOutcomes();
    for (const auto& f : fails) {
      if (!f.empty() && failure.empty()) failure = f;
    }
  };
  const std::vector<std::string> oneChat{kChat};
  std::vector<std::string> laneChats;
  for (size_t c = 0; c < lanes.size(); ++c) laneChats.push_back(kChat + "-" + std::to_string(c));

  // The held history: heldCount envelopes over kHeldChats chats, the
  // bench's chat taking half, the lanes' chats and the others the rest in
  // turn; built as the node builds its rows and opened once by the node.
  std::optional<HeldHistory> held;
  if (heldCount > 0 && argc <= 5) {
    auto key = seal::NewKey();
    if (!key.ok()) {
      std::fprintf(stderr, "seal key: %s\n", key.error().text().c_str());
      return 1;
    }
    std::string dir = (std::filesystem::temp_directory_path() / "vox-engine-held-XXXXXX").string();
    if (mkdtemp(dir.data()) == nullptr) {
      std::fprintf(stderr, "mkdtemp\n");
      return 1;
    }
    bench::heldHistoryOptions o;
    o.envelopes = heldCount;
    o.chats = chatSet.chats;
    o.settleAs = &*nodeID;
    o.progress = true;
    // Written apart: the process's memory printed below is then the roads'.
    auto h = bench::WriteHeldHistoryApart(dir, *key, o, chatSet.keys);
    held = HeldHistory{dir, *key, heldCount};
    if (!h.ok()) {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
      std::fprintf(stderr, "held history: %s\n", h.error().text().c_str());
      return 1;
    }
    std::printf(
        "held history of %lld envelopes over %zu chats (%lld term rows) written in %.0f s: set up "
        "%.1f s, rows %.1f s, indexes %.1f s, opened once by the node %.1f s\n",
        static_cast<long long>(heldCount), chatSet.chats.size(),
        static_cast<long long>(h->termRows), h->seconds, h->setUp, h->writing, h->indexing,
        h->settling);
  }
  struct heldRemoval {
    std::optional<HeldHistory>& h;
    ~heldRemoval() {
      std::error_code ec;
      if (h && !h->dir.empty()) std::filesystem::remove_all(h->dir, ec);
    }
  } removeHeld{held};

  if (argc > 5) {
    const std::string only = argv[5];
    const std::string kind = mode == "rows" || mode == "real" ? mode : "norows";
    Rate r = only == "chats"
                 ? road(true, kind, chatLanes, true, laneChats, CLOCK_PROCESS_CPUTIME_ID)
                 : road(true, kind, only == "live" ? std::function<void(Engine&)>(singles) : groups,
                        only == "live", oneChat, CLOCK_PROCESS_CPUTIME_ID);
    if (!failure.empty()) std::fprintf(stderr, "failed: %s\n", failure.c_str());
    std::fprintf(stderr, "%.0f envelopes/s, %.2f WAL frames per envelope\n", r.wall, r.frames);
    if (!perCommit.empty()) std::fprintf(stderr, "%.2f envelopes per commit\n", perCommit[0]);
    return failure.empty() ? 0 : 1;
  }
  std::printf("envelopes %d, %d rounds, groups of %d, %d chats at once\n", total, rounds, groupSize,
              chats);
  std::printf("load average before: %.2f\n", loadAverage());
  int rc = 0;
  // The projection kinds measured; "all" measures the node's own.
  std::vector<std::string> kinds;
  for (const std::string kind : {"norows", "rows", "real"}) {
    if (mode == kind || (mode == "both" && kind != "real") || (mode == "all" && kind == "real")) {
      kinds.push_back(kind);
    }
  }
  struct section {
    bool nodeStack = true;
    std::string kind;
    std::vector<double> bareRates, bareThreadRates, bareChatRates, groupRates, liveRates,
        chatsRates;
    std::vector<double> groupShare, liveShare, chatsShare;
    std::vector<double> groupCPU, liveCPU, chatsCPU, bareThreadsCPU, bareChatsCPU;
    std::vector<double> perCommit, groupFrames, liveFrames, chatsFrames;
    std::vector<double> storeRates, storeShare, storeBound;
  };
  std::vector<section> sections;
  for (const auto& kind : kinds) {
    for (bool nodeStack : {true, false}) {
      section sec;
      sec.nodeStack = nodeStack;
      sec.kind = kind;
      sections.push_back(std::move(sec));
    }
  }
  for (int r = 0; r < rounds; ++r) {
    for (section& sec : sections) {
      perCommit.clear();
      Rate b1 = bare();
      Rate bt = bareThreads();
      Rate g = road(sec.nodeStack, sec.kind, groups, false, oneChat, CLOCK_PROCESS_CPUTIME_ID);
      Rate b2 = bare();
      Rate l = road(sec.nodeStack, sec.kind, singles, true, oneChat, CLOCK_PROCESS_CPUTIME_ID);
      Rate bc = bareChats();
      Rate lc = road(sec.nodeStack, sec.kind, chatLanes, true, laneChats, CLOCK_PROCESS_CPUTIME_ID);
      if (sec.kind == "real") {
        Rate w = storeAlone(sec.nodeStack);
        if (w.cpu > 0) {
          // CPU per envelope: the writes' against a bare parse+verify's.
          const double bareCPU = (b1.cpu + b2.cpu) / 2;
          sec.storeRates.push_back(w.cpu);
          sec.storeShare.push_back(100 * bareCPU / w.cpu);
          sec.storeBound.push_back(100 / (1 + bareCPU / w.cpu));
        }
      }
      if (!failure.empty()) {
        std::fprintf(stderr, "failed: %s\n", failure.c_str());
        return 1;
      }
      const double b = (b1.wall + b2.wall) / 2;
      sec.bareRates.push_back(b);
      sec.bareThreadRates.push_back(bt.wall);
      sec.bareChatRates.push_back(bc.wall);
      sec.groupRates.push_back(g.wall);
      sec.liveRates.push_back(l.wall);
      sec.chatsRates.push_back(lc.wall);
      sec.groupShare.push_back(100 * g.wall / bt.wall);
      sec.liveShare.push_back(100 * l.wall / b);
      sec.chatsShare.push_back(100 * lc.wall / bc.wall);
      sec.groupCPU.push_back(g.share);
      sec.liveCPU.push_back(l.share);
      sec.chatsCPU.push_back(lc.share);
      sec.bareThreadsCPU.push_back(bt.share);
      sec.bareChatsCPU.push_back(bc.share);
      sec.perCommit.push_back(perCommit.empty() ? 0 : perCommit[0]);
      sec.groupFrames.push_back(g.frames);
      sec.liveFrames.push_back(l.frames);
      sec.chatsFrames.push_back(lc.frames);
    }
  }
  auto line = [](const char* name, const Stats& s, const char* unit) {
    std::printf("  %-36s median %9.1f %s   spread %9.1f – %9.1f\n", name, s.median, unit, s.min,
                s.max);
  };
  char threadsName[64];
  std::snprintf(threadsName, sizeof threadsName, "bare parse+verify, %zu threads", groupThreads);
  for (const section& sec : sections) {
    const std::string projections = sec.kind == "norows" ? ", timeline rows not written"
                                    : sec.kind == "rows" ? ", timeline rows written (stand-in)"
                                                         : "";
    if (sec.nodeStack) {
      std::printf("on the node's own store%s:\n", projections.c_str());
    } else {
      std::printf("on a bare SQL store, not the node's%s:\n", projections.c_str());
    }
    line("bare parse+verify, one thread", statsOf(sec.bareRates), "/s");
    line(threadsName, statsOf(sec.bareThreadRates), "/s");
    line("bare, a thread per chat", statsOf(sec.bareChatRates), "/s");
    line("group path", statsOf(sec.groupRates), "/s");
    line("live path, one chat", statsOf(sec.liveRates), "/s");
    line("live path, chats at once", statsOf(sec.chatsRates), "/s");
    Stats gs = statsOf(sec.groupShare), ls = statsOf(sec.liveShare), cs = statsOf(sec.chatsShare);
    line("group / bare on its threads (wall)", gs, "% ");
    line("live one chat / bare (wall)", ls, "% ");
    line("live chats / bare (wall)", cs, "% ");
    line("group, CPU share", statsOf(sec.groupCPU), "% ");
    line("bare on the group's threads, CPU share", statsOf(sec.bareThreadsCPU), "% ");
    line("live one chat, CPU share", statsOf(sec.liveCPU), "% ");
    line("live chats, CPU share", statsOf(sec.chatsCPU), "% ");
    line("bare a thread per chat, CPU share", statsOf(sec.bareChatsCPU), "% ");
    line("live chats, per commit", statsOf(sec.perCommit), "  ");
    line("group, WAL frames/envelope", statsOf(sec.groupFrames), "  ");
    line("live one chat, WAL frames/env", statsOf(sec.liveFrames), "  ");
    line("live chats, WAL frames/env", statsOf(sec.chatsFrames), "  ");
    if (!sec.storeRates.empty()) {
      line("store writes alone, per CPU second", statsOf(sec.storeRates), "/s");
      line("store writes / bare parse+verify (CPU)", statsOf(sec.storeShare), "% ");
      line("group at most, the writes alone added", statsOf(sec.storeBound), "% ");
    }
    if (sec.nodeStack && sec.kind == "real" &&
        (gs.median < 75 || ls.median < 50 || cs.median < 40)) {
      rc = 2;
    }
  }
  if (held) {
    // The three roads on a copy of the held history and on an empty store,
    // back to back in each round, every projection the node's own.
    const clockid_t proc = CLOCK_PROCESS_CPUTIME_ID;
    std::vector<double> gHeld, lHeld, cHeld, gShare, lShare, cShare, gFrames, lFrames, cFrames;
    std::vector<double> openEmpty, openHeld, passesEmpty, passesHeld, atCommitEmpty, atCommitHeld;
    std::vector<double> logEmpty, logHeld;
    for (int r = 0; r < rounds; ++r) {
      Rate ge = road(true, "real", groups, false, oneChat, proc);
      Rate gh = road(true, "real", groups, false, oneChat, proc, &*held);
      Rate le = road(true, "real", singles, true, oneChat, proc);
      Rate lh = road(true, "real", singles, true, oneChat, proc, &*held);
      Rate ce = road(true, "real", chatLanes, true, laneChats, proc);
      Rate ch = road(true, "real", chatLanes, true, laneChats, proc, &*held);
      if (!failure.empty()) {
        std::fprintf(stderr, "failed: %s\n", failure.c_str());
        return 1;
      }
      gHeld.push_back(gh.wall);
      lHeld.push_back(lh.wall);
      cHeld.push_back(ch.wall);
      gShare.push_back(100 * gh.wall / ge.wall);
      lShare.push_back(100 * lh.wall / le.wall);
      cShare.push_back(100 * ch.wall / ce.wall);
      gFrames.push_back(gh.frames);
      lFrames.push_back(lh.frames);
      cFrames.push_back(ch.frames);
      for (const Rate* e : {&ge, &le, &ce}) openEmpty.push_back(1000 * e->open);
      for (const Rate* h : {&gh, &lh, &ch}) openHeld.push_back(1000 * h->open);
      passesEmpty.push_back(ge.passes + le.passes + ce.passes);
      passesHeld.push_back(gh.passes + lh.passes + ch.passes);
      atCommitEmpty.push_back(ge.atCommit + le.atCommit + ce.atCommit);
      atCommitHeld.push_back(gh.atCommit + lh.atCommit + ch.atCommit);
      logEmpty.push_back(std::max({ge.largestLog, le.largestLog, ce.largestLog}));
      logHeld.push_back(std::max({gh.largestLog, lh.largestLog, ch.largestLog}));
    }
    std::string count = std::to_string(held->envelopes);
    for (int at = static_cast<int>(count.size()) - 3; at > 0; at -= 3) count.insert(at, ",");
    std::printf("at scale, %s envelopes held:\n", count.c_str());
    line("group path", statsOf(gHeld), "/s");
    line("live path, one chat", statsOf(lHeld), "/s");
    line("live path, chats at once", statsOf(cHeld), "/s");
    line("group / on the empty store", statsOf(gShare), "% ");
    line("live one chat / on the empty store", statsOf(lShare), "% ");
    line("live chats / on the empty store", statsOf(cShare), "% ");
    line("group, WAL frames/envelope", statsOf(gFrames), "  ");
    line("live one chat, WAL frames/env", statsOf(lFrames), "  ");
    line("live chats, WAL frames/env", statsOf(cFrames), "  ");
    line("checkpoints in the background, empty", statsOf(passesEmpty), "  ");
    line("checkpoints in the background, held", statsOf(passesHeld), "  ");
    line("log restarts at its limit, empty", statsOf(atCommitEmpty), "  ");
    line("log restarts at its limit, held", statsOf(atCommitHeld), "  ");
    line("longest log at a commit, empty", statsOf(logEmpty), "pg");
    line("longest log at a commit, held", statsOf(logHeld), "pg");
    line("open of the store, empty", statsOf(openEmpty), "ms");
    line("open of the store, held", statsOf(openHeld), "ms");
    // What the process holds: the envelopes of the rounds, the stores'
    // page caches (SQLite's default, about 2 MB a connection) and the
    // opened-payload cache (bounded by its own constant).
    std::ifstream status("/proc/self/status");
    for (std::string l; std::getline(status, l);) {
      if (l.rfind("VmHWM:", 0) == 0 || l.rfind("VmRSS:", 0) == 0) {
        std::printf("  process %s\n", l.c_str());
      }
    }
  }
  std::printf("load average after: %.2f\n", loadAverage());
  if (mode == "all" || mode == "blocked") {
    // The intake filter with one person blocked against nobody blocked, in
    // interleaved rounds: the live road (the opened event's sender serves)
    // and the single road (the filter opens every envelope's metadata).
    std::vector<double> liveShare, singleShare, liveFree, liveBlocked;
    for (int r = 0; r < rounds; ++r) {
      const clockid_t own = CLOCK_THREAD_CPUTIME_ID;
      Rate free = roadWith(true, "norows", singles, true, oneChat, own, false);
      Rate blocked = roadWith(true, "norows", singles, true, oneChat, own, true);
      Rate sFree = roadWith(true, "norows", unopened, false, oneChat, own, false);
      Rate sBlocked = roadWith(true, "norows", unopened, false, oneChat, own, true);
      if (!failure.empty()) {
        std::fprintf(stderr, "failed: %s\n", failure.c_str());
        return 1;
      }
      liveFree.push_back(free.wall);
      liveBlocked.push_back(blocked.wall);
      liveShare.push_back(100 * blocked.wall / free.wall);
      singleShare.push_back(100 * sBlocked.wall / sFree.wall);
    }
    std::printf("intake filter, one person blocked (the node's own store):\n");
    line("live, nobody blocked", statsOf(liveFree), "/s");
    line("live, one blocked", statsOf(liveBlocked), "/s");
    line("live blocked / free (wall)", statsOf(liveShare), "% ");
    line("single blocked / free (wall)", statsOf(singleShare), "% ");
  }
  if (rc != 0) {
    std::printf(
        "below the aim on the node's own store (group 75 %% of bare on its threads, live of "
        "one chat 50 %%, live chats 40 %%)\n");
  }
  return 0;
}
