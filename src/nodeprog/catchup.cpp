/*
 * Fetches the site's configuration, retrying with growing pauses while the site is unreachable,
 * then compares it with the cached copy, caches it and hands it to the applier. A wait cut short,
 * or a site that answers without a usable configuration, ends the work before the cache or the
 * applier is touched. Flags the user gave explicitly are withheld from the fetched values.
 */
#include <algorithm>

#include "base/log.h"
#include "nodeprog/site.h"

namespace vox::nodeprog {

void catchUpSite(const Context& ctx, const std::string& site, const std::string& dataDir,
                 const std::set<std::string>& explicitFlags, const FetchFunc& fetch,
                 std::chrono::nanoseconds firstWait, siteApplier& applier, const Sleeper& sleep) {
  Sleeper wait = sleep;
  if (!wait) {
    wait = [](const Context& c, std::chrono::nanoseconds d) { return !c.WaitFor(d); };
  }
  // A zero or negative first wait falls back to kCatchUpFirstWait; doubling zero would retry
  // without a pause.
  std::chrono::nanoseconds next = firstWait > std::chrono::nanoseconds(0)
                                      ? firstWait
                                      : std::chrono::nanoseconds(kCatchUpFirstWait);
  Result<webconfig::Fetched> fetched = Error::New("not fetched");
  for (;;) {
    auto [attempt, cancel] = WithTimeout(ctx, kSiteFetchLimit);
    fetched = fetch(attempt, site);
    cancel();
    if (fetched.ok()) break;
    if (!Is(fetched.error(), webconfig::kErrUnreachable)) {
      log::Print(Sprintf(
          "ВНИМАНИЕ: сайт %s ответил, но конфига не дал: %v — узел живёт запомненным конфигом",
          site, fetched.error()));
      return;
    }
    if (!wait(ctx, next)) return;
    // Doubles after each pause: from 1s the pauses go 1s, 2s, 4s, until kCatchUpMaxWait caps them.
    next = std::min<std::chrono::nanoseconds>(next * 2, kCatchUpMaxWait);
  }

  const webconfig::Config& cfg = fetched->Config;
  const std::string relay = webconfig::RelayURL(cfg);
  const std::string path = siteCachePath(dataDir);
  // The old copy is read before the write below replaces it; otherwise no change could show. An
  // unreadable cache just skips the comparison.
  if (auto old = readSiteCache(path); old.ok()) {
    const std::string oldRelay = webconfig::RelayURL(old->Config);
    const std::string& oldSlug = old->Config.DefaultPool.Slug;
    if (oldRelay != relay || oldSlug != cfg.DefaultPool.Slug) {
      log::Print(Sprintf(
          "конфиг сайта изменился (релей %s -> %s, пул %q -> %q): применится при следующем "
          "запуске узла",
          oldRelay, relay, oldSlug, cfg.DefaultPool.Slug));
    }
  }
  if (Error err = writeSiteCache(path, siteCache{cfg, fetched->URL})) {
    log::Print(Sprintf("конфиг сайта не запомнен: %v", err));
  }

  auto given = [&](const char* name) { return explicitFlags.count(name) > 0; };
  // A flag given explicitly leaves its field as SiteFlags starts it.
  SiteFlags values;
  if (!given("relay")) values.relay = relay;
  if (!given("pool")) values.pool = cfg.DefaultPool.Slug;
  if (!given("pool-key")) values.poolKey = cfg.DefaultPool.Key;
  if (!given("invite-base")) values.inviteBase = webconfig::InviteBase(fetched->URL).value_or("");
  if (cfg.BuddyLobby) {
    const webconfig::LobbyDescriptor& l = *cfg.BuddyLobby;
    applier.SetBuddyLobby(l.ChatID, l.DID, l.ColdPublicKey, l.HotPublicKey, l.Proof,
                          l.MailboxPublicKey);
  }
  applier.ApplySiteConfig(values.relay, values.pool, values.poolKey, values.inviteBase);
  log::Print(Sprintf("конфиг догнал из %s: пул %q, релей %s (применится следующим подъёмом узла)",
                     fetched->URL, cfg.DefaultPool.Slug, relay));
}

}  // namespace vox::nodeprog
