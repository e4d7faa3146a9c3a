// Keeps removals from deleting chunks that a concurrent save is starting to
// use. A removal lists the chunks nobody uses from one reading of every file
// record, then deletes them; a save that runs in between (its record not yet
// in that reading) must win.
//
// Saves pin their chunks for as long as their records may be invisible to
// other readers (to the end of the batch inside one). A removal takes a start
// mark before it reads, and deletes a chunk only when it is not pinned and no
// pin of it was released after the mark. A chunk being deleted makes a new
// pin of it wait until the deletion is over, so a save never links a chunk
// whose file is going away under it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace vox::store {

class ChunkGuard {
 public:
  // Waits while any of ids is being deleted.
  void Pin(const std::vector<std::string>& ids);
  void Unpin(const std::vector<std::string>& ids);

  // Marks the start of a removal, before it reads which chunks are unused.
  uint64_t BeginRemoval();
  void EndRemoval(uint64_t start);

  // Whether the removal begun at start may delete id now; when it may, the
  // chunk counts as being deleted until EndDelete.
  bool BeginDelete(const std::string& id, uint64_t start);
  void EndDelete(const std::string& id);

 private:
  std::mutex mu_;
  std::condition_variable deleted_;
  uint64_t seq_ = 0;
  std::map<std::string, int> pinned_;
  std::set<std::string> deleting_;
  std::multiset<uint64_t> removals_;  // start marks of the removals under way
  // The last unpin of a chunk, kept only while a removal is under way.
  std::map<std::string, uint64_t> released_;
};

}  // namespace vox::store
