/*
 * Keeps block marks for people and chats as values in the account storage chat, and decides from
 * the person marks which incoming envelopes are kept out. The setters write a mark or clear it
 * through one shared writer, and blocking a person then also removes their pending knocks. Single
 * lookups read one key, while the listings decode the whole collection. The intake check starts
 * from the listing of people and matches it against an envelope's author, taken from the opened
 * event or else from its verified metadata. Chat marks play no part in that check.
 */
#include "engine/safety/blocking.h"

#include <algorithm>
#include <array>
#include <chrono>

#include "base/log.h"
#include "engine/account/account_state.h"
#include "engine/collections/node_collections.h"
#include "engine/core/node.h"
#include "engine/knocks/knocks.h"
#include "knock/contents.h"
#include "protocol/parse.h"

namespace vox::engine {

namespace {

// Person and chat marks share one collection, so the prefix keeps their keys apart.
constexpr std::string_view kChatPrefix = "chat:";
constexpr std::string_view kPersonPrefix = "did:";

// Types outside this list, such as "J" or "SC", pass even from a blocked author.
constexpr std::array<std::string_view, 7> kBlockedIntakeTypes = {"M",  "E",  "D", "RC",
                                                                  "RX", "RR", "FA"};

json::Value pointerOf(std::string_view type, const std::string& id) {
  json::Value p = json::Value::MakeObject();
  p.Set("y", std::string(type));
  p.Set("i", id);
  return p;
}

// With on false, pointer and state stay default-constructed, which clears the mark. Readers
// therefore test for a state, not merely for the row's existence.
Error writeMark(Node& n, const std::string& storage, const std::string& key,
                std::string_view type, const std::string& id, bool on) {
  json::Value pointer, state;
  if (on) {
    pointer = pointerOf(type, id);
    state = json::Value::MakeObject();
    state.Set("t", n.executor().wallNowMicros());
  }
  return n.ports()
      .collections->WriteState(storage, n.DID(), std::string(kBlockedCollection), key, pointer, state)
      .error();
}

// Answers false alike for no storage chat, a failed read, a missing value and a cleared one; a
// caller cannot tell these apart.
bool markSet(Node& n, const std::string& key) {
  const std::string storage = n.storageChat();
  if (storage.empty()) return false;
  auto row = n.account().ownValue(storage, std::string(kBlockedCollection), key);
  return row.ok() && row->has_value() && (*row)->State.has_value();
}

// The own values of the collection, decoded, in key order.
Result<std::vector<CollectionValueRow>> markRows(Node& n, const std::string& storage) {
  VOX_ASSIGN_OR_RETURN(auto values, n.account().ownValues(storage, std::string(kBlockedCollection)));
  std::vector<CollectionValueRow> rows;
  rows.reserve(values.size());
  for (const auto& v : values) {
    VOX_ASSIGN_OR_RETURN(auto row, collectionValueRow(v.ChatID, v.Owner, v.Name, v.Key, v.Pointer,
                                                      v.State, v.TS, v.Author, v.RecordID));
    rows.push_back(std::move(row));
  }
  return rows;
}

// Forgets the pending knocks of did, if any; the record is rewritten only
// when one was there.
Error forgetKnocksOf(Node& n, const std::string& did) {
  knockDesk* desk = deskOf(n);
  if (desk == nullptr) return {};
  auto list = desk->loadKnocks();
  // A failed load is not taken as "nothing there": it falls through to forgetKnocksFrom, so the
  // early return needs a list that was read and holds no knock from did.
  if (list.ok() && std::none_of(list->begin(), list->end(),
                                [&](const PendingKnock& k) { return k.From == did; })) {
    return {};
  }
  VOX_RETURN_IF_ERROR(desk->forgetKnocksFrom(did));
  n.notify();
  return {};
}

}  // namespace

std::string BlockKey(const std::string& chat) { return std::string(kChatPrefix) + chat; }
std::string PersonBlockKey(const std::string& did) { return std::string(kPersonPrefix) + did; }

// Writes only the mark: pending knocks stay as they are, unlike when a person is blocked.
Error SetBlocked(Node& n, const std::string& chat, bool on) {
  const std::string storage = n.storageChat();
  if (storage.empty()) return ErrNoAccountStorage;
  if (Error err = writeMark(n, storage, BlockKey(chat), "chat", chat, on)) {
    return Errorf("блок чата: %w", err);
  }
  return {};
}

bool IsBlocked(Node& n, const std::string& chat) { return markSet(n, BlockKey(chat)); }

// The mark is written before the knocks are forgotten. If the second step fails, the error is
// returned but the person stays marked; calling again with on true repeats both steps. Unblocking
// brings no forgotten knock back.
Error SetPersonBlocked(Node& n, const std::string& did, bool on) {
  if (did.empty()) return Errorf("блок человека: не назван DID");
  const std::string storage = n.storageChat();
  if (storage.empty()) return ErrNoAccountStorage;
  if (Error err = writeMark(n, storage, PersonBlockKey(did), "account", did, on)) {
    return Errorf("блок человека: %w", err);
  }
  // A request the person left before the block would still be listed, and
  // accepting it would open a direct chat with them and tell them so.
  if (on) {
    if (Error err = forgetKnocksOf(n, did)) return Errorf("блок человека: стуки не забыты: %w", err);
  }
  return {};
}

bool IsPersonBlocked(Node& n, const std::string& did) {
  if (did.empty()) return false;
  return markSet(n, PersonBlockKey(did));
}

Result<std::vector<BlockedPerson>> BlockedPeople(Node& n) {
  const std::string storage = n.storageChat();
  if (storage.empty()) return std::vector<BlockedPerson>{};
  VOX_ASSIGN_OR_RETURN(auto rows, markRows(n, storage));
  std::vector<BlockedPerson> out;
  for (const auto& r : rows) {
    // People are recognised by key, not by pointer. Skipped are cleared marks, chat keys and a
    // bare "did:", which would otherwise list an empty DID.
    if (!r.State || !r.Key.starts_with(kPersonPrefix) || r.Key.size() == kPersonPrefix.size()) {
      continue;
    }
    // Strips exactly one prefix. The DID "did:other" is stored under "did:did:other", and dropping
    // the first four characters gives "did:other" back.
    out.push_back({r.Key.substr(kPersonPrefix.size()), r.TS});
  }
  return out;
}

Result<std::vector<BlockedChat>> BlockedChats(Node& n) {
  const std::string storage = n.storageChat();
  if (storage.empty()) return std::vector<BlockedChat>{};
  VOX_ASSIGN_OR_RETURN(auto rows, markRows(n, storage));
  std::vector<BlockedChat> out;
  for (const auto& r : rows) {
    // Here the pointer decides and supplies the chat ID; the key is not looked at.
    if (!r.State || !r.Pointer || r.Pointer->Y != "chat" || r.Pointer->I.empty()) continue;
    out.push_back({r.Pointer->I, r.TS});
  }
  return out;
}

bool blockedIntakeType(std::string_view type) {
  for (std::string_view t : kBlockedIntakeTypes) {
    if (t == type) return true;
  }
  return false;
}

// Each failing step (decoding the envelope, finding its epoch keys, parsing) returns the default
// result with Found false, so the caller sees one "author unknown" answer.
metaAuthor metaAuthorOf(KeySource& keys, const storage::RawEnvelope& raw) {
  auto env = protocol::UnmarshalEnvelope(raw.JSON);
  if (!env.ok()) return {};
  EpochPair pair = EpochPairFor(keys, raw.ChatID, *env);
  if (!pair.Found) return {};
  protocol::ParseParams p;
  p.Envelope = &*env;
  p.MetaKey = pair.Meta.Key;
  const std::string chat = raw.ChatID;
  const int64_t ts = raw.TS;
  // The sender key is looked up for the envelope's own time, not the present. Chat and time are
  // captured by value, but keys by reference, so the callbacks must not outlive it.
  p.SenderKey = [&keys, chat, ts](const std::string& did) { return SeatKeyAt(keys, chat, did, ts); };
  p.KeyHistory = [&keys, chat](const std::string& did) { return keys.PrevHotPubs(chat, did); };
  auto res = protocol::ParseEnvelope(p);
  if (!res.ok()) return {};
  metaAuthor out;
  out.Type = std::string(res->Metadata.GetString("T"));
  out.Author = std::string(res->Metadata.GetString("S"));
  // Found depends on the author alone; Type may still be empty, and an empty type matches no
  // blocked type.
  out.Found = !out.Author.empty();
  return out;
}

metaAuthor metaAuthorOf(Node& n, const storage::RawEnvelope& raw) {
  return metaAuthorOf(n.keys(), raw);
}

std::set<std::string> blockedIntake::blockedDIDs() const {
  if (storageChat.empty() || !marked) return {};
  return marked();
}

// Checks run from cheap to costly: the type of an opened event, then the block list, and only then
// the metadata. An opened "J" returns false before any read, while an opened "M" goes on to have
// its sender looked up in the list.
bool blockedIntake::drops(const storage::RawEnvelope& raw, const Event* opened) const {
  if (opened != nullptr && !blockedIntakeType(opened->Type)) return false;
  // Nobody blocked: the same answer without opening the metadata.
  const std::set<std::string> blocked = blockedDIDs();
  if (blocked.empty()) return false;
  std::string type, author;
  if (opened != nullptr) {
    type = opened->Type;
    author = opened->Sender;
  } else {
    metaAuthor m = metaAuthorOf(keys, raw);
    // An unknown author lets the envelope through.
    if (!m.Found) return false;
    type = m.Type;
    author = m.Author;
  }
  // The type is tested again because without an opened event it only became known from the
  // metadata. The own DID passes even when marked.
  if (!blockedIntakeType(type) || author.empty() || author == ownDID) return false;
  if (blocked.count(author) == 0) return false;
  log::Info("чёрный список: кадр не всасываем",
            {{"chat", raw.ChatID}, {"тип", type}, {"автор", author}});
  return true;
}

bool dropsBlockedContent(Node& n, const storage::RawEnvelope& raw, const Event* opened) {
  auto marked = [&n] {
    std::set<std::string> out;
    auto people = BlockedPeople(n);
    // A listing error yields an empty set, so one undecodable value in the collection suspends the
    // filter instead of dropping content.
    if (!people.ok()) return out;
    for (const BlockedPerson& p : *people) out.insert(p.DID);
    return out;
  };
  return blockedIntake{marked, n.keys(), n.DID(), n.storageChat()}.drops(raw, opened);
}

// An empty result means either that parsing failed or that the request names no reply address.
std::string replyAddressOf(const std::string& content) {
  auto req = knock::ParseDirectRequest(content);
  return req.ok() ? req->ReplyTo : std::string();
}

}  // namespace vox::engine
