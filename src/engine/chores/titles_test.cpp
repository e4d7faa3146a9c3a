/*
 * Checks title display, the genesis name search and the repair pass against in-memory fakes.
 * titleStore serves chats, configuration, seats and envelopes from maps and fails on chosen keys
 * or ids, while jsonDecoder turns an envelope's JSON straight into event metadata. The tests fill
 * the maps, run the free functions, then look at the returned name, the configuration left behind
 * and the captured log lines.
 */
#include "engine/chores/titles.h"

#include <gtest/gtest.h>

#include <map>

#include "base/log.h"
#include "storage/testing_null_store.h"

namespace vox::engine {
namespace VOX_FILE_LOCAL {

// Chats, configuration and logged genesis envelopes in maps.
class titleStore : public storage::testing::NullStore {
 public:
  std::vector<storage::Chat> chats;
  std::map<std::string, std::string> cfg;
  std::map<std::string, std::vector<storage::RawEnvelope>> genesis;
  // Full configuration keys whose read or write fails, so that one failing chat can stand among
  // healthy ones in the same pass.
  std::set<std::string> badReads, badWrites;
  bool listFails = false;

  Result<std::vector<storage::Chat>> ListChats() override {
    if (listFails) return Error::New("список недоступен");
    return chats;
  }
  Result<std::optional<std::string>> GetConfig(const std::string& key) override {
    if (badReads.count(key)) return Error::New("чтение");
    auto it = cfg.find(key);
    // An absent key is a successful read of nothing, unlike the error above: repair fills the
    // first and skips the second.
    if (it == cfg.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  Error SetConfig(const std::string& key, const std::string& value) override {
    // Fails before the map is touched, so a key still absent after the pass shows that nothing was
    // stored.
    if (badWrites.count(key)) return Error::New("запись");
    cfg[key] = value;
    return {};
  }
  std::map<std::string, std::string> seatNames;  // did -> name
  Result<std::optional<storage::Introduction>> GetIntroduction(const std::string& chat,
                                                               const std::string& did) override {
    if (did == "unreadable") return Error::New("чтение места");
    // The chat plays no part in the lookup: a member has the same seat name in whichever chat is
    // asked about.
    auto it = seatNames.find(did);
    if (it == seatNames.end()) return std::optional<storage::Introduction>();
    storage::Introduction in;
    in.ChatID = chat;
    in.DID = did;
    in.Name = it->second;
    return std::optional<storage::Introduction>(in);
  }
  Result<std::vector<storage::RawEnvelope>> ListRawEnvelopesOfTypes(
      const std::string& chat, const storage::StringList& types) override {
    EXPECT_EQ(types, storage::StringList{"G"});
    if (chat == "broken") return Error::New("журнал");
    // Indexing gives an unknown chat an empty list, so "none" reads as an empty log and only
    // "broken" as a failed one.
    return genesis[chat];
  }
};

// The envelope JSON is the metadata itself; "undecodable" fails.
class jsonDecoder : public Decoder {
 public:
  Result<Event> Decode(const storage::RawEnvelope& raw) override {
    if (raw.JSON == "undecodable") return Error::New("не открылся");
    auto v = json::Parse(raw.JSON);
    if (!v.ok()) return v.error();
    Event ev;
    ev.ID = raw.EnvelopeID;
    ev.ChatID = raw.ChatID;
    ev.Type = "G";
    ev.Meta = *v;
    return ev;
  }
};

// Envelopes of one chat share an id, "c-g" for chat "c"; the name search goes by list order and
// does not look at ids.
storage::RawEnvelope genesisEnv(const std::string& chat, const std::string& json) {
  storage::RawEnvelope r;
  r.EnvelopeID = chat + "-g";
  r.ChatID = chat;
  r.EventType = "G";
  r.JSON = json;
  return r;
}

TEST(TitlesTest, DisplayTitle) {
  titleStore seats;
  // "did:quiet" has a seat with an empty name, while "did:gone" in the cases below has no seat at
  // all; both must fall back to the stored title.
  seats.seatNames = {{"did:me", "Я"}, {"did:ann", "Аня"}, {"did:bob", "Боб"}, {"did:quiet", ""}};
  struct Case {
    const char* name;
    std::string form, title, target, creator;
    std::string want;
  };
  const Case cases[] = {
      {"group keeps its stored title", "group", "Кухня", "did:ann", "did:bob", "Кухня"},
      {"direct: the genesis target", "direct", "старое", "did:ann", "did:me", "Аня"},
      // The node itself was the genesis target: the creator is the peer.
      {"direct: own target gives the creator", "direct", "", "did:me", "did:bob", "Боб"},
      {"direct: no target gives the creator", "direct", "", "", "did:bob", "Боб"},
      {"direct: neither party known", "direct", "стор", "", "did:me", "стор"},
      {"direct: nothing at all", "direct", "", "", "", ""},
      {"direct: the peer has no seat", "direct", "стор", "did:gone", "did:me", "стор"},
      {"direct: the peer's seat has no name", "direct", "стор", "did:quiet", "", "стор"},
      {"direct: unreadable seat", "direct", "стор", "unreadable", "", "стор"},
      {"unknown form", "", "Кухня", "did:ann", "", "Кухня"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The title key is spelled out, not built with chatTitleKey, so a changed prefix there makes
    // these cases fail.
    mapCfg cfg({{"chat:title:c", c.title},
                {"membership:genesis-form:c", c.form},
                {"membership:genesis-target:c", c.target},
                {"membership:creator:c", c.creator}});
    EXPECT_EQ(displayTitleFrom(cfg, seats, "did:me", "c"), c.want);
  }
  // The fake would find Ann's seat even for an empty chat, so "" here comes from the function's
  // own check of its arguments.
  EXPECT_EQ(participantNameFrom(seats, "", "did:ann"), "");
  EXPECT_EQ(participantNameFrom(seats, "c", ""), "");
  EXPECT_EQ(participantNameFrom(seats, "c", "did:ann"), "Аня");
}

TEST(TitlesTest, GenesisNameIsTheFirstDecodableNonEmptyName) {
  titleStore st;
  jsonDecoder dec;
  // The search passes over the envelope that does not decode, the empty name and the number, takes
  // "Кухня" fourth and does not reach "Позже".
  st.genesis["c"] = {genesisEnv("c", "undecodable"), genesisEnv("c", R"({"cn":""})"),
                     genesisEnv("c", R"({"cn":7})"), genesisEnv("c", R"({"cn":"Кухня"})"),
                     genesisEnv("c", R"({"cn":"Позже"})")};
  EXPECT_EQ(genesisChatName(st, dec, "c"), "Кухня");
  st.genesis["d"] = {genesisEnv("d", R"({"x":1})")};
  EXPECT_EQ(genesisChatName(st, dec, "d"), "");
  EXPECT_EQ(genesisChatName(st, dec, "none"), "");
  EXPECT_EQ(genesisChatName(st, dec, "broken"), "");
}

TEST(TitlesTest, RepairFillsOnlyMissingTitles) {
  titleStore st;
  jsonDecoder dec;
  // Every chat starts with the same usable genesis name; the lines after the loop then give all
  // but "absent" one difference, so each outcome has a single cause.
  for (std::string id : {"kept", "empty", "absent", "nameless", "unreadable", "unwritable"}) {
    storage::Chat c;
    c.ID = id;
    st.chats.push_back(c);
    st.genesis[id] = {genesisEnv(id, R"({"cn":"из genesis"})")};
  }
  st.genesis["nameless"] = {genesisEnv("nameless", R"({"m":"привет"})")};
  st.cfg["chat:title:kept"] = "Своё";
  st.cfg["chat:title:empty"] = "";
  st.badReads.insert("chat:title:unreadable");
  st.badWrites.insert("chat:title:unwritable");

  log::CaptureSink sink;
  repairChatTitles(Context::Background(), st, dec);
  EXPECT_EQ(st.cfg["chat:title:kept"], "Своё");
  EXPECT_EQ(st.cfg["chat:title:empty"], "из genesis");
  EXPECT_EQ(st.cfg["chat:title:absent"], "из genesis");
  // count is used because indexing would insert the key being checked for.
  EXPECT_EQ(st.cfg.count("chat:title:nameless"), 0u);
  EXPECT_EQ(st.cfg.count("chat:title:unreadable"), 0u);
  EXPECT_EQ(st.cfg.count("chat:title:unwritable"), 0u);
  int restored = 0, failed = 0;
  for (const auto& l : sink.Lines()) {
    restored += l.find("имя чата восстановлено из genesis") != std::string::npos;
    failed += l.find("восстановление имён: запись") != std::string::npos;
  }
  // "empty" and "absent" are restored and "unwritable" logs the one failure; "kept", "nameless"
  // and "unreadable" are passed over without either line.
  EXPECT_EQ(restored, 2);
  EXPECT_EQ(failed, 1);
}

TEST(TitlesTest, RepairStopsWithTheContextAndSurvivesAListFailure) {
  titleStore st;
  jsonDecoder dec;
  storage::Chat c;
  c.ID = "a";
  st.chats.push_back(c);
  st.genesis["a"] = {genesisEnv("a", R"({"cn":"А"})")};
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancelled before the pass starts: chat "a" has a genesis name and no title, so only the stop
  // keeps it from being filled.
  cancel();
  repairChatTitles(ctx, st, dec);
  EXPECT_EQ(st.cfg.count("chat:title:a"), 0u);

  st.listFails = true;
  log::CaptureSink sink;
  repairChatTitles(Context::Background(), st, dec);
  // An assertion that ends the test, since the next line indexes the first entry. One line also
  // shows that the pass stopped at the failed list.
  ASSERT_EQ(sink.Lines().size(), 1u);
  EXPECT_NE(sink.Lines()[0].find("восстановление имён: список чатов"), std::string::npos);
}

}  // namespace
}  // namespace vox::engine
