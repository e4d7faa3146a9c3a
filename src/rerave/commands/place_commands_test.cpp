// The commands on local files and chunk space over a real node through a
// client: their refusals, a file sent in place and hashed, and the "space"
// view before and after clearing the chat.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/reader.h"
#include "engine/core/node.h"
#include "engine/files/in_place.h"
#include "filesync/transfer.h"
#include "rerave/conn/testing_facade.h"
#include "rerave/testclient/http_client.h"
#include "rerave/views/testing_views.h"

namespace vox::rerave::testing {
namespace VOX_FILE_LOCAL {

constexpr std::string_view kChat = "p:kitchen:1";

std::string textOf(const json::Value& v) { return json::Marshal(v).value_or("?"); }

class PlaceOnNodeTest : public OpenNodeTest {
 protected:
  void SetUp() override {
    models = keyed;
    openNode();
    keyed->addSoleChat(*srv->nodeStore(), *node, std::string(kChat), "Анна");
    dir = std::filesystem::temp_directory_path() /
          ("vox-place-" + std::to_string(::getpid()) + "-" + node->files()->newFileID());
    std::filesystem::create_directories(dir);
  }
  void TearDown() override {
    OpenNodeTest::TearDown();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::string file(const std::string& name, const std::string& bytes) {
    const std::string p = (dir / name).string();
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }

  std::shared_ptr<keyedModels> keyed = std::make_shared<keyedModels>();
  std::filesystem::path dir;
};

TEST_F(PlaceOnNodeTest, RefusalsInPlaceHashAndSpace) {
  const std::string missing = (dir / "нет.bin").string();
  const std::string chat(kChat);
  struct Case {
    std::string frame, code, message;
  } cases[] = {
      {R"({"do":"file.hashAt","tag":1})", "bad_request", "path required"},
      {R"({"do":"file.hashAt","tag":1,"path":")" + missing + R"("})", "not_found", ""},
      {R"({"do":"file.hashAt","tag":1,"path":")" + dir.string() + R"("})", "bad_request",
       "узел: хеш содержимого: " + dir.string() + " — каталог, а не файл"},
      {R"({"do":"file.sendInPlace","tag":1,"path":"/x"})", "bad_request", "chat required"},
      {R"({"do":"file.sendInPlace","tag":1,"chat":"c"})", "bad_request", "path required"},
      {R"({"do":"file.sendInPlace","tag":1,"chat":")" + chat + R"(","path":")" + missing + R"("})",
       "not_found", ""},
      {R"({"do":"media.describeAt","tag":1,"chat":"c"})", "bad_request",
       "path or chat+file required"},
      {R"({"do":"media.describeAt","tag":1,"path":")" + missing + R"("})", "not_found", ""},
      {R"({"do":"space.reclaim","tag":1})", "bad_request", "bytes required (сколько освободить)"},
      {R"({"do":"space.clear","tag":1,"kind":"pics"})", "bad_request",
       "узел: незнакомый вид файла \"pics\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frame);
    json::Value f = ask(c.frame);
    EXPECT_EQ(codeOf(f), c.code) << textOf(f);
    if (!c.message.empty()) {
      EXPECT_EQ(messageOf(f), c.message);
    }
  }

  // Sent in place and hashed: the same hash.
  const std::string path = file("notes.txt", std::string(5000, 'n'));
  json::Value sent = ask(R"({"do":"file.sendInPlace","tag":2,"chat":")" + chat + R"(","path":")" +
                         path + R"(","link":"l1"})");
  const std::string id(sent.Get("result").GetString("file"));
  ASSERT_FALSE(id.empty()) << textOf(sent);
  json::Value hash = ask(R"({"do":"file.hashAt","tag":3,"path":")" + path + R"("})");
  auto rec = node->store()->GetFile(id);
  VOX_ASSERT_OK(rec);
  ASSERT_TRUE(rec->has_value());
  EXPECT_EQ(hash.Get("result").GetString("hash"), (*rec)->Hash);

  // A file with stored chunks shows in "space"; clearing its chat frees it.
  filesync::AnnounceOptions o;
  const std::string bytes(4000, 'b');
  o.Size = static_cast<int64_t>(bytes.size());
  auto an = node->files()->AnnounceStreamWith(chat, "b.bin", "application/octet-stream",
                                              std::make_unique<StringReader>(bytes), o);
  VOX_ASSERT_OK(an);
  json::Value before = ask(R"({"watch":"space","tag":4})");
  const json::Value& st = before.Get("state");
  EXPECT_EQ(st.Get("chunks"), json::Value(int64_t{1})) << textOf(before);
  EXPECT_NE(st.Find("freeBytes"), nullptr);
  json::Value cleared = ask(R"({"do":"space.clear","tag":5,"chat":")" + chat + R"("})");
  EXPECT_GT(cleared.Get("result").Get("freedBytes").AsInt64().value_or(0), 0) << textOf(cleared);
  json::Value after = ask(R"({"watch":"space","tag":6})");
  EXPECT_EQ(after.Get("state").Get("usedBytes"), json::Value(int64_t{0})) << textOf(after);
}

// A seal, a wipe or a close wanting the gate stops the hash of a large
// local file: the command lets go of the gate and answers its error, where
// it used to read on to its end (or its time limit) while the seal waited.
TEST_F(PlaceOnNodeTest, HashingALargeFileStopsWhenTheGateIsWanted) {
  const std::string path = (dir / "sparse.bin").string();
  {
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    // Some seconds of hashing, well within the command's time limit.
    ASSERT_EQ(::ftruncate(fd, off_t{4} << 30), 0);
    ::close(fd);
  }
  client->SendSealed(
      json::Parse(R"({"do":"file.hashAt","tag":7,"path":")" + path + R"("})").value());
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (srv->gate().TEST_shared() == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_GT(srv->gate().TEST_shared(), 0) << "the command never held the gate";
  srv->gate().lock();  // as "vault.seal" takes it
  srv->gate().unlock();
  auto f = client->Next(std::chrono::seconds(30));
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(f->Get("result").Find("hash"), nullptr) << textOf(*f);
  EXPECT_NE(f->Find("err"), nullptr) << textOf(*f);
  EXPECT_NE(codeOf(*f), "timeout") << textOf(*f);
}

}  // namespace
}  // namespace vox::rerave::testing
