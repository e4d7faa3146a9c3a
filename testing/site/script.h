// The scripted state of the stand-in site, shared by the server and the
// body writer.
#pragma once

#include <chrono>
#include <map>
#include <set>
#include <string>

#include "testing/site/site.h"

namespace vox::standin::site {

struct Script {
  std::map<std::string, int> status;
  std::set<std::string> drop;
  std::map<std::string, std::pair<int, std::string>> redirect;  // status, location
  std::chrono::milliseconds delay{0};
  bool refuse = false;
  size_t padding = 0;
  bool padInside = false;
  bool leadingBrace = false;
  bool missingKey = false;
  std::string relay;
  std::string pool;
  std::map<std::string, int64_t> requests;
  std::map<std::string, std::string> lastRequest;  // method, target, headers, body
};

// The configuration body for the options and the script as they stand.
std::string ConfigBody(const Options& opts, const Script& script);

}  // namespace vox::standin::site
