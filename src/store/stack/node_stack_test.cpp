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
