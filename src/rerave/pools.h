// The node's relay pools as the configuration table keeps them: the stored
// list ("pools:adopted", always written sealed), the ids the user removed
// ("pools:forgotten", clear, sorted) and the remembered home relay
// ("relay:url"); and the relay plan computed from them.
//
// A pool's id is never stored: "vlt:" + vault public key for a vault pool,
// else the hash of slug and key. Every question re-reads the table; nothing
// is cached. Callers that read, change and write the list serialise on the
// Server's pools mutex.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "engine/core/network.h"
#include "rerave/server_parts.h"
#include "seal/seal_key.h"
#include "storage/store.h"

namespace vox::rerave {

inline constexpr std::string_view kPoolsAdoptedKey = "pools:adopted";
inline constexpr std::string_view kPoolsForgottenKey = "pools:forgotten";
inline constexpr std::string_view kRelayURLKey = "relay:url";

// One pool the node keeps.
struct storedPool {
  std::string Slug;
  std::string Key;
  std::string VaultPub;
  std::string VaultKey;
  std::string Name;
  std::string Icon;
  std::string Color;
  std::string Server;
  int64_t Created = 0;

  friend bool operator==(const storedPool&, const storedPool&) = default;
};

std::string poolIDOf(const storedPool& p);
engine::PoolCreds credsOf(const storedPool& p);

// The JSON object of a pool, keys in fixed order, every key but "slug" left
// out when empty or zero.
json::Value storedPoolJSON(const storedPool& p);
Result<std::vector<storedPool>> parseStoredPools(std::string_view text);

Result<std::vector<storedPool>> readStored(storage::ConfigStore& store, const seal::Key& key);
// readStored with a failure logged and read as no pools.
std::vector<storedPool> loadStored(storage::ConfigStore& store, const seal::Key& key);
std::vector<engine::PoolCreds> loadPools(storage::ConfigStore& store, const seal::Key& key);
Error writeStored(storage::ConfigStore& store, const seal::Key& key,
                  const std::vector<storedPool>& pools);
// Merges pools in by slug and vault public key; a listed pool keeps its
// fields and takes only the earlier known creation time. created maps the
// identity (storedKey) to a time in Unix milliseconds; nowMs stands for an
// unknown one of a new pool.
Error savePoolsCreated(storage::ConfigStore& store, const seal::Key& key,
                       const std::vector<engine::PoolCreds>& pools,
                       const std::map<std::string, int64_t>* created, int64_t nowMs);
Error savePools(storage::ConfigStore& store, const seal::Key& key,
                const std::vector<engine::PoolCreds>& pools, int64_t nowMs);
std::string storedKey(std::string_view slug, std::string_view vaultPub);
// Seals a clear list in place, byte for byte.
Error sealPoolsAtRest(storage::ConfigStore& store, const seal::Key& key);

std::set<std::string> forgottenPools(storage::ConfigStore& store);
Error rememberForgotten(storage::ConfigStore& store, const std::set<std::string>& ids);
Error unforgetPools(storage::ConfigStore& store, const std::vector<std::string>& ids);
std::string rememberedRelay(storage::ConfigStore* store);

// The home pool as the settings give it: slug and key are empty unless both
// the key and the relay are set.
struct homePoolOf {
  std::string slug;
  std::string key;
  std::string relay;
  bool exists() const { return !slug.empty(); }
};
homePoolOf homePoolFrom(const std::string& poolName, const std::string& poolKey,
                        const std::string& relayURL);

// The pools the node works with: the home pool first unless a stored key
// pool has its slug or its id is forgotten, then the stored pools not
// forgotten; a pool without a server shows the home relay.
std::vector<storedPool> knownPoolsOf(const homePoolOf& home, const std::vector<storedPool>& stored,
                                     const std::set<std::string>& forgotten);

// The relay plan: home first, then the stored pools, one entry per id; a
// pool named as the home pool with another key is skipped (the configured
// key wins).
poolPlan poolsPlan(const std::string& homeSlug, const std::string& homeKey,
                   const std::string& homeVaultPub, const std::string& homeVaultKey,
                   const std::set<std::string>& forgotten, const std::string& homeRelay,
                   const std::vector<storedPool>& stored);
// The link with its query values set (each replacing the ones there) and
// the query written again in key order; the link unchanged when it does
// not parse.
std::string setLinkQuery(const std::string& link,
                         const std::vector<std::pair<std::string, std::string>>& set);

// Whether the plan has somewhere to connect.
bool needsFleet(const poolPlan& plan);

}  // namespace vox::rerave
