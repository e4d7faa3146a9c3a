// The account state that follows a person across the devices of one
// account, kept in the own collections of the account's storage chat: the
// chat roster ("chats"), read marks ("read"), pins ("pinned"), settings
// ("settings") and relay pools ("pools"), and the merge of an older storage
// chat into the current one. It is the node's collection hooks (records of
// the storage chat applied here call it) and backs the account members of
// the node's CollectionsPort.
//
// The storage chat is named by the configuration key "storage:chat", read
// through Node::storageChat at every use. Only values written by the own
// DID count: a member of the storage chat who re-declares a collection
// with a wider write right cannot speak for the account, so the hooks run
// only for own-authored records and every reader here skips values whose
// author is another DID.
//
// Locks: poolMu_ guards only the pool listener and is never held while the
// listener runs; foreignMu_ guards only the set of keys already warned
// about. No other lock is held, and none across a store or port call.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/json.h"
#include "collections/collections.h"
#include "engine/account/profile_image.h"
#include "engine/collections/node_collections.h"
#include "storage/records.h"

namespace vox::engine {

class Node;

// "закрепление: хранилище учётки не известно"; returned unwrapped.
extern const Error ErrNoAccountStorage;
// "узел: такого чата нет"
extern const Error ErrNoSuchChat;

// The field "t" of a state: an integer as it stands, a double truncated
// toward zero, a number kept as text when it parses as a base-10 int64.
// Anything else, or no "t", gives (0, false).
std::pair<int64_t, bool> stateTime(const json::Value& state);
// The same of one field of a state.
std::pair<int64_t, bool> stateTimeOf(const json::Value& state, std::string_view field);

// The key prefix of a chat's records in the storage chat's "chats", "read"
// and "pinned" collections, and the pointer those records carry.
inline constexpr std::string_view kChatKeyPrefix = "chat:";
json::Value chatPointer(const std::string& chat);

// The pool of a chat id: the text before its first ":", "" when there is
// none or it is the first character.
std::string chatPoolOf(const std::string& chat);

// The first read position of a chat just entered: the own join spot, or
// the invite's order key when that is positive and earlier.
int64_t firstReadPosition(int64_t joinSpot, int64_t inviteKey);

// One record of the account's "pools" collection as the listener gets it.
struct PoolRecord {
  std::string Slug;
  std::string RelayURL;
  std::string Name;
  std::string Key;
  std::string VaultPub;
  std::string VaultPriv;
  bool Removed = false;
};

// What one storage merge did.
struct StorageMergeCounts {
  int64_t Moved = 0;
  int64_t OwnNewer = 0;
  int64_t NoBody = 0;
  int64_t Failed = 0;
  bool operator==(const StorageMergeCounts&) const = default;
};

// Keys of foreign-authored values warned about once each; beyond it they
// are still skipped, without a word.
inline constexpr size_t kMaxForeignWarnings = 1024;

class accountState final : public collectionHooks {
 public:
  explicit accountState(Node& n);

  // ---- Chat roster ----
  Error PublishChatMembership(const std::string& chat);
  Error DropChatMembership(const std::string& chat);
  // The lifecycle's calls: failures are logged, never passed on.
  void announceMembership(const std::string& chat);
  void dropMembership(const std::string& chat);
  // One node task publishing the member chats the roster lacks.
  void ScheduleChatMembershipBackfill();
  Error PublishChatMemberships();
  // "ks": one element {"v", "m", "c"} per version, highest first.
  json::Value chatKeyEpochs(const std::string& chat);
  std::string genesisIDOf(const std::string& chat);
  void checkDeclaredGenesis(const std::string& chat, const std::string& declared);
  Error applyRosterRecord(const std::string& key, const std::optional<json::Value>& state);
  Error storeChatKeyEpochs(const std::string& chat, const json::Value* ks);

  // ---- Read marks and pins ----
  Result<std::map<std::string, int64_t>> readMarks();
  // The one chat's position from readMarks(), read alone; 0 for none.
  Result<int64_t> readMark(const std::string& chat);
  Error publishRead(const std::string& chat, int64_t position);
  Error PublishReadMarks();
  void markFirstJoinRead(const std::string& chat, int64_t inviteKey);
  int64_t joinSpotKey(const std::string& chat);
  int64_t orderKeyNow();
  std::map<std::string, int64_t> pinnedAt();
  Error SetPinned(const std::string& chat, bool pinned);
  void unpinLeft(const std::string& chat);

  // ---- Settings ----
  std::pair<std::string, bool> AccountSettingString(const std::string& name);
  std::pair<bool, bool> AccountSettingBool(const std::string& name);
  // The form that tells unreadable (an error) from absent (none).
  Result<std::optional<bool>> accountSettingBool(const std::string& name);

  // ---- Profile image (profile_image.h) ----
  profileImage& image() { return image_; }

  // ---- Pool records ----
  void OnPoolRecord(std::function<void(const PoolRecord&)> listener);

  // ---- Storage merge ----
  // The counts reached so far come back beside an error.
  std::pair<StorageMergeCounts, Error> MergeStorage(const std::string& source,
                                                    const std::string& target);
  struct body {
    std::optional<collections::Pointer> Pointer;
    std::optional<json::Value> State;
  };
  Result<std::optional<body>> readableBody(const std::string& chat, const std::string& name,
                                           const std::string& key, int64_t stamp);

  // ---- collectionHooks ----
  void applyChatMembership(const std::string& key,
                           const std::optional<collections::Pointer>& pointer,
                           const std::optional<json::Value>& state) override;
  void rememberContact(const std::string& key, const std::optional<json::Value>& state) override;
  void scheduleHotKeyFollow() override;
  void scheduleAvatarImageAdopt() override { image_.scheduleAvatarImageAdopt(); }
  void readMarkArrived(const std::string& chat, const std::string& owner,
                       const std::string& name, const std::string& key) override;
  void poolRecordArrived(const std::string& chat, const std::string& owner,
                         const std::string& name, const std::string& key,
                         const std::optional<json::Value>& state, bool tombstone) override;

  // Whether a stored value of an own collection was written by the own
  // DID; warns once per key when not.
  bool ownAuthored(const storage::CollectionValue& v);

  // The own values of a collection of the storage chat written by the own
  // DID. foreign, when given, is set when a value was skipped.
  Result<std::vector<storage::CollectionValue>> ownValues(const std::string& chat,
                                                          const std::string& name,
                                                          bool* foreign = nullptr);
  // The own value of one key: (row, found); a foreign-authored value is
  // reported through foreign and not found.
  Result<std::optional<CollectionValueRow>> ownValue(const std::string& chat,
                                                     const std::string& name,
                                                     const std::string& key,
                                                     bool* foreign = nullptr);

 private:
  // The setting's state field "v"; none when unset.
  Result<std::optional<json::Value>> settingValue(const std::string& name, bool* foreign);
  Result<std::string> write(const std::string& chat, const std::string& name,
                            const std::string& key, const json::Value& pointer,
                            const json::Value& state);
  int64_t nowMicros() const;

  Node& n_;
  profileImage image_{n_};

  std::mutex poolMu_;  // guards poolListener_ only
  std::function<void(const PoolRecord&)> poolListener_;

  std::mutex foreignMu_;  // guards warnedForeign_ only
  std::set<std::string> warnedForeign_;
};

}  // namespace vox::engine
