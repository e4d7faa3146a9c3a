// A local file opened for sending or reading its media: the reader, and
// what the open file itself reports (size, modification time, whether it is
// a directory), so nothing is looked up a second time by path.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/reader_forms.h"

namespace vox::engine {

// Found by Is() in an open or stat failure the system refused for access
// (EACCES, EPERM); the failure's text is the system call's.
extern const Error ErrAccessDenied;  // "permission denied"

class sourceFile final : public ReadSeeker, public ReaderAt {
 public:
  // Open and stat failures are PathErrors ("open /x: ..."); a missing file
  // Is kErrNotExist, a refused one ErrAccessDenied.
  static Result<std::unique_ptr<sourceFile>> Open(const std::string& path);
  ~sourceFile() override;
  sourceFile(const sourceFile&) = delete;
  sourceFile& operator=(const sourceFile&) = delete;

  Result<size_t> Read(char* buf, size_t n) override;
  Error Seek(int64_t offset) override;
  Result<size_t> ReadAt(char* buf, size_t n, int64_t off) override;

  int64_t size() const { return size_; }
  // Unix milliseconds, truncated, as the store's witness of a source.
  int64_t modMs() const { return modMs_; }
  bool isDirectory() const { return dir_; }

 private:
  sourceFile(int fd, std::string path, int64_t size, int64_t modMs, bool dir)
      : fd_(fd), path_(std::move(path)), size_(size), modMs_(modMs), dir_(dir) {}
  int fd_;
  std::string path_;
  int64_t size_;
  int64_t modMs_;
  bool dir_;
  int64_t pos_ = 0;
};

}  // namespace vox::engine
