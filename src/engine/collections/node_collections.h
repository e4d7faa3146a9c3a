// The node's side of collections: the "SC" projection, the intake of "SV"
// state records from every road (relay, own writes, history sync, retries
// of waiting records), own writes with their write window, the state hooks
// of history sync, and the readers of a chat's collections. One object is
// both the node's CollectionsPort and its collection projection; Node::New
// makes it when no collections port is given.
//
// Locks: applies of one chat are serialised by a stripe of chatLocks_
// (stripes by chat id, a fixed number), held around the read-then-write
// steps of a record apply with its value write (or of a batch of one
// chat's records, in one transaction), and around fold, store, fold and
// reconcile of a declaration (in one transaction too). It is never held
// while the account hooks, the read-mark and pool calls, a retry of
// waiting records, the change notice or the node's receive path run, so a
// hook may write state and a retry may re-enter the apply. sendMu_ guards
// only the write window and is never held while publishing. No path holds
// both.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "collections/collections.h"
#include "engine/history/history_executor.h"
#include "engine/pipeline/projection.h"
#include "engine/ports/ports.h"
#include "storage/store.h"

namespace vox::engine {

class Node;

// "коллекции: запись запрещена правилом"
extern const Error ErrCollectionForbidden;
// "коллекции: описание ещё не известно"
extern const Error ErrCollectionUndeclared;
// "коллекции: своя запись не дошла до применения"
extern const Error ErrOwnRecordNotApplied;
// "коллекции: своя запись отклонена при применении"
extern const Error ErrOwnRecordRefused;

// Envelope bytes of the waiting records (of a collection not declared here
// yet) one author may leave in one chat; past it the oldest are dropped
// until the newest hold kPendingBytesAfterTrim, so that a flood pays for
// one count of the store per quarter of the bound. An honest record is
// under a kilobyte: a new device's state answer of a playlist of thousands
// waits whole and lands at once when its declaration does. History sync
// brings dropped ones back from devices that hold them.
inline constexpr int64_t kMaxPendingBytesPerAuthor = int64_t{16} << 20;
inline constexpr int64_t kPendingBytesAfterTrim = kMaxPendingBytesPerAuthor / 4 * 3;
// (chat, author) pairs whose waiting bytes are kept counted in memory; one
// past it is counted again from the store when it next waits.
inline constexpr size_t kPendingTallies = 4096;
// Declaration rows one sender may leave in one chat; a declaration beyond
// it is refused for good. Stored ones are never dropped: every fold and
// record verdict reads them all.
inline constexpr size_t kMaxDeclarationsPerSender = 256;
// Records stamped further ahead of this node's clock are refused (history
// sync offers them again once the clock has caught up); the same window as
// membership events.
inline constexpr int64_t kMaxRecordFutureMicros = 600'000'000;
// Stamps at or above 2^53 lose precision in canonical signing.
inline constexpr int64_t kMaxRecordTS = int64_t{1} << 53;
// Byte bounds of one declaration, refused on receipt: its title, its
// object-type list (five types exist) and its whole stored text. A
// sender's count cap alone let one member park gigabytes that every apply
// read again.
inline constexpr size_t kMaxDeclarationTitleBytes = 1024;
inline constexpr size_t kMaxDeclarationObjectTypes = 8;
inline constexpr size_t kMaxDeclarationBytes = 4096;
// Chats whose decoded declarations are kept between applies.
inline constexpr size_t kDeclarationCacheChats = 128;
// Chats whose collection summary is kept between announces, and the chunk
// keys kept in all (a larger summary is read every time). Every announce
// of another device asks for the summary, which walks every record of the
// chat: kept, a flood of announces, or a peer announcing faster than a
// slow machine reads 20,000 records, costs a lookup while nothing changed.
inline constexpr size_t kStateSummaryChats = 64;
inline constexpr size_t kStateSummaryKeys = 65536;
// A kept summary is read again after this, as chunks leave the horizon with
// time and no write moves a stamp for it.
inline constexpr std::chrono::seconds kStateSummaryFresh{60};
// "SV" records of one history-sync answer applied in one transaction under
// one hold of their chat's lock: one commit instead of one per record, while
// other writers of the node wait for at most this many applies.
inline constexpr size_t kStateBatchRecords = 256;
// How long the first queued own record waits for later ones of the window.
inline constexpr std::chrono::seconds kCollectionWriteWindow{5};
// Records superseded in their chunk that are kept aside per key, the
// newest (storage::SupersededCollectionRecords): when the records that
// superseded them are refused later (signed with a key their author had
// given up), the key's value comes back from them on this device alone.
// A holder of such a key who writes more than this many records over one
// key pushes the honest one out; it then comes back only from another
// device's history.
inline constexpr int64_t kSetAsidePerKey = 4;
// Stripes of the per-chat apply lock.
inline constexpr size_t kCollectionLockStripes = 64;

// One collection of a chat.
struct CollectionRow {
  std::string Owner;
  std::string OwnerName;
  std::string Name;
  std::string Title;
  bool Exists = false;
  std::optional<collections::Description> Description;
  bool MayWrite = false;
};

// One current value of a collection.
struct CollectionValueRow {
  std::string Key;
  std::optional<collections::Pointer> Pointer;
  std::optional<json::Value> State;
  int64_t TS = 0;
  std::string Author;
  std::string AuthorName;
  std::string RecordID;
};

// The seat function of one chat for the collection rules: a DID's role
// level at a time from its own membership periods, else its stored seat's
// roles while the seat is active. Each DID is looked up the first time it
// is asked about, through the indexes of the events it sent or that name
// it: an apply costs the DIDs its verdict names, not the chat's journal.
// It serves one operation on one thread; copies of func() share what was
// read.
class chatSeats {
 public:
  chatSeats(storage::Store& st, const std::string& chat);
  collections::SeatFunc func() const;
  // The first failure to read a DID's events. That DID was answered "no
  // seat", so no verdict reached since may be acted on.
  Error failure() const;

