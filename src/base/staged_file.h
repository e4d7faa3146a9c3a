// A file put in place in steps, so that many files can share one pass of
// syncs: write them all, sync them all, place them all, then sync their
// directories once each.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace vox {

// Write makes a unique temporary sibling of path (".tmp-" and a random
// suffix) with the mode and writes the bytes; Sync flushes them to disk;
// Place renames the temporary file over path. Syncing the directory is the
// caller's (SyncDir). A file dropped before Place takes its temporary file
// with it. Every error is an AtomicWriteError naming its step.
class StagedFile {
 public:
  static Result<StagedFile> Write(const std::string& path, std::string_view bytes,
                                  mode_t mode = 0600);
  StagedFile(StagedFile&& o) noexcept;
  StagedFile& operator=(StagedFile&& o) noexcept;
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  ~StagedFile();

  // Asks the system to start writing the bytes out now, so that the syncs
  // of many files overlap; a refusal only loses the overlap.
  void StartWriteback();
  // Waits until the bytes have gone to the device, without asking it to
  // flush its cache and without syncing the file's metadata: the caller's
  // one later sync makes a whole batch durable (see blobstore::Store).
  Error WaitWriteback();
  Error Sync();
  Error Place();

  const std::string& path() const { return path_; }

 private:
  StagedFile(std::string path, std::string tmp, int fd)
      : path_(std::move(path)), tmp_(std::move(tmp)), fd_(fd) {}
  void drop();

  std::string path_;
  std::string tmp_;  // empty once placed or dropped
  int fd_ = -1;
};

// Flushes a directory's entries, so that a name made in it survives a
// power cut.
Error SyncDir(const std::string& dir);

}  // namespace vox
