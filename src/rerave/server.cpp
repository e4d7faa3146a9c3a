#include "rerave/server.h"

#include <filesystem>
#include <tuple>

#include "base/atomic_file.h"
#include "base/log.h"
#include "rerave/byte_tickets.h"
#include "rerave/node_file_source.h"
#include "rerave/node_key.h"
#include "rerave/people_steps.h"
#include "rerave/relay_fleet.h"
#include "store/stack/node_stack.h"
#include "wakebook/loops.h"
#include "wakebook/wakebook.h"

namespace vox::rerave {

const Error errLegacyDataDir =
    Error::New("rerave: каталог данных прежней версии (открытая личность без замка)");
const Error errFacadeStopped = Error::New("rerave: фасад остановлен");

namespace {
// How long closing waits for the stores' leases before it says it waits.
constexpr std::chrono::seconds kLeaseWarnAfter{5};
}  // namespace

Server::Server(std::string dataDir, serverOptions opts)
    : dataDir_(std::move(dataDir)),
      startedAt_(clockNow(opts.clock)),
      clock_(std::move(opts.clock)),
      idleTick_(opts.idleTick.count() > 0 ? opts.idleTick
                                          : std::chrono::nanoseconds(wakebook::kIdleLockPeriod)),
      parts_(std::move(opts.parts)) {
  if (!parts_.fleet) parts_.fleet = std::make_shared<transportFleetSteps>();
  if (!parts_.people) parts_.people = std::make_shared<nodePeopleSteps>();
  if (!parts_.accountState) parts_.accountState = std::make_shared<nodeAccountStateSteps>();
  parts_.resolveDefaults();
}

std::string Server::path(std::string_view name) const {
  return (std::filesystem::path(dataDir_) / name).string();
}

Result<std::unique_ptr<Server>> Server::NewServer(const std::string& dataDir,
                                                  serverOptions opts) {
  std::unique_ptr<Server> s(new Server(dataDir, std::move(opts)));
  // Every opened node serves its files; a test may put its own source here.
  s->Files = NewNodeFileSource();
  // 2: an identity in the clear without a lock is the older layout. A
  // look-up of the lock file that fails for another reason than absence
  // does not stop us here; loading it below will.
  std::error_code ec;
  const bool legacy = std::filesystem::exists(s->path(kLegacyIdentityFile), ec);
  const auto sealStatus = std::filesystem::status(s->path(kSealFile), ec);
  if (legacy && sealStatus.type() == std::filesystem::file_type::not_found) {
    return Errorf("%w: %s — удалите его и заведите узел заново", errLegacyDataDir, dataDir);
  }
  // 3–6: the lock file, the node key, the client and access stores.
  VOX_ASSIGN_OR_RETURN(std::unique_ptr<seal::File> lockFile, seal::Load(s->path(kSealFile)));
  s->sealFile_ = std::move(lockFile);
  VOX_ASSIGN_OR_RETURN(s->nodeKey_, loadNodeKey(dataDir));
  VOX_ASSIGN_OR_RETURN(s->clients_, loadClients(dataDir, s->clock_));
  VOX_ASSIGN_OR_RETURN(s->access_, loadAccess(dataDir, s->clock_));
  // 7: presence starts now; the idle watcher runs for the Server's life.
  s->lastPresence_ = s->now();
  std::tie(s->closing_, s->cancelClosing_) = WithCancel(Context::Background());
  auto [stop, cancel] = WithCancel(Context::Background());
  s->stopIdle_ = cancel;
  Server* self = s.get();
  s->idleTask_.Go([self, stop = stop] { self->watchIdle(stop); });
  return s;
}

Server::~Server() {
  Close();
  idleTask_.Wait();
}

Error Server::Start() {
  {
    std::lock_guard lk(mu_);
    if (sealedLocked()) return {};
  }
  if (!hasIdentity()) return {};
  return openNodeWith("", "");
}

void Server::SetRelayURL(std::string url) {
  std::lock_guard lk(mu_);
  relayURL_ = std::move(url);
}

std::string Server::RelayURL() const {
  std::lock_guard lk(mu_);
  return relayURL_;
}

Server::storeLease Server::nodeStore() {
  std::lock_guard lk(mu_);
  if (!store_ || !storesHeld_) return nullptr;
  return storeLease(storesHeld_, store_.get());
}

std::chrono::nanoseconds Server::timeoutOf(std::string_view command) const {
  if (commandTimeoutFor) {
    const auto d = commandTimeoutFor(command);
    if (d.count() > 0) return d;
  }
  if (CommandTimeout.count() > 0) return CommandTimeout;
  if (command == "search.messages") return kSearchTimeout;
  return kCommandTimeout;
}

void Server::SetBuddyLobby(BuddyLobby lobby) {
  std::shared_ptr<engine::Node> node;
  {
    std::lock_guard lk(mu_);
    lobby_ = lobby;
    node = node_;
  }
  if (node) parts_.people->handLobby(*node, lobby);
}

// ---- Opening ----

Error Server::openNodeWith(const std::string& displayName, const std::string& lang,
                           opHeld held) {
  {
    // A closing node holds the gate; opening would only wait to be refused.
    std::lock_guard lk(mu_);
    if (closed_ || nodeClosing_) return errFacadeStopped;
  }
  sharedHold op(gate_, held);
  std::lock_guard lk(mu_);
  return openLocked(displayName, lang);
}

Error Server::openLocked(const std::string& displayName, const std::string& lang) {
  // 2–3.
  if (closed_ || nodeClosing_) return errFacadeStopped;
  if (node_) return {};
  if (sealedLocked()) return Errorf("rerave: узел %s: нужен пароль", "sealed");

  // 4: the identity, made new only when a name is given and none is stored.
  const seal::Key key = sealKey_;
  bool fresh = false;
  auto id = loadIdentityWith(key);
  if (!id.ok()) {
    if (displayName.empty() || !Is(id.error(), kErrNotExist)) return id.error();
    VOX_ASSIGN_OR_RETURN(identity::Identity made, identity::Generate(displayName));
    made.Lang = lang;
    VOX_RETURN_IF_ERROR(saveIdentityWith(key, made));
    id = std::move(made);
    fresh = true;
  }

  // 5, 6 and 8: the node database and the SQL store over it (which
  // rebuilds chunks of files served in place), the composite store with its
  // chunk files, and under a seal key the sealed layer the engine runs on.
  VOX_ASSIGN_OR_RETURN(std::unique_ptr<store::NodeStack> stack,
                       store::OpenNodeStack(dataDir_, key));
  // 7: chunks still kept in the database move to files.
  int64_t moved = 0;
  if (Error err = stack->composite->AdoptLegacyChunks(store::kDefaultAdoptBatch, moved)) {
    log::Error("перенос кусков из базы на диск не закончен",
               {{"перенесено", moved}, {"err", err}});
  }
  // Chunks received before their records linked them counted for no chat.
  int64_t linked = 0;
  if (Error err = stack->composite->LinkListedChunksOnce(linked)) {
    log::Error("куски файлов не привязаны к чатам", {{"err", err}});
  } else if (linked > 0) {
    log::Info("куски файлов привязаны к чатам", {{"записей", linked}});
  }

  // 8: what lies in the clear is sealed first.
  storage::Store* keys = stack->top();
  if (seal::Store* sealed = stack->sealed.get()) {
    Error err;
    auto chats = stack->composite->ListChats();
    if (!chats.ok()) {
      err = chats.error();
    } else {
      int64_t converted = 0;
      err = sealed->SealExisting(*chats, converted);
      if (!err) {
        std::lock_guard pools(poolsMu_);
        err = sealPoolsAtRest(*sealed, key);
      }
    }
    if (err) return Errorf("rerave: запечатывание лежащего: %w", err);
  }

  // 9: the engine.
  auto built = engine::Node::New(*id, keys, parts_.models->parts());
  if (!built.ok()) return built.error();
  std::shared_ptr<engine::Node> node(std::move(*built));

  // 10: its settings.
  nodeSettings settings;
  settings.client = Client;
  settings.personFront = [this] { return personFront(); };
  settings.lobby = lobby_;
  settings.identitySink = [this, key](const identity::Identity& changed) {
    std::lock_guard g(identityMu_);
    return saveIdentityWith(key, changed);
  };
  node->hotRotation().SetIdentitySink(settings.identitySink);
  parts_.people->handSettings(*node, settings);

  // 11: publish.
  db_ = std::move(stack->db);
  sql_ = std::move(stack->sql);
  store_ = std::move(stack->composite);
  sealedStore_ = std::move(stack->sealed);
  keys_ = keys;
  storesGone_ = std::make_shared<leasesGone>();
  // The owner holds nothing itself (its pointer only marks it present);
  // when its last share goes it says so.
  storesHeld_ = std::shared_ptr<void>(static_cast<void*>(storesGone_.get()),
                                      [gone = storesGone_](void*) { gone->fire(); });
  node_ = node;
  auto [bgCtx, bgStop] = WithCancel(Context::Background());
  nodeBgCtx_ = bgCtx;
  nodeBgStop_ = bgStop;
  nodeBg_ = std::make_shared<TaskGroup>();

  // 12: the call engine.
  calls_ = parts_.calls->startCalls(node, Media, callHooksFor(node));

  // 13: the account storage chat; a failure undoes the whole opening.
  Error chosen;
  if (fresh) {
    auto chat = ensureStorageChatLocked("");
    if (!chat.ok()) chosen = chat.error();
  } else {
    rememberStorageChatLocked();
  }
  if (!chosen) chosen = parts_.account->storageChat(*node, fresh);
  if (Error err = chosen) {
    nodeParts p = detachNode();
    nodeClosing_ = false;
    closeParts(p);
    return err;
  }
  // 14–19.
  if (auto personal = personalPoolLocked()) {
    parts_.people->setMailboxKey(*node, personal->VaultPublicKey);
  }
  if (Error err = parts_.accountState->publishReadMarks(*node)) {
    log::Warn("отметки прочтения не перенесены в хранилище учётки", {{"err", err}});
  }
  parts_.people->startPushNotices(*node);
  if (Error err = parts_.accountState->onPoolRecord(
          *node, [this](const accountPoolRecord& r) { applyAccountPool(r); });
      err && !Is(err, errAccountStateNotBuilt)) {
    log::Warn("пулы учётки: записи коллекции не слушаются", {{"err", err}});
  }
  {
    accountSteps* account = parts_.account.get();
    storageMerge with{keys_, key, homePoolFrom(PoolName, PoolKey, relayURL_).slug,
                      parts_.accountState.get()};
    goNodeBgLocked([account, node, with = std::move(with)](const Context& stop) {
      account->mergeOlderStorage(stop, *node, with);
    });
  }
  parts_.accountState->scheduleMembershipBackfill(*node);
  node->SchedulePendingSendFlush();

  // 20–21: a remembered relay wins; the fleet starts when the plan names a
  // relay.
  if (std::string remembered = rememberedRelay(keys_); !remembered.empty()) {
    relayURL_ = std::move(remembered);
  }
  poolPlan plan = poolsPlanLocked();
  if (needsFleet(plan)) {
    if (auto fleet = startFleetLocked(*node)) fleet->Apply(plan);
  }
  return {};
}

callHooks Server::callHooksFor(const std::shared_ptr<engine::Node>& node) {
  callHooks h;
  // Runs on the engine's tasks and the node's call lane, some of which the
  // facade's close waits for: it only hands work on, never waits for the
  // gate or the facade's lock.
  h.changed = [this, weak = std::weak_ptr<engine::Node>(node)] {
    if (auto n = weak.lock()) n->notify();
    goTask([this] { refreshPriority(); });
    wakeCallViews();
  };
  // A copy of transport_ kept beside it: a failed opening closes the call
  // engine under mu_, so the engine's tasks must not wait for mu_.
  h.fleet = [this] { return callFleet_.load(); };
  return h;
}

std::shared_ptr<callEngine> Server::Calls() {
  std::lock_guard lk(mu_);
  return calls_;
}

std::shared_ptr<relayFleet> Server::startFleetLocked(engine::Node& node) {
  auto fleet = parts_.fleet->makeFleet();
  if (!fleet) return nullptr;
  transport_ = fleet;
  callFleet_.store(fleet);
  node.AttachTransport(fleet->network());
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancelTransport_ = cancel;
  fleet->Run(ctx);
  return fleet;
}

void Server::goNodeBgLocked(std::function<void(const Context& stop)> task) {
  (void)startNodeBgLocked(std::move(task));
}

bool Server::startNodeBgLocked(std::function<void(const Context& stop)> task) {
  if (!nodeBgStop_ || !nodeBg_ || nodeClosing_) return false;
  return nodeBg_->Go([task = std::move(task), stop = nodeBgCtx_] { task(stop); });
}

bool Server::goNodeBg(std::function<void(const Context& stop)> task) {
  std::lock_guard lk(mu_);
  return startNodeBgLocked(std::move(task));
}

std::shared_ptr<engine::Node> Server::Node(opHeld held) {
  {
    std::lock_guard lk(mu_);
    if (node_) return node_;
    if (closed_ || nodeClosing_ || sealedLocked()) return nullptr;
  }
  if (!hasIdentity()) return nullptr;
  if (Error err = openNodeWith("", "", held)) {
    log::Error("rerave: не удалось поднять узел из профиля на диске", {{"err", err}});
    return nullptr;
  }
  std::lock_guard lk(mu_);
  return node_;
}

// ---- Closing ----

void Server::Close() {
  std::lock_guard life(life_);
  CancelFunc stopIdle;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    stopIdle = std::move(stopIdle_);
    stopIdle_ = nullptr;
  }
  if (stopIdle) stopIdle();
  // No new command starts; the running ones end before the node's parts
  // go, so none of them outlives the Server.
  if (cancelClosing_) cancelClosing_();
  // Frames still queued may start commands, so the frame pool drains first.
  for (workPool* pool : {&framePool(), &commandPool()}) {
    pool->Close();
    pool->Wait();
  }
  tasks_.Close();
  tasks_.Wait();
  exclusiveHold op(gate_);
  stopCalls();
  closeNode();
}