 private:
  struct state;
  std::shared_ptr<state> s_;
};
chatSeats collectionRoleAt(storage::Store& st, const std::string& chat);
// The declarations of one collection folded over time.
Result<collections::Fold> collectionFold(storage::Store& st, const std::string& chat,
                                         const std::string& owner, const std::string& name);
// The chat's stored declarations, decoded; rows that do not decode are
// skipped.
Result<std::vector<collections::Declaration>> chatDeclarations(storage::Store& st,
                                                               const std::string& chat);

// Decodes one stored value into a row (AuthorName left empty).
Result<CollectionValueRow> collectionValueRow(const std::string& chat, const std::string& owner,
                                              const std::string& name, const std::string& key,
                                              const std::string& pointer,
                                              const std::string& state, int64_t ts,
                                              const std::string& author,
                                              const std::string& recordID);
// The collections of a chat over the store; did is the own DID, now the
// wall clock in Unix µs. Values are read through the node (Node::
// CollectionValues, CollectionValue, the collections port), whose one reader
// gives the account's own values of the storage chat only as its own
// devices wrote them.
Result<std::vector<CollectionRow>> listCollections(storage::Store& st, const std::string& did,
                                                   const std::string& chat, int64_t now);

// Decodes a JSON value into a typed record by encoding it again first.
Error remarshalAny(const json::Value& v, collections::Description* out);
Error remarshalAny(const json::Value& v, collections::Pointer* out);

// The pointer ("vt") and state ("vs") an opened "SV" carries; a pointer
// that does not read as one, or a state that is no object, is none.
std::pair<std::optional<collections::Pointer>, std::optional<json::Value>> stateBodyOf(
    const Event& ev);

// The error for a verdict that forbids an own write; none for "apply".
Error StateRefusal(const collections::Verdict& v, const std::string& name);

// The account-state work that applied records of the own storage chat
// trigger, and the read-mark and pool calls of winning records. The node's
// default does nothing and says so once.
class collectionHooks {
 public:
  virtual ~collectionHooks() = default;
  virtual void applyChatMembership(const std::string& key,
                                   const std::optional<collections::Pointer>& pointer,
                                   const std::optional<json::Value>& state);
  virtual void rememberContact(const std::string& key, const std::optional<json::Value>& state);
  virtual void scheduleAvatarImageAdopt();
  virtual void scheduleHotKeyFollow();
  virtual void readMarkArrived(const std::string& chat, const std::string& owner,
                               const std::string& name, const std::string& key);
  virtual void poolRecordArrived(const std::string& chat, const std::string& owner,
                                 const std::string& name, const std::string& key,
                                 const std::optional<json::Value>& state, bool tombstone);
};

// One "SV" record as its apply takes it, and as it is projected into its
// key's value when it wins.
struct stateRecord {
  std::string Chat;
  std::string Owner;
  std::string Name;
  bool Readable = false;
  std::string ID;
  std::string Key;
  int64_t TS = 0;
  std::string Author;
  std::optional<collections::Pointer> Pointer;
  std::optional<json::Value> State;
  std::string Envelope;
};

class nodeCollections;

// The "SV" records of one state answer, held back for one apply; the
// answer's origin names it (core/origin.h).
struct stateBatch {
  const nodeCollections* node;
  std::vector<stateRecord> records;
};

class nodeCollections final : public CollectionsPort, public Projection {
 public:
  explicit nodeCollections(Node& n);
  ~nodeCollections() override;

