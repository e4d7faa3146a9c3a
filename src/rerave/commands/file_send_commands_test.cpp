// "file.send" and "log.send": the frame's reading as tables, then both
// commands through the test client on a real Server with an open node.
#include "rerave/commands/file_send_commands.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "base/atomic_file.h"
#include "rerave/commands/log_commands.h"
#include "rerave/conn/testing_facade.h"
#include "rerave/testclient/http_client.h"

namespace vox::rerave {
namespace VOX_FILE_LOCAL {

// Uploads are released after the answer is written: a bounded poll.
bool within(const std::function<bool()>& f) {
  // The steady clock keeps the ten-second limit true even if the wall clock is set during the
  // wait.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!f()) {
    // The limit is looked at after f has failed, so f runs at least once and a condition already
    // met returns without sleeping.
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// EXPECT and not ASSERT, because gtest's fatal checks need a function that returns void. Bad text
// marks the test failed and the caller goes on with a default Value.
json::Value parsed(std::string_view text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : json::Value();
}

TEST(FileSendArgs, MediaDescriptionsAreReadLeniently) {
  // Numbers lose their fraction toward zero: 12.9 gives 12 and -3.7 gives -3, where rounding down
  // would give -4. A height given as text is not converted, so it stays 0.
  auto m = mediaOf(parsed(R"({"title":"Песня","artist":"Хор","duration":12.9,"width":-3.7,)"
                          R"("height":"9","waveform":[-3,12.9,300,"x"],"info":{"a":[1]},)"
                          R"("thumb":{"bytes":"AAE=","mime":"image/jpeg"}})"));
  EXPECT_EQ(m.Title, "Песня");
  EXPECT_EQ(m.Performer, "Хор");
  EXPECT_EQ(m.Duration, 12);
  EXPECT_EQ(m.Width, -3);
  EXPECT_EQ(m.Height, 0);
  // One byte per sample, clamped to 0..255: -3 gives 00, 12.9 gives 0c, 300 gives ff, and the text
  // "x" counts as 00 but keeps its place. The length 4 is spelled out because the first byte is a
  // NUL, at which a plain C string would end.
  EXPECT_EQ(m.Waveform, std::string("\x00\x0c\xff\x00", 4));
  EXPECT_EQ(m.Info, R"({"a":[1]})");
  // "AAE=" is the base64 of the two bytes 00 01; the length is given here for the same reason as
  // above.
  EXPECT_EQ(m.Thumb, std::string("\x00\x01", 2));
  EXPECT_EQ(m.ThumbMIME, "image/jpeg");
  // A null info is none; a thumb that does not decode leaves its type out
  // too; anything but an object is no description.
  m = mediaOf(parsed(R"({"info":null,"waveform":[],"thumb":{"bytes":"@@","mime":"image/png"}})"));
  // An absent info and a null one read alike: the field is empty, not the four letters "null".
  EXPECT_EQ(m.Info, "");
  EXPECT_EQ(m.Waveform, "");
  EXPECT_EQ(m.Thumb, "");
  EXPECT_EQ(m.ThumbMIME, "");
  EXPECT_EQ(mediaOf(parsed(R"("media")")).Title, "");
}

// Takes the uploads "u1" (complete) and "u2" (complete) once each.
struct fakeUploads {
  // An entry leaves the map when it is taken, so a second take of the same id is refused just like
  // an unknown id.
  std::map<std::string, staged> live = {
      {"u1", staged{"u1", "t", "up.bin", "application/x-up", 3, "/staging/u1", {}, true, false}},
      {"u2", staged{"u2", "t", "", "", 3, "/staging/u2", {}, true, false}}};
  std::vector<std::string> asked;
  takeUpload take() {
    // The function holds a pointer to this object, which therefore has to outlive it. Ids are
    // noted before the lookup, so asked lists the refused ones as well.
    return [this](const std::string& id) -> Result<staged> {
      asked.push_back(id);
      auto it = live.find(id);
      if (it == live.end()) return Errorf("удостоверения %s нет: оно просрочено или уже израсходовано", id);
      // Copied out before the erase, which ends the life of the entry that the iterator points to.
      staged up = it->second;
      live.erase(it);
      return up;
    };
  }
};

TEST(FileSendArgs, RefusalsOfTheFrame) {
  // Most part cases differ from a valid frame in one point. An ofIndex of 0 in the first element
  // names that element itself, so it is not "earlier"; 1.5 is no whole index and -1 lies before
  // the batch. When of and ofIndex come together, index 0 would be valid, so what is refused is
  // the pair. A part may not own another part, and artwork without a source gets the same text as
  // an attachment without one.
  struct Case {
    const char* frame;
    std::string want;
  } cases[] = {
      {R"({"attachments":[5]})", "attachment must be an object"},
      {R"({"attachments":[{"name":"a"}]})",
       "attachment needs a path, staged upload or held bytes: the node reads bytes from disk or "
       "from its own store"},
      {R"({"attachments":[{"staged":"gone"}]})",
       "удостоверения gone нет: оно просрочено или уже израсходовано"},
      {R"({"attachments":[{"held":{"chat":"c"}}]})", "held bytes need chat and file"},
      {R"({"attachments":[{"path":"/a","part":"x"}]})", "part must be an object"},
      {R"({"attachments":[{"path":"/a","part":{"role":"sub"}}]})",
       "part needs the file it belongs to (of)"},
      {R"({"attachments":[{"path":"/a"},{"path":"/b","part":{"of":"f_1","ofIndex":0}}]})",
       "part names its owner either by id (of) or by place in the batch (ofIndex), not both"},
      {R"({"attachments":[{"path":"/a","part":{"ofIndex":0}}]})",
       "part ofIndex must point to an attachment earlier in the same batch"},
      {R"({"attachments":[{"path":"/a"},{"path":"/b","part":{"ofIndex":1.5}}]})",
       "part ofIndex must point to an attachment earlier in the same batch"},
      {R"({"attachments":[{"path":"/a"},{"path":"/b","part":{"ofIndex":-1}}]})",
       "part ofIndex must point to an attachment earlier in the same batch"},
      {R"({"attachments":[{"path":"/a","part":{"of":"f_1"}},{"path":"/b","part":{"ofIndex":0}}]})",
       "part ofIndex points to another part, not to an attachment"},
      {R"({"attachments":[{"path":"/a"}],"artwork":{"name":"cover"}})",
       "attachment needs a path, staged upload or held bytes: the node reads bytes from disk or "
       "from its own store"},
      {R"({"attachments":[{"path":"/a"}],"sticker":{"pack":"p"}})", "sticker needs pack and id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frame);
    // Fresh uploads and outputs for every case, so nothing taken or read in one case can carry
    // over into the next.
    fakeUploads ups;
    std::vector<staged> taken;
    fileSendArgs out;
    EXPECT_EQ(readFileSend(parsed(c.frame), ups.take(), taken, out), c.want);
  }
  // An upload taken before the refused element is handed back for release;
  // one named after it is never taken.
  fakeUploads ups;
  std::vector<staged> taken;
  fileSendArgs out;
  // The bad element stands between two good uploads: u1 is read before it and u2 would come after
  // it.
  EXPECT_EQ(readFileSend(parsed(R"({"attachments":[{"staged":"u1"},5,{"staged":"u2"}]})"),
                         ups.take(), taken, out),
            "attachment must be an object");
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].id, "u1");
  // Asking for u1 alone shows that reading stops at the first refusal, which leaves u2 unspent for
  // a later command.
  EXPECT_EQ(ups.asked, std::vector<std::string>{"u1"});
}

TEST(FileSendArgs, AttachmentsPartsMediaAndArtwork) {
  fakeUploads ups;
  std::vector<staged> taken;
  fileSendArgs out;
  // The upload fills the name and type it was begun with; a held element
  // drops its path; lang is kept only for a part placed by index.
  EXPECT_EQ(readFileSend(parsed(R"({"attachments":[
      {"staged":"u1","path":"/ignored"},
      {"path":"/b.srt","name":"b.srt","part":{"ofIndex":0,"role":"subtitles","lang":"ru"}},
      {"held":{"chat":"c2","file":"f_2"},"path":"/x","name":"h"},
      {"path":"/c","part":{"of":"f_9","lang":"en"},"media":{"title":"t"}}],
      "media":{"title":"top"},"artwork":{"path":"/cover.jpg"},
      "sticker":{"pack":"p:1","id":"s","format":"webp"}})"),
                         ups.take(), taken, out),
            "");
  // Fatal, because the checks below index up to a[3].
  ASSERT_EQ(out.attachments.size(), 4u);
  const auto& a = out.attachments;
  // The staged file's path wins over the "path" given in the same element.
  EXPECT_EQ(a[0].Path, "/staging/u1");
  EXPECT_EQ(a[0].Name, "up.bin");
  EXPECT_EQ(a[0].MIME, "application/x-up");
  ASSERT_TRUE(a[1].Part.has_value());
  // The index is kept as given, 0, and is not resolved to a file id here: the owner has no id
  // until it is sent.
  EXPECT_EQ(a[1].Part->OfIndex, std::optional<int64_t>(0));
  EXPECT_EQ(a[1].Part->Lang, "ru");
  EXPECT_EQ(a[1].Part->Role, "subtitles");
  EXPECT_TRUE(a[2].Held.has_value());
  EXPECT_EQ(a[2].Path, "");
  EXPECT_EQ(a[3].Part->Of, "f_9");
  EXPECT_EQ(a[3].Part->Lang, "");
  EXPECT_EQ(a[3].Media.Title, "t");
  // Top-level media and artwork belong to a lone attachment only.
  EXPECT_EQ(a[0].Media.Title, "");
  EXPECT_EQ(a[0].Artwork, nullptr);
  ASSERT_TRUE(out.sticker.has_value());
  EXPECT_EQ(out.sticker->Format, "webp");

