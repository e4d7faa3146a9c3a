// The facade: one object built once from the data directory. It keeps the
// node's lock state, owns the open engine Node with the parts it runs on
// (node database, composite chunk store, sealed store, relay fleet, call
// engine) from opening until close or wipe, and holds the client and access
// stores and the registry of live connections.
//
// Locks, in the order they may be taken:
//   life_        held by Close for its whole run.
//   gate_        the operation gate (op_gate.h), shared by commands and by
//                opening, exclusive for the wipe.
//   importMu_    one account import at a time, for its whole run.
//   planMu_      held by applyPools from computing a relay plan until the
//                fleet has taken it, so that a plan computed earlier never
//                lands after a newer one.
//   mu_          the lock state and the node's parts; held for the whole of
//                node opening, briefly everywhere else; not re-entrant, so
//                nothing on the opening road calls a locked accessor or
//                Node(). Never held across a key derivation, a file write of
//                the vault or a wait for the node's parts to close.
//   poolsMu_     serialises changes of the stored pool lists; taken with
//                mu_ held (opening) or released, and mu_ is never taken
//                while it is held.
//   identityMu_  serialises writes of the identity file by the sink and
//                the profile setters.
// The client store, the access store, the lock file and the live registry
// each have their own lock, taken after mu_ when both are needed.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "crypto/primitives.h"
#include "engine/core/node.h"
#include "identity/identity.h"
#include "rerave/access_store.h"
#include "rerave/client_store.h"
#include "rerave/clock.h"
#include "rerave/conn/work_pool.h"
#include "rerave/file_source.h"
#include "rerave/http_handler.h"
#include "rerave/live.h"
#include "rerave/op_gate.h"
#include "invite/link.h"
#include "nodelog/nodelog.h"
#include "rerave/pools.h"
#include "rerave/server_parts.h"
#include "rerave/views/presence_asking.h"
#include "rerave/views/single_flight.h"
#include "seal/lockfile.h"
#include "seal/seal_key.h"
#include "seal/sealed_store.h"
#include "sqlitestore/store.h"
#include "store/composite.h"

namespace vox::rerave {

class fileTickets;
class uploads;

// Fires when the last lease on the node's stores went.
class leasesGone {
 public:
  void fire() {
    std::lock_guard lk(mu_);
    gone_ = true;
    cv_.notify_all();
  }
  // False when the leases were not gone within d.
  bool waitFor(std::chrono::nanoseconds d) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, d, [&] { return gone_; });
  }
  void wait() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return gone_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool gone_ = false;
};

inline constexpr std::string_view kSealFile = "seal.json";
inline constexpr std::string_view kIdentityFile = "identity.sealed";
inline constexpr std::string_view kLegacyIdentityFile = "identity.json";
inline constexpr std::string_view kImportPendingFile = "import-pending";
inline constexpr std::string_view kPasswordLabel = "пароль";
inline constexpr std::string_view kDefaultInviteBase = "https://vox.example";
inline constexpr std::chrono::seconds kCommandTimeout{25};
inline constexpr std::chrono::seconds kSearchTimeout{60};
// How long a connection may stay without an open session.
inline constexpr std::chrono::seconds kSessionDeadline{120};
// The largest message a facade connection reads; a larger one ends it. Well
// above the largest legitimate frame, an account file in "account.import".
inline constexpr size_t kMaxFrameBytes = size_t{64} << 20;
// The largest message read before the session is open: the clear frames of
// that stage are hello-sized, and anyone on the machine may send them.
inline constexpr size_t kMaxClearFrameBytes = size_t{64} << 10;
// Bytes queued for one connection that its client has not read yet; past
// them the connection is closed. Before admission only short refusals are
// ever queued.
inline constexpr size_t kMaxQueuedBytes = size_t{256} << 20;
inline constexpr size_t kMaxClearQueuedBytes = size_t{1} << 20;
// Frames refused before the session is open that a connection may send;
// the next one closes it.
inline constexpr int kMaxRefusedBeforeOpen = 16;
// Facade connections served at once; one more is refused with a close
// reason.
inline constexpr size_t kMaxConnections = 128;
// Commands, watches and admissions of one connection that run at once on
// the command pool; more wait in the connection's queue, up to the second
// bound, past which the connection is closed.
inline constexpr int kMaxRunningPerConnection = 8;
inline constexpr size_t kMaxWaitingPerConnection = 256;
// The command pool: threads that run the commands, watches and admissions of
// every connection, and the threads that commands past their time limit may
// keep besides (conn/work_pool.h).
inline constexpr size_t kCommandWorkers = 32;
inline constexpr size_t kCommandSpares = 32;
// The frame pool: threads that open and parse the frames every connection
// reads, off the network threads.
inline constexpr size_t kFrameWorkers = 4;
// Bytes of frames one connection has read and the frame pool not yet
// handled; past them its socket is not read until they are.
inline constexpr size_t kMaxInboxBytes = size_t{8} << 20;
// Plain HTTP requests served at once, each on a thread; one more is
// answered 503 at once.
inline constexpr size_t kMaxPlainRequests = 32;

