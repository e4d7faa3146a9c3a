/*
 * Tests forwarding on two levels. The ForwardTest cases call the free functions on
 * fakeForwardHost, which keeps records in maps and logs announcements, fetches, completions and
 * publishes, so a test can compare the order of steps as well as the result. The NodePeriphery
 * cases run two nodes, A and B, over a loopback hub, with nodeFiles in place of the real transfer,
 * and wait with eventually for what reaches B. There the order matters: sitTogether seats both
 * members in a chat, then pair2::start opens the nodes and waits for the subscriptions, and the
 * destructor closes them.
 */
#include "engine/chores/forward.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>
#include <thread>

#include "base/log.h"
#include "engine/core/node.h"
#include "engine/core/testing_fakes.h"
#include "engine/core/testing_network.h"
#include "identity/identity.h"
#include "sqlitestore/testing_fixture.h"
#include "storage/testing_null_store.h"

namespace vox::engine {
namespace VOX_FILE_LOCAL {

// A store on two maps that overrides just the calls forwarding makes: reading and saving file
// records and reading configuration. The tests fill and inspect the maps directly.
class fileStore : public storage::testing::NullStore {
 public:
  std::map<std::string, storage::FileRecord> files;
  std::map<std::string, std::string> cfg;
  Result<std::optional<storage::FileRecord>> GetFile(const std::string& id) override {
    auto it = files.find(id);
    // A missing record is a success with an empty optional, not an error; reannounceFiles treats
    // the two differently.
    if (it == files.end()) return std::optional<storage::FileRecord>();
    return std::optional<storage::FileRecord>(it->second);
  }
  Error SaveFile(const storage::FileRecord& f) override {
    files[f.FileID] = f;
    return {};
  }
  Result<std::optional<std::string>> GetConfig(const std::string& key) override {
    auto it = cfg.find(key);
    if (it == cfg.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
};

// A host that does everything synchronously in the calling thread, so the log has one fixed order
// for each scenario. Tests set its public fields to choose chat forms, timelines, held chunks and
// fetches that end at once.
class fakeForwardHost : public forwardHost {
 public:
  fileStore st;
  heldRelaysMap held;
  std::map<std::string, std::string> forms;
  std::map<std::string, std::vector<forwardItem>> timelines;
  std::set<std::string> allChunks;        // files whose chunks are all held
  std::set<std::string> fetchCompletes;   // files a fetch completes at once
  std::vector<std::string> log;           // what happened, in order
  std::vector<std::pair<std::string, json::Value>> published;  // chat, fields
  int nextID = 0;

  storage::Store& store() override { return st; }
  heldRelaysMap& heldRelays() override { return held; }
  std::string Name() override { return "Я"; }
  // Indexing gives an empty string for a chat the test did not list, which is the "unknown form"
  // answer.
  std::string ChatForm(const std::string& chat) override { return forms[chat]; }
  Result<std::vector<forwardItem>> timeline(const std::string& chat) override {
    // The chat name "broken" is the switch that makes the timeline fail.
    if (chat == "broken") return Error::New("лента не строится");
    return timelines[chat];
  }
  Result<std::string> publishEvent(const std::string& chat, const std::string& type,
                                   const json::Value& fields) override {
    log.push_back("publish " + type + " " + chat);
    published.emplace_back(chat, fields);
    return std::string("msg-new");
  }
  // The counter is raised before use, so the first id is f_1. Expected logs depend on the order in
  // which ids are drawn.
  std::string newFileID() override { return "f_" + std::to_string(++nextID); }
  Result<fileAnnouncement> Reannounce(const std::string& target, const storage::FileRecord& rec,
                                      const reannounceOptions& opts) override {
    // A record named "fails" is refused before anything is saved or logged, which lets a test fail
    // the second pass while the first one succeeds.
    if (rec.Name == "fails") return Error::New("сохранение не удалось");
    storage::FileRecord copy = rec;
    copy.FileID = opts.NewID.empty() ? newFileID() : opts.NewID;
    copy.ChatID = target;
    // The copy's cover links come from the options and replace those of the source record, so it
    // does not point at source ids.
    copy.CoverID = opts.CoverID;
    copy.CoverOf = opts.CoverOf;
    copy.Role = opts.Role;
    // The copy has to be stored, since ForwardMessage reads it back after publishing to set
    // MessageID.
    st.files[copy.FileID] = copy;
    log.push_back("reannounce " + rec.FileID + " as " + copy.FileID + " role=" + opts.Role +
                  " cover=" + opts.CoverID + " coverOf=" + opts.CoverOf);
    return fileAnnouncement{copy.FileID, json::Value::MakeObject()};
  }
  Error publishAnnouncement(const std::string& chat, const fileAnnouncement& a) override {
    log.push_back("announce " + a.FileID + " in " + chat);
    return {};
  }
  bool fileHasAllChunks(const std::string& id) override { return allChunks.count(id) > 0; }
  void ensureFetching(const std::string& chat, const std::string& id) override {
    log.push_back("fetch " + id + " in " + chat);
    // Marks the chunks as held before returning, as if the fetch had ended inside the call; the
    // second check in fetchHeldInBackground then succeeds.
    if (fetchCompletes.count(id)) allChunks.insert(id);
  }
  void complete(const std::string& chat, const std::string& id) override {
    log.push_back("complete " + id + " in " + chat);
  }

  // Adds a source record. The downloaded flag and the chunks are separate arguments because
  // forwarding skips the fetch only when both hold.
  void file(const std::string& id, bool downloaded, bool chunks, const std::string& cover = "") {
    storage::FileRecord r;
    r.FileID = id;
    r.ChatID = "src";
    r.Downloaded = downloaded;
    r.CoverID = cover;
    r.Name = id;
    st.files[id] = r;
    if (chunks) allChunks.insert(id);
  }
};

// A plain text message with no format, sticker, files or origin; tests add what they need. The
// time is in microseconds: 1700000000 seconds and 123456 microseconds.
forwardItem message(const std::string& id) {
  forwardItem it;
  it.ID = id;
  it.AuthorID = "did:author";
  it.AuthorName = "Автор";
  it.Text = "привет";
  it.TS = 1700000000123456;
  return it;
}

// Compact, keys sorted.
std::string text(const json::Value& v) {
  std::string out;
  json::WriteOptions o;
  // Sorting makes the text independent of the order in which fields were set, so it can be
  // compared with a literal.
  o.sort_keys = true;
  EXPECT_TRUE(json::Write(v, &out, o).ok());
  return out;
}

// Runs a table of source, message and target through ForwardMessage and compares the "fw" object
// that was published, covering fresh messages, chained ones and forwards within a chat.
TEST(ForwardTest, OriginByChatFormAndChain) {
  fakeForwardHost h;
  h.forms = {{"group", "group"}, {"dm", "direct"}, {"raw", ""}};
  // The direct and the formless chat have titles too, so a missing "cn" in their cases proves that
  // the form decides and not the lack of a title.
  h.st.cfg = {{"chat:title:group", "Кухня"}, {"chat:title:dm", "Личка"}, {"chat:title:raw", "?"}};
  auto item = message("m1");
  h.timelines["group"] = {item};
  h.timelines["dm"] = {item};
  h.timelines["raw"] = {item};
  auto chained = message("m2");
  chained.AuthorName = "";
  // This origin has its own chat, so "cid" must be chat0 although the forward starts in "group",
  // and "ts" must be 42, not the item's time.
  chained.Forwarded = forwardItem::origin{"m0", "did:first", "Первый", "chat0", "Исток", 42};
  h.timelines["group"].push_back(chained);
  auto chainedBare = message("m3");
  // Here the origin lacks an author name while the item has one; the expected text has no "sn", so
  // the name must not be borrowed from the item.
  chainedBare.Forwarded = forwardItem::origin{"m0", "did:first", "", "", "", 42};
  h.timelines["group"].push_back(chainedBare);

  struct Case {
    std::string source, msg, target, want;
  };
  const Case cases[] = {
      {"group", "m1", "t",
       R"({"cid":"group","cn":"Кухня","mid":"m1","s":"did:author","sn":"Автор","ts":1700000000123456})"},
      {"group", "m1", "group", R"({"mid":"m1","s":"did:author","sn":"Автор","ts":1700000000123456})"},
      {"dm", "m1", "t", R"({"cid":"dm","mid":"m1","s":"did:author","sn":"Автор","ts":1700000000123456})"},
      {"raw", "m1", "t", R"({"cid":"raw","mid":"m1","s":"did:author","sn":"Автор","ts":1700000000123456})"},
      {"group", "m2", "t", R"({"cid":"chat0","cn":"Исток","mid":"m0","s":"did:first","sn":"Первый","ts":42})"},
      // An origin without a chat was forwarded within the source chat: out
      // of it, the forward names that chat.
      {"group", "m3", "t",
       R"({"cid":"group","cn":"Кухня","mid":"m0","s":"did:first","ts":42})"},
      {"group", "m3", "group", R"({"mid":"m0","s":"did:first","ts":42})"},
  };
  for (const auto& c : cases) {
    // Cleared for each case, so the size check below means exactly one event for each forward.
    h.published.clear();
    auto id = ForwardMessage(h, c.source, c.msg, c.target);
    ASSERT_TRUE(id.ok()) << id.error().text();
    EXPECT_EQ(*id, "msg-new");
    ASSERT_EQ(h.published.size(), 1u);
    EXPECT_EQ(h.published[0].first, c.target);
    json::Value f = h.published[0].second;
    EXPECT_EQ(text(f.Get("fw")), c.want) << c.source << " " << c.msg << " -> " << c.target;
  }
}

// Checks which optional fields are left out, and that the text and the forwarding node's own name
// are filled in.
TEST(ForwardTest, MessageFields) {
  fakeForwardHost h;
  auto plain = message("m1");
  auto styled = message("m2");
  styled.Format = "markdown";
  // An empty sticker format must drop the "format" key rather than send it empty; m3 covers the
  // case where it is set.
  styled.Sticker = forwardItem::sticker{"pack", "st1", ""};
  auto sticker = message("m3");
  sticker.Sticker = forwardItem::sticker{"pack", "st2", "tgs"};
  h.timelines["src"] = {plain, styled, sticker};

  ASSERT_TRUE(ForwardMessage(h, "src", "m1", "t").ok());
  ASSERT_TRUE(ForwardMessage(h, "src", "m2", "t").ok());
  ASSERT_TRUE(ForwardMessage(h, "src", "m3", "t").ok());
  ASSERT_EQ(h.published.size(), 3u);
  const auto& f1 = h.published[0].second;
  EXPECT_EQ(f1.GetString("n"), "Я");
  EXPECT_EQ(f1.GetString("m"), "привет");
  // Find answers null for an absent key, so these lines tell a field that was left out from one
  // sent empty.
  EXPECT_EQ(f1.Find("mf"), nullptr);
  EXPECT_EQ(f1.Find("sm"), nullptr);
  EXPECT_EQ(f1.Find("fr"), nullptr);
  const auto& f2 = h.published[1].second;
  EXPECT_EQ(f2.GetString("mf"), "markdown");
  EXPECT_EQ(text(f2.Get("sm")), R"({"pk":"pack","sk":"st1"})");
  const auto& f3 = h.published[2].second;
  EXPECT_EQ(f3.Get("sm").GetString("format"), "tgs");
}

// Covers the ways a forward is refused before anything is published: an empty argument, an unknown
// message and an unreadable timeline.
TEST(ForwardTest, Refusals) {
  fakeForwardHost h;
  h.timelines["src"] = {message("m1")};
  // Each triple blanks one argument and keeps the other two, so each part of the check is tested
  // alone.
  for (auto [s, m, t] : {std::tuple{"", "m1", "t"}, {"src", "", "t"}, {"src", "m1", ""}}) {
    auto r = ForwardMessage(h, s, m, t);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "узел: пересылка требует чат-источник, сообщение и чат-получатель");
  }
  auto r = ForwardMessage(h, "src", "nope", "t");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "узел: сообщения nope в чате src нет");
  // The text carries the ids and differs from the constant's own, yet Is still has to recognise
  // the error.
  EXPECT_TRUE(Is(r.error(), ErrForwardNoMessage));
  EXPECT_FALSE(ForwardMessage(h, "broken", "m1", "t").ok());
  EXPECT_TRUE(h.published.empty());
}

// Follows one message with a held file, a file without its bytes but with a cover, a repeated file
// and a file whose cover has no record, then plays the end of the fetch.
TEST(ForwardTest, AttachmentsAnnouncedAgainAndFetchedWhenNotHeld) {
  fakeForwardHost h;
  h.file("f-held", true, true);
  h.file("f-cover", true, true);
  h.file("f-missing-bytes", false, false, "f-cover");
  // The cover f-nowhere is never added to the store, so this file must be announced without a
  // cover instead of failing.
  h.file("f-gone-cover", true, true, "f-nowhere");
  auto item = message("m1");
  // The second f-held must vanish, and the single FileID comes last, which leaves three
  // attachments to announce.
  item.Files = {"f-held", "f-missing-bytes", "f-held"};
  item.FileID = "f-gone-cover";
  h.timelines["src"] = {item};

  auto id = ForwardMessage(h, "src", "m1", "t");
  ASSERT_TRUE(id.ok()) << id.error().text();
  using Log = std::vector<std::string>;
  // The ids show the order of drawing: f-held takes f_1, f-missing-bytes reserves f_2, its cover
  // then takes f_3 and is announced first, and f-gone-cover takes f_4. Only the file without its
  // bytes is fetched, after its own announcement, and the message is published last.
  EXPECT_EQ(h.log, (Log{
                       "reannounce f-held as f_1 role= cover= coverOf=",
                       "announce f_1 in t",
                       "reannounce f-cover as f_3 role=cover cover= coverOf=f_2",
                       "announce f_3 in t",
                       "reannounce f-missing-bytes as f_2 role= cover=f_3 coverOf=",
                       "announce f_2 in t",
                       "fetch f-missing-bytes in src",
                       "reannounce f-gone-cover as f_4 role= cover= coverOf=",
                       "announce f_4 in t",
                       "publish M t",
                   }));
  // The cover's f_3 is absent: "fr" lists attachments only, in the message's order.
  EXPECT_EQ(text(h.published[0].second.Get("fr")), R"(["f_1","f_2","f_4"])");
  for (std::string f : {"f_1", "f_2", "f_4"}) EXPECT_EQ(h.st.files[f].MessageID, "msg-new") << f;
  // Only the ids listed in "fr" are linked to the envelope, so the cover's record keeps an empty
  // MessageID.
  EXPECT_EQ(h.st.files["f_3"].MessageID, "");

  // The held file waits for its bytes; the fetch's end completes it in the
  // target chat, once.
  h.log.clear();
  // Called twice on purpose: the first call takes the list, so the second finds nothing and the
  // log holds a single completion.
  sayHeldComplete(h, "f-missing-bytes");
  sayHeldComplete(h, "f-missing-bytes");
  EXPECT_EQ(h.log, (Log{"complete f_2 in t"}));
  // A fully held file returns before the relay is added, so nothing waits for it.
  EXPECT_TRUE(h.held.take("f-held").empty());
}

// The fetch ends inside ensureFetching, with nobody calling sayHeldComplete from outside, so the
// completion has to come from the check made right after it.
TEST(ForwardTest, FetchThatEndsAtOnceCompletesRightAway) {
  fakeForwardHost h;
  h.file("f", false, false);
  h.fetchCompletes.insert("f");
  auto item = message("m1");
  item.Files = {"f"};
  h.timelines["src"] = {item};
  ASSERT_TRUE(ForwardMessage(h, "src", "m1", "t").ok());
  using Log = std::vector<std::string>;
  // The completion precedes "publish M" because fetching starts while attachments are still being
  // announced, before the message event exists.
  EXPECT_EQ(h.log, (Log{"reannounce f as f_1 role= cover= coverOf=", "announce f_1 in t",
                        "fetch f in src", "complete f_1 in t", "publish M t"}));
  EXPECT_TRUE(h.held.take("f").empty());
}

// Compares two failures: an unknown record stops the checking pass, and a refused announcement
// stops the second pass. In both cases no message is published and no relay is left waiting.
TEST(ForwardTest, UnknownAttachmentFailsBeforeAnythingIsAnnounced) {
  fakeForwardHost h;
  h.file("f-ok", false, false);
  auto item = message("m1");
  // The valid file comes first and lacks its bytes, so announcing files as they are checked would
  // show up both in the log and in the relay map.
  item.Files = {"f-ok", "f-gone"};
  h.timelines["src"] = {item};
  auto r = ForwardMessage(h, "src", "m1", "t");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "узел: вложение f-gone неизвестно — пересылать нечего");
  EXPECT_TRUE(h.log.empty());
  EXPECT_TRUE(h.held.take("f-ok").empty());

