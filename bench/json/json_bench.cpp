// Parses and writes a ~1 MB document of envelope-like objects with the vox
// JSON layer and with Boost.JSON, and prints the speed ratios.
#include <boost/json/src.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace {

// Each character is one generator draw taken modulo the alphabet's size, so the alphabet must not
// be empty.
std::string RandomText(std::mt19937_64& rng, size_t n, std::string_view alphabet) {
  std::string s;
  s.reserve(n);
  for (size_t i = 0; i < n; ++i) s.push_back(alphabet[rng() % alphabet.size()]);
  return s;
}

// Envelopes as they travel (long base64 halves), interleaved with decoded
// metadata and content halves (short keys, numbers, nested lists, Cyrillic
// text, escapes).
std::string MakeDocument(size_t target) {
  // The fixed seed makes every run draw the same document, so figures from different runs describe
  // the same input.
  std::mt19937_64 rng(42);
  const std::string b64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const std::string hex = "0123456789abcdef";
  vox::json::Value doc = vox::json::Value::MakeArray();
  std::string out;
  int i = 0;
  while (true) {
    vox::json::Value env;
    env.Set("v", 3);
    env.Set("id", RandomText(rng, 32, hex));
    env.Set("c", "chat-" + RandomText(rng, 24, hex));
    env.Set("ts", int64_t{1700000000000000} + static_cast<int64_t>(rng() % 1000000000));
    // Yields 300 to 499 random characters, then two padding signs.
    env.Set("e", RandomText(rng, 300 + rng() % 200, b64) + "==");
    if (i % 2 == 0) env.Set("p", RandomText(rng, 200 + rng() % 400, b64));
    if (i % 5 == 0) env.Set("cl", "q");
    doc.Append(std::move(env));

    vox::json::Value meta;
    meta.Set("T", "M");
    // The first 62 characters leave out '+' and '/', so the identifier stays purely alphanumeric.
    meta.Set("S", "did:vox:avatar-" + RandomText(rng, 44, b64.substr(0, 62)));
    meta.Set("cb", "chat-" + RandomText(rng, 24, hex));
    meta.Set("tb", int64_t{1700000000000000} + static_cast<int64_t>(rng() % 1000000000));
    // Ranges from -10000 to 9999, so negative numbers are parsed and written too.
    meta.Set("o", static_cast<int64_t>(rng() % 20000) - 10000);
    // Quotients run from 0 to about 102.35 (99999 / 977), mostly fractions with many digits, which
    // exercise the floating-point paths.
    meta.Set("ratio", static_cast<double>(rng() % 100000) / 977.0);
    // Quotes and the newline need escaping in any JSON writer, while '<', '>' and '&' matter only
    // to one that escapes HTML.
    meta.Set("m", "Привет, как дела? \"цитата\" <b>&</b>\nстрока " + std::to_string(i));
    vox::json::Value k = vox::json::Value::MakeArray();
    for (int j = 0; j < 3; ++j) {
      vox::json::Value rk;
      rk.Set("d", RandomText(rng, 8, hex));
      rk.Set("k", RandomText(rng, 120, b64));
      k.Append(std::move(rk));
    }
    meta.Set("k", std::move(k));
    meta.Set("rids", vox::json::Value(vox::json::Array{vox::json::Value(true), vox::json::Value(),
                                                       vox::json::Value(1.5e-7)}));
    doc.Append(std::move(meta));
    ++i;
    // Measuring the size means serialising the whole array, so it is done only once per 50 pairs,
    // that is per 100 added objects. The result therefore overshoots the target by up to one such
    // batch.
    if (i % 50 == 0) {
      out = *vox::json::MarshalNoHTMLEscape(doc);
      if (out.size() >= target) return out;
    }
  }
}

// Returns wall-clock seconds for one call, on a monotonic clock that system time changes do not
// disturb.
template <class F>
double Seconds(F&& f) {
  auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

struct Spread {
  double median, min, max;
};

// Takes the vector by value, so sorting leaves the caller's order alone. It must not be empty.
// With the default 30 rounds the median is the mean of v[14] and v[15].
Spread Summary(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return {n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2, v.front(), v.back()};
}

}  // namespace

