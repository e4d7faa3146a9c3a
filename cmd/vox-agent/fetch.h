// The verb "fetch": waits until the node holds a chat attachment's bytes,
// then downloads them over the node's byte endpoint into a local file.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "verbs.h"

namespace vox::agent {

// The bytes of one byte-endpoint answer with status 200.
using downloadFn = std::function<Result<std::string>(const std::string& url,
                                                     const std::string& token)>;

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
// The last element of the name cleaned under a root, or the file id when
// that leaves nothing usable: never a path outside the current directory.
std::string safeName(const std::string& name, const std::string& fileID);
// The real download: a GET with the ticket's token, at most 10 minutes.
Result<std::string> downloadBytes(const std::string& url, const std::string& token);

int runFetch(const fetchDeps& deps, const std::vector<std::string>& words);

}  // namespace vox::agent
