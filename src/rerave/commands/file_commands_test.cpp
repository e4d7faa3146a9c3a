// The file commands: their refusals against a fake engine, then the
// commands and the "files" view over a real node through a client.
#include <gtest/gtest.h>

#include <deque>
#include <mutex>

#include "base/reader.h"
#include "engine/core/node.h"
#include "filesync/transfer.h"
#include "rerave/commands/file_calls.h"
#include "rerave/commands/testing_commands.h"
#include "rerave/conn/testing_facade.h"
#include "rerave/testclient/http_client.h"
#include "rerave/views/testing_views.h"

namespace vox::rerave::testing {
namespace VOX_FILE_LOCAL {

// Text for searches and failure messages; a value that cannot be marshalled shows as "?" instead
// of failing the helper.
std::string textOf(const json::Value& v) { return json::Marshal(v).value_or("?"); }

// Logs each call as one line, the verb and its arguments split by spaces, and answers with what
// the test put into fails and carrying. The folder calls are not overridden and would still go to
// the engine.
class fakeFileCalls : public fileCalls, public callLog {
 public:
  Error editFileInfo(engine::Node&, const std::string& chat, const std::string& file,
                     const std::string& info) override {
    note("info " + chat + " " + file + " " + info);
    return fails;
  }
  Error deleteFile(engine::Node&, const std::string& chat, const std::string& file) override {
    note("delete " + chat + " " + file);
    return fails;
  }
  Result<std::optional<std::string>> fileMessage(engine::Node&, const std::string& chat,
                                                 const std::string& file) override {
    note("message " + chat + " " + file);
    // fails wins over carrying, so a failure case need not clear the message id.
    if (fails) return fails;
    return carrying;
  }

  // A default-constructed Error means success; the info and delete calls return it as it is.
  Error fails;
  // The id the message lookup answers with; unset means that no message carries the file.
  std::optional<std::string> carrying;
};

class FileCommandsTest : public CommandTest {
 protected:
  void SetUp() override {
    realCalls = true;
    // Assigned before start(), so the hook is in place when the server comes up and the fake
    // serves as its file engine.
    parts = [this](serverParts& p) { p.files = files; };
    start();
  }

  // Shared with the server, so the test sets the answers and reads the log of the same object that
  // handles the commands.
  std::shared_ptr<fakeFileCalls> files = std::make_shared<fakeFileCalls>();
};

// Every refusal of the family and the engine failures each command turns
// into its code; a refused argument never reaches the engine.
TEST_F(FileCommandsTest, RefusalsAndCodes) {
  // Its text has to reach the client unchanged: the failing cases expect refused.text() as the
  // message of the reply.
  const Error refused = Error::New("узел: файла f_x нет");
  // One frame, the reply it must get and the engine call it must cause. The last two members have
  // defaults, so a row names them only to make the fake fail or find a message; the "m1" row
  // passes {} for fails to get to carrying.
  struct callCase {
    const char* frame;
    std::string want;  // code, or "ok" followed by the result
    std::string message;
    std::string call;  // the engine call made, "" for none
    Error fails = {};
    std::optional<std::string> carrying = std::nullopt;
  } cases[] = {
      {R"({"do":"file.info","tag":1,"chat":"c","info":{}})", "bad_request", "chat and file required", ""},
      {R"({"do":"file.info","tag":1,"file":"f","info":{}})", "bad_request", "chat and file required", ""},
      {R"({"do":"file.info","tag":1,"chat":"c","file":7,"info":{}})", "bad_request", "chat and file required", ""},
      {R"({"do":"file.info","tag":1,"chat":"c","file":"f"})", "bad_request", "info required", ""},
      {R"({"do":"file.info","tag":1,"chat":"c","file":"f","info":null})", R"(ok{"file":"f"})", "", "info c f null"},
      {R"({"do":"file.info","tag":1,"chat":"c","file":"f","info":{"a":[1]}})", "bad_request",
       refused.text(), R"(info c f {"a":[1]})", refused},
      {R"({"do":"file.delete","tag":1,"chat":"c"})", "bad_request", "chat and file required", ""},
      {R"({"do":"file.delete","tag":1,"chat":"c","file":"f"})", R"(ok{"file":"f"})", "", "delete c f"},
      {R"({"do":"file.delete","tag":1,"chat":"c","file":"f"})", "bad_request", refused.text(),
       "delete c f", refused},
      {R"({"do":"file.message","tag":1,"file":"f"})", "bad_request", "chat and file required", ""},
      {R"({"do":"file.message","tag":1,"chat":"c","file":"f"})", "not_found",
       "no message carries this file", "message c f"},
      {R"({"do":"file.message","tag":1,"chat":"c","file":"f"})", R"(ok{"message":"m1"})", "",
       "message c f", {}, "m1"},
      {R"({"do":"file.message","tag":1,"chat":"c","file":"f"})", "internal", refused.text(),
       "message c f", refused},
      {R"({"do":"file.open","tag":1,"chat":"","file":"f"})", "bad_request", "chat and file required", ""},
  };
  for (const callCase& tc : cases) {
    SCOPED_TRACE(tc.frame);
    // All cases share one fake. A refused case that follows one which reached the engine must see
    // an empty log, or the check of the front entry below would read the earlier call.
    files->reset();
    files->fails = tc.fails;
    files->carrying = tc.carrying;
    expectAnswer(answer(tc.frame), tc.want, tc.message);
    auto seen = files->seen();
    // Comparing the front is enough because these handlers make at most one engine call. An empty
    // log matches "", which shows that the refusal came before the engine.
    EXPECT_EQ(seen.empty() ? "" : seen.front(), tc.call);
  }
}

// The JSON frames below spell out the same id, so both have to change together.
constexpr std::string_view kChat = "p:kitchen:1";

// A real node with one chat, and a client on the facade.
class FilesOnNodeTest : public OpenNodeTest {
 protected:
  void SetUp() override {
    models = keyed;
    // Serves the server's file handler, which the ticket downloads at the end of the test need.
    plainFor = [](Server& s) { return s.FileHandler(); };
    openNode();
    // Needs the server's store and the node, so openNode() has to come first.
    keyed->addSoleChat(*srv->nodeStore(), *node, std::string(kChat), "Анна");
  }
  // Announces bytes in the chat through the node's transfer and publishes
  // the announcement; answers the file id.
  std::string announce(const std::string& name, const std::string& mime, const std::string& bytes,
                       filesync::MediaInfo media = {}) {
    filesync::AnnounceOptions o;
    o.Size = static_cast<int64_t>(bytes.size());
    o.Media = std::move(media);
    auto a = node->files()->AnnounceStreamWith(std::string(kChat), name, mime,
                                               std::make_unique<StringReader>(bytes), std::move(o));
    EXPECT_TRUE(a.ok()) << a.error().text();
    // EXPECT_TRUE does not leave the function, so this returns before a is dereferenced. The empty
    // id then trips the ASSERT_FALSE checks in the test.
    if (!a.ok()) return "";
    auto p = node->Publish(std::string(kChat), "FA", a->Payload);
    EXPECT_TRUE(p.ok()) << p.error().text();
    return a->FileID;
  }

