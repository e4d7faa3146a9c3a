/*
 * Checks foldFileInfo by parsing the new blocks from JSON text and comparing the folded document
 * with the expected text. The table covers replacement, order and unusable old info; a separate
 * test covers new blocks that are not an array.
 */
#include "filesync/info_fold.h"

#include <gtest/gtest.h>

#include "base/test_ok.h"

namespace vox::filesync {
namespace VOX_FILE_LOCAL {

json::Value Blocks(std::string_view text) {
  auto v = json::Parse(text);
  VOX_EXPECT_OK(v);
  return *v;
}

TEST(FoldFileInfo, NewBlocksReplaceTheirKindsAndComeLast) {
  struct Case {
    const char* name;
    const char* info;
    const char* blocks;
    const char* want;
  };
  const Case cases[] = {
      {"replace probe",
       R"([{"t":"declared","v":{"charset":"utf-8"}}, {"t":"probe","v":{"charset":"x"}},{"t":"user","v":{"d":"<b>"}}])",
       R"([{"t":"probe","v":{"charset":"windows-1251","sure":0}}])",
       R"([{"t":"declared","v":{"charset":"utf-8"}},{"t":"user","v":{"d":"<b>"}},{"t":"probe","v":{"charset":"windows-1251","sure":0}}])"},
      {"empty info", "", R"([{"t":"a"}])", R"([{"t":"a"}])"},
      {"info not an array", "{}", R"([{"t":"a"}])", R"([{"t":"a"}])"},
      // A block whose kind does not read has the empty kind.
      {"unnamed blocks", R"([1,{"t":"b"}])", R"([{"x":1}])", R"([{"t":"b"},{"x":1}])"},
      {"no new blocks", R"([{"t":"a"}])", "[]", R"([{"t":"a"}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = foldFileInfo(c.info, Blocks(c.blocks));
    VOX_ASSERT_OK(got);
    // Compared as text, not as parsed JSON: the space between blocks in the first case must
    // vanish, and "<b>" must come through unescaped.
    EXPECT_EQ(*got, c.want);
  }
}

TEST(FoldFileInfo, ObjectIsRefused) {
  auto got = foldFileInfo("[]", Blocks(R"({"t":"probe"})"));
  ASSERT_FALSE(got.ok());
  // rfind with position 0 can match only at the start, so this checks the prefix and leaves the
  // wrapped cause free to vary.
  EXPECT_EQ(got.error().text().rfind("filesync: правка описи: ", 0), 0u) << got.error().text();
}

}  // namespace
}  // namespace vox::filesync
