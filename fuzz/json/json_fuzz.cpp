// Round trip: whatever parses is written by every writer, parsed again and
// must come back equal; recorded member spans must hold their members.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "common/fuzz_support.h"

using vox::json::MemberSpan;
using vox::json::ParseOptions;
using vox::json::Value;
using vox::json::WriteOptions;
using vox::fuzz::Die;

namespace {

// The lexeme flag decides whether numbers keep their source text. Every parse in here must use the
// same setting, since the values are compared with each other.
void Check(std::string_view text, bool lexeme) {
  std::vector<MemberSpan> spans;
  ParseOptions po;
  po.keep_number_text = lexeme;
  po.member_spans = &spans;
  po.max_depth = 200;
  auto parsed = vox::json::Parse(text, po);
  if (!parsed.ok()) {
    // A failed parse must leave the caller's list empty, so that no span refers to a value that
    // was never returned.
    if (!spans.empty()) Die("spans left after failure", text);
    return;
  }
  const Value& v = *parsed;

  for (const MemberSpan& s : spans) {
    const Value* m = v.Find(s.key);
    if (!m) Die("span without member", s.key);
    ParseOptions inner;
    inner.keep_number_text = lexeme;
    // Offsets count from the start of the text that was parsed. The slice must be a complete JSON
    // value equal to the member found under the span's key.
    auto raw = vox::json::Parse(text.substr(s.offset, s.length), inner);
    if (!raw.ok() || *raw != *m) Die("span does not hold its member", s.key);
  }

  WriteOptions html, plain, indent, sorted;
  plain.escape_html = false;
  indent.indent = "  ";
  sorted.sort_keys = true;
  // With sort_keys, {"b":1,"a":2} is written with a first, so the value read back is compared with
  // a copy sorted at every level; the other three styles are compared with v itself.
  Value sorted_copy = v;
  vox::json::SortKeysRecursively(&sorted_copy);
  for (const WriteOptions* o : {&html, &plain, &indent, &sorted}) {
    std::string out;
    if (vox::Error err = vox::json::Write(v, &out, *o)) Die("write failed", err.text());
    ParseOptions again;
    again.keep_number_text = lexeme;
    // Writing keeps the nesting, so the limit must match the first parse; a lower one would refuse
    // a deep value that was accepted there and report it as a failure.
    again.max_depth = 200;
    auto back = vox::json::Parse(out, again);
    if (!back.ok()) Die("written text does not parse", out);
    const Value& want = o == &sorted ? sorted_copy : v;
    if (*back != want) Die("round trip changed the value", out);
    // Writing is stable: the second round gives the same bytes.
    std::string out2;
    if (vox::json::Write(*back, &out2, *o) || out2 != out) Die("second write differs", out);
  }
}

void WriteSeeds() {
  vox::fuzz::WriteNumberedSeeds({
      R"({"b":[1,-0,1.5e300,1e-7,123456789012345678901234567890],"a":{"x":null,"y":true}})",
      R"(["\u00e9\ud83d\ude00\u2028<&>","\"\\\/\b\f\n\r\t",""])",
      "{\"A\":1,\"a\":2,\"\":{}}",
      " [ [ [ [ ] ] ] ] ",
      "\"\xff\xfe invalid utf-8\"",
  });
}

}  // namespace

VOX_FUZZ_SEEDS_AT_START(WriteSeeds)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // Both number modes are run on every input, as a number kept as text and one that was converted
  // are written from different data.
  Check(text, false);
  Check(text, true);
  return 0;
}
