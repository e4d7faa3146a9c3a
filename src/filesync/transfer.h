// The node's file transfer: one object per node that announces files to
// chats, applies the chats' file events and (as it grows) exchanges the
// sealed chunks of files among member devices. It reaches the rest of the
// node only through the Peer port, so it never depends on the engine.
//
// Any thread may call anything. Each map has its own lock; no operation
// holds two of them at once, and none holds one while it calls the Peer or
// stateChanged (the Peer is called from many tasks at once and may take
// the node's own locks). The exceptions are a running download's lock
// (download.h): a beacon is built under it, asking the Peer which chunks
// are held and taking the wait and refusal locks inside it; and the hint
// book's lock (hint_book.h), under which a hint's waiting count is moved.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/reader.h"
#include "base/thread_annotations.h"
#include "filesync/send_queue.h"
#include "filesync/assembly.h"
#include "filesync/download.h"
#include "filesync/hint_book.h"
#include "filesync/reader.h"
#include "file/media_index.h"
#include "internal/steadyclock/steadyclock.h"
#include "storage/blob_batch.h"
#include "storage/records.h"

namespace vox::filesync {

// What the transfer needs of the node. Calls come from many tasks at once.
class Peer {
 public:
  virtual ~Peer() = default;
  // The DID of the chat's creator as the node knows it; "" when unknown.
  virtual std::string ChatCreator(const std::string& chatID) = 0;
  // The node's own DID and device id.
  virtual std::string DID() = 0;
  virtual std::string Device() = 0;
  // A copy of the stored record; nullopt when absent or unreadable.
  virtual std::optional<storage::FileRecord> File(const std::string& fileID) = 0;
  // The stored chunk's bytes; nullopt when absent or unreadable.
  virtual std::optional<std::string> GetChunk(const std::string& chunkID) = 0;
  // Marks the record deleted at that time (Unix µs).
  virtual Error MarkDeleted(const std::string& fileID, int64_t atMicros) = 0;
  // Sends an exchange frame to the chat on that lane.
  virtual Error Publish(const std::string& chatID, const json::Value& frame,
                        std::string_view lane) = 0;
  // Publish of a frame the caller gives up: a chunk-data frame runs to
  // megabytes, which a peer building an envelope from it need not copy.
  // By default Publish.
  virtual Error PublishTaken(const std::string& chatID, json::Value frame, std::string_view lane) {
    return Publish(chatID, frame, lane);
  }
  virtual Error SaveChunk(const std::string& chunkID, const std::string& bytes) = 0;
  // Stores the chunks in order as one batch; stored is how many leading
  // chunks are held afterwards. By default one SaveChunk each.
  virtual Error SaveChunks(const std::vector<storage::BlobChunk>& chunks, size_t& stored);
  // Inserts or replaces the record with that file id.
  virtual Error SaveFile(const storage::FileRecord& rec) = 0;
  // Sets the record's downloaded mark and nothing else: a download ends on
  // its own task, beside the chat's events, and a whole record saved from
  // a copy read before them would undo a revocation that came meanwhile.
  virtual Error MarkDownloaded(const std::string& fileID) = 0;
  // Sets the record's broken mark and nothing else, for the same reason.
  virtual Error MarkBroken(const std::string& fileID) = 0;
};

// An optional ability of a Peer, found at run time: which of many chunks
// are held, in one question.
class ChunkPresence {
 public:
  virtual ~ChunkPresence() = default;
  virtual std::map<std::string, bool> HasChunks(const std::vector<std::string>& chunkIDs) = 0;
};

// Media facts of an announced file.
struct MediaInfo {
  int64_t Width = 0;
  int64_t Height = 0;
  int64_t Duration = 0;   // seconds
  std::string Waveform;   // samples 0 to 255
  std::string Performer;
  std::string Title;
  std::string Thumb;      // inline thumbnail image
  std::string ThumbMIME;
  std::string Info;       // info document
  std::string Role;
  std::string CoverOf;
  std::string CoverID;
};

struct AnnounceOptions {
  int64_t Size = 0;  // plaintext bytes of the source
  MediaInfo Media;
  std::string FileID;  // "" for a new one
  // Told after each chunk how many plaintext bytes are done.
  std::function<void(int64_t done)> Progress;
  // Present for a file served in place: each chunk's place in the source is
  // handed here instead of storing the sealed chunk.
  std::function<Error(int64_t index, const std::string& chunkID, int64_t offset, int64_t length)>
      Place;
};

struct ReannounceOptions {
  storage::FileRecord Record;  // the held record
  std::string FileID;          // "" for a new one
  std::string CoverID;
  std::string CoverOf;
  std::string Role;
  std::string FullInfoID;  // "" strips the full-info reference
};

// An announcement for the engine to publish as an "FA" event.
struct Announced {
  std::string FileID;
  json::Value Payload;
};

struct TransferOptions {
  // Settings; zero or less takes the default.
  int64_t MaxFrameBytes = 0;
  std::chrono::nanoseconds Quiet{0};
  std::chrono::nanoseconds HintFor{0};
  int64_t TailIndexLimit = 0;
  // The bytes all files' refusal records may take (kMaxRefusalBytes).
  int64_t MaxRefusalBytes = 0;
  // The chunk bytes one member may have this node publish again per
  // minute (kMemberSendBytesPerMinute), and for the first time
  // (kMemberFreshBytesPerMinute).
  int64_t MemberSendBytesPerMinute = 0;
  int64_t MemberFreshBytesPerMinute = 0;
  // Called with no lock held whenever clients should look again; may be
  // empty.
  std::function<void()> stateChanged;
  // Starts the transfer's send task as a task of its owner, which joins it
  // after Stop; false when the owner is closing (nothing is sent then).
  // Empty: the transfer runs the task on a thread of its own.
  std::function<bool(std::function<void()>)> startTask;
  // Chunks are stored by a task of their own, started through startTask,
  // instead of on the file lane (see kMaxStoreQueueBytes).
  bool storeTask = false;
  // Chunk-data frames are sealed and sent by a task of their own, started
  // through startTask, while the send task builds the next (see
  // kMaxFramesAhead).
  bool publishTask = false;
  // The clock of every timeout, patience and beacon spacing; null takes
  // the real steady clock. Tests give a steadyclock::Manual.
  std::shared_ptr<steadyclock::Clock> clock;
};

inline constexpr int64_t kDefaultFrameLimit = 3145728;
inline constexpr int64_t kDefaultTailIndexLimit = 33554432;
inline constexpr std::chrono::seconds kDefaultQuiet{2};
inline constexpr std::chrono::seconds kDefaultHint{30};
inline constexpr std::chrono::milliseconds kDefaultRefusalHint{400};

// Makes 8 random bytes for a file id.
using RandomFill = std::function<void(uint8_t out[8])>;

// "filesync: обмен остановлен"
extern const Error ErrTransferStopped;
// A file whose held chunks do not add up to its announced hash and size.
extern const Error ErrBroken;
// "filesync: срок привоза вышел": the caller's deadline came before the
// last chunk, however steadily they came.
extern const Error ErrPastDeadline;

class Transfer {
 public:
  Transfer(std::shared_ptr<Peer> peer, TransferOptions opts = {});
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // ---- Settings, defaults applied ----
  int64_t frameLimit() const;
  // Three quarters of the frame limit less 1024 (at least 1024): a sealed
  // chunk's base64 text then always fits one frame.
  int64_t maxChunkBytes() const;
  std::chrono::nanoseconds initialQuiet() const;
  std::chrono::nanoseconds hintDuration() const;
  std::chrono::nanoseconds refusalHint() const;
  int64_t tailIndexLimit() const;
  size_t maxRefusalBytes() const;

