// The stand-in site origin: serves a web client's site configuration
// ("/config.js" as a JavaScript object assigned to a global, or
// "/config.json") over http or https on loopback, for the tests of the
// node's site fetch and for trying a node by hand (the standin-site
// program). Every answer can be scripted per path: a status, a dropped
// connection, a redirect, a delay; the configuration itself can be changed
// between requests. Not a product feature.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace vox::standin::site {

enum class Form {
  kJS,    // "/config.js": window.VOX_CONFIG = { ... };
  kJSON,  // "/config.json" only
};

struct Options {
  std::string listen = "127.0.0.1:0";
  std::string relay;            // "defaultServerUrl"
  std::string pool = "default"; // the pool's slug
  std::string name;             // the pool's name; the slug when empty
  std::string poolKey;
  std::string lobbyJSON;        // a buddy lobby object, "" for none
  Form form = Form::kJS;
  std::string certFile, keyFile;  // PEM; both set: https
};

class Server {
 public:
  // Listens and serves on a thread of its own until Stop.
  static Result<std::unique_ptr<Server>> Start(Options opts);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // "http://127.0.0.1:PORT" (or https).
  std::string URL() const;
  uint16_t Port() const;
  void Stop();

  // Scripting; each takes effect from the next request. Paths are matched
  // without their query.
  void SetStatus(const std::string& path, int status);  // 0: the usual answer
  void SetDrop(const std::string& path, bool drop);     // close without answering
  // A redirect answer (302 unless told); "" clears it.
  void SetRedirect(const std::string& path, std::string location, int status = 302);
  void SetDelay(std::chrono::milliseconds delay);       // before every answer
  void SetRefuse(bool refuse);                          // close each connection at once
  // Pads the configuration body with a comment of that many bytes, after
  // the object or inside it (so that a cut body leaves it unclosed).
  void SetPadding(size_t bytes, bool insideObject);
  void SetLeadingBrace(bool on);  // a leading comment holding "{"
  void SetMissingKey(bool on);    // the pool without "key"
  void SetRelay(std::string relay);
  void SetPool(std::string slug);

  // Requests that reached a path (query not counted), whatever the answer.
  int64_t Requests(const std::string& path) const;
  // The last request to a path as it arrived (request line, headers, a
  // blank line and the body); "" when none came.
  std::string LastRequest(const std::string& path) const;
  // The configuration body as served now.
  std::string Body() const;
  // The path the configuration is served on: "/config.js" or "/config.json".
  std::string ConfigPath() const;

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A certificate authority and a server certificate it signed, made fresh
// for a test (keys never live in the repository) and written as PEM files
// into a temporary directory that goes with the object. The server
// certificate names the given DNS names and IP addresses.
class TestPKI {
 public:
  static Result<std::unique_ptr<TestPKI>> Make(const std::vector<std::string>& dnsNames,
                                               const std::vector<std::string>& ips);
  ~TestPKI();
  TestPKI(const TestPKI&) = delete;
  TestPKI& operator=(const TestPKI&) = delete;

  std::string caFile;    // trust this one (SSL_CERT_FILE)
  std::string certFile;  // the server's chain, for Options::certFile
  std::string keyFile;

 private:
  TestPKI() = default;
  std::string dir_;
};

}  // namespace vox::standin::site