  // A re-announcement that fails is answered and publishes no message.
  h.file("f-bad", false, false);
  // The record can still be read, so the checking pass succeeds and the failure comes from
  // Reannounce.
  h.st.files["f-bad"].Name = "fails";
  h.timelines["src"][0].Files = {"f-bad"};
  r = ForwardMessage(h, "src", "m1", "t");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "узел: вложение f-bad не переобъявлено: сохранение не удалось");
  EXPECT_TRUE(h.published.empty());
  // The relay is added only after a successful announcement, so the failed file has none.
  EXPECT_TRUE(h.held.take("f-bad").empty());
}

// Checks that incomplete relays are ignored, that order is kept and that take empties the entry.
TEST(ForwardTest, HeldRelaysMap) {
  heldRelaysMap m;
  m.add("", "c", "n");
  m.add("s", "", "n");
  m.add("s", "c", "");
  EXPECT_TRUE(m.take("s").empty());
  m.add("s", "c1", "n1");
  m.add("s", "c2", "n2");
  // Both relays come back in the order they were added, although they belong to one source file.
  EXPECT_EQ(m.take("s"), (std::vector<heldRelay>{{"c1", "n1"}, {"c2", "n2"}}));
  EXPECT_TRUE(m.take("s").empty());
}

}  // namespace
}  // namespace vox::engine

