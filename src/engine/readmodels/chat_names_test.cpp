#include "engine/readmodels/chat_names.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/test_ok.h"
#include "sqlitestore/testing_fixture.h"

namespace vox::engine {
namespace VOX_FILE_LOCAL {

using sqlitestore::testing::TempStore;

TEST(ChatNames, RecordRaisesOrAppendsAndWritesOnlyOnChange) {
  TempStore db;
  VOX_ASSERT_OK(recordChatNames(&db.store(), "c", {{"One", 10}, {"", 11}}));
  VOX_ASSERT_OK(recordChatNames(&db.store(), "c", {{"Two", 20}}));
  VOX_ASSERT_OK(recordChatNames(&db.store(), "c", {{"One", 30}}));  // a name had before
  EXPECT_EQ(decodeChatNames(db->GetConfig(chatNamesKey("c")).value().value_or("")),
            (std::vector<chatName>{{"One", 30}, {"Two", 20}}));

  // Not later: nothing is written (a changed stored text stays as it is).
  VOX_ASSERT_OK(db->SetConfig(chatNamesKey("c"), R"([{"n":"One","at":30}, {"n":"Two","at":20}])"));
  VOX_ASSERT_OK(recordChatNames(&db.store(), "c", {{"One", 30}, {"Two", 5}}));
  EXPECT_EQ(db->GetConfig(chatNamesKey("c")).value().value_or(""),
            R"([{"n":"One","at":30}, {"n":"Two","at":20}])");
}

TEST(ChatNames, DecodeTakesBadTextAsNone) {
  EXPECT_TRUE(decodeChatNames("").empty());
  EXPECT_TRUE(decodeChatNames("{").empty());
  EXPECT_TRUE(decodeChatNames(R"({"n":"x"})").empty());
  EXPECT_TRUE(decodeChatNames(R"([{"n":1}])").empty());
  EXPECT_EQ(decodeChatNames(R"([{"n":"x","at":5}])"), (std::vector<chatName>{{"x", 5}}));
}

// The backfill and the pipeline may add names to one chat at once: none is
// lost.
TEST(ChatNames, ConcurrentWritersLoseNothing) {
  TempStore db;
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) {
    ts.emplace_back([&, i] {
      for (int j = 0; j < 10; ++j) {
        EXPECT_TRUE(recordChatNames(&db.store(), "c", {{"n" + std::to_string(i * 10 + j), j + 1}}).ok());
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(decodeChatNames(db->GetConfig(chatNamesKey("c")).value().value_or("")).size(), 40u);
}

}  // namespace
}  // namespace vox::engine
