// The site configuration as the node program uses it: cached in
// "site-config.json" of the data directory and taken from that cache first,
// so a node comes up even when its site cannot be reached; fetched in the
// background until it arrives when it came from the cache or was not had.
// Flags given explicitly on the command line always win over the site.
//
// The lines written here name the pool's slug and the relay, never the
// pool's key.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "webconfig/webconfig.h"

namespace vox::nodeprog {

inline constexpr std::string_view kSiteCacheFile = "site-config.json";
// The limit of one fetch of the site at start and in the catch-up.
inline constexpr auto kSiteFetchLimit = std::chrono::seconds(30);
inline constexpr auto kCatchUpFirstWait = std::chrono::seconds(5);
inline constexpr auto kCatchUpMaxWait = std::chrono::seconds(300);

// The marker of resolveSite when the configuration came from the cache: a
// value callers recognise, not a failure.
extern const Error kErrFromMemory;  // "конфиг сайта взят из памяти"

// The record of "site-config.json": {"config": {...}, "from": "..."}.
struct siteCache {
  webconfig::Config Config;
  std::string From;         // the address that answered
  bool FromMemory = false;  // taken from the cache at this start; never written
};

// webconfig::FetchSite or a stand-in for it.
using FetchFunc =
    std::function<Result<webconfig::Fetched>(const Context& ctx, const std::string& site)>;

// The values of the flags "relay", "pool", "pool-key" and "invite-base".
struct SiteFlags {
  std::string relay;
  std::string pool;
  std::string poolKey;
  std::string inviteBase;
};

// What the catch-up hands the fresh values to (the facade). Empty values
// leave a setting as it is.
class siteApplier {
 public:
  virtual ~siteApplier() = default;
  virtual void ApplySiteConfig(const std::string& relay, const std::string& pool,
                               const std::string& poolKey, const std::string& inviteBase) = 0;
  virtual void SetBuddyLobby(const std::string& chatID, const std::string& did,
                             const std::string& coldPublicKey, const std::string& hotPublicKey,
                             const std::string& proof, const std::string& mailboxPublicKey) = 0;
};

// Fails when the file is missing or undecodable, or names no relay.
Result<siteCache> readSiteCache(const std::string& path);
// Replaces the file whole (0600, directory 0700), synced before and after
// the rename so that a power cut leaves the old or the new file.
Error writeSiteCache(const std::string& path, const siteCache& cache);
std::string siteCachePath(const std::string& dataDir);

struct siteResolution {
  webconfig::Config Config;
  std::string From;
  bool Had = false;
  Error Err;  // kErrFromMemory when Had came from the cache
};

// Cache first: a readable cache answers without asking the network, even
// when the site now named is another; else fetch and cache.
siteResolution resolveSite(const Context& ctx, const std::string& site,
                           const std::string& dataDir, const FetchFunc& fetch);

// At start: resolves the site within ctx and fills the flags not given
// explicitly. Answers the configuration when one was had, none when the
// site was unreachable without a cache (the node starts without it), and an
// error when the site answered without a usable configuration.
Result<std::optional<siteCache>> applySite(const Context& ctx, const std::string& site,
                                           const std::string& dataDir,
                                           const std::set<std::string>& explicitFlags,
                                           const FetchFunc& fetch, SiteFlags* flags);

// Waits a while unless ctx ends first; false when it ended.
using Sleeper = std::function<bool(const Context& ctx, std::chrono::nanoseconds wait)>;

// Fetches the site again until it answers: the first attempt at once, then
// waits of firstWait (5 s when 0 or less) doubling up to 300 s while the
// site is unreachable. Ends after one success (cached and handed to the
// applier) or one answer without a usable configuration. Never re-plans
// the node's pools: the values apply at the next start.
void catchUpSite(const Context& ctx, const std::string& site, const std::string& dataDir,
                 const std::set<std::string>& explicitFlags, const FetchFunc& fetch,
                 std::chrono::nanoseconds firstWait, siteApplier& applier,
                 const Sleeper& sleep = {});

// Writes a configuration and its address back into the cache.
Error rememberSite(const std::string& dataDir, const webconfig::Config& config,
                   const std::string& from);
// The after-wipe hook: writes back the configuration had at start (copied
// now, so a later catch-up does not change it) and logs a failure.
std::function<void()> rememberSiteHook(const std::string& dataDir, const siteCache& atStart);

}  // namespace vox::nodeprog