  // ---- Announcing ----
  // Turns source into sealed chunks (or their places in a file served in
  // place), saves the record and answers the "FA" payload. Chunks stored
  // before a failure stay; nothing is rolled back.
  Result<Announced> AnnounceStreamWith(const std::string& chatID, const std::string& name,
                                       const std::string& mime, std::unique_ptr<Reader> source,
                                       AnnounceOptions opts);
  // Announces a held file in another chat under a new file id.
  Result<Announced> Reannounce(const std::string& chatID, const ReannounceOptions& opts);
  // "f_" and 16 lower-case hex digits.
  std::string newFileID();
  // The "FA" payload of a record, and its "f" object.
  Announced announced(std::string_view thumb, const storage::FileRecord& rec);
  json::Value announcePayload(std::string_view thumb, const storage::FileRecord& rec) const;
  // Inline thumbnails: the thumbnail's file id, or "" (every failure is a
  // warning, never the caller's failure).
  std::string saveInlineThumb(const std::string& chatID, const std::string& fileID,
                              const json::Value& f);
  std::string storeInlineThumb(const std::string& chatID, const std::string& fileID,
                               std::string_view bytes, std::string_view mime);

  // ---- File events ----
  Error HandleFA(const std::string& chatID, const json::Value& frame, int64_t announcedAt);
  Error HandleFD(const std::string& chatID, const json::Value& frame);
  Error HandleFI(const std::string& chatID, const json::Value& frame);
  // A record's read, change and save from outside the handlers, under the
  // record's lock as they take it: change alters the record as read now
  // and answers whether to save it; it calls nothing of the transfer's
  // and takes no lock. Answers whether a record was saved.
  Result<bool> ChangeRecord(const std::string& fileID,
                            const std::function<bool(storage::FileRecord&)>& change);
  // The record's revoked mark, set under its lock.
  Error MarkRecordDeleted(const std::string& fileID, int64_t atMicros);
  Error linkCover(const storage::FileRecord& rec);
  // Why an announced size, chunk size and chunk count do not add up; ""
  // when they do: 0 ≤ size ≤ 42 GiB, a chunk size an announcer can pick
  // that one frame carries, and exactly max(1, ⌈size / chunk size⌉)
  // chunks.
  std::string announcementFault(int64_t size, int64_t chunkSize, size_t chunks) const;
  // The smallest chunk size an announcer picks (its frame-limit floor).
  static constexpr int64_t kMinChunkBytes = 768;
  // Verified chunks waiting to be stored in one batch: the batch is stored
  // once it holds this many bytes or chunks, whatever waits behind it.
  static constexpr int64_t kStoreBatchBytes = 16 << 20;
  static constexpr size_t kStoreBatchChunks = 64;
  // With the owner's tasks (startTask), chunks are stored by a store task
  // of their own, all that waits as one batch, while the file lane goes on
  // verifying the frames behind; the lane waits while this many bytes of
  // verified chunks wait to be stored or are being stored.
  static constexpr int64_t kMaxStoreQueueBytes = 64 << 20;
  // Store tasks: copying a chunk into the page cache costs milliseconds of
  // CPU, so while one batch waits for the disk or writes, the next is
  // written beside it. A chunk id is in one batch at a time. Each task
  // spends most of its time in the kernel's copy and zeroing of pages, so
  // more of them keep the disk fed: a 256 MiB move ran ~0.05 of bare seal
  // faster with four than with two, and again with eight than with four.
  // What they hold counts against kMaxStoreQueueBytes with what waits.
  static constexpr size_t kStoreTasks = 8;
  // Senders whose refused announcements were logged; cleared when full.
  static constexpr size_t kMaxRefusedSenders = 256;