// ---- Over two nodes on the loopback network ----


namespace vox::engine {
namespace VOX_FILE_LOCAL {

using namespace std::chrono_literals;

// Polls the condition every 2 ms until it holds or the limit passes. The last call after the loop
// gives a condition met during the final sleep one more chance, and means f runs at least once
// even with a zero limit. f is called repeatedly, so it must not change what it tests.
template <class F>
bool eventually(F f, std::chrono::milliseconds limit = 60000ms) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (f()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return f();
}

// The file transfer's part, over the node's own store and publishing.
class nodeFiles : public TransferPort, public FilesPort {
 public:
  // Neither pointer is owned. member::open sets both after the node is built, so methods that use
  // them must not be called earlier.
  Node* node = nullptr;
  storage::Store* store = nullptr;
  // Taken by the methods that draw an id or add to the two lists.
  std::mutex mu;
  std::vector<std::string> fetched, completed;
  int next = 0;

  std::string newFileID() override {
    std::lock_guard g(mu);
    return "f_" + std::to_string(++next);
  }
  Result<fileAnnouncement> Reannounce(const std::string& target, const storage::FileRecord& rec,
                                      const reannounceOptions& opts) override {
    storage::FileRecord copy = rec;
    copy.FileID = opts.NewID.empty() ? newFileID() : opts.NewID;
    copy.ChatID = target;
    // The copy goes into the node's real store, where ForwardMessage later finds it to link it to
    // the envelope.
    VOX_RETURN_IF_ERROR(store->SaveFile(copy));
    json::Value f = json::Value::MakeObject();
    // The announcement carries just the new id, which is what the test compares on B's side.
    f.Set("fid", copy.FileID);
    return fileAnnouncement{copy.FileID, f};
  }
  Error publishAnnouncement(const std::string& chat, const fileAnnouncement& a) override {
    return node->Publish(chat, "FA", a.Fields).error();
  }
  // Answering false makes each attachment count as not held: a relay is parked, a fetch is
  // requested, and nothing completes until the test calls sayHeldComplete itself.
  bool fileHasAllChunks(const std::string&) override { return false; }
  void ensureFetching(const std::string& chat, const std::string& id) override {
    std::lock_guard g(mu);
    fetched.push_back(chat + "/" + id);
  }
  void complete(const std::string& chat, const std::string& id) override {
    std::lock_guard g(mu);
    completed.push_back(chat + "/" + id);
  }
};

// Declared ahead because itemsTimeline keeps a pointer to a member while member::open creates an
// itemsTimeline; the method that reads the member is defined once the type is complete.
struct member;

// The source chat's timeline as the test set it.
class itemsTimeline : public TimelinePort {
 public:
  explicit itemsTimeline(member* m) : m_(m) {}
  Result<std::vector<forwardItem>> forwardTimeline(const std::string&) override;