  // Replaces the account-state hooks; null puts the default back.
  void setHooks(std::shared_ptr<collectionHooks> hooks);

  // ---- Projection: "SC" ----
  Error Apply(const Event& ev) override { return applyCollectionDeclaration(ev); }
  std::vector<std::string> Types() override { return {"SC"}; }

  // ---- Declarations and state records ----
  Error applyCollectionDeclaration(const Event& ev);
  void receiveStateValue(const Event& ev, const storage::RawEnvelope& raw,
                         const ReceiveOrigin& origin = ReceiveOrigin::Live());
  // The outcome word: "rejected", "pending", "beyond_horizon",
  // "duplicate", "stale" or "applied".
  Result<std::string> applyStateRecord(const std::string& chat, const std::string& owner,
                                       const std::string& name, bool readable,
                                       const std::string& id, const std::string& key, int64_t ts,
                                       const std::string& author,
                                       const std::optional<collections::Pointer>& pointer,
                                       const std::optional<json::Value>& state,
                                       const std::string& envelope);
  // Runs receive, which takes in records that arrived together (a history-
  // sync answer): the "SV" records among them that reach the apply on this
  // thread are applied together after it, kStateBatchRecords at a time per
  // chat, each outcome logged after their commit.
  void receiveStateBatch(const std::function<void(stateBatch*)>& receive) override;
  Error project(const stateRecord& rec);
  Error reconcileCollection(const std::string& chat, const std::string& owner,
                            const std::string& name, const collections::Fold& before,
                            const collections::Fold& after);
  Error retryPendingRecords(const std::string& chat, const std::string& owner,
                            const std::string& name);
  // Records the chat no longer takes, their author's key having been given
  // up before they were signed: each goes, a chunk it leaves empty takes
  // back the best record it superseded there (kept aside) that the chat
  // still takes, and a key whose value one of them gave, or that has none,
  // takes the value of its best record that opens, as if they had never
  // come (none: the key has no value). Takes the chat's apply lock; the
  // caller may hold the chat's pipeline lock.
  Error forgetRecords(const std::string& chat, const storage::StringList& ids);
  // Declarations the chat no longer takes, for the same reason: they go,
  // and each record of a collection they touched that the declarations
  // left would not take any more goes as forgetRecords has it. What a
  // refused deletion cut off stays gone here (a state answer brings it
  // back). Needs a store that forgets declarations; else changes nothing.
  Error forgetDeclarations(const std::string& chat, const storage::StringList& ids);

  // ---- Own writes and the write window ----
  Result<std::string> WriteState(const std::string& chat, const std::string& owner,
                                 const std::string& name, const std::string& key,
                                 const std::optional<collections::Pointer>& pointer,
                                 const std::optional<json::Value>& state);
  void queueCollectionSend(const std::string& chat, const std::string& owner,
                           const std::string& name, const std::string& key,
                           const std::string& raw);
  void FlushCollectionWrites() override;
  // Envelopes waiting in the window.
  size_t TEST_windowSize();
  // Chats whose summary is kept, and the chunk keys kept in all.
  std::pair<size_t, size_t> TEST_summariesKept();

  // ---- History sync ----
  std::map<std::string, std::string> StateAnnounce(const std::string& chat);
  std::map<int, std::vector<std::string>> StatePartitions(const std::string& chat,
                                                          const std::string& chunkKey);
  std::vector<std::string> StateEnvelopes(const std::string& chat,
                                          const std::vector<std::string>& ids);

