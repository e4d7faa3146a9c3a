// The JSON list columns of node.db (chunk id lists, waveforms) as read back:
// a damaged or hand-edited row must give an error, never a wrong list. What
// the list readers accept, the general JSON reader reads to the same items,
// and what they write reads back equal.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/utf8.h"
#include "common/fuzz_support.h"
#include "sqlitestore/jsonlists.h"

using namespace vox;
using namespace vox::sqlitestore;
using vox::fuzz::Die;

namespace {

// The items of a JSON array the general reader gives, or none when the text
// is not an array of that kind.
template <class T, class Get>
std::optional<std::vector<T>> general(std::string_view text, Get get) {
  json::ParseOptions po;
  po.keep_number_text = true;
  auto v = json::Parse(text, po);
  if (!v.ok()) return std::nullopt;
  std::vector<T> out;
  if (v->IsNull()) return out;
  if (!v->IsArray()) return std::nullopt;
  for (const json::Value& item : v->array()) {
    std::optional<T> x = get(item);
    if (!x) return std::nullopt;
    out.push_back(*x);
  }
  return out;
}

void WriteSeeds() {
  fuzz::WriteSeed("strings", jsonMarshalStrings({"a1b2", "", "ц\"\\\n\u2028", std::string("\0x", 2)}));
  fuzz::WriteSeed("ints", jsonMarshalInts({0, -1, 9223372036854775807, -9223372036854775807 - 1}));
  fuzz::WriteSeed("spaced", " [ \"a\" , \"\\u00e9\\ud83d\\ude00\" ] ");
  fuzz::WriteSeed("null", "null");
}

}  // namespace

VOX_FUZZ_SEEDS_AT_START(WriteSeeds)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto list = jsonUnmarshalStrings(text); list.ok()) {
    const std::string written = jsonMarshalStrings(*list);
    auto back = jsonUnmarshalStrings(written);
    if (!back.ok() || *back != *list) Die("string list round trip", text);
    // The general reader repairs invalid UTF-8, where the list codec keeps
    // the bytes: compare only lists of valid text.
    bool valid = true;
    for (const std::string& item : *list) valid = valid && ValidUTF8(item);
    if (valid) {
      auto other = general<std::string>(written, [](const json::Value& v) -> std::optional<std::string> {
        if (!v.IsString()) return std::nullopt;
        return v.str();
      });
      if (!other || *other != *list) Die("string list written unlike JSON", written);
    }
  }

  if (auto list = jsonUnmarshalInts(text); list.ok()) {
    auto back = jsonUnmarshalInts(jsonMarshalInts(*list));
    if (!back.ok() || *back != *list) Die("int list round trip", text);
    auto other = general<int64_t>(text, [](const json::Value& v) -> std::optional<int64_t> {
      if (!v.IsNumber()) return std::nullopt;
      return v.AsInt64();
    });
    if (other && *other != *list) Die("int list read unlike JSON", text);
  }
  return 0;
}
