// A plain HTTP client for tests of the node's byte endpoints and pages:
// one request per connection, the answer read until the server closes.
// Reads block: the servers under test bound their own answers.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace vox::rerave::testing {

struct httpAnswer {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  // The connection ended before the declared length was read.
  bool cut = false;
  std::string header(const std::string& lowerName) const {
    auto it = headers.find(lowerName);
    return it == headers.end() ? std::string{} : it->second;
  }
};

struct httpAsk {
  std::string method = "GET";
  std::string target = "/";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Declared "Content-Length" when not negative, whatever the body's size.
  int64_t declared = -1;
  // Ends the sending side after the body, as a client that broke off.
  bool halfClose = false;
};

Result<httpAnswer> httpDo(uint16_t port, const httpAsk& ask);

}  // namespace vox::rerave::testing
