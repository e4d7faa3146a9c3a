// The rules of collections: small replicated key/value sets that one person
// (the owner, by DID) keeps inside one chat, declared by "SC" events and
// written as "SV" state records. Every member device applies these same
// functions to the same data, so their copies converge; the functions hold
// no state, start nothing and touch no storage: the engine reads what they
// need and calls them.
//
// Times are signed Unix microseconds; horizons and partitions are whole
// days.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace vox::collections {

inline constexpr int64_t kDay = 86'400'000'000;
// The longest partition whose length in microseconds fits 64 bits; a
// longer one is refused with "bad_chunk_size".
inline constexpr int64_t kMaxPartitionDays = INT64_MAX / kDay;

// The declared shape of a collection.
struct Description {
  std::string R;                // "l" newest wins, "m" larger number wins
  int64_t H = 0;                // horizon in days, 0 = none
  int64_t P = 0;                // partition length in days
  std::string W;                // write right: "o", "a", "m"
  std::vector<std::string> OT;  // object types a pointer may name
  std::string SK;               // state kind
  bool operator==(const Description&) const = default;
};

// {"r","h","p","w","ot","sk"}, every key written.
json::Value DescriptionJSON(const Description& d);
// Strict: "h" and "p" must be whole numbers, the rest of their types.
Result<Description> DescriptionFrom(const json::Value& v);

// The object a record is about.
struct Pointer {
  std::string Y;  // object type
  std::string I;  // object id
  std::string C;  // optional qualifier, never read by the rules
  bool operator==(const Pointer&) const = default;
};
// {"y","i"} and "c" when not empty.
json::Value PointerJSON(const Pointer& p);
Result<Pointer> PointerFrom(const json::Value& v);

// A body with neither pointer nor state removes the key's value.
bool IsTombstone(const std::optional<Pointer>& pointer, const std::optional<json::Value>& state);

// One declaration as folded and as stored.
struct Declaration {
  std::string ID;
  std::string Sender;
  std::string O;  // owner DID
  std::string C;  // collection name
  std::optional<int64_t> Sat;
  std::optional<Description> D;
  bool Del = false;
  std::optional<std::string> N;
  bool operator==(const Declaration&) const = default;
};
json::Value DeclarationJSON(const Declaration& d);
Result<std::string> MarshalDeclaration(const Declaration& d);
Result<Declaration> ParseDeclaration(std::string_view text);

// One step of a collection's history.
struct Step {
  int64_t at = 0;
  bool exists = false;
  std::optional<Description> desc;
  std::optional<std::string> title;
};

// The declarations of one collection folded over time.
struct Fold {
  std::string Owner;
  std::string Name;
  bool Exists = false;
  std::optional<collections::Description> Description;
  std::optional<std::string> Title;
  bool HasOwnerDeclaration = false;
  int64_t Cutoff = 0;
  std::vector<Step> steps;  // never empty after FoldDeclarations

  // The step in force at ts: the last whose at is not after ts, else the
  // first.
  const Step& stepAt(int64_t ts) const;
  int64_t DeclaredAt(int64_t ts) const { return stepAt(ts).at; }
};

// The role level of a DID at a time, and whether it held a seat then.
using SeatFunc = std::function<std::pair<int, bool>(const std::string& did, int64_t ts)>;

bool IsSystem(std::string_view name);
bool ValidName(std::string_view name);
// A copy of the built-in description, none for other names.
std::optional<Description> SystemDescription(std::string_view name);
// The built-in names in table order.
const std::vector<std::string>& SystemNames();
// Whether the kind is one of the state kinds.
bool KnownStateKind(std::string_view kind);

// "" when valid, else the first failing code.
std::string ValidateDescription(const Description& d);
std::string ValidateBody(const std::optional<Pointer>& pointer,
                         const std::optional<json::Value>& state, const Description& d);
std::string AcceptDeclaration(const Declaration& d, const SeatFunc& seat);
Fold FoldDeclarations(const std::string& owner, const std::string& name,
                      const std::vector<Declaration>& decls, const SeatFunc& seat);

inline constexpr std::string_view kApply = "apply";
inline constexpr std::string_view kPending = "pending";
inline constexpr std::string_view kReject = "reject";

struct Verdict {
  std::string Kind;    // kApply, kPending or kReject
  std::string Reason;  // set for kReject
  std::optional<Description> Governing;  // set for kApply
};
Verdict CheckRecord(const Fold& f, const std::string& author, int64_t ts, const SeatFunc& seat);

// The state the key takes when a record with incoming arrives; none removes
// the value.
std::optional<json::Value> ApplyRule(const std::optional<json::Value>& current,
                                     const std::optional<json::Value>& incoming,
                                     const Description& d);
// A stored or incoming record of one key as the conflict rule orders it:
// its stamp and id, and under rule "m" its comparable value (none for a
// tombstone, a state without one, or a record this device cannot read).
struct RankedRecord {
  int64_t TS = 0;
  std::string_view ID;
  const json::Value* Rank = nullptr;
};
// Which of two records of one key holds its value: +1 a, -1 b, 0 the same
// record. Rule "l": the newer. Rule "m": a record with a comparable value
// over one without, then the larger value, then the newer. It is a total
// order over the records alone, so the survivor of a chunk and the value
// of a key do not depend on the order the records arrived in.
int CompareRanked(const Description& d, const RankedRecord& a, const RankedRecord& b);
// The comparable value of a state under rule "m": a finite number, none when
// the kind has none or the key is missing or not a number.
std::optional<json::Value> Comparable(std::string_view kind, const json::Value& state);
// A finite JSON number (a string of digits is not one).
bool IsNumber(const json::Value& v);
// -1, 0, +1 for two numbers (IsNumber), exact for 64-bit integers.
int CompareNumbers(const json::Value& a, const json::Value& b);

// SHA-256 (hex) of the sorted, de-duplicated ids joined by ":"; "" for none.
std::string ChunkHash(std::vector<std::string> ids);
// floor(ts / (p days)); p must be valid.
int64_t ChunkNumber(int64_t ts, int64_t p);
bool ChunkInHorizon(int64_t chunk, const Description& d, int64_t now);
// By time stamp, then id as bytes: -1, 0, +1.
int CompareRecords(int64_t tsA, std::string_view idA, int64_t tsB, std::string_view idB);
// The low four bits of the first four bytes of SHA-256(key), 0..15.
int PartitionOf(std::string_view key);
// The stamp of an own write: at least now, newest + 1 and declared + 1
// (declared counts from 1).
int64_t NextWriteTS(int64_t now, std::optional<int64_t> newest, int64_t declared);

}  // namespace vox::collections
