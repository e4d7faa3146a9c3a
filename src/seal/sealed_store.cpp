/*
 * Stands between callers and the wrapped store: writes seal the secret fields and pass the record
 * down, reads fetch from below and open the same fields in the result. Record fields are turned by
 * Store::turn, which is handed Key::Seal or Key::Open, so one helper per record type serves both
 * directions. Timeline rows also use OpenedCache, where a ticket taken before the read and forgets
 * around the write keep outdated payloads out. A batch gets a second Store that shares the key and
 * cache but only notes the rows it wrote, and RunBatch forgets them once the batch has ended.
 */
#include "seal/sealed_store.h"

#include <utility>

#include "base/encoding.h"
#include "base/format.h"
#include "crypto/primitives.h"
#include "sqlitestore/store.h"

namespace vox::seal {

using storage::ChatKey;
using storage::ChatState;
using storage::FileRecord;
using storage::PendingSend;
using storage::StringList;
using storage::TimelineEvent;
using storage::TimelineSelect;

namespace {

// The NUL between the two ids keeps pairs apart that would otherwise join into the same text: "ab"
// with "c" and "a" with "bc" give different keys, as long as a chat id holds no NUL itself.
std::string cacheKey(const std::string& chatID, const std::string& eventID) {
  std::string k;
  k.reserve(chatID.size() + 1 + eventID.size());
  k += chatID;
  k += '\0';
  k += eventID;
  return k;
}

}  // namespace

// ---- Opened-payload cache

uint64_t OpenedCache::Ticket() {
  std::lock_guard lock(mu_);
  // Only Forget advances writes_, so a ticket is the number of forgets so far. If Put finds the
  // same number later, no row at all was forgotten in between.
  return writes_;
}

std::optional<std::string> OpenedCache::Get(const std::string& chatID, const std::string& eventID) {
  const std::string k = cacheKey(chatID, eventID);
  std::lock_guard lock(mu_);
  if (auto it = young_.find(k); it != young_.end()) return it->second;
  auto it = old_.find(k);
  if (it == old_.end()) return std::nullopt;
  // Copied before the promotion, because a rotation replaces old_ and would destroy the string
  // that the iterator points to, while the payload is still to be returned.
  std::string payload = it->second;
  // The entry stays in old_ as well. That does no harm, since young_ is looked up first and Forget
  // erases the key from both maps.
  young_.emplace(k, payload);
  // bytes_ counts the payloads of the young generation alone, without keys and without old_, so
  // the cache as a whole can hold roughly twice kOpenedCacheBytes of payload.
  bytes_ += static_cast<int64_t>(payload.size());
  if (bytes_ > kOpenedCacheBytes) rotateLocked();
  return payload;
}

void OpenedCache::Put(const std::string& chatID, const std::string& eventID,
                      const std::string& payload, uint64_t ticket) {
  std::string k = cacheKey(chatID, eventID);
  std::lock_guard lock(mu_);
  // With ticket 5 and writes_ at 8, forgets 6, 7 and 8 happened since the read began. All three
  // are remembered only if the front of forgets_ is number 6 or lower; with 7 at the front, forget
  // 6 could have been of this row, so nothing is filled.
  if (writes_ != ticket) {
    // Writes happened since the read began: fill only when all of them are
    // still remembered and none was of this row.
    if (forgets_.empty() || forgets_.front().first > ticket + 1) return;
    // forgotAt_ holds the latest forget of the row. With ticket 5, a value of 5 or less was
    // already counted when the ticket was taken; 6 or more means a write overtook this read.
    if (auto it = forgotAt_.find(k); it != forgotAt_.end() && it->second > ticket) return;
  }
  // Two readers may open the same row at once. Without this check the second would add its size to
  // bytes_ although emplace inserts nothing, and the generation would rotate too early.
  if (young_.count(k) != 0) return;
  bytes_ += static_cast<int64_t>(payload.size());
  young_.emplace(std::move(k), payload);
  if (bytes_ > kOpenedCacheBytes) rotateLocked();
}

void OpenedCache::Forget(const std::string& chatID, const std::string& eventID) {
  std::string k = cacheKey(chatID, eventID);
  std::lock_guard lock(mu_);
  if (auto it = young_.find(k); it != young_.end()) {
    // Has to mirror what Get and Put added. The old generation is not part of bytes_, so erasing
    // from old_ below needs no such step.
    bytes_ -= static_cast<int64_t>(it->second.size());
    young_.erase(it);
  }
  old_.erase(k);
  // Counted even when the row was not cached, because a read of it may be under way and must still
  // be refused when it comes to Put.
  ++writes_;
  // Recorded before the key is moved into the queue on the next statement, which leaves k
  // unusable.
  forgotAt_[k] = writes_;
  forgets_.emplace_back(writes_, std::move(k));
  // Bounds the memory of forgets. After forget 4097 the front is number 2, so a read holding
  // ticket 0 can no longer be checked and fills nothing, while ticket 1 still can.
  while (forgets_.size() > kForgetWindow) {
    auto& [at, key] = forgets_.front();
    // The row may have been forgotten again since. If it was forgotten as numbers 3 and 9,
    // dropping 3 must leave the 9 in forgotAt_, or a read with ticket 5 would pass the check in
    // Put.
    if (auto it = forgotAt_.find(key); it != forgotAt_.end() && it->second == at) {
      forgotAt_.erase(it);
    }
    // Comes last, since at and key are references into the front element.
    forgets_.pop_front();
  }
}

// Call with mu_ held. What was read or added since the last rotation lives on for one more
// generation; entries of old_ that no Get copied forward are gone.
void OpenedCache::rotateLocked() {
  old_ = std::move(young_);
  // A moved-from map is valid but its contents are unspecified, so it is emptied explicitly to
  // agree with the zero in bytes_.
  young_ = {};
  bytes_ = 0;
}

int64_t OpenedCache::bytes() {
  std::lock_guard lock(mu_);
  return bytes_;
}

size_t OpenedCache::youngSize() {
  std::lock_guard lock(mu_);
  return young_.size();
}

size_t OpenedCache::oldSize() {
  std::lock_guard lock(mu_);
  return old_.size();
}

// ---- Building the layer

Store::Store(storage::Store* inner, Key key)
    : ForwardingStore(inner), key_(std::move(key)), opened_(&ownCache_) {}

// The cache is shared by pointer, so a batch's layer never touches its ownCache_. A non-null
// written_ is what marks the layer as a batch's: PutTimelineEvent, cached, remember and the
// destructor all test it. The list must outlive the layer, which RunBatch ensures by declaring it
// outside the lambda.
Store::Store(storage::Store* tx, const Store& outer, Written* written)
    : ForwardingStore(tx), key_(outer.key_), opened_(outer.opened_), written_(written) {}

Error Store::RunBatch(const std::function<Error(storage::Store&)>& fn) {
  auto* below = storage::DirectBatchWriter(inner_);
  // Here fn writes through this layer itself, so each timeline write does its own forgetting and
  // no list is needed.
  if (below == nullptr) return fn(*this);
  Written written;
  Error err = below->RunBatch([&](storage::Store& tx) -> Error {
    Store layer(&tx, *this, &written);
    return fn(layer);
  });
  // Runs whether or not the batch failed. Besides erasing entries, each forget advances the ticket
  // count, so a reader outside that fetched the payload from before the commit and has not filled
  // the cache yet is turned away by Put. A row listed twice is merely forgotten twice.
  for (const auto& [chatID, eventID] : written) opened_->Forget(chatID, eventID);
  return err;
}

Result<std::unique_ptr<Store>> Wrap(storage::Store* store, const Key& key) {
  static const Error kNothing = Error::New("seal: нечего оборачивать");
  static const Error kNoKey = Error::New("seal: обёртка без ключа печати не запирает ничего");
  if (store == nullptr) return kNothing;
  if (key.size() != kKeySize) return kNoKey;
  auto layer = std::make_unique<Store>(store, key);
  // A run of SealWrittenBefore cut short left rows in clear; finish it
  // before anyone writes through the layer.
  if (storage::Port<sqlitestore::Store>(store) != nullptr) {
    auto pending = layer->ConversionPending();
    if (!pending.ok()) return pending.error();
    if (*pending) {
      int64_t converted = 0;
      // On failure the caller gets the error and no layer, so nobody goes on to write through a
      // store that is only partly converted.
      if (Error err = layer->SealWrittenBefore(converted)) {
        return Errorf("seal: запечатывание не закончено: %w", err);
      }
    }
  }
  // The SQL store is given a bare pointer, not ownership. It is set after the conversion, when no
  // error return is left that would destroy the layer, and the destructor takes it back.
  if (auto* keys = storage::Port<storage::ChunkPlaceKeys>(store)) {
    keys->SetFileKeyReader(layer.get());
  }
  return layer;
}

Store::~Store() {
  // A batch's layer was never handed to the SQL store.
  if (written_ != nullptr) return;
  // Reaches into the wrapped store, which therefore has to be still alive when the layer is
  // destroyed.
  if (auto* keys = storage::Port<storage::ChunkPlaceKeys>(inner_)) keys->ClearFileKeyReader(this);
}

// ---- Term fingerprints

std::string TermKey(const Key& key) { return crypto::HMACSHA256(key.bytes(), kTermKeyLabel); }

// The same term under the same key gives the same fingerprint, which is what lets the index match
// words it does not hold. The 32-byte MAC is cut to 16 bytes, that is 128 bits, and at 6 bits a
// character this makes 22 characters without padding. Changing the label, the cut or the encoding
// would orphan the fingerprints already stored.
std::string TermFingerprint(const Key& key, const std::string& term) {
  std::string mac = crypto::HMACSHA256(TermKey(key), term);
  return Base64RawURLEncode(std::string_view(mac).substr(0, 16));
}

std::string Store::TermFingerprint(const std::string& term) const {
  return seal::TermFingerprint(key_, term);
}

// ---- Sealing and opening records in place

Error Store::turn(Turn how, std::string& field, const char* what, const std::string& id) const {
  // The result is kept apart from the field until it is known to be good, so a failed turn leaves
  // the field as it was. The error carries the kind of field and the record's id, not the field's
  // value.
  auto turned = (key_.*how)(field);
  if (!turned.ok()) return Errorf("seal: %s %s: %w", what, id, turned.error());
  field = std::move(turned).value();
  return {};
}

Error Store::turnChatKey(Turn how, ChatKey& k) const {
  return turn(how, k.JWK, "ключ чата", k.ID);
}

Error Store::turnFileKeys(Turn how, FileRecord& f) const {
  VOX_RETURN_IF_ERROR(turn(how, f.EK, "ключ файла", f.FileID));
  return turn(how, f.IV, "вектор файла", f.FileID);
}

// The chat id is passed separately and serves only the error text: ChatStates takes it from the
// map key, PutChatState from the record.
Error Store::turnChatState(Turn how, ChatState& s, const std::string& chatID) const {
  VOX_RETURN_IF_ERROR(turn(how, s.LastText, "строка списка", chatID));
  VOX_RETURN_IF_ERROR(turn(how, s.LastAuthor, "автор строки списка", chatID));
  // An empty LastItem stays empty in both directions, while the text and the author are turned
  // even when empty. A change to this test must cover sealing and opening alike, or one side would
  // meet a value the other did not produce.
  if (s.LastItem.empty()) return {};
  return turn(how, s.LastItem, "событие строки списка", chatID);
}

Error Store::turnPendingSend(Turn how, PendingSend& p) const {
  VOX_RETURN_IF_ERROR(turn(how, p.Text, "отложенная отправка", p.ID));
  return turn(how, p.Payload, "поля отложенной отправки", p.ID);
}

Error Store::turnCollectionValue(Turn how, storage::CollectionValue& v) const {
  // An empty state is stored empty, so it must be passed over when read back too; Open is not
  // given a value that was never sealed.
  if (v.State.empty()) return {};
  return turn(how, v.State, "значение коллекции", v.Key);
}

Error Store::turnRecordRank(Turn how, storage::CollectionRecord& r) const {
  // The same test serves both directions: a rank left clear on the way in is recognised here on
  // the way out and not handed to Open.
  if (r.Rank.empty() || r.Rank == storage::kNoRecordRank) return {};
  return turn(how, r.Rank, "ранг записи коллекции", r.ID);
}

// Takes the result by value, opens it in place and hands it back, an error from below included.
// One rank that does not open fails the whole read, so a caller never gets a list of opened and
// sealed ranks mixed.
Result<std::vector<storage::CollectionRecord>> Store::openRanks(
    Result<std::vector<storage::CollectionRecord>> records) const {
  if (!records.ok()) return records;
  for (auto& r : *records) VOX_RETURN_IF_ERROR(turnRecordRank(&Key::Open, r));
  return records;
}

// ---- Collection record ranks

Error Store::PutCollectionRecord(const storage::CollectionRecord& r) {
  // The caller's record is const and stays in clear, so sealing is done on a copy. A failure then
  // also leaves nothing half sealed in the caller's hands, and nothing is written below.
  storage::CollectionRecord sealed = r;
  VOX_RETURN_IF_ERROR(turnRecordRank(&Key::Seal, sealed));
  return inner_->PutCollectionRecord(sealed);
}

Result<std::vector<storage::CollectionRecord>> Store::CollectionRecords(const std::string& chatID,
                                                                        const std::string& owner,
                                                                        const std::string& name) {
  return openRanks(inner_->CollectionRecords(chatID, owner, name));
}

Result<std::vector<storage::CollectionRecord>> Store::ChatCollectionRecords(
    const std::string& chatID) {
  return openRanks(inner_->ChatCollectionRecords(chatID));
}

Result<std::vector<storage::CollectionRecord>> Store::CollectionRecordsByIDs(
    const std::string& chatID, const StringList& ids) {
  return openRanks(inner_->CollectionRecordsByIDs(chatID, ids));
}

Result<std::vector<storage::CollectionRecord>> Store::CollectionKeyRecords(
    const std::string& chatID, const std::string& owner, const std::string& name,
    const std::string& key) {
  return openRanks(inner_->CollectionKeyRecords(chatID, owner, name, key));
}

Result<std::vector<storage::CollectionRecord>> Store::CollectionChunkRecords(
    const std::string& chatID, const std::string& owner, const std::string& name,
    int64_t chunk) {
  return openRanks(inner_->CollectionChunkRecords(chatID, owner, name, chunk));
}

Result<std::vector<storage::CollectionRecord>> Store::ChatCollectionRecordHeads(
    const std::string& chatID) {
  return openRanks(inner_->ChatCollectionRecordHeads(chatID));
}

// ---- Collection states

Error Store::PutCollectionValue(const storage::CollectionValue& v) {
  storage::CollectionValue sealed = v;
  VOX_RETURN_IF_ERROR(turnCollectionValue(&Key::Seal, sealed));
  return inner_->PutCollectionValue(sealed);
}

Result<std::vector<storage::CollectionValue>> Store::CollectionValues(const std::string& chatID,
                                                                      const std::string& owner,
                                                                      const std::string& name) {
  auto values = inner_->CollectionValues(chatID, owner, name);
  if (!values.ok()) return values;
  for (auto& v : *values) VOX_RETURN_IF_ERROR(turnCollectionValue(&Key::Open, v));
  return values;
}

Result<std::optional<storage::CollectionValue>> Store::GetCollectionValue(
    const std::string& chatID, const std::string& owner, const std::string& name,
    const std::string& key) {
  auto value = inner_->GetCollectionValue(chatID, owner, name, key);
  // An error and a missing row both go back as they came. Only past this check is the double
  // dereference valid, first through the Result and then through the optional.
  if (!value.ok() || !value->has_value()) return value;
  VOX_RETURN_IF_ERROR(turnCollectionValue(&Key::Open, **value));
  return value;
}

// ---- Chat keys

Error Store::SaveChatKey(const ChatKey& key) {
  ChatKey k = key;
  VOX_RETURN_IF_ERROR(turnChatKey(&Key::Seal, k));
  return inner_->SaveChatKey(k);
}

Result<std::optional<ChatKey>> Store::GetCurrentChatKey(const std::string& chatID,
                                                        const storage::ChatKeyType& type) {
  auto k = inner_->GetCurrentChatKey(chatID, type);
  if (!k.ok() || !k->has_value()) return k;
  VOX_RETURN_IF_ERROR(turnChatKey(&Key::Open, **k));
  return k;
}

Result<std::vector<ChatKey>> Store::ListChatKeys(const std::string& chatID,
                                                 const storage::ChatKeyType& type) {
  auto keys = inner_->ListChatKeys(chatID, type);
  if (!keys.ok()) return keys;
  for (auto& k : *keys) VOX_RETURN_IF_ERROR(turnChatKey(&Key::Open, k));
  return keys;
}

// ---- File keys

Error Store::SaveFile(const FileRecord& f) {
  FileRecord sealed = f;
  VOX_RETURN_IF_ERROR(turnFileKeys(&Key::Seal, sealed));
  return inner_->SaveFile(sealed);
}

Result<std::optional<FileRecord>> Store::GetFile(const std::string& fileID) {
  auto f = inner_->GetFile(fileID);
  if (!f.ok() || !f->has_value()) return f;
  VOX_RETURN_IF_ERROR(turnFileKeys(&Key::Open, **f));
  return f;
}

Result<std::vector<FileRecord>> Store::ListFiles(const std::string& chatID) {
  auto files = inner_->ListFiles(chatID);
  if (!files.ok()) return files;
  for (auto& f : *files) VOX_RETURN_IF_ERROR(turnFileKeys(&Key::Open, f));
  return files;
}

// ---- Chat-list texts

Error Store::PutChatState(const ChatState& state) {
  ChatState s = state;
  VOX_RETURN_IF_ERROR(turnChatState(&Key::Seal, s, state.ChatID));
  return inner_->PutChatState(s);
}

Result<std::map<std::string, ChatState>> Store::ChatStates() {
  auto states = inner_->ChatStates();
  if (!states.ok()) return states;
  // A single row that does not open fails the whole chat list; rows already opened are dropped
  // with the result.
  for (auto& [chatID, s] : *states) VOX_RETURN_IF_ERROR(turnChatState(&Key::Open, s, chatID));
  return states;
}

// ---- Timeline

Error Store::PutTimelineEvent(const TimelineEvent& ev) {
  // A payload is JSON text: one that carries the sealed prefix was sealed
  // ahead under this key (SealText, on the thread that opened the event),
  // and is written as it comes.
  const bool sealedAhead = IsSealed(ev.Payload);
  TimelineEvent sealedRow;
  if (!sealedAhead) {
    sealedRow = ev;
    VOX_RETURN_IF_ERROR(turn(&Key::Seal, sealedRow.Payload, "строка ленты", ev.EventID));
  }
  // Lets a row sealed ahead go down without being copied. sealedRow is declared outside the block
  // above because this reference may point to it until the write is done.
  const TimelineEvent& row = sealedAhead ? ev : sealedRow;
  if (written_ != nullptr) {
    // Inside a batch the write lands at the commit, and RunBatch forgets
    // the row then. Nothing is forgotten before: until the commit, the
    // cache may hold only the committed payload (readers outside refill it
    // with that, and the batch's own reads pass the cache by), which is
    // what every reader outside still sees.
    Error err = inner_->PutTimelineEvent(row);
    // Noted even when the write failed, as a needless forget costs no more than opening the
    // payload again.
    written_->emplace_back(ev.ChatID, ev.EventID);
    return err;
  }
  // Drops the old payload before the write can land. If this is forget 5, the one after the write
  // is 6 when no other comes between: a reader starting in the middle holds ticket 5 and may fill
  // the cache with the old payload, but the second forget erases it, or refuses it if it comes
  // later.
  opened_->Forget(ev.ChatID, ev.EventID);
  Error err = inner_->PutTimelineEvent(row);
  // Once more after the write: a read that fetched the old payload before
  // the write landed took its ticket before this forget, so it cannot put
  // the old payload back.
  opened_->Forget(ev.ChatID, ev.EventID);
  return err;
}

Result<std::map<std::string, std::string>> Store::TimelinePayloads(const std::string& chatID,
                                                                   const StringList& eventIDs) {
  auto payloads = inner_->TimelinePayloads(chatID, eventIDs);
  if (!payloads.ok()) return payloads;
  // These payloads neither come from the opened cache nor go into it: each call opens every one of
  // them anew, which also makes this read correct inside a batch without further checks.
  for (auto& [eventID, payload] : *payloads) {
    VOX_RETURN_IF_ERROR(turn(&Key::Open, payload, "груз строки ленты", eventID));
  }
  return payloads;
}

std::optional<std::string> Store::cached(const std::string& chatID, const std::string& eventID) {
  // A batch reads every payload from its own transaction: the cache holds
  // what is committed, and a reader outside may put a row's committed
  // payload back after the batch rewrote it, until the commit forgets it.
  if (written_ != nullptr) return std::nullopt;
  return opened_->Get(chatID, eventID);
}

void Store::remember(const std::string& chatID, const std::string& eventID,
                     const std::string& payload, uint64_t ticket) {
  // A batch reads what it wrote before anyone else may: the cache, shared
  // with every reader, takes only what is committed.
  if (written_ != nullptr) return;
  opened_->Put(chatID, eventID, payload, ticket);
}

Result<Store::Rows> Store::openTimeline(Rows rows, uint64_t ticket) {
  for (auto& row : rows) {
    if (auto hit = cached(row.ChatID, row.EventID)) {
      // The sealed payload that came with the row is discarded in favour of the opened one, which
      // saves the opening but not the read.
      row.Payload = std::move(*hit);
      continue;
    }
    VOX_RETURN_IF_ERROR(turn(&Key::Open, row.Payload, "груз строки ленты", row.EventID));
    // Each row is offered with the ticket of the whole read, so a write that began meanwhile keeps
    // only its own row out, as long as its forget is still remembered.
    remember(row.ChatID, row.EventID, row.Payload, ticket);
  }
  return rows;
}

Result<Store::Rows> Store::readOpened(const RowRead& read) {
  // Taken before anything is read: a payload read after a write began is
  // never cached (OpenedCache::Put). The payloads come with their rows: a
  // second read of them by event id would look up every row again through
  // the key index, whose pages a store larger than memory mostly has on
  // the disk; a cached payload skips only its opening.
  const uint64_t ticket = opened_->Ticket();
  VOX_ASSIGN_OR_RETURN(Rows rows, read());
  return openTimeline(std::move(rows), ticket);
}

Result<std::vector<TimelineEvent>> Store::TimelineTail(const std::string& chatID, int n) {
  // The read is passed as a function and not as its result, so that readOpened can take the ticket
  // before the store below is touched. The timeline readers that follow depend on the same order.
  return readOpened([&] { return inner_->TimelineTail(chatID, n); });
}

Result<std::vector<TimelineEvent>> Store::TimelineAround(const std::string& chatID, int64_t pos,
                                                         const std::string& eventID, int before,
                                                         int after) {
  return readOpened([&] { return inner_->TimelineAround(chatID, pos, eventID, before, after); });
}

Result<std::vector<TimelineEvent>> Store::TimelineByTargets(const std::string& chatID,
                                                            const StringList& targets,
                                                            const StringList& types) {
  return readOpened([&] { return inner_->TimelineByTargets(chatID, targets, types); });
}

Result<std::vector<TimelineEvent>> Store::TimelineByRefs(const std::string& chatID,
                                                         const StringList& refIDs) {
  return readOpened([&] { return inner_->TimelineByRefs(chatID, refIDs); });
}

Result<std::vector<TimelineEvent>> Store::TimelineByTypes(const std::string& chatID,
                                                          const StringList& types) {
  return readOpened([&] { return inner_->TimelineByTypes(chatID, types); });
}

Result<std::vector<TimelineEvent>> Store::TimelineByIDs(const std::string& chatID,
                                                        const StringList& eventIDs) {
  return readOpened([&] { return inner_->TimelineByIDs(chatID, eventIDs); });
}

Result<std::vector<TimelineEvent>> Store::TimelineSincePos(const std::string& chatID, int64_t pos,
                                                           const std::string& exceptSender) {
  return readOpened([&] { return inner_->TimelineSincePos(chatID, pos, exceptSender); });
}

// ---- Pending sends

storage::PendingSendStore* Store::inner() {
  return storage::Port<storage::PendingSendStore>(inner_);
}

Error Store::PutPendingSend(const PendingSend& p) {
  static const Error kNoPending =
      Error::New("seal: хранилище под печатью не держит отложенных отправок");
  auto* below = inner();
  // A missing store is an error only here, where answering with success would lose the send.
  // Listing and deleting can truthfully behave as if the store were empty.
  if (below == nullptr) return kNoPending;
  PendingSend sealed = p;
  VOX_RETURN_IF_ERROR(turnPendingSend(&Key::Seal, sealed));
  return below->PutPendingSend(sealed);
}

Result<std::vector<PendingSend>> Store::ListPendingSends(const std::string& chatID) {
  auto* below = inner();
  if (below == nullptr) return std::vector<PendingSend>{};
  auto list = below->ListPendingSends(chatID);
  if (!list.ok()) return list;
  for (auto& p : *list) VOX_RETURN_IF_ERROR(turnPendingSend(&Key::Open, p));
  return list;
}

Error Store::DeletePendingSend(const std::string& id) {
  auto* below = inner();
  if (below == nullptr) return {};
  return below->DeletePendingSend(id);
}

Result<StringList> Store::PendingSendChats() {
  auto* below = inner();
  if (below == nullptr) return StringList{};
  // Nothing to open: chat ids are not among the fields that turnPendingSend seals.
  return below->PendingSendChats();
}

// ---- Term index

namespace {
// Returned by the reading methods as well as the writing ones, so a search without an index can be
// told from a search without hits, unlike pending sends, where a missing store reads as empty.
const Error& noTerms() {
  static const Error kNoTerms = Error::New("seal: хранилище под печатью не держит указателя слов");
  return kNoTerms;
}
}  // namespace

storage::TimelineTermStore* Store::terms() {
  return storage::Port<storage::TimelineTermStore>(inner_);
}

Error Store::DeleteTimelineTerms(const std::string& chatID, const std::string& eventID) {
  auto* t = terms();
  return t == nullptr ? noTerms() : t->DeleteTimelineTerms(chatID, eventID);
}

Error Store::DeleteTimelineTermsOfUnit(const std::string& chatID, const std::string& unitID) {
  auto* t = terms();
  return t == nullptr ? noTerms() : t->DeleteTimelineTermsOfUnit(chatID, unitID);
}

Error Store::ForgetTimelineTerms(const std::string& chatID) {
  auto* t = terms();
  return t == nullptr ? noTerms() : t->ForgetTimelineTerms(chatID);
}

Error Store::PutTimelineTerms(const storage::TimelineTerms& terms) {
  // The parameter hides the method of the same name, hence the explicit this.
  auto* t = this->terms();
  return t == nullptr ? noTerms() : t->PutTimelineTerms(terms);
}

Result<std::vector<storage::TermHit>> Store::SearchTermEvents(const std::string& chatID,
                                                              const StringList& terms, int limit) {
  auto* t = this->terms();
  if (t == nullptr) return noTerms();
  // Terms go down as given, so the caller must have put them through TermFingerprint under this
  // same key; a plain word would be compared with fingerprints.
  return t->SearchTermEvents(chatID, terms, limit);
}

Result<StringList> Store::TimelineTermsOf(const std::string& chatID, const std::string& eventID) {
  auto* t = terms();
  if (t == nullptr) return noTerms();
  // Yields fingerprints, which cannot be turned back into the words.
  return t->TimelineTermsOf(chatID, eventID);
}

// ---- Converting records written before sealing

Error Store::SealExisting(const std::vector<storage::Chat>& chats, int64_t& converted) {
  // Reset first, so that after an error the count covers this run alone. Records rewritten before
  // the error stay sealed; nothing here rolls them back.
  converted = 0;
  for (const auto& chat : chats) {
    for (const char* type : {"meta", "content"}) {
      // Reads and writes go through inner_ on purpose: this layer's ListChatKeys would try to open
      // keys that are still in clear, and its SaveChatKey would seal them a second time.
      VOX_ASSIGN_OR_RETURN(auto keys, inner_->ListChatKeys(chat.ID, type));
      for (auto& k : keys) {
        // Makes a repeated run possible: keys sealed by an earlier run, or saved through the
        // layer, are passed over and not sealed twice.
        if (IsSealed(k.JWK)) continue;
        VOX_RETURN_IF_ERROR(turnChatKey(&Key::Seal, k));
        if (Error err = inner_->SaveChatKey(k)) {
          return Errorf("seal: запись ключа %s: %w", k.ID, err);
        }
        ++converted;
      }
    }
    VOX_ASSIGN_OR_RETURN(auto files, inner_->ListFiles(chat.ID));
    for (auto& f : files) {
      // The two fields are judged apart, so turnFileKeys, which turns both, does not fit here.
      // With EK sealed and IV in clear, only IV is turned, and the record counts once in
      // converted.
      const bool ekClear = !IsSealed(f.EK);
      const bool ivClear = !IsSealed(f.IV);
      if (!ekClear && !ivClear) continue;
      if (ekClear) VOX_RETURN_IF_ERROR(turn(&Key::Seal, f.EK, "ключ файла", f.FileID));
      if (ivClear) VOX_RETURN_IF_ERROR(turn(&Key::Seal, f.IV, "вектор файла", f.FileID));
      if (Error err = inner_->SaveFile(f)) {
        return Errorf("seal: запись вложения %s: %w", f.FileID, err);
      }
      ++converted;
    }
  }
  return {};
}

}  // namespace vox::seal
