// Read marks ("read", rule "m": the larger position wins) and pins
// ("pinned", rule "l") of the storage chat, the order-key "now" and the
// first read position of a chat the node just entered.
#include "base/log.h"
#include "engine/account/account_state.h"
#include "engine/core/node.h"
#include "internal/microclock/microclock.h"

namespace vox::engine {

namespace {

// Builds the {"t": number} state that stateTime reads back; t is a reading position for marks and
// the pinning time for pins.
json::Value timeState(int64_t t) {
  json::Value s = json::Value::MakeObject();
  s.Set("t", t);
  return s;
}

}  // namespace

// The earlier of the two positions, with an invite key of 0 or less meaning none: join 100 and
// invite 40 give 40, while invite 0 or 150 gives 100.
int64_t firstReadPosition(int64_t joinSpot, int64_t inviteKey) {
  return inviteKey > 0 && inviteKey < joinSpot ? inviteKey : joinSpot;
}

// ---- Reading own values

bool accountState::ownAuthored(const storage::CollectionValue& v) {
  // A value without an author is accepted as own; only one naming another author is refused.
  if (v.Author.empty() || v.Author == n_.DID()) return true;
  std::lock_guard lk(foreignMu_);
  // The size test comes first and keeps the set bounded; once it is full, new foreign values are
  // still skipped, but silently. The zero bytes between the parts keep "a"+"bc" and "ab"+"c"
  // apart.
  if (warnedForeign_.size() < kMaxForeignWarnings &&
      warnedForeign_.insert(v.ChatID + '\0' + v.Name + '\0' + v.Key).second) {
    log::Warn("учётка: значение записано не своим устройством — пропущено",
              {{"chat", v.ChatID}, {"collection", v.Name}, {"key", v.Key}, {"author", v.Author}});
  }
  return false;
}

Result<std::vector<storage::CollectionValue>> accountState::ownValues(const std::string& chat,
                                                                      const std::string& name,
                                                                      bool* foreign) {
  VOX_ASSIGN_OR_RETURN(auto values, n_.store()->CollectionValues(chat, n_.DID(), name));
  std::vector<storage::CollectionValue> out;
  out.reserve(values.size());
  for (auto& v : values) {
    if (!ownAuthored(v)) {
      // The flag is only ever raised here, so the caller must set it to false beforehand.
      if (foreign != nullptr) *foreign = true;
      continue;
    }
    out.push_back(std::move(v));
  }
  return out;
}

Result<std::optional<CollectionValueRow>> accountState::ownValue(const std::string& chat,
                                                                 const std::string& name,
                                                                 const std::string& key,
                                                                 bool* foreign) {
  // One key's lookup: each own read-mark write asks for its current value.
  VOX_ASSIGN_OR_RETURN(auto found, n_.store()->GetCollectionValue(chat, n_.DID(), name, key));
  if (!found) return std::optional<CollectionValueRow>();
  const storage::CollectionValue& v = *found;
  if (!ownAuthored(v)) {
    // A foreign value looks the same as a missing one in the result; this flag is the only way to
    // tell them apart.
    if (foreign != nullptr) *foreign = true;
    return std::optional<CollectionValueRow>();
  }
  VOX_ASSIGN_OR_RETURN(auto row, collectionValueRow(chat, v.Owner, name, v.Key, v.Pointer,
                                                    v.State, v.TS, v.Author, v.RecordID));
  return std::optional<CollectionValueRow>(std::move(row));
}

// ---- Read marks

Result<std::map<std::string, int64_t>> accountState::readMarks() {
  std::map<std::string, int64_t> table;
  const std::string storage = n_.storageChat();
  if (storage.empty()) return table;
  auto values = ownValues(storage, "read");
  if (!values.ok()) return Errorf("позиции чтения: %w", values.error());
  for (const auto& v : *values) {
    if (!v.Key.starts_with(kChatKeyPrefix)) continue;
    // One row that cannot be read fails the whole table, unlike in pinnedAt, which skips such a
    // row.
    VOX_ASSIGN_OR_RETURN(auto row, collectionValueRow(storage, v.Owner, v.Name, v.Key, v.Pointer,
                                                      v.State, v.TS, v.Author, v.RecordID));
    if (!row.State) continue;
    auto [t, found] = stateTime(*row.State);
    // The key prefix is cut off, so the table is keyed by plain chat id. A position of 0 or less
    // counts as no mark.
    if (found && t > 0) table[v.Key.substr(kChatKeyPrefix.size())] = t;
  }
  return table;
}

Result<int64_t> accountState::readMark(const std::string& chat) {
  const std::string storage = n_.storageChat();
  if (storage.empty()) return int64_t{0};
  auto row = ownValue(storage, "read", std::string(kChatKeyPrefix) + chat);
  if (!row.ok()) return Errorf("позиция чтения: %w", row.error());
  if (!*row || !(*row)->State) return int64_t{0};
  auto [t, found] = stateTime(*(*row)->State);
  // 0 stands for no mark and cannot be mistaken for a position, since publishRead writes only
  // positive ones.
  return found && t > 0 ? t : int64_t{0};
}

Error accountState::publishRead(const std::string& chat, int64_t position) {
  const std::string storage = n_.storageChat();
  // The storage chat gets no read mark of its own.
  if (storage.empty() || position <= 0 || chat == storage) return {};
  const std::string key = std::string(kChatKeyPrefix) + chat;
  // A value by a foreign author comes back as absent here, so it does not hold back the own
  // position.
  VOX_ASSIGN_OR_RETURN(auto current, ownValue(storage, "read", key));
  if (current && current->State) {
    // With 200 stored, 150 and 200 return here and 201 is written.
    auto [t, found] = stateTime(*current->State);
    // Never backwards, and an equal position is not written again.
    if (found && t >= position) return {};
  }
  auto id = write(storage, "read", key, chatPointer(chat), timeState(position));
  if (!id.ok()) return id.error();
  return {};
}

// Copies every positive ReadAt of the local chats into the account's marks. It stops at the first
// failure, and running it again is harmless, because publishRead skips what is already there.
Error accountState::PublishReadMarks() {
  if (n_.storageChat().empty()) return {};
  auto chats = n_.store()->ListChats();
  if (!chats.ok()) return Errorf("позиции чтения: список чатов: %w", chats.error());
  for (const storage::Chat& chat : *chats) {
    if (chat.ReadAt <= 0) continue;
    if (Error err = publishRead(chat.ID, chat.ReadAt)) {
      return Errorf("позиции чтения: чат %s: %w", chat.ID, err);
    }
  }
  return {};
}

void accountState::readMarkArrived(const std::string& chat, const std::string& owner,
                                   const std::string& name, const std::string& key) {
  // Called for every winning record of every collection: the name first.
  if (name != "read" || owner != n_.DID() || !key.starts_with(kChatKeyPrefix)) return;
  const std::string storage = n_.storageChat();
  if (storage.empty() || chat != storage) return;
  // The mark sits in the storage chat, but the state pushed is that of the chat named in the key.
  n_.ports().timeline->pushChatState(key.substr(kChatKeyPrefix.size()));
}

// Gives a newly joined chat its first read position, unless the local store or the account's marks
// already hold one, which must not be replaced.
void accountState::markFirstJoinRead(const std::string& chat, int64_t inviteKey) {
  if (auto stored = n_.store()->GetChat(chat);
      stored.ok() && stored->has_value() && (*stored)->ReadAt > 0) {
    return;
  }
  auto marks = readMarks();
  if (!marks.ok()) {
    log::Warn("отметка прочтения присоединения: позиции не прочитаны",
              {{"чат", chat}, {"err", marks.error()}});
    // Without the marks there is no telling whether another device has already read this chat, so
    // no position is set.
    return;
  }
  if (auto it = marks->find(chat); it != marks->end() && it->second > 0) return;
  const int64_t position = firstReadPosition(joinSpotKey(chat), inviteKey);
  // Joining does not depend on the mark, so a failure is only logged.
  if (Error err = n_.MarkRead(chat, position)) {
    log::Warn("отметка прочтения присоединения не уехала в хранилище учётки",
              {{"чат", chat}, {"err", err}});
  }
}

// The order key of the node's own join event, or the present moment when the timeline cannot be
// read or holds no such event.
int64_t accountState::joinSpotKey(const std::string& chat) {
  auto items = n_.timelineAll(chat);
  if (items.ok()) {
    for (const TimelineItem& it : *items) {
      // TS less Offset is the order key: TS 1000 with offset 30 gives 970. The first match in the
      // list is taken.
      if (it.System == "join" && it.AuthorID == n_.DID()) return it.TS - it.Offset;
    }
  }
  return orderKeyNow();
}

int64_t accountState::orderKeyNow() {
  const int64_t stamp = microclock::Next();
  // transport() copies the attached network under the binding's lock; it
  // is asked after that lock is released.
  std::shared_ptr<Network> net = n_.transport();
  if (net) {
    // The same subtraction as for timeline items, so that the result can be compared with their
    // keys. Without a network or a known offset the bare stamp is used.
    if (auto offset = net->OffsetFor(stamp)) return stamp - *offset;
  }
  return stamp;
}

// ---- Pins

std::map<std::string, int64_t> accountState::pinnedAt() {
  std::map<std::string, int64_t> table;
  const std::string storage = n_.storageChat();
  if (storage.empty()) return table;
  auto values = ownValues(storage, "pinned");
  if (!values.ok()) {
    // The caller gets no error: unreadable pins look like no pins, with only this warning.
    log::Warn("узел: закрепления не прочитаны", {{"err", values.error()}});
    return table;
  }
  for (const auto& v : *values) {
    if (!v.Key.starts_with(kChatKeyPrefix)) continue;
    auto row = collectionValueRow(storage, v.Owner, v.Name, v.Key, v.Pointer, v.State, v.TS,
                                  v.Author, v.RecordID);
    // A row that is broken or has no state is skipped, and the other pins are kept.
    if (!row.ok() || !row->State) continue;
    auto [t, found] = stateTime(*row->State);
    if (found && t > 0) table[v.Key.substr(kChatKeyPrefix.size())] = t;
  }
  return table;
}

Error accountState::SetPinned(const std::string& chat, bool pinned) {
  const std::string storage = n_.storageChat();
  if (storage.empty()) return ErrNoAccountStorage;
  auto stored = n_.store()->GetChat(chat);
  if (!stored.ok() || !stored->has_value()) {
    return Join(Errorf("закрепление: чата %s нет", chat).text(), {ErrNoSuchChat});
  }
  const std::string key = std::string(kChatKeyPrefix) + chat;
  auto current = ownValue(storage, "pinned", key);
  if (!current.ok()) return Errorf("закрепление: %w", current.error());
  // Presence is judged by the state, not by the row, since unpinning writes a row without one. A
  // pin by a foreign author also counts as absent.
  const bool present = current->has_value() && (*current)->State.has_value();
  // Pinning a pinned chat keeps its first pin time.
  if (pinned == present) return {};
  // Unpinning writes an empty pointer and state over the same key.
  auto id = pinned ? write(storage, "pinned", key, chatPointer(chat), timeState(nowMicros()))
                   : write(storage, "pinned", key, json::Value(), json::Value());
  if (!id.ok()) return Errorf("закрепление: %w", id.error());
  return {};
}

// SetPinned refuses a chat that is not in the store, so this has to run while the chat is still
// stored.
void accountState::unpinLeft(const std::string& chat) {
  // Without a storage chat SetPinned returns an error, which would only log a needless warning.
  if (n_.storageChat().empty()) return;
  if (Error err = SetPinned(chat, false)) {
    log::Warn("узел: закрепление покинутого чата не снято", {{"chat", chat}, {"err", err}});
  }
}

}  // namespace vox::engine