// The bounds a stranger on the facade port meets, together; tests set them
// lower to reach them cheaply.
struct facadeBounds {
  size_t clearFrameBytes = kMaxClearFrameBytes;
  size_t frameBytes = kMaxFrameBytes;
  size_t clearQueuedBytes = kMaxClearQueuedBytes;
  size_t queuedBytes = kMaxQueuedBytes;
  int refusedBeforeOpen = kMaxRefusedBeforeOpen;
  size_t connections = kMaxConnections;
  int runningPerConnection = kMaxRunningPerConnection;
  size_t waitingPerConnection = kMaxWaitingPerConnection;
  size_t plainRequests = kMaxPlainRequests;
  size_t commandWorkers = kCommandWorkers;
  size_t commandSpares = kCommandSpares;
  size_t frameWorkers = kFrameWorkers;
  size_t inboxBytes = kMaxInboxBytes;
};

// "rerave: каталог данных прежней версии (открытая личность без замка)"
extern const Error errLegacyDataDir;
// "rerave: фасад остановлен"
extern const Error errFacadeStopped;

// The refusals of an account import that the command tells apart; each
// import error carries one of them as a cause.
// "rerave: файл учётки не разбирается"
extern const Error errAccountFileUnusable;
// "rerave: пароль файла учётки не подошёл"
extern const Error errAccountPassword;
// "rerave: на узле уже живёт другая личность"
extern const Error errAnotherIdentity;

// What an account import took on.
struct ImportResult {
  std::string DID;
  std::string Name;
  int64_t Chats = 0;
  int64_t ChatKeys = 0;  // two for every chat adopted
  int64_t Pools = 0;
  int64_t SkipChats = 0;
};

// What a NewServer may be given besides the data directory.
struct serverOptions {
  // The time of the stores and of the idle lock; the system clock when empty.
  Clock clock;
  // The idle watcher's tick; 10 s when zero.
  std::chrono::nanoseconds idleTick{0};
  serverParts parts;
};