  // ---- Chunks and the chunk gate ----
  // Stores through the Peer; a stored chunk wakes every waiter, a failed
  // store wakes nobody.
  Error storeChunk(const std::string& chunkID, const std::string& bytes);
  // The gate's generation. A reader that misses a chunk takes it, looks for
  // the chunk once more, then waits with waitChunkGate.
  uint64_t chunkGate() const;
  // Waits until a chunk is stored after the generation seen, the limit
  // passes, ctx ends or the transfer stops; true when a chunk was stored.
  bool waitChunkGate(const Context& ctx, uint64_t seen, std::chrono::nanoseconds limit) const;
  void wakeChunkWaiters();

  // ---- Life ----
  // Ends every loop and wait of the transfer; later calls do nothing.
  void Stop();
  bool stopped() const { return stop_.Done(); }
  // The context every loop and wait of the transfer ends with.
  const Context& stopContext() const { return stop_; }
  void announceState();

  Peer& peer() const { return *peer_; }
  // The clock of the options, or the real one.
  steadyclock::Clock& clock() const { return *clock_; }
  // The Peer's ChunkPresence, or null.
  ChunkPresence* presence() const { return presence_; }

  void TEST_SetRandom(RandomFill fill) { random_ = std::move(fill); }

  // ---- Serving and the send queue (serve.cpp, send_queue.cpp) ----
  // Hands a received exchange frame to its handler by "T"; any other "T"
  // is ignored. The attachment is the envelope's "b" (chunk data only).
  // more: further frames wait behind this one, so the chunks of a chunk
  // data frame may wait for theirs and be stored with them in one batch
  // (see storeArrived); any other frame first stores what waits.
  Error Handle(const std::string& chatID, const json::Value& frame, const std::string& attachment,
               bool more = false);
  // Answers a request (beacon false) or a beacon: refusal, claim, queueing.
  Error serve(const std::string& chatID, const json::Value& frame, bool beacon);
  // The entries of need that "to" assigns to this very device, in entry
  // order, repeats kept.
  std::vector<std::string> assignedTo(const std::vector<std::string>& need, const json::Value& to);
  // The record whose chunks a frame of that chat may have served: known,
  // announced in that chat, not broken.
  std::optional<storage::FileRecord> servable(const std::string& chatID, const std::string& fileID);
  // The most ids of one request or beacon that serving reads.
  static constexpr size_t kMaxServedIDs = 1024;
  Error sendBRN(const std::string& chatID, const std::string& fileID,
                const std::vector<std::string>& absent);
  // A requester said enough: it is not served that file again until it
  // asks anew with a request.
  Error handleBRC(const std::string& chatID, const json::Value& frame);
  bool alreadyDone(const std::string& fileID, const std::string& peer) const;

