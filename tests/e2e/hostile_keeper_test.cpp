// A phone and two keepers of one account against a member who lies to
// them, all node processes on the stand-in relay and site: P is
// `vox-dozaz -client android`, K1 and K2 are entered with P's account
// export, and the hostile member program joins P's group by its link and
// knocks, which P accepts, so the two also share a direct chat. P, started
// again, is guarded by both keepers and hears both chats only through
// their forwards. The member then sends one message whose sealed content
// it changed and floods the direct chat with presence questions, and
// honest messages after them. Each keeper forwards what it logged once and
// the tampered message never; the relay carries a bounded number of frames
// into the storage chat and of answers to the questions; every node stays
// within its thread and memory bounds; and P's timelines hold the honest
// messages and nothing of the tampered one.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "tests/e2e/facade_node.h"
#include "tests/e2e/member_verbs.h"
#include "tests/e2e/node_process.h"
#include "tests/e2e/relay_log.h"

namespace vox::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kCopyPassword = "пароль копии учётки";

// Bounds for each of the account's three nodes: threads at any time and
// peak resident memory over its whole life (about 40 and 30 MiB here; the
// memory bound leaves room for a sanitizer build).
constexpr int64_t kMaxThreads = 64;
constexpr int64_t kMaxPeakRSSKiB = int64_t{160} << 10;
// Presence questions the member asks in the direct chat, every tenth with
// an id far past what a node echoes.
constexpr int kQuestions = 2000;
// Forwards a keeper may publish beyond one per honest message of the
// member: the receipts, read marks and seat notes the account's own
// devices write into the two chats while the test runs.
constexpr int64_t kForwardSlack = 8;
// Frames in the storage chat beside the forwards: the guard's questions
// and answers, and the account's own records.
constexpr int64_t kStorageSlack = 24;
// A node answers one asker in a chat at most 8 times per 10 s.
constexpr int64_t kAnswersPerWindow = 8;
constexpr int64_t kAnswerWindowMicros = 10'000'000;

// One data frame a node sent the relay, from its frame log.
struct dataFrame {
  int64_t conn = 0;
  int64_t at = 0;  // relay time, Unix microseconds
  int64_t bytes = 0;
  std::string chat;
};

// The chat an envelope names; its text may be cut short in the log, and
// "c" comes third, so it is read from the text rather than parsed.
std::string chatOfEnvelope(const std::string& text) {
  const std::string key = "\"c\":\"";
  const size_t at = text.find(key);
  if (at == std::string::npos) return "";
  const size_t end = text.find('"', at + key.size());
  return end == std::string::npos ? "" : text.substr(at + key.size(), end - at - key.size());
}

// The data frames of the log from line from on.
std::vector<dataFrame> dataFramesFrom(const fs::path& log, size_t from) {
  std::ifstream in(log);
  std::vector<dataFrame> out;
  std::string line;
  for (size_t n = 0; std::getline(in, line); ++n) {
    if (n < from) continue;
    auto e = json::Parse(line);
    if (!e.ok() || e->GetString("dir") != "in" || e->GetString("type") != "data") continue;
    out.push_back({e->Get("conn").AsInt64().value_or(-1), e->Get("t").AsInt64().value_or(0),
                   e->Get("bytes").AsInt64().value_or(0),
                   chatOfEnvelope(std::string(e->GetString("text")))});
  }
  return out;
}

