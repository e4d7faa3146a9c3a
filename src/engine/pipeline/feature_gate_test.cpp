/*
 * Tests the feature gate, the configuration sources, key-epoch restoring, the error kinds and the
 * event type tables against in-memory fakes. The fakes count calls or keep the last input, so a
 * test can check how an answer was reached as well as the answer itself. Several tests run in
 * stages on one store, each stage building on what the earlier ones saved, so their steps cannot
 * be reordered freely.
 */
#include "engine/pipeline/feature_gate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "engine/pipeline/event_types.h"
#include "engine/pipeline/pipeline.h"
#include "engine/pipeline/quarantine.h"
#include "engine/pipeline/settings.h"
#include "engine/core/testing_fakes.h"
#include "storage/testing_null_store.h"

namespace vox::engine {
namespace VOX_FILE_LOCAL {

// Configuration in a map, with prefix reads that can be made to fail.
class CfgStore : public storage::testing::NullStore, public storage::ConfigPrefixStore {
 public:
  std::map<std::string, std::string> values;
  std::string failPrefix;
  // Counts single-key reads, which lets a test prove that a value came from the prefetched map.
  int gets = 0;
  Result<std::optional<std::string>> GetConfig(const std::string& key) override {
    ++gets;
    auto it = values.find(key);
    if (it == values.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  Error SetConfig(const std::string& key, const std::string& value) override {
    values[key] = value;
    return {};
  }
  Result<std::map<std::string, std::string>> ConfigByPrefix(const std::string& prefix) override {
    // Fails on an exact match alone, so one prefix read can break while the others still work.
    if (prefix == failPrefix) return Error::New("диск");
    std::map<std::string, std::string> out;
    for (const auto& [k, v] : values) {
      // A match at position 0 means the key starts with the prefix.
      if (k.rfind(prefix, 0) == 0) out[k] = v;
    }
    return out;
  }
};

Event Ev(const std::string& type, const std::string& chat = "c") {
  Event e;
  e.ID = "e-" + type;
  e.ChatID = chat;
  e.Type = type;
  return e;
}

// Walks one chat through the gate's states: unknown, receipts off, reactions off, and stored flags
// that cannot be parsed.
TEST(FeatureGate, RefusesWhatTheGenesisTurnedOff) {
  CfgStore cfg;
  featureGate gate(&cfg);
  EXPECT_EQ(gate.Types(), (std::vector<std::string>{"RR", "RC", "RX"}));

  // No creator key is stored yet, so even a reaction nobody has forbidden must wait, with an error
  // that is not permanent.
  Error wait = gate.Apply(Ev("RX"));
  EXPECT_EQ(wait.text(), "обещания чата c ещё не известны: genesis не разобран (retry)");
  EXPECT_FALSE(IsPermanentReject(wait));

  cfg.values["membership:creator:c"] = "did:vox:avatar-a";
  // The flags go in as receipts, then reactions; the unset one must not show up in the stored
  // JSON.
  ASSERT_FALSE(saveFeatures(&cfg, "c", false, std::nullopt));
  EXPECT_EQ(cfg.values["membership:genesis-features:c"], R"({"readReceipts":false})");
  Error rr = gate.Apply(Ev("RR"));
  EXPECT_TRUE(IsPermanentReject(rr));
  EXPECT_EQ(rr.text(), "квитанции: чат c их не ведёт (genesis ft.readReceipts=false)");
  EXPECT_FALSE(gate.Apply(Ev("RX")));

  // This save replaces the earlier one, so receipts, refused a moment ago, pass again.
  ASSERT_FALSE(saveFeatures(&cfg, "c", std::nullopt, false));
  EXPECT_FALSE(gate.Apply(Ev("RR")));
  EXPECT_EQ(gate.Apply(Ev("RC")).text(), "реакции: чат c их не ведёт (genesis ft.reactions=false)");

  // Damaged JSON falls back to both features on; the creator key alone keeps the chat known.
  cfg.values["membership:genesis-features:c"] = "{broken";
  // The temporary source lives until the end of this full expression, long enough for the
  // reference passed in.
  ChatFeatures f = chatFeaturesFrom(*std::make_unique<storeCfg>(&cfg), "c");
  EXPECT_TRUE(f.Known && f.ReadReceipts && f.Reactions);
}

TEST(FeatureGate, FieldsFromGenesis) {
  struct Case {
    const char* meta;
    int outcome;
    std::optional<bool> rr, rx;
  };
  // Null counts as absent, while an empty object counts as parsed with neither flag set. In both
  // malformed cases the flags must stay empty.
  const Case cases[] = {
      {R"({"T":"G"})", kFeaturesAbsent, {}, {}},
      {R"({"ft":null})", kFeaturesAbsent, {}, {}},
      {R"({"ft":{}})", kFeaturesParsed, {}, {}},
      {R"({"ft":{"readReceipts":false,"reactions":true}})", kFeaturesParsed, false, true},
      {R"({"ft":{"reactions":"yes"}})", kFeaturesMalformed, {}, {}},
      {R"({"ft":[1]})", kFeaturesMalformed, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.meta);
    auto got = FeatureFieldsFrom(json::Parse(c.meta).value());
    EXPECT_EQ(got.Outcome, c.outcome);
    EXPECT_EQ(got.Fields.ReadReceipts, c.rr);
    EXPECT_EQ(got.Fields.Reactions, c.rx);
  }
}

// Runs the gate inside a real engine: a reaction that arrives before the genesis is kept in the
// log and reaches the timeline on a later sweep.
TEST(FeatureGate, ReactionBeforeGenesisAppliesOnceItIsIn) {
  testing::MemLog log;
  CfgStore cfg;
  auto decoder = std::make_shared<testing::FakeDecoder>();
  auto timeline = std::make_shared<testing::RecordingProjection>(std::vector<std::string>{"RX"});
  // The gate stands before the timeline, so its error keeps the reaction from being applied there.
  auto engine = Engine::New(&log, decoder, {std::make_shared<featureGate>(&cfg), timeline});
  storage::RawEnvelope rx{"rx1", "c", 1, testing::fakeEnvelope("RX", "did:b"), "recv", "RX", "did:b", 0};
  EXPECT_NE(engine->Handle(rx).text().find("(retry)"), std::string::npos);
  // The row exists but is not marked delivered, which is what leaves it for the sweep.
  EXPECT_FALSE(log.row("c", "rx1")->delivered);
  // Stands in for applying the genesis: the creator key is all the gate needs to know the chat.
  cfg.values["membership:creator:c"] = "did:a";
  auto n = engine->Sweep("c");
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 1);
  // Exactly one entry shows that the first, refused attempt never reached the timeline.
  EXPECT_EQ(timeline->applied(), std::vector<std::string>{"rx1"});
}

// The prefetched source is used whole or not at all: one failed prefix read must switch every
// lookup back to the store.
TEST(Settings, PrefetchedConfigFallsBackWhole) {
  CfgStore cfg;
  cfg.values = {{"chat:a", "1"}, {"membership:creator:a", "x"}, {"invite:class-hint:a", "h"},
                {"other", "no"}};
  auto src = batchChatCfg(&cfg);
  EXPECT_NE(dynamic_cast<mapCfg*>(src.get()), nullptr);
  EXPECT_EQ(src->get("membership:creator:a"), "x");
  // This key is in the store but under none of the prefetched prefixes, so the map answers as if
  // it were unset.
  EXPECT_EQ(src->get("other"), "");
  EXPECT_EQ(cfg.gets, 0);

  // The other prefixes could still be read, yet the source must become the direct one; "other" is
  // now found because each key is asked of the store.
  cfg.failPrefix = "membership:";
  src = batchChatCfg(&cfg);
  EXPECT_NE(dynamic_cast<storeCfg*>(src.get()), nullptr);
  EXPECT_EQ(src->get("chat:a"), "1");
  EXPECT_EQ(src->get("other"), "no");
}

// Counts as new only the links it has not seen, as the chat-key model
// counts only epochs it did not hold.
class Restorer : public ChainRestorer {
 public:
  std::vector<ChainLink> links;
  std::set<std::string> held;
  int calls = 0;
  Result<int> RestoreChain(const std::string&, const std::vector<ChainLink>& l) override {
    ++calls;
    // Overwritten on each call, so tests see the links of the latest call, not a running total.
    links = l;
    int learnt = 0;
    // Links are told apart by the sealed text alone; insert reports true the first time, so a
    // repeated link adds 0.
    for (const auto& link : l) learnt += held.insert(link.Sealed).second ? 1 : 0;
    return learnt;
  }
};

// The key rows are read by type: the whole log is never listed.
class typedLog final : public testing::MemLog {
 public:
  Result<std::vector<storage::RawEnvelope>> ListRawEnvelopes(const std::string&) override {
    // Records a failure without stopping the test, so a value still has to be returned.
    ADD_FAILURE() << "the whole log was read";
    return std::vector<storage::RawEnvelope>{};
  }
  Result<std::vector<storage::RawEnvelope>> ListRawEnvelopesOfTypes(
      const std::string& chat, const storage::StringList& types) override {
    ++typedReads;
    // The qualified call reaches the base listing and bypasses the override above, which would
    // fail the test.
    auto all = MemLog::ListRawEnvelopes(chat);
    std::vector<storage::RawEnvelope> out;
    for (auto& r : *all) {
      if (std::find(types.begin(), types.end(), r.EventType) != types.end()) out.push_back(r);
    }
    return out;
  }
  int typedReads = 0;
};

// Collects the links that rotations in the log carry and hands them over in one call, then repeats
// the call to show that known links are not counted again.
TEST(Settings, RestoreKeyEpochsFromChainLinks) {
  typedLog log;
  Restorer keys;
  // The lambda returns nothing because a fatal assertion needs a void function; a failed save
  // leaves the lambda, not the whole test.
  auto save = [&](const std::string& id, const std::string& type, const std::string& pm,
                  const std::string& pc) {
    protocol::Envelope env;
    env.V = 3;
    env.ID = id;
    env.C = "c";
    env.PM = pm;
    env.PC = pc;
    storage::RawEnvelope raw{id, "c", 1, protocol::MarshalEnvelope(env), "recv", type, "", 0};
    ASSERT_FALSE(log.SaveRawEnvelope(raw));
  };
  // A rotation with neither sealed field gives no link, and then the restorer must not be called
  // at all.
  save("a", "CK", "", "");
  auto none = RestoreKeyEpochs(&log, &keys, "c");
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, 0);
  EXPECT_EQ(keys.calls, 0);