  // ---- CollectionsPort ----
  void stateValue(const Event& ev, const storage::RawEnvelope& raw,
                  const ReceiveOrigin& origin) override {
    receiveStateValue(ev, raw, origin);
  }
  std::map<std::string, std::string> stateAnnounce(const std::string& chat) override {
    return StateAnnounce(chat);
  }
  std::vector<std::string> stateEnvelopes(const std::string& chat,
                                          const std::vector<std::string>& ids) override {
    return StateEnvelopes(chat, ids);
  }
  std::map<int, std::vector<std::string>> statePartitions(const std::string& chat,
                                                          const std::string& chunk) override {
    return StatePartitions(chat, chunk);
  }
  // pointer and fields: null for none.
  Result<std::string> WriteState(const std::string& chat, const std::string& owner,
                                 const std::string& collection, const std::string& key,
                                 const json::Value& pointer, const json::Value& fields) override;
  // The own collections of the storage chat answer only values the own DID
  // wrote.
  Result<std::vector<storage::CollectionValue>> CollectionValues(
      const std::string& chat, const std::string& owner, const std::string& name) override;
  // The account state's members (engine/account/account_state.h).
  Result<std::optional<bool>> accountSettingBool(const std::string& name) override;
  void announceMembership(const std::string& chat) override;
  void dropMembership(const std::string& chat) override;
  void unpinLeft(const std::string& chat) override;
  void markFirstJoinRead(const std::string& chat, int64_t invitedAtKey) override;
  std::map<std::string, int64_t> pinnedAt() override;
  Result<std::map<std::string, int64_t>> readMarks() override;
  Result<int64_t> readMark(const std::string& chat) override;
  // The profile image (engine/account/profile_image.h); a file id that
  // comes with an error is dropped.
  Result<std::optional<std::string>> avatarImageRef(const std::string& chat) override;
  std::optional<std::string> avatarImageField() override;
  Error publishRead(const std::string& chat, int64_t position) override;

 private:
  struct pendingSend {
    std::string chatID;
    std::string raw;
  };

  int64_t nowMicros() const;
  std::mutex& lockFor(const std::string& chat);
  std::shared_ptr<collectionHooks> hooks();
  void runAccountHooks(const stateRecord& rec);
  // What the applies of one transaction share: the chat's seats and the
  // folds of its collections, read once. Nothing else writes while the
  // transaction holds the store, and no apply writes a seat or a
  // declaration, so neither goes stale within it.
  struct applyShared;
  // One record's outcome, and whether it won its key.
  struct applyDone {
    Result<std::string> outcome = std::string();
    bool projected = false;
  };
  // Applies records of one chat (in order) in one transaction under the
  // chat's lock, then runs what follows an apply outside it.
  std::vector<applyDone> applyRecords(const std::vector<stateRecord>& records);
  // The steps of a record apply that read and then write, under the chat's
  // lock; sets done.projected when the value was written.
  Result<std::string> applyLocked(const stateRecord& r, applyShared& shared, applyDone& done);
  // The key's best record that opens, under the conflict rule's order, as
  // its apply would project it; none when no record of it opens.
  Result<std::optional<stateRecord>> bestOpenRecord(const std::string& chat,
                                                    const std::string& owner,
                                                    const std::string& name,
                                                    const std::string& key,
                                                    const collections::Description& desc);
  // Applies and logs the records the batch holds.
  void flushStateBatch(stateBatch& batch);
  static void logOutcome(const stateRecord& r, const Result<std::string>& outcome);
  // Counts bytes more of the author's waiting records in the chat, and
  // trims them past kMaxPendingBytesPerAuthor.
  Error capPending(const std::string& chat, const std::string& author, int64_t bytes);
  // Under rule "m", the comparable value of each record (none for "l").
  Result<std::vector<std::optional<json::Value>>> ranksOf(
      const std::string& chat, const collections::Description& desc,
      std::vector<storage::CollectionRecord>& records);