  // Sending is kept per member: requester is the DID the frame's envelope
  // was signed by ("S"), never the device id it writes ("D"), so one
  // member has one send job and one sent record per file however it names
  // its devices.
  void queueSend(const std::string& chatID, const std::string& fileID,
                 const std::string& requester, const std::vector<std::string>& chunks);
  std::vector<std::string> claimFor(const std::string& chatID, const std::string& fileID,
                                    const std::string& requester,
                                    const std::vector<std::string>& chunks);
  // Drops the sent record and ends the requester's job for the file.
  void forgetSent(const std::string& chatID, const std::string& fileID,
                  const std::string& requester);
  // A fresh request: the requester starts its download again (a device
  // restarted mid-download holds less than we sent it), so of what was
  // sent to it for the file, the chunks its need still names are taken as
  // lost and forgotten, at most once per kResendAfter; the rest stay sent.
  void freshRequest(const std::string& chatID, const std::string& fileID,
                    const std::string& requester, const std::vector<std::string>& need);

  // Completions are kept per file for at most this many requesters and
  // this many files (the oldest file goes first).
  static constexpr size_t kMaxDonePerFile = 256;
  static constexpr size_t kMaxDoneFiles = 4096;

  size_t TEST_SendJobs();
  size_t TEST_FramesAhead();
  size_t TEST_SentRecords();
  size_t TEST_DoneFiles() const;

  // ==== Reading files (reader.cpp) =====================================

  // A reader over a file whose chunks are all held (a revoked one too).
  Result<OpenedFile> Open(const std::string& fileID);
  // A reader over a file that may still be arriving, for a revoked file
  // neither: a read of a chunk not held waits for it at most wait (or
  // until ctx ends). Opening hints the part a player reads first.
  Result<OpenedFile> OpenStream(const Context& ctx, const std::string& fileID, Nanos wait);
  // A reader over rec; await empty: a chunk not held fails the read.
  Result<OpenedFile> reader(const storage::FileRecord& rec, ChunkAwait await);
  // Waits for one chunk of the file, once per file's wait budget; errors:
  // ErrChunkInTransit (wrapped, naming the chunk), ctx's own, or
  // ErrTransferStopped.
  Result<std::string> awaitChunk(const Context& ctx, const std::string& fileID,
                                 const std::string& chunkID, Nanos wait);
  // Marks the chunk awaited for hold and asks the file's download for it.
  void hintChunk(const std::string& fileID, const std::string& chunkID, Nanos hold);
  // The media index in the tail, else the last chunk, marked as wanted.
  void hintTail(const std::optional<storage::FileRecord>& rec);
  size_t TEST_HintedChunks() const { return hints_.size(); }

  // ==== The media index in the tail (tail_index.cpp) ====================