  save("b", "CK", "pm-b", "pc-b");
  // Has a sealed field but is no rotation, so its type must keep "pm-m" out of the links.
  save("m", "M", "pm-m", "");
  save("d", "CK", "", "pc-d");
  auto got = RestoreKeyEpochs(&log, &keys, "c");
  ASSERT_TRUE(got.ok());
  // Two links from "b" and one from "d" make 3; "a" has none and "m" does not count.
  EXPECT_EQ(*got, 3);
  // Within an envelope the meta link comes before the content link, and envelopes keep their log
  // order.
  EXPECT_EQ(keys.links, (std::vector<ChainLink>{{"meta", "pm-b", "b"}, {"content", "pc-b", "b"},
                                                {"content", "pc-d", "d"}}));
  EXPECT_GE(log.typedReads, 2);
  // Again, as at a reconnect: nothing new is learnt.
  EXPECT_EQ(*RestoreKeyEpochs(&log, &keys, "c"), 0);
  // Without a restorer the answer is 0 and not an error.
  EXPECT_EQ(*RestoreKeyEpochs(&log, nullptr, "c"), 0);
}

class heldEntries final : public storage::testing::NullStore {
 public:
  std::vector<storage::QuarantineEntry> entries;
  // Ignores the chat asked for, so a test should add entries of one chat only.
  Result<std::vector<storage::QuarantineEntry>> ListQuarantine(const std::string&) override {
    return entries;
  }
};

// A newcomer after a rotation holds only the newest epoch: the rotations
// leading back are not read yet, logged unread or held for their epoch,
// and their links are what opens them. Only those held for an epoch
// count, and a flood of unread links is cut to the newest.
TEST(Settings, RestoreKeyEpochsFromEnvelopesNotReadYet) {
  typedLog log;
  Restorer keys;
  heldEntries held;
  auto envelope = [](const std::string& id, const std::string& pm, const std::string& pc) {
    protocol::Envelope env;
    env.V = 3;
    env.ID = id;
    env.C = "c";
    env.PM = pm;
    env.PC = pc;
    return protocol::MarshalEnvelope(env);
  };
  // The empty event type marks a row logged but not read yet; its links count although its type is
  // unknown.
  ASSERT_FALSE(log.SaveRawEnvelope({"u", "c", 1, envelope("u", "pm-u", "pc-u"), "recv", "", "", 0}));
  // Already read as "M", so unlike the row above it must give no link.
  ASSERT_FALSE(log.SaveRawEnvelope({"m", "c", 2, envelope("m", "pm-m", ""), "recv", "M", "", 0}));
  auto hold = [&](const std::string& id, std::string_view reason) {
    storage::QuarantineEntry e;
    e.EnvelopeID = id;
    e.ChatID = "c";
    e.JSON = envelope(id, "pm-" + id, "");
    e.Reason = std::string(reason);
    held.entries.push_back(e);
  };
  // Two entries that differ in the reason they are held: the first waits for an epoch and gives
  // its link, the second must be passed over.
  hold("q", kHeldNoEpoch);
  hold("s", kHeldUnproven);
  auto got = RestoreKeyEpochs(&log, &keys, "c", &held);
  ASSERT_TRUE(got.ok()) << got.error().text();
  // Links from the log come first and those from held entries after them.
  EXPECT_EQ(keys.links, (std::vector<ChainLink>{{"meta", "pm-u", "u"},
                                                {"content", "pc-u", "u"},
                                                {"meta", "pm-q", "q"}}));

  // With "u" giving two links and "q" one, the flood brings the total to kMaxUnreadChainLinks + 3,
  // so three have to be dropped.
  for (int i = 0; i < kMaxUnreadChainLinks; ++i) {
    const std::string id = "f" + std::to_string(i);
    ASSERT_FALSE(log.SaveRawEnvelope({id, "c", 10 + i, envelope(id, "junk", ""), "recv", "", "", 0}));
  }
  ASSERT_TRUE(RestoreKeyEpochs(&log, &keys, "c", &held).ok());
  ASSERT_EQ(keys.links.size(), static_cast<size_t>(kMaxUnreadChainLinks));
  // The held link stands at the end of the list and must survive the cut.
  EXPECT_EQ(keys.links.back(), (ChainLink{"meta", "pm-q", "q"}));
}

// Checks that an error's kind outlives rewording and wrapping, since callers decide by kind and
// not by text.
TEST(Settings, ErrorKinds) {
  const Error cause = Error::New("узел: файл неизвестен");
  Error named = NamedError(cause, "узел: файл %s неизвестен", "f1");
  EXPECT_EQ(named.text(), "узел: файл f1 неизвестен");
  // The text now names the file, yet the error still matches the general one it was made from.
  EXPECT_TRUE(Is(named, cause));
  Error refused = NewRemovalRefused("не админ");
  EXPECT_EQ(refused.text(), "исключение не по праву: не админ");
  ASSERT_NE(As<RemovalRefusedError>(refused), nullptr);
  EXPECT_EQ(As<RemovalRefusedError>(Errorf("x: %w", refused))->Reason(), "не админ");
  Error byRight = Errorf("обёртка: %w", PermanentRejectByRight("нет права %s", "x"));
  EXPECT_TRUE(IsPermanentReject(byRight));
  // A refusal by right is also a permanent one, but not the other way round, as the next line
  // shows.
  EXPECT_TRUE(IsRejectByRight(byRight));
  EXPECT_FALSE(IsRejectByRight(PermanentReject("нет")));
}

TEST(EventTypes, Classification) {
  struct Case {
    const char* type;
    const char* category;
    bool neverLogged;
  };
  // "SV", "X" and "ABC" show that having no category does not by itself keep a type out of the
  // log; "m" shows that case matters.
  const Case cases[] = {
      {"G", "membership", false}, {"SC", "membership", false}, {"M", "messages", false},
      {"ST", "messages", false},  {"SP", "stickers", false},   {"TE", "threads", false},
      {"RR", "receipts", false},  {"RX", "reactions", false},  {"CR", "calls", false},
      {"FI", "media", false},     {"SV", "", false},           {"X", "", false},
      {"m", "", false},           {"CJ", "", true},            {"DL", "", true},
      {"CSA", "", true},          {"BRQ", "", true},           {"TY", "", true},
      {"FW", "", true},           {"ABC", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    EXPECT_EQ(ClassifyEventType(c.type), c.category);
    EXPECT_EQ(isNeverLogged(c.type), c.neverLogged);
  }
  const char* never[] = {"DL", "SQ", "SR", "SA", "CSA", "CRQ", "CRS", "TY", "PR", "RP", "BRQ",
                         "BRS", "BRN", "BRA", "BRC", "BSC", "CJ", "CQ", "CL", "CD", "CS", "FW"};
  for (const char* t : never) EXPECT_TRUE(isNeverLogged(t)) << t;
  // The 16 visible types plus "RC", "RX" and "RR", with "RR" last.
  EXPECT_EQ(timelineTypes().size(), 19u);
  EXPECT_EQ(timelineTypes().back(), "RR");
  EXPECT_EQ(syncLetter("crq"), "q");
  EXPECT_EQ(syncLetter("CRQ"), "");
}

TEST(EventTypes, Scopes) {
  auto fa = eventScopes("c", "FA");
  // A fatal check, because the lines below index into the list.
  ASSERT_EQ(fa.size(), 5u);
  EXPECT_EQ(fa[3], (ViewScope{"queue", "", ""}));
  EXPECT_EQ(fa[2], (ViewScope{"chats", "", "c"}));
  EXPECT_EQ(eventScopes("c", "M").size(), 3u);
  EXPECT_EQ(eventScopes("c", "RR")[0], (ViewScope{"receipts", "c", ""}));
  EXPECT_EQ(eventScopes("c", "TY"), (std::vector<ViewScope>{{"activity", "c", ""}}));
  EXPECT_TRUE(eventScopes("c", "m").empty());
  // Shown in the timeline but without scopes of its own, so "G" calls for the general notice.
  EXPECT_TRUE(eventScopes("c", "G").empty());
}

}  // namespace
}  // namespace vox::engine
