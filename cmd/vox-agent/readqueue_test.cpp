/*
 * Exercises the on-disk queue of read marks, where queueRead appends JSON lines and markPending
 * claims them, sends frames through a doer and puts back what was not taken. A recording doer
 * stands in for the node, so the tests compare the exact frames and the exact text left in the
 * queue file. Further tests cover claims left by other processes, writers racing with a claimer,
 * and the store that tells new lines from ones seen before. The tests share no files, since the
 * fixture builds a directory per process and test name.
 */
#include "readqueue.h"

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/atomic_file.h"
#include "base/test_ok.h"

namespace vox::agent {
namespace VOX_FILE_LOCAL {

namespace fs = std::filesystem;

// The pid and the test name in the directory name keep parallel runs apart; SetUp still clears it
// first, since a pid can come round again after a run that never reached TearDown.
class QueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("vox-rq-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // Only the path is set here; a test starts with no queue file until it writes one.
    queue_ = (dir_ / "pending-read").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  void writeQueue(const std::string& text) { std::ofstream(queue_) << text; }
  // A missing file and an empty one both read as "".
  std::string queueText() {
    auto t = ReadFile(queue_);
    return t.ok() ? *t : std::string();
  }
  // Counts directory entries, so 1 means the queue stands alone with no claim file beside it.
  size_t filesIn() { return static_cast<size_t>(std::distance(fs::directory_iterator(dir_), {})); }

  // Records the frames and refuses the one numbered refuseAt (1-based).
  doer recorder(std::vector<std::string>* frames, int refuseAt = 0) {
    // The lambda keeps the caller's pointer, so the vector must outlive the doer.
    return [frames, refuseAt](json::Value f) -> Result<json::Value> {
      std::string text;
      (void)json::Write(f, &text);
      frames->push_back(text);
      // The frame is stored before this check, so the refused one is counted too: refuseAt 2
      // leaves two frames. The size is at least 1 here, so the default 0 refuses nothing.
      if (static_cast<int>(frames->size()) == refuseAt) return Error::New("node said no");
      return json::Value::MakeObject();
    };
  }

  fs::path dir_;
  std::string queue_;
};

// The parse result is dereferenced unchecked, so the text must be valid JSON.
json::Value row(const std::string& text) { return *json::Parse(text); }

TEST_F(QueueTest, QueueReadWritesMarksOfShownRows) {
  // Expected from these rows: 7.9 is cut to 7 and beats 3, while the string "9" does not count as
  // a position, so until is 7. The ids leave out m2, the user's own line, and m3, which has no pos
  // and an empty text; m4 stays although its pos is not a number.
  std::vector<shownRow> shown = {
      {row(R"({"id":"m1","pos":7.9,"author":{"id":"did:peer"}})"), "Bob: hi"},
      {row(R"({"id":"m2","pos":3,"author":{"id":"did:me"}})"), "Me: yo"},
      {row(R"({"id":"m3","author":{"id":"did:peer"}})"), ""},
      {row(R"({"id":"m4","pos":"9","author":{"id":"did:peer"}})"), "Bob: again"},
  };
  VOX_ASSERT_OK(queueRead(queue_, "c1", shown, "did:me"));
  // Without the own DID no receipts; rows with no numeric pos and only the
  // node's own lines write nothing.
  VOX_ASSERT_OK(queueRead(queue_, "c1", shown, ""));
  VOX_ASSERT_OK(queueRead(queue_, "c2", {{row(R"({"id":"s1","pos":"x"})"), "joined"}}, "did:me"));
  EXPECT_EQ(queueText(),
            "{\"chat\":\"c1\",\"until\":7,\"ids\":[\"m1\",\"m4\"]}\n{\"chat\":\"c1\",\"until\":7}\n");
  // The queue must give no permission bits to group or others.
  EXPECT_EQ((fs::perms::group_all | fs::perms::others_all) & fs::status(queue_).permissions(),
            fs::perms::none);
}

TEST_F(QueueTest, ClaimFoldsChosenChatsAndPutsOthersBack) {
  // The two X entries fold into one: until is the larger of 5 and 9, and the repeated "b" is sent
  // once. Z has a negative until, so it yields a receipt but no chat.read. The blank line, the
  // broken one and the one without a chat vanish from the queue.
  writeQueue(
      "{\"chat\":\"X\",\"until\":5,\"ids\":[\"a\",\"b\"]}\n"
      "  \n not json\n{\"until\":4}\n"
      "{\"chat\":\"Y\",\"until\":2}\n"
      "{\"chat\":\"X\",\"until\":9,\"ids\":[\"b\",\"c\"]}\n"
      "{\"chat\":\"Z\",\"until\":-3,\"ids\":[\"z\"]}\n");
  std::vector<std::string> frames;
  auto sent = markPending(recorder(&frames), queue_, {"X", "Z"});
  VOX_ASSERT_OK(sent);
  EXPECT_EQ(*sent, 3);
  EXPECT_EQ(frames, (std::vector<std::string>{
                        R"({"do":"chat.read","chat":"X","until":9,"origin":"auto","tag":0})",
                        R"({"do":"receipt.send","chat":"X","messages":["a","b","c"],"origin":"auto","tag":0})",
                        R"({"do":"receipt.send","chat":"Z","messages":["z"],"origin":"auto","tag":0})"}));
  EXPECT_EQ(queueText(), "{\"chat\":\"Y\",\"until\":2}\n");
  EXPECT_EQ(filesIn(), 1u);  // no claim file left
}

TEST_F(QueueTest, RefusalPutsBackEveryEntry) {
  const std::string text =
      "{\"chat\":\"X\",\"until\":5}\n{\"chat\":\"Y\",\"until\":2,\"ids\":[\"q\"]}\n";
  writeQueue(text);
  std::vector<std::string> frames;
  // The empty chat list selects every chat. The first frame is accepted before the second is
  // refused, yet both lines return to the queue, so a later run sends the accepted mark again.
  auto sent = markPending(recorder(&frames, 2), queue_, {});
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().text(), "read mark not accepted: node said no");
  EXPECT_EQ(frames.size(), 2u);
  EXPECT_EQ(queueText(), text);
  EXPECT_EQ(filesIn(), 1u);

