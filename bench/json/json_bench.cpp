// Parses and writes a ~1 MB document of envelope-like objects with the vox
// JSON layer and with Boost.JSON, and prints the speed ratios.
#include <boost/json/src.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>

#include "base/json.h"

namespace {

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
    env.Set("e", RandomText(rng, 300 + rng() % 200, b64) + "==");
    if (i % 2 == 0) env.Set("p", RandomText(rng, 200 + rng() % 400, b64));
    if (i % 5 == 0) env.Set("cl", "q");
    doc.Append(std::move(env));

    vox::json::Value meta;
    meta.Set("T", "M");
    meta.Set("S", "did:vox:avatar-" + RandomText(rng, 44, b64.substr(0, 62)));
    meta.Set("cb", "chat-" + RandomText(rng, 24, hex));
    meta.Set("tb", int64_t{1700000000000000} + static_cast<int64_t>(rng() % 1000000000));
    meta.Set("o", static_cast<int64_t>(rng() % 20000) - 10000);
    meta.Set("ratio", static_cast<double>(rng() % 100000) / 977.0);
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
    if (i % 50 == 0) {
      out = *vox::json::MarshalNoHTMLEscape(doc);
      if (out.size() >= target) return out;
    }
  }
}

template <class F>
double BestSeconds(int reps, F&& f) {
  double best = 1e9;
  for (int r = 0; r < reps; ++r) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    auto t1 = std::chrono::steady_clock::now();
    best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
  }
  return best;
}

}  // namespace

int main() {
  const std::string doc = MakeDocument(1 << 20);
  const double mb = static_cast<double>(doc.size()) / (1 << 20);
  const int reps = 30;
  size_t sink = 0;

  double vox_parse = BestSeconds(reps, [&] {
    auto v = vox::json::Parse(doc);
    if (!v.ok()) std::abort();
    sink += v->size();
  });
  double boost_parse = BestSeconds(reps, [&] {
    boost::json::value v = boost::json::parse(doc);
    sink += v.as_array().size();
  });

  auto vox_value = *vox::json::Parse(doc);
  boost::json::value boost_value = boost::json::parse(doc);
  double vox_write = BestSeconds(reps, [&] {
    std::string out;
    if (vox::json::Write(vox_value, &out)) std::abort();
    sink += out.size();
  });
  double vox_write_plain = BestSeconds(reps, [&] {
    auto out = vox::json::MarshalNoHTMLEscape(vox_value);
    sink += out->size();
  });
  double boost_write = BestSeconds(reps, [&] {
    std::string out = boost::json::serialize(boost_value);
    sink += out.size();
  });

  std::printf("document: %.2f MB (%zu bytes), best of %d runs\n", mb, doc.size(), reps);
  std::printf("parse  vox   %8.1f MB/s\n", mb / vox_parse);
  std::printf("parse  boost %8.1f MB/s\n", mb / boost_parse);
  std::printf("write  vox (html escaping)    %8.1f MB/s\n", mb / vox_write);
  std::printf("write  vox (no html escaping) %8.1f MB/s\n", mb / vox_write_plain);
  std::printf("write  boost                  %8.1f MB/s\n", mb / boost_write);
  std::printf("ratio parse vox/boost: %.2f\n", boost_parse / vox_parse);
  std::printf("ratio write vox/boost: %.2f (no html escaping: %.2f)\n", boost_write / vox_write,
              boost_write / vox_write_plain);
  std::printf("(sink %zu)\n", sink);
  return 0;
}