  // With one attachment the top-level fields apply to it. An attachment with its own media keeps
  // that title and gets no top-level artwork either, so the two are not mixed. A null artwork
  // means none and is no refusal.
  struct Case {
    const char* frame;
    std::string title;
    bool artwork;
  } lone[] = {
      {R"({"attachments":[{"path":"/a"}],"media":{"title":"top"},"artwork":{"path":"/c"}})", "top",
       true},
      {R"({"attachments":[{"path":"/a","media":{"title":"own"}}],"media":{"title":"top"},)"
       R"("artwork":{"path":"/c"}})",
       "own", false},
      {R"({"attachments":[{"path":"/a"}],"artwork":null})", "", false},
  };
  for (const auto& c : lone) {
    SCOPED_TRACE(c.frame);
    fileSendArgs one;
    // The earlier frame has used up u1 in ups and filled taken; that does not matter here, since
    // these frames name no staged upload.
    EXPECT_EQ(readFileSend(parsed(c.frame), ups.take(), taken, one), "");
    ASSERT_EQ(one.attachments.size(), 1u);
    EXPECT_EQ(one.attachments[0].Media.Title, c.title);
    EXPECT_EQ(one.attachments[0].Artwork != nullptr, c.artwork);
  }
}

TEST(FileSendArgs, LogFileNamesCarryTheWindowStartAndNowInLocalTime) {
  // One moment serves as both start and now, so the two hhmm parts must be equal, and the test
  // needs no fixed zone or date.
  const Time start = Time::FromSystem(std::chrono::system_clock::now());
  const std::string name = logFileNameFor(start, start);
  ASSERT_EQ(name.size(), std::string("vox-dozaz-20261215-0930-0930.log").size()) << name;
  EXPECT_EQ(name.substr(0, 10), "vox-dozaz-");
  // In the sample name the date ends before index 18, the start's "0930" sits at 19..22, and the
  // last eight characters are "0930.log". The start's digits plus ".log" must therefore equal the
  // tail.
  EXPECT_EQ(name.substr(name.size() - 8), name.substr(19, 4) + ".log");
}

