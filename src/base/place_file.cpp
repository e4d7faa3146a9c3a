/*
 * Renames a file without replacing one at the target, falling to a weaker method only when errno
 * says the stronger one is unsupported.
 */
#include "base/place_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace vox {

int PlaceNoReplace(int fromDir, const std::string& from, int toDir, const std::string& to) {
  if (::renameat2(fromDir, from.c_str(), toDir, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  if (::linkat(fromDir, from.c_str(), toDir, to.c_str(), 0) == 0) {
    ::unlinkat(fromDir, from.c_str(), 0);
    return 0;
  }
  const int code = errno;
  if (code != EPERM && code != EOPNOTSUPP && code != ENOSYS) return code;
  struct stat st {};
  // AT_SYMLINK_NOFOLLOW makes a dangling link count as taken; followed, it would look like a free
  // name and be replaced.
  if (::fstatat(toDir, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
  if (::renameat(fromDir, from.c_str(), toDir, to.c_str()) != 0) return errno;
  return 0;
}

}  // namespace vox
