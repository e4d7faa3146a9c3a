// Pools that arrive with invite links and account records, the lookups
// other commands and views make of the registry, and the pools view.
#include <algorithm>
#include <set>

#include "base/log.h"
#include "crypto/vault.h"
#include "invite/url.h"
#include "rerave/server.h"

namespace vox::rerave {

namespace {

// The slug of a chat id: the text before its first ":", none when the ":"
// is missing or first.
std::string slugOfChat(std::string_view chat) {
  // "home:a:b" gives "home", since only the first colon counts; "home" and ":a" both give an empty
  // slug, which callers treat as no pool.
  const size_t colon = chat.find(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  return std::string(chat.substr(0, colon));
}

}  // namespace

// Rewrites the link's query so that each name in set holds exactly the given value, and keeps the
// other names and the fragment. The map orders names, so the query "b=2&a=1" with a set to 9
// becomes "a=9&b=2". A link that does not split as a URL comes back unchanged.
std::string setLinkQuery(const std::string& link,
                         const std::vector<std::pair<std::string, std::string>>& set) {
  if (!invite::internal::SplitURL(link).ok()) return link;
  // The fragment is cut off before the "?" is looked for, so a "?" inside the fragment is never
  // taken for the start of the query. When either mark is missing, substr up to npos takes the
  // whole text.
  const size_t hash = link.find('#');
  const std::string fragment = hash == std::string::npos ? "" : link.substr(hash);
  const std::string beforeHash = link.substr(0, hash);
  const size_t q = beforeHash.find('?');
  const std::string base = beforeHash.substr(0, q);
  const std::string raw = q == std::string::npos ? "" : beforeHash.substr(q + 1);

  // Read as a form: pieces that do not decode are dropped, repeated names
  // keep their values in order.
  std::map<std::string, std::vector<std::string>> values;
  size_t start = 0;
  // The bound is inclusive because start moves one past each separator: for "a=1" it becomes 4,
  // beyond the size of 3, and the loop ends. An empty query or a trailing "&" yields one empty
  // piece, which is skipped.
  while (start <= raw.size()) {
    size_t end = raw.find('&', start);
    if (end == std::string::npos) end = raw.size();
    const std::string_view piece = std::string_view(raw).substr(start, end - start);
    start = end + 1;
    if (piece.empty()) continue;
    // A piece without "=" is a name with an empty value, and is written back as "name=".
    const size_t eq = piece.find('=');
    auto name = invite::internal::QueryUnescape(piece.substr(0, eq));
    auto value = invite::internal::QueryUnescape(
        eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1));
    if (!name.ok() || !value.ok()) continue;
    values[*name].push_back(*value);
  }
  // Assignment replaces the whole list, so a name repeated in the link shrinks to the one new
  // value.
  for (const auto& [k, v] : set) values[k] = {v};