  // Where the file's media index lies, read from its held first chunk
  // without waiting; unplaced for no record.
  file::MediaIndex tailIndexStart(const std::optional<storage::FileRecord>& rec);
  // The chunks not held from start on, up to the tail-index limit.
  std::vector<std::string> tailIndexChunks(const storage::FileRecord& rec, int64_t start);
  // Hints the chunks of an index in the tail; true when the index is placed.
  bool hintTailIndex(const storage::FileRecord& rec);
  bool hintTailIndexAt(const storage::FileRecord& rec, const file::MediaIndex& at);
  // The file's first plaintext bytes (up to the media head length) when
  // they are held; none while they are not.
  std::optional<std::string> tailIndexHead(const storage::FileRecord& rec);
  // Where the index begins, and whether it lies in the tail.
  std::pair<int64_t, bool> IndexInTail(const std::string& fileID);

  // ==== Downloads: the requesting side ==================================
  // Lock order and records: download.h.

  // Fetches every missing chunk of a known file; no error when all are
  // held. Errors: the file unknown, the transfer stopped, a StalledError,
  // the patience run out without progress, a full disk (ErrNoSpace). The
  // caller's context ends the wait too (ErrTransferStopped), so a fetch
  // owned by a task that is being stopped never outlasts that task's stop;
  // its deadline is one the patience is never renewed past, measured on
  // this transfer's clock (ErrPastDeadline): a sender who drips a chunk now
  // and then holds the caller no longer than that.
  Error Fetch(const std::string& chatID, const std::string& fileID, Nanos patience,
              const Context& caller = Context::Background());
  // Fetch, then the file's plaintext.
  Result<std::string> Download(const std::string& chatID, const std::string& fileID,
                               Nanos patience);
  // The download loop on the caller's thread; the patience restarts
  // whenever fewer chunks are missing, up to the caller's deadline.
  // assembly, when given, opens each chunk as it is stored.
  Error collect(const std::string& chatID, const storage::FileRecord& rec, Nanos patience,
                const Context& caller = Context::Background(),
                std::shared_ptr<runningAssembly> assembly = nullptr);
  // Joins the stored chunks: decrypted and hash-checked (and the record
  // marked downloaded) for a file with a key, as stored without one.
  Result<std::string> assemble(const storage::FileRecord& rec);
  // The end of assembly: the chunks not yet opened, the file hash and the
  // size, the broken or downloaded mark.
  Result<std::string> completeAssembly(const storage::FileRecord& rec, runningAssembly& a);
  // The most plaintext bytes assembly sets aside before reading: a larger
  // file's buffer grows as its chunks open.
  static constexpr int64_t kMaxAssembleReserve = int64_t{1} << 30;
  // Checks a file whose chunks are all held against its announced hash
  // and size, one chunk at a time, and marks it downloaded. A file that
  // fails is remembered as broken (an error matching ErrBroken): never
  // served, never opened, shown as such. No error for a file without a
  // key or one already downloaded.
  Error verifyHeld(const std::string& fileID);
  // The stored mark, or the memory one where saving it failed.
  bool isBroken(const storage::FileRecord& rec) const;
  bool isBroken(const std::string& fileID) const;
  // Marks the file broken in memory and in its stored record.
  void markBroken(const std::string& fileID);
  // Broken files remembered; the oldest is checked again when fetched.
  static constexpr size_t kMaxBrokenFiles = 4096;
  // Tells the chat this device has the whole file ("BRC").
  void complete(const std::string& chatID, const std::string& fileID);
  void AnnounceComplete(const std::string& chatID, const std::string& fileID) {
    complete(chatID, fileID);
  }

  // Frames of holders, from the file-exchange lane. Only a chunk that
  // could not be stored is an error.
  Error handleBSC(const std::string& chatID, const json::Value& frame);
  Error handleBRS(const std::string& chatID, const json::Value& frame, std::string_view data,
                  bool more = false);
  // Stores the verified chunks that wait, as one batch through the Peer,
  // and only then counts them stored (or rejected) for their downloads.
  Error storeArrived();
  // Every chunk verified so far is stored (or failed): by the store task
  // when it runs, else here.
  Error drainStores();
  int64_t TEST_WaitingToStore();
  // What waits and what the batches in progress hold.
  int64_t TEST_HeldForStore();
  Error handleBRN(const std::string& chatID, const json::Value& frame);

