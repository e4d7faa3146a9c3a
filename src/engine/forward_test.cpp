/*
 * Runs ForwardMessage against an in-memory host and compares what it publishes, re-announces and
 * fetches with literal expectations. The host keeps timelines, file records and held relays in
 * plain maps, and its outgoing calls land in one shared log, so a test can pin the order of steps
 * as well as their content. Each test seeds timelines and files first, makes the call, then reads
 * the log, the published fields and the stored records. Error texts are compared word for word, so
 * rewording one in the engine breaks a test here. The last test exercises the map of held relays
 * without a host.
 */
#include "engine/forward.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "base/log.h"
#include "storage/testing_null_store.h"

namespace vox::engine {
namespace {

// An unknown id or key comes back as a successful result holding an empty optional, not as an
// error, so the code under test has to tell "not there" from "store failed". Only these three
// calls keep data; the rest fall through to NullStore.
class fileStore : public storage::testing::NullStore {
 public:
  std::map<std::string, storage::FileRecord> files;
  std::map<std::string, std::string> cfg;
  Result<std::optional<storage::FileRecord>> GetFile(const std::string& id) override {
    auto it = files.find(id);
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
  // Indexing creates an empty entry, so a chat that no test gave a form reads as "", the same as
  // the seeded "raw" chat.
  std::string ChatForm(const std::string& chat) override { return forms[chat]; }
  Result<std::vector<forwardItem>> timeline(const std::string& chat) override {
    // This one chat id stands for a timeline that fails; any other chat without a seeded timeline
    // yields an empty list, which is the "no such message" case.
    if (chat == "broken") return Error::New("лента не строится");
    return timelines[chat];
  }
  Result<std::string> publishEvent(const std::string& chat, const std::string& type,
                                   const json::Value& fields) override {
    log.push_back("publish " + type + " " + chat);
    published.emplace_back(chat, fields);
    return std::string("msg-new");
  }
  // Ids count up in the order they are asked for, so the expected logs also show when an id was
  // reserved, not just which file got it.
  std::string newFileID() override { return "f_" + std::to_string(++nextID); }
  Result<fileAnnouncement> Reannounce(const std::string& target, const storage::FileRecord& rec,
                                      const reannounceOptions& opts) override {
    // The failure is picked by Name, not by FileID, and returns before the copy is stored or
    // logged, so a failed call leaves no trace in the host.
    if (rec.Name == "fails") return Error::New("сохранение не удалось");
    storage::FileRecord copy = rec;
    // A counter value is spent only when the caller brings no id of its own; otherwise the
    // numbering in the expected logs would shift.
    copy.FileID = opts.NewID.empty() ? newFileID() : opts.NewID;
    copy.ChatID = target;
    copy.CoverID = opts.CoverID;
    copy.CoverOf = opts.CoverOf;
    copy.Role = opts.Role;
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
    // Adding the chunks inside the call imitates a fetch that ends before it returns: a
    // fileHasAllChunks asked right afterwards already says true.
    if (fetchCompletes.count(id)) allChunks.insert(id);
  }
  void complete(const std::string& chat, const std::string& id) override {
    log.push_back("complete " + id + " in " + chat);
  }

  // The record's Downloaded flag and the set of files with all chunks are seeded separately, so a
  // test can set one without the other. Name is set to the id, which a test must overwrite to
  // trigger the failing re-announcement.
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
  // Sorted keys keep the comparisons independent of the order in which the engine sets its fields.
  o.sort_keys = true;
  EXPECT_TRUE(json::Write(v, &out, o).ok());
  return out;
}

TEST(ForwardTest, OriginByChatFormAndChain) {
  fakeForwardHost h;
  h.forms = {{"group", "group"}, {"dm", "direct"}, {"raw", ""}};
  h.st.cfg = {{"chat:title:group", "Кухня"}, {"chat:title:dm", "Личка"}, {"chat:title:raw", "?"}};
  auto item = message("m1");
  h.timelines["group"] = {item};
  h.timelines["dm"] = {item};
  h.timelines["raw"] = {item};
  auto chained = message("m2");
  chained.AuthorName = "";
  // A message that was itself forwarded has to hand on this first origin untouched. The author
  // name is cleared above, so the "sn" expected for m2 can come only from here.
  chained.Forwarded = forwardItem::origin{"m0", "did:first", "Первый", "chat0", "Исток", 42};
  h.timelines["group"].push_back(chained);
  auto chainedBare = message("m3");
  chainedBare.Forwarded = forwardItem::origin{"m0", "did:first", "", "", "", 42};
  h.timelines["group"].push_back(chainedBare);

  struct Case {
    std::string source, msg, target, want;
  };
  // The title goes along only for a chat of form "group": "dm" and "raw" have titles in the
  // config, yet their rows carry just "cid". Forwarding within the same chat drops both "cid" and
  // "cn". For m2 the result names chat0 and time 42 rather than the group and m2's own time, and
  // m3 shows that empty origin fields are left out instead of being written as "".
  const Case cases[] = {
      {"group", "m1", "t",
       R"({"cid":"group","cn":"Кухня","mid":"m1","s":"did:author","sn":"Автор","ts":1700000000123456})"},
      {"group", "m1", "group", R"({"mid":"m1","s":"did:author","sn":"Автор","ts":1700000000123456})"},
      {"dm", "m1", "t", R"({"cid":"dm","mid":"m1","s":"did:author","sn":"Автор","ts":1700000000123456})"},
      {"raw", "m1", "t", R"({"cid":"raw","mid":"m1","s":"did:author","sn":"Автор","ts":1700000000123456})"},
      {"group", "m2", "t", R"({"cid":"chat0","cn":"Исток","mid":"m0","s":"did:first","sn":"Первый","ts":42})"},
      {"group", "m3", "t", R"({"mid":"m0","s":"did:first","ts":42})"},
  };
  for (const auto& c : cases) {
    // The host is shared by all cases, so the list is emptied to make index 0 the message of the
    // current case.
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

TEST(ForwardTest, MessageFields) {
  fakeForwardHost h;
  auto plain = message("m1");
  auto styled = message("m2");
  styled.Format = "markdown";
  styled.Sticker = forwardItem::sticker{"pack", "st1", ""};
  auto sticker = message("m3");
  sticker.Sticker = forwardItem::sticker{"pack", "st2", "tgs"};
  h.timelines["src"] = {plain, styled, sticker};

  ASSERT_TRUE(ForwardMessage(h, "src", "m1", "t").ok());
  ASSERT_TRUE(ForwardMessage(h, "src", "m2", "t").ok());
  ASSERT_TRUE(ForwardMessage(h, "src", "m3", "t").ok());
  ASSERT_EQ(h.published.size(), 3u);
  const auto& f1 = h.published[0].second;
  // "n" is the forwarding user's own name; the original author appears only inside "fw".
  EXPECT_EQ(f1.GetString("n"), "Я");
  EXPECT_EQ(f1.GetString("m"), "привет");
  // Unused fields must be missing altogether, not present with an empty value, hence Find and
  // nullptr.
  EXPECT_EQ(f1.Find("mf"), nullptr);
  EXPECT_EQ(f1.Find("sm"), nullptr);
  EXPECT_EQ(f1.Find("fr"), nullptr);
  const auto& f2 = h.published[1].second;
  EXPECT_EQ(f2.GetString("mf"), "markdown");
  // The whole object is compared, which also proves that an empty sticker format adds no "format"
  // key.
  EXPECT_EQ(text(f2.Get("sm")), R"({"pk":"pack","sk":"st1"})");
  const auto& f3 = h.published[2].second;
  EXPECT_EQ(f3.Get("sm").GetString("format"), "tgs");
}

TEST(ForwardTest, Refusals) {
  fakeForwardHost h;
  h.timelines["src"] = {message("m1")};
  // One argument is empty at a time, and all three cases must give the same text.
  for (auto [s, m, t] : {std::tuple{"", "m1", "t"}, {"src", "", "t"}, {"src", "m1", ""}}) {
    auto r = ForwardMessage(h, s, m, t);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "узел: пересылка требует чат-источник, сообщение и чат-получатель");
  }
  auto r = ForwardMessage(h, "src", "nope", "t");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "узел: сообщения nope в чате src нет");
  // Callers can recognise this refusal by its sentinel, so the sentinel has to survive in the
  // error beside the text that names the message and chat.
  EXPECT_TRUE(Is(r.error(), ErrForwardNoMessage));
  EXPECT_FALSE(ForwardMessage(h, "broken", "m1", "t").ok());
  EXPECT_TRUE(h.published.empty());
}

TEST(ForwardTest, AttachmentsAnnouncedAgainAndFetchedWhenNotHeld) {
  fakeForwardHost h;
  h.file("f-held", true, true);
  h.file("f-cover", true, true);
  h.file("f-missing-bytes", false, false, "f-cover");
  // This cover has no record. Such a file is still announced, only without a cover.
  h.file("f-gone-cover", true, true, "f-nowhere");
  auto item = message("m1");
  // The repeated f-held must be announced once. The single FileID is handled after the list, so it
  // gets the last number.
  item.Files = {"f-held", "f-missing-bytes", "f-held"};
  item.FileID = "f-gone-cover";
  h.timelines["src"] = {item};

  auto id = ForwardMessage(h, "src", "m1", "t");
  ASSERT_TRUE(id.ok()) << id.error().text();
  using Log = std::vector<std::string>;
  // The file's id f_2 is reserved before its cover takes f_3, because each needs the other's id:
  // the cover says coverOf=f_2 and the file says cover=f_3. The cover goes out first, so the file
  // never points at something unannounced. The fetch names the old id and the source chat, where
  // the bytes are.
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
  // The cover f_3 is not listed as an attachment, and below it gets no message id either.
  EXPECT_EQ(text(h.published[0].second.Get("fr")), R"(["f_1","f_2","f_4"])");
  // The message id exists only once the message is published, so the copies are tied to it
  // afterwards.
  for (std::string f : {"f_1", "f_2", "f_4"}) EXPECT_EQ(h.st.files[f].MessageID, "msg-new") << f;
  EXPECT_EQ(h.st.files["f_3"].MessageID, "");

  // The held file waits for its bytes; the fetch's end completes it in the
  // target chat, once.
  h.log.clear();
  sayHeldComplete(h, "f-missing-bytes");
  sayHeldComplete(h, "f-missing-bytes");
  EXPECT_EQ(h.log, (Log{"complete f_2 in t"}));
  // All chunks of f-held were there from the start, so no relay was ever left waiting for it.
  EXPECT_TRUE(h.held.take("f-held").empty());
}

TEST(ForwardTest, FetchThatEndsAtOnceCompletesRightAway) {
  fakeForwardHost h;
  h.file("f", false, false);
  h.fetchCompletes.insert("f");
  auto item = message("m1");
  item.Files = {"f"};
  h.timelines["src"] = {item};
  ASSERT_TRUE(ForwardMessage(h, "src", "m1", "t").ok());
  using Log = std::vector<std::string>;
  // The completion comes before the message is published, and the relay is used up by it: a later
  // end of the same fetch would find nothing to complete.
  EXPECT_EQ(h.log, (Log{"reannounce f as f_1 role= cover= coverOf=", "announce f_1 in t",
                        "fetch f in src", "complete f_1 in t", "publish M t"}));
  EXPECT_TRUE(h.held.take("f").empty());
}

TEST(ForwardTest, UnknownAttachmentFailsBeforeAnythingIsAnnounced) {
  fakeForwardHost h;
  h.file("f-ok", false, false);
  auto item = message("m1");
  // The good file stands first on purpose: an empty log then proves that all attachments are
  // looked up before the first one is announced.
  item.Files = {"f-ok", "f-gone"};
  h.timelines["src"] = {item};
  auto r = ForwardMessage(h, "src", "m1", "t");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "узел: вложение f-gone неизвестно — пересылать нечего");
  EXPECT_TRUE(h.log.empty());
  EXPECT_TRUE(h.held.take("f-ok").empty());

  // A re-announcement that fails is answered and publishes no message.
  h.file("f-bad", false, false);
  h.st.files["f-bad"].Name = "fails";
  h.timelines["src"][0].Files = {"f-bad"};
  r = ForwardMessage(h, "src", "m1", "t");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "узел: вложение f-bad не переобъявлено: сохранение не удалось");
  EXPECT_TRUE(h.published.empty());
  // The failure must leave no relay behind, or a later fetch of the source file would complete a
  // copy that was never announced.
  EXPECT_TRUE(h.held.take("f-bad").empty());
}

TEST(ForwardTest, HeldRelaysMap) {
  heldRelaysMap m;
  // An entry missing its source, chat or new id is dropped silently.
  m.add("", "c", "n");
  m.add("s", "", "n");
  m.add("s", "c", "");
  EXPECT_TRUE(m.take("s").empty());
  m.add("s", "c1", "n1");
  m.add("s", "c2", "n2");
  // Taking returns the relays in the order they were added and removes them, so a second take is
  // empty.
  EXPECT_EQ(m.take("s"), (std::vector<heldRelay>{{"c1", "n1"}, {"c2", "n2"}}));
  EXPECT_TRUE(m.take("s").empty());
}

}  // namespace
}  // namespace vox::engine
