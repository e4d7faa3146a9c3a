// Plain HTTP requests of the node's listener (everything but a WebSocket
// upgrade), as the byte endpoints and the page handler see them. The network
// library stays behind these two types: each request runs on a task of its
// own with blocking reads and writes, so a handler may wait for bytes.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace vox::rerave {

class httpRequest {
 public:
  virtual ~httpRequest() = default;
  std::string method;
  // The path as sent (still escaped) and decoded, and the query without "?".
  std::string rawPath;
  std::string path;
  std::string query;
  // Header names as sent; header() compares them without case.
  std::vector<std::pair<std::string, std::string>> headers;
  bool tls = false;
  // Ends when the client goes away or the listener closes.
  Context ctx;

  std::string header(std::string_view name) const;
  // The first value of a query parameter, decoded; empty when absent.
  std::string queryParam(std::string_view name) const;
  // The length the client declared for its body, if any.
  virtual std::optional<uint64_t> contentLength() const = 0;
  // Reads up to n body bytes; 0 at the end of the body. Reading stops with
  // an error after limit bytes, so a body is never taken past what its
  // reader asked for.
  virtual Result<size_t> readBody(char* buf, size_t n) = 0;
  virtual void setBodyLimit(uint64_t limit) = 0;
};

class httpResponse {
 public:
  virtual ~httpResponse() = default;
  // Replaces a header of the answer; ignored once the head is sent.
  virtual void setHeader(std::string_view name, std::string_view value) = 0;
  virtual std::string header(std::string_view name) const = 0;
  // Sends the status line and headers; a length, when given, is declared
  // as "Content-Length" and the body must reach it exactly.
  virtual Error writeHead(int status, std::optional<uint64_t> length) = 0;
  virtual Error write(std::string_view bytes) = 0;
  // Ends the answer by closing the connection, so that a client reading a
  // declared length sees that it was cut short.
  virtual void abort() = 0;
  virtual bool headSent() const = 0;
};

using httpHandler = std::function<void(httpRequest&, httpResponse&)>;

// A whole small answer: the body as given, its length declared.
void writeWhole(httpResponse& w, int status, std::string_view contentType,
                std::string_view body);
// An error answer: plain UTF-8 text with a line end.
void writeError(httpResponse& w, int status, std::string_view msg);

// "/" + path with dot segments resolved and repeated and trailing slashes
// removed; "/" for nothing left.
std::string cleanPath(std::string_view path);
// Decodes %XX escapes; false on a malformed escape.
bool percentDecode(std::string_view in, std::string* out, bool plusIsSpace = false);
// The facade's answer to a plain request on its path: 400, it speaks only
// WebSocket.
void refuseNotUpgrade(httpRequest& r, httpResponse& w);
// Constant-time comparison; texts of different lengths never match.
bool sameToken(std::string_view a, std::string_view b);

}  // namespace vox::rerave