// The commands through the test client, on a Server with an open node and
// its byte endpoints.
class FileSendTest : public testing::OpenNodeTest {
 protected:
  void SetUp() override {
    // Set before the node is opened; staged() below sends its PUT to the upload handler chosen
    // here.
    plainFor = [](Server& s) { return s.UploadHandler(); };
    openNode();
    auto made = client->Do("chat.create", parsed(R"({"title":"Файлы"})"));
    // A fatal failure in SetUp keeps the test body from running, so no test goes on with an empty
    // chat id.
    ASSERT_TRUE(made.ok() && made->Find("result") != nullptr);
    chat = std::string(made->Get("result").Get("chat").GetString("id"));
  }
  json::Value send(std::string_view args) {
    json::Value a = parsed(args);
    // The chat is filled in when the key is missing, not when it is empty, so a case can still
    // pass "chat":"" to reach that refusal.
    if (a.Find("chat") == nullptr) a.Set("chat", chat);
    auto r = client->Do("file.send", std::move(a));
    // This checks the exchange, not the command: a refused command also arrives as a frame, whose
    // code and message the caller then reads.
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : json::Value();
  }
  // A staged upload with its bytes all in.
  std::string staged(const std::string& bytes) {
    // Two steps, as a client does it: "upload.begin" declares name, type and size and answers an
    // id and a token, then the bytes go by HTTP PUT to the id's target with the token as bearer.
    json::Value a = json::Value::MakeObject();
    a.Set("name", "staged.txt");
    a.Set("mime", "text/plain");
    a.Set("size", static_cast<int64_t>(bytes.size()));
    auto r = client->Do("upload.begin", std::move(a));
    EXPECT_TRUE(r.ok() && r->Find("result") != nullptr);
    const json::Value& res = r->Get("result");
    testing::httpAsk put;
    put.method = "PUT";
    put.target = "/upload/" + std::string(res.GetString("id"));
    put.headers.push_back({"Authorization", "Bearer " + std::string(res.GetString("token"))});
    put.body = bytes;
    auto got = testing::httpDo(listener->Port(), put);
    EXPECT_TRUE(got.ok() && got->status == 200);
    return std::string(res.GetString("id"));
  }
  size_t filesInChat() { return srv->Node()->store()->ListFiles(chat).value().size(); }
  size_t staging() {
    const std::string in = dir.data() + "/incoming";
    // Iterating over a directory that does not exist would throw, so a missing one counts as no
    // uploads.
    if (!std::filesystem::exists(in)) return 0;
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(in), {}));
  }

  std::string chat;
};

