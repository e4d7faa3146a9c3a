// Small files replaced whole: a crash leaves either the old file or the new
// one at the path, never a half-written one.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace vox {

// Found by Is() in the error of ReadFile (and others) when the path does not
// exist; the message itself reads "open PATH: no such file or directory".
extern const Error kErrNotExist;  // "file does not exist"

// Found by Is() when a write failed because the disk (or the user's quota)
// is full: PathError joins it for ENOSPC and EDQUOT, and the SQLite layer
// for SQLITE_FULL, so callers can tell "free some space" from other faults
// however deep the cause is wrapped.
extern const Error kErrNoSpace;  // "no space left on device"

// Found by Is() when the system refused a path for access (EACCES, EPERM):
// PathError joins it, so a caller can answer "forbidden".
extern const Error kErrPermission;  // "permission denied"

// The step of an atomic write that failed. The error of WriteFileAtomic
// carries it, so a caller can name the step in its own words; its text is
// the failing system call's ("sync /x/.tmp-…: no space left on device").
enum class AtomicWriteStep { kCreate, kWrite, kSync, kClose, kRename, kSyncDir };
class AtomicWriteError : public ErrorNode {
 public:
  AtomicWriteError(AtomicWriteStep step, Error cause)
      : ErrorNode(cause.text(), {cause}), step(step) {}
  AtomicWriteStep step;
};

// "open /x: permission denied"; Is(err, kErrNotExist) when errno is ENOENT,
// Is(err, kErrNoSpace) when it is ENOSPC or EDQUOT, Is(err, kErrPermission)
// when it is EACCES or EPERM.
Error PathError(std::string_view op, const std::string& path, int err);
// The system's text for errno, in lower case as messages have it.
std::string ErrnoText(int err);

// Writes a unique temporary sibling (".tmp-" and a random suffix) with the
// mode, syncs it, renames it over path and syncs the directory. On failure
// the temporary file is removed and the old file is untouched.
Error WriteFileAtomic(const std::string& path, std::string_view bytes, mode_t mode = 0600);

// Creates path and its missing parents with the mode; an existing directory
// is fine.
Error MakeDirs(const std::string& path, mode_t mode = 0700);

// The whole file; Is(err, kErrNotExist) when there is none.
Result<std::string> ReadFile(const std::string& path);

}  // namespace vox
