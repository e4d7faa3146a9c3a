// Placing a finished file among the person's own files (a linked folder, a
// download target): it takes its name only where nothing lies by then, so
// a file the person saved there while the bytes came is never replaced.
#pragma once

#include <string>

namespace vox {

// Moves from (beneath fromDir) to to (beneath toDir; AT_FDCWD takes a path
// as it is) only where nothing lies: the no-replace rename, or, on a file
// system without it, a link with the old name removed after it. Without
// links either (a FAT stick, some network shares) the name is looked at
// just before a plain rename, which leaves only that moment open. Answers
// 0 or the errno, EEXIST when the name is taken.
int PlaceNoReplace(int fromDir, const std::string& from, int toDir, const std::string& to);

}  // namespace vox
