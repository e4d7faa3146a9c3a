// The verb "fetch": waits until the node holds a chat attachment's bytes,
// then downloads them over the node's byte endpoint into a local file.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "verbs.h"

namespace vox::agent {

// Streams the body of a byte-endpoint answer with status 200 into a new
// file at *path and answers the number of bytes written. Where anything
// lies at *path already, the file is made at a fresh name, which *path then
// names. On failure the file may hold part of the body: the caller removes
// it.
using downloadFn = std::function<Result<int64_t>(const std::string& url,
                                                 const std::string& token, std::string* path)>;

struct fetchDeps {
  verbEnv env;
  // The facade address, for the HTTP base of the byte endpoint.
  std::string facade;
  downloadFn download;
  std::function<void(std::chrono::seconds)> sleep;
  std::function<std::chrono::system_clock::time_point()> now;
};

// "http://host:port" for "ws://host:port/…", "https://…" for "wss://…".
Result<std::string> httpBase(const std::string& facade);
// The longest name fetch gives a file of its own: the hidden sibling the
// bytes go to first adds about 20 bytes, and a file system takes 255.
inline constexpr size_t kMaxSavedNameBytes = 200;
// The last element of the name cleaned under a root, or the file id when
// that leaves nothing usable: never a path outside the current directory.
// Controls and bytes that are no UTF-8 become "_", and a name over
// kMaxSavedNameBytes is cut, keeping a short extension.
std::string safeName(const std::string& name, const std::string& fileID);
// The real download: a GET with the ticket's token, at most 10 minutes,
// written to disk as it arrives; the file is created (0666 before the
// mask) only once the answer is 200, exclusively and never through a link
// (a name taken goes to "*path-2", "*path-3", … up to kMaxFetchTempTries),
// and synced before this returns.
inline constexpr int kMaxFetchTempTries = 100;
Result<int64_t> downloadTo(const std::string& url, const std::string& token, std::string* path);

int runFetch(const fetchDeps& deps, const std::vector<std::string>& words);

}  // namespace vox::agent
