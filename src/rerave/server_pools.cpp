// The Server's relay pools: the registry questions, the four pool commands,
// moving the home relay and handing the plan to the fleet.
//
// Every change reads the store and seal key under mu_, releases it, and
// then holds poolsMu_ across its read, change and write of the lists, so
// that two changes never drop each other's pools; the plan goes to the
// fleet with both released, under planMu_ alone.
#include <algorithm>

#include "base/log.h"
#include "crypto/vault.h"
#include "rerave/server.h"

namespace vox::rerave {

namespace {

// Shared by the update, remove and key commands. The %q puts the id in quotes, so an unknown id
// nope reads as пула "nope".
const char kNoPool[] = "rerave: пула %q у узла нет";

// Takes the store and key as arguments, so a command can call it under poolsMu_ without going back
// to mu_. With no store, the stored and forgotten lists are passed as empty and only the home pool
// can come out.
std::vector<storedPool> knownFrom(storage::ConfigStore* store, const seal::Key& key,
                                  const homePoolOf& home) {
  if (!store) return knownPoolsOf(home, {}, {});
  return knownPoolsOf(home, loadStored(*store, key), forgottenPools(*store));
}

// Ids are worked out from each record, so a record whose slug or key changed no longer answers to
// its old id. The result is a copy and outlives a temporary list.
std::optional<storedPool> findID(const std::vector<storedPool>& known, std::string_view id) {
  for (const storedPool& p : known) {
    if (poolIDOf(p) == id) return p;
  }
  return std::nullopt;
}

}  // namespace

// Copies the lease and the seal key in one hold of mu_, so they belong together. An empty store in
// the result means there is nothing to read or write, and callers must test for it.
Server::poolStore Server::poolStoreOf() {
  std::lock_guard lk(mu_);
  if (!keys_ || !storesHeld_) return {};
  return poolStore{storeLease(storesHeld_, keys_), sealKey_};
}

homePoolOf Server::homePool() const {
  std::lock_guard lk(mu_);
  return homePoolFrom(PoolName, PoolKey, relayURL_);
}

// A snapshot: no lock is held once it returns. The changing commands therefore build their own
// list under poolsMu_ instead of relying on this one.
std::vector<storedPool> Server::knownPools() {
  const poolStore ps = poolStoreOf();
  return knownFrom(ps.store.get(), ps.key, homePool());
}

std::optional<storedPool> Server::poolByID(std::string_view id) {
  return findID(knownPools(), id);
}

bool Server::hasPoolSlug(std::string_view slug) {
  if (slug.empty()) return false;
  const auto known = knownPools();
  return std::any_of(known.begin(), known.end(),
                     [&](const storedPool& p) { return p.Slug == slug; });
}

// The returned id comes from slug and key, so the same slug with another key makes a separate
// pool.
Result<std::string> Server::AddPool(const std::string& name, const std::string& slug,
                                    const std::string& serverURL, const std::string& key,
                                    const std::string& icon, const std::string& color) {
  if (slug.empty()) return Error::New("rerave: пул без слага: слагом адресуются его чаты");
  if (key.empty()) return Error::New("rerave: пул без ключа: ключом релей пускает слушать пул");
  const poolStore ps = poolStoreOf();
  if (!ps.store) return Error::New("rerave: узел не заведён — пул записать некуда");
  const homePoolOf home = homePool();
  const std::string id = crypto::PoolID(slug, key);
  {
    std::lock_guard pools(poolsMu_);
    // Checked against the known pools, not just the stored ones, so the home pool counts as a
    // duplicate even when the store has no record of it.
    if (findID(knownFrom(ps.store.get(), ps.key, home), id)) {
      return Errorf("rerave: пул %q с этим ключом уже заведён", slug);
    }
    // A failed read must end the command here: writing back a list built from nothing would erase
    // the pools already stored.
    VOX_ASSIGN_OR_RETURN(std::vector<storedPool> stored, readStored(*ps.store, ps.key));
    storedPool added;
    added.Slug = slug;
    added.Key = key;
    added.Name = name;
    added.Icon = icon;
    added.Color = color;
    added.Server = serverURL;
    added.Created = now().UnixMilli();
    stored.push_back(std::move(added));
    VOX_RETURN_IF_ERROR(writeStored(*ps.store, ps.key, stored));
    // A pool removed earlier still has its id in the forgotten set, which the known list and the
    // plan both consult, so adding it back has to clear that id.
    VOX_RETURN_IF_ERROR(unforgetPools(*ps.store, {id}));
  }
  applyPools();
  touchViews();
  return id;
}

// Changing the slug or key changes the id: pool a with key 1, given key 2, comes back as
// PoolID("a", "2"). Callers must go on with the returned id.
Result<std::string> Server::UpdatePool(const std::string& id, const poolChange& change) {
  const poolStore ps = poolStoreOf();
  if (!ps.store) return Error::New("rerave: узел не заведён — пул править негде");
  const homePoolOf home = homePool();
  std::string newID;
  bool moveRelay = false;
  storedPool changed;
  {
    std::lock_guard pools(poolsMu_);
    auto found = findID(knownFrom(ps.store.get(), ps.key, home), id);
    if (!found) return Errorf(kNoPool, id);
    if (!found->VaultPub.empty()) {
      return Error::New("rerave: личный ящик не настраивают: право в нём доказывается подписью");
    }
    // Starts from the pool as the known list shows it, so a home relay filled in there for a pool
    // without a server is written to the store too.
    changed = *found;
    // Name, icon and color may be set to empty, which clears them; an empty slug, key or server
    // leaves the old value.
    if (change.name) changed.Name = *change.name;
    if (change.icon) changed.Icon = *change.icon;
    if (change.color) changed.Color = *change.color;
    if (change.slug && !change.slug->empty()) changed.Slug = *change.slug;
    if (change.key && !change.key->empty()) changed.Key = *change.key;
    if (change.serverURL && !change.serverURL->empty()) changed.Server = *change.serverURL;

    VOX_ASSIGN_OR_RETURN(std::vector<storedPool> stored, readStored(*ps.store, ps.key));
    bool matched = false;
    for (storedPool& p : stored) {
      if (poolIDOf(p) == id) {
        p = changed;
        matched = true;
      }
    }
    // Reached when the pool has no stored record, as with a home pool known only from the
    // configuration; the change is then kept as a stored copy.
    if (!matched) stored.push_back(changed);
    VOX_RETURN_IF_ERROR(writeStored(*ps.store, ps.key, stored));
    newID = poolIDOf(changed);
    VOX_RETURN_IF_ERROR(unforgetPools(*ps.store, {newID}));
    // Only decided here and carried out after the block: moveHomeRelay takes mu_, while the
    // storage chat code takes poolsMu_ with mu_ already held, so moving under poolsMu_ could
    // deadlock.
    moveRelay = home.exists() && found->Slug == home.slug && !changed.Server.empty() &&
                changed.Server != home.relay;
  }
  // The stored list stays written when the move fails.
  if (moveRelay) VOX_RETURN_IF_ERROR(moveHomeRelay(changed.Server));
  applyPools();
  touchViews();
  return newID;
}

Result<std::string> Server::RemovePool(const std::string& id) {
  const poolStore ps = poolStoreOf();
  if (!ps.store) return Error::New("rerave: узел не заведён — убирать нечего");
  const homePoolOf home = homePool();
  {
    std::lock_guard pools(poolsMu_);
    auto found = findID(knownFrom(ps.store.get(), ps.key, home), id);
    if (!found) return Errorf(kNoPool, id);
    if (!found->VaultPub.empty()) {
      return Error::New("rerave: личный ящик не убирают: в нём живёт состояние учётки");
    }
    VOX_ASSIGN_OR_RETURN(std::vector<storedPool> stored, readStored(*ps.store, ps.key));
    std::erase_if(stored, [&](const storedPool& p) { return poolIDOf(p) == id; });
    VOX_RETURN_IF_ERROR(writeStored(*ps.store, ps.key, stored));
    // Erasing a record cannot remove the home pool, which comes from the configuration. The
    // remembered id is what keeps it out of the known list and the plan.
    std::set<std::string> forgotten = forgottenPools(*ps.store);
    forgotten.insert(id);
    VOX_RETURN_IF_ERROR(rememberForgotten(*ps.store, forgotten));
  }
  applyPools();
  touchViews();
  return id;
}

Result<std::string> Server::PoolKeyOf(const std::string& id) {
  auto found = poolByID(id);
  if (!found) return Errorf(kNoPool, id);
  return found->Key;
}

// Needs mu_ held, and so builds the home pool from the fields directly instead of calling
// homePool().
poolPlan Server::poolsPlanLocked() {
  if (!keys_) return {};
  const homePoolOf home = homePoolFrom(PoolName, PoolKey, relayURL_);
  return poolsPlan(home.slug, home.key, "", "", forgottenPools(*keys_), relayURL_,
                   loadStored(*keys_, sealKey_));
}

// planMu_ covers both building the plan and handing it over. Otherwise a caller with an older plan
// could reach the fleet last and undo a newer one.
void Server::applyPools() {
  std::lock_guard order(planMu_);
  poolPlan plan;
  std::shared_ptr<relayFleet> fleet;
  {
    std::lock_guard lk(mu_);
    plan = poolsPlanLocked();
    fleet = transport_;
    // A fleet is started late, once a node is open and the plan needs one. The copied pointer
    // keeps it alive after mu_ is released.
    if (!fleet && node_ && needsFleet(plan)) fleet = startFleetLocked(*node_);
  }
  if (fleet) fleet->Apply(plan);
}

void Server::touchViews() {
  std::shared_ptr<engine::Node> node;
  {
    std::lock_guard lk(mu_);
    node = node_;
  }
  if (node) node->notify();
}

// Writes the store before the field, so a failed write leaves the relay in use unchanged. An empty
// or unchanged URL writes nothing.
Error Server::moveHomeRelay(const std::string& url) {
  if (url.empty() || url == RelayURL()) return {};
  if (const storeLease store = poolStoreOf().store) {
    if (Error err = store->SetConfig(std::string(kRelayURLKey), url)) {
      return Errorf("rerave: адрес релея не записан: %w", err);
    }
  }
  std::lock_guard lk(mu_);
  relayURL_ = url;
  return {};
}

}  // namespace vox::rerave
