/*
 * Checks the path and flag lookups under a controlled environment. Each envVar changes a
 * process-wide variable and puts it back when its block ends, so the cases do not affect one
 * another.
 */
#include "termclient/paths.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace vox::termclient {
namespace VOX_FILE_LOCAL {

// Sets (or with nullptr unsets) one variable for a scope.
class envVar {
 public:
  envVar(const char* name, const char* value) : name_(name) {
    const char* old = std::getenv(name);
    // Copied before the change below, which may invalidate the pointer getenv returned.
    if (old != nullptr) old_ = old;
    had_ = old != nullptr;
    value != nullptr ? setenv(name, value, 1) : unsetenv(name);
  }
  ~envVar() { had_ ? setenv(name_, old_.c_str(), 1) : unsetenv(name_); }

 private:
  // Kept as a pointer, not a copy, so the name must outlive the object; the tests pass literals.
  const char* name_;
  std::string old_;
  bool had_ = false;
};

TEST(Paths, DefaultIdentityPath) {
  {
    envVar x("XDG_CONFIG_HOME", "/cfg"), h("HOME", "/home/a");
    EXPECT_EQ(defaultIdentityPath("vox-tui"), "/cfg/vox/vox-tui.json");
  }
  {
    // A relative XDG_CONFIG_HOME is not a configuration directory.
    envVar x("XDG_CONFIG_HOME", "rel"), h("HOME", "/home/a");
    EXPECT_EQ(defaultIdentityPath("vox-chat"), "/home/a/.config/vox/vox-chat.json");
  }
  {
    // With neither variable set there is no directory to build on.
    envVar x("XDG_CONFIG_HOME", nullptr), h("HOME", nullptr);
    EXPECT_EQ(defaultIdentityPath("vox-tui"), "");
  }
}

TEST(Paths, FlagWinsOverEnvironment) {
  envVar p("VOX_PASSWORD", "from-env");
  EXPECT_EQ(flagOrEnv(true, "from-flag", kPasswordEnv), "from-flag");
  EXPECT_EQ(flagOrEnv(true, "", kPasswordEnv), "");  // an explicit empty flag still wins
  EXPECT_EQ(flagOrEnv(false, "", kPasswordEnv), "from-env");
  envVar q("VOX_PIN", nullptr);
  EXPECT_EQ(flagOrEnv(false, "", kPinEnv), "");
}

}  // namespace
}  // namespace vox::termclient
