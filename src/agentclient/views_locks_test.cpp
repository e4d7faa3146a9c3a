/*
 * Tests how text values are typed, how command words become watch frames, which holders the
 * identity and watcher locks keep out, and how loading and saving an identity file fail. Typing,
 * parsing and load faults run over tables of cases. The lock tests keep their locks in locals, so
 * the order of statements decides who holds what. They run inside one process, so the locks must
 * conflict between two separate openings and not just between processes.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "agentclient/identity.h"
#include "agentclient/locks.h"
#include "agentclient/views.h"
#include "base/test_ok.h"
#include "base/testing_temp_dir.h"
#include "rerave/testing_server.h"

namespace vox::agentclient {
namespace VOX_FILE_LOCAL {

TEST(TypedTest, Values) {
  struct tc {
    std::string in;
    json::Value want;
  };
  // "0042" shows that leading zeros do not make a value text or octal. "True" shows that the match
  // is exact, and the twenty nines do not fit an int64.
  const std::vector<tc> cases = {
      {"30", int64_t{30}},           {"0042", int64_t{42}},
      {"-7", int64_t{-7}},           {"+7", int64_t{7}},
      {"true", true},                {"false", false},
      {"True", "True"},              {"1.5", "1.5"},
      {"+-5", "+-5"},                {"", ""},
      {"99999999999999999999", "99999999999999999999"},
      {"c1", "c1"},
  };
  for (const tc& c : cases) EXPECT_EQ(typed(c.in), c.want) << c.in;
}

TEST(ParseGetTest, Requests) {
  struct tc {
    std::vector<std::string> words;
    std::string code;
    std::string frame;  // the watch frame under tag 5 when well formed
  };
  // "watch=chats" replaces the view "x" but keeps the key's first place in the frame, because the
  // expected text fixes the order of the keys.
  const std::vector<tc> cases = {
      {{}, "view_required", ""},
      {{"a=b"}, "view_required", ""},
      {{"timeline", "=5"}, "bad_param", ""},
      {{"timeline", "limit"}, "bad_param", ""},
      {{"chats", "tag=3"}, "bad_param", ""},
      {{"timeline", "chat=c1", "limit=30", "patch=false"}, "",
       R"({"watch":"timeline","tag":5,"chat":"c1","limit":30,"patch":false})"},
      {{"x", "watch=chats"}, "", R"({"watch":"chats","tag":5})"},
      {{"x", "q=a=b"}, "", R"({"watch":"x","tag":5,"q":"a=b"})"},
  };
  for (const tc& c : cases) {
    viewRequest r = ParseGet(c.words);
    EXPECT_EQ(r.code, c.code) << c.words.size();
    // A refused request has no frame worth comparing, so the table leaves that column empty.
    if (c.code.empty()) {
      EXPECT_EQ(json::Marshal(r.watchFrame(5)).value(), c.frame);
    }
  }
}

class LocksTest : public ::testing::Test {
 protected:
  // Only a name below the temporary root: the fixture does not create it, so the first lock call
  // has to.
  std::string dir() const { return tmp.root() + "/d"; }
  rerave::testing::TempDataDir tmp;
};

TEST_F(LocksTest, SharedCoexistAndKeepExclusiveOut) {
  // Held in a local to the end of the test, so the exclusive attempt below meets a live shared
  // holder.
  auto a = LockIdentityShared(dir());
  VOX_ASSERT_OK(a);
  struct stat st {};
  ASSERT_EQ(::stat(dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((dir() + "/agent.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  VOX_ASSERT_OK(LockIdentityShared(dir()));
  auto ex = LockIdentity(dir());
  ASSERT_FALSE(ex.ok());
  EXPECT_TRUE(Is(ex.error(), ErrIdentityLockBusy));
  EXPECT_EQ(ex.error().text(), "identity is held by another process: directory " + dir());
}

TEST_F(LocksTest, ExclusiveWritesPidAndKeepsOthersOut) {
  auto ex = LockIdentity(dir());
  VOX_ASSERT_OK(ex);
  const std::string pid = std::to_string(::getpid());
  // The file holds the bare number, with no line break after it.
  EXPECT_EQ(vox::testing::ReadFileBytes(dir() + "/agent.lock"), pid);
  auto sh = LockIdentityShared(dir());
  ASSERT_FALSE(sh.ok());
  EXPECT_TRUE(Is(sh.error(), ErrIdentityLockBusy));
  EXPECT_EQ(sh.error().text(),
            "identity is being set up by process " + pid + ": directory " + dir());
  ex->Release();
  // A second Release must do no harm, and the lock must be free afterwards for the exclusive
  // holder below.
  ex->Release();

  // A stale number is replaced by the next exclusive holder.
  { std::ofstream(dir() + "/agent.lock", std::ios::trunc) << "123456789"; }
  VOX_ASSERT_OK(LockIdentity(dir()));
  // The stale text has nine digits. Writing a shorter number over it without truncating would
  // leave old digits at the end and fail here.
  EXPECT_EQ(vox::testing::ReadFileBytes(dir() + "/agent.lock"), pid);
}

TEST_F(LocksTest, OneWatcherPerDirectory) {
  auto w = LockWatcher(dir());
  VOX_ASSERT_OK(w);
  auto second = LockWatcher(dir());
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().text(), "the watcher is already running by process " +
                                       std::to_string(::getpid()) + ": directory " + dir());
}

}  // namespace
}  // namespace vox::agentclient

namespace vox::agentclient {
namespace VOX_FILE_LOCAL {

TEST(IdentityFileTest, LoadFaults) {
  rerave::testing::TempDataDir tmp;
  const std::string path = tmp.root() + "/identity.json";
  struct tc {
    std::string text;
    std::string prefix;
  };
  // The cases fail at successive stages: broken JSON, a key that is not a string, key text that
  // does not decode, and a key that decodes but is not PKCS8.
  const std::vector<tc> cases = {
      {"{", "client keys do not parse: "},
      {R"({"key":5})", "client keys do not parse: "},
      {R"({"key":"***"})", "client key does not parse: "},
      {R"({"key":"AAAA"})", "client key is not PKCS8: "},
  };
  for (const tc& c : cases) {
    { std::ofstream(path, std::ios::trunc) << c.text; }
    // The stream above is closed by its own block, so the text is on disk before this read.
    auto r = loadIdentity(path);
    ASSERT_FALSE(r.ok()) << c.text;
    // rfind from position 0 tests for a prefix only; whatever detail follows it is left open.
    EXPECT_EQ(r.error().text().rfind(c.prefix, 0), 0u) << r.error().text();
  }
}

TEST(IdentityFileTest, FailedRenameLeavesNoTemporaryFile) {
  rerave::testing::TempDataDir tmp;
  // The path is a directory with something in it: the rename fails.
  const std::string path = tmp.root() + "/identity.json";
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
  { std::ofstream(path + "/x") << "x"; }
  // A missing file is not an error: it yields an identity that is marked as not stored.
  auto ci = loadIdentity(tmp.root() + "/fresh.json");
  VOX_ASSERT_OK(ci);
  EXPECT_FALSE(ci->stored);
  EXPECT_TRUE(ci->save(path));
  // save puts the process id into the temporary name, while saveTerminal uses a plain ".tmp", so
  // the two checks look for different files.
  const std::string tmpName = path + ".tmp." + std::to_string(::getpid());
  struct stat st {};
  EXPECT_NE(::stat(tmpName.c_str(), &st), 0);
  // The terminal clients' save keeps its temporary file.
  EXPECT_TRUE(ci->saveTerminal(path));
  EXPECT_EQ(::stat((path + ".tmp").c_str(), &st), 0);
}

}  // namespace
}  // namespace vox::agentclient
