/*
 * Tests the name filter and the display order on plain values, then the backfill against an
 * in-memory store and a decoder that reads JSON fields. namesStore can be told to fail a log read
 * or a config write, which shows that a stopped pass leaves no done mark. The last test starts a
 * whole node and waits for the mark to appear.
 */
#include "engine/readmodels/past_names.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "base/log.h"
#include "base/test_ok.h"
#include "engine/membership/testing_kit.h"
#include "storage/testing_null_store.h"

namespace vox::engine {
namespace VOX_FILE_LOCAL {

// The ID is type plus time, such as "CM50", and meta has to be valid JSON because the parse result
// is taken unchecked.
Event named(const char* type, const char* sender, int64_t ts, const char* meta) {
  Event ev;
  ev.ID = std::string(type) + std::to_string(ts);
  ev.Type = type;
  ev.Sender = sender;
  ev.TS = ts;
  ev.Meta = json::Parse(meta).value();
  return ev;
}

// A list with a single stay covering from <= ts < to; a to of 0 would leave it open.
Periods stay(const char* did, int64_t from, int64_t to) {
  auto p = std::make_shared<Period>();
  p->DID = did;
  p->From = from;
  p->To = to;
  return {p};
}

// Runs each event alone with creator "C", whose stay covers 10 up to but not including 100. The
// genesis cases sit at 5, before that stay, so the first one also shows that a genesis needs no
// membership. The rename at 150 fails on the stay alone, since its sender and fields are fine.
TEST(PastNames, AcceptedNames) {
  const Periods periods = stay("C", 10, 100);
  struct Case {
    const char* name;
    Event ev;
    bool taken;
  } cases[] = {
      {"creator's genesis", named("G", "C", 5, R"({"cn":"Старт","cat":5})"), true},
      {"genesis of someone else", named("G", "X", 5, R"({"cn":"Старт","cat":5})"), false},
      {"no time", named("G", "C", 5, R"({"cn":"Старт"})"), false},
      {"zero time", named("G", "C", 5, R"({"cn":"Старт","cat":0})"), false},
      {"empty name", named("G", "C", 5, R"({"cn":"","cat":5})"), false},
      {"creator's rename while a member", named("CM", "C", 50, R"({"cn":"Новое","cat":50})"), true},
      {"rename outside the stay", named("CM", "C", 150, R"({"cn":"Новое","cat":150})"), false},
      {"rename with a class field", named("CM", "C", 50, R"({"cn":"Новое","cat":50,"ct":"group"})"), false},
      {"rename with a key proof", named("CM", "C", 50, R"({"cn":"Новое","cat":50,"kp":{}})"), false},
      // The backfill trusts only the creator: another admin's rename is not taken.
      {"rename by another admin", named("CM", "X", 50, R"({"cn":"Чужое","cat":50})"), false},
      {"other types", named("M", "C", 50, R"({"cn":"Новое","cat":50})"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(acceptedChatNames({c.ev}, "C", periods).size(), c.taken ? 1u : 0u);
    // With no known creator nothing is accepted, not even the events taken one line above.
    EXPECT_TRUE(acceptedChatNames({c.ev}, "", periods).empty());
  }
  // Oldest first, whatever the given order.
  EXPECT_EQ(acceptedChatNames({named("CM", "C", 50, R"({"cn":"Б","cat":50})"),
                               named("G", "C", 5, R"({"cn":"А","cat":5})")},
                              "C", periods),
            (std::vector<chatName>{{"А", 5}, {"Б", 50}}));
}

// "А" and "Б" share the time 30, so the name decides between them; "Старое" at 10 comes last and
// the current title at 20 drops out. A chat with no stored names gives an empty list.
TEST(PastNames, NewestFirstWithoutTheCurrentTitle) {
  mapCfg cfg(std::map<std::string, std::string>{
      {"chat:names:c",
       R"([{"n":"Старое","at":10},{"n":"Б","at":30},{"n":"А","at":30},{"n":"Сейчас","at":20}])"}});
  EXPECT_EQ(pastNamesFrom(cfg, "c", "Сейчас"), (std::vector<std::string>{"А", "Б", "Старое"}));
  EXPECT_TRUE(pastNamesFrom(cfg, "other", "").empty());
}

// Chats, configuration, logged "G"/"CM" envelopes (their JSON is the
// event's type, sender, time and metadata) and membership journals.
class namesStore : public storage::testing::NullStore {
 public:
  std::vector<storage::Chat> chats;
  std::map<std::string, std::string> cfg;
  std::map<std::string, std::vector<storage::RawEnvelope>> log;
  std::map<std::string, std::vector<storage::MembershipEvent>> journal;
  // IDs of chats whose log read returns an error.
  std::set<std::string> badLogs;
  // Config keys whose write returns an error and leaves the old value in place.
  std::set<std::string> badWrites;

  Result<std::vector<storage::Chat>> ListChats() override { return chats; }
  // An absent key is a successful read of an empty optional, not an error; the backfill tells the
  // two apart when it looks for its mark.
  Result<std::optional<std::string>> GetConfig(const std::string& key) override {
    auto it = cfg.find(key);
    if (it == cfg.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  Error SetConfig(const std::string& key, const std::string& value) override {
    if (badWrites.count(key)) return Error::New("запись");
    cfg[key] = value;
    return {};
  }
  Result<std::vector<storage::RawEnvelope>> ListRawEnvelopesOfTypes(
      const std::string& chat, const storage::StringList& types) override {
    // Pins the request itself: the backfill has to ask for both types in one call, in this order.
    EXPECT_EQ(types, (storage::StringList{"G", "CM"}));
    if (badLogs.count(chat)) return Error::New("журнал");
    // A chat that was never logged to gets an empty list here, as "quiet" does below.
    return log[chat];
  }
  Result<std::vector<storage::MembershipEvent>> ListMembershipEvents(const std::string& chat) override {
    return journal[chat];
  }

  // Sets up what the backfill needs to accept a rename: the stored creator, and a join at time 1
  // with no end. Renames by the creator from time 1 on therefore fall within an open stay.
  void addChat(const std::string& id, const std::string& creator) {
    storage::Chat c;
    c.ID = id;
    chats.push_back(c);
    cfg["membership:creator:" + id] = creator;
    storage::MembershipEvent j;
    j.ID = "j-" + id;
    j.TS = 1;
    j.Type = "J";
    j.Sender = creator;
    journal[id] = {j};
  }
  // Meta is spliced in as raw JSON while type and sender go between quotes without escaping, so
  // they must not contain quotes or backslashes.
  void logEvent(const std::string& chat, const std::string& type, const std::string& sender,
                int64_t ts, const std::string& meta) {
    storage::RawEnvelope r;
    r.ChatID = chat;
    r.EnvelopeID = chat + type + std::to_string(ts);
    r.JSON = R"({"type":")" + type + R"(","sender":")" + sender + R"(","ts":)" +
             std::to_string(ts) + R"(,"meta":)" + meta + "}";
    log[chat].push_back(r);
  }
};

// Reads back the JSON that logEvent writes. The fields are dereferenced unchecked, so any other
// envelope text must be the word "undecodable", which gives an error instead.
class fieldsDecoder : public Decoder {
 public:
  Result<Event> Decode(const storage::RawEnvelope& raw) override {
    if (raw.JSON == "undecodable") return Error::New("не открылся");
    VOX_ASSIGN_OR_RETURN(json::Value v, json::Parse(raw.JSON));
    Event ev;
    ev.ID = raw.EnvelopeID;
    ev.ChatID = raw.ChatID;
    ev.Type = v.Find("type")->str();
    ev.Sender = v.Find("sender")->str();
    ev.TS = *v.Find("ts")->AsInt64();
    ev.Meta = *v.Find("meta");
    return ev;
  }
};

// The stored "Первое" at 40 is later than the genesis at 10 and keeps its time, while "Второе" is
// added at 30. The envelope that does not decode must not stop the pass, and a chat without events
// must get no names entry.
TEST(PastNames, BackfillTakesTheCreatorsNamesOnce) {
  namesStore st;
  fieldsDecoder dec;
  st.addChat("a", "C");
  st.logEvent("a", "G", "C", 10, R"({"cn":"Первое","cat":10})");
  st.logEvent("a", "CM", "X", 20, R"({"cn":"Чужое","cat":20})");
  st.logEvent("a", "CM", "C", 30, R"({"cn":"Второе","cat":30})");
  st.log["a"].push_back(storage::RawEnvelope{});
  st.log["a"].back().JSON = "undecodable";
  st.addChat("quiet", "C");
  st.cfg["chat:names:a"] = R"([{"n":"Первое","at":40}])";

  EXPECT_TRUE(fillPastNamesOnce(Context::Background(), st, dec));
  // A later recorded time stays; the creator's rename is added; the other
  // admin's is not.
  EXPECT_EQ(decodeChatNames(st.cfg["chat:names:a"]),
            (std::vector<chatName>{{"Первое", 40}, {"Второе", 30}}));
  EXPECT_EQ(st.cfg.count("chat:names:quiet"), 0u);
  EXPECT_EQ(st.cfg["names-index:filled"], "1");

  // Done once: the next start reads nothing.
  st.cfg.erase("chat:names:a");
  st.badLogs.insert("a");
  EXPECT_FALSE(fillPastNamesOnce(Context::Background(), st, dec));
  EXPECT_EQ(st.cfg.count("chat:names:a"), 0u);
}

// Each case stops the pass at a different step: before the first log read, at that read, and at
// the write of the names. All three must return false and leave the mark unset.
TEST(PastNames, BackfillStopsWithoutTheMark) {
  struct Case {
    const char* name;
    bool cancelled, badLog, badWrite;
    const char* logged;  // the error line, when one is expected
  } cases[] = {
      {"node closing", true, false, false, nullptr},
      {"journal unreadable", false, true, false, "указатель прошлых имён: журнал чата"},
      {"names unwritable", false, false, true, "указатель прошлых имён: запись"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    namesStore st;
    fieldsDecoder dec;
    st.addChat("a", "C");
    st.logEvent("a", "G", "C", 10, R"({"cn":"Первое","cat":10})");
    if (c.badLog) st.badLogs.insert("a");
    if (c.badWrite) st.badWrites.insert("chat:names:a");
    auto [ctx, cancel] = WithCancel(Context::Background());
    if (c.cancelled) cancel();
    // Has to exist before the call so that the lines logged during it are captured.
    log::CaptureSink sink;
    EXPECT_FALSE(fillPastNamesOnce(ctx, st, dec));
    EXPECT_EQ(st.cfg.count("names-index:filled"), 0u);
    // Starts true when no error line is expected, so the cancelled case passes without looking for
    // one.
    bool found = c.logged == nullptr;
    for (const auto& l : sink.Lines()) found = found || l.find(c.logged) != std::string::npos;
    EXPECT_TRUE(found);
  }
}

// The test never calls the backfill itself, so it polls the store until the mark shows that the
// node has run it.
TEST(PastNames, TheNodeRunsTheBackfillAtStart) {
  testing::kitNode n({"c"});
  ASSERT_TRUE(testing::eventually([&] {
    auto v = n.store->GetConfig("names-index:filled");
    return v.ok() && v->value_or("") == "1";
  }));
}

}  // namespace
}  // namespace vox::engine
