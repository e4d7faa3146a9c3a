#include "store/stack/node_stack.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "base/test_ok.h"
#include "inplace/inplace.h"
#include "sqlitestore/testing_fixture.h"

namespace vox::store {
namespace VOX_FILE_LOCAL {

using sqlitestore::testing::TempDir;

TEST(OpenNodeStack, LayersWithAndWithoutSealKey) {
  struct Case {
    const char* name;
    seal::Key key;
  };
  const Case cases[] = {
      {"no seal key", seal::Key()},
      {"seal key", seal::Key(std::string(seal::kKeySize, 'k'))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto opened = OpenNodeStack(dir.path(), c.key);
    VOX_ASSERT_OK(opened);
    NodeStack& s = **opened;
    ASSERT_TRUE(s.db && s.sql && s.composite);
    // The real rebuilders, not a stand-in: a node that shipped without
    // them could not serve a file in place.
    EXPECT_NE(std::dynamic_pointer_cast<inplace::Cipher>(s.sql->chunkCipher()), nullptr);
    EXPECT_NE(std::dynamic_pointer_cast<inplace::FileSource>(s.sql->placeSource()), nullptr);
    if (c.key.empty()) {
      EXPECT_EQ(s.sealed, nullptr);
      EXPECT_EQ(s.top(), s.composite.get());
      EXPECT_EQ(s.sql->fileKeyReader(), nullptr);
    } else {
      ASSERT_NE(s.sealed, nullptr);
      EXPECT_EQ(s.top(), s.sealed.get());
      EXPECT_EQ(s.sql->fileKeyReader(), s.sealed.get());
    }
    VOX_EXPECT_OK(s.top()->SetConfig("k", "v"));
    s.Close();
    EXPECT_EQ(s.top(), nullptr);

    // Closed whole: it opens again and finds what was written.
    auto again = OpenNodeStack(dir.path(), c.key);
    VOX_ASSERT_OK(again);
    auto v = (*again)->top()->GetConfig("k");
    VOX_ASSERT_OK(v);
    EXPECT_EQ(v->value_or(""), "v");
  }
}

// A data folder the previous release left: its sealed layer wrote row by
// row. This release opens it and writes batches beside those rows; old and
// new read back alike, and every payload lies sealed on disk.
TEST(OpenNodeStack, APreviousReleaseFolderTakesBatchesBesideItsRows) {
  TempDir dir;
  const seal::Key key(std::string(seal::kKeySize, 'p'));
  auto row = [](const std::string& id, int64_t pos) {
    storage::TimelineEvent ev;
    ev.ChatID = "c";
    ev.EventID = id;
    ev.Pos = pos;
    ev.TS = pos;
    ev.Type = "M";
    ev.Sender = "did:a";
    ev.InTimeline = true;
    ev.Payload = "{\"m\":\"" + id + "\"}";
    return ev;
  };
  {
    auto old = OpenNodeStack(dir.path(), key);
    VOX_ASSERT_OK(old);
    for (int i = 0; i < 3; ++i) {
      VOX_ASSERT_OK((*old)->top()->PutTimelineEvent(row("old" + std::to_string(i), i)));
    }
  }
  auto now = OpenNodeStack(dir.path(), key);
  VOX_ASSERT_OK(now);
  storage::Store* top = (*now)->top();
  auto* batch = storage::DirectBatchWriter(top);
  ASSERT_NE(batch, nullptr);
  VOX_ASSERT_OK(batch->RunBatch([&](storage::Store& tx) -> Error {
    for (int i = 0; i < 3; ++i) {
      VOX_RETURN_IF_ERROR(tx.PutTimelineEvent(row("new" + std::to_string(i), 10 + i)));
    }
    return {};
  }));
  auto tail = top->TimelineTail("c", 10);
  VOX_ASSERT_OK(tail);
  std::vector<std::string> payloads;
  for (const auto& ev : *tail) payloads.push_back(ev.Payload);
  EXPECT_EQ(payloads, (std::vector<std::string>{"{\"m\":\"old0\"}", "{\"m\":\"old1\"}",
                                                "{\"m\":\"old2\"}", "{\"m\":\"new0\"}",
                                                "{\"m\":\"new1\"}", "{\"m\":\"new2\"}"}));
  auto c = (*now)->db->Acquire();
  VOX_ASSERT_OK(c);
  auto atRest = (*c)->Query("SELECT payload FROM timeline_events");
  VOX_ASSERT_OK(atRest);
  int sealed = 0;
  while (*atRest->Next()) {
    EXPECT_TRUE(seal::IsSealed(atRest->Text(0))) << atRest->Text(0);
    ++sealed;
  }
  EXPECT_EQ(sealed, 6);
}

TEST(OpenNodeStack, FailureLeavesNothingOpen) {
  TempDir dir;
  // "blobs" taken by a file: the composite cannot open.
  std::FILE* f = std::fopen(dir.File("blobs").c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  auto opened = OpenNodeStack(dir.path(), seal::Key());
  EXPECT_FALSE(opened.ok());
  // Nothing of the failed opening stands in the way of the next one.
  std::filesystem::remove(dir.File("blobs"));
  VOX_EXPECT_OK(OpenNodeStack(dir.path(), seal::Key()));
}

}  // namespace
}  // namespace vox::store
