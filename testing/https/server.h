// The HTTP server under the stand-ins that play web origins (the site, the
// Web Push receiver): plain or over TLS, on loopback, one request per
// connection, every answer closes it. A stand-in gives it one handler that
// turns a request into an answer; Asio and Beast stay inside server.cpp, so
// a stand-in's own code compiles without them. Not a product feature.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace vox::standin::https {

struct Options {
  std::string listen = "127.0.0.1:0";
  std::string certFile, keyFile;  // PEM; both set: https
  // Starts every error text ("site", "webpush").
  std::string label = "https";
  // The "Server" header of every answer.
  std::string serverName = "standin";
  // A request body longer than this closes the connection unanswered;
  // 0 keeps the parser's own limit.
  uint64_t maxBody = 0;
};

struct Request {
  std::string method;  // "POST"
  std::string target;  // as sent: path and query
  std::string path;    // the target without its query
  std::string query;   // after "?", "" when none
  unsigned version = 11;
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
  std::string body;
  // The request as it arrived: request line, headers, a blank line, body.
  std::string text;

  // The first header of that name (any case); "" when absent.
  std::string Header(std::string_view name) const;
  bool Has(std::string_view name) const;
};

struct Answer {
  bool drop = false;  // close without answering
  std::chrono::milliseconds delay{0};  // before answering (or dropping)
  int status = 200;
  std::string contentType = "text/plain; charset=utf-8";
  std::vector<std::pair<std::string, std::string>> headers;  // added as they stand
  std::string body;
};

class Server {
 public:
  // Called on the server's one I/O thread, one request at a time.
  using Handler = std::function<Answer(const Request&)>;
  // Asked for each connection before anything is read (or the TLS
  // handshake): true closes it at once.
  using Refuse = std::function<bool()>;

  // Binds and listens; nothing is served until Serve.
  static Result<std::unique_ptr<Server>> Listen(Options opts);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves on a thread of its own until Stop. Once only.
  void Serve(Handler handler, Refuse refuse = nullptr);
  void Stop();

  // "https://HOST:PORT" (or http), without a trailing slash; an IPv6 host
  // in brackets.
  std::string Origin() const;
  uint16_t Port() const;

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vox::standin::https
