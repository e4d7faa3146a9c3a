#include "rerave/storage_merge.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "rerave/testing_server.h"

namespace vox::rerave::testing {
namespace VOX_FILE_LOCAL {

using ::testing::ElementsAre;

// The account state's side of a merge: records which older chat it was asked
// to merge, fails the chats named in failing, and may run a hook first.
class fakeAccountState : public accountStateSteps {
 public:
  Result<storageMergeCounts> mergeStorage(engine::Node&, const std::string& older,
                                          const std::string& current) override {
    std::function<void()> hook;
    {
      std::lock_guard lk(mu_);
      merged_.push_back(older + ">" + current);
      hook = onMerge;
    }
    if (hook) hook();
    if (failing.count(older)) return Error::New("записи не прочитаны");
    return storageMergeCounts{1, 2, 3, 4};
  }
  Error onPoolRecord(engine::Node&,
                     std::function<void(const accountPoolRecord&)> listener) override {
    std::lock_guard lk(mu_);
    poolListener = std::move(listener);
    return {};
  }
  // The older chats asked for since the last call.
  std::vector<std::string> take() {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (const std::string& m : merged_) out.push_back(m.substr(0, m.find('>')));
    merged_.clear();
    return out;
  }
  std::set<std::string> failing;
  std::function<void()> onMerge;
  std::function<void(const accountPoolRecord&)> poolListener;

 private:
  std::mutex mu_;
  std::vector<std::string> merged_;
};

class LegacyStorage : public ServerTest {
 protected:
  // The opening's own merge task uses opened; tests that call the merge
  // themselves leave it the default, so that the two never share a fake.
  // Without account steps of its own, the opening's background merge stays
  // off: the test runs the merge itself and must not race one over the same
  // chats.
  class manualMerge final : public accountSteps {
   public:
    void mergeOlderStorage(const Context&, engine::Node&, const storageMerge&) override {}
  };
  std::unique_ptr<Server> open(bool init, std::shared_ptr<accountStateSteps> opened = nullptr) {
    return openHome(init, [&](serverParts& p) {
      if (!opened) p.account = std::make_shared<manualMerge>();
      p.accountState = std::move(opened);
    });
  }
  // Joins the chats in this order; a keyed one gets a meta key.
  static void join(storage::Store& store, const std::vector<std::pair<std::string, bool>>& chats) {
    static int64_t at = 1;
    for (const auto& [id, keyed] : chats) {
      storage::Chat row;
      row.ID = id;
      row.JoinedAt = storage::Time(std::chrono::milliseconds(at++));
      VOX_ASSERT_OK(store.UpsertChat(row));
      if (keyed) addKey(store, id);
    }
  }
  static void addKey(storage::Store& store, const std::string& chat) {
    storage::ChatKey key;
    key.ID = "meta-" + chat;
    key.ChatID = chat;
    key.Type = "meta";
    key.JWK = "{}";
    key.Version = 1;
    VOX_ASSERT_OK(store.SaveChatKey(key));
  }
  static std::string mark(storage::Store& store, const std::string& chat) {
    auto v = store.GetConfig(std::string(kStorageMergedPrefix) + chat);
    return v.ok() && v->has_value() ? **v : "(none)";
  }
  // The storage chat the fresh opening made: the one older chats merge into.
  static std::string current(Server& s) {
    std::string id = s.storageChatID();
    EXPECT_NE(id, "");
    return id;
  }
  storageMerge with(Server& s) {
    return storageMerge{s.poolStoreOf().store.get(), s.key(), "default", state.get()};
  }

