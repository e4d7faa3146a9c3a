/*
 * Checks the readers over memory, files and a look-ahead buffer, using real files, a FIFO, a
 * socket and a device. The file tests work in temporary folders and judge failures by sentinel, by
 * text or by both. Trickle, a source that gives one byte per read and then fails, takes the
 * buffered reader through repeated refills and an error that arrives behind unread bytes.
 */
#include "base/reader_forms.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <cstring>
#include <future>

#include "base/atomic_file.h"
#include "base/test_ok.h"
#include "base/testing_temp_dir.h"

namespace vox {
namespace VOX_FILE_LOCAL {

TEST(BytesReader, ReadSeekReadAt) {
  BytesReader r("hello");
  char buf[8];
  EXPECT_EQ(r.Read(buf, 3).value_or(0), 3u);
  VOX_EXPECT_OK(r.Seek(1));
  EXPECT_EQ(r.Read(buf, 8).value_or(0), 4u);
  EXPECT_EQ(std::string(buf, 4), "ello");
  EXPECT_TRUE(Is(r.Read(buf, 1).error(), kErrEOF));
  EXPECT_FALSE(r.Seek(-1).ok());
  // Offset 3 leaves two of the five bytes, so a request for 8 is cut to 2; offset 5 is already the
  // end.
  EXPECT_EQ(r.ReadAt(buf, 8, 3).value_or(0), 2u);
  EXPECT_TRUE(Is(r.ReadAt(buf, 1, 5).error(), kErrEOF));
}

TEST(FileReader, ReadSeekReadAt) {
  EXPECT_FALSE(FileReader::Open("/nonexistent/vox/file").ok());
  testing::TempDir dir;
  auto f = FileReader::Open(dir.Write("f", "0123456789"));
  VOX_ASSERT_OK(f);
  FileReader& r = **f;
  EXPECT_EQ(r.size(), 10);
  char buf[16];
  EXPECT_EQ(r.Read(buf, 4).value_or(0), 4u);
  EXPECT_EQ(r.ReadAt(buf, 3, 7).value_or(0), 3u);  // does not move the position
  EXPECT_EQ(std::string(buf, 3), "789");
  // The position is still 4 after the read at offset 7, so these are the bytes "45".
  EXPECT_EQ(r.Read(buf, 2).value_or(0), 2u);
  EXPECT_EQ(std::string(buf, 2), "45");
  VOX_EXPECT_OK(r.Seek(9));
  EXPECT_EQ(r.Read(buf, 16).value_or(0), 1u);
  EXPECT_TRUE(Is(r.Read(buf, 1).error(), kErrEOF));
  EXPECT_TRUE(Is(r.ReadAt(buf, 1, 10).error(), kErrEOF));
  EXPECT_FALSE(r.Seek(-1).ok());
}

// Size, modification time and kind come from the open descriptor, as they
// were when it was opened.
TEST(FileReader, WhatTheOpenFileReported) {
  testing::TempDir dir;
  const std::string path = dir.Write("f", "abc");
  // UTIME_OMIT leaves the access time alone. The nanoseconds 987654321 become 987 ms by
  // truncation, where rounding would give 988.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 987654321}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  auto f = FileReader::Open(path);
  VOX_ASSERT_OK(f);
  EXPECT_EQ((*f)->modMs(), int64_t{1700000000987});
  EXPECT_FALSE((*f)->isDirectory());
  // Emptied by path after the open: size() must repeat the recorded 3 rather than ask the file
  // again.
  ASSERT_EQ(::truncate(path.c_str(), 0), 0);
  EXPECT_EQ((*f)->size(), 3) << "the size as opened";

  auto d = FileReader::Open(dir.path());
  VOX_ASSERT_OK(d);
  EXPECT_TRUE((*d)->isDirectory());
  char buf[4];
  EXPECT_FALSE((*d)->Read(buf, sizeof buf).ok());

  auto missing = FileReader::Open(dir.path() + "/none");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(Is(missing.error(), kErrNotExist));
  EXPECT_EQ(missing.error().text(), "open " + dir.path() + "/none: no such file or directory");
}

// A FIFO without a writer, a socket and a device are refused by what the
// open descriptor is, at once: nothing waits for a writer, nothing reads.
TEST(FileReader, RefusesWhatIsNoRegularFileWithoutBlocking) {
  testing::TempDir dir;
  const std::string fifo = dir.path() + "/pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opened on another thread, so an open that blocks shows as a timeout here instead of hanging
  // the test.
  auto opening = std::async(std::launch::async, [&] { return FileReader::Open(fifo); });
  // The future from std::async waits in its destructor, so a stuck open has to be released with a
  // writer before FAIL leaves the test.
  if (opening.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    // Free the blocked open so the test ends, failing.
    const int w = ::open(fifo.c_str(), O_WRONLY);
    if (w >= 0) ::close(w);
    FAIL() << "opening a FIFO without a writer blocked";
  }
  auto f = opening.get();
  ASSERT_FALSE(f.ok());
  EXPECT_TRUE(Is(f.error(), kErrNotRegularFile));
  EXPECT_EQ(f.error().text(), "open " + fifo + ": не обычный файл");

  const std::string sock = dir.path() + "/sock";
  const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(s, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path is a small fixed array; a long temporary path must stop the test here rather than be
  // copied past its end.
  ASSERT_LT(sock.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, sock.c_str(), sock.size() + 1);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // On Linux open itself fails for a socket file, before the descriptor can be judged, so only a
  // failure is expected and not kErrNotRegularFile.
  auto so = FileReader::Open(sock);
  EXPECT_FALSE(so.ok());
  ::close(s);

  // This device does open, so the refusal comes from the check of the descriptor's kind.
  auto dev = FileReader::Open("/dev/zero");
  ASSERT_FALSE(dev.ok());
  EXPECT_TRUE(Is(dev.error(), kErrNotRegularFile));
}

TEST(FileReader, OpenAtFollowsNoLinkAndReportsTheInode) {
  testing::TempDir dir;
  const std::string target = dir.Write("secret", "key");
  // The target is a readable regular file in the same folder, so being a link is the only ground
  // for refusal.
  ASSERT_EQ(::symlink(target.c_str(), (dir.path() + "/link").c_str()), 0);
  const int root = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(root, 0);
  auto linked = FileReader::OpenAt(root, "link", "shown/link");
  ASSERT_FALSE(linked.ok());
  // rfind from position 0 tests for a prefix; the system's own error text after it is left open.
  EXPECT_EQ(linked.error().text().rfind("open shown/link: ", 0), 0u) << linked.error().text();
  auto f = FileReader::OpenAt(root, "secret", "shown/secret");
  ::close(root);
  // The reader has its own descriptor, so it keeps working although root is closed by now.
  VOX_ASSERT_OK(f);
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ((*f)->inode(), static_cast<uint64_t>(st.st_ino));
  EXPECT_EQ((*f)->device(), static_cast<uint64_t>(st.st_dev));
  char buf[4];
  EXPECT_EQ((*f)->Read(buf, sizeof buf).value_or(0), 3u);
}

// A stopped reader fails its next read with the stop's error.
TEST(FileReader, StopsBetweenReads) {
  testing::TempDir dir;
  auto f = FileReader::Open(dir.Write("f", "0123456789"));
  VOX_ASSERT_OK(f);
  auto [ctx, cancel] = WithCancel(Context::Background());
  (*f)->StopWith(ctx);
  char buf[4];
  EXPECT_EQ((*f)->Read(buf, 4).value_or(0), 4u);
  cancel();
  // Six bytes are still unread, so only the stop can make this read fail.
  auto r = (*f)->Read(buf, 4);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), kErrCanceled));
}