class Server {
 public:
  // Builds the facade over the data directory: the legacy-layout test, the
  // lock file, the node key, the client and access stores, then the idle
  // watcher. No Server on failure.
  static Result<std::unique_ptr<Server>> NewServer(const std::string& dataDir,
                                                   serverOptions opts = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the node when it is not sealed and an identity file exists.
  Error Start();
  // Stops everything; later calls do nothing.
  void Close();
  // The open node, opened lazily; none while closed, closing, sealed or
  // without an identity file, or when opening fails (logged).
  std::shared_ptr<engine::Node> Node(opHeld held = opHeld::no);
  // Opens the node; a new identity is made only with a display name.
  Error openNodeWith(const std::string& displayName, const std::string& lang,
                     opHeld held = opHeld::no);
  void SetBuddyLobby(BuddyLobby lobby);
  // The reply time limit of a command (the "watch:" names included).
  std::chrono::nanoseconds timeoutOf(std::string_view command) const;

  // ---- Settings, set by the node program before serving ----
  std::string InviteBaseURL{kDefaultInviteBase};
  std::string LogPath;
  MediaOptions Media;
  ClientIdentity Client;
  std::string PoolName;
  std::string PoolKey;
  std::function<void()> AfterWipe;
  std::chrono::nanoseconds CommandTimeout{0};
  std::function<std::chrono::nanoseconds(std::string_view)> commandTimeoutFor;
  std::function<void(std::string_view)> beforeCommand;
  std::function<void(std::string_view)> afterCommand;
  // Called by an unsealing between the key becoming visible and the node
  // opening; tests slow it.
  std::function<void()> beforeNodeOpens;
  void SetRelayURL(std::string url);
  std::string RelayURL() const;
  // Browser origins admitted besides loopback pages and other schemes.
  std::vector<std::string> AllowedOrigins;
  // How long a connection may stay without an open session; set shorter by
  // tests.
  std::chrono::nanoseconds SessionDeadline{kSessionDeadline};
  // Set before serving.
  facadeBounds Bounds;

  // ---- Connections ----
  // The origin check of a WebSocket upgrade, given the request's "Origin"
  // and "Host" headers (empty when absent). Byte endpoints share it.
  bool originAllowed(std::string_view origin, std::string_view host) const;
  bool hostIsOurs(std::string_view host) const;
  // Runs fn as a task of its own in the facade's group, joined by Close;
  // false (and nothing runs) once closing.
  bool goTask(std::function<void()> fn);
  // Runs task in the open node's background group with the group's stop
  // context: closing or sealing the node stops it and waits for it before
  // the node and its stores go. False (and nothing runs) when no node is
  // open.
  bool goNodeBg(std::function<void(const Context& stop)> task);
  // The pools of the connections' work, made from Bounds at first use;
  // Close drains and joins them.
  workPool& framePool();
  workPool& commandPool();
  // Called on the frame pool before each frame read is handled; tests hold
  // it.
  std::function<void()> beforeFrame;
  // Ends when Close begins: the connections' own tasks stop with it.
  const Context& closing() const { return closing_; }
  // A number no other connection of this Server is given.
  uint64_t newSessionID();
  // Connections that report device facts: counted while they live.
  void addDeviceReporter();
  void dropDeviceReporter();
  // The latest front report and the connection that made it.
  void noteFront(const liveConn* conn, bool on);
  void dropFront(const liveConn* conn);
  bool personFront() const;

  const std::string& dataDir() const { return dataDir_; }
  Time startedAt() const { return startedAt_; }
  opGate& gate() { return gate_; }
  liveRegistry& live() { return live_; }
  clientStore& clients() { return *clients_; }
  accessStore& access() { return *access_; }
  // A store of the open node, held: it stays until the last lease on it
  // goes, and closing the node waits for that. Empty while none is open.
  using storeLease = std::shared_ptr<storage::Store>;
  // The composite store of the open node, or none.
  storeLease nodeStore();

  // ---- Lock states (vault.cpp) ----
  std::string State() const;
  bool sealed() const;
  seal::Key key() const;
  std::shared_ptr<seal::File> lock() const;
  Error saveLock();
  bool hasIdentity() const;
  bool orphanLock() const;
  crypto::PrivateKey nodeKey() const;

  // A session id of 0 is a proven path; an unproven session passes its own
  // id, so that only its registrations survive an unsealing it made.
  Result<rerave::Client> Init(std::string_view password, std::string_view name,
                              std::string_view clientKey, std::string_view deviceKey);
  Result<rerave::Client> registerClient(std::string_view name, std::string_view clientKey,
                                        std::string_view deviceKey, uint64_t session = 0);
  std::optional<refusal> UnsealPassword(std::string_view password, uint64_t session = 0);
  std::optional<refusal> UnsealClient(std::string_view clientID, std::string_view wrapping,
                                      uint64_t session = 0);
  std::optional<refusal> UnsealSealKey(std::string_view sealKey, uint64_t session = 0);
  Error unsealWith(const seal::Key& key, uint64_t session = 0);
  std::optional<refusal> SetPassword(std::string_view password);
  std::optional<refusal> ChangePassword(std::string_view oldPassword,
                                        std::string_view newPassword);
  bool LockNow();
  std::optional<refusal> Unlock(std::string_view pin, std::string_view password);
  std::optional<refusal> SealNow(std::string_view password);
  std::optional<refusal> SetPin(std::string_view password, std::string_view pin);
  std::optional<refusal> SetIdleLock(bool enabled, int64_t minutes, std::string_view password);
  void touchPresence();
  void checkIdle(Time now);

  // ---- Clients, wipe and the identity file (vault_clients.cpp) ----
  std::pair<std::string, std::optional<refusal>> GrantClient(std::string_view password,
                                                             std::string_view clientKey,
                                                             std::string_view name);
  std::optional<refusal> EnrollDevice(std::string_view clientID, std::string_view deviceKey);
  std::optional<refusal> RevokeClient(std::string_view password, std::string_view clientID);
  std::optional<refusal> Wipe(std::string_view password);
  Result<identity::Identity> loadIdentityWith(const seal::Key& key) const;
  Error saveIdentityWith(const seal::Key& key, const identity::Identity& id) const;

  // ---- Byte endpoints (byte_endpoints.cpp) ----
  // Where "/file/" reads a chat file's bytes: the open node's files unless
  // replaced; none answers as an unknown file.
  std::shared_ptr<fileSource> Files;
  // How long one read of "/file/" may wait for a chunk; 30 s when not positive.
  std::chrono::nanoseconds streamWaitFor{0};
  fileTickets& tickets();
  uploads& uploadStore();
  Result<json::Value> OpenFileTicket(const std::string& chat, const std::string& file);
  Result<json::Value> BeginUpload(std::string_view name, std::string_view mime, int64_t size);
  httpHandler FileHandler();
  httpHandler UploadHandler();

  // ---- Views (views.cpp) ----
  json::Value lockState() const;
  json::Value vaultState() const;
  // May open the node: a caller inside a command says it holds the gate.
  json::Value profileState(opHeld held = opHeld::no);
  // The reads of the timeline view.
  timelineSteps& timelineReads() { return *parts_.timeline; }
  // The open node without opening one.
  std::shared_ptr<engine::Node> openNode();
  // Hands the engine the chats of every live "timeline" view; runs single
  // flight, so the last set computed is the last one handed over.
  void refreshPriority();
  // Schedules one redraw of the "call" views of every connection; wakes
  // before it starts are folded into it.
  void wakeCallViews();
  // The call engine of the open node; none before opening and without calls.
  std::shared_ptr<callEngine> Calls();
  // The presence questions of the open node: PresenceQuestions when set,
  // else the node's own; none without a node.
  std::shared_ptr<presenceQuestions> presenceAsker();
  // Set before serving to replace the node's own questions (tests).
  std::shared_ptr<presenceQuestions> PresenceQuestions;

  // ---- Relay pools (server_pools.cpp) ----
  struct poolStore {
    storeLease store;
    seal::Key key;
  };
  // The open store's configuration view and the seal key; none when closed.
  poolStore poolStoreOf();
  homePoolOf homePool() const;
  std::vector<storedPool> knownPools();
  std::optional<storedPool> poolByID(std::string_view id);
  bool hasPoolSlug(std::string_view slug);
  Result<std::string> AddPool(const std::string& name, const std::string& slug,
                              const std::string& serverURL, const std::string& key,
                              const std::string& icon, const std::string& color);
  // What "pool.update" was given: a value counts when present.
  struct poolChange {
    std::optional<std::string> name, slug, serverURL, key, icon, color;
  };
  Result<std::string> UpdatePool(const std::string& id, const poolChange& change);
  Result<std::string> RemovePool(const std::string& id);
  Result<std::string> PoolKeyOf(const std::string& id);
  // Makes the running transport follow the current pools.
  void applyPools();
  // Tells the open node that every view changed.
  void touchViews();
  Error moveHomeRelay(const std::string& url);
  // ---- Pool adoption, lookups and the pools view (server_pool_looks.cpp) ----
  // The pool of a chat: (slug, key), both empty when none is known.
  std::pair<std::string, std::string> poolOfChat(std::string_view chat);
  // "pool_missing" when file exchange in the pool of that slug cannot work.
  std::string exchangeBlockedBySlug(const std::string& slug);
  // An invite link with the look of the pool it names in its query.
  std::string withPoolLook(const std::string& link);
  // A site configuration that arrives after start; counts from the next plan.
  void ApplySiteConfig(const std::string& relayURL, const std::string& poolName,
                       const std::string& poolKey, const std::string& inviteBaseURL);
  // The invite base URL as now set; a late site configuration may change it.
  std::string inviteBase() const;
  // Keeps the pool an invite link carries; never fails the join.
  void adoptInvitePool(std::string_view link);
  void adoptParsedPool(const invite::Parsed* parsed);
  // One record of the account's "pools" collection.
  void applyAccountPool(const accountPoolRecord& record);
  // The state of the "pools" view.
  json::Value poolsState();

  // ---- Profile, notes and the log (server_log.cpp) ----
  // Held by the profile setters from copying the identity until their reply
  // is written, and by the identity sink.
  std::mutex& identityMu() { return identityMu_; }
  nodeCalls& engineCalls() { return *parts_.engine; }
  // Where "log.note" hands a cleaned page line; by default an info entry
  // "страница" of the node log.
  std::function<void(const std::string& line)> noteSink = defaultNoteSink;
  static void defaultNoteSink(const std::string& line);
  // The start of the log window: sinceMs when above 0, else startedAt.
  Time logWindowStart(int64_t sinceMs) const;
  // The node log's lines from that start on, both generations.
  Result<nodelog::Sliced> logSlice(int64_t sinceMs) const;
  // ---- Chat commands and calls (server_calls.cpp) ----
  chatCalls& chatEngine() { return *parts_.chats; }
  fileCalls& fileEngine() { return *parts_.files; }
  queueCalls& queueEngine() { return *parts_.queue; }
  // Runs a call command ("call.start", "call.accept", "call.decline",
  // "call.leave", "call.mute") on the call engine; errCallsDown while none
  // runs.
  Error callCommand(std::string_view name, const std::string& chat, bool on, bool recvOnly);

  // ---- The account storage chat (server_storage.cpp) ----
  // The recorded storage chat; empty when none or unreadable.
  std::string storageChatID();

  // Held across every read, change and write of the stored and forgotten
  // pool lists. Taken after mu_ or with mu_ released, never the reverse.
  std::mutex& poolsMu() { return poolsMu_; }

  // ---- Account import and export (server_account.cpp) ----
  // Takes on the account of a file: its identity (none on the node yet, or
  // the same), chats, pools and storage chat. One import runs at a time;
  // while one has begun and not finished, the mark file says so.
  Result<ImportResult> ImportAccount(std::string_view file, std::string_view password,
                                     opHeld held = opHeld::no);
  // The account file of the node's identity; without an open node it holds
  // no chats.
  Result<std::string> ExportAccount(std::string_view password, opHeld held = opHeld::no);
  // An identity exists and an import left its mark.
  bool importIncomplete() const;

 private:
  friend struct accountTransfer;
  std::mutex importMu_;  // one import at a time; taken inside the gate, before mu_
  poolPlan poolsPlanLocked();  // mu_ held
  // The storage chat on the opening road, with mu_ held: they read the
  // Server's fields directly.
  Result<std::string> ensureStorageChatLocked(const std::string& named);
  void rememberStorageChatLocked();
  std::string adoptStorageChatLocked();
  std::optional<engine::PoolCreds> personalPoolLocked();
  Result<engine::PoolCreds> derivedPersonalPoolLocked();
  Error rememberDerivedPoolLocked();
  Result<engine::PoolCreds> ensurePersonalPoolLocked();
  explicit Server(std::string dataDir, serverOptions opts);

  // The parts detached for closing, each possibly absent.
  struct nodeParts {
    std::shared_ptr<callEngine> calls;
    CancelFunc cancelTransport;
    std::function<void()> waitFleet;
    std::shared_ptr<engine::Node> node;
    std::unique_ptr<seal::Store> sealed;
    std::unique_ptr<store::Composite> composite;
    std::unique_ptr<sqlitestore::Store> sql;
    std::shared_ptr<sqlitestore::DB> db;
    CancelFunc nodeBgStop;
    std::shared_ptr<TaskGroup> nodeBg;
    std::shared_ptr<void> storesHeld;
    std::shared_ptr<leasesGone> storesGone;
  };

  Time now() const { return clockNow(clock_); }
  std::string path(std::string_view name) const;
  bool sealedLocked() const;  // mu_ held
  // Opening with mu_ held; on failure nothing is published.
  Error openLocked(const std::string& displayName, const std::string& lang);
  std::shared_ptr<relayFleet> startFleetLocked(engine::Node& node);
  void goNodeBgLocked(std::function<void(const Context& stop)> task);
  bool startNodeBgLocked(std::function<void(const Context& stop)> task);
  void stopCalls();
  callHooks callHooksFor(const std::shared_ptr<engine::Node>& node);
  void closeNode();
  nodeParts detachNode();  // mu_ held
  void closeParts(nodeParts& p);
  void finishNodeClose();
  void watchIdle(const Context& stop);

  const std::string dataDir_;
  const Time startedAt_;
  const Clock clock_;
  const std::chrono::nanoseconds idleTick_;
  serverParts parts_;

  std::mutex life_;
  opGate gate_;
  std::mutex poolsMu_;
  std::mutex planMu_;
  mutable std::mutex identityMu_;
  liveRegistry live_;
  std::unique_ptr<clientStore> clients_;
  std::unique_ptr<accessStore> access_;

  mutable std::mutex mu_;
  crypto::PrivateKey nodeKey_;
  std::shared_ptr<seal::File> sealFile_;
  seal::Key sealKey_;
  bool locked_ = false;
  Time lastPresence_;
  std::string relayURL_;
  BuddyLobby lobby_;
  bool closed_ = false;
  bool nodeClosing_ = false;
  CancelFunc stopIdle_;
  // the open node and its parts
  std::shared_ptr<sqlitestore::DB> db_;
  std::unique_ptr<sqlitestore::Store> sql_;
  std::unique_ptr<store::Composite> store_;
  std::unique_ptr<seal::Store> sealedStore_;
  storage::Store* keys_ = nullptr;
  // The owner every store lease shares while the node is open, and what
  // tells closing that the last one went.
  std::shared_ptr<void> storesHeld_;
  std::shared_ptr<leasesGone> storesGone_;
  std::shared_ptr<engine::Node> node_;
  std::shared_ptr<relayFleet> transport_;
  // transport_ for the call engine's tasks, read without mu_.
  std::atomic<std::shared_ptr<relayFleet>> callFleet_;
  CancelFunc cancelTransport_;
  std::shared_ptr<callEngine> calls_;
  std::shared_ptr<TaskGroup> nodeBg_;
  CancelFunc nodeBgStop_;
  Context nodeBgCtx_;

  TaskGroup idleTask_;
  // The connections' background tasks.
  TaskGroup tasks_;
  std::mutex poolsMadeMu_;  // a leaf: guards the two pools' making
  std::unique_ptr<workPool> framePool_;
  std::unique_ptr<workPool> commandPool_;
  Context closing_;
  CancelFunc cancelClosing_;
  std::atomic<uint64_t> nextSession_{0};
  int deviceReporters_ = 0;  // guarded by mu_
  std::unique_ptr<fileTickets> fileTickets_;  // made on first use, under mu_
  std::unique_ptr<uploads> uploadStore_;      // made on first use, under mu_

  singleFlight foreground_;
  callWakes callWakes_;

  mutable std::mutex frontMu_;  // guards frontConn_, front_
  const liveConn* frontConn_ = nullptr;
  bool front_ = false;
};

// The file exchange reason of each chat's pool for one build of the chat
// list: each slug is asked once per map.
class exchangeBlockedByPool {
 public:
  std::string of(Server& s, std::string_view chat);

 private:
  std::map<std::string, std::string, std::less<>> bySlug_;
};

// The facade's named error: its text is what the client sees, and the cause
// stays reachable for callers that test it by identity.
inline Error namedError(const Error& cause, std::string text) {
  return Join(std::move(text), {cause});
}

// The person object of a node: "id", "name", and "lang", "image",
// "coldPublicKey" when set.
json::Value selfView(engine::Node& node);

}  // namespace vox::rerave