  // The registry: at most one running download per file id.
  DownloadPtr openDownload(const std::string& chatID, const std::string& fileID,
                           const std::vector<std::string>& fileChunks = {});
  // Removes the file's download (only when it is dl, if given), keeps its
  // verdict and announces the state.
  void closeDownload(const std::string& fileID, const filesync::download* dl = nullptr);
  DownloadPtr download(const std::string& fileID) const;
  std::vector<Holder> HoldersOf(const std::string& fileID) const;

  // Stall verdicts.
  std::string StallOf(const std::string& fileID) const;
  std::string rememberedStall(const std::string& fileID) const;
  void rememberStall(const std::string& fileID, const std::string& verdict);
  void forgetStall(const std::string& fileID);

  // Chunk presence.
  std::map<std::string, bool> hasChunks(const std::vector<std::string>& chunkIDs) const;
  // Chunks not stored, awaited ones first, each group in file order.
  std::vector<std::string> missingChunks(const storage::FileRecord& rec) const;
  // The same for a running download, from the chunks it counts as held;
  // with look set the store is asked first and its answer becomes that count.
  std::vector<std::string> missingOf(filesync::download& dl, const storage::FileRecord& rec,
                                     bool look) const;

  // Refusal records.
  void forgetAbsentFor(const std::string& fileID, const std::string& peer,
                       const std::vector<std::string>& chunkIDs);
  // Chunk id → refusing peers, a copy (for views and tests; beacons read
  // the compact refusalsOf).
  std::map<std::string, std::set<std::string>> deniedBy(const std::string& fileID) const;
  // A copy of the refusals of those peers.
  RefusalView refusalsOf(const std::string& fileID, const std::vector<std::string>& peers) const;
  // What the refusal records take, in bytes, for all files.
  size_t refusalBytes() const;
  bool everyoneDeniedChunks(const std::string& fileID, const std::vector<std::string>& peers,
                            const std::vector<std::string>& chunkIDs) const;
  void forgetAbsent(const std::string& fileID);
  void ForgetDenials(const std::string& fileID) { forgetAbsent(fileID); }
  void voidStaleDenial(const std::string& fileID, const std::string& peer,
                       const filesync::download* dl);
  void noteHeard(const std::string& fileID, const std::string& peer, const std::string& did,
                 bool force);

  // Readers waiting for chunks.
  void noteWaiting(const std::string& chunkID, int64_t delta);
  bool anyAwaited(const std::vector<std::string>& chunkIDs) const;
  std::vector<std::string> AwaitedChunks() const;
  std::vector<std::string> awaitedFirst(const std::vector<std::string>& chunkIDs) const;
  bool mayWait(const std::string& fileID) const;
  void spendWait(const std::string& fileID);
  void restoreWait(const std::string& fileID);
  // A reader wants the chunk now: an urgent beacon, at most once a second
  // per chunk.
  void wantNow(const std::string& fileID, const std::string& chunkID);

  // At most kMaxAskIDs of ids, in their order, those that some respondent
  // of the download has not refused first. With dl.mu held.
  std::vector<std::string> askWindow(const filesync::download& dl,
                                     const std::vector<std::string>& ids) const;
  // Pieces of the loop, open for tests.
  void sendBRQ(filesync::download& dl, const std::vector<std::string>& need);
  bool beacon(filesync::download& dl, const storage::FileRecord& rec, std::string_view reason);
  struct BuiltBeacon {
    json::Value frame;
    std::string key;
    bool built = false;
    // The stall verdict changed: announce once the lock is released.
    bool verdictChanged = false;
  };
  // With dl.mu held.
  BuiltBeacon buildBeacon(filesync::download& dl, const storage::FileRecord& rec,
                          std::string_view reason, TimePoint now);
  void noteArrival(const std::string& fileID, const std::string& did, const std::string& device,
                   const std::vector<std::string>& chunkIDs);
  void noteStored(const std::string& fileID, const std::vector<std::string>& chunkIDs);
  void noteRejected(const std::string& fileID, const std::vector<std::string>& chunkIDs);
  void noteNoSpace(const std::string& fileID, const Error& err);