 private:
  member* m_;
};

// One participant: an identity, a temporary store, the fakes its node is built from, and the node.
// The node is declared last and so is destroyed first, before the fields it works with. The
// projection rule and the timeline port keep this object's address, so it has to stay in place.
struct member {
  identity::Identity id;
  sqlitestore::testing::TempStore store;
  std::shared_ptr<testing::FakeKeySource> keys = std::make_shared<testing::FakeKeySource>();
  std::shared_ptr<testing::FakeQuarantine> quarantine =
      std::make_shared<testing::FakeQuarantine>();
  std::shared_ptr<testing::RecordingProjection> timeline =
      std::make_shared<testing::RecordingProjection>(std::vector<std::string>{"M", "FA"});
  std::shared_ptr<nodeFiles> files = std::make_shared<nodeFiles>();
  std::mutex mu;
  std::vector<Event> seen;  // what the timeline projection applied
  std::vector<forwardItem> items;
  std::unique_ptr<Node> node;

  explicit member(const std::string& name) {
    auto i = identity::Generate(name);
    EXPECT_TRUE(i.ok());
    id = *i;
    // Records each event the projection hands over. The list is locked because the test polls it
    // through events while the node may still be applying more.
    timeline->rule = [this](const Event& ev) {
      std::lock_guard g(mu);
      seen.push_back(ev);
      return Error();
    };
  }
  // Returns void because the fatal gtest assertions inside need a void function; a failure leaves
  // node null, which pair2's destructor allows for.
  void open() {
    NodeParts p;
    p.keys = keys;
    p.quarantine = quarantine;
    p.timeline = timeline;
    // One object serves as both ports, so what the node asks of either ends up in the same lists.
    p.ports.transfer = files;
    p.ports.files = files;
    p.ports.timeline = std::make_shared<itemsTimeline>(this);
    auto n = Node::New(id, &store.store(), std::move(p));
    ASSERT_TRUE(n.ok()) << n.error().text();
    node = std::move(n).value();
    // The pointer can be set only now, since the ports had to exist before the node was built.
    files->node = node.get();
    files->store = &store.store();
  }
  // Answers a copy in the order the events were applied, so the caller can read it without holding
  // the lock.
  std::vector<Event> events(const std::string& type) {
    std::lock_guard g(mu);
    std::vector<Event> out;
    for (const auto& e : seen) {
      if (e.Type == type) out.push_back(e);
    }
    return out;
  }
};

// Gives both members the same view of a group chat, in their key sources and in their stores. The
// tests call it before start, so the nodes open with the chat already in place.
void sitTogether(member& a, member& b, const std::string& chat, const std::string& title) {
  // Both sides get the same keys of 32 bytes, so each can read what the other sends.
  const std::string meta(32, 'm'), content(32, 'c');
  for (member* p : {&a, &b}) {
    p->keys->encryption[chat] = "basic";
    p->keys->form[chat] = "group";
    p->keys->meta[chat] = {{1, "m1", meta}};
    p->keys->content[chat] = {{1, "c1", content}};
    // Each member learns the hot key and the seat of both, its own included.
    for (member* q : {&a, &b}) {
      p->keys->hotPubs[{chat, q->id.DID}] = q->id.HotKey.PublicSPKIB64;
      p->keys->seats[{chat, q->id.DID}] = SeatInfo{true, {"member"}};
    }
    storage::Chat c;
    c.ID = chat;
    ASSERT_TRUE(p->store->UpsertChat(c).ok());
    ASSERT_TRUE(p->store->SetParticipation(chat, {"member", 1, 0}).ok());
    ASSERT_TRUE(p->store->SetConfig("membership:genesis-mode:" + chat, "basic").ok());
    ASSERT_TRUE(p->store->SetConfig("membership:genesis-form:" + chat, "group").ok());
    // forwardOrigin reads the title under this key, and the forwarding test expects it as "cn".
    ASSERT_TRUE(p->store->SetConfig("chat:title:" + chat, title).ok());
  }
}

// Ignores the chat asked for and answers the items the test set, so a test decides exactly what
// the forward reads.
Result<std::vector<forwardItem>> itemsTimeline::forwardTimeline(const std::string&) {
  return m_->items;
}

// Two members on one hub. The networks are kept here so that tests can check subscriptions and
// authorise again.
struct pair2 {
  member a{"A"}, b{"B"};
  std::shared_ptr<testing::LoopbackHub> hub = std::make_shared<testing::LoopbackHub>();
  std::shared_ptr<testing::LoopbackNetwork> netA, netB;

