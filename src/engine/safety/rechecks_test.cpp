// Quarantine rechecks over a scripted receive path and over a node's own,
// and the start-up version checks of the read models.
#include "engine/safety/rechecks.h"

#include <gtest/gtest.h>

#include "base/log.h"
#include "base/test_ok.h"
#include "engine/core/testing_fakes.h"
#include "engine/membership/testing_kit.h"
#include "engine/safety/safety_port.h"
#include "storage/forwarding_store.h"

namespace vox::engine {
namespace VOX_FILE_LOCAL {

using namespace testing;

const std::string kChat = "default:group:q";

// The fake quarantine, keeping the reasons of its rejections and counting
// its claims.
class recordingQuarantine final : public FakeQuarantine {
 public:
  Result<std::vector<storage::QuarantineEntry>> Claim(const std::string& chat) override {
    ++claims;
    return FakeQuarantine::Claim(chat);
  }
  Error Reject(const std::string& reason, const storage::QuarantineEntry& e) override {
    rejected[e.EnvelopeID] = reason;
    return FakeQuarantine::Reject(reason, e);
  }
  void hold(const std::string& id, const std::string& json = "{}") {
    storage::QuarantineEntry e;
    e.EnvelopeID = id;
    e.ChatID = kChat;
    e.JSON = json.empty() ? id : json;
    VOX_EXPECT_OK(Hold(e));
  }
  std::atomic<int> claims{0};
  std::map<std::string, std::string> rejected;
};

bool loggedText(const log::CaptureSink& logs, std::string_view text) {
  for (const auto& l : logs.Records()) {
    if (l.find(text) != std::string::npos) return true;
  }
  return false;
}

TEST(QuarantineRechecks, AChatWithoutEntriesStartsNothing) {
  auto q = std::make_shared<recordingQuarantine>();
  int received = 0;
  quarantineRechecks r(q, [&](const storage::QuarantineEntry&) {
    ++received;
    return kEndIntake;
  });
  r.recheckQuarantine(kChat);
  r.recheckQuarantineNow(kChat);
  r.recheckQuarantineAll();
  EXPECT_EQ(received, 0);
  EXPECT_EQ(q->claims, 0);
}

TEST(QuarantineRechecks, OutcomeWordsSortTheEntries) {
  struct row {
    ReceiveEnd end;
    bool kept;
  };
  const std::vector<row> rows = {
      {kEndKnown, false},      {kEndLeftChatUnparsed, false}, {kEndBrokenFrame, false},
      {kEndPresence, false},   {kEndChatGone, false},         {kEndIntake, true},
      {kEndKnockHeld, true},   {"no-such-word", true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.end);
    auto q = std::make_shared<recordingQuarantine>();
    q->hold("e1", "e1");
    log::CaptureSink logs;
    quarantineRechecks rc(q, [&](const storage::QuarantineEntry&) { return r.end; });
    rc.recheckQuarantine(kChat);
    EXPECT_EQ(q->Has(kChat, "e1"), r.kept);
    if (!r.kept) {
      EXPECT_EQ(q->rejected["e1"], "no-intake:" + r.end);
    }
    const bool unnamed = r.kept && r.end != kEndIntake;
    EXPECT_EQ(loggedText(logs, "исход приёма не назван в наборах"), unnamed);
    // Nothing left the quarantine or everything did: one claim each way.
    EXPECT_EQ(q->claims, r.kept ? 1 : 2);
  }
}

TEST(QuarantineRechecks, APassRepeatsOnlyWhileEntriesLeave) {
  auto q = std::make_shared<recordingQuarantine>();
  q->hold("a", "a");
  q->hold("b", "b");
  std::vector<std::string> seen;
  // The seat of "a" arrived: the pipeline takes it on its first replay.
  quarantineRechecks rc(q, [&](const storage::QuarantineEntry& e) {
    const std::string& frame = e.JSON;
    seen.push_back(frame);
    if (frame == "a") {
      VOX_EXPECT_OK(q->Release(kChat, "a"));
    }
    return kEndIntake;
  });
  rc.recheckQuarantine(kChat);
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "b"}));
  EXPECT_EQ(q->claims, 2);
  EXPECT_TRUE(q->Has(kChat, "b"));
}

TEST(QuarantineRechecks, ExtraCyclesStopAtEightAndReleaseTheRecheck) {
  auto q = std::make_shared<recordingQuarantine>();
  q->hold("a", "a");
  int replays = 0;
  quarantineRechecks* self = nullptr;
  // Every replay asks for one more cycle from inside the running recheck,
  // as a key taken during the replay would: it must not wait on itself.
  quarantineRechecks rc(q, [&](const storage::QuarantineEntry&) {
    ++replays;
    self->recheckQuarantineNow(kChat);
    return kEndIntake;
  });
  self = &rc;
  log::CaptureSink logs;
  rc.recheckQuarantineNow(kChat);
  EXPECT_EQ(replays, kMaxRecheckCycles);
  EXPECT_TRUE(loggedText(logs, "просьбы о перепроверке не кончаются"));
  EXPECT_TRUE(loggedText(logs, "кругов=8"));
  // The recheck ended: the next one starts afresh.
  replays = 0;
  quarantineRechecks plain(q, [&](const storage::QuarantineEntry&) {
    ++replays;
    return kEndIntake;
  });
  plain.recheckQuarantine(kChat);
  EXPECT_EQ(replays, 1);
}

