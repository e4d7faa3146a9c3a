// Received "M" envelopes of one chat through the engine pipeline into a
// file-backed SQL store, by two roads: the live path (one envelope at a
// time through the engine's single-envelope entry, as a relay frame
// arrives) and the group path (history groups). Beside them, in the same
// rounds, the bare rate of reading and verifying the same envelopes
// (envelope JSON to a parsed, verified event): each road is given as a
// share of that rate. Rounds interleave the three, so that a slower
// machine phase hits all of them; the median and spread are printed.
//
//   vox_engine_bench [envelopes=4000] [rounds=5] [group=500] [norows|rows|real|both|all]
//                    [profile=group|live]
//
// With a profile road, only that road runs (once), for a profiler. The
// stores go under TMPDIR: on a disk, the live path's one transaction per
// envelope writes its log pages through the file system (about 5 pages an
// envelope, 13 with timeline rows), and the store's checkpoint task syncs
// the disk beside it; TMPDIR=/dev/shm shows the rate without the disk.
// "norows": the timeline stand-in only takes the event, so what is measured
// is the engine and its log writes. "rows": it writes a real timeline row
// per message, adding the timeline table's own cost. "real": every
// projection is the node's own (membership, chat keys, feature gate and the
// timeline projection, which writes the row with the event's whole payload).
// Aims: group path at least 60 %, live path at least 50 % of the bare rate;
// with every projection real, the group path at least 50 %.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "engine/chatkeys/chatkeys.h"
#include "engine/membership/membership.h"
#include "engine/pipeline/decoder.h"
#include "engine/pipeline/feature_gate.h"
#include "engine/pipeline/pipeline.h"
#include "engine/safety/quarantine.h"
#include "engine/timeline/timeline.h"
#include "protocol/build.h"
#include "protocol/parse.h"
#include "sqlitestore/store.h"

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

// Writes one timeline row per message, in the open batch when there is one.
class TimelineStandIn : public BatchProjection {
 public:
  TimelineStandIn(storage::Store* store, bool rows) : store_(store), rows_(rows) {}
  Error Apply(const Event& ev) override { return ApplyWith(*store_, ev); }
  Error ApplyWith(storage::Store& tx, const Event& ev) override {
    if (!rows_) return {};
    storage::TimelineEvent row;
    row.ChatID = ev.ChatID;
    row.EventID = ev.ID;
    row.TS = ev.TS;
    row.Pos = ev.TS;
    row.Type = ev.Type;
    row.Sender = ev.Sender;
    row.InTimeline = true;
    row.Payload = ev.Text;
    return tx.PutTimelineEvent(row);
  }
  std::vector<std::string> Types() override { return {"M"}; }

 private:
  storage::Store* store_;
  bool rows_;
};

// The node's identity as the chat-key projection asks for it.
class BenchIdentity : public ChatKeyIdentity {
 public:
  std::string DID() override { return "did:vox:avatar-benchnode"; }
  std::vector<std::string> HotPrivateKeys() override { return {}; }
  std::string HotPubSPKIB64() override { return ""; }
};

// The projections a node registers, over the store.
struct RealProjections {
  readyMarks marks;
  TimelinePort port;
  timelineBook book;
  std::vector<std::shared_ptr<Projection>> list;
  RealProjections(storage::Store* store, std::shared_ptr<KeySource> keys)
      : marks(store),
        book(timelineDeps{"did:vox:avatar-benchnode", store, std::move(keys), &marks, &port,
                          nullptr}) {
    list = {std::make_shared<Membership>(store, store),
            std::make_shared<ChatKeys>(store, std::make_shared<BenchIdentity>()),
            std::make_shared<featureGate>(store), std::make_shared<timelineProjection>(&book)};
  }
};

double threadSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Rates per wall second and per second of this thread's CPU: on a shared
// machine the second shows the code's own cost.
struct Rate {
  double wall = 0, cpu = 0;
};

struct Timer {
  double w0 = wallSeconds(), c0 = threadSeconds();
  Rate rate(double n) const { return {n / (wallSeconds() - w0), n / (threadSeconds() - c0)}; }
  static double wallSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
};

// A fresh file-backed store in a temporary directory, removed afterwards.
class TempStore {
 public:
  TempStore() {
    dir_ = (std::filesystem::temp_directory_path() / "vox-engine-bench-XXXXXX").string();
    if (mkdtemp(dir_.data()) == nullptr) {
      err_ = Error::New("mkdtemp");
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
    store_ = std::move(s).value();
  }
  ~TempStore() {
    store_.reset();
    if (db_) db_->Close();
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  const Error& err() const { return err_; }
  sqlitestore::Store* store() { return store_.get(); }

 private:
  std::string dir_;
  std::shared_ptr<sqlitestore::DB> db_;
  std::unique_ptr<sqlitestore::Store> store_;
  Error err_;
};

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
  const int total = argc > 1 ? std::atoi(argv[1]) : 4000;
  const int rounds = std::max(argc > 2 ? std::atoi(argv[2]) : 5, 1);
  const int groupSize = argc > 3 ? std::atoi(argv[3]) : 500;
  const std::string mode = argc > 4 ? argv[4] : "all";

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

  std::fprintf(stderr, "building %d envelopes...\n", total);
  std::vector<storage::RawEnvelope> raws, history;
  raws.reserve(static_cast<size_t>(total));
  history.reserve(static_cast<size_t>(total));
  for (int i = 0; i < total; ++i) {
    protocol::BuildParams p;
    p.ChatID = kChat;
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
      std::fprintf(stderr, "build: %s\n", env.error().text().c_str());
      return 1;
    }
    storage::RawEnvelope raw;
    raw.EnvelopeID = env->ID;
    raw.ChatID = kChat;
    raw.TS = env->TS;
    raw.JSON = protocol::MarshalEnvelope(*env);
    raw.Origin = "recv";
    // As a relay frame arrives: type and sender are not known before the
    // envelope is opened. History items name their type.
    raws.push_back(raw);
    raw.EventType = "M";
    history.push_back(std::move(raw));
  }
  const double n = static_cast<double>(raws.size());
  std::string failure;

