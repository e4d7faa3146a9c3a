/*
 * Wraps a filesync reader as a fileStream, translating its end-of-data error into a read of 0 and
 * handing other errors on.
 */
#include "rerave/file_reader_stream.h"

namespace vox::rerave {

namespace {

class readerStream final : public fileStream {
 public:
  explicit readerStream(std::unique_ptr<filesync::fileReader> r) : r_(std::move(r)) {}

  Result<size_t> read(char* buf, size_t n) override {
    // Answered without asking the reader; here 0 says nothing about the end.
    if (n == 0) return size_t{0};
    auto got = r_->Read(buf, n);
    if (!got.ok()) {
      if (Is(got.error(), kErrEOF)) return size_t{0};
      return got.take_error();
    }
    return *got;
  }

  Error seek(int64_t offset) override {
    auto moved = r_->Seek(offset, 0);
    return moved.ok() ? Error() : moved.take_error();
  }

 private:
  std::unique_ptr<filesync::fileReader> r_;
};

}  // namespace

std::unique_ptr<fileStream> fileStreamOf(std::unique_ptr<filesync::fileReader> reader) {
  return std::make_unique<readerStream>(std::move(reader));
}

}  // namespace vox::rerave
