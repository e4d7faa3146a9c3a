// The node's opening writes the stored pools too (the personal pool of a
// fresh profile, the sealing of the list at rest): pool commands that race it
// must lose nothing.
#include <gtest/gtest.h>

#include <thread>

#include "base/format.h"
#include "rerave/testing_server.h"

namespace vox::rerave::testing {
namespace VOX_FILE_LOCAL {

using namespace std::chrono_literals;

class OpeningRace : public ServerTest {
 protected:
  // Adds pools "<prefix>0" … on threads of their own, each retrying while no
  // node is open yet, while opening runs on this thread.
  void race(Server& s, const std::string& prefix, const std::function<void()>& opening) {
    constexpr int kEach = 10;
    std::vector<std::thread> adders;
    for (int i = 0; i < kEach; i++) {
      adders.emplace_back([&s, prefix, i] {
        const auto until = std::chrono::steady_clock::now() + 10s;
        for (;;) {
          auto r = s.AddPool("", Sprintf("%s%d", prefix, i), "", "k", "", "");
          if (r.ok()) return;
          if (std::chrono::steady_clock::now() > until) {
            ADD_FAILURE() << r.error().text();
            return;
          }
          std::this_thread::sleep_for(1ms);
        }
      });
    }
    opening();
    for (auto& t : adders) t.join();
    added_ += kEach;
  }
  void expectEveryPool(Server& s) {
    size_t keyed = 0, vault = 0;
    for (const storedPool& p : loadStored(*s.poolStoreOf().store, s.key())) {
      (p.VaultPub.empty() ? keyed : vault)++;
    }
    EXPECT_EQ(keyed, added_);
    EXPECT_EQ(vault, 1u) << "the personal pool stays";
  }
  size_t added_ = 0;
};

TEST_F(OpeningRace, PoolCommandsDuringOpeningKeepEveryPool) {
  auto s = newServer();
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->Init(kPassword, "первый", NewClientKeyText(), "").ok());
  // A fresh profile records its personal pool while commands add theirs.
  race(*s, "fresh", [&] { VOX_EXPECT_OK(s->openNodeWith("Анна", "ru")); });
  expectEveryPool(*s);
  // A sealed reopening seals the list at rest while commands add theirs.
  for (int round = 0; round < 3; round++) {
    ASSERT_EQ(s->SealNow(kPassword), std::nullopt);
    race(*s, Sprintf("round%d-", round), [&] {
      EXPECT_EQ(s->UnsealPassword(kPassword), std::nullopt);
    });
    expectEveryPool(*s);
  }
}

}  // namespace
}  // namespace vox::rerave::testing
