/*
 * Settles which site configuration the node starts with and keeps its cached copy. resolveSite
 * tries readSiteCache first and calls the fetch function only when that fails, then stores the
 * answer through writeSiteCache. applySite turns the result into flag values, a start without the
 * site, or an error, telling these apart by Had and by the error inside Err. rememberSite and its
 * hook use the same writer, so a file written back after a wipe has the same form as one written
 * at start.
 */
#include "nodeprog/site.h"

#include "base/atomic_file.h"
#include "base/json.h"
#include "base/log.h"

namespace vox::nodeprog {

const Error kErrFromMemory = Error::New("конфиг сайта взят из памяти");

namespace {

// Gives "." for a bare file name, "/" for "/x" and "/a" for "/a/b", so MakeDirs gets a non-empty
// path even when the data directory is empty.
std::string dirOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

std::string siteCachePath(const std::string& dataDir) {
  if (dataDir.empty()) return std::string(kSiteCacheFile);
  std::string p = dataDir;
  if (p.back() != '/') p.push_back('/');
  return p + std::string(kSiteCacheFile);
}

Result<siteCache> readSiteCache(const std::string& path) {
  auto text = ReadFile(path);
  if (!text.ok()) return text.take_error();
  auto v = json::Parse(*text);
  if (!v.ok()) return v.take_error();
  siteCache c;
  json::RecordReader r(*v);
  r.String("from", &c.From);
  VOX_RETURN_IF_ERROR(r.error());
  if (const json::Value* cfg = r.Field("config"); cfg && !cfg->IsNull()) {
    auto decoded = webconfig::FromJSON(*cfg);
    if (!decoded.ok()) return decoded.take_error();
    c.Config = std::move(*decoded);
  }
  // RelayURL also accepts a relay named only by the pool. A cache without either fails here, which
  // sends resolveSite on to the network.
  if (webconfig::RelayURL(c.Config).empty()) {
    return Error::New("запомненный конфиг сайта без релея");
  }
  return c;
}

Error writeSiteCache(const std::string& path, const siteCache& cache) {
  json::Value v = json::Value::MakeObject();
  v.Set("config", webconfig::ToJSON(cache.Config));
  v.Set("from", cache.From);
  auto bytes = json::Marshal(v);
  if (!bytes.ok()) return bytes.take_error();
  VOX_RETURN_IF_ERROR(MakeDirs(dirOf(path), 0700));
  return WriteFileAtomic(path, *bytes, 0600);
}

siteResolution resolveSite(const Context& ctx, const std::string& site,
                           const std::string& dataDir, const FetchFunc& fetch) {
  const std::string path = siteCachePath(dataDir);
  // Every read failure counts as no cache, a damaged file as much as a missing one; the read error
  // itself is dropped.
  if (auto cached = readSiteCache(path); cached.ok()) {
    return {std::move(cached->Config), std::move(cached->From), true, kErrFromMemory};
  }
  auto fetched = fetch(ctx, site);
  if (!fetched.ok()) {
    // Both messages wrap the cause with %w, because applySite looks for kErrUnreachable again to
    // choose between starting without the site and failing.
    if (Is(fetched.error(), webconfig::kErrUnreachable)) {
      return {{}, "", false, Errorf("конфиг сайта не получен, запомненного нет: %w", fetched.error())};
    }
    return {{}, "", false, Errorf("сайт %s ответил, но конфига не дал: %w", site, fetched.error())};
  }
  siteResolution out{std::move(fetched->Config), std::move(fetched->URL), true, {}};
  // A failed write keeps Had true: the fetched values are still used, and Err only carries the
  // reason to the log.
  if (Error err = writeSiteCache(path, siteCache{out.Config, out.From})) {
    out.Err = Errorf("конфиг сайта не запомнен: %w", err);
  }
  return out;
}

Result<std::optional<siteCache>> applySite(const Context& ctx, const std::string& site,
                                           const std::string& dataDir,
                                           const std::set<std::string>& explicitFlags,
                                           const FetchFunc& fetch, SiteFlags* flags) {
  siteResolution r = resolveSite(ctx, site, dataDir, fetch);
  if (!r.Had) {
    if (Is(r.Err, webconfig::kErrUnreachable)) {
      log::Print(Sprintf("узел поднимается без релея: %v", r.Err));
      return std::optional<siteCache>();
    }
    return r.Err;
  }
  const bool fromMemory = r.Err.SameAs(kErrFromMemory);
  if (r.Err && !fromMemory) log::Print(Sprintf("конфиг сайта: %v", r.Err));
  auto given = [&](const char* name) { return explicitFlags.count(name) > 0; };
  if (!given("relay")) flags->relay = webconfig::RelayURL(r.Config);
  if (!given("pool")) flags->pool = r.Config.DefaultPool.Slug;
  if (!given("pool-key")) flags->poolKey = r.Config.DefaultPool.Key;
  if (!given("invite-base")) {
    // When no base can be derived from the address, the flag keeps the value it came with.
    if (auto base = webconfig::InviteBase(r.From); base.ok()) flags->inviteBase = *base;
  }
  // Built before r.From is moved into the result below.
  const std::string source = fromMemory ? "памяти (снят с " + r.From + ")" : "сети " + r.From;
  log::Print(Sprintf("конфиг взят из %s: пул %q, релей %s", source, flags->pool, flags->relay));
  return std::optional<siteCache>(siteCache{std::move(r.Config), std::move(r.From), fromMemory});
}

Error rememberSite(const std::string& dataDir, const webconfig::Config& config,
                   const std::string& from) {
  return writeSiteCache(siteCachePath(dataDir), siteCache{config, from});
}

std::function<void()> rememberSiteHook(const std::string& dataDir, const siteCache& atStart) {
  return [dataDir, config = atStart.Config, from = atStart.From] {
    if (Error err = rememberSite(dataDir, config, from)) {
      log::Print(Sprintf("конфиг сайта после сноса не запомнен: %v", err));
    }
  };
}

}  // namespace vox::nodeprog