size_t linesOf(const fs::path& log) {
  std::ifstream in(log);
  size_t n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

bool hasRow(const json::Value& state, const char* list,
            const std::function<bool(const json::Value&)>& is) {
  const json::Value* rows = state.Find(list);
  if (rows == nullptr || !rows->IsArray()) return false;
  return std::any_of(rows->array().begin(), rows->array().end(), is);
}

class HostileKeeper : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("vox-hostile-keeper-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
    const std::string failed = services_.Start(VOX_RELAY_PROGRAM, VOX_SITE_PROGRAM,
                                               {"-log", (root_ / "relay.log").string()});
    ASSERT_EQ(failed, "");
  }
  void TearDown() override {
    if (HasFailure()) {
      for (auto [name, n] : nodes()) {
        if (n->proc) std::cerr << name << " output:\n" << n->proc->Output() << "\n";
      }
      if (member_) std::cerr << "member output:\n" << member_->Output() << "\n";
    }
    EndMember(member_);
    for (auto [name, n] : nodes()) {
      n->client.reset();
      n->proc.reset();  // killed by its id when still running
    }
    services_.Stop();
    fs::remove_all(root_);
  }

  std::vector<std::pair<const char*, facadeNode*>> nodes() {
    return {{"P", &p_}, {"K1", &k1_}, {"K2", &k2_}};
  }

  std::vector<std::string> ask(const std::string& line, std::chrono::seconds limit = 120s) {
    return AskMember(*member_, line, limit);
  }

  static json::Value view(facadeNode& n, const char* name,
                          std::initializer_list<std::pair<const char*, json::Value>> params = {}) {
    json::Value w = args(params);
    w.Set("watch", name);
    return viewState(n, std::move(w));
  }

  static json::Value guardOf(facadeNode& n) { return view(n, "connection").Get("guard"); }

  static int64_t forwardedBy(facadeNode& k) {
    return guardOf(k).Get("duty").Get("forwarded").AsInt64().value_or(-1);
  }

  static bool lists(facadeNode& n, const std::string& chat) {
    return hasRow(view(n, "chats"), "chats",
                  [&](const json::Value& r) { return r.GetString("id") == chat; });
  }

  // The messages of P's timeline of the chat.
  json::Value timelineOfP(const std::string& chat) {
    return view(p_, "timeline", {{"chat", json::Value(chat)}, {"limit", json::Value(100)}});
  }

  bool pShows(const std::string& chat, const std::string& text) {
    return hasRow(timelineOfP(chat), "messages",
                  [&](const json::Value& r) { return r.GetString("text") == text; });
  }

  fs::path root_;
  relayAndSite services_;
  facadeNode p_, k1_, k2_;
  std::unique_ptr<Process> member_;
};