  void start(const std::vector<std::string>& chats) {
    a.open();
    b.open();
    netA = hub->Join();
    netB = hub->Join();
    a.node->AttachTransport(netA);
    b.node->AttachTransport(netB);
    netA->Authorise();
    netB->Authorise();
    // Waits until both sides have subscribed to each chat, so that nothing is sent before the
    // other side listens.
    for (const auto& c : chats) {
      ASSERT_TRUE(eventually([&] { return netA->subscribed(c) && netB->subscribed(c); }));
    }
  }
  // Closes the nodes before the members, stores and networks are destroyed, as fields go only
  // after this body. The checks cover a start that failed or never ran.
  ~pair2() {
    if (b.node) b.node->Close();
    if (a.node) a.node->Close();
  }
};

// Takes a forward through real nodes and stores: A sends a message, forwards it with a file it
// does not hold, and B has to receive both the announcement and the forward.
TEST(NodePeriphery, ForwardWithAttachmentBetweenTwoChats) {
  pair2 p;
  sitTogether(p.a, p.b, "loop:src", "Кухня");
  sitTogether(p.a, p.b, "loop:dst", "Гостиная");
  storage::FileRecord rec;
  rec.FileID = "f-src";
  rec.ChatID = "loop:src";
  rec.Name = "photo.jpg";
  rec.Downloaded = false;
  // Only A gets this record, so B can learn of the file solely through the announcement.
  ASSERT_TRUE(p.a.store->SaveFile(rec).ok());
  p.start({"loop:src", "loop:dst"});

  auto sent = p.a.node->SendWith("loop:src", "смотри", "", "", "");
  ASSERT_TRUE(sent.ok()) << sent.error().text();
  forwardItem item;
  // The item is built by hand because the forward reads itemsTimeline and not the recorded events;
  // its id must be that of the message really sent.
  item.ID = *sent;
  item.AuthorID = p.a.id.DID;
  item.AuthorName = "A";
  item.Text = "смотри";
  item.TS = 77;
  item.Files = {"f-src"};
  p.a.items = {item};

  auto fwd = p.a.node->ForwardMessage("loop:src", *sent, "loop:dst");
  ASSERT_TRUE(fwd.ok()) << fwd.error().text();

  // B sees the announcement and the forward in the target chat.
  ASSERT_TRUE(eventually([&] { return !p.b.events("M").empty() && p.b.events("M").back().ID == *fwd; }));
  // B may also hold the first message from loop:src, so the wait above looks for the forward's id
  // and not for a number of events.
  const Event m = p.b.events("M").back();
  EXPECT_EQ(m.ChatID, "loop:dst");
  EXPECT_EQ(m.Text, "смотри");
  ASSERT_TRUE(m.Content.has_value());  // the origin travels in the content half
  const json::Value& fw = m.Content->Get("fw");
  EXPECT_EQ(fw.GetString("mid"), *sent);
  EXPECT_EQ(fw.GetString("cid"), "loop:src");
  EXPECT_EQ(fw.GetString("cn"), "Кухня");
  ASSERT_TRUE(m.Meta.Get("fr").IsArray());
  ASSERT_EQ(m.Meta.Get("fr").size(), 1u);
  const std::string newID = m.Meta.Get("fr").array()[0].str();
  // Waits separately for the announcement, so the test does not depend on which of the two events
  // is applied first.
  ASSERT_TRUE(eventually([&] { return !p.b.events("FA").empty(); }));
  // Ties the two events together: the id listed in the forward's "fr" is the one that was
  // announced.
  EXPECT_EQ(p.b.events("FA").back().Meta.GetString("fid"), newID);

  // A linked the new record to the forward and fetches the source's bytes;
  // the fetch's end completes the file in the target chat.
  auto linked = p.a.store->GetFile(newID);
  ASSERT_TRUE(linked.ok() && linked->has_value());
  EXPECT_EQ((*linked)->MessageID, *fwd);
  EXPECT_EQ((*linked)->ChatID, "loop:dst");
  // The fetch names the source chat and the source id, not the new ones, and happens once.
  EXPECT_EQ(p.a.files->fetched, std::vector<std::string>{"loop:src/f-src"});
  // nodeFiles only notes the fetch, so the test plays its end by hand; the completion must name
  // the target chat and the new id.
  p.a.node->sayHeldComplete("f-src");
  EXPECT_EQ(p.a.files->completed, std::vector<std::string>{"loop:dst/" + newID});
}

// Checks that an activity shown by A appears at B and goes away again, and then how B's Receive
// treats envelopes by the session tag they carry.
TEST(NodePeriphery, ActivityAndSyncTagsOverTheNetwork) {
  pair2 p;
  sitTogether(p.a, p.b, "loop:c", "Чат");
  p.start({"loop:c"});

  ASSERT_TRUE(p.a.node->AnnounceActivity("loop:c", "typing", true).ok());
  ASSERT_TRUE(eventually([&] { return p.b.node->Activity("loop:c").size() == 1; }));
  EXPECT_EQ(p.b.node->Activity("loop:c")[0].DID, p.a.id.DID);
  EXPECT_EQ(p.b.node->Activity("loop:c")[0].Kind, "typing");
  EXPECT_TRUE(p.a.node->Activity("loop:c").empty());  // its own indication is not shown
  ASSERT_TRUE(p.a.node->AnnounceActivity("loop:c", "typing", false).ok());
  ASSERT_TRUE(eventually([&] { return p.b.node->Activity("loop:c").empty(); }));

  // A history answer addressed to another device's tag is dropped before
  // anything else; one addressed to B's tag goes on.
  auto sent = p.a.node->SendWith("loop:c", "x", "", "", "");
  ASSERT_TRUE(sent.ok());
  auto raw = p.a.store->RawEnvelopeByID("loop:c", *sent);
  ASSERT_TRUE(raw.ok() && raw->has_value());
  // Starts from an envelope A really stored, changes a few fields and passes it straight to B's
  // Receive, so the outcome is returned directly instead of being awaited over the network.
  auto env = protocol::UnmarshalEnvelope((*raw)->JSON);
  ASSERT_TRUE(env.ok());
  env->Sy = "r";
  env->Cl = "";
  env->Rt = "0123456789abcdef";
  EXPECT_EQ(p.b.node->Receive(protocol::MarshalEnvelope(*env)), kEndSyncDropped);
  const std::string tag = p.b.node->SessionTag("loop:c");
  env->Rt = tag;
  // Asserts only that the envelope gets past the tag check; how the altered envelope ends after
  // that is left open.
  EXPECT_NE(p.b.node->Receive(protocol::MarshalEnvelope(*env)), kEndSyncDropped);

  // A new authorization gives the chat a new tag; the old one is foreign.
  p.netB->Authorise();
  ASSERT_TRUE(eventually([&] { return p.b.node->SessionTag("loop:c") != tag; }));
  // This tag got through a moment ago, so being dropped now can only come from the new
  // authorization.
  env->Rt = tag;
  EXPECT_EQ(p.b.node->Receive(protocol::MarshalEnvelope(*env)), kEndSyncDropped);
}

}  // namespace
}  // namespace vox::engine