TEST(QuarantineRechecks, ARecheckRunningElsewhereIsJoinedByNowAndRefusedByPlain) {
  auto q = std::make_shared<recordingQuarantine>();
  q->hold("a", "a");
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false;
  std::atomic<int> replays{0};
  quarantineRechecks rc(q, [&](const storage::QuarantineEntry&) {
    if (replays++ == 0) {
      std::unique_lock lk(mu);
      entered = true;
      cv.notify_all();
      cv.wait(lk, [&] { return release; });
    }
    return kEndIntake;
  });
  std::thread first([&] { rc.recheckQuarantine(kChat); });
  {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return entered; });
  }
  // Refused while one runs: returns without a replay of its own.
  rc.recheckQuarantine(kChat);
  EXPECT_EQ(replays, 1);
  std::atomic<bool> joined{false};
  std::thread waiter([&] {
    rc.recheckQuarantineNow(kChat);
    joined = true;
  });
  // The waiter either joined the running recheck or has not started yet:
  // it cannot have returned while the first pass holds the recheck.
  EXPECT_FALSE(joined);
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  first.join();
  waiter.join();
  EXPECT_TRUE(joined);
  // The first pass, then at least the cycle the waiter asked for (or its own
  // recheck when it came after the end).
  EXPECT_GE(replays, 2);
}

// ---- On a node

// Counts the verdict resets of each chat and fails them for the chats in
// fail.
class resetGate final : public storage::ForwardingStore {
 public:
  using ForwardingStore::ForwardingStore;
  Error ResetDelivered(const std::string& chat) override {
    std::lock_guard lk(mu);
    ++resets[chat];
    if (fail.count(chat) > 0) return Error::New("журнал: сброс подстроенно не удался");
    return ForwardingStore::ResetDelivered(chat);
  }
  int resetsOf(const std::string& chat) {
    std::lock_guard lk(mu);
    return resets[chat];
  }
  std::mutex mu;
  std::map<std::string, int> resets;
  std::set<std::string> fail;
};

class chatStatePushes final : public TimelinePort {
 public:
  void pushChatState(const std::string& chat) override {
    std::lock_guard lk(mu);
    ++pushes[chat];
  }
  int of(const std::string& chat) {
    std::lock_guard lk(mu);
    return pushes[chat];
  }
  std::mutex mu;
  std::map<std::string, int> pushes;
};

struct versionNode {
  kitMember self = newMember("node");
  sqlitestore::testing::TempStore store;
  resetGate gate{&store.store()};
  std::shared_ptr<chatStatePushes> timeline = std::make_shared<chatStatePushes>();
  std::shared_ptr<recordingQuarantine> quarantine = std::make_shared<recordingQuarantine>();
  std::unique_ptr<Node> node;
  Error startErr;

  versionNode(const std::vector<std::string>& chats, const std::map<std::string, std::string>& config,
              const std::set<std::string>& failing = {}) {
    for (const auto& chat : chats) {
      storage::Chat c;
      c.ID = chat;
      VOX_EXPECT_OK(store->UpsertChat(c));
      VOX_EXPECT_OK(store->SetParticipation(chat, {"member", 1, 0}));
    }
    for (const auto& [k, v] : config) VOX_EXPECT_OK(store->SetConfig(k, v));
    gate.fail = failing;
  }
  void start() {
    NodeParts parts;
    parts.quarantine = quarantine;
    parts.ports.timeline = timeline;
    auto n = Node::New(self.id, &gate, std::move(parts));
    if (!n.ok()) {
      startErr = n.error();
      return;
    }
    node = std::move(n).value();
  }
  ~versionNode() {
    if (node) node->Close();
  }
  std::optional<std::string> config(std::string_view key) {
    return store->GetConfig(std::string(key)).value();
  }
};

