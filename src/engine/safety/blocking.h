// Blocked people and chats: marks in the account storage chat's "blocked"
// collection owned by the own DID, so that they follow the account to its
// other devices. Key "chat:"+id with pointer {"y": "chat", "i": id}, key
// "did:"+DID with pointer {"y": "account", "i": DID}, state {"t": Unix µs};
// unblocking writes a tombstone. Only values the own DID wrote count: a
// member of the storage chat cannot block or unblock for the account.
//
// Readers never fail loudly: a broken storage chat lets content through
// rather than dropping it. The listings return the first decode error and
// no partial list.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "engine/pipeline/decoder.h"
#include "engine/pipeline/keysource.h"
#include "engine/ports/ports.h"
#include "storage/records.h"
#include "storage/store.h"

namespace vox::engine {

class Node;

inline constexpr std::string_view kBlockedCollection = "blocked";

std::string BlockKey(const std::string& chat);
std::string PersonBlockKey(const std::string& did);

struct BlockedPerson {
  std::string DID;
  int64_t TS = 0;  // Unix µs of the mark
  bool operator==(const BlockedPerson&) const = default;
};

Error SetBlocked(Node& n, const std::string& chat, bool on);
bool IsBlocked(Node& n, const std::string& chat);
Error SetPersonBlocked(Node& n, const std::string& did, bool on);
bool IsPersonBlocked(Node& n, const std::string& did);
Result<std::vector<BlockedPerson>> BlockedPeople(Node& n);
Result<std::vector<BlockedChat>> BlockedChats(Node& n);

// Whether the envelope types dropped at intake hold the type: messages,
// edits, deletions, reactions, receipts and file announcements.
bool blockedIntakeType(std::string_view type);

// The metadata's type and author ("T", "S") when the chat's meta epoch
// opens the envelope and its signature holds with the sender's current or
// an earlier hot key; the content stays sealed. found is false otherwise.
struct metaAuthor {
  std::string Type;
  std::string Author;
  bool Found = false;
};
metaAuthor metaAuthorOf(KeySource& keys, const storage::RawEnvelope& raw);
metaAuthor metaAuthorOf(Node& n, const storage::RawEnvelope& raw);

// The intake filter over what it reads: the account's own "blocked" values
// of the storage chat and the chat keys. Runs under the chat's pipeline
// lock and takes no lock of its own.
struct blockedIntake {
  // The DIDs the account's own "blocked" values mark (the node reads them
  // through its one author-filtered reader, BlockedPeople).
  std::function<std::set<std::string>()> marked;
  KeySource& keys;
  std::string ownDID;
  std::string storageChat;

  // true drops an envelope of one of those types whose metadata author is
  // blocked (never the own DID). opened is the envelope as the pipeline
  // already opened it under the chat's lock, or null; its verified type
  // and sender then stand for the metadata's. raw.EventType is never
  // asked: on history roads it is the answerer's claim. An envelope whose
  // metadata does not open yet passes here and is logged unread; the
  // engine asks again, opened, the first time it is read
  // (Engine::refusedOnFirstRead).
  bool drops(const storage::RawEnvelope& raw, const Event* opened) const;
  // The DIDs marked blocked; empty without a storage chat or on a read
  // error, as IsPersonBlocked answers false then.
  std::set<std::string> blockedDIDs() const;
};

bool dropsBlockedContent(Node& n, const storage::RawEnvelope& raw, const Event* opened);

// The "replyTo" of a raw direct request; "" when it does not parse.
std::string replyAddressOf(const std::string& content);

}  // namespace vox::engine