// Usage: vox_json_bench [rounds]
//        vox_json_bench profile parse|write|write-plain|boost-parse|boost-write [repeats]
// The profile form runs one side alone, so that a profiler's top entries
// belong to it.
int main(int argc, char** argv) {
  const std::string doc = MakeDocument(1 << 20);
  const double mb = static_cast<double>(doc.size()) / (1 << 20);
  int reps = 30;
  // Every lambda adds a result size here and the total is printed, so the compiler cannot drop the
  // measured work as unused.
  size_t sink = 0;
  const bool profile = argc >= 3 && std::string_view(argv[1]) == "profile";
  // Text that is not a number makes atoi return 0, which becomes one round, so the summaries
  // always have a sample.
  if (!profile && argc >= 2) reps = std::max(1, std::atoi(argv[1]));

  // Both values are parsed once, outside the timing, so the write lambdas measure serialisation
  // alone.
  auto vox_value = *vox::json::Parse(doc);
  boost::json::value boost_value = boost::json::parse(doc);
  // The parsed value dies inside the lambda, so freeing it counts towards the time, as it does in
  // boost_parse.
  auto vox_parse = [&] {
    auto v = vox::json::Parse(doc);
    if (!v.ok()) std::abort();
    sink += v->size();
  };
  auto boost_parse = [&] {
    boost::json::value v = boost::json::parse(doc);
    sink += v.as_array().size();
  };
  auto vox_write = [&] {
    std::string out;
    // Write returns an error that tests true on failure, the reverse of the ok() checks on
    // results.
    if (vox::json::Write(vox_value, &out)) std::abort();
    sink += out.size();
  };
  auto vox_write_plain = [&] {
    auto out = vox::json::MarshalNoHTMLEscape(vox_value);
    sink += out->size();
  };
  auto boost_write = [&] {
    std::string out = boost::json::serialize(boost_value);
    sink += out.size();
  };

  if (profile) {
    const std::string_view what = argv[2];
    const int n = argc >= 4 ? std::max(1, std::atoi(argv[3])) : 2000;
    // The lambdas capture by reference, so their copies in this table still add to the same sink.
    const std::pair<std::string_view, std::function<void()>> runs[] = {
        {"parse", vox_parse},          {"write", vox_write},
        {"write-plain", vox_write_plain}, {"boost-parse", boost_parse},
        {"boost-write", boost_write},
    };
    for (const auto& [name, run] : runs) {
      if (name != what) continue;
      for (int i = 0; i < n; ++i) run();
      std::printf("(sink %zu)\n", sink);
      return 0;
    }
    // Reached only when no table entry matched the requested name.
    std::fprintf(stderr, "profile parse|write|write-plain|boost-parse|boost-write [repeats]\n");
    return 2;
  }

  // Interleaved rounds, each with its own ratios, so that a busy moment of
  // the machine slows both sides of a ratio alike and shows as spread.
  std::vector<double> parse_ratio, write_ratio, write_plain_ratio, vp, bp, vw, bw;
  for (int r = 0; r < reps; ++r) {
    // Declarators are evaluated left to right, so the two parsers run back to back in each round.
    double a = Seconds(vox_parse), b = Seconds(boost_parse);
    double c = Seconds(vox_write), d = Seconds(vox_write_plain), e = Seconds(boost_write);
    // Boost's time over vox's: 4 ms against 2 ms gives 2.00, so above 1 means vox is faster.
    parse_ratio.push_back(b / a);
    write_ratio.push_back(e / c);
    write_plain_ratio.push_back(e / d);
    vp.push_back(mb / a);
    bp.push_back(mb / b);
    // Uses d, the write without HTML escaping, to match the printed label. The escaping write, c,
    // shows up only in write_ratio.
    vw.push_back(mb / d);
    bw.push_back(mb / e);
  }
  auto rate = [](const char* name, const std::vector<double>& v) {
    Spread s = Summary(v);
    std::printf("%-28s median %7.1f MB/s  spread %7.1f – %7.1f\n", name, s.median, s.min, s.max);
  };
  auto ratio = [](const char* name, const std::vector<double>& v) {
    Spread s = Summary(v);
    std::printf("%-28s median %.2f  spread %.2f – %.2f\n", name, s.median, s.min, s.max);
  };
  std::printf("document: %.2f MB (%zu bytes), %d interleaved rounds\n", mb, doc.size(), reps);
  rate("parse vox", vp);
  rate("parse boost", bp);
  rate("write vox (no html escaping)", vw);
  rate("write boost", bw);
  ratio("ratio parse vox/boost", parse_ratio);
  ratio("ratio write vox/boost", write_ratio);
  ratio("  no html escaping", write_plain_ratio);
  std::printf("(sink %zu)\n", sink);
  return 0;
}