void Server::stopCalls() {
  std::shared_ptr<callEngine> calls;
  {
    std::lock_guard lk(mu_);
    calls = std::move(calls_);
    calls_.reset();
  }
  if (calls) calls->Close();
}

Server::nodeParts Server::detachNode() {
  nodeParts p;
  nodeClosing_ = true;
  p.calls = std::move(calls_);
  p.cancelTransport = std::move(cancelTransport_);
  if (transport_) p.waitFleet = [fleet = transport_] { fleet->Wait(); };
  p.node = std::move(node_);
  p.sealed = std::move(sealedStore_);
  p.composite = std::move(store_);
  p.sql = std::move(sql_);
  p.db = std::move(db_);
  p.nodeBgStop = std::move(nodeBgStop_);
  p.nodeBg = std::move(nodeBg_);
  p.storesHeld = std::move(storesHeld_);
  p.storesGone = std::move(storesGone_);
  storesHeld_.reset();
  storesGone_.reset();
  calls_.reset();
  cancelTransport_ = nullptr;
  transport_.reset();
  callFleet_.store(nullptr);
  node_.reset();
  store_.reset();
  sealedStore_.reset();
  sql_.reset();
  db_.reset();
  keys_ = nullptr;
  nodeBgStop_ = nullptr;
  nodeBg_.reset();
  nodeBgCtx_ = Context();
  return p;
}

