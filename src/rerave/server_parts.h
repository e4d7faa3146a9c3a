// The seams through which the facade's node opening reaches subsystems that
// are not built yet, one class per subsystem, each member a default that does
// what a node without that subsystem does (nothing, none, an empty plan).
// NewServer fills every empty seam with its default once; the facade never
// tests one for null. A subsystem derives from its seam and overrides what
// it owns.
//
// Every member is called during opening with the facade's state lock held:
// a seam must not call back into the Server's locked accessors or Node().
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "call/engine.h"
#include "call/stack.h"
#include "engine/account/account_state.h"
#include "engine/core/network.h"
#include "engine/core/node.h"
#include "rerave/commands/engine_calls.h"
#include "rerave/commands/chat_calls.h"
#include "rerave/commands/file_calls.h"
#include "rerave/commands/queue_calls.h"
#include "rerave/views/timeline_view.h"
#include "seal/seal_key.h"
#include "storage/store.h"

namespace vox::rerave {

// The node's kind, version and platform as presence reports them.
struct ClientIdentity {
  std::string Kind;
  std::string Version;
  std::string Platform;
};

// The call sound settings handed to the call engine. The node program sets
// Socket, Capture, Playback and RecvOnly from its flags; Binary and
// Descriptor are for embedders and tests.
struct MediaOptions {
  std::string Binary;
  std::string Socket;
  std::string Capture;
  std::string Playback;
  bool RecvOnly = false;
  int Descriptor = 0;

  // Capture, or "device" when empty.
  std::string capture() const;
  // Where one remote spot plays: "device" when Playback is empty; with
  // "wav:" and an existing directory, a file in it named after the spot;
  // otherwise Playback unchanged.
  std::string playbackFor(const std::string& spot) const;
};

// The keeper-service descriptor handed to every opened node.
struct BuddyLobby {
  std::string ChatID;
  std::string DID;
  std::string ColdPublicKey;
  std::string HotPublicKey;
  std::string Proof;
  std::string MailboxPublicKey;