 private:
  // The send task's body and its steps (send_queue.cpp).
  void startSending();
  void runSends();
  void runPublishes();
  // Hands a built frame to the publish task, waiting for room; false when
  // there is no publish task.
  bool handOver(const std::shared_ptr<sendJob>& job, json::Value& frame);
  std::shared_ptr<sendJob> nextSendJob();
  // Whether the member may still have chunks published this minute: sent
  // to it again (repeat), or for the first time.
  bool budgetLeft(const std::string& member, bool repeat) VOX_REQUIRES(sending_.mu);
  // Whether the chunk was sent to the job's requester before, while the
  // file's sent record lives.
  bool isRepeat(const sendJob& job, const std::string& chunk) VOX_REQUIRES(sending_.mu);
  void chargeBudget(const std::string& member, int64_t repeats, int64_t fresh);
  // Drops a job (null: none) whose member spent its minute: its chunks
  // are asked for again once it has more.
  void shedJob(const std::shared_ptr<sendJob>& job) VOX_REQUIRES(sending_.mu);
  // True the first time in the member's minute: the caller then logs it
  // (saySpent) once the lock is let go.
  bool spentOnce(const std::string& member) VOX_REQUIRES(sending_.mu);
  void saySpent(const std::string& member);
  void dropSendJob(const std::shared_ptr<sendJob>& job);
  std::optional<std::string> popPending(const std::shared_ptr<sendJob>& job, bool take);
  Error sendFrame(const std::shared_ptr<sendJob>& job);
  void rememberSent(const std::shared_ptr<sendJob>& job, const json::Array& entries);
  void clearDone(const std::string& fileID, const std::string& peer);

  // The verified chunks of a chunk data frame join the batch that waits
  // to be stored.
  void takeArrived(const std::string& chatID, const json::Value& frame, std::string_view data);
  struct arrivedChunk {
    std::string fileID;
    storage::BlobChunk chunk;
  };
  std::mutex arrivedMu_;
  std::vector<arrivedChunk> arrived_ VOX_GUARDED_BY(arrivedMu_);
  int64_t arrivedBytes_ VOX_GUARDED_BY(arrivedMu_) = 0;
  // The store tasks (intake.cpp): started with the first chunk that
  // waits, when the owner gives tasks. Woken by chunks that wait, and wake
  // the lane when room is made or a batch is done.
  bool storeTask();
  void runStores();
  // Takes the chunks that wait into batch, but for those whose ids a batch
  // in progress stores (they wait for it to end), and marks them stored.
  void takeStorable(std::vector<arrivedChunk>& batch) VOX_REQUIRES(arrivedMu_);
  bool anyStorable() const VOX_REQUIRES(arrivedMu_);
  std::once_flag storeStart_;
  std::atomic<bool> storeTask_{false};
  std::condition_variable storeCv_;
  // Ids of the chunks in the batches being stored.
  std::multiset<std::string> storing_ VOX_GUARDED_BY(arrivedMu_);
  // Bytes of the chunks in the batches being stored.
  int64_t storingBytes_ VOX_GUARDED_BY(arrivedMu_) = 0;

  Error handleBlindFA(const std::string& chatID, const json::Value& frame, int64_t announcedAt);
  // One file record's read, change and save, and each of its marks, one
  // at a time: a handler that saves the record whole (an "FI" edit, a
  // repeated "FA", a cover link) never undoes a broken, downloaded or
  // revoked mark set meanwhile on a download thread. Striped by file id.
  // The one exception to the rule above: held across the Peer's store
  // read and write of that record (which never call back into the
  // transfer), never two at once, and nothing else is called under it.
  static constexpr size_t kRecordStripes = 64;
  std::unique_lock<std::mutex> lockRecord(const std::string& fileID) const;
  mutable std::mutex recordMu_[kRecordStripes];
  // Sets the downloaded mark of the record checked, under its lock, and
  // only while the stored record still makes the same claims (key, vector,
  // hash, size, chunks): a repeated "FA" that changed them meanwhile is
  // not what was checked.
  void markDownloaded(const storage::FileRecord& checked);
  bool brokenHere(const std::string& fileID) const;
  mutable std::mutex brokenMu_;
  std::deque<std::string> broken_ VOX_GUARDED_BY(brokenMu_);
  // Logs a refused announcement once per sender.
  void refuseAnnouncement(const std::string& fileID, const std::string& sender,
                          const std::string& fault);
  std::mutex refusedMu_;
  std::set<std::string> refusedSenders_ VOX_GUARDED_BY(refusedMu_);