  // A missing queue file is no error, just nothing to send.
  fs::remove(queue_);
  auto none = markPending(recorder(&frames), queue_, {});
  VOX_ASSERT_OK(none);
  EXPECT_EQ(*none, 0);
}

TEST_F(QueueTest, UnreadableClaimIsKeptAside) {
  // The first line is a good entry, yet no frame may go out: a claim that cannot be read in full
  // is set aside before sending starts. The second line is 5 << 20 = 5242880 bytes.
  writeQueue("{\"chat\":\"X\",\"until\":5}\n" + std::string(5 << 20, 'x') + "\n");
  std::vector<std::string> frames;
  auto sent = markPending(recorder(&frames), queue_, {});
  ASSERT_FALSE(sent.ok());
  EXPECT_TRUE(frames.empty());
  // The claim's name carries the claiming process's pid, here the test's own, and the error must
  // name the kept file so that it can be found.
  const std::string kept = queue_ + ".claim." + std::to_string(::getpid()) + ".bad";
  EXPECT_NE(sent.error().text().find(kept), std::string::npos) << sent.error().text();
  EXPECT_TRUE(fs::exists(kept));
}

TEST_F(QueueTest, ClaimOfADeadProcessIsTakenOverAndALiveOneLeft) {
  // Forking a child that exits at once gives a pid known to be dead. It has to be reaped first,
  // since an unreaped child still occupies its pid as a zombie.
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  ::waitpid(child, nullptr, 0);
  const std::string dead = queue_ + ".claim." + std::to_string(child);
  // The parent is surely another process and still running, so its claim must stay untouched.
  const std::string live = queue_ + ".claim." + std::to_string(::getppid());
  std::ofstream(dead) << "{\"chat\":\"D\",\"until\":4}\n";
  std::ofstream(live) << "{\"chat\":\"L\",\"until\":4}\n";
  std::vector<std::string> frames;
  auto sent = markPending(recorder(&frames), queue_, {});
  VOX_ASSERT_OK(sent);
  EXPECT_EQ(frames, (std::vector<std::string>{
                        R"({"do":"chat.read","chat":"D","until":4,"origin":"auto","tag":0})"}));
  EXPECT_FALSE(fs::exists(dead));
  EXPECT_TRUE(fs::exists(live));
}

TEST_F(QueueTest, ConcurrentAppendsAndClaimLoseNoLine) {
  constexpr int kWriters = 4, kLines = 200;
  std::vector<pid_t> kids;
  for (int w = 0; w < kWriters; ++w) {
    pid_t p = ::fork();
    if (p == 0) {
      for (int i = 0; i < kLines; ++i) {
        shownRow s{row("{\"id\":\"w" + std::to_string(w) + "-" + std::to_string(i) +
                       "\",\"pos\":1,\"author\":{\"id\":\"did:x\"}}"),
                   "line"};
        // An error converts to true, so a failed append ends the child with status 1. The child
        // leaves through _exit so that it does not run the fixture's TearDown and delete the
        // directory under the others.
        if (queueRead(queue_, "c", {s}, "did:me")) ::_exit(1);
      }
      ::_exit(0);
    }
    kids.push_back(p);
  }
  std::set<std::string> seen;
  int64_t claims = 0;
  auto take = [&] {
    return markPending(
        [&](json::Value f) -> Result<json::Value> {
          if (const json::Value* m = f.Find("messages")) {
            for (const json::Value& id : m->array()) {
              // insert reports false for an id already present, so a line sent twice fails here,
              // while a lost line shows in the final count of 4 * 200 = 800.
              EXPECT_TRUE(seen.insert(id.str()).second) << id.str();
            }
          }
          return json::Value::MakeObject();
        },
        queue_, {});
  };
  // These claims race with the writers' appends.
  for (int i = 0; i < 50; ++i) {
    VOX_ASSERT_OK(take());
    ++claims;
  }
  // Once the writers are reaped nothing more can be appended, so the one claim after this loop
  // must collect the rest.
  for (pid_t p : kids) {
    int status = 0;
    ::waitpid(p, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  VOX_ASSERT_OK(take());
  EXPECT_EQ(seen.size(), static_cast<size_t>(kWriters * kLines));
}

TEST_F(QueueTest, SeenStore) {
  const std::string path = (dir_ / "sub" / "seen").string();
  auto [store, err] = loadSeen(path);
  VOX_ASSERT_OK(err);
  // The row "3" is not an object and has no id, so two keys are counted. A chat's first push is
  // only recorded, hence no new lines are returned.
  std::vector<json::Value> rows = {row(R"({"id":"a"})"), row(R"({"id":"b"})"), row("3")};
  auto [first, added] = newLines(store, "c1", rows);
  EXPECT_TRUE(first.empty());
  EXPECT_EQ(added, 2);
  rows.push_back(row(R"({"id":"c"})"));
  auto [second, added2] = newLines(store, "c1", rows);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].Find("id")->str(), "c");
  EXPECT_EQ(added2, 1);
  VOX_ASSERT_OK(store.save());
  // Keys are saved in the order they were added, with the chat's own key after its first rows;
  // added did not count that key.
  EXPECT_EQ(*ReadFile(path), "a\nb\nchat:c1\nc\n");

  // Blank lines and repeats load once; the bound drops the oldest keys,
  // the chat key among them, so the chat's next push is again only recorded.
  std::string text = "a\n\n a \nchat:c1\n";
  // That makes 5002 distinct keys. Dropping "a" and "chat:c1" while keeping "k0" pins the bound at
  // 5000.
  for (int i = 0; i < 5000; ++i) text += "k" + std::to_string(i) + "\n";
  VOX_ASSERT_OK(WriteFileAtomic(path, text));
  auto [big, err2] = loadSeen(path);
  VOX_ASSERT_OK(err2);
  EXPECT_FALSE(big.has("a"));
  EXPECT_FALSE(big.has("chat:c1"));
  EXPECT_TRUE(big.has("k0"));
  auto [again, added3] = newLines(big, "c1", {row(R"({"id":"a"})")});
  EXPECT_TRUE(again.empty());
  EXPECT_EQ(added3, 1);
}

}  // namespace
}  // namespace vox::agent