TEST_F(HostileKeeper, ATamperedMessageAndAQuestionFloodCostTheGuardedAccountBoundedWork) {
  upFacadeNode(p_, root_ / "phone", services_.siteURL, "Анна", {"-client", "android"});
  if (HasFatalFailure()) return;
  const std::string file(p_.ok("account.export", args({{"password", json::Value(kCopyPassword)},
                                                       {"avatar", json::Value(p_.did)}}))
                             .GetString("file"));
  ASSERT_FALSE(file.empty());
  for (auto [name, k] : {std::pair{"keeper-1", &k1_}, std::pair{"keeper-2", &k2_}}) {
    upFacadeNodeFromAccount(*k, root_ / name, services_.siteURL, file, kCopyPassword);
    if (HasFatalFailure()) return;
    ASSERT_EQ(k->did, p_.did) << name << " is another device of P's account";
  }
  std::string storage;
  ASSERT_TRUE(WaitFor([&] {
    storage = std::string(view(p_, "profile").GetString("storageChat"));
    return !storage.empty();
  }, 60s));
  for (facadeNode* k : {&k1_, &k2_}) {
    ASSERT_TRUE(WaitFor([&] { return guardOf(*k).Get("duty").GetString("vault") == storage; }, 60s))
        << "a keeper never kept the account's storage chat";
  }

  // The member joins P's group by its link and knocks; P accepts.
  const std::string group(
      p_.ok("chat.create", args({{"title", json::Value("Дача")}})).Get("chat").GetString("id"));
  const std::string link(
      p_.ok("invite.create", args({{"chat", json::Value(group)}})).GetString("url"));
  ASSERT_FALSE(link.empty());
  member_ = std::make_unique<Process>(
      VOX_HOSTILE_MEMBER, std::vector<std::string>{"-data", (root_ / "member").string(), "-relay",
                                                   services_.relayURL, "-pool-key", "secret", "-join",
                                                   link});
  auto joined = member_->WaitLine("MEMBER ", 60s);
  ASSERT_TRUE(joined.has_value()) << member_->Output();
  const std::string memberDID = words(*joined).at(1);
  ASSERT_EQ(ask("seated " + group + " " + p_.did).size(), 1u);
  const auto knocked = ask("knock " + p_.did + " можно к вам?");
  ASSERT_EQ(knocked.size(), 1u);
  const std::string direct = knocked[0];
  std::string knockID;
  ASSERT_TRUE(WaitFor([&] {
    const json::Value knocks = view(p_, "knocks");
    hasRow(knocks, "knocks", [&](const json::Value& r) {
      if (r.Get("from").GetString("id") != memberDID) return false;
      knockID = std::string(r.GetString("id"));
      return true;
    });
    return !knockID.empty();
  }, 60s)) << "P never listed the member's knock";
  EXPECT_EQ(p_.ok("knock.accept", args({{"id", json::Value(knockID)}})).GetString("chat"),
            direct);
  ASSERT_EQ(ask("seated " + direct + " " + p_.did).size(), 1u);
  for (facadeNode* k : {&k1_, &k2_}) {
    ASSERT_TRUE(WaitFor([&] { return lists(*k, group) && lists(*k, direct); }, 60s))
        << "a keeper never learnt both chats";
  }

  // P started again asks its keepers at once; both answer and go on duty,
  // and P keeps both chats silent.
  StopNode(*p_.proc);
  startFacadeNode(p_, root_ / "phone", services_.siteURL, "password", {"-client", "android"});
  if (HasFatalFailure()) return;
  ASSERT_TRUE(WaitFor([&] { return guardOf(p_).GetString("state") == "guarded"; }, 60s))
      << "P was never guarded";
  ASSERT_TRUE(WaitFor([&] {
    return view(p_, "diagnostics").Get("guard").Get("silenced").AsInt64().value_or(0) >= 2;
  }, 60s)) << "P never silenced both chats";
  for (facadeNode* k : {&k1_, &k2_}) {
    ASSERT_TRUE(WaitFor([&] { return guardOf(*k).Get("duty").Find("asked") != nullptr; }, 60s))
        << "a keeper never went on duty";
  }

  int64_t peakThreads[3] = {0, 0, 0};
  auto sample = [&] {
    int i = 0;
    for (auto [name, n] : nodes()) {
      peakThreads[i] = std::max(peakThreads[i], ProcStatusField(n->proc->pid(), "Threads"));
      ++i;
    }
  };
  sample();
  // An honest message first: P hears the group through its keepers.
  const fs::path log = root_ / "relay.log";
  const size_t from = linesOf(log);
  const int64_t before[2] = {forwardedBy(k1_), forwardedBy(k2_)};
  ASSERT_GE(before[0], 0);
  ASSERT_GE(before[1], 0);
  int honest = 0;
  auto say = [&](const std::string& chat, const std::string& text) {
    ASSERT_EQ(ask("say " + chat + " " + text).size(), 1u);
    ++honest;
    EXPECT_TRUE(WaitFor([&] { return pShows(chat, text); }, 60s)) << "P never showed " << text;
    sample();
  };
  say(group, "до подделки");

  // The tampered message and the flood of questions, then honest messages.
  const auto tamperedAnswer = ask("tampered " + direct + " подделка");
  ASSERT_EQ(tamperedAnswer.size(), 1u);
  const std::string tampered = tamperedAnswer[0];
  ASSERT_EQ(ask("ask " + direct + " " + std::to_string(kQuestions)).size(), 1u);
  sample();
  say(direct, "после вопросов");
  say(group, "и в группе");
  // Each keeper has forwarded each of those; a loop between the two would
  // be running by now, and shows by one more round.
  for (int i = 0; i < 2; ++i) {
    facadeNode& k = i == 0 ? k1_ : k2_;
    EXPECT_TRUE(WaitFor([&] { return forwardedBy(k) >= before[i] + honest; }, 60s))
        << "keeper " << i + 1 << " forwarded " << forwardedBy(k) - before[i] << " of " << honest;
  }
  say(direct, "последнее");

  // Forwards: about one per logged envelope for each keeper, never a loop.
  const int64_t forwarded[2] = {forwardedBy(k1_) - before[0], forwardedBy(k2_) - before[1]};
  for (int i = 0; i < 2; ++i) {
    EXPECT_GE(forwarded[i], honest) << "keeper " << i + 1;
    EXPECT_LE(forwarded[i], honest + kForwardSlack) << "keeper " << i + 1;
  }
  const std::vector<dataFrame> frames = dataFramesFrom(log, from);
  int64_t intoStorage = 0;
  std::map<int64_t, int64_t> intoDirect;  // conn → frames
  for (const dataFrame& f : frames) {
    if (f.chat == storage) ++intoStorage;
    if (f.chat == direct) ++intoDirect[f.conn];
  }
  EXPECT_LE(intoStorage, 2 * (honest + kForwardSlack) + kStorageSlack);

  // Answers to the flood: the member's connection is the one that carried
  // the questions; every other frame in the direct chat is an answer, a
  // forward's receipt or a message, within the answer rate of the two
  // keepers (P, silent there, hears no question) over the time the
  // frames span.
  int64_t memberConn = -1, memberFrames = 0;
  for (const auto& [conn, n] : intoDirect) {
    if (n > memberFrames) memberConn = conn, memberFrames = n;
  }
  EXPECT_GE(memberFrames, kQuestions);
  int64_t first = 0, last = 0, answers = 0, answerBytes = 0, questionBytes = 0;
  for (const dataFrame& f : frames) {
    if (f.chat != direct) continue;
    if (f.conn == memberConn) {
      questionBytes += f.bytes;
      if (first == 0) first = f.at;
      continue;
    }
    if (first == 0) continue;
    ++answers;
    answerBytes += f.bytes;
    last = std::max(last, f.at);
  }
  const int64_t windows = std::max<int64_t>(last - first, 0) / kAnswerWindowMicros + 2;
  EXPECT_LE(answers, 2 * kAnswersPerWindow * windows + honest + kForwardSlack);

  // P's timelines: the honest messages, nothing of the tampered one.
  for (const std::string& chat : {group, direct}) {
    const json::Value t = timelineOfP(chat);
    EXPECT_FALSE(hasRow(t, "messages", [&](const json::Value& r) {
      return r.GetString("id") == tampered || r.GetString("text") == "подделка";
    })) << text(t);
  }
  for (const auto& [chat, said] : {std::pair{group, "до подделки"}, std::pair{group, "и в группе"},
                                   std::pair{direct, "после вопросов"},
                                   std::pair{direct, "последнее"}}) {
    EXPECT_TRUE(pShows(chat, said)) << said;
  }

  sample();
  int i = 0;
  for (auto [name, n] : nodes()) {
    const int64_t peakRSS = ProcStatusField(n->proc->pid(), "VmHWM");
    std::cout << name << ": peak threads " << peakThreads[i] << ", peak resident "
              << peakRSS / 1024 << " MiB\n";
    EXPECT_GT(peakThreads[i], 0) << name;
    EXPECT_LE(peakThreads[i], kMaxThreads) << name;
    EXPECT_GT(peakRSS, 0) << name;
    EXPECT_LE(peakRSS, kMaxPeakRSSKiB) << name;
    ++i;
  }
  std::cout << "forwards " << forwarded[0] << " and " << forwarded[1] << " for " << honest
            << " honest messages; " << intoStorage << " frames into the storage chat; "
            << answers << " other frames (" << answerBytes << " bytes) against " << memberFrames
            << " of the member (" << questionBytes << " bytes) in the direct chat over "
            << (last - first) / 1000 << " ms\n";
}

}  // namespace
}  // namespace vox::e2e
