/*
 * Keeps the account's pools as one JSON list in the config store, sealed when written, beside a
 * separate list of removed pool ids. Changes read the whole list, merge and write it back, so
 * callers must keep two writers from overlapping. The last functions touch no store: they combine
 * the configured home pool, the stored list and the removed ids into what is shown and what is
 * connected.
 */
#include "rerave/pools.h"

#include <algorithm>

#include "base/log.h"
#include "crypto/vault.h"
#include "transport/pools.h"

namespace vox::rerave {

// The id comes from the credentials alone, so changing a pool's name, icon, colour or server
// leaves it the same.
std::string poolIDOf(const storedPool& p) { return transport::ID(credsOf(p)); }

engine::PoolCreds credsOf(const storedPool& p) {
  return engine::PoolCreds{p.Slug, p.Key, p.VaultPub, p.VaultKey};
}

// Empty texts and a zero creation time are left out, and parseStoredPools gives absent fields
// those same defaults, so a list survives writing and reading unchanged. The slug is written even
// when empty.
json::Value storedPoolJSON(const storedPool& p) {
  json::Value o = json::Value::MakeObject();
  o.Set("slug", p.Slug);
  auto text = [&](std::string_view k, const std::string& v) {
    if (!v.empty()) o.Set(k, v);
  };
  text("key", p.Key);
  text("vaultPub", p.VaultPub);
  text("vaultKey", p.VaultKey);
  text("name", p.Name);
  text("icon", p.Icon);
  text("color", p.Color);
  text("server", p.Server);
  if (p.Created != 0) o.Set("created", p.Created);
  return o;
}

// Strict about types, lenient about absence: a null or missing field keeps its default and unknown
// fields are ignored, but one field of the wrong type fails the whole list. Returning the good
// entries only would let the next write drop the rest.
Result<std::vector<storedPool>> parseStoredPools(std::string_view text) {
  VOX_ASSIGN_OR_RETURN(json::Value v, json::Parse(text));
  if (v.IsNull()) return std::vector<storedPool>{};
  if (!v.IsArray()) return Error::New("ожидался список пулов");
  std::vector<storedPool> out;
  for (const json::Value& item : v.array()) {
    if (!item.IsObject()) return Error::New("пул — не объект");
    storedPool p;
    const std::pair<std::string_view, std::string*> texts[] = {
        {"slug", &p.Slug}, {"key", &p.Key},     {"vaultPub", &p.VaultPub},
        {"vaultKey", &p.VaultKey}, {"name", &p.Name}, {"icon", &p.Icon},
        {"color", &p.Color}, {"server", &p.Server}};
    for (const auto& [k, dst] : texts) {
      const json::Value* f = item.Find(k);
      if (!f || f->IsNull()) continue;
      if (!f->IsString()) return Errorf("поле %q пула — не текст", k);
      *dst = f->str();
    }
    if (const json::Value* f = item.Find("created"); f && !f->IsNull()) {
      auto n = f->AsInt64();
      if (!n) return Error::New("поле \"created\" пула — не целое число");
      p.Created = *n;
    }
    out.push_back(std::move(p));
  }
  return out;
}

// An absent or empty record is an empty list, while one that cannot be opened or parsed is an
// error. Code that writes the list back needs this difference, or it would replace an unreadable
// record with a short one.
Result<std::vector<storedPool>> readStored(storage::ConfigStore& store, const seal::Key& key) {
  VOX_ASSIGN_OR_RETURN(std::optional<std::string> raw,
                       store.GetConfig(std::string(kPoolsAdoptedKey)));
  if (!raw || raw->empty()) return std::vector<storedPool>{};
  std::string text = *raw;
  // Unsealed text is accepted too, since a record may still be waiting for sealPoolsAtRest.
  if (seal::IsSealed(text)) {
    if (key.empty()) return Error::New("запись запечатана, а ключа печати нет");
    auto opened = key.Open(text);
    if (!opened.ok()) return Errorf("запись не открылась этим ключом печати: %w", opened.error());
    text = std::move(*opened);
  }
  auto parsed = parseStoredPools(text);
  if (!parsed.ok()) return Errorf("запись не разобралась: %w", parsed.error());
  return parsed;
}

// For readers that can go on without pools: a failure is logged and looks like an empty list.
// Don't build a new list to write from this result; savePoolsCreated uses readStored for that
// reason.
std::vector<storedPool> loadStored(storage::ConfigStore& store, const seal::Key& key) {
  auto list = readStored(store, key);
  if (!list.ok()) {
    log::Warn("пулы учётки не прочитаны", {{"err", list.error()}});
    return {};
  }
  return std::move(*list);
}

std::vector<engine::PoolCreds> loadPools(storage::ConfigStore& store, const seal::Key& key) {
  std::vector<engine::PoolCreds> out;
  for (const storedPool& p : loadStored(store, key)) out.push_back(credsOf(p));
  return out;
}

namespace {

Error writeList(storage::ConfigStore& store, const seal::Key& key,
                const std::vector<storedPool>& pools) {
  json::Value arr = json::Value::MakeArray();
  for (const storedPool& p : pools) arr.Append(storedPoolJSON(p));
  auto text = json::MarshalNoHTMLEscape(arr);
  if (!text.ok()) return Errorf("rerave: пулы не свернулись: %w", text.error());
  auto sealed = key.Seal(*text);
  if (!sealed.ok()) return Errorf("rerave: пулы не запечатались: %w", sealed.error());
  if (Error err = store.SetConfig(std::string(kPoolsAdoptedKey), *sealed)) {
    return Errorf("rerave: пулы не записаны: %w", err);
  }
  return {};
}

// Zero means the time is unknown, so it loses to a known one: 0 and 500 give 500, 700 and 500 give
// 500, and two zeros stay 0.
int64_t earlierMs(int64_t a, int64_t b) {
  if (a == 0) return b;
  if (b == 0) return a;
  return std::min(a, b);
}

}  // namespace

// Replaces the whole record without merging, so pools must already hold everything that is to be
// kept.
Error writeStored(storage::ConfigStore& store, const seal::Key& key,
                  const std::vector<storedPool>& pools) {
  return writeList(store, key, pools);
}

// The zero byte keeps the two parts apart: without it, "ab" with "c" and "a" with "bc" would give
// the same key.
std::string storedKey(std::string_view slug, std::string_view vaultPub) {
  std::string k(slug);
  k.push_back('\0');
  k.append(vaultPub);
  return k;
}

// Merges pools into the stored list and never removes a pool by its absence from the argument.
// Stored entries come first and keep their order, names and keys; a match on slug and vault key
// changes only the creation time. Entries without a slug are dropped.
Error savePoolsCreated(storage::ConfigStore& store, const seal::Key& key,
                       const std::vector<engine::PoolCreds>& pools,
                       const std::map<std::string, int64_t>* created, int64_t nowMs) {
  auto stored = readStored(store, key);
  if (!stored.ok()) {
    return Errorf("rerave: пулы не дописаны, лежащая запись не прочитана: %w", stored.error());
  }
  std::vector<storedPool> out;
  // Holds positions in out, not pointers, because push_back may move the elements.
  std::map<std::string, size_t> at;
  for (storedPool& p : *stored) {
    if (p.Slug.empty()) continue;
    const std::string id = storedKey(p.Slug, p.VaultPub);
    // Of stored duplicates the first stays, taking the earlier known creation time. Times 900 and
    // 400 leave one entry with 400.
    if (auto it = at.find(id); it != at.end()) {
      out[it->second].Created = earlierMs(out[it->second].Created, p.Created);
      continue;
    }
    at[id] = out.size();
    out.push_back(std::move(p));
  }
  for (const engine::PoolCreds& p : pools) {
    if (p.Slug.empty()) continue;
    const std::string id = storedKey(p.Slug, p.VaultPublicKey);
    int64_t when = 0;
    if (created) {
      if (auto it = created->find(id); it != created->end()) when = it->second;
    }
    if (auto it = at.find(id); it != at.end()) {
      out[it->second].Created = earlierMs(out[it->second].Created, when);
      continue;
    }
    // Only a newly added pool falls back to nowMs. A stored one whose time is unknown keeps 0
    // instead of getting a false date.
    if (when == 0) when = nowMs;
    at[id] = out.size();
    storedPool added;
    added.Slug = p.Slug;
    added.Key = p.Key;
    added.VaultPub = p.VaultPublicKey;
    added.VaultKey = p.VaultPrivateKey;
    added.Created = when;
    out.push_back(std::move(added));
  }
  return writeList(store, key, out);
}

Error savePools(storage::ConfigStore& store, const seal::Key& key,
                const std::vector<engine::PoolCreds>& pools, int64_t nowMs) {
  return savePoolsCreated(store, key, pools, nullptr, nowMs);
}

// Seals the stored text as it stands, without parsing, so even a record that would not parse keeps
// its content. An absent, empty or already sealed record is left alone, which makes repeated calls
// harmless.
Error sealPoolsAtRest(storage::ConfigStore& store, const seal::Key& key) {
  auto raw = store.GetConfig(std::string(kPoolsAdoptedKey));
  if (!raw.ok()) return Errorf("rerave: список пулов не прочитан: %w", raw.error());
  if (!raw->has_value() || (*raw)->empty() || seal::IsSealed(**raw)) return {};
  auto sealed = key.Seal(**raw);
  if (!sealed.ok()) return Errorf("rerave: пулы не запечатались: %w", sealed.error());
  if (Error err = store.SetConfig(std::string(kPoolsAdoptedKey), *sealed)) {
    return Errorf("rerave: пулы не записаны: %w", err);
  }
  return {};
}

// One bad entry discards the whole list with a warning, so removed pools may show again until a
// good list is written. A failed store read gives an empty set without a warning.
std::set<std::string> forgottenPools(storage::ConfigStore& store) {
  auto raw = store.GetConfig(std::string(kPoolsForgottenKey));
  if (!raw.ok() || !raw->has_value() || (*raw)->empty()) return {};
  auto v = json::Parse(**raw);
  Error bad;
  std::set<std::string> out;
  if (!v.ok()) {
    bad = v.error();
  } else if (!v->IsArray()) {
    bad = Error::New("ожидался список");
  } else {
    for (const json::Value& id : v->array()) {
      if (!id.IsString()) {
        bad = Error::New("id пула — не текст");
        break;
      }
      out.insert(id.str());
    }
  }
  if (bad) {
    log::Warn("список убранных пулов не прочитан", {{"err", bad}});
    return {};
  }
  return out;
}

Error rememberForgotten(storage::ConfigStore& store, const std::set<std::string>& ids) {
  json::Value arr = json::Value::MakeArray();
  for (const std::string& id : ids) arr.Append(id);  // a set is sorted by bytes
  auto text = json::MarshalNoHTMLEscape(arr);
  if (!text.ok()) return Errorf("rerave: список убранных пулов не свернулся: %w", text.error());
  if (Error err = store.SetConfig(std::string(kPoolsForgottenKey), *text)) {
    return Errorf("rerave: список убранных пулов не записан: %w", err);
  }
  return {};
}

Error unforgetPools(storage::ConfigStore& store, const std::vector<std::string>& ids) {
  if (ids.empty()) return {};
  std::set<std::string> set = forgottenPools(store);
  bool changed = false;
  // The erase stands before the || so that it runs for each id; the other way round, it would be
  // skipped after the first hit.
  for (const std::string& id : ids) changed = set.erase(id) > 0 || changed;
  // Without a change nothing is written. This also leaves an unreadable record untouched, since
  // forgottenPools gives an empty set for it.
  if (!changed) return {};
  return rememberForgotten(store, set);
}

std::string rememberedRelay(storage::ConfigStore* store) {
  if (!store) return {};
  auto raw = store->GetConfig(std::string(kRelayURLKey));
  if (!raw.ok() || !raw->has_value()) return {};
  return **raw;
}

homePoolOf homePoolFrom(const std::string& poolName, const std::string& poolKey,
                        const std::string& relayURL) {
  homePoolOf h;
  h.relay = relayURL;
  // Slug and key are set only when both a key and a relay are given. The relay is kept regardless,
  // as knownPoolsOf uses it for stored pools without a server.
  if (!poolKey.empty() && !relayURL.empty()) {
    h.slug = poolName;
    h.key = poolKey;
  }
  return h;
}

std::vector<storedPool> knownPoolsOf(const homePoolOf& home, const std::vector<storedPool>& stored,
                                     const std::set<std::string>& forgotten) {
  std::vector<storedPool> out;
  if (home.exists()) {
    // A stored pool without a vault key hides the home pool by slug alone, whatever its key, so
    // the view doesn't show two pools of one name.
    const bool shadowed = std::any_of(stored.begin(), stored.end(), [&](const storedPool& p) {
      return p.VaultPub.empty() && p.Slug == home.slug;
    });
    if (!shadowed && !forgotten.contains(crypto::PoolID(home.slug, home.key))) {
      storedPool shown;
      shown.Slug = home.slug;
      shown.Key = home.key;
      shown.Server = home.relay;
      out.push_back(std::move(shown));
    }
  }
  for (const storedPool& p : stored) {
    if (forgotten.contains(poolIDOf(p))) continue;
    storedPool shown = p;
    // Fills the server in the copy only; the stored entry keeps its empty one.
    if (shown.Server.empty()) shown.Server = home.relay;
    out.push_back(std::move(shown));
  }
  return out;
}

// Decides which pools to connect and through which relay. The home pool goes first, so it wins
// over a stored pool with the same id.
poolPlan poolsPlan(const std::string& homeSlug, const std::string& homeKey,
                   const std::string& homeVaultPub, const std::string& homeVaultKey,
                   const std::set<std::string>& forgotten, const std::string& homeRelay,
                   const std::vector<storedPool>& stored) {
  poolPlan plan;
  plan.HomeRelay = homeRelay;
  std::set<std::string> taken;
  if (!homeSlug.empty()) {
    engine::PoolCreds home{homeSlug, homeKey, homeVaultPub, homeVaultKey};
    const std::string id = transport::ID(home);
    if (!forgotten.contains(id)) {
      taken.insert(id);
      plan.Pools.push_back(plannedPool{std::move(home), homeRelay});
    }
  }
  for (const storedPool& p : stored) {
    // Here the configured key wins, unlike in knownPoolsOf. With home "a" and key "k1", a stored
    // "a" with "k2" is skipped, while one with "k1" goes on to the id check. This applies even if
    // the home pool itself was removed.
    if (!homeSlug.empty() && p.VaultPub.empty() && p.Slug == homeSlug && p.Key != homeKey) {
      log::Warn("пул учётки назван как настроенный, но с другим ключом — беру настроенный",
                {{"pool", p.Slug},
                 {"причина", "ключ из config.js принадлежит релею, к которому подключается сборка"}});
      continue;
    }
    const std::string id = poolIDOf(p);
    // The insert both tests and records the id, so a repeated stored pool is planned once, with
    // the first entry's server.
    if (forgotten.contains(id) || !taken.insert(id).second) continue;
    plan.Pools.push_back(plannedPool{credsOf(p), p.Server});
  }
  return plan;
}

// A home relay is enough on its own, even when the plan has no pools.
bool needsFleet(const poolPlan& plan) {
  if (!plan.HomeRelay.empty()) return true;
  return std::any_of(plan.Pools.begin(), plan.Pools.end(),
                     [](const plannedPool& p) { return !p.RelayURL.empty(); });
}

}  // namespace vox::rerave