  // A chat's decoded declarations, kept while the store's mark of them is
  // unchanged, per collection; a declaration this node stores joins them
  // one at a time, so a new one costs the same in a chat of thousands as
  // in a small one.
  using declList = std::shared_ptr<const std::vector<collections::Declaration>>;
  using collectionName = std::pair<std::string, std::string>;  // owner, name
  struct declSeal {
    std::string O, C, Sender;
    std::optional<int64_t> Sat;
  };
  struct chatDecls {
    std::pair<int64_t, std::string> mark;
    // The store's stamp of declarations taken before mark was last checked.
    std::optional<uint64_t> stamp;
    std::map<collectionName, declList> byCollection;  // each in id order
    std::unordered_map<std::string, declSeal> ids;
    std::unordered_map<std::string, size_t> bySender;
  };
  static chatDecls indexDeclarations(std::pair<int64_t, std::string> mark,
                                     std::vector<collections::Declaration> decls);
  // The chat's kept declarations, read again when not current; read them
  // under declsMu_, which a declaration joining them takes too.
  Result<std::shared_ptr<chatDecls>> loadDeclarations(const std::string& chat);
  Result<declList> collectionDeclarations(const std::string& chat, const std::string& owner,
                                          const std::string& name);
  Result<std::map<collectionName, declList>> chatCollectionDeclarations(const std::string& chat);
  // How a declaration's id stands against the kept ones of its chat.
  enum class declClaim { fresh, stored, taken, overCap };
  declClaim declarationClaim(const collections::Declaration& d, const chatDecls& kept);
  // d, judged fresh against kept under the chat's lock, was just stored.
  void noteDeclaration(chatDecls& kept, const collections::Declaration& d);
  // list (none: empty) with d in its place by id.
  static declList withDeclaration(const std::vector<collections::Declaration>* list,
                                  const collections::Declaration& d);
  // joining: a declaration not kept yet, folded as if it were.
  collections::Fold foldKept(const chatDecls& kept, const std::string& owner,
                             const std::string& name, const chatSeats& seats,
                             const collections::Declaration* joining = nullptr);
  Result<collections::Fold> foldOf(const std::string& chat, const std::string& owner,
                                   const std::string& name, const chatSeats& seats);
  // The chat's summary read from the store; an error when a read failed.
  Result<std::map<std::string, std::string>> readStateSummary(const std::string& chat);
  // Superseded records go aside, where the store keeps them; else they go.
  Error setAside(const std::string& chat, const storage::StringList& ids);
  // Once records of the key were forgotten from the given chunks, each of
  // those chunks left empty takes back the best record set aside there that
  // the chat still takes, as its apply takes it. Under the chat's lock, in
  // the forgetting's transaction.
  Error takeBackSetAside(const std::string& chat, const std::string& owner,
                         const std::string& name, const std::string& key,
                         const std::set<int64_t>& chunks, const std::shared_ptr<chatDecls>& kept,
                         const chatSeats& seats);

  Node& n_;
  storage::Store& st_;

  std::mutex declsMu_;  // guards decls_ only
  std::unordered_map<std::string, std::shared_ptr<chatDecls>> decls_;
  std::array<std::mutex, kCollectionLockStripes> chatLocks_;

  // Summaries kept under the store's stamp taken before they were read.
  struct keptSummary {
    uint64_t stamp = 0;
    int64_t at = 0;  // Unix µs of the node's clock
    std::map<std::string, std::string> summary;
  };
  std::mutex summaryMu_;  // guards summaries_ and summaryKeys_ only
  std::unordered_map<std::string, keptSummary> summaries_;
  size_t summaryKeys_ = 0;

  // The waiting bytes per chat and author as last counted, plus what went
  // waiting since: an over-count (rows that left waiting) only brings the
  // next count of the store forward.
  std::mutex pendingMu_;  // guards pendingBytes_ only
  std::unordered_map<std::string, int64_t> pendingBytes_;

  std::mutex hooksMu_;  // guards hooks_ only
  std::shared_ptr<collectionHooks> hooks_;

  std::mutex sendMu_;  // guards pending_ and timer_ only
  std::unordered_map<std::string, pendingSend> pending_;
  historyExecutor::Cancel timer_;
};

std::shared_ptr<nodeCollections> NewNodeCollections(Node& n);

// Runs an own record through the node's receive path on this thread and
// answers its apply's outcome word, or the error the apply met.
Result<std::string> applyOwnRecord(Node& n, const std::string& id, const std::string& envelope);

}  // namespace vox::engine
