// How received files are named in a linked folder: stem and extension, a
// free name beside taken ones, untrusted names and view paths reduced to
// safe relative ones, and names shortened when the file system refuses
// them as too long.
//
// Pure functions, any thread. Every text is a std::string with its size:
// names from other members may hold NUL bytes, which make them unsafe.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace vox::foldersync {

// (stem, extension with its dot or ""). An extension is at most 16 bytes
// with the dot and holds no blank; "x.tar.gz" keeps ".tar.gz".
std::pair<std::string, std::string> SplitExt(std::string_view path);
// The wanted path, or "stem (N)ext" for the first N from 2 that is not
// taken. The result is not added to taken.
std::string UniqueName(const std::string& wanted, const std::set<std::string>& taken);
std::string UniqueName(const std::string& wanted,
                       const std::function<bool(const std::string&)>& taken);
// The last element of the name cleaned as a path under "/", or fallback
// when that is empty, ".", "..", hidden, or holds a NUL.
std::string safeFileName(std::string_view name, const std::string& fallback);
// The path unchanged, or "" when it is not a plain relative path of at
// most 17 visible segments.
std::string safeRelPath(std::string_view path);
// A segment of 256 bytes or more cut to at most 240 with a hash tag.
std::string fitSegment(std::string_view segment);
std::string fitPath(std::string_view path);

// A file id as one safe name segment: the id itself when it is 1 to 64
// ASCII letters, digits, "_" or "-" (every id this system makes), else
// "file-" and 16 hex digits of its SHA-256. Another member's id never
// becomes a path of its own.
std::string idSegment(std::string_view fileID);

// A failed system call, with its errno for callers that branch on it.
class SysError : public ErrorNode {
 public:
  SysError(std::string text, int code) : ErrorNode(std::move(text), {}), Code(code) {}
  int Code;
};
// "op name: reason" carrying errno code.
Error sysError(std::string_view op, std::string_view name, int code);

}  // namespace vox::foldersync
