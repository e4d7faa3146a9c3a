// The tokenizer on message-like texts (ASCII, Cyrillic, mixed scripts with
// accents, emoji and CJK) beside a bare baseline: one pass over the same
// bytes that cuts words at ASCII separators and copies each into a buffer,
// with no Unicode work at all. After the Google Benchmark table, the ratios
// are measured again in interleaved rounds and printed as median and spread.
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "search/tokenize.h"

namespace {

const std::vector<std::string> kEnglish = {"the",   "meeting", "tomorrow", "file",  "send",    "photo",
                                           "Hello", "again",   "message",  "cat",   "search",  "relay",
                                           "know",  "about",   "Where",    "going", "Project", "done"};
const std::vector<std::string> kRussian = {"привет", "завтра",  "встреча", "Файл",   "отправь", "фото",
                                           "ещё",    "сообщение", "кот",    "поиск",  "Ёлка",    "знаю",
                                           "где",    "идём",    "проект",  "готово", "Москва",  "ладно"};
const std::vector<std::string> kExtra = {"café", "naïve", "👍", "👍🏽", "東京", "タワー", "e-mail", "Ｆｕｌｌ"};

// About 64 KB of message texts of 20 to 60 words each.
std::vector<std::string> Texts(int kind) {
  std::mt19937 rng(7 + kind);
  std::vector<std::string> out;
  size_t total = 0;
  while (total < 64 * 1024) {
    std::string text;
    const int words = 20 + static_cast<int>(rng() % 40);
    for (int w = 0; w < words; ++w) {
      const std::vector<std::string>* list = &kEnglish;
      if (kind == 1) list = &kRussian;
      if (kind == 2) {
        const unsigned r = rng() % 10;
        list = r < 5 ? &kRussian : r < 8 ? &kEnglish : &kExtra;
      }
      if (w > 0) text += rng() % 8 == 0 ? ", " : " ";
      text += (*list)[rng() % list->size()];
    }
    text += ".";
    total += text.size();
    out.push_back(std::move(text));
  }
  return out;
}

struct Corpus {
  std::vector<std::string> texts;
  size_t bytes = 0;
};

const Corpus& CorpusOf(int kind) {
  static const std::array<Corpus, 3> corpora = [] {
    std::array<Corpus, 3> c;
    for (int k = 0; k < 3; ++k) {
      c[k].texts = Texts(k);
      for (const std::string& t : c[k].texts) c[k].bytes += t.size();
    }
    return c;
  }();
  return corpora[static_cast<size_t>(kind)];
}
const char* const kKindName[3] = {"ascii", "cyrillic", "mixed"};

size_t Tokenizer(const std::string& text) {
  size_t n = 0;
  vox::search::ScanTokens(text, [&](std::string_view t, size_t, size_t) {
    n += t.size();
    return true;
  });
  return n;
}

size_t ByteScan(const std::string& text) {
  std::string word;
  size_t n = 0;
  for (char ch : text) {
    const auto b = static_cast<unsigned char>(ch);
    if (b > 0x40 || (b >= '0' && b <= '9')) {
      word.push_back(ch);
    } else if (!word.empty()) {
      n += word.size();
      benchmark::DoNotOptimize(word.data());
      word.clear();
    }
  }
  return n + word.size();
}

size_t TermSetOf(const std::string& text) { return vox::search::Terms(text).size(); }

// One pass of fn over every text of a corpus.
size_t Pass(const Corpus& c, size_t (*fn)(const std::string&)) {
  size_t n = 0;
  for (const std::string& t : c.texts) n += fn(t);
  return n;
}

template <size_t (*Fn)(const std::string&)>
void BM_Run(benchmark::State& st) {
  const Corpus& c = CorpusOf(static_cast<int>(st.range(0)));
  for (auto _ : st) benchmark::DoNotOptimize(Pass(c, Fn));
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * static_cast<int64_t>(c.bytes));
  st.SetLabel(kKindName[st.range(0)]);
}
BENCHMARK(BM_Run<Tokenizer>)->Name("ScanTokens")->DenseRange(0, 2);
BENCHMARK(BM_Run<ByteScan>)->Name("ByteScan")->DenseRange(0, 2);
BENCHMARK(BM_Run<TermSetOf>)->Name("Terms")->DenseRange(0, 2);

// Thread CPU seconds of n calls of fn.
template <class Fn>
double CpuSeconds(int n, Fn&& fn) {
  auto now = [] {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
  };
  const double t0 = now();
  for (int i = 0; i < n; ++i) fn();
  return now() - t0;
}

double Quantile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5)];
}

// Each round times a slice of the tokenizer and of the baseline back to
// back, so that a busy machine slows both sides of a ratio alike.
void InterleavedRatios() {
  const int kRounds = 31, kSlice = 20;
  std::printf("\ninterleaved, thread CPU time, %d rounds of %d passes over 64 KB of messages:\n", kRounds, kSlice);
  std::printf("%-9s %-10s %12s %12s %12s   (p10 .. p90)\n", "text", "", "MB/s", "baseline", "ratio");
  size_t sink = 0;
  for (int kind = 0; kind < 3; ++kind) {
    const Corpus& c = CorpusOf(kind);
    for (auto [name, fn] : {std::pair{"ScanTokens", &Tokenizer}, std::pair{"Terms", &TermSetOf}}) {
      std::vector<double> rate, base, ratio;
      for (int r = 0; r < kRounds; ++r) {
        const double t = CpuSeconds(kSlice, [&] { sink += Pass(c, fn); });
        const double b = CpuSeconds(kSlice, [&] { sink += Pass(c, &ByteScan); });
        const double mb = static_cast<double>(c.bytes) * kSlice / 1e6;
        rate.push_back(mb / t);
        base.push_back(mb / b);
        ratio.push_back(t / b);
      }
      std::printf("%-9s %-10s %12.1f %12.1f %11.1fx   (%.1fx .. %.1fx)\n", kKindName[kind], name,
                  Quantile(rate, 0.5), Quantile(base, 0.5), Quantile(ratio, 0.5), Quantile(ratio, 0.1),
                  Quantile(ratio, 0.9));
    }
  }
  benchmark::DoNotOptimize(sink);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  InterleavedRatios();
  return 0;
}
