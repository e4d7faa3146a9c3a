// The blob file store: encrypted file chunks kept as content-addressed files,
// one file per chunk named by its id (lower-case hex SHA-256 of the bytes),
// with a small SQLite index beside them recording each chunk's size, storing
// time and the chats that refer to it.
//
// Layout under the store's directory D:
//   D/index.db                    the index (one connection)
//   D/blobs/ab/12/ab12...         a chunk whose id begins with "ab12"
//   D/blobs/ab/12/.tmp-XXXX       a chunk being written
// Files are 0600, directories 0700. Opening removes temporary files and
// chunk files without an index row, both left by a crash.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "storage/blob_batch.h"
#include "storage/records.h"

namespace vox::sqlitestore {
class Conn;
}

namespace vox::blobstore {

// The one value for a chunk the store does not hold: "blobstore: куска нет".
extern const Error kErrMissing;
// Found by Is() in the error of Put when the bytes are not those of the id.
extern const Error kErrHashMismatch;

// Space accounting is the storage interface's own record: the composite
// store hands it on as it comes.
using ChatUsage = storage::ChatBlobUsage;
using Usage = storage::BlobUsage;

// Whether id is a chunk id: 64 lower-case hex digits. Only such ids become
// paths.
bool ValidChunkID(std::string_view id);

// The chunk file of a name under the chunk directory blobsDir: "/", "\" and
// "." become "_"; a result shorter than 4 bytes lies in "__", any other in
// two levels named by its first two and next two bytes.
std::string ChunkPath(const std::string& blobsDir, std::string_view name);

// How a batch's files, their names and the directories made for them all
// reach the disk by one sync.
enum class BatchCommit {
  // ext3 or ext4 with its ordered journal (the default "data=ordered"),
  // the journal shown running by the kernel:
  // the data blocks are written before the journal commits the metadata,
  // and one commit, forced by the sync of any one directory, carries every
  // name, size and new directory of the batch.
  kOrderedJournal,
  // Any other filesystem (xfs, btrfs, ext4 "data=writeback", ext2, tmpfs,
  // one we cannot name): the sync of one directory promises only that
  // directory, so the whole filesystem is synced (syncfs), which carries
  // every file, name and directory the batch touched.
  kSyncFilesystem,
};

// Whether the device ("major:minor" as the mount table names it) runs a
// journal now.
using JournalProbe = std::function<bool(std::string_view majorMinor)>;
// The kernel's answer: the device's /sys/fs/ext4/<dev>/journal_task names
// a task, or /proc/fs/jbd2 holds an entry of the device.
bool JournalRunsOn(std::string_view majorMinor);

// The commit of a store whose directory is dir, from the filesystem that
// holds it; mountinfo is the text of /proc/self/mountinfo. The ordered
// journal's road is taken only where journaled proves a journal runs.
BatchCommit BatchCommitOf(const std::string& dir, std::string_view mountinfo,
                          const JournalProbe& journaled);
// The same, read from this process's mount table.
BatchCommit BatchCommitAt(const std::string& dir);
std::string_view BatchCommitName(BatchCommit c);

class Store {
 public:
  // Opens (creating when missing) the store in directory dir.
  static Result<std::shared_ptr<Store>> Open(const std::string& dir);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Closes the index; later operations on the index fail.
  Error Close();