  // Members are constructed before SetUp runs, so both settings are in force when openNode()
  // starts the node, and they last as long as the fixture.
  scopedEnv gapMin{"VOX_SNAPSHOT_GAP_MIN", "10ms"};
  scopedEnv gap{"VOX_SNAPSHOT_GAP", "50ms"};
  std::shared_ptr<keyedModels> keyed = std::make_shared<keyedModels>();
};

// One long pass, since the steps build on each other: the files must be announced before the
// message can name the clip, and the view, the message and the ticket all read the live clip.
// Revoking it therefore comes last.
TEST_F(FilesOnNodeTest, FilesViewTimelineAttachmentAndCommandsOverTheRealNode) {
  std::string clipBytes(3000, '\0');
  // A repeating a to z pattern makes neighbouring bytes differ. Bytes 10 to 19 are "klmnopqrst",
  // so a range that starts one byte off is noticed.
  for (size_t i = 0; i < clipBytes.size(); ++i) clipBytes[i] = static_cast<char>('a' + i % 26);
  filesync::MediaInfo media;
  media.Width = 640;
  media.Height = 360;
  media.Duration = 12;
  const std::string clip = announce("clip.mp4", "video/mp4", clipBytes, media);
  filesync::MediaInfo partMedia;
  partMedia.Role = "part";
  // Takes the clip's id, so the clip has to be announced first. The view gives this id back as
  // partOf.
  partMedia.CoverOf = clip;
  const std::string sub = announce("clip.srt", "application/x-subrip", "1\n00:00 --> 00:01\nhi\n",
                                   partMedia);
  ASSERT_FALSE(clip.empty());
  ASSERT_FALSE(sub.empty());
  json::Value m = json::Value::MakeObject();
  m.Set("m", "смотри");
  json::Value fr = json::Value::MakeArray();
  // Only the clip is listed in the message. That is why the lookup for the subtitle must later
  // answer not_found.
  fr.Append(clip);
  m.Set("fr", std::move(fr));
  auto sent = node->Publish(std::string(kChat), "M", m);
  VOX_ASSERT_OK(sent);

  // The "files" view lists both, the subtitle as the clip's part.
  json::Value f = ask(R"({"watch":"files","tag":3,"chat":"p:kitchen:1"})");
  const json::Value* rows = f.Get("state").Find("files");
  ASSERT_TRUE(rows != nullptr && rows->IsArray()) << textOf(f);
  ASSERT_EQ(rows->size(), 2u) << textOf(f);
  // The checks expect the rows in the order of the announcements, clip first and subtitle second.
  // c refers into f, which has to stay unchanged meanwhile.
  const json::Value& c = rows->array()[0];
  EXPECT_EQ(c.GetString("id"), clip);
  EXPECT_EQ(c.GetString("name"), "clip.mp4");
  EXPECT_EQ(c.GetString("state"), "complete");
  EXPECT_EQ(c.Get("size"), json::Value(int64_t{3000}));
  EXPECT_EQ(c.Get("author").GetString("id"), node->DID());
  EXPECT_EQ(c.Get("width"), json::Value(int64_t{640}));
  // A live file is expected to have no "deleted" key at all, so a false value would fail here too.
  EXPECT_EQ(c.Find("deleted"), nullptr);
  EXPECT_EQ(rows->array()[1].GetString("partOf"), clip);
  EXPECT_EQ(rows->array()[1].GetString("role"), "part");

  // The carrying message: the clip has one, its part none.
  json::Value carrying = ask(R"({"do":"file.message","tag":4,"chat":"p:kitchen:1","file":")" + clip + R"("})");
  EXPECT_EQ(carrying.Get("result").GetString("message"), sent->ID) << textOf(carrying);
  json::Value none = ask(R"({"do":"file.message","tag":5,"chat":"p:kitchen:1","file":")" + sub + R"("})");
  EXPECT_EQ(codeOf(none), "not_found");

  // The timeline row of the message carries the clip with its description.
  auto page = node->TimelineWindow(std::string(kChat), 10, "", 0, "");
  VOX_ASSERT_OK(page);
  auto files = srv->timelineReads().files(*node, std::string(kChat));
  VOX_ASSERT_OK(files);
  // timelineRow gets the chat's files keyed by id, so the list is indexed first.
  filesByID byID;
  for (auto& it : *files) byID.emplace(it.ID, it);
  // Points into page->Items, so page must stay alive and unchanged until the row is built.
  const engine::TimelineItem* msg = nullptr;
  for (const auto& it : page->Items) {
    if (it.ID == sent->ID) msg = &it;
  }
  ASSERT_NE(msg, nullptr);
  json::Value row = timelineRow(node->ChatMode(std::string(kChat)), byID, *msg);
  const json::Value& att = row.Get("files").array()[0];
  EXPECT_EQ(att.GetString("name"), "clip.mp4");
  EXPECT_EQ(att.GetString("mime"), "video/mp4");
  EXPECT_EQ(att.Get("size"), json::Value(int64_t{3000}));
  EXPECT_EQ(att.Get("duration"), json::Value(int64_t{12})) << textOf(att);
  EXPECT_EQ(att.Get("height"), json::Value(int64_t{360}));

  // "file.open" gives a ticket whose "/file/" GET serves the node's bytes,
  // ranges too.
  json::Value t = ask(R"({"do":"file.open","tag":7,"chat":"p:kitchen:1","file":")" + clip + R"("})");
  const json::Value& ticket = t.Get("result");
  ASSERT_FALSE(ticket.GetString("url").empty()) << textOf(t);
  // Uses the url and the bearer token of the same ticket for each request. An empty range leaves
  // the header out and so asks for the whole file.
  auto get = [&](const std::string& range) {
    httpAsk a;
    a.target = std::string(ticket.GetString("url"));
    a.headers.push_back({"Authorization", "Bearer " + std::string(ticket.GetString("token"))});
    if (!range.empty()) a.headers.push_back({"Range", range});
    auto r = httpDo(listener->Port(), a);
    EXPECT_TRUE(r.ok());
    // A failed request gives a blank answer, so the checks on status and body fail instead of an
    // empty result being dereferenced.
    return r.ok() ? *r : httpAnswer{};
  };
  httpAnswer whole = get("");
  EXPECT_EQ(whole.status, 200);
  // Comparing inside EXPECT_TRUE keeps two bodies of 3000 bytes out of the failure output.
  EXPECT_TRUE(whole.body == clipBytes);
  // HTTP ranges include both ends: 10-19 is ten bytes, hence substr(10, 10) and a total of 3000 in
  // the header.
  httpAnswer part = get("bytes=10-19");
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, clipBytes.substr(10, 10));
  EXPECT_EQ(part.header("content-range"), "bytes 10-19/3000");
  json::Value unknown = ask(R"({"do":"file.open","tag":8,"chat":"p:kitchen:1","file":"f_nope"})");
  EXPECT_EQ(codeOf(unknown), "not_found");

  // Revoking the clip: the view shows it deleted.
  json::Value del = ask(R"({"do":"file.delete","tag":6,"chat":"p:kitchen:1","file":")" + clip + R"("})");
  EXPECT_EQ(del.Get("result").GetString("file"), clip) << textOf(del);
  bool deleted = false;
  // The view watched since the start pushes on its own schedule, and a push may still show the old
  // state. Up to 20 are read, each with a wait of at most 10 seconds, and the first one that fails
  // to come ends the loop.
  for (int i = 0; i < 20 && !deleted; ++i) {
    auto pushed = next(std::chrono::seconds(10));
    if (!pushed.ok()) break;
    deleted = textOf(*pushed).find(R"("deleted":true)") != std::string::npos;
  }
  EXPECT_TRUE(deleted) << "the revoked clip was not pushed as deleted";
}

}  // namespace
}  // namespace vox::rerave::testing
