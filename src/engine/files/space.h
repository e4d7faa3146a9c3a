// Space held by attachments' chunks: how it is used (in total, per chat, by
// kind of file, shared between chats, recoverable from other members) and
// two ways to free it: clearing a scope (everything, a chat, a kind) and
// reclaiming a number of bytes, oldest files of the biggest chats first,
// never touching chats that keep everything, chunks inside a chat's
// retention period, or chunks a chat left alone also lists.
//
// Dropping chunks never removes a file record: the file becomes partial
// and can be fetched again. Everything runs in the caller's task.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "engine/fill/retention.h"
#include "storage/records.h"
#include "storage/store.h"

namespace vox::engine {

class Node;

// "узел: хранилище учёта места не ведёт"
extern const Error ErrNoSpaceAccounting;
// "узел: область очистки неоднозначна"
extern const Error ErrClearScopeAmbiguous;
// "узел: незнакомый вид файла"
extern const Error ErrUnknownFileKind;
// "узел: сколько освободить, не названо"
extern const Error ErrReclaimGoalMissing;

// Layers looked through for a capability.
inline constexpr int kStoreLayerLimit = 8;
// Chunk ids asked of the store in one question: below SQLite's variable
// limit.
inline constexpr size_t kChunkBatch = 500;

enum fileKind : int { kindFiles = 0, kindPhotos = 1, kindVideos = 2, kindAudio = 3 };
fileKind kindOf(std::string_view mime);
// false for a name that is not "photos", "videos", "audio" or "files".
bool kindByName(std::string_view name, fileKind* out);

struct ChatSpace {
  std::string ChatID;
  int64_t Bytes = 0;
  int64_t SharedBytes = 0;
  bool operator==(const ChatSpace&) const = default;
};

struct SpaceReport {
  int64_t UsedBytes = 0;
  int64_t SharedBytes = 0;
  int64_t Files = 0;
  int64_t Chunks = 0;
  int64_t PhotoBytes = 0;
  int64_t VideoBytes = 0;
  int64_t AudioBytes = 0;
  int64_t FileBytes = 0;
  std::vector<ChatSpace> Chats;
  int64_t FreeBytes = 0;
  bool FreeKnown = false;
  int64_t RecoverableBytes = 0;
  int64_t OnlyHereBytes = 0;
};

// The capability on the store or a layer below it, at most
// kStoreLayerLimit layers deep; null when none has it.
template <class C>
C* storeAs(storage::Store* s) {
  for (int i = 0; s != nullptr && i < kStoreLayerLimit; ++i) {
    if (auto* c = dynamic_cast<C*>(s)) return c;
    auto* u = dynamic_cast<storage::Unwrapper*>(s);
    if (u == nullptr) return nullptr;
    s = u->Unwrap();
  }
  return nullptr;
}
inline storage::BlobSpaceStore* blobSpaceOf(storage::Store* s) {
  return storeAs<storage::BlobSpaceStore>(s);
}
inline storage::BlobAgeStore* blobAgeOf(storage::Store* s) {
  return storeAs<storage::BlobAgeStore>(s);
}

struct spaceAnswer {
  SpaceReport report;
  bool kept = false;  // whether the store keeps space accounting
  Error err;
};
spaceAnswer Space(Node& n);

Result<int64_t> ClearSpace(Node& n, bool all, const std::string& chat, const std::string& kind);

struct reclaimed {
  int64_t freed = 0;
  int64_t missing = 0;
  Error err;
};
reclaimed ReclaimSpace(Node& n, int64_t goal, bool includeOnlyHere);

// Each chunk's kind, from the first record that lists it (chats in the
// usage's order, records oldest first), and the number of records that
// added a chunk.
struct chunkKinds {
  std::map<std::string, fileKind> kinds;
  std::vector<std::string> order;  // chunk ids as first met
  int64_t files = 0;
};
Result<chunkKinds> fileKindsOf(storage::Store& s, const std::vector<storage::ChatBlobUsage>& chats);
Result<std::vector<std::string>> chunksToDrop(storage::Store& s, bool all, const std::string& chat,
                                              const std::string& kind,
                                              const std::vector<storage::ChatBlobUsage>& chats);
// now − days × 86,400,000 ms; 0 when days are below 1.
int64_t floorMSOf(const retentionRule& r, int64_t nowMS);

}  // namespace vox::engine