  // Stores bytes under id (which must be their SHA-256 hex) and, when chat
  // is not empty, links the chunk to the chat. A chunk already held is not
  // written again.
  Error Put(const std::string& id, std::string_view bytes, const std::string& chat);
  // Stores the chunks as one batch, with one sync for all their files (see
  // put) and one transaction for their rows; repeats are stored once.
  // stored is how many leading chunks are held afterwards: a failure while
  // writing or syncing the files ends the batch at the chunk it hit, a
  // later one stores none. No chunk is indexed before it is on disk.
  Error PutAll(const std::vector<storage::BlobChunk>& chunks, const std::string& chat,
               size_t& stored);
  // Links a chunk to a chat; an empty chat does nothing. The chunk need not
  // be held.
  Error Link(const std::string& id, const std::string& chat);
  // Links every chunk of ids to chat in one transaction; an empty chat does
  // nothing. Chunks not held count for the chat once they come; a name
  // that is no chunk id is skipped.
  Error LinkAll(const std::vector<std::string>& ids, const std::string& chat);
  // Removes every link of chat: a chat that is gone shares nothing.
  Error UnlinkChat(const std::string& chat);
  // The index's own version mark, for one-off migrations of what it
  // records (0 in a fresh or older index).
  Result<int64_t> IndexVersion();
  Error SetIndexVersion(int64_t v);
  // The chunk's bytes; Is(err, kErrMissing) when there is no chunk file, or
  // when its bytes are not those of the id (the file is removed then).
  Result<std::string> Get(const std::string& id);
  // Whether the chunk file exists and is not still waiting for its row;
  // the index is not asked.
  bool Has(const std::string& id);
  // Removes the chunk file, its index row and its links; kErrMissing when the
  // index has no row for it (a file without one is removed all the same,
  // unless a batch is about to index it).
  Error Delete(const std::string& id);

  Result<blobstore::Usage> Usage();
  Result<std::map<std::string, int64_t>> SizesByHash(const std::vector<std::string>& ids);
  // Storing times in Unix milliseconds.
  Result<std::map<std::string, int64_t>> StoredAtByHash(const std::vector<std::string>& ids);
  // Bytes available to this user on the volume of the store's directory.
  Result<int64_t> FreeBytes();

  // The running total of indexed chunk bytes.
  int64_t UsedBytes();

  const std::string& dir() const { return dir_; }
  // The step that makes a batch durable, chosen at opening from the
  // filesystem of the store's directory.
  BatchCommit commit() const { return commit_; }
  void TEST_SetCommit(BatchCommit c) { commit_ = c; }
  // The file of a chunk id (no check of the id).
  std::string PathOf(std::string_view id) const { return ChunkPath(blobsDir_, id); }

 private:
  Store(std::string dir, std::unique_ptr<sqlitestore::Conn> db);

  Result<std::map<std::string, int64_t>> columnByHash(const std::vector<std::string>& ids,
                                                      std::string_view column,
                                                      std::string_view label);
  void addUsed(int64_t delta);
  Error reclaimLeftovers();
  struct ChunkView {
    std::string_view id;
    std::string_view bytes;
    bool verified = false;  // hashed to id by the caller
  };
  Error put(std::span<const ChunkView> chunks, const std::string& chat, size_t& stored);
  struct indexRow {
    std::string id;
    int64_t size = 0;
    bool existed = false;  // its file was there before this write
  };
  // The chunks' rows (and their chat's) in one transaction, with dbMu_ held
  // and the index open; added is the size they add to what is used.
  Error indexChunks(const std::vector<indexRow>& rows, int64_t now, const std::string& chat,
                    int64_t& added);

  // Marks chunks as placed by a batch whose rows have not committed, for
  // as long as it lives.
  class placingMark {
   public:
    placingMark(Store& s, std::vector<std::string> ids);
    ~placingMark();
    placingMark(const placingMark&) = delete;
    placingMark& operator=(const placingMark&) = delete;

   private:
    Store& store_;
    const std::vector<std::string> ids_;
  };
  bool placingNow(const std::string& id);

  // The batch's one sync, named for what it relies on.
  Error commitBatch(const std::string& placedDir);

  const std::string dir_;
  const std::string blobsDir_;
  BatchCommit commit_ = BatchCommit::kSyncFilesystem;
  // Never held with dbMu_ or usedMu_. A multiset: two batches may place
  // one chunk at once.
  std::mutex placingMu_;
  std::multiset<std::string> placing_;
  // One connection: its statements run one at a time.
  std::mutex dbMu_;
  std::unique_ptr<sqlitestore::Conn> db_;
  std::mutex usedMu_;
  int64_t used_ = 0;
};

}  // namespace vox::blobstore
