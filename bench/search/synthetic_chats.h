// A seeded synthetic corpus of chat messages for benchmarks: 16 chats of
// unequal size, Zipf-distributed words of Russian and English shape (some
// with accents or "ё"), now and then an emoji or a CJK pair. The same seed
// and size always give the same messages, so figures of separate runs
// compare.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace vox::bench {

struct SyntheticMessage {
  int chat = 0;        // 0 .. chats-1
  std::string id;      // unique
  int64_t ts = 0;      // Unix µs; ascending per chat, may repeat across chats
  std::string sender;  // a DID
  std::string text;
};

struct SyntheticCorpus {
  int chats = 16;
  std::vector<SyntheticMessage> messages;  // in time order
  std::vector<std::string> vocabulary;     // by rank, most frequent first
  // Messages holding each vocabulary word (counted once per message).
  std::unordered_map<std::string, int> df;
};

std::string SyntheticChatID(int chat);

// Generates count messages; deterministic for (seed, count).
SyntheticCorpus BuildSyntheticCorpus(uint64_t seed, int count, int chats = 16);

// Splits a generated text into its words as generated (no folding).
std::vector<std::string> SyntheticWords(const std::string& text);

}  // namespace vox::bench