  Context stop_;
  CancelFunc cancelStop_;
  std::once_flag stopOnce_;

  // Requesters that said they have enough of a file.
  mutable std::mutex doneMu_;
  std::map<std::string, std::set<std::string>> done_ VOX_GUARDED_BY(doneMu_);
  // Files of done_ in the order their first completion came.
  std::deque<std::string> doneOrder_ VOX_GUARDED_BY(doneMu_);
  // Refusal records, one book per file: holders that refused chunks (one
  // bit per chunk position), holders heard from, and the attempt at which
  // each refusal was recorded.
  struct refusalBook {
    PositionsPtr chunks;
    std::map<std::string, std::vector<uint64_t>> refused;
    std::map<std::string, std::string> heard;
    std::map<std::string, uint64_t> denialAt;
    // Peer keys of the book, oldest first, for the peer bound.
    std::deque<std::string> peers;
    size_t bytes = 0;
  };
  mutable std::mutex absentMu_;
  std::map<std::string, refusalBook> refusals_ VOX_GUARDED_BY(absentMu_);
  // Files of refusals_, oldest first, and the bytes their bits take.
  std::deque<std::string> refusalFiles_ VOX_GUARDED_BY(absentMu_);
  size_t refusalBytes_ VOX_GUARDED_BY(absentMu_) = 0;
  bool refusalBoundSaid_ VOX_GUARDED_BY(absentMu_) = false;
  std::atomic<uint64_t> attemptSeq_{0};

  std::shared_ptr<Peer> peer_;
  ChunkPresence* presence_ = nullptr;
  const TransferOptions opts_;
  const std::shared_ptr<steadyclock::Clock> clock_;

  mutable std::mutex stallMu_;
  std::map<std::string, std::string> lastStall_ VOX_GUARDED_BY(stallMu_);
  mutable std::mutex waitMu_;
  std::map<std::string, int64_t> waiting_ VOX_GUARDED_BY(waitMu_);
  mutable std::mutex waitSpentMu_;
  std::set<std::string> waitSpent_ VOX_GUARDED_BY(waitSpentMu_);

  // Raised on every stored chunk; waiters wait for the generation to move.
  mutable ChangeSignal gate_;

  RandomFill random_;

  // ==== Downloads: the requesting side ==================================
  std::string deniedVerdictFor(const storage::FileRecord& rec,
                               const std::vector<std::string>& respondents) const;
  // The chunk list a frame about the file may name: the running download's,
  // else the stored record's (empty when unknown); null when the download
  // was opened without a list (any id).
  PositionsPtr chunksOfFile(const std::string& fileID, const filesync::download* dl) const;
  // The file's refusal book, made (over chunks) when create is set and
  // chunks are known; null otherwise.
  refusalBook* bookFor(const std::string& fileID, const PositionsPtr& chunks, bool create)
      VOX_REQUIRES(absentMu_);
  // Makes room for peer in the book, dropping its oldest peer.
  void admitRefusingPeer(const std::string& fileID, refusalBook& book, const std::string& peer)
      VOX_REQUIRES(absentMu_);
  // The peer's refusal bits, made empty when missing; drops the oldest
  // other books while the records pass kMaxRefusalBytes.
  std::vector<uint64_t>& refusedBitsOf(const std::string& fileID, refusalBook& book,
                                       const std::string& peer) VOX_REQUIRES(absentMu_);
  void dropRefusals(refusalBook& book, const std::string& peer) VOX_REQUIRES(absentMu_);
  // After chunk data: hints the tail's index once per download, as soon
  // as the file's head is held.
  void hintTailIndexOnHead(const std::string& fileID);

  mutable std::mutex dlMu_;
  std::map<std::string, DownloadPtr> downloads_ VOX_GUARDED_BY(dlMu_);

  // Readers waiting for a chunk wait for this to move (every stored chunk
  // moves it), on the transfer's clock.
  std::mutex readerGateMu_;
  std::condition_variable readerGateCv_;
  uint64_t readerGate_ VOX_GUARDED_BY(readerGateMu_) = 0;

  // Its destructor joins its timer task, which moves waiting_.
  hintBook hints_;

  // Last: its destructor joins a send task of its own thread, which uses
  // the members above.
  sendQueue sending_;
};

}  // namespace vox::filesync
