// A synthetic chat for benchmarks: one chat of a few members with as many
// timeline rows as asked, written as the timeline projection writes them
// (seeded texts, replies, edits, deletions, messages with files and their
// announcements), with its seats, membership journal and class, and marked
// ready. The same seed gives the same chat.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "storage/store.h"

namespace vox::bench {

struct syntheticChatOptions {
  std::string chat = "bench:chat:timeline";
  int64_t rows = 1'000'000;
  uint64_t seed = 1;
  int members = 4;
  int64_t firstTS = 1'700'000'000'000'000;  // Unix µs of the first event
  int64_t step = 1'000'000;                 // µs between events
  // Rows per transaction when the store writes batches; a store without a
  // batch writer (the sealed store) takes one row at a time.
  int batch = 5000;
};

struct syntheticChat {
  std::string chat;
  std::vector<std::string> members;  // DIDs; the first is the creator
  int64_t rows = 0;
  std::string middleID;   // a plain message near the middle
  int64_t middleTS = 0;   // its time
  int64_t firstTS = 0, lastTS = 0;
};

// The id of the i-th event of a chat built with the options.
std::string syntheticEventID(uint64_t seed, int64_t i);

// Writes the chat into st. Progress is printed to stderr every million
// rows when print is set.
Result<syntheticChat> buildSyntheticChat(storage::Store& st, const syntheticChatOptions& o,
                                         bool print = false);

// What buildSyntheticChat answers, without writing: for a cached store.
syntheticChat describeSyntheticChat(const syntheticChatOptions& o);

}  // namespace vox::bench