  std::shared_ptr<fakeAccountState> state = std::make_shared<fakeAccountState>();
};

TEST_F(LegacyStorage, EachReadableOlderChatMergesOnceAfterSuccess) {
  auto s = open(true);
  ASSERT_TRUE(s);
  storage::Store& store = *s->poolStoreOf().store;
  current(*s);  // joined and keyed too: the current one is never merged into itself
  join(store, {
                  {"default:sync:b", true},  // joined first, merged first
                  {"default:sync:a", true},
                  {"foreign:sync:c", true},     // no key of its pool
                  {"default:sync:d", false},    // no meta key yet
                  {"default:other", true},      // not a storage chat
                  {"default:sync:fails", true},
              });
  state->failing = {"default:sync:fails"};
  auto node = s->Node();
  ASSERT_TRUE(node);

  mergeLegacyStorages(Context::Background(), *node, with(*s));
  EXPECT_THAT(state->take(), ElementsAre("default:sync:b", "default:sync:a", "default:sync:fails"));
  EXPECT_EQ(mark(store, "default:sync:b"), "1");
  EXPECT_EQ(mark(store, "default:sync:fails"), "(none)") << "nothing is marked before success";
  EXPECT_EQ(mark(store, "default:sync:d"), "(none)");

  // The next run skips the marked chats, retries the failed one and takes the
  // chat whose keys arrived meanwhile.
  addKey(store, "default:sync:d");
  state->failing.clear();
  mergeLegacyStorages(Context::Background(), *node, with(*s));
  EXPECT_THAT(state->take(), ElementsAre("default:sync:d", "default:sync:fails"));
  mergeLegacyStorages(Context::Background(), *node, with(*s));
  EXPECT_THAT(state->take(), ElementsAre());

  // Without a recorded storage chat there is nothing to merge into.
  join(store, {{"default:sync:e", true}});
  VOX_ASSERT_OK(store.SetConfig(std::string(kStorageChatKey), ""));
  mergeLegacyStorages(Context::Background(), *node, with(*s));
  EXPECT_THAT(state->take(), ElementsAre());
}

TEST_F(LegacyStorage, StopsBetweenChatsAndGoesOnAtTheNextRun) {
  auto s = open(true);
  ASSERT_TRUE(s);
  storage::Store& store = *s->poolStoreOf().store;
  current(*s);
  join(store, {{"default:sync:1", true}, {"default:sync:2", true}});
  auto node = s->Node();
  ASSERT_TRUE(node);

  // The node starts closing while the first chat merges: that merge is kept
  // and marked, the second waits for the next run.
  auto [ctx, cancel] = WithCancel(Context::Background());
  state->onMerge = cancel;
  mergeLegacyStorages(ctx, *node, with(*s));
  EXPECT_THAT(state->take(), ElementsAre("default:sync:1"));
  EXPECT_EQ(mark(store, "default:sync:1"), "1");
  state->onMerge = nullptr;
  mergeLegacyStorages(Context::Background(), *node, with(*s));
  EXPECT_THAT(state->take(), ElementsAre("default:sync:2"));
}

TEST_F(LegacyStorage, WithoutTheAccountStateNothingIsMarked) {
  auto s = open(true);
  ASSERT_TRUE(s);
  storage::Store& store = *s->poolStoreOf().store;
  current(*s);
  join(store, {{"default:sync:1", true}, {"default:sync:2", true}});
  accountStateSteps unbuilt;
  storageMerge w = with(*s);
  w.state = &unbuilt;
  mergeLegacyStorages(Context::Background(), *s->Node(), w);
  EXPECT_EQ(mark(store, "default:sync:1"), "(none)");
  EXPECT_EQ(mark(store, "default:sync:2"), "(none)");
}

// The opening starts the merge as a node task (closing waits for it) and
// hands the account state the listener of pool records.
TEST_F(LegacyStorage, TheOpeningStartsTheMergeAndListensForPoolRecords) {
  {
    // Seeded under the default account state, whose merge marks nothing,
    // however its task and the seeding interleave.
    auto s = open(true);
    ASSERT_TRUE(s);
    storage::Store& store = *s->poolStoreOf().store;
    current(*s);
    join(store, {{"default:sync:old", true}});
    s->Close();
  }
  auto s = open(false, state);
  ASSERT_TRUE(s);
  ASSERT_TRUE(state->poolListener);
  accountPoolRecord r;
  r.Slug = "acc";
  r.Key = "1";
  state->poolListener(r);
  std::vector<std::string> slugs;
  for (const storedPool& p : loadStored(*s->poolStoreOf().store, s->key())) slugs.push_back(p.Slug);
  EXPECT_THAT(slugs, ::testing::Contains("acc"));
  // The task may still be starting; a node closed before it reached the
  // chat would rightly leave the chat for the next opening.
  std::vector<std::string> merged;
  for (int i = 0; i < 500 && merged.empty(); ++i) {
    merged = state->take();
    if (merged.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_THAT(merged, ElementsAre("default:sync:old"));
  s->Close();
}

}  // namespace
}  // namespace vox::rerave::testing
