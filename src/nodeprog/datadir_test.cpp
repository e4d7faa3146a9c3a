/*
 * Checks the directory rules with a fake environment, so the branches of several platforms run on
 * one build. Each table row gives a platform, a home and variables, and expects either a path or
 * an error text. The second test covers the flag's path through dataDir.
 */
#include "nodeprog/datadir.h"

#include <gtest/gtest.h>

#include <map>

#include "base/test_ok.h"

namespace vox::nodeprog {
namespace VOX_FILE_LOCAL {

TEST(DataDirTest, DefaultRules) {
  using Env = std::map<std::string, std::string>;
  struct Case {
    const char* platform;
    std::string home;
    Env env;
    std::string want;  // "" when it fails with err
    std::string err;
  };
  // The rows cover fallbacks too: an empty LOCALAPPDATA yields to APPDATA, and an empty
  // XDG_DATA_HOME to the home directory.
  const std::vector<Case> cases = {
      // The environment is not read for darwin.
      {"darwin", "/Users/a", {{"XDG_DATA_HOME", "/x"}},
       "/Users/a/Library/Application Support/VOX/node", ""},
      {"darwin", "", {}, "", "домашний каталог неизвестен"},
      {"windows", "C:\\Users\\a", {{"LOCALAPPDATA", "C:\\L"}, {"APPDATA", "C:\\R"}},
       "C:\\L\\VOX\\node", ""},
      {"windows", "", {{"LOCALAPPDATA", ""}, {"APPDATA", "C:\\R\\"}}, "C:\\R\\VOX\\node", ""},
      {"windows", "C:\\Users\\a", {}, "", "ни LOCALAPPDATA, ни APPDATA не заданы"},
      {"linux", "/home/a", {{"XDG_DATA_HOME", "/data/"}}, "/data/vox/node", ""},
      {"linux", "", {{"XDG_DATA_HOME", "/data"}}, "/data/vox/node", ""},
      {"linux", "/home/a", {{"XDG_DATA_HOME", ""}}, "/home/a/.local/share/vox/node", ""},
      {"linux", "", {}, "", "домашний каталог неизвестен"},
      {"freebsd", "/home/a", {}, "/home/a/.local/share/vox/node", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.platform) + " home=" + c.home);
    // Names asked for are recorded, so the darwin rows can prove that the environment was not
    // consulted.
    std::vector<std::string> read;
    auto got = defaultDataDirFor(c.platform, c.home, [&](std::string_view name) {
      read.emplace_back(name);
      auto it = c.env.find(std::string(name));
      return it == c.env.end() ? std::string() : it->second;
    });
    if (c.err.empty()) {
      VOX_ASSERT_OK(got);
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().text(), c.err);
    }
    if (std::string_view(c.platform) == "darwin") {
      EXPECT_TRUE(read.empty());
    }
  }
}

TEST(DataDirTest, TheFlagWinsAsWritten) {
  auto got = dataDir("rel/dir");
  VOX_ASSERT_OK(got);
  EXPECT_EQ(*got, "rel/dir");
  // Holds on builds for neither Windows nor Apple, where buildPlatform answers with its last
  // branch.
  EXPECT_EQ(buildPlatform(), "linux");
}

}  // namespace
}  // namespace vox::nodeprog