TEST_F(FileSendTest, RefusalsSendNothingAndReleaseTakenUploads) {
  const std::string dirPath = dir.data();
  // The first five cases fail while the frame is read. The last two read well and are refused by
  // the engine when it opens the path, hence its longer text and two codes: a missing file is
  // not_found, a directory is send_failed.
  struct Case {
    std::string args, code, message;
  } cases[] = {
      {R"({"chat":"","attachments":[{"path":"/a"}]})", "bad_request", "chat required"},
      {R"({})", "bad_request", "attachments required"},
      {R"({"attachments":[]})", "bad_request", "attachments required"},
      {R"({"attachments":{"path":"/a"}})", "bad_request", "attachments required"},
      {R"({"attachments":[{"path":"/a","part":{"ofIndex":0}}]})", "bad_request",
       "part ofIndex must point to an attachment earlier in the same batch"},
      {R"({"attachments":[{"path":"/no/such/file"}]})", "not_found",
       "узел: ни одно вложение не ушло: узел: открыть файл: stat /no/such/file: no such file or "
       "directory"},
      {R"({"attachments":[{"path":")" + dirPath + R"("}]})", "send_failed",
       "узел: ни одно вложение не ушло: узел: " + dirPath + " — каталог, а не файл"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    json::Value f = send(c.args);
    EXPECT_EQ(testing::codeOf(f), c.code);
    EXPECT_EQ(testing::messageOf(f), c.message);
  }
  // A staged upload taken before a refused element is released with it.
  const std::string up = staged("abc");
  // The upload must be seen on disk first; otherwise the later count of 0 would pass without any
  // release.
  ASSERT_EQ(staging(), 1u);
  json::Value f = send(R"({"attachments":[{"staged":")" + up + R"("},{"path":"/b","part":"x"}]})");
  EXPECT_EQ(testing::messageOf(f), "part must be an object");
  EXPECT_TRUE(within([&] { return staging() == 0; }));
  // A refused command still spends the uploads it took: the same id no longer works and the client
  // has to upload again.
  f = send(R"({"attachments":[{"staged":")" + up + R"("}]})");
  EXPECT_EQ(testing::messageOf(f),
            "удостоверения " + up + " нет: оно просрочено или уже израсходовано");
  // Checked last, so it covers every refusal above.
  EXPECT_EQ(filesInChat(), 0u);
}

TEST_F(FileSendTest, AStagedUploadAndAPathGoOutInOneMessage) {
  const std::string path = dir.data() + "/notes.txt";
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // command reads it.
  std::ofstream(path) << "заметки";
  const std::string up = staged("abc");
  json::Value f = send(R"({"text":"вот","attachments":[{"staged":")" + up + R"("},)"
                       R"({"path":")" + path + R"("}]})");
  ASSERT_NE(f.Find("result"), nullptr) << json::Marshal(f).value();
  const json::Value& res = f.Get("result");
  const std::string message(res.GetString("message"));
  ASSERT_FALSE(message.empty());
  // The ids come in the order of the attachments: the staged upload is 0 and the path is 1.
  ASSERT_EQ(res.Get("files").array().size(), 2u);
  auto rec = srv->Node()->store()->GetFile(res.Get("files").array()[0].str()).value();
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->Name, "staged.txt");
  EXPECT_EQ(rec->MIME, "text/plain");
  EXPECT_EQ(rec->MessageID, message);
  auto second = srv->Node()->store()->GetFile(res.Get("files").array()[1].str()).value();
  // The frame gives no name for the path, so the last part of the path is used.
  EXPECT_EQ(second->Name, "notes.txt");
  EXPECT_TRUE(within([&] { return staging() == 0; }));  // the upload's file goes once sent
  EXPECT_TRUE(std::filesystem::exists(path));  // a path of the client's stays
}

