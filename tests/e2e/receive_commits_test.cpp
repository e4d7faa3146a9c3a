// Two vox-dozaz processes on the stand-in relay, each on its own sealed data
// directory: both say at start that they write in batches; a burst of
// messages A's sessions send at once reaches B live and shares B's commits
// (B's diagnostics count more envelopes than commits); and what A sent
// while B was stopped comes to B once it is back.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/e2e/two_facade_nodes.h"

namespace vox::e2e {
namespace {

using namespace std::chrono_literals;

class ReceiveCommits : public twoFacadeNodes {
 protected:
  ReceiveCommits() : twoFacadeNodes("commits") {}
};

// The live commits and the envelopes they took, as the node's diagnostics
// show them; (-1, -1) when no state came.
std::pair<int64_t, int64_t> liveCommits(facadeNode& n) {
  json::Value s = viewState(n, args({{"watch", json::Value("diagnostics")}}), 10s);
  if (!s.IsObject()) return {-1, -1};
  const json::Value& c = s.Get("receive").Get("commits");
  return {c.Get("count").AsInt64().value_or(-1), c.Get("envelopes").AsInt64().value_or(-1)};
}

// The envelopes n's history groups wrote by the batch road.
int64_t historyBatched(facadeNode& n) {
  json::Value s = viewState(n, args({{"watch", json::Value("diagnostics")}}), 10s);
  if (!s.IsObject()) return -1;
  return s.Get("history").Get("batched").AsInt64().value_or(-1);
}

// Whether the chat's timeline on n shows every one of the texts.
bool showsAll(facadeNode& n, const std::string& chat, const std::vector<std::string>& texts) {
  json::Value s = viewState(n, args({{"watch", json::Value("timeline")},
                                     {"chat", json::Value(chat)},
                                     {"limit", json::Value(200)}}),
                            10s);
  const json::Value* rows = s.IsObject() ? s.Find("messages") : nullptr;
  if (rows == nullptr || !rows->IsArray()) return false;
  size_t found = 0;
  for (const std::string& t : texts) {
    for (const json::Value& r : rows->array()) {
      if (r.GetString("text") == t) {
        ++found;
        break;
      }
    }
  }
  return found == texts.size();
}

template <class F>
bool within(std::chrono::seconds limit, F f) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (f()) return true;
    std::this_thread::sleep_for(200ms);
  }
  return f();
}

TEST_F(ReceiveCommits, ABurstSharesCommitsAndACatchUpArrives) {
  upFacadeNode(a_, root_ / "anna", services_.siteURL, "anna");
  upFacadeNode(b_, root_ / "boris", services_.siteURL, "boris");
  if (HasFatalFailure()) return;
  for (facadeNode* n : {&a_, &b_}) {
    EXPECT_NE(n->proc->Output().find("путь=партиями"), std::string::npos) << n->proc->Output();
  }
  const std::string group(
      a_.ok("chat.create", args({{"title", json::Value("Пачка")}})).Get("chat").GetString("id"));
  const std::string link(
      a_.ok("invite.create", args({{"chat", json::Value(group)}})).GetString("url"));
  b_.ok("chat.join", args({{"invite", json::Value(link)}}));
  a_.ok("send", args({{"chat", json::Value(group)}, {"text", json::Value("первое")}}));
  ASSERT_TRUE(within(60s, [&] { return showsAll(b_, group, {"первое"}); }))
      << "A's first message never reached B";

  // The burst: sessions of A send at once, as several devices or a paste.
  constexpr int kSessions = 8, kEach = 10;
  const auto [commitsBefore, envelopesBefore] = liveCommits(b_);
  ASSERT_GE(commitsBefore, 0);
  std::vector<std::string> burst;
  std::vector<std::thread> senders;
  std::atomic<int> failed{0};
  for (int s = 0; s < kSessions; ++s) {
    for (int i = 0; i < kEach; ++i) {
      burst.push_back("пачка " + std::to_string(s) + "-" + std::to_string(i));
    }
    senders.emplace_back([&, s] {
      auto c = rerave::testing::TestClient::Dial(a_.port);
      if (!c.ok()) {
        ++failed;
        return;
      }
      auto opened =
          (*c)->Open(rerave::testing::TestClient::proof("password", &a_.key, kFacadePassword));
      if (!opened.ok() || opened->Find("ok") == nullptr) {
        ++failed;
        return;
      }
      for (int i = 0; i < kEach; ++i) {
        auto r = (*c)->Do("send", args({{"chat", json::Value(group)},
                                        {"text", json::Value("пачка " + std::to_string(s) + "-" +
                                                             std::to_string(i))}}));
        if (!r.ok() || r->Find("ok") == nullptr) ++failed;
      }
    });
  }
  for (auto& t : senders) t.join();
  ASSERT_EQ(failed.load(), 0);
  ASSERT_TRUE(within(60s, [&] { return showsAll(b_, group, burst); }))
      << "the burst never reached B whole";
  const auto [commitsAfter, envelopesAfter] = liveCommits(b_);
  const int64_t commits = commitsAfter - commitsBefore;
  const int64_t envelopes = envelopesAfter - envelopesBefore;
  std::printf("B took %lld live envelopes in %lld commits\n", static_cast<long long>(envelopes),
              static_cast<long long>(commits));
  EXPECT_GE(envelopes, kSessions * kEach);
  EXPECT_GT(commits, 0);
  EXPECT_GT(envelopes, commits) << "no two envelopes shared a commit";

  // A catch-up: B stopped while A writes, then back on its own directory.
  b_.client.reset();
  b_.proc.reset();
  std::vector<std::string> missed;
  for (int i = 0; i < 20; ++i) {
    missed.push_back("пока не было " + std::to_string(i));
    a_.ok("send", args({{"chat", json::Value(group)}, {"text", json::Value(missed.back())}}));
  }
  startFacadeNode(b_, root_ / "boris", services_.siteURL, "password");
  if (HasFatalFailure()) return;
  EXPECT_NE(b_.proc->Output().find("путь=партиями"), std::string::npos);
  EXPECT_TRUE(within(120s, [&] { return showsAll(b_, group, missed); }))
      << "what A sent meanwhile never reached B";
  // It came as history, and the history groups wrote it in batches.
  EXPECT_GT(historyBatched(b_), 0) << "the catch-up went singly";
}

}  // namespace
}  // namespace vox::e2e
