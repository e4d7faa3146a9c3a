// Kills a writer at random points and checks, after each kill, what the
// reopened store holds: the database is whole, everything the writer
// acknowledged is there and opens, the journal marks agree with the rows,
// nothing sealed lies in clear on disk, and no temporary or unindexed chunk
// file is left.
//
// The kill points come from a seeded generator: VOX_CRASH_SEED repeats a run.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/test_ok.h"
#include "blobstore/blobstore.h"
#include "crash_stack.h"

namespace vox::crashtest {
namespace {

namespace fs = std::filesystem;

constexpr int kKills = 10;
constexpr int kThreads = 3;

// What the writer acknowledged, by kind.
struct Acked {
  std::vector<std::pair<std::string, std::string>> envelopes;  // chat, id
  std::vector<std::pair<std::string, std::string>> batched;    // delivered too
  std::vector<std::pair<std::string, std::string>> keys, files, rows;
  std::vector<std::pair<std::string, std::string>> live;  // through the engine
  int lines = 0;

  void Add(const std::string& line) {
    std::istringstream in(line);
    std::string kind, chat, id;
    in >> kind >> chat;
    ++lines;
    while (in >> id) {
      if (kind == "env") envelopes.emplace_back(chat, id);
      if (kind == "batch") batched.emplace_back(chat, id);
      if (kind == "key") keys.emplace_back(chat, id);
      if (kind == "file") files.emplace_back(chat, id);
      if (kind == "row") rows.emplace_back(chat, id);
      if (kind == "live") live.emplace_back(chat, id);
    }
  }
};

// Starts the writer with its standard output on a pipe; kills it after
// killAfter, counted from its "open" line when fromOpen (so that on a loaded
// machine the kill still lands among writes rather than always in start-up;
// a writer that never opens is killed after kOpenBound); reads every line it
// wrote before it died.
constexpr auto kOpenBound = std::chrono::seconds(60);
void RunAndKill(const std::string& dir, const std::string& run,
                std::chrono::milliseconds killAfter, bool fromOpen, Acked& acked) {
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  const std::string threads = std::to_string(kThreads);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::execl(VOX_CRASH_WRITER, VOX_CRASH_WRITER, dir.c_str(), run.c_str(), threads.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  std::string buffer;
  bool killed = false;
  bool opened = !fromOpen;
  auto deadline = std::chrono::steady_clock::now() + (fromOpen ? kOpenBound : killAfter);
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (!killed && left.count() <= 0) {
      ::kill(pid, SIGKILL);
      killed = true;
    }
    pollfd p{out[0], POLLIN, 0};
    ::poll(&p, 1, killed ? 1000 : static_cast<int>(left.count()) + 1);
    char chunk[4096];
    ssize_t n = ::read(out[0], chunk, sizeof chunk);
    if (n == 0) break;  // the writer is gone and everything is read
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      break;
    }
    buffer.append(chunk, static_cast<size_t>(n));
    if (!opened && (buffer.starts_with("open\n") || buffer.find("\nopen\n") != std::string::npos)) {
      opened = true;
      deadline = std::chrono::steady_clock::now() + killAfter;
    }
  }
  ::close(out[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
      << "the writer ended on its own (status " << status << "): see its standard error";
  // A line cut by the kill was never acknowledged.
  std::istringstream lines(buffer);
  for (std::string line; std::getline(lines, line);) {
    if (lines.eof()) break;
    if (line != "open") acked.Add(line);
  }
}

std::string FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// One integer per chat from a "chat_id, count" query on node.db.
std::map<std::string, int64_t> CountsByChat(sqlitestore::Conn& c, const std::string& sql) {
  std::map<std::string, int64_t> out;
  auto rows = c.Query(sql);
  VOX_EXPECT_OK(rows);
  while (rows.ok() && rows->Next().value_or(false)) out[rows->Text(0)] = rows->Int(1);
  return out;
}

void CheckReopened(const std::string& dir, const Acked& acked) {
  auto opened = OpenStack(dir);
  VOX_ASSERT_OK(opened);
  Stack& stack = **opened;
  storage::Store& s = *stack.sealed;

  auto lease = stack.db->Acquire();
  VOX_ASSERT_OK(lease);
  sqlitestore::Conn& c = **lease;
  auto integrity = c.QueryRow("PRAGMA integrity_check");
  VOX_ASSERT_OK(integrity);
  EXPECT_EQ(integrity->Text(0), "ok");

  for (const auto& [chat, id] : acked.envelopes) {
    auto env = s.RawEnvelopeByID(chat, id);
    ASSERT_TRUE(env.ok() && env->has_value()) << "envelope " << id;
    EXPECT_EQ((*env)->JSON, EnvelopeJSON(id));
  }
  for (const auto& [chat, id] : acked.batched) {
    auto delivered = s.IsEnvelopeDelivered(chat, id);
    VOX_ASSERT_OK(delivered);
    EXPECT_TRUE(*delivered) << "batched envelope " << id;
  }
  std::map<std::string, std::map<std::string, std::string>> keys;  // chat -> id -> JWK
  for (const auto& [chat, id] : acked.keys) {
    if (keys.count(chat) == 0) {
      auto listed = s.ListChatKeys(chat, "content");
      VOX_ASSERT_OK(listed);
      for (const auto& k : *listed) keys[chat][k.ID] = k.JWK;
    }
    EXPECT_EQ(keys[chat][id], KeyJWK(id)) << "key " << id;
  }
  for (const auto& [chat, id] : acked.files) {
    auto f = s.GetFile(id);
    ASSERT_TRUE(f.ok() && f->has_value()) << "file " << id;
    EXPECT_EQ((*f)->EK, FileKey(id));
    EXPECT_EQ((*f)->IV, FileIV(id));
    auto chunk = s.GetBlobChunk(ChunkID(id));
    ASSERT_TRUE(chunk.ok() && chunk->has_value()) << "chunk of " << id;
    EXPECT_EQ(**chunk, ChunkData(id));
  }
  for (const auto& [chat, id] : acked.rows) {
    auto rows = s.TimelineByIDs(chat, {id});
    VOX_ASSERT_OK(rows);
    ASSERT_EQ(rows->size(), 1u) << "row " << id;
    EXPECT_EQ((*rows)[0].Payload, Payload(id));
  }
  // What the engine's live roads acknowledged committed with its row.
  for (const auto& [chat, id] : acked.live) {
    auto delivered = s.IsEnvelopeDelivered(chat, id);
    VOX_ASSERT_OK(delivered);
    EXPECT_TRUE(*delivered) << "live envelope " << id;
    auto rows = s.TimelineByIDs(chat, {id});
    VOX_ASSERT_OK(rows);
    ASSERT_EQ(rows->size(), 1u) << "live row " << id;
    EXPECT_EQ((*rows)[0].Payload, Payload(id));
  }

  // The journal marks the triggers keep agree with the rows.
  auto marks = s.ChatJournalMarks();
  VOX_ASSERT_OK(marks);
  auto envelopes = CountsByChat(c, "SELECT chat_id, COUNT(*) FROM raw_envelopes GROUP BY chat_id");
  auto keyRows = CountsByChat(c, "SELECT chat_id, COUNT(*) FROM chat_keys GROUP BY chat_id");
  auto rowCounts = CountsByChat(c, "SELECT chat_id, COUNT(*) FROM timeline_events GROUP BY chat_id");
  for (int t = 0; t < kThreads; ++t) {
    const std::string chat = "chat-" + std::to_string(t);
    const storage::ChatJournalMark m = marks->count(chat) ? marks->at(chat) : storage::ChatJournalMark{};
    EXPECT_EQ(m.Envelopes, envelopes[chat]) << chat;
    EXPECT_EQ(m.Keys, keyRows[chat]) << chat;
    EXPECT_EQ(m.TimelineRows, rowCounts[chat]) << chat;
  }

  // Nothing sealed reached the disk in clear.
  for (const char* suffix : {"", "-wal"}) {
    EXPECT_EQ(FileBytes(dir + "/node.db" + suffix).find(kClearMark), std::string::npos)
        << "node.db" << suffix;
  }

  // Opening reclaimed what the kill left under the chunk directory.
  auto index = sqlitestore::Conn::Open(dir + "/blobs/index.db", false);
  VOX_ASSERT_OK(index);
  for (const auto& e : fs::recursive_directory_iterator(dir + "/blobs/blobs")) {
    if (!e.is_regular_file()) continue;
    const std::string name = e.path().filename().string();
    EXPECT_FALSE(name.starts_with(".tmp-")) << e.path();
    auto row = (*index)->QueryRow("SELECT 1 FROM blobs WHERE hash = ?", {name});
    VOX_ASSERT_OK(row);
    EXPECT_TRUE(row->found()) << "chunk file without index row: " << name;
  }
}

TEST(Crash, KilledWriterLosesNothingAcknowledged) {
  unsigned seed = 20261214;
  if (const char* s = ::getenv("VOX_CRASH_SEED")) seed = static_cast<unsigned>(std::stoul(s));
  std::printf("seed %u\n", seed);
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> delay(20, 400);

  std::string tmpl = (fs::temp_directory_path() / "vox-crash-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const std::string dir = tmpl;
  Acked acked;
  for (int k = 0; k < kKills; ++k) {
    SCOPED_TRACE("kill " + std::to_string(k));
    const auto after = std::chrono::milliseconds(delay(rng));
    // One kill in four may still land while the store opens.
    RunAndKill(dir, "r" + std::to_string(k), after, k % 4 != 3, acked);
    if (HasFatalFailure()) break;
    CheckReopened(dir, acked);
    if (HasFatalFailure()) break;
  }
  std::printf(
      "acknowledged: %d lines, %zu envelopes, %zu batched, %zu keys, %zu files, %zu rows, %zu "
      "live\n",
      acked.lines, acked.envelopes.size(), acked.batched.size(), acked.keys.size(),
      acked.files.size(), acked.rows.size(), acked.live.size());
  EXPECT_GT(acked.lines, 0) << "the writer never got to write";
  EXPECT_GT(acked.live.size(), 0u) << "the engine's live roads never committed";
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace vox::crashtest