TEST(StartupVersions, TheIntakeRulesVersion) {
  struct row {
    const char* name;
    std::vector<std::string> chats;
    std::optional<std::string> stored;
    std::set<std::string> failing;
    int resetsOfA;  // of chat "a", when there is one
    std::optional<std::string> after;
  };
  const std::vector<row> rows = {
      {"missing, chats", {"a", "b"}, std::nullopt, {}, 1, "3"},
      {"unparsable", {"a"}, "x", {}, 1, "3"},
      {"current", {"a"}, "3", {}, 0, "3"},
      {"older", {"a"}, "2", {}, 1, "3"},
      {"no chats: stamped first", {}, std::nullopt, {}, 0, "3"},
      // A chat left unreset keeps the version for the next start.
      {"one chat fails", {"a", "b"}, "2", {"b"}, 1, "2"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    std::map<std::string, std::string> config{{std::string(kProfileVersionKey), "4"}};
    if (r.stored) config[std::string(kIntakeRulesVersionKey)] = *r.stored;
    versionNode v(r.chats, config, r.failing);
    v.start();
    VOX_ASSERT_OK(v.startErr);
    EXPECT_EQ(v.config(kIntakeRulesVersionKey), r.after);
    if (!r.chats.empty()) {
      EXPECT_EQ(v.gate.resetsOf("a"), r.resetsOfA);
    }
  }
}

TEST(StartupVersions, TheMaterialisationProfileVersion) {
  struct row {
    const char* name;
    std::vector<std::string> chats;
    std::optional<std::string> stored;
    std::set<std::string> failing;
    bool replays;  // chat "a" is replayed
    std::optional<std::string> after;
  };
  const std::vector<row> rows = {
      {"current", {"a"}, "4", {}, false, "4"},
      {"missing", {"a"}, std::nullopt, {}, true, "4"},
      {"empty", {"a"}, "", {}, true, "4"},
      {"older", {"a"}, "3", {}, true, "4"},
      {"no chats", {}, std::nullopt, {}, false, "4"},
      // One chat that cannot be replayed: the start goes on, the others are
      // replayed, and the version waits for the next start.
      {"one chat fails", {"a", "b"}, "3", {"b"}, true, "3"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    std::map<std::string, std::string> config{{std::string(kIntakeRulesVersionKey), "3"}};
    if (r.stored) config[std::string(kProfileVersionKey)] = *r.stored;
    versionNode v(r.chats, config, r.failing);
    v.start();
    VOX_ASSERT_OK(v.startErr);
    EXPECT_EQ(v.config(kProfileVersionKey), r.after);
    if (!r.chats.empty()) {
      EXPECT_EQ(v.gate.resetsOf("a"), r.replays ? 1 : 0);
    }
    if (r.replays) {
      EXPECT_TRUE(v.node->timelineReady("a"));
    }
  }
}

TEST(StartupVersions, AReplayLeavingTimelineEnvelopesUndeliveredKeepsTheChatNotReady) {
  versionNode v({"a", "w"}, {{std::string(kProfileVersionKey), "4"},
                             {std::string(kIntakeRulesVersionKey), "3"}});
  // An "M" of a chat whose genesis never came waits undelivered.
  kitMember m = newMember("m");
  json::Value f = json::Value::MakeObject();
  f.Set("T", "M");
  f.Set("text", "ждёт");
  built b = buildEvent(m, "w", f).value();
  storage::RawEnvelope raw = b.raw();
  raw.ChatID = "w";
  raw.EventType = "M";
  VOX_ASSERT_OK(v.store->SaveRawEnvelope(raw));
  v.start();
  VOX_ASSERT_OK(v.startErr);

  const int before = v.timeline->of("w");
  auto applied = Rematerialize(*v.node, "w");
  VOX_ASSERT_OK(applied.error());
  EXPECT_EQ(*applied, 0);
  EXPECT_FALSE(v.node->timelineReady("w"));
  EXPECT_EQ(v.timeline->of("w"), before + 1);

  VOX_ASSERT_OK(Rematerialize(*v.node, "a").error());
  EXPECT_TRUE(v.node->timelineReady("a"));
}

TEST(NodeRechecks, ReplaysThroughTheReceivePathEndKnownAndLeftChatEntries) {
  const std::string left = "default:group:left";
  versionNode v({kChat, left}, {{std::string(kProfileVersionKey), "4"},
                                {std::string(kIntakeRulesVersionKey), "3"}});
  // Left a moment ago: still winding the chat down.
  const int64_t nowMS = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
  VOX_ASSERT_OK(v.store->SetParticipation(left, {"leaving", nowMS - 60'000, nowMS - 1'000}));
  v.start();
  VOX_ASSERT_OK(v.startErr);
  kitMember m = newMember("m");
  json::Value f = json::Value::MakeObject();
  f.Set("T", "M");
  f.Set("text", "x");

  // Already in the log.
  built known = buildEvent(m, kChat, f).value();
  storage::RawEnvelope raw = known.raw();
  raw.EventType = "M";
  VOX_ASSERT_OK(v.store->SaveRawEnvelope(raw));
  v.quarantine->hold(known.id(), known.json);
  v.node->ports().safety->recheckQuarantine(kChat);
  EXPECT_FALSE(v.quarantine->Has(kChat, known.id()));
  EXPECT_EQ(v.quarantine->rejected[known.id()], "no-intake:known");

  // Sealed under keys this node lacks, in a chat it no longer takes part in.
  built sealed = buildSealed(m, left, f, std::string(32, 'm'), std::string(32, 'c')).value();
  storage::QuarantineEntry e;
  e.EnvelopeID = sealed.id();
  e.ChatID = left;
  e.JSON = sealed.json;
  VOX_ASSERT_OK(v.quarantine->Hold(e));
  v.node->ports().safety->recheckQuarantineNow(left);
  EXPECT_FALSE(v.quarantine->Has(left, sealed.id()));
  EXPECT_EQ(v.quarantine->rejected[sealed.id()], "no-intake:left-chat-unparsed");
}

}  // namespace
}  // namespace vox::engine