  std::string query;
  for (const auto& [k, vs] : values) {
    for (const std::string& v : vs) {
      if (!query.empty()) query.push_back('&');
      query += invite::internal::QueryEscape(k) + "=" + invite::internal::QueryEscape(v);
    }
  }
  return base + (query.empty() ? "" : "?" + query) + fragment;
}

// Answers the slug and key of the chat's pool, trying the configured pool before the registry. A
// record with the right slug but no key is passed over; if nothing fits, both strings are empty.
std::pair<std::string, std::string> Server::poolOfChat(std::string_view chat) {
  const std::string slug = slugOfChat(chat);
  if (slug.empty()) return {};
  {
    std::lock_guard lk(mu_);
    if (slug == PoolName && !PoolKey.empty()) return {slug, PoolKey};
  }
  for (const storedPool& p : knownPools()) {
    if (p.Slug == slug && !p.Key.empty()) return {slug, p.Key};
  }
  return {};
}

// An empty answer means the exchange is not blocked. An empty registry blocks nothing, and "local"
// passes as long as there is no home pool; other slugs must be in the registry.
std::string Server::exchangeBlockedBySlug(const std::string& slug) {
  const auto known = knownPools();
  if (known.empty()) return {};
  if (std::any_of(known.begin(), known.end(),
                  [&](const storedPool& p) { return p.Slug == slug; })) {
    return {};
  }
  if (slug == "local" && !homePool().exists()) return {};
  return "pool_missing";
}

std::string exchangeBlockedByPool::of(Server& s, std::string_view chat) {
  const std::string slug = slugOfChat(chat);
  if (slug.empty()) return {};
  // The first answer for a slug is kept, the empty one included, so many chats of one pool cost a
  // single registry read.
  auto it = bySlug_.find(slug);
  if (it == bySlug_.end()) it = bySlug_.emplace(slug, s.exchangeBlockedBySlug(slug)).first;
  return it->second;
}

std::string Server::withPoolLook(const std::string& link) {
  auto parts = invite::internal::SplitURL(link);
  if (!parts.ok()) return link;
  const std::string slug = invite::internal::FirstFormValue(parts->raw_query, "pool");
  if (slug.empty()) return link;
  // The first record with the slug decides. Only its filled fields are set, so a look value
  // already in the link survives when the record has none of its own.
  for (const storedPool& p : knownPools()) {
    if (p.Slug != slug) continue;
    std::vector<std::pair<std::string, std::string>> look;
    if (!p.Name.empty()) look.emplace_back("poolName", p.Name);
    if (!p.Icon.empty()) look.emplace_back("poolIcon", p.Icon);
    if (!p.Color.empty()) look.emplace_back("poolColor", p.Color);
    if (!p.Server.empty()) look.emplace_back("server", p.Server);
    return setLinkQuery(link, look);
  }
  return link;
}

void Server::ApplySiteConfig(const std::string& relayURL, const std::string& poolName,
                             const std::string& poolKey, const std::string& inviteBaseURL) {
  // An empty argument leaves its setting as it is, so this call cannot clear one. All four change
  // under one hold of mu_.
  std::lock_guard lk(mu_);
  if (!relayURL.empty()) relayURL_ = relayURL;
  if (!poolName.empty()) PoolName = poolName;
  if (!poolKey.empty()) PoolKey = poolKey;
  if (!inviteBaseURL.empty()) InviteBaseURL = inviteBaseURL;
}

std::string Server::inviteBase() const {
  std::lock_guard lk(mu_);
  return InviteBaseURL;
}

void Server::adoptInvitePool(std::string_view link) {
  auto parsed = invite::Parse(link);
  if (!parsed.ok()) return;
  adoptParsedPool(&*parsed);
}

// Stores and applies the pool a link carries, unless it is the configured one or its slug is
// already stored. Needs both slug and key, and open stores.
void Server::adoptParsedPool(const invite::Parsed* parsed) {
  if (!parsed || parsed->PoolSlug.empty() || parsed->PoolKey.empty()) return;
  const std::string& slug = parsed->PoolSlug;
  poolStore ps;
  {
    std::lock_guard lk(mu_);
    if (slug == PoolName || !keys_ || !storesHeld_) return;
    ps = poolStore{storeLease(storesHeld_, keys_), sealKey_};
  }
  {
    // The lock spans both the lookup and the save, so two links with the same slug cannot both
    // find it missing. The match is by slug alone: a link with another key for a stored slug
    // changes nothing.
    std::lock_guard pools(poolsMu_);
    for (const engine::PoolCreds& p : loadPools(*ps.store, ps.key)) {
      if (p.Slug == slug) return;
    }
    // The removal mark is lifted by the id made from slug and key. A failure here is only logged,
    // and the save still goes ahead.
    if (Error err = unforgetPools(*ps.store, {crypto::PoolID(slug, parsed->PoolKey)})) {
      log::Error("пул ссылки принят, но память об удалении не снята",
                 {{"pool", slug}, {"err", err}});
    }
    if (Error err = savePools(*ps.store, ps.key, {{slug, parsed->PoolKey, "", ""}},
                              now().UnixMilli())) {
      log::Error("пул ссылки принят, но не записан: после перезапуска чат замолчит",
                 {{"pool", slug}, {"err", err}});
      return;
    }
  }
  applyPools();
  log::Info("пул ссылки принят", {{"pool", slug}});
}

void Server::applyAccountPool(const accountPoolRecord& r) {
  if (r.Slug.empty()) return;
  // A vault pool is identified by its public key alone, a regular one by slug and key together.
  const std::string id =
      r.VaultPub.empty() ? crypto::PoolID(r.Slug, r.Key) : crypto::VaultPoolID(r.VaultPub);
  if (r.Removed) {
    if (auto removed = RemovePool(id); !removed.ok()) {
      log::Info("пулы учётки: снятый пул убрать не вышло", {{"pool", r.Slug}, {"err", removed.error()}});
    }
    return;
  }
  // Either the plain key or both vault halves must be present: a record with only VaultPub is
  // refused, but one with VaultPub and Key passes.
  if (r.Key.empty() && (r.VaultPub.empty() || r.VaultPriv.empty())) {
    log::Warn("пулы учётки: запись без ключа — пул не поднят", {{"pool", r.Slug}});
    return;
  }
  const poolStore ps = poolStoreOf();
  if (!ps.store) return;
  {
    std::lock_guard pools(poolsMu_);
    if (Error err = unforgetPools(*ps.store, {id})) {
      log::Error("пулы учётки: память об удалении не снята", {{"pool", r.Slug}, {"err", err}});
    }
    // Unlike a link's pool, the record is saved without checking for a stored slug. A failed save
    // returns before the pools are applied.
    if (Error err = savePools(*ps.store, ps.key, {{r.Slug, r.Key, r.VaultPub, r.VaultPriv}},
                              now().UnixMilli())) {
      log::Error("пулы учётки: пул не записан — после перезапуска его не будет",
                 {{"pool", r.Slug}, {"err", err}});
      return;
    }
  }
  log::Info("пул учётки поднят записью коллекции", {{"pool", r.Slug}});
  applyPools();
  touchViews();
}

json::Value Server::poolsState() {
  const homePoolOf home = homePool();
  std::shared_ptr<relayFleet> fleet;
  {
    // Only the pointer is taken under mu_; the copy keeps the fleet alive while its network is
    // asked below.
    std::lock_guard lk(mu_);
    fleet = transport_;
  }
  json::Value rows = json::Value::MakeArray();
  std::set<std::string> seen;
  // Rows are unique by pool id and the first one added wins, so the order of the add calls decides
  // which record is shown.
  auto add = [&](const storedPool& p) {
    if (p.Slug.empty() && p.VaultPub.empty()) return;
    const std::string id = poolIDOf(p);
    if (!seen.insert(id).second) return;
    json::Value row = json::Value::MakeObject();
    row.Set("id", id);
    row.Set("slug", p.Slug);
    row.Set("name", p.Name.empty() ? p.Slug : p.Name);
    row.Set("serverUrl", p.Server.empty() ? home.relay : p.Server);
    row.Set("kind", p.VaultPub.empty() ? "regular" : "vault");
    // A vault pool counts as "user" even when its slug equals the home pool's.
    row.Set("origin", p.VaultPub.empty() && p.Slug == home.slug ? "config" : "user");
    if (!p.Icon.empty()) row.Set("icon", p.Icon);
    if (!p.Color.empty()) row.Set("color", p.Color);
    if (p.Created != 0) row.Set("createdAt", p.Created);
    rows.Append(std::move(row));
  };
  if (fleet) {
    // Registry records go first because they can carry name, icon, colour and server, while the
    // network's entries bring only credentials and add just the pools not listed yet.
    for (const storedPool& p : knownPools()) add(p);
    for (const engine::PoolCreds& c : fleet->network()->KnownPools()) {
      storedPool p;
      p.Slug = c.Slug;
      p.Key = c.Key;
      p.VaultPub = c.VaultPublicKey;
      p.VaultKey = c.VaultPrivateKey;
      add(p);
    }
  } else {
    // Without a fleet there is no network to ask, so the home pool is taken from the
    // configuration, and only when it has a relay address.
    if (!home.relay.empty() && home.exists()) {
      storedPool p;
      p.Slug = home.slug;
      p.Key = home.key;
      add(p);
    }
    for (const storedPool& p : knownPools()) add(p);
  }
  json::Value state = json::Value::MakeObject();
  state.Set("pools", std::move(rows));
  return state;
}

}  // namespace vox::rerave
