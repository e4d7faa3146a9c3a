/*
 * Turns an info document into a list of blocks, edits or trims that list, and writes it back as
 * compact JSON. The public functions start at parseInfoBlocks, which yields nullopt for malformed
 * text, and each picks its own fallback: empty, zero or the input bytes. Clamp decides what fits
 * the budget in passes over the same blocks, then rebuilds them in their first order. The
 * functions for the "full" block add, read, remove or rename the reference to the side file. No
 * state is kept between calls, and text passes through the one writer, writeInfoBlocks, unless it
 * is returned untouched.
 */
#include "file/info.h"

#include <optional>

#include "base/casefold.h"
#include "base/json.h"
#include "base/json_raw.h"
#include "file/info_internal.h"

namespace vox::file {
namespace internal {
namespace {

// A member of a block or reference is found the way records are read: any
// case of the name, the last occurrence winning.
std::optional<std::string_view> FieldOf(const std::vector<json::RawPair>& pairs,
                                        std::string_view name) {
  // The loop runs to the end on purpose: {"t":"a","T":"b"} must read as "b", so a break at the
  // first match would change the result.
  std::optional<std::string_view> raw;
  for (const auto& p : pairs) {
    if (EqualFold(p.key, name)) raw = p.raw;
  }
  return raw;
}

// A string field: absent or null is empty; another type fails the read.
bool StringField(const std::vector<json::RawPair>& pairs, std::string_view name,
                 std::string* out) {
  // Cleared first, so an absent or null field leaves no old text in out and still counts as
  // success.
  out->clear();
  auto raw = FieldOf(pairs, name);
  if (!raw || *raw == "null") return true;
  return json::DecodeRawString(*raw, out);
}

// A null list adds nothing, while a null element adds a blank reference. A false return may leave
// earlier elements in out; parseInfoBlocks then gives up the whole document, so they are not seen.
bool ReadRefs(std::string_view raw, std::vector<infoRef>* out) {
  if (raw == "null") return true;
  auto elems = json::RawArray(raw, kInfoMaxDepth);
  if (!elems.ok()) return false;
  for (std::string_view e : *elems) {
    infoRef r;
    if (e != "null") {
      auto fields = json::RawObject(e, kInfoMaxDepth);
      if (!fields.ok()) return false;
      if (!StringField(*fields, "k", &r.K) || !StringField(*fields, "id", &r.ID) ||
          !StringField(*fields, "lang", &r.Lang)) {
        return false;
      }
    }
    out->push_back(std::move(r));
  }
  return true;
}

// The pairs of a "v" value; nullopt when it is neither an object nor null.
std::optional<std::vector<infoPair>> orderedPairs(std::string_view raw) {
  // Unlike FieldOf, this keeps repeated keys, in the order they stand. An empty raw stands for an
  // absent "v" and, like null, gives no pairs rather than a failure.
  std::vector<infoPair> pairs;
  if (raw.empty() || raw == "null") return pairs;
  if (raw.front() != '{') return std::nullopt;
  auto members = json::RawObject(raw, kInfoMaxDepth);
  if (!members.ok()) return std::nullopt;
  for (auto& m : *members) {
    std::string compact;
    json::AppendCompact(m.raw, &compact);
    pairs.push_back({std::move(m.key), std::move(compact)});
  }
  return pairs;
}

}  // namespace

// Tells malformed (nullopt) from valid but empty: blank text is malformed, "null" is a list of no
// blocks. A bad "t" or "r" fails the whole document, even in a block whose "v" would have had it
// skipped.
std::optional<std::vector<infoBlock>> parseInfoBlocks(std::string_view info) {
  size_t a = info.find_first_not_of(" \t\r\n");
  if (a == std::string_view::npos) return std::nullopt;
  std::vector<infoBlock> blocks;
  // The prefix alone would accept "nullx", so the whole text is validated as well.
  if (info.substr(a, 4) == "null" && json::ValidRaw(info)) return blocks;
  // The outer array is itself a level of nesting, hence one more than the limit given to its
  // elements.
  auto elems = json::RawArray(info, kInfoMaxDepth + 1);
  if (!elems.ok()) return std::nullopt;
  for (std::string_view e : *elems) {
    infoBlock b;
    if (e == "null") {
      // A null element stays as a blank block, so it counts in the "blocks" number that
      // WithFullFileInfoRef records.
      blocks.push_back(std::move(b));
      continue;
    }
    auto fields = json::RawObject(e, kInfoMaxDepth);
    if (!fields.ok()) return std::nullopt;
    if (!StringField(*fields, "t", &b.T)) return std::nullopt;
    if (auto r = FieldOf(*fields, "r"); r && !ReadRefs(*r, &b.Refs)) return std::nullopt;
    auto v = FieldOf(*fields, "v");
    auto pairs = orderedPairs(v ? *v : std::string_view());
    if (!pairs) continue;  // "v" is not an object: this block alone is skipped
    b.Pairs = std::move(*pairs);
    blocks.push_back(std::move(b));
  }
  return blocks;
}

// Clamp measures kinds and references through this same function, so their cost matches the bytes
// later written.
void appendInfoString(std::string_view s, std::string* out) {
  json::WriteOptions o;
  o.escape_html = false;
  o.escape_line_separators = true;
  o.raw_replacement = true;
  json::WriteString(s, out, o);
}

// An empty Lang is left out, which reads back the same, since StringField gives empty for an
// absent field.
std::string writeInfoRef(const infoRef& r) {
  std::string out = "{\"k\":";
  appendInfoString(r.K, &out);
  out += ",\"id\":";
  appendInfoString(r.ID, &out);
  if (!r.Lang.empty()) {
    out += ",\"lang\":";
    appendInfoString(r.Lang, &out);
  }
  out += '}';
  return out;
}

// "v" is written even when empty, "r" only when there are references: a bare block of kind "a"
// gives [{"t":"a","v":{}}]. No blocks at all gives "[]", so callers that mean "no info" return an
// empty string themselves.
std::string writeInfoBlocks(const std::vector<infoBlock>& blocks) {
  std::string out = "[";
  for (size_t i = 0; i < blocks.size(); ++i) {
    const infoBlock& b = blocks[i];
    if (i > 0) out += ',';
    out += "{\"t\":";
    appendInfoString(b.T, &out);
    out += ",\"v\":{";
    for (size_t k = 0; k < b.Pairs.size(); ++k) {
      if (k > 0) out += ',';
      appendInfoString(b.Pairs[k].Key, &out);
      out += ':';
      // Raw values were compacted and repaired when read; compacting again
      // keeps values set by callers to the same form.
      json::AppendCompact(b.Pairs[k].Raw, &out);
    }
    out += '}';
    if (!b.Refs.empty()) {
      out += ",\"r\":[";
      for (size_t k = 0; k < b.Refs.size(); ++k) {
        if (k > 0) out += ',';
        out += writeInfoRef(b.Refs[k]);
      }
      out += ']';
    }
    out += '}';
  }
  out += ']';
  return out;
}

}  // namespace internal

namespace {

using internal::infoBlock;
using internal::infoPair;
using internal::infoRef;

// The cost of a pair, or nullopt when it is dropped whatever the budget.
std::optional<size_t> PairCost(const infoPair& p) {
  // Null is charged for its key alone. With the key "title", null costs 5, "abc" costs 5 + 3 = 8
  // and 42 costs 5 + 8 = 13. Strings are measured decoded, so escapes do not add to the cost.
  if (p.Raw == "null") return p.Key.size();
  std::string s;
  if (!json::DecodeRawString(p.Raw, &s)) return p.Key.size() + kInfoNonStringCost;
  if (s.size() > kInfoStringLimit) return std::nullopt;
  return p.Key.size() + s.size();
}

// Incomplete references are not counted, so their loss is not reported as dropped.
size_t CountItems(const std::vector<infoBlock>& blocks) {
  size_t n = 0;
  for (const auto& b : blocks) {
    n += b.Pairs.size();
    for (const auto& r : b.Refs) n += r.complete() ? 1 : 0;
  }
  return n;
}

std::string Clamp(const std::vector<infoBlock>& blocks) {
  size_t cost = 0;
  // Charges only what it accepts, so a refused item does not end the pass. At a cost of 16380 an
  // item of 10 is refused, yet a later one of 4 still fits, as 16384 is within the budget.
  auto fits = [&cost](size_t c) {
    if (cost + c > kInfoBudget) return false;
    cost += c;
    return true;
  };
  // Flags rather than a direct copy, because items are chosen by priority but must be written in
  // document order.
  std::vector<std::vector<bool>> keepRef(blocks.size()), keepPair(blocks.size());
  for (size_t i = 0; i < blocks.size(); ++i) {
    const infoBlock& b = blocks[i];
    keepRef[i].assign(b.Refs.size(), false);
    keepPair[i].assign(b.Pairs.size(), false);
    std::string quoted;
    internal::appendInfoString(b.T, &quoted);
    // The block's overhead is charged with its first kept reference and stays due if that one is
    // refused. For kind "user" it is 21 + 6 = 27, so a reference of 18 bytes costs 18 + 27 + 1 =
    // 46 and a second one 19.
    size_t overhead = kInfoBlockOverhead + quoted.size();
    for (size_t k = 0; k < b.Refs.size(); ++k) {
      if (!b.Refs[k].complete()) continue;
      if (fits(internal::writeInfoRef(b.Refs[k]).size() + overhead + 1)) {
        keepRef[i][k] = true;
        overhead = 0;
      }
    }
  }
  // Both passes share the cost left by the references, so other blocks get what "user" pairs leave
  // over.
  for (bool userPass : {true, false}) {
    for (size_t i = 0; i < blocks.size(); ++i) {
      if ((blocks[i].T == "user") != userPass) continue;
      for (size_t k = 0; k < blocks[i].Pairs.size(); ++k) {
        auto c = PairCost(blocks[i].Pairs[k]);
        if (c && fits(*c)) keepPair[i][k] = true;
      }
    }
  }
  std::vector<infoBlock> out;
  for (size_t i = 0; i < blocks.size(); ++i) {
    infoBlock b;
    b.T = blocks[i].T;
    for (size_t k = 0; k < blocks[i].Pairs.size(); ++k) {
      if (keepPair[i][k]) b.Pairs.push_back(blocks[i].Pairs[k]);
    }
    for (size_t k = 0; k < blocks[i].Refs.size(); ++k) {
      if (keepRef[i][k]) b.Refs.push_back(blocks[i].Refs[k]);
    }
    if (!b.Pairs.empty() || !b.Refs.empty()) out.push_back(std::move(b));
  }
  if (out.empty()) return {};
  return internal::writeInfoBlocks(out);
}

// A quoted "12" is not a number here and gives nullopt.
std::optional<int64_t> IntegerOf(std::string_view raw) {
  auto v = json::Parse(raw);
  if (!v.ok() || !v->IsNumber() || !v->IsIntegerLiteral()) return std::nullopt;
  return v->AsInt64();
}

}  // namespace

std::string ClampFileInfo(std::string_view info) {
  auto blocks = internal::parseInfoBlocks(info);
  if (!blocks || blocks->empty()) return {};
  return Clamp(*blocks);
}

// Runs the real clamp and counts what reads back. If nothing survives, Clamp returns empty text,
// which parses as nullopt and leaves kept at 0.
int FileInfoDroppedCount(std::string_view info) {
  auto blocks = internal::parseInfoBlocks(info);
  if (!blocks) return 0;
  const size_t all = CountItems(*blocks);
  size_t kept = 0;
  if (!blocks->empty()) {
    if (auto clamped = internal::parseInfoBlocks(Clamp(*blocks))) kept = CountItems(*clamped);
  }
  return kept < all ? static_cast<int>(all - kept) : 0;
}

std::string FullFileInfoBytes(std::string_view info) {
  auto blocks = internal::parseInfoBlocks(info);
  if (!blocks) return {};
  std::vector<infoBlock> out;
  for (auto& b : *blocks) {
    std::erase_if(b.Refs, [](const infoRef& r) { return !r.complete(); });
    if (!b.Pairs.empty() || !b.Refs.empty()) out.push_back(std::move(b));
  }
  if (out.empty()) return {};
  return internal::writeInfoBlocks(out);
}

std::string WithFullFileInfoRef(std::string_view info, std::string_view sideID,
                                std::string_view sideContent) {
  if (sideID.empty()) return ClampFileInfo(info);
  auto blocks = internal::parseInfoBlocks(info);
  if (!blocks) return {};
  infoBlock full;
  full.T = "full";
  full.Pairs.push_back({"bytes", std::to_string(sideContent.size())});
  // Taken before the push below, so the new block does not count itself.
  full.Pairs.push_back({"blocks", std::to_string(blocks->size())});
  // References are charged before pairs, so this one competes only with those of earlier blocks,
  // not with their pairs.
  full.Refs.push_back({"info", std::string(sideID), ""});
  blocks->push_back(std::move(full));
  return ClampFileInfo(internal::writeInfoBlocks(*blocks));
}

FullInfoRef FullFileInfoRef(std::string_view info) {
  FullInfoRef out;
  auto blocks = internal::parseInfoBlocks(info);
  if (!blocks) return out;
  for (const auto& b : *blocks) {
    if (b.T != "full") continue;
    const infoRef* ref = nullptr;
    for (const auto& r : b.Refs) {
      if (r.K == "info" && !r.ID.empty()) {
        ref = &r;
        break;
      }
    }
    // A "full" block without a usable reference does not end the search; a later one may still
    // match.
    if (!ref) continue;
    out.id = ref->ID;
    out.found = true;
    for (const auto& p : b.Pairs) {
      if (p.Key != "bytes" && p.Key != "blocks") continue;
      // A value that is not an integer leaves the field as it was, and of repeated keys the last
      // integer wins.
      if (auto n = IntegerOf(p.Raw)) (p.Key == "bytes" ? out.bytes : out.blocks) = *n;
    }
    return out;
  }
  return out;
}

std::string StripFullFileInfoRef(std::string_view info) {
  auto blocks = internal::parseInfoBlocks(info);
  if (!blocks) return std::string(info);
  const size_t before = blocks->size();
  std::erase_if(*blocks, [](const infoBlock& b) { return b.T == "full"; });
  // Checked before the empty case, so "[]" comes back as "[]", while a document of "full" blocks
  // alone becomes empty.
  if (blocks->size() == before) return std::string(info);
  if (blocks->empty()) return {};
  return internal::writeInfoBlocks(*blocks);
}

std::string RetargetFullFileInfoRef(std::string_view info, std::string_view newID) {
  if (newID.empty()) return StripFullFileInfoRef(info);
  auto blocks = internal::parseInfoBlocks(info);
  if (!blocks) return std::string(info);
  // Set by a matching reference even when its id already equals newID; the document is then
  // rewritten in compact form.
  bool moved = false;
  for (auto& b : *blocks) {
    if (b.T != "full") continue;
    for (auto& r : b.Refs) {
      if (r.K == "info" && !r.ID.empty()) {
        r.ID = std::string(newID);
        moved = true;
      }
    }
  }
  if (!moved) return std::string(info);
  return internal::writeInfoBlocks(*blocks);
}

}  // namespace vox::file
