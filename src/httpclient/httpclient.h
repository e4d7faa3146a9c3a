// A small HTTP/1.1 client for the few requests the node and its programs make
// to the outside (the site configuration, push services, file downloads).
// One fresh connection per request, no pooling; https with the peer's
// certificate and host name verified against the system roots (OpenSSL's
// default paths, so SSL_CERT_FILE and SSL_CERT_DIR apply) and SNI set.
//
// A call blocks its caller until the exchange ends, the deadline (the
// context's or the options' timeout, whichever comes first) passes, or the
// context is cancelled; it holds no thread of anyone else's.
//
//   httpclient::Options o;
//   o.timeout = std::chrono::seconds(20);
//   o.maxBody = 1 << 20;
//   auto resp = httpclient::Get(ctx, "https://example.org/config.js", o);
//
// A body too big to hold goes to Options::bodySink piece by piece instead.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace vox::httpclient {

// Found by Is() when a redirect was refused: more than Options::maxRedirects
// in a row, or one from https to http. The server answered, so this is not
// a failure to reach it.
extern const Error kErrRedirect;  // "httpclient: переадресация отклонена"

// An absolute or relative URL split into its parts, as written (percent
// escapes kept).
struct URL {
  std::string scheme;    // lower case; empty for a relative reference
  std::string userinfo;  // without the "@"
  std::string host;      // host and port as written: "example.org:8443", "[::1]:80"
  std::string hostname;  // the host alone, IPv6 without brackets
  std::string port;      // empty when none is written
  std::string path;
  std::string query;     // without the "?"
  std::string fragment;  // without the "#"
  bool hasAuthority = false;  // "//" was written
  bool hasQuery = false;
  bool hasFragment = false;

  std::string String() const;
};

// Parses an absolute URL or a relative reference (RFC 3986).
Result<URL> ParseURL(std::string_view text);
// The reference resolved against an absolute base (RFC 3986, section 5).
Result<URL> ResolveURL(const URL& base, std::string_view ref);

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;
  std::string body;
};

struct Response;

// Takes the body of the answer that ends the call as it arrives, in place
// of Response::body (which then stays empty). Called first with the
// answer's head (status and headers) and no bytes, so it can look at the
// status before any byte comes, then with each piece of the body in order;
// the body of a redirect that is followed never reaches it. An error stops
// the transfer at once: the connection is dropped and the call fails with
// that error wrapped (Is() finds it).
using BodySink = std::function<Error(const Response& head, std::string_view bytes)>;

struct Options {
  // Bounds the whole exchange, redirects and body included; 0: only the
  // context bounds it.
  std::chrono::nanoseconds timeout{0};
  // Body bytes kept; the rest is not read and the connection is dropped.
  // Negative: no cap.
  int64_t maxBody = -1;
  // Redirects followed in a row before the next is refused.
  int maxRedirects = 10;
  // Empty: the body is kept in Response::body. maxBody caps what reaches
  // the sink as well.
  BodySink bodySink;
};

struct Response {
  int status = 0;
  std::string url;  // the URL that answered, after redirects
  std::vector<Header> headers;
  std::string body;        // empty when Options::bodySink took it
  bool truncated = false;  // the body was cut at Options::maxBody
  // Set when the body broke off while being read; body (or the sink) holds
  // what came.
  Error bodyError;

  // The first header of that name (any case), or "".
  std::string_view HeaderValue(std::string_view name) const;
};

// Sends the request and reads the answer. Redirects (301, 302, 303, 307,
// 308 with a Location) are followed: 307 and 308 keep the method and body,
// the others turn into a GET without body (HEAD stays HEAD); credentials
// ("Authorization", "Cookie") are not sent on to another host. Any status
// that is not followed is an answer, not an error.
Result<Response> Do(const Context& ctx, const Request& req, const Options& opts);
Result<Response> Get(const Context& ctx, const std::string& url, const Options& opts);

// Turns a host name into addresses (texts such as "192.0.2.1" or "::1").
// Every lookup of the client goes through the one installed resolver; the
// default asks the system (getaddrinfo). Host names that are IP addresses
// are not looked up.
using Resolver =
    std::function<Result<std::vector<std::string>>(const Context& ctx, const std::string& host)>;
// Installs a resolver and answers the previous one; an empty one restores
// the system's.
Resolver SetResolver(Resolver resolver);
// Looks a host up through the installed resolver.
Result<std::vector<std::string>> LookupHost(const Context& ctx, const std::string& host);

}  // namespace vox::httpclient
