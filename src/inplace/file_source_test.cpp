/*
 * Runs FileSource against real files in temporary directories, then checks how changed sorts the
 * errors that can come of it. Reads are tabled around the end of a ten-byte file and around the
 * size of one read step; witnesses cover a plain file, a directory, a removed file and a missing
 * folder. Many checks compare the full message, so rewording an error in the reader breaks them.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/atomic_file.h"
#include "base/reader.h"
#include "base/test_ok.h"
#include "inplace/inplace.h"
#include "inplace/testing_dir.h"

namespace vox::inplace {
namespace VOX_FILE_LOCAL {

using testing::TempDir;

// Sets access and modification time alike, following symbolic links. The ASSERT leaves only this
// helper, so a caller goes on after a failure, with the test already marked failed.
void setModTime(const std::string& path, time_t sec, long nsec) {
  const struct timespec times[2] = {{sec, nsec}, {sec, nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(FileSourceReadRange, ReadsExactRangesAndTellsEndFromCutOff) {
  TempDir dir;
  const std::string path = dir.Write("src.bin", "0123456789");
  struct Case {
    const char* name;
    int64_t offset, length;
    std::string want;  // the bytes, when err is empty
    Error err;         // a sentinel the failure must be, or empty
    std::string text;  // the failure's text, when it is not a sentinel
  };
  // With ten bytes on disk, offset 10 is the first place with nothing to read: (10, 1) is a plain
  // end, while (8, 5) finds "89" first and so counts as cut off. A zero length succeeds even at
  // offset 100.
  const Case cases[] = {
      {"inside", 2, 3, "234", {}, ""},
      {"whole", 0, 10, "0123456789", {}, ""},
      {"up to the end", 7, 3, "789", {}, ""},
      {"nothing asked", 4, 0, "", {}, ""},
      {"nothing asked past the end", 100, 0, "", {}, ""},
      {"starts at the end", 10, 1, "", kErrEOF, ""},
      {"starts past the end", 50, 1, "", kErrEOF, ""},
      {"runs past the end", 8, 5, "", kErrUnexpectedEOF, ""},
      // A corrupt place: the buffer grows with what is there, not with
      // what was asked.
      {"asks for a terabyte", 5, int64_t{1} << 40, "", kErrUnexpectedEOF, ""},
      {"length is checked before offset", -5, -1, "", {}, "inplace: отрицательная длина куска -1"},
      {"negative offset", -1, 2, "", {}, "inplace: отрицательное смещение -1"},
  };
  FileSource fs;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = fs.ReadRange(path, c.offset, c.length);
    // A row with neither err nor text expects success, so an empty want there means zero bytes
    // read and no failure.
    if (c.err) {
      ASSERT_FALSE(got.ok());
      EXPECT_TRUE(got.error().SameAs(c.err)) << got.error().text();
    } else if (!c.text.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().text(), c.text);
    } else {
      VOX_ASSERT_OK(got);
      EXPECT_EQ(*got, c.want);
    }
  }

  // A missing file fails on open, even for no bytes.
  auto missing = fs.ReadRange(dir.path() + "/gone.bin", 0, 0);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(Is(missing.error(), kErrNotExist));
  EXPECT_EQ(missing.error().text(), "open " + dir.path() + "/gone.bin: no such file or directory");
}

TEST(FileSourceReadRange, LongRangesAcrossReadSteps) {
  TempDir dir;
  std::string big(size_t{4} << 20, '\0');  // exactly one read step
  // The period 251 divides no power of two, so a block put at the wrong power-of-two offset shows
  // up as a mismatch.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i % 251);
  const std::string path = dir.Write("big.bin", big);
  FileSource fs;
  auto whole = fs.ReadRange(path, 0, static_cast<int64_t>(big.size()));
  VOX_ASSERT_OK(whole);
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing megabytes of data.
  EXPECT_TRUE(*whole == big);
  auto tail = fs.ReadRange(path, 3, static_cast<int64_t>(big.size()) - 3);
  VOX_ASSERT_OK(tail);
  EXPECT_TRUE(*tail == big.substr(3));
  // The end found on the second step still comes after bytes were read.
  auto over = fs.ReadRange(path, 0, static_cast<int64_t>(big.size()) + 1);
  ASSERT_FALSE(over.ok());
  EXPECT_TRUE(over.error().SameAs(kErrUnexpectedEOF)) << over.error().text();
}

TEST(FileSourceWitness, SizeTimeAndWhyNot) {
  TempDir dir;
  const std::string path = dir.Write("photos/a.jpg", "0123456789");
  // 123999999 ns is 123.999999 ms: truncation leaves 123, rounding would give 124.
  setModTime(path, 1700000000, 123999999);
  FileSource fs;
  auto w = fs.Witness(path);
  VOX_ASSERT_OK(w);
  EXPECT_EQ(w->Size, 10);
  EXPECT_EQ(w->ModMs, 1700000000123);  // truncated, not rounded

  // A directory can be stat'ed, so it must be refused by its type, not by a failed stat.
  auto isDir = fs.Witness(dir.path() + "/photos");
  ASSERT_FALSE(isDir.ok());
  EXPECT_EQ(isDir.error().text(), "inplace: " + dir.path() + "/photos — каталог, а не файл");

  // Gone from a folder that is there: the file was removed.
  const std::string gone = dir.path() + "/photos/b.jpg";
  auto removed = fs.Witness(gone);
  ASSERT_FALSE(removed.ok());
  EXPECT_EQ(removed.error().text(), "stat " + gone + ": no such file or directory");
  EXPECT_TRUE(Is(removed.error(), kErrNotExist));
  EXPECT_FALSE(Is(removed.error(), kErrSourceUnavailable));
  EXPECT_TRUE(changed(removed.error()));

  // The folder is gone too: a drive away, perhaps; both causes reachable.
  const std::string away = dir.path() + "/drive/a.jpg";
  auto unreachable = fs.Witness(away);
  ASSERT_FALSE(unreachable.ok());
  EXPECT_EQ(unreachable.error().text(),
            "inplace: источник сейчас недоступен: stat " + away + ": no such file or directory");
  EXPECT_TRUE(Is(unreachable.error(), kErrSourceUnavailable));
  EXPECT_TRUE(Is(unreachable.error(), kErrNotExist));
  EXPECT_FALSE(changed(unreachable.error()));

  EXPECT_TRUE(dirReachable(dir.path() + "/photos"));
  // Existing is not enough: this path is a regular file.
  EXPECT_FALSE(dirReachable(path));
  EXPECT_FALSE(dirReachable(dir.path() + "/drive"));
}

TEST(Changed, UnavailableFirstThenGoneOrEnded) {
  // Shared by two rows: wrapped beside kErrSourceUnavailable it must not count as changed, wrapped
  // without it, it must.
  const Error notFound = PathError("stat", "/x", ENOENT);
  struct Case {
    const char* name;
    Error err;
    bool want;
  };
  // Sentinels are found through the wrapping but not by their text, so a new error that reads EOF
  // stays false, as does the empty Error.
  const Case cases[] = {
      {"unavailable, which also wraps not-found", Errorf("%w: %w", kErrSourceUnavailable, notFound),
       false},
      {"not found", Errorf("wrapped: %w", notFound), true},
      {"end of data", kErrEOF, true},
      {"cut off", Errorf("x: %w", kErrUnexpectedEOF), true},
      {"permission", PathError("open", "/x", EACCES), false},
      {"text alone does not count", Error::New("EOF"), false},
      {"no error", Error(), false},
  };
  for (const Case& c : cases) EXPECT_EQ(changed(c.err), c.want) << c.name;
}

}  // namespace
}  // namespace vox::inplace
