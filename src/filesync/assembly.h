// A download's file opened while its chunks arrive: the file lane offers
// each chunk it stored (its bytes hashed to its id before), and the
// download's own loop opens them in file order, feeding the file hash and,
// for a download that wants the plaintext, one buffer set aside once. When
// the last chunk is held only the chunks never offered are read back, and
// the file hash is compared: nothing opened is handed out before it holds.
//
// offer and markHeld may come from any thread; advance and finish from one
// task at a time (the download's loop, then its caller). The lock is a
// leaf: nothing is called with it held.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/thread_annotations.h"
#include "file/cipher.h"
#include "filesync/download.h"
#include "storage/records.h"

namespace vox::filesync {

// Sealed bytes offered ahead of the chunk being opened are held up to this
// many bytes; a chunk offered past it is read back from the store in its
// turn (the chunk whose turn it is is always taken). Holders send their
// ranges in file order, so one holder keeps a chunk or two here; several
// holders keep about a window (16 chunks of 2 MiB) each, and one sending
// out of order is held to this.
inline constexpr int64_t kMaxAssembleAhead = 32 << 20;

// Reads a held chunk; nullopt when it is not held.
using ChunkGet = std::function<std::optional<std::string>(const std::string& chunkID)>;

class runningAssembly {
 public:
  // rec must carry a key. keep: the plaintext is wanted, in one buffer of
  // reserve bytes set aside at once.
  static Result<std::shared_ptr<runningAssembly>> New(const storage::FileRecord& rec, bool keep,
                                                      size_t reserve);

  // A chunk of the file was stored with these bytes.
  void offer(const std::string& chunkID, std::string sealed);
  // The chunk is held already: read it back in its turn.
  void markHeld(const std::string& chunkID);
  // Faults in the room the chunk opens into, unless it is opened already,
  // so that the opening task (the busiest of a download) does not pay the
  // first touch. Any thread; only advice.
  void prefault(const std::string& chunkID);

  // Opens the chunks whose turn has come, in order, while their bytes were
  // offered or they are held. all: every chunk left, read back through get
  // when not offered (a chunk not held then fails). A chunk that does not
  // open ends all opening: the file is broken. pause, when given, is asked
  // before each chunk: true stops opening there, so that a caller with
  // something due (a beacon that keeps holders sending) is not held back
  // by milliseconds of opening per chunk; the next call goes on from there.
  Error advance(const ChunkGet& get, bool all, const std::function<bool()>& pause = {});
  // Every chunk opened (see advance); the plaintext (empty unless kept)
  // once the file hash is rec's. Errors: a chunk missing, or fault() set.
  Result<std::string> finish(const ChunkGet& get, const storage::FileRecord& rec);
  // The plaintext bytes finish opened: the hash does not cover the
  // announced size.
  int64_t openedBytes() const { return opened_; }
  // Why the opened file does not hold together, or nothing.
  const Error& fault() const { return fault_; }

  // Whether rec names the same content this assembly opens.
  bool sameFile(const storage::FileRecord& rec) const;
  int64_t TEST_AheadBytes();

 private:
  runningAssembly(const storage::FileRecord& rec, file::FileOpener opener);

  const PositionsPtr chunks_;
  const std::string ek_, iv_, hash_;
  const int64_t size_;
  const int64_t chunkSize_;

  std::mutex mu_;
  // Offered bytes by position, at or after next_.
  std::map<uint32_t, std::string> ahead_ VOX_GUARDED_BY(mu_);
  int64_t aheadBytes_ VOX_GUARDED_BY(mu_) = 0;
  std::vector<bool> held_ VOX_GUARDED_BY(mu_);

  // The position opened next.
  size_t next_ VOX_GUARDED_BY(mu_) = 0;

  // The opening task's own, but for Prefault, which any thread may call.
  file::FileOpener opener_;
  Error fault_;
  int64_t opened_ = 0;
};

}  // namespace vox::filesync