TEST_F(FileSendTest, LogSendSendsTheWindowUnlessItIsEmptyOrTooLarge) {
  // Takes its arguments by value, so args stays intact and serves again for the next call.
  auto logSend = [&](json::Value a) {
    auto r = client->Do("log.send", std::move(a));
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : json::Value();
  };
  json::Value args = json::Value::MakeObject();
  json::Value f = logSend(args);
  EXPECT_EQ(testing::codeOf(f), "bad_request");
  EXPECT_EQ(testing::messageOf(f), "chat required");

  args.Set("chat", chat);
  const std::string logPath = dir.data() + "/vox-dozaz.log";
  // The log exists but is empty, which is answered as not_found rather than sent as an empty file.
  VOX_ASSERT_OK(WriteFileAtomic(logPath, "", 0600));
  f = logSend(args);
  EXPECT_EQ(testing::codeOf(f), "not_found");
  EXPECT_EQ(testing::messageOf(f), "журнала за этот промежуток нет");

  // One second after the server's start, so that the lines written below fall inside the window.
  const std::string stamp = FormatLogStamp(srv->startedAt().ToSystem() + std::chrono::seconds(1));
  const std::string line = stamp + " INFO " + std::string(100, 'x') + "\n";
  std::string big;
  while (big.size() <= static_cast<size_t>(kLogSendLimit)) big += line;
  // The loop stopped at the first size above the limit, so big exceeds it by at most one line.
  VOX_ASSERT_OK(WriteFileAtomic(logPath, big, 0600));
  f = logSend(args);
  EXPECT_EQ(testing::codeOf(f), "too_large");
  // The answer gives the log's full size, not a size cut at the limit; 8388608 is 8 * 1024 * 1024.
  EXPECT_EQ(testing::messageOf(f), "журнал за промежуток " + std::to_string(big.size()) +
                                       " байт, предел 8388608");
  EXPECT_EQ(filesInChat(), 0u);

  // Replaces the whole log, so the window now holds exactly two lines.
  VOX_ASSERT_OK(WriteFileAtomic(logPath, line + line, 0600));
  f = logSend(args);
  ASSERT_NE(f.Find("result"), nullptr) << json::Marshal(f).value();
  const json::Value& res = f.Get("result");
  // Both lines arrive whole, newlines included: the bytes are twice one line's length.
  EXPECT_EQ(res.Get("bytes"), json::Value(static_cast<int64_t>(2 * line.size())));
  EXPECT_EQ(res.Get("lines"), json::Value(2));
  auto rec = srv->Node()->store()->GetFile(std::string(res.GetString("file"))).value();
  ASSERT_TRUE(rec.has_value());
  // Compared with the answer and not with a fixed text, because the name carries the time of the
  // run.
  EXPECT_EQ(rec->Name, res.GetString("name"));
  EXPECT_EQ(rec->MIME, "text/plain");  // the charset is kept apart from the type
  EXPECT_EQ(rec->Size, static_cast<int64_t>(2 * line.size()));
}

}  // namespace
}  // namespace vox::rerave
