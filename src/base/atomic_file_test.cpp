/*
 * Runs the file helpers against a real temporary directory and checks what is left on disk as well
 * as what is returned. Each fixture test gets its own directory, made in SetUp and removed in
 * TearDown. The failure tests look through the wrapped error for its sentinel and for the step
 * that failed, and the last test maps errno values to sentinels without touching the disk.
 */
#include "base/atomic_file.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

namespace vox {
namespace VOX_FILE_LOCAL {

class AtomicFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X in place, so the template has to be a writable string and holds
    // the real path afterwards.
    std::string tmpl = "/tmp/vox-atomic-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + dir_ + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
  }
  // Drops only "." and "..", so a leftover ".tmp-" file shows up in the list.
  std::vector<std::string> Names(const std::string& d) {
    std::vector<std::string> out;
    DIR* dp = opendir(d.c_str());
    while (dirent* e = readdir(dp)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") out.push_back(n);
    }
    closedir(dp);
    return out;
  }
  static mode_t Mode(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
    // Keeps the permission bits with setuid, setgid and sticky, and drops the file type that
    // st_mode also carries.
    return st.st_mode & 07777;
  }
  std::string dir_;
};

TEST_F(AtomicFileTest, WritesWithModeAndReplacesWholeFile) {
  const std::string path = dir_ + "/node.key";
  // The umask belongs to the whole process, so it is put back right after the write. With 0 it
  // masks nothing, and 0600 must come from the call itself.
  const mode_t old_umask = umask(0);  // the mode must not depend on the umask
  ASSERT_TRUE(WriteFileAtomic(path, "first").ok());
  umask(old_umask);
  EXPECT_EQ(Mode(path), 0600u);
  EXPECT_EQ(*ReadFile(path), "first");

  // Larger than the 64 KiB buffer of ReadFile: 200000 bytes are three full buffers and 3392 bytes
  // more, so the pieces must be joined in order.
  const std::string big(200000, 'x');
  ASSERT_TRUE(WriteFileAtomic(path, big).ok());
  EXPECT_EQ(*ReadFile(path), big);
  // Empty contents are a valid replacement and must not leave the earlier bytes in place.
  ASSERT_TRUE(WriteFileAtomic(path, "").ok());
  EXPECT_EQ(*ReadFile(path), "");
  EXPECT_EQ(Names(dir_), std::vector<std::string>{"node.key"});  // no temporaries left

  ASSERT_TRUE(WriteFileAtomic(dir_ + "/shared", "x", 0644).ok());
  EXPECT_EQ(Mode(dir_ + "/shared"), 0644u);
}

TEST_F(AtomicFileTest, FailedWriteLeavesNothingBehind) {
  // The target is a directory: the rename fails and the temporary goes.
  ASSERT_EQ(mkdir((dir_ + "/taken").c_str(), 0700), 0);
  Error err = WriteFileAtomic(dir_ + "/taken", "data");
  EXPECT_FALSE(err.ok());
  EXPECT_EQ(Names(dir_), std::vector<std::string>{"taken"});
  const auto* failed = As<AtomicWriteError>(err);
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->step, AtomicWriteStep::kRename);
  // rfind with position 0 is a prefix test: the text begins with the system call that failed.
  EXPECT_EQ(err.text().rfind("rename ", 0), 0u) << err.text();
  // A missing directory is reported as absent, at the first step.
  err = WriteFileAtomic(dir_ + "/none/file", "data");
  // The sentinel is found through the AtomicWriteError around it, so the step and the cause can
  // both be asked for.
  EXPECT_TRUE(Is(err, kErrNotExist)) << err.text();
  ASSERT_NE(As<AtomicWriteError>(err), nullptr);
  EXPECT_EQ(As<AtomicWriteError>(err)->step, AtomicWriteStep::kCreate);
}

TEST_F(AtomicFileTest, MakeDirsCreatesParentsWithMode) {
  const std::string deep = dir_ + "/a/b/c";
  ASSERT_TRUE(MakeDirs(deep).ok());
  EXPECT_EQ(Mode(dir_ + "/a"), 0700u);
  EXPECT_EQ(Mode(deep), 0700u);
  EXPECT_TRUE(MakeDirs(deep).ok());
  EXPECT_TRUE(MakeDirs(deep + "/").ok());
  ASSERT_TRUE(WriteFileAtomic(dir_ + "/file", "x").ok());
  // The parent exists but is a regular file, so the recursive call fails and no mkdir is tried for
  // "sub".
  EXPECT_FALSE(MakeDirs(dir_ + "/file/sub").ok());
}

TEST_F(AtomicFileTest, ReadFileTellsAbsenceApart) {
  const std::string path = dir_ + "/missing";
  auto r = ReadFile(path);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), kErrNotExist));
  EXPECT_EQ(r.error().text(), "open " + path + ": no such file or directory");
  // A directory can be opened for reading; it is the read that fails, with an errno other than
  // ENOENT.
  auto d = ReadFile(dir_);  // a directory is an error, but not absence
  ASSERT_FALSE(d.ok());
  EXPECT_FALSE(Is(d.error(), kErrNotExist));
}

TEST(PathErrorTest, ErrnoSentinels) {
  struct Case {
    int err;
    bool notExist, noSpace, denied;
    const char* text;
  };
  // ENOSPC and EDQUOT share a sentinel but keep their own texts, as do EACCES and EPERM. EIO
  // matches none of the three.
  const Case cases[] = {
      {ENOENT, true, false, false, "write /x: no such file or directory"},
      {ENOSPC, false, true, false, "write /x: no space left on device"},
      {EDQUOT, false, true, false, "write /x: disk quota exceeded"},
      {EACCES, false, false, true, "write /x: permission denied"},
      {EPERM, false, false, true, "write /x: operation not permitted"},
      {EIO, false, false, false, "write /x: input/output error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    // Wrapped by a caller, as the blob store and the transfer do.
    Error err = Errorf("blobstore: запись: %w", PathError("write", "/x", c.err));
    EXPECT_EQ(Is(err, kErrNotExist), c.notExist);
    EXPECT_EQ(Is(err, kErrNoSpace), c.noSpace);
    EXPECT_EQ(Is(err, kErrPermission), c.denied);
    EXPECT_EQ(err.text(), std::string("blobstore: запись: ") + c.text);
  }
}

}  // namespace
}  // namespace vox
