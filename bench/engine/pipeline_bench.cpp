// Received "M" envelopes of one chat through the engine pipeline, in history
// groups, into a file-backed SQL store with a timeline stand-in that writes
// one timeline row per message (or nothing, see below); beside it, on the same envelopes in the same
// run, the bare rate of reading and verifying them (envelope JSON to parsed,
// verified event). The pipeline's aim is half the bare rate or better.
//
//   vox_engine_bench [envelopes=100000] [group=500] [norows|rows]
//
// By default the timeline stand-in only takes the event ("norows"): what is
// measured is the engine and its log writes. "rows" makes it write a real
// timeline row as well, adding the timeline table's own cost.
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "engine/pipeline/decoder.h"
#include "engine/pipeline/pipeline.h"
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

double threadSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double wallSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

int fail(const std::string& what, const Error& err) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), err.text().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const int total = argc > 1 ? std::atoi(argv[1]) : 100000;
  const int groupSize = argc > 2 ? std::atoi(argv[2]) : 500;
  const bool rows = argc > 3 && std::string(argv[3]) == "rows";

  auto keys = std::make_shared<BenchKeys>();
  auto pair = crypto::GenerateP256KeyPair();
  if (!pair.ok()) return fail("keys", pair.error());
  keys->metaKey = crypto::GenerateAES256Key().value();
  keys->contentKey = crypto::GenerateAES256Key().value();
  keys->did = "did:vox:avatar-3yZe7d2mY4h5oQz9uN1bXkL8pWqRtV6sJcA";
  keys->pub = pair->pub;

  std::fprintf(stderr, "building %d envelopes...\n", total);
  std::vector<storage::RawEnvelope> raws;
  raws.reserve(static_cast<size_t>(total));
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
    if (!env.ok()) return fail("build", env.error());
    storage::RawEnvelope raw;
    raw.EnvelopeID = env->ID;
    raw.ChatID = kChat;
    raw.TS = env->TS;
    raw.JSON = protocol::MarshalEnvelope(*env);
    raw.Origin = "recv";
    raw.EventType = "M";
    raw.Sender = keys->did;
    raws.push_back(std::move(raw));
  }

  // Bare: envelope JSON to a parsed, verified event.
  double w0 = wallSeconds(), c0 = threadSeconds();
  for (const auto& raw : raws) {
    auto env = protocol::UnmarshalEnvelope(raw.JSON);
    if (!env.ok()) return fail("unmarshal", env.error());
    protocol::ParseParams pp;
    pp.Envelope = &*env;
    pp.MetaKey = keys->metaKey;
    pp.ContentKey = keys->contentKey;
    pp.SenderKey = [&](const std::string& d) { return keys->HotPub(kChat, d); };
    auto res = protocol::ParseEnvelope(pp);
    if (!res.ok() || !res->Verified) return fail("parse", res.ok() ? Error::New("unverified") : res.error());
  }
  double bareWall = wallSeconds() - w0, bareCPU = threadSeconds() - c0;

  // The decoder alone, for the split of the pipeline's cost.
  double decodeCPU = 0;
  {
    auto decoder = NewStoreDecoder(keys);
    c0 = threadSeconds();
    for (const auto& raw : raws) {
      auto ev = decoder->Decode(raw);
      if (!ev.ok()) return fail("decode", ev.error());
    }
    decodeCPU = threadSeconds() - c0;
  }

  // The pipeline into a fresh file-backed store.
  std::string dir = (std::filesystem::temp_directory_path() / "vox-engine-bench-XXXXXX").string();
  if (mkdtemp(dir.data()) == nullptr) return fail("tempdir", Error::New("mkdtemp"));
  int rc = 0;
  {
    auto db = sqlitestore::Open(dir + "/node.db");
    if (!db.ok()) return fail("open", db.error());
    auto store = sqlitestore::Store::New(*db);
    if (!store.ok()) return fail("store", store.error());
    auto timeline = std::make_shared<TimelineStandIn>(store->get(), rows);
    auto engine = Engine::New(store->get(), NewStoreDecoder(keys), {timeline});
    int failures = 0;
    std::string firstFailure;
    w0 = wallSeconds();
    c0 = threadSeconds();
    for (size_t i = 0; i < raws.size(); i += static_cast<size_t>(groupSize)) {
      size_t end = std::min(raws.size(), i + static_cast<size_t>(groupSize));
      std::vector<storage::RawEnvelope> group(raws.begin() + static_cast<ptrdiff_t>(i),
                                              raws.begin() + static_cast<ptrdiff_t>(end));
      engine->HandleGroup(kChat, group, [&](const Error& e, const storage::RawEnvelope&) {
        if (failures++ == 0) firstFailure = e.text();
      });
    }
    double pipeWall = wallSeconds() - w0, pipeCPU = threadSeconds() - c0;
    auto undelivered = store.value()->ListUndelivered(kChat, {});
    size_t left = undelivered.ok() ? undelivered->size() : raws.size();
    if (failures > 0 || left > 0) {
      std::fprintf(stderr, "failures=%d undelivered=%zu first=%s\n", failures, left,
                   firstFailure.c_str());
      rc = 1;
    }
    double n = static_cast<double>(raws.size());
    std::printf("envelopes                %d (groups of %d, timeline rows %s)\n", total, groupSize,
                rows ? "written" : "not written");
    std::printf("bare parse+verify        %9.0f /s wall   %9.0f /s thread CPU\n", n / bareWall,
                n / bareCPU);
    std::printf("decoder alone            %9.0f /s thread CPU\n", n / decodeCPU);
    std::printf("pipeline (group, SQL)    %9.0f /s wall   %9.0f /s thread CPU\n", n / pipeWall,
                n / pipeCPU);
    std::printf("pipeline / bare          %8.1f %% wall     %8.1f %% thread CPU\n",
                100.0 * bareWall / pipeWall, 100.0 * bareCPU / pipeCPU);
    store.value().reset();
    (*db)->Close();
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return rc;
}