void Server::finishNodeClose() {
  std::lock_guard lk(mu_);
  nodeClosing_ = false;
}

void Server::closeNode() {
  nodeParts p;
  {
    std::lock_guard lk(mu_);
    p = detachNode();
  }
  closeParts(p);
  finishNodeClose();
}

void Server::closeParts(nodeParts& p) {
  // Strictly in this order, with no lock held during the waits.
  if (p.calls) p.calls->Close();
  if (p.cancelTransport) p.cancelTransport();
  if (p.waitFleet) p.waitFleet();
  if (p.nodeBgStop) p.nodeBgStop();
  if (p.nodeBg) p.nodeBg->Wait();
  if (p.node) p.node->Close();
  // A lease taken before the node went keeps the stores until it is given
  // back.
  p.storesHeld.reset();
  if (p.storesGone && !p.storesGone->waitFor(kLeaseWarnAfter)) {
    log::Warn("rerave: закрытие ждёт, пока хранилища узла отпустят");
    p.storesGone->wait();
  }
  // The sealed layer hands the SQL store its reader of file keys until it
  // goes, so it goes before the stores below it.
  p.sealed.reset();
  if (p.composite) {
    if (Error err = p.composite->Close()) {
      log::Warn("хранилище кусков закрыто с ошибкой", {{"err", err}});
    }
    p.composite.reset();
  }
  p.sql.reset();
  if (p.db) p.db->Close();
}

}  // namespace vox::rerave