  // Envelope JSON to a parsed, verified event.
  auto bare = [&]() -> Rate {
    Timer t;
    for (const auto& raw : raws) {
      auto env = protocol::UnmarshalEnvelope(raw.JSON);
      if (!env.ok()) {
        failure = "unmarshal: " + env.error().text();
        return {};
      }
      protocol::ParseParams pp;
      pp.Envelope = &*env;
      pp.MetaKey = keys->metaKey;
      pp.ContentKey = keys->contentKey;
      pp.SenderKey = [&](const std::string& d) { return keys->HotPub(kChat, d); };
      auto res = protocol::ParseEnvelope(pp);
      if (!res.ok() || !res->Verified) {
        failure = "parse: " + (res.ok() ? std::string("unverified") : res.error().text());
        return {};
      }
    }
    return t.rate(n);
  };

  // One road into a fresh store; checks that every envelope was delivered.
  // kind: "norows", "rows" or "real".
  auto road = [&](const std::string& kind, const std::function<void(Engine&)>& feed,
                  bool live) -> Rate {
    TempStore ts;
    if (ts.err()) {
      failure = "store: " + ts.err().text();
      return {};
    }
    std::unique_ptr<RealProjections> real;
    std::vector<std::shared_ptr<Projection>> projections;
    if (kind == "real") {
      real = std::make_unique<RealProjections>(ts.store(), keys);
      projections = real->list;
    } else {
      projections = {std::make_shared<TimelineStandIn>(ts.store(), kind == "rows")};
    }
    auto engine = Engine::New(ts.store(), NewStoreDecoder(keys), projections);
    if (live) engine->WithQuarantine(std::make_shared<StoreQuarantine>(ts.store()));
    Timer t;
    feed(*engine);
    Rate rate = t.rate(n);
    auto undelivered = ts.store()->ListUndelivered(kChat, {});
    size_t left = undelivered.ok() ? undelivered->size() : raws.size();
    auto count = ts.store()->CountRawEnvelopes(kChat);
    if (left > 0 || !count.ok() || *count != total) {
      failure = "not all delivered (" + std::to_string(left) + " left)";
      return {};
    }
    return rate;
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
  auto singles = [&](Engine& e) {
    for (const auto& raw : raws) {
      if (Error err = e.HandleLive(raw); err && failure.empty()) failure = "live: " + err.text();
    }
  };

  if (argc > 5) {
    const std::string only = argv[5];
    road(mode == "rows" || mode == "real" ? mode : "norows",
         only == "live" ? std::function<void(Engine&)>(singles) : groups, only == "live");
    if (!failure.empty()) std::fprintf(stderr, "failed: %s\n", failure.c_str());
    return failure.empty() ? 0 : 1;
  }
  std::printf("envelopes %d, %d rounds, groups of %d\n", total, rounds, groupSize);
  int rc = 0;
  for (const std::string kind : {"norows", "rows", "real"}) {
    if (mode != "all" && mode != kind && !(mode == "both" && kind != "real")) continue;
    std::vector<double> bareRates, groupRates, liveRates, groupShare, liveShare;
    std::vector<double> groupCPUShare, liveCPUShare;
    for (int r = 0; r < rounds; ++r) {
      Rate b1 = bare();
      Rate g = road(kind, groups, false);
      Rate b2 = bare();
      Rate l = road(kind, singles, true);
      if (!failure.empty()) {
        std::fprintf(stderr, "failed: %s\n", failure.c_str());
        return 1;
      }
      Rate b{(b1.wall + b2.wall) / 2, (b1.cpu + b2.cpu) / 2};
      bareRates.push_back(b.wall);
      groupRates.push_back(g.wall);
      liveRates.push_back(l.wall);
      groupShare.push_back(100 * g.wall / b.wall);
      liveShare.push_back(100 * l.wall / b.wall);
      groupCPUShare.push_back(100 * g.cpu / b.cpu);
      liveCPUShare.push_back(100 * l.cpu / b.cpu);
    }
    auto line = [](const char* name, const Stats& s, const char* unit) {
      std::printf("  %-24s median %9.1f %s   spread %9.1f – %9.1f\n", name, s.median, unit,
                  s.min, s.max);
    };
    std::printf("%s:\n", kind == "norows"  ? "timeline rows not written"
                         : kind == "rows" ? "timeline rows written (stand-in)"
                                          : "every projection real");
    line("bare parse+verify", statsOf(bareRates), "/s");
    line("group path", statsOf(groupRates), "/s");
    line("live path", statsOf(liveRates), "/s");
    Stats gs = statsOf(groupShare), ls = statsOf(liveShare);
    line("group / bare (wall)", gs, "% ");
    line("live / bare (wall)", ls, "% ");
    line("group / bare (thread CPU)", statsOf(groupCPUShare), "% ");
    line("live / bare (thread CPU)", statsOf(liveCPUShare), "% ");
    if (kind == "real" ? gs.median < 50 : (gs.median < 60 || ls.median < 50)) rc = 2;
  }
  if (rc != 0) {
    std::printf("below the aim (group 60 %%, live 50 %% of bare; real projections: group 50 %%)\n");
  }
  return 0;
}