  friend bool operator==(const BuddyLobby&, const BuddyLobby&) = default;
};

// What the node is handed right after it is built.
struct nodeSettings {
  ClientIdentity client;
  // Whether a connection last reported a person in front of the device.
  std::function<bool()> personFront;
  BuddyLobby lobby;
  // Keeps a changed identity sealed on disk; answers the save's error.
  std::function<Error(const identity::Identity&)> identitySink;
};

// ---- Engine models: the parts Node::New is given ----
class nodeModels {
 public:
  virtual ~nodeModels() = default;
  // Default: empty parts, which the node fills with its own defaults.
  virtual engine::NodeParts parts() { return {}; }
};

// ---- Subsystem 6: the relay fleet ----
// One pool with the relay address that serves it ("" for the home relay).
struct plannedPool {
  engine::PoolCreds Creds;
  std::string RelayURL;
};
// The pools and the home relay address.
struct poolPlan {
  std::vector<plannedPool> Pools;
  std::string HomeRelay;
};

class relayFleet {
 public:
  virtual ~relayFleet() = default;
  // The home relay's STUN/TURN servers (from its cache while fresh); none
  // when the fleet has no relay. Default: none.
  virtual std::optional<Result<std::vector<call::ICEServer>>> homeICEServers(
      const Context& /*ctx*/) {
    return std::nullopt;
  }
  // Makes sure the home relay holds fresh STUN/TURN servers: none without
  // a home relay, else whether it does. Default: none.
  virtual std::optional<bool> warmHomeICE(const Context& /*ctx*/) { return std::nullopt; }
  // What the node is attached to.
  virtual std::shared_ptr<engine::Network> network() = 0;
  // Starts the fleet's tasks under ctx and returns.
  virtual void Run(const Context& ctx) = 0;
  // Returns once every relay connection has ended (after ctx is cancelled).
  virtual void Wait() = 0;
  virtual void Apply(const poolPlan& plan) = 0;
};

class fleetSteps {
 public:
  virtual ~fleetSteps() = default;
  // An empty fleet. Default: none, and no fleet starts.
  virtual std::shared_ptr<relayFleet> makeFleet() { return nullptr; }
};

// ---- Subsystem 10: pools and the account storage chat ----
class accountStateSteps;
// What merging older storage chats works with besides the node: the store
// the node runs on, its seal key, the home pool's slug as the opening saw
// it, and the account state that copies the records.
struct storageMerge {
  storage::Store* store = nullptr;
  seal::Key key;
  std::string homeSlug;
  accountStateSteps* state = nullptr;
};
class accountSteps {
 public:
  virtual ~accountSteps() = default;
  // For a new identity: makes sure an account storage chat exists; for an
  // existing one: remembers the chat the store names.
  virtual Error storageChat(engine::Node& /*node*/, bool /*fresh*/) { return {}; }
  // Makes the account storage chat ("Sync", group, basic, open) in the
  // personal pool and answers its id.
  virtual Result<std::string> createStorageChat(engine::Node& node,
                                                const engine::PoolCreds& pool);
  // Merges older account storage chats into the current one; a background
  // task that returns soon after stop ends. Default: mergeLegacyStorages.
  virtual void mergeOlderStorage(const Context& stop, engine::Node& node,
                                 const storageMerge& with);
};

// ---- Subsystem 11: knocks, presence, guard ----
class peopleSteps {
 public:
  virtual ~peopleSteps() = default;
  virtual void handSettings(engine::Node& /*node*/, const nodeSettings& /*s*/) {}
  virtual void handLobby(engine::Node& /*node*/, const BuddyLobby& /*lobby*/) {}
  virtual void setMailboxKey(engine::Node& /*node*/, const std::string& /*vaultPublicKey*/) {}
  virtual void startPushNotices(engine::Node& /*node*/) {}
  // The node's own contact card for the profile view; none without a
  // mailbox key.
  virtual std::optional<json::Value> ownCard(engine::Node& /*node*/) { return std::nullopt; }
};

// ---- Subsystem 12: collections and account state ----
// "rerave: состояние учётки ещё не собрано"
extern const Error errAccountStateNotBuilt;
// A record of the account's "pools" collection as the account state
// delivers it.
using accountPoolRecord = engine::PoolRecord;
// What one merge of an older storage chat did: records moved, kept because
// the current chat's own record is as new or newer, left without a readable
// body, and refused by the write.
struct storageMergeCounts {
  int64_t Moved = 0;
  int64_t OwnNewer = 0;
  int64_t NoBody = 0;
  int64_t NotWritten = 0;
};
class accountStateSteps {
 public:
  virtual ~accountStateSteps() = default;
  // Copies from older into current every own record of the account
  // collections that is newer there; called by the merge task, with no lock
  // of the facade held. Default: errAccountStateNotBuilt.
  virtual Result<storageMergeCounts> mergeStorage(engine::Node& node, const std::string& older,
                                                  const std::string& current);
  // Sets the one listener of the account's pool records. Default: no record
  // is ever delivered, answered with errAccountStateNotBuilt.
  virtual Error onPoolRecord(engine::Node& node,
                             std::function<void(const accountPoolRecord&)> listener);
  virtual Error publishReadMarks(engine::Node& /*node*/) { return {}; }
  virtual void scheduleMembershipBackfill(engine::Node& /*node*/) {}
};
// The facade's default: the node's own account state.
class nodeAccountStateSteps final : public accountStateSteps {
 public:
  Result<storageMergeCounts> mergeStorage(engine::Node& node, const std::string& older,
                                          const std::string& current) override;
  Error onPoolRecord(engine::Node& node,
                     std::function<void(const accountPoolRecord&)> listener) override;
  Error publishReadMarks(engine::Node& node) override;
  void scheduleMembershipBackfill(engine::Node& node) override;
};

// ---- Subsystem 15: calls ----
// "звонки не подняты"
extern const Error errCallsDown;
class callEngine {
 public:
  virtual ~callEngine() = default;
  // Leaves an active call and waits for its announcements.
  virtual void Close() = 0;
  // The own call in the chat; recvOnly listens without sending sound.
  // Default: no call is placed, answered with errCallsDown.
  virtual Error StartAs(const std::string& /*chat*/, bool /*recvOnly*/) { return errCallsDown; }
  virtual Error AcceptAs(const std::string& /*chat*/, bool /*recvOnly*/) { return errCallsDown; }
  virtual Error Decline(const std::string& /*chat*/) { return errCallsDown; }
  virtual Error Leave(const std::string& /*chat*/) { return errCallsDown; }
  virtual Error SetMuted(const std::string& /*chat*/, bool /*on*/) { return errCallsDown; }
  // The chat's call as the "call" view shows it. Default: idle.
  virtual call::CallView View(const std::string& chat) {
    call::CallView v;
    v.ChatID = chat;
    v.Phase = "idle";
    return v;
  }
  // The chat of the own call that is live; empty when none.
  virtual std::string LiveChat() { return ""; }
};

// What the facade gives the call engine of a node it opens. None of these
// waits for the facade's locks or its operation gate.
struct callHooks {
  // Every visible change of the engine: the general notice, the foreground
  // chats, the "call" views.
  std::function<void()> changed;
  // The transport fleet of the moment, taken under the facade's lock.
  std::function<std::shared_ptr<relayFleet>()> fleet;
};

class callSteps {
 public:
  virtual ~callSteps() = default;
  // Starts the call engine as the node's call sink. Default: none, so the
  // call commands answer that calls are not up.
  virtual std::shared_ptr<callEngine> startCalls(const std::shared_ptr<engine::Node>& /*node*/,
                                                 const MediaOptions& /*media*/,
                                                 callHooks /*hooks*/) {
    return nullptr;
  }
};

// ---- Subsystems 5 and 14: what the timeline view reads ----
// Called by the view's draws, not during opening: no facade lock is held.
// "узел: файлы чата в этой сборке ещё не ведутся"
extern const Error errChatFilesNotBuilt;
class timelineSteps {
 public:
  virtual ~timelineSteps() = default;
  // The chat's timeline window: the newest limit items, or about the around
  // id (else the around time) when given. Default: the node's window.
  virtual Result<TimelineWindowView> window(engine::Node& node, const std::string& chat,
                                            int64_t limit, const std::string& around,
                                            int64_t aroundTS);
  // The chat's file records. Default: the node's file list.
  virtual Result<std::vector<FileItem>> files(engine::Node& node, const std::string& chat);
  // Up to count items older than the border id; nullopt when the engine
  // cannot answer from what it holds. Default: the node's growth read.
  virtual Result<std::optional<TimelineWindowView>> grow(engine::Node& node,
                                                         const std::string& chat,
                                                         const std::string& border, int64_t count);
};

struct serverParts {
  std::shared_ptr<nodeModels> models;
  std::shared_ptr<fleetSteps> fleet;
  std::shared_ptr<accountSteps> account;
  std::shared_ptr<peopleSteps> people;
  std::shared_ptr<accountStateSteps> accountState;
  std::shared_ptr<callSteps> calls;
  // The engine calls of the profile setters, invite description and search.
  std::shared_ptr<nodeCalls> engine;
  // The engine calls of the chat, member, invite, message and switch
  // commands.
  std::shared_ptr<chatCalls> chats;
  std::shared_ptr<timelineSteps> timeline;
  // The engine calls of the file commands.
  std::shared_ptr<fileCalls> files;
  // The engine calls of the play-queue commands and the queue and
  // playlists views.
  std::shared_ptr<queueCalls> queue;

  void resolveDefaults() {
    if (!models) models = std::make_shared<nodeModels>();
    if (!fleet) fleet = std::make_shared<fleetSteps>();
    if (!account) account = std::make_shared<accountSteps>();
    if (!people) people = std::make_shared<peopleSteps>();
    if (!accountState) accountState = std::make_shared<accountStateSteps>();
    if (!calls) calls = std::make_shared<callSteps>();
    if (!engine) engine = std::make_shared<nodeCalls>();
    if (!chats) chats = std::make_shared<chatCalls>();
    if (!timeline) timeline = std::make_shared<timelineSteps>();
    if (!files) files = std::make_shared<fileCalls>();
    if (!queue) queue = std::make_shared<queueCalls>();
  }
};

}  // namespace vox::rerave
