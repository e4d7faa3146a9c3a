// The seekable, random-access and buffered forms of the byte source of
// reader.h: readers of media look at a header, seek back and read again, or
// read at offsets; a probe looks at the first bytes without taking them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/reader.h"

namespace vox {

// A reader that can go back: Seek moves to an offset from the start.
class ReadSeeker : public Reader {
 public:
  // Offsets past the end are allowed (reads there find the end); negative
  // ones are an error.
  virtual Error Seek(int64_t offset) = 0;
};

// Reads at offsets, independent of any position.
class ReaderAt {
 public:
  virtual ~ReaderAt() = default;
  // Reads up to n bytes at off. Fewer bytes than asked may come back; at or
  // past the end the answer is an error that Is kErrEOF.
  virtual Result<size_t> ReadAt(char* buf, size_t n, int64_t off) = 0;
};

// Owns its bytes; every form at once.
class BytesReader final : public ReadSeeker, public ReaderAt {
 public:
  explicit BytesReader(std::string data) : data_(std::move(data)) {}
  Result<size_t> Read(char* buf, size_t n) override;
  Error Seek(int64_t offset) override;
  Result<size_t> ReadAt(char* buf, size_t n, int64_t off) override;
  const std::string& bytes() const { return data_; }

 private:
  std::string data_;
  size_t pos_ = 0;
};

// Refuses a path that names neither a regular file nor a directory (a
// FIFO, a socket, a device): "open /x: не обычный файл".
extern const Error kErrNotRegularFile;

// A local file opened for reading, every form at once. Reads at offsets
// do not move the position that Read and Seek use. Open and stat failures
// are PathErrors ("open /x: ..."): a missing file Is kErrNotExist, a
// refused one kErrPermission. Opening never blocks: a FIFO or a device is
// refused by what the open descriptor is (kErrNotRegularFile), never read.
class FileReader final : public ReadSeeker, public ReaderAt {
 public:
  static Result<std::unique_ptr<FileReader>> Open(const std::string& path);
  // name beneath the open folder dirFD, without following a link at its
  // last element (ELOOP); shown is the path errors name.
  static Result<std::unique_ptr<FileReader>> OpenAt(int dirFD, const std::string& name,
                                                    const std::string& shown);
  ~FileReader() override;
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;

  // Once stop is done, every read fails with its error: a caller past its
  // time limit leaves a long read between two blocks.
  void StopWith(Context stop) { stop_ = std::move(stop); }
  Result<size_t> Read(char* buf, size_t n) override;
  Error Seek(int64_t offset) override;
  Result<size_t> ReadAt(char* buf, size_t n, int64_t off) override;
  // What the open file reported when it was opened, so nothing is looked
  // up a second time by path: its size, its modification time in Unix
  // milliseconds (truncated), and whether it is a directory (which opens,
  // but whose reads fail).
  int64_t size() const { return size_; }
  int64_t modMs() const { return modMs_; }
  bool isDirectory() const { return dir_; }
  // The open file's device and inode, to compare with what a walk saw.
  uint64_t device() const { return dev_; }
  uint64_t inode() const { return ino_; }
  // A path that opens this same open file again, whatever has since been
  // renamed, removed or swapped for a link where it was opened: the
  // process's own link to the descriptor. Valid while this reader lives.
  std::string descriptorPath() const;

 private:
  FileReader(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  static Result<std::unique_ptr<FileReader>> fromOpened(int fd, const std::string& path);
  int fd_;
  std::string path_;
  int64_t size_ = 0;
  int64_t modMs_ = 0;
  bool dir_ = false;
  uint64_t dev_ = 0;
  uint64_t ino_ = 0;
  int64_t pos_ = 0;
  Context stop_;
};

// A reader with a buffer of fixed capacity in front of another, so the
// first bytes can be looked at and still read afterwards.
class BufferedReader final : public Reader {
 public:
  BufferedReader(std::unique_ptr<Reader> src, size_t capacity);
  Result<size_t> Read(char* buf, size_t n) override;

  struct Peeked {
    std::string_view bytes;  // valid until the next call
    Error err;               // why fewer than asked came (kErrEOF at the end)
  };
  // Up to min(n, capacity) bytes ahead, without taking them.
  Peeked Peek(size_t n);
  size_t capacity() const { return cap_; }

 private:
  std::unique_ptr<Reader> src_;
  size_t cap_;
  std::string buf_;  // unread bytes from the source
  size_t head_ = 0;  // first unread byte of buf_
  Error err_;        // the source's failure, handed out once the buffer is empty
};

}  // namespace vox
