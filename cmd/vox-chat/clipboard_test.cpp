// The system clipboard's choice of way, with stand-in programs on PATH.
#include "clipboard.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/testing_temp_dir.h"

namespace vox::chat {
namespace VOX_FILE_LOCAL {

// Sets or unsets environment variables for the test and restores them.
class scopedEnv {
 public:
  // The old value is copied into a std::string because the pointer getenv returns need not outlive
  // the setenv below. A variable that was unset is saved as nullopt, so the restore can tell it
  // from one set to the empty string.
  void set(const char* name, const char* value) {
    const char* old = std::getenv(name);
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  // Walks the saved entries backwards. The test sets WAYLAND_DISPLAY twice, so it has two entries,
  // and the value from before the test must be the one written last.
  ~scopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void script(const std::string& path, const std::string& body) {
  // The temporary stream closes at the end of this statement. The script is therefore complete,
  // and no longer open for writing, before it is run; Linux refuses to execute a file that a
  // writer still holds.
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  ::chmod(path.c_str(), 0755);
}

TEST(Clipboard, TheWayFollowsTheDisplay) {
  vox::testing::TempDir dir;
  const std::string bin = dir.path();
  script(bin + "/xclip", "[ \"$1 $2\" = '-selection clipboard' ] || exit 3\ncat > " + bin + "/x.out");
  script(bin + "/wl-copy", "cat > " + bin + "/wl.out");
  scopedEnv env;
  const char* path = std::getenv("PATH");
  env.set("PATH", (bin + ":" + (path ? path : "/usr/bin:/bin")).c_str());
  std::string toTerminal;
  systemClipboard clip([&](std::string_view s) {
    toTerminal += s;
    return Error();
  });

  env.set("WAYLAND_DISPLAY", nullptr);
  env.set("DISPLAY", nullptr);
  Error e = clip.write("ссылка");
  ASSERT_FALSE(e) << e.text();
  EXPECT_EQ(toTerminal, "\x1b]52;c;" "0YHRgdGL0LvQutCw" "\x07");

  env.set("DISPLAY", ":0");
  e = clip.write("через xclip");
  ASSERT_FALSE(e) << e.text();
  EXPECT_EQ(readFile(bin + "/x.out"), "через xclip");

  // DISPLAY is still set here, so this also shows that Wayland is tried before X.
  env.set("WAYLAND_DISPLAY", "wayland-0");
  ASSERT_FALSE(clip.write("через wl-copy"));
  EXPECT_EQ(readFile(bin + "/wl.out"), "через wl-copy");

  // A program that fails is reported; one that is missing is passed over.
  script(bin + "/wl-copy", "exit 1");
  e = clip.write("x");
  ASSERT_TRUE(e);
  EXPECT_EQ(e.text(), "wl-copy завершился с ошибкой");
  ::unlink((bin + "/wl-copy").c_str());
  e = clip.write("снова xclip");
  ASSERT_FALSE(e) << e.text();
  EXPECT_EQ(readFile(bin + "/x.out"), "снова xclip");
}

}  // namespace
}  // namespace vox::chat