// Gives one byte per read, then fails.
class Trickle final : public Reader {
 public:
  explicit Trickle(std::string d) : d_(std::move(d)) {}
  Result<size_t> Read(char* buf, size_t n) override {
    // Fails with its own error instead of kErrEOF, so the test can see that the source's failure
    // is passed on unchanged.
    if (i_ >= d_.size() || n == 0) return Error::New("broken");
    buf[0] = d_[i_++];
    return size_t{1};
  }

 private:
  std::string d_;
  size_t i_ = 0;
};

TEST(BufferedReader, PeekThenReadLosesNothing) {
  BufferedReader r(std::make_unique<Trickle>("abcdef"), 4);
  // Four one-byte reads fill the buffer; the source has not failed yet, so no error comes along.
  auto p = r.Peek(10);  // bounded by the capacity
  EXPECT_EQ(p.bytes, "abcd");
  VOX_EXPECT_OK(p.err);
  char buf[3];
  EXPECT_EQ(r.Read(buf, 3).value_or(0), 3u);
  EXPECT_EQ(std::string(buf, 3), "abc");
  // Only "d" is left unread. Peek moves it to the front, reads "e" and "f", then meets the failure
  // and hands out three bytes together with it.
  p = r.Peek(4);
  EXPECT_EQ(p.bytes, "def");
  EXPECT_EQ(p.err.text(), "broken");
  std::string rest;
  // The first pass takes "def" from the buffer; the second finds it empty and gets the failure
  // that Peek stored.
  for (;;) {
    auto n = r.Read(buf, sizeof buf);
    if (!n.ok()) {
      EXPECT_EQ(n.error().text(), "broken");  // the failure after the bytes
      break;
    }
    rest.append(buf, *n);
  }
  EXPECT_EQ(rest, "def");
}

}  // namespace
}  // namespace vox
