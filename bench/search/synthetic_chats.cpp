/*
 * Builds a chat corpus in memory from one random generator. It draws a vocabulary of distinct
 * made-up words, then sums weight tables for words and chats, and last fills the messages by
 * binary search in those tables. All steps share the generator, so adding, dropping or moving a
 * draw changes whatever is drawn after it. Words hold no spaces and texts join them with one,
 * which lets SyntheticWords get them back exactly.
 */
#include "synthetic_chats.h"

#include <algorithm>
#include <cmath>
#include <random>
#include <unordered_set>

namespace vox::bench {

namespace {

const char* const kRuSyllables[] = {"ка",  "ро",  "ми",  "на",  "то",  "ле",  "ва",  "по",
                                    "ст",  "ри",  "до",  "ку",  "не",  "за",  "лу",  "га",
                                    "бо",  "ше",  "ты",  "жи",  "пра", "вод", "кол", "мас",
                                    "тер", "сно", "вет", "зем", "лич", "дар", "ёж",  "тёп"};
const char* const kEnSyllables[] = {"ta",  "ro",   "mi",  "ne",  "lo",  "ka",  "ster",
                                    "ing", "pre",  "con", "bal", "ver", "dis", "ment",
                                    "ful", "tion", "par", "sol", "wen", "gri", "blo",
                                    "fan", "hu",   "qua", "zen", "ox",  "pil", "dru"};
const char* const kExtras[] = {"👍", "😂", "🎉", "❤️", "東京", "日本", "中文", "한국"};

// Joins two to four syllables. Only English words make the extra draw for an accent, so the two
// shapes use up different numbers of draws.
std::string makeWord(std::mt19937_64& rng, bool russian) {
  std::string w;
  const int syl = 2 + static_cast<int>(rng() % 3);
  for (int i = 0; i < syl; ++i) {
    w += russian ? kRuSyllables[rng() % std::size(kRuSyllables)]
                 : kEnSyllables[rng() % std::size(kEnSyllables)];
  }
  if (!russian && rng() % 16 == 0) {
    // An accented Latin letter in place of an "e" or an "i".
    const size_t at = w.find_first_of("ei");
    if (at != std::string::npos) w.replace(at, 1, w[at] == 'e' ? "é" : "ï");
  }
  return w;
}

}  // namespace

std::string SyntheticChatID(int chat) { return "chat:bench:" + std::to_string(chat); }

std::vector<std::string> SyntheticWords(const std::string& text) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    const size_t j = text.find(' ', i);
    const size_t end = j == std::string::npos ? text.size() : j;
    if (end > i) out.push_back(text.substr(i, end - i));
    i = end + 1;
  }
  return out;
}

SyntheticCorpus BuildSyntheticCorpus(uint64_t seed, int count, int chats) {
  SyntheticCorpus c;
  c.chats = chats;
  // The count is part of the seed but chats is not, so corpora that differ only in chats share a
  // vocabulary.
  std::mt19937_64 rng(seed * 1000003 + static_cast<uint64_t>(count));

  // A vocabulary large enough for a tail of rare words at every size.
  const int vocab = std::max(20000, count / 4);
  std::unordered_set<std::string> seen;
  c.vocabulary.reserve(static_cast<size_t>(vocab));
  // A repeated word is dropped and drawn again. Of 100 rolls, 0 takes an extra, 1 to 54 a Russian
  // word and 55 to 99 an English one. The order of insertion becomes the rank; nothing sorts it
  // later.
  while (static_cast<int>(c.vocabulary.size()) < vocab) {
    std::string w;
    const uint64_t r = rng() % 100;
    if (r == 0) {
      w = kExtras[rng() % std::size(kExtras)];
      if (seen.count(w)) continue;
    } else {
      w = makeWord(rng, r < 55);
    }
    if (seen.insert(w).second) c.vocabulary.push_back(std::move(w));
  }

  // Zipf over ranks (exponent 1).
  std::vector<double> cdf(static_cast<size_t>(vocab));
  double sum = 0;
  // Running sums, not scaled to 1: 1, 1.5, 1.83 and so on. In pick, a draw of 1.2 lands on index
  // 1, the first entry not below it.
  for (int r = 0; r < vocab; ++r) cdf[static_cast<size_t>(r)] = (sum += 1.0 / (r + 1));
  auto pick = [&]() -> const std::string& {
    const double u = std::uniform_real_distribution<double>(0, sum)(rng);
    const size_t r = static_cast<size_t>(std::lower_bound(cdf.begin(), cdf.end(), u) - cdf.begin());
    return c.vocabulary[std::min(r, cdf.size() - 1)];
  };
  // Chats of unequal size: weight 1/sqrt(rank).
  std::vector<double> chatCdf(static_cast<size_t>(chats));
  double chatSum = 0;
  for (int i = 0; i < chats; ++i)
    chatCdf[static_cast<size_t>(i)] = (chatSum += 1.0 / std::sqrt(i + 1.0));

  const std::string senders[] = {"did:vox:avatar-AnyaKx8", "did:vox:avatar-BorisQ2",
                                 "did:vox:avatar-ClaireZ9", "did:vox:avatar-DmitryW4"};
  c.messages.reserve(static_cast<size_t>(count));
  // Moves forward by 1 ms to about 60 s at a time and never back, which keeps the messages in time
  // order.
  int64_t ts = 1'700'000'000'000'000;
  for (int i = 0; i < count; ++i) {
    SyntheticMessage m;
    const double u = std::uniform_real_distribution<double>(0, chatSum)(rng);
    m.chat =
        static_cast<int>(std::lower_bound(chatCdf.begin(), chatCdf.end(), u) - chatCdf.begin());
    m.chat = std::min(m.chat, chats - 1);
    m.id = "m" + std::to_string(i);
    // Every other message shares its time with the one before: times repeat
    // across chats (and, rarely, within one).
    if (i % 2 == 0) ts += 1000 + static_cast<int64_t>(rng() % 60'000'000);
    m.ts = ts;
    m.sender = senders[rng() % std::size(senders)];
    // From 3 to 12 words; about one message in eight may gain up to 29 more.
    const int words =
        3 + static_cast<int>(rng() % 10) + (rng() % 8 == 0 ? static_cast<int>(rng() % 30) : 0);
    std::unordered_set<std::string> inMsg;
    for (int w = 0; w < words; ++w) {
      const std::string& word = pick();
      if (w > 0) m.text += ' ';
      m.text += word;
      // A vocabulary word that is never picked gets no entry in df at all.
      if (inMsg.insert(word).second) ++c.df[word];
    }
    c.messages.push_back(std::move(m));
  }
  return c;
}

}  // namespace vox::bench
