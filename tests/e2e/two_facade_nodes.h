// Two vox-dozaz processes, A and B, on a stand-in relay and site that ask
// knocks for proof of work, with vox-agent runs against either facade and
// the direct chat a knock from A makes once B accepts it.
#pragma once

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/facade_node.h"
#include "tests/e2e/node_process.h"

namespace vox::e2e {

struct agentRun {
  std::optional<int> code;
  std::string out;
};

class twoFacadeNodes : public ::testing::Test {
 protected:
  explicit twoFacadeNodes(std::string name) : name_(std::move(name)) {}

  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() /
            ("vox-" + name_ + "-e2e-" + std::to_string(::getpid()));
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
    const std::string failed =
        services_.Start(VOX_RELAY_PROGRAM, VOX_SITE_PROGRAM, {"-knock-difficulty", "8"});
    ASSERT_TRUE(failed.empty()) << failed;
  }
  void TearDown() override {
    for (facadeNode* n : {&a_, &b_}) {
      if (HasFailure() && n->proc) std::cerr << "node output:\n" << n->proc->Output() << "\n";
      n->client.reset();
      n->proc.reset();
    }
    services_.Stop();
    std::filesystem::remove_all(root_);
  }

  // vox-agent against the node's facade, entering with the facade password.
  agentRun agent(facadeNode& n, const std::string& who, const std::vector<std::string>& words) {
    std::vector<std::string> args{"-data", (root_ / ("agent-" + who)).string(), "-facade",
                                  "ws://127.0.0.1:" + std::to_string(n.port) + "/rerave",
                                  "-password", kFacadePassword};
    args.insert(args.end(), words.begin(), words.end());
    Process p(VOX_AGENT_PROGRAM, args, {{"HOME", root_.string()}});
    p.CloseStdin();
    agentRun r;
    r.code = p.Wait(std::chrono::seconds(60));
    r.out = p.Output();
    return r;
  }

  // The direct chat of A and B: A knocks with the note through vox-agent,
  // B's agent lists the knock and accepts it; "" on a failure, which is
  // reported.
  std::string knockAndAccept(const std::string& note) {
    using clock = std::chrono::steady_clock;
    // A finds B's mailbox once B's join reached it: until then the knock is
    // refused for want of one, and tried again.
    agentRun sent;
    const auto until = clock::now() + std::chrono::seconds(60);
    do {
      sent = agent(a_, "a", {"direct", b_.did, "-text", note});
    } while (sent.code != 0 && clock::now() < until &&
             (sent.out.find("нет личного ящика") != std::string::npos ||
              sent.out.find("неизвестен ключ печати") != std::string::npos));
    EXPECT_EQ(sent.code, 0) << sent.out;
    if (sent.code != 0) return "";
    std::string id;
    const auto listUntil = clock::now() + std::chrono::seconds(30);
    while (id.empty() && clock::now() < listUntil) {
      agentRun listed = agent(b_, "b", {"knocks"});
      EXPECT_EQ(listed.code, 0) << listed.out;
      const size_t at = listed.out.find("knock-");
      if (at != std::string::npos && listed.out.find(a_.did) != std::string::npos) {
        id = listed.out.substr(at, 6 + 16);
      }
    }
    EXPECT_FALSE(id.empty()) << "B never listed A's knock";
    if (id.empty()) return "";
    agentRun accepted = agent(b_, "b", {"accept", id});
    EXPECT_EQ(accepted.code, 0) << accepted.out;
    const size_t at = accepted.out.find("default:");
    EXPECT_NE(at, std::string::npos) << accepted.out;
    if (at == std::string::npos) return "";
    std::string chat = accepted.out.substr(at);
    return chat.substr(0, chat.find_first_of("\"\n "));
  }

  std::string name_;
  std::filesystem::path root_;
  relayAndSite services_;
  facadeNode a_, b_;
};

}  // namespace vox::e2e
