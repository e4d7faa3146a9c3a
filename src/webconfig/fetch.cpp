/*
 * Downloads a site's configuration and sorts failures into silence, which wraps kErrUnreachable,
 * and unusable answers, which do not. FetchSite turns what the user typed into one or two
 * candidate URLs and runs Fetch on each until one parses. InviteBase shares only the URL parser
 * with them.
 */
#include "httpclient/httpclient.h"
#include "webconfig/webconfig.h"

namespace vox::webconfig {

const Error kErrUnreachable = Error::New("webconfig: сайт не ответил");

Result<Config> Fetch(const Context& ctx, const std::string& url) {
  httpclient::Options opts;
  opts.timeout = kFetchTimeout;
  opts.maxBody = kMaxBody;
  opts.maxRedirects = kMaxRedirects;
  auto resp = httpclient::Get(ctx, url, opts);
  if (!resp.ok()) {
    // A refused redirect is an answer of the site, not silence.
    if (Is(resp.error(), httpclient::kErrRedirect)) {
      return Errorf("webconfig: fetch %s: %w", url, resp.error());
    }
    return Errorf("%w: %s: %w", kErrUnreachable, url, resp.error());
  }
  // Comes before the body check, so a 404 whose body breaks off still counts as an answer.
  if (resp->status != 200) return Errorf("webconfig: fetch %s: HTTP %d", url, resp->status);
  if (resp->bodyError) return Errorf("%w: чтение %s: %w", kErrUnreachable, url, resp->bodyError);
  auto cfg = Parse(resp->body);
  if (!cfg.ok()) return Errorf("webconfig: %s: %w", url, cfg.error());
  return cfg;
}

Result<Fetched> FetchSite(const Context& ctx, const std::string& site) {
  std::string text = site;
  if (text.find("://") == std::string::npos) text = "https://" + text;
  auto u = httpclient::ParseURL(text);
  if (!u.ok()) return u.take_error();
  // The path only decides which candidates to build. Dropping one slash makes "host/" count as
  // having no path, while "/config.js/" is still asked with its slash, since the original text is
  // pushed.
  std::string_view path = u->path;
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::vector<std::string> candidates;
  if (!path.empty()) {
    candidates.push_back(text);
  } else {
    const std::string origin = u->scheme + "://" + u->host;
    candidates = {origin + "/config.js", origin + "/config.json"};
  }
  Error first, last;
  for (const std::string& c : candidates) {
    auto cfg = Fetch(ctx, c);
    if (cfg.ok()) return Fetched{std::move(*cfg), c};
    last = cfg.error();
    // Remembers only the first real answer, so a 404 followed by silence returns the 404.
    if (!first && !Is(last, kErrUnreachable)) first = last;
  }
  return first ? first : last;
}

Result<std::string> InviteBase(std::string_view url) {
  auto u = httpclient::ParseURL(url);
  if (!u.ok()) return u.take_error();
  // "site.example/config.js" parses, but without a scheme, so it is turned away here.
  if (u->scheme.empty() || u->host.empty()) return Errorf("webconfig: %q — не абсолютный URL", url);
  return u->scheme + "://" + u->host;
}

}  // namespace vox::webconfig
