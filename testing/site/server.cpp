// The stand-in site's answers: what each path gets, as scripted, over the
// shared stand-in HTTP server.
#include <mutex>

#include "base/format.h"
#include "testing/https/server.h"
#include "testing/site/script.h"

namespace vox::standin::site {

struct Server::Impl {
  Options opts;
  mutable std::mutex mu;
  Script script;  // guarded by mu
  std::unique_ptr<https::Server> http;
};

namespace {

https::Answer decide(Server::Impl* im, const https::Request& req) {
  const std::string& path = req.path;
  std::lock_guard lk(im->mu);
  Script& s = im->script;
  ++s.requests[path];
  s.lastRequest[path] = req.text;
  https::Answer a;
  a.delay = s.delay;
  if (s.drop.count(path)) {
    a.drop = true;
    return a;
  }
  if (auto r = s.redirect.find(path); r != s.redirect.end()) {
    a.status = r->second.first;
    a.headers.emplace_back("Location", r->second.second);
    return a;
  }
  const bool js = im->opts.form == Form::kJS;
  const bool isConfig = path == (js ? "/config.js" : "/config.json");
  if (auto st = s.status.find(path); st != s.status.end() && st->second != 0) {
    a.status = st->second;
    a.body = Sprintf("status %d\n", st->second);
    return a;
  }
  if (!isConfig) {
    a.status = 404;
    a.body = "404 page not found\n";
    return a;
  }
  a.contentType = js ? "application/javascript" : "application/json";
  a.body = ConfigBody(im->opts, s);
  return a;
}

}  // namespace

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Server::~Server() { Stop(); }

Result<std::unique_ptr<Server>> Server::Start(Options opts) {
  auto im = std::make_unique<Impl>();
  im->opts = std::move(opts);
  im->script.relay = im->opts.relay;
  im->script.pool = im->opts.pool;
  https::Options ho;
  ho.listen = im->opts.listen;
  ho.certFile = im->opts.certFile;
  ho.keyFile = im->opts.keyFile;
  ho.label = "site";
  ho.serverName = "standin-site";
  auto http = https::Server::Listen(std::move(ho));
  if (!http.ok()) return http.error();
  im->http = std::move(*http);
  Impl* raw = im.get();
  raw->http->Serve([raw](const https::Request& req) { return decide(raw, req); },
                   [raw] {
                     std::lock_guard lk(raw->mu);
                     return raw->script.refuse;
                   });
  return std::unique_ptr<Server>(new Server(std::move(im)));
}

void Server::Stop() {
  if (impl_) impl_->http->Stop();
}

std::string Server::URL() const { return impl_->http->Origin(); }
uint16_t Server::Port() const { return impl_->http->Port(); }

void Server::SetStatus(const std::string& path, int status) {
  std::lock_guard lk(impl_->mu);
  impl_->script.status[path] = status;
}
void Server::SetDrop(const std::string& path, bool drop) {
  std::lock_guard lk(impl_->mu);
  if (drop) {
    impl_->script.drop.insert(path);
  } else {
    impl_->script.drop.erase(path);
  }
}
void Server::SetRedirect(const std::string& path, std::string location, int status) {
  std::lock_guard lk(impl_->mu);
  if (location.empty()) {
    impl_->script.redirect.erase(path);
  } else {
    impl_->script.redirect[path] = {status, std::move(location)};
  }
}
void Server::SetDelay(std::chrono::milliseconds delay) {
  std::lock_guard lk(impl_->mu);
  impl_->script.delay = delay;
}
void Server::SetRefuse(bool refuse) {
  std::lock_guard lk(impl_->mu);
  impl_->script.refuse = refuse;
}
void Server::SetPadding(size_t bytes, bool insideObject) {
  std::lock_guard lk(impl_->mu);
  impl_->script.padding = bytes;
  impl_->script.padInside = insideObject;
}
void Server::SetLeadingBrace(bool on) {
  std::lock_guard lk(impl_->mu);
  impl_->script.leadingBrace = on;
}
void Server::SetMissingKey(bool on) {
  std::lock_guard lk(impl_->mu);
  impl_->script.missingKey = on;
}
void Server::SetRelay(std::string relay) {
  std::lock_guard lk(impl_->mu);
  impl_->script.relay = std::move(relay);
}
void Server::SetPool(std::string slug) {
  std::lock_guard lk(impl_->mu);
  impl_->script.pool = std::move(slug);
}
int64_t Server::Requests(const std::string& path) const {
  std::lock_guard lk(impl_->mu);
  auto it = impl_->script.requests.find(path);
  return it == impl_->script.requests.end() ? 0 : it->second;
}
std::string Server::LastRequest(const std::string& path) const {
  std::lock_guard lk(impl_->mu);
  auto it = impl_->script.lastRequest.find(path);
  return it == impl_->script.lastRequest.end() ? "" : it->second;
}
std::string Server::Body() const {
  std::lock_guard lk(impl_->mu);
  return ConfigBody(impl_->opts, impl_->script);
}
std::string Server::ConfigPath() const {
  return impl_->opts.form == Form::kJS ? "/config.js" : "/config.json";
}

}  // namespace vox::standin::site
