/*
 * Decides what a named collection is at any moment and which records may enter it. Declarations
 * are parsed, checked and folded in time order into a list of steps, starting from the built-in
 * table for system names. A record is then judged against the step that governs its timestamp, and
 * the description found there drives the body check, the conflict rule and the horizon. Rights
 * come from the caller's seat function, asked about the time of the declaration or record rather
 * than the present. The functions keep no state between calls except constant tables built on
 * first use.
 */
#include "collections/collections.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "crypto/crypto.h"
#include "crypto/primitives.h"

namespace vox::collections {

namespace {

// Rows are filled by position, so the field order matters: rule, horizon in days (0 keeps
// everything), partition length in days, write right, object types, state kind.
struct systemRow {
  std::string_view name, r;
  int64_t h, p;
  std::string_view w;
  std::vector<std::string> ot;
  std::string_view sk;
};

const std::vector<systemRow>& systemTable() {
  static const std::vector<systemRow> rows{
      {"read", "m", 28, 7, "o", {"chat"}, "time"},
      {"video", "l", 14, 7, "o", {"file"}, "play"},
      {"audio", "l", 182, 30, "o", {"file"}, "play"},
      {"voice", "l", 14, 7, "o", {"file"}, "play"},
      {"longread", "l", 28, 7, "o", {"message", "file"}, "anchor"},
      {"files", "l", 0, 30, "m", {"file"}, "meta"},
      {"devices", "l", 0, 30, "o", {"device"}, "device"},
      {"settings", "l", 0, 30, "o", {"account"}, "setting"},
      {"hotkeys", "l", 0, 30, "o", {"account"}, "hotkey"},
      {"pinned", "l", 0, 30, "o", {"chat"}, "time"},
      {"stickerpacks", "l", 0, 30, "o", {"chat"}, "time"},
      {"stickerhits", "l", 0, 30, "o", {"file"}, "hit"},
      {"chats", "l", 0, 30, "o", {"chat"}, "chat"},
      {"blocked", "l", 0, 30, "o", {"chat", "account"}, "time"},
      {"contacts", "l", 0, 30, "o", {"account"}, "contact"},
      {"pools", "l", 0, 30, "o", {"account"}, "pool"},
      {"stickers", "l", 0, 30, "o", {"file"}, "sticker"},
      {"folders", "l", 0, 30, "o", {"account"}, "folder"},
      {"pins", "l", 0, 30, "m", {"message"}, "time"},
  };
  return rows;
}

// Goes together with stateMatches: a kind listed here but without a branch there would pass as a
// description and then have every state refused.
constexpr std::array<std::string_view, 14> kStateKinds{
    "order", "time", "play",    "anchor",  "meta",    "device", "setting",
    "hotkey", "chat", "contact", "pool", "sticker", "folder", "hit"};

constexpr std::array<std::string_view, 5> kObjectTypes{"chat", "message", "file", "device",
                                                       "account"};

template <size_t N>
bool oneOf(const std::array<std::string_view, N>& set, std::string_view v) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

// ---- State kinds

bool nonEmptyString(const json::Value& state, std::string_view key) {
  const json::Value* v = state.Find(key);
  return v != nullptr && v->IsString() && !v->str().empty();
}

bool isString(const json::Value& state, std::string_view key) {
  const json::Value* v = state.Find(key);
  return v != nullptr && v->IsString();
}

bool number(const json::Value& state, std::string_view key) {
  const json::Value* v = state.Find(key);
  return v != nullptr && IsNumber(*v);
}

// Any service needs "s" and "a"; "webpush" also needs its four keys under "wp", each a non-empty
// string.
bool pushMatches(const json::Value& push) {
  if (!push.IsObject()) return false;
  if (!nonEmptyString(push, "s") || !nonEmptyString(push, "a")) return false;
  if (push.GetString("s") != "webpush") return true;
  const json::Value* wp = push.Find("wp");
  return wp != nullptr && wp->IsObject() && nonEmptyString(*wp, "p256dh") &&
         nonEmptyString(*wp, "auth") && nonEmptyString(*wp, "vk") && nonEmptyString(*wp, "vp");
}

// Tests only the keys a kind requires and ignores extra ones. The caller makes sure that s is an
// object; an unknown kind matches nothing.
bool stateMatches(std::string_view kind, const json::Value& s) {
  if (kind == "order") return nonEmptyString(s, "o");
  if (kind == "time") return number(s, "t");
  if (kind == "play") return number(s, "s") && number(s, "d");
  // Either form will do, but Comparable reads only "c", so an anchor with just "a" carries no
  // number for the "m" rule.
  if (kind == "anchor") return nonEmptyString(s, "a") || number(s, "c");
  if (kind == "meta") {
    return nonEmptyString(s, "n") && number(s, "z") && isString(s, "h") && number(s, "mt");
  }
  if (kind == "device") {
    if (!nonEmptyString(s, "n") || !nonEmptyString(s, "pl")) return false;
    const json::Value* push = s.Find("push");
    // Push data may be left out, but once present it must be complete.
    return push == nullptr || pushMatches(*push);
  }
  if (kind == "setting") return s.Find("v") != nullptr;
  if (kind == "hotkey") {
    return number(s, "at") && nonEmptyString(s, "pk") && nonEmptyString(s, "wk");
  }
  if (kind == "chat") return number(s, "jt") && nonEmptyString(s, "p");
  if (kind == "contact") return number(s, "at");
  if (kind == "pool") {
    return nonEmptyString(s, "sl") &&
           (nonEmptyString(s, "pk") || (nonEmptyString(s, "vpub") && nonEmptyString(s, "vpriv")));
  }
  if (kind == "sticker") {
    const json::Value* em = s.Find("em");
    return number(s, "or") && (em == nullptr || (em->IsString() && !em->str().empty()));
  }
  if (kind == "folder") return nonEmptyString(s, "n") && number(s, "or");
  if (kind == "hit") {
    const json::Value* sv = s.Find("s");
    // IsNumber has to come first, because CompareNumbers dereferences the double value of what it
    // is given.
    return sv != nullptr && IsNumber(*sv) && CompareNumbers(*sv, json::Value(0)) >= 0 &&
           number(s, "u") && nonEmptyString(s, "p");
  }
  return false;
}

}  // namespace

// ---- Records and their JSON

json::Value DescriptionJSON(const Description& d) {
  json::Value v = json::Value::MakeObject();
  v.Set("r", d.R);
  v.Set("h", d.H);
  v.Set("p", d.P);
  v.Set("w", d.W);
  json::Value ot = json::Value::MakeArray();
  for (const auto& t : d.OT) ot.Append(t);
  v.Set("ot", std::move(ot));
  v.Set("sk", d.SK);
  return v;
}

// Checks the JSON types only; whether the values make sense is left to ValidateDescription. The
// reader gathers errors over the chain, so one look after it is enough.
Result<Description> DescriptionFrom(const json::Value& v) {
  if (!v.IsObject()) return Errorf("коллекции: описание не объект");
  Description d;
  json::RecordReader rd(v);
  rd.String("r", &d.R).Int64("h", &d.H).Int64("p", &d.P).String("w", &d.W).String("sk", &d.SK);
  if (!rd.error().ok()) return rd.error();
  // A missing or null list leaves OT empty, which ValidateDescription later refuses as
  // "bad_object_type".
  if (const json::Value* ot = rd.Field("ot"); ot != nullptr && !ot->IsNull()) {
    if (!ot->IsArray()) return Errorf("коллекции: \"ot\" не список");
    for (const auto& t : ot->array()) {
      if (!t.IsString()) return Errorf("коллекции: \"ot\" не из строк");
      d.OT.push_back(t.str());
    }
  }
  return d;
}

json::Value PointerJSON(const Pointer& p) {
  json::Value v = json::Value::MakeObject();
  v.Set("y", p.Y);
  v.Set("i", p.I);
  if (!p.C.empty()) v.Set("c", p.C);
  return v;
}

Result<Pointer> PointerFrom(const json::Value& v) {
  if (!v.IsObject()) return Errorf("коллекции: указатель не объект");
  Pointer p;
  json::RecordReader rd(v);
  rd.String("y", &p.Y).String("i", &p.I).String("c", &p.C);
  if (!rd.error().ok()) return rd.error();
  return p;
}

// Both halves must be absent. With just one of them missing the record is no deletion, and
// ValidateBody calls it "half_tombstone".
bool IsTombstone(const std::optional<Pointer>& pointer, const std::optional<json::Value>& state) {
  return !pointer && !state;
}

json::Value DeclarationJSON(const Declaration& d) {
  json::Value v = json::Value::MakeObject();
  v.Set("id", d.ID);
  v.Set("sender", d.Sender);
  v.Set("o", d.O);
  v.Set("c", d.C);
  // Optional parts are left out rather than written as null or zero, so a time of 0 stays distinct
  // from no time when the text is parsed again.
  if (d.Sat) v.Set("sat", *d.Sat);
  if (d.D) v.Set("d", DescriptionJSON(*d.D));
  if (d.Del) v.Set("del", true);
  if (d.N) v.Set("n", *d.N);
  return v;
}

Result<std::string> MarshalDeclaration(const Declaration& d) {
  return json::Marshal(DeclarationJSON(d));
}

// Succeeds on any declaration whose fields have the right types, even an incomplete one;
// AcceptDeclaration judges the content.
Result<Declaration> ParseDeclaration(std::string_view text) {
  auto v = json::Parse(text);
  if (!v.ok()) return v.error();
  if (!v->IsObject()) return Errorf("коллекции: объявление не объект");
  Declaration d;
  json::RecordReader rd(*v);
  rd.String("id", &d.ID).String("sender", &d.Sender).String("o", &d.O).String("c", &d.C);
  rd.Bool("del", &d.Del);
  int64_t sat = 0;
  // The field is looked up first because absent and null must both leave Sat empty; reading
  // straight into a number would turn them into 0.
  if (const json::Value* f = rd.Field("sat"); f != nullptr && !f->IsNull()) {
    rd.Int64("sat", &sat);
    d.Sat = sat;
  }
  if (const json::Value* f = rd.Field("n"); f != nullptr && !f->IsNull()) {
    std::string n;
    rd.String("n", &n);
    d.N = n;
  }
  if (!rd.error().ok()) return rd.error();
  if (const json::Value* f = rd.Field("d"); f != nullptr && !f->IsNull()) {
    auto desc = DescriptionFrom(*f);
    if (!desc.ok()) return desc.error();
    d.D = std::move(*desc);
  }
  return d;
}

// ---- Names

bool IsSystem(std::string_view name) {
  for (const auto& r : systemTable()) {
    if (r.name == name) return true;
  }
  return false;
}

// At most 32 bytes of the allowed set, and either a system name or "x." with something after it:
// "pins" and "x.a" pass, "x." and "notes" do not.
bool ValidName(std::string_view name) {
  if (name.empty() || name.size() > 32) return false;
  for (unsigned char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return IsSystem(name) || (name.size() > 2 && name.substr(0, 2) == "x.");
}

std::optional<Description> SystemDescription(std::string_view name) {
  for (const auto& r : systemTable()) {
    if (r.name != name) continue;
    return Description{std::string(r.r), r.h, r.p, std::string(r.w), r.ot, std::string(r.sk)};
  }
  return std::nullopt;
}

// Keeps the order of the table; the list is built once and lives as long as the program.
const std::vector<std::string>& SystemNames() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const auto& r : systemTable()) out.emplace_back(r.name);
    return out;
  }();
  return names;
}

bool KnownStateKind(std::string_view kind) { return oneOf(kStateKinds, kind); }

// ---- Validation

std::string ValidateDescription(const Description& d) {
  // The first failing check gives the code, and an empty string means valid.
  if (d.R != "m" && d.R != "l") return "bad_rule";
  if (d.H < 0) return "bad_horizon";
  if (d.P <= 0 || d.P > kMaxPartitionDays) return "bad_chunk_size";
  if (d.W != "o" && d.W != "a" && d.W != "m") return "bad_write_right";
  if (d.OT.empty()) return "bad_object_type";
  for (const auto& t : d.OT) {
    if (!oneOf(kObjectTypes, t)) return "bad_object_type";
  }
  if (!KnownStateKind(d.SK)) return "bad_state_kind";
  // Rule "m" keeps the larger number, so it needs a kind from which Comparable can take one. The
  // three kinds here must stay the same as those there.
  if (d.R == "m" && d.SK != "time" && d.SK != "play" && d.SK != "anchor") {
    return "rule_needs_number";
  }
  return "";
}

std::string ValidateBody(const std::optional<Pointer>& pointer,
                         const std::optional<json::Value>& state, const Description& d) {
  // An empty body is a deletion and skips all further checks; hotkeys are the one kind that cannot
  // be deleted this way.
  if (IsTombstone(pointer, state)) return d.SK == "hotkey" ? "tombstone_not_allowed" : "";
  if (!pointer || !state) return "half_tombstone";
  if (pointer->I.empty()) return "bad_pointer";
  if (std::find(d.OT.begin(), d.OT.end(), pointer->Y) == d.OT.end()) {
    return "object_type_not_allowed";
  }
  if (!state->IsObject() || !stateMatches(d.SK, *state)) return "state_kind_mismatch";
  return "";
}

std::string AcceptDeclaration(const Declaration& d, const SeatFunc& seat) {
  if (!d.Sat) return "no_sat";
  if (!ValidName(d.C)) return "bad_name";
  // A deletion needs no description, and one it carries is not looked at.
  if (!d.Del) {
    if (!d.D) return "no_description";
    if (auto code = ValidateDescription(*d.D); !code.empty()) return code;
  }
  // The right is judged as of the declaration's own time, so a later change of seat does not undo
  // it. The owner needs no level but must still hold a seat.
  auto [level, held] = seat(d.Sender, *d.Sat);
  if (held && (d.Sender == d.O || level >= 100)) return "";
  return "not_allowed";
}

// ---- Folding

const Step& Fold::stepAt(int64_t ts) const {
  // The last step in list order that has begun by ts, so of two steps with one time the later
  // entry counts. A ts before all of them falls back to the first.
  const Step* found = &steps.front();
  for (const auto& s : steps) {
    if (s.at <= ts) found = &s;
  }
  return *found;
}

// For an "x." name created at 100, deleted at 200 and created again at 300, the steps are 0
// (absent), 100, 200 (absent) and 300, with Cutoff 200.
Fold FoldDeclarations(const std::string& owner, const std::string& name,
                      const std::vector<Declaration>& decls, const SeatFunc& seat) {
  std::vector<const Declaration*> kept;
  for (const auto& d : decls) {
    if (d.O == owner && d.C == name && AcceptDeclaration(d, seat).empty()) kept.push_back(&d);
  }
  // Equal times are settled by ID, so declarations with distinct IDs fold the same way in whatever
  // order they arrived.
  std::stable_sort(kept.begin(), kept.end(), [](const Declaration* a, const Declaration* b) {
    if (*a->Sat != *b->Sat) return *a->Sat < *b->Sat;
    return a->ID < b->ID;
  });

  Fold f;
  f.Owner = owner;
  f.Name = name;
  auto builtIn = SystemDescription(name);
  // This first step is always there, which lets stepAt and CheckRecord use front() and back()
  // without a test. For a system name it already exists with the built-in description.
  f.steps.push_back(Step{0, builtIn.has_value(), builtIn, std::nullopt});
  bool exists = builtIn.has_value();
  std::optional<Description> desc = builtIn;
  std::optional<std::string> title;
  for (const Declaration* d : kept) {
    const int64_t at = *d->Sat;
    if (d->Del) {
      // Deletions come in time order, so the last one sets the final value. A system collection is
      // removed by it as well, until its owner declares it again.
      f.Cutoff = at;
      f.steps.push_back(Step{at, false, std::nullopt, std::nullopt});
      exists = false;
      desc.reset();
      title.reset();
      continue;
    }
    if (d->Sender == owner) {
      // Stays set through a later deletion, so CheckRecord keeps treating the collection as known.
      f.HasOwnerDeclaration = true;
    } else if (!exists) {
      continue;  // an admin may reshape a collection, never create one
    }
    // D is present here, since AcceptDeclaration refuses a non-deleting declaration without one.
    // The title is replaced and not inherited: a declaration without "n" clears it.
    f.steps.push_back(Step{at, true, d->D, d->N});
    exists = true;
    desc = d->D;
    title = d->N;
  }
  f.Exists = exists;
  if (exists) {
    f.Description = desc;
    f.Title = title;
  }
  return f;
}

// ---- Record verdicts

Verdict CheckRecord(const Fold& f, const std::string& author, int64_t ts, const SeatFunc& seat) {
  const Step& last = f.steps.back();
  // Nothing known speaks for or against the collection: no owner declaration, no existing last
  // step and no deletion. The record is neither applied nor rejected.
  if (!f.HasOwnerDeclaration && !(last.exists && last.desc) && f.Cutoff == 0) {
    return Verdict{std::string(kPending), "", std::nullopt};
  }
  auto reject = [](std::string reason) {
    return Verdict{std::string(kReject), std::move(reason), std::nullopt};
  };
  if (ts < f.Cutoff) return reject("before_cutoff");
  std::optional<Description> governing;
  if (const Step& s = f.stepAt(ts); s.exists) governing = s.desc;
  if (!governing) {
    // A record older than the collection's first existing step is governed by that step. Created
    // at 100, a record at 40 takes the description of 100. Only the first existing step counts, so
    // a record in a gap between deletion and re-creation finds none.
    for (const auto& s : f.steps) {
      if (!s.exists) continue;
      if (ts < s.at) governing = s.desc;
      break;
    }
  }
  if (!governing) return reject("no_collection_at_ts");
  // The seat is the one held at the record's time, and even the owner is refused without it.
  auto [level, held] = seat(author, ts);
  if (!held) return reject("no_seat");
  bool allowed = author == f.Owner;
  if (!allowed) {
    // Right "o" matches neither line and leaves the owner alone; "a" opens to level 100 and up,
    // "m" to level 10 and up.
    if (governing->W == "a") allowed = level >= 100;
    if (governing->W == "m") allowed = level >= 10;
  }
  if (!allowed) return reject("not_allowed");
  return Verdict{std::string(kApply), "", std::move(governing)};
}

// ---- Conflict rule

bool IsNumber(const json::Value& v) { return v.IsNumber() && v.AsDouble().has_value(); }

// Both values must have passed IsNumber. Integers are compared exactly, because as doubles
// 9007199254740993 and 9007199254740992 would be equal.
int CompareNumbers(const json::Value& a, const json::Value& b) {
  if (a.IsIntegerLiteral() && b.IsIntegerLiteral()) {
    auto ai = a.AsInt64(), bi = b.AsInt64();
    if (ai && bi) return *ai < *bi ? -1 : (*ai > *bi ? 1 : 0);
    auto au = a.AsUint64(), bu = b.AsUint64();
    if (au && bu) return *au < *bu ? -1 : (*au > *bu ? 1 : 0);
    // One negative, one above int64: the unsigned one is larger.
    return ai ? -1 : 1;
  }
  // Used when at least one side is not an integer literal. The integer side is read as an integer
  // first, so it is not already rounded to a double.
  auto toLong = [](const json::Value& v) -> long double {
    if (v.IsIntegerLiteral()) {
      if (auto i = v.AsInt64()) return static_cast<long double>(*i);
      if (auto u = v.AsUint64()) return static_cast<long double>(*u);
    }
    return static_cast<long double>(*v.AsDouble());
  };
  long double x = toLong(a), y = toLong(b);
  return x < y ? -1 : (x > y ? 1 : 0);
}

// Gives the number by which rule "m" ranks a state, or nothing when the kind has none or the state
// lacks it.
std::optional<json::Value> Comparable(std::string_view kind, const json::Value& state) {
  std::string_view key;
  if (kind == "play") key = "s";
  if (kind == "time") key = "t";
  if (kind == "anchor") key = "c";
  if (key.empty() || !state.IsObject()) return std::nullopt;
  const json::Value* v = state.Find(key);
  if (v == nullptr || !IsNumber(*v)) return std::nullopt;
  return *v;
}

// An empty result means deleted. Under any rule but "m" the incoming state replaces the current
// one, so there the outcome depends on the order of the calls.
std::optional<json::Value> ApplyRule(const std::optional<json::Value>& current,
                                     const std::optional<json::Value>& incoming,
                                     const Description& d) {
  if (!incoming) return std::nullopt;
  if (d.R != "m" || !current) return incoming;
  auto cur = Comparable(d.SK, *current);
  // A state with a number is never displaced by one without, while a current state lacking a
  // number gives way to any incoming one.
  if (!cur) return incoming;
  auto in = Comparable(d.SK, *incoming);
  if (!in) return current;
  // For "play" with 40 stored, 25 and 40 leave it as it is and 55 replaces it.
  return CompareNumbers(*in, *cur) > 0 ? incoming : current;
}

// Positive when a outranks b. Under "m" a record with a rank beats one without, then the larger
// rank wins; equal ranks, and all other rules, go by time and then ID.
int CompareRanked(const Description& d, const RankedRecord& a, const RankedRecord& b) {
  if (d.R == "m") {
    const bool ha = a.Rank != nullptr, hb = b.Rank != nullptr;
    if (ha != hb) return ha ? 1 : -1;
    if (ha) {
      if (int c = CompareNumbers(*a.Rank, *b.Rank); c != 0) return c;
    }
  }
  return CompareRecords(a.TS, a.ID, b.TS, b.ID);
}

// ---- Time and partitions

std::string ChunkHash(std::vector<std::string> ids) {
  // No IDs give an empty string and not the hash of empty text. Otherwise sorting and dropping
  // duplicates make the hash depend on the set alone: b, a, b hashes "a:b".
  if (ids.empty()) return "";
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  std::string joined;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) joined += ':';
    joined += ids[i];
  }
  return crypto::SHA256Hex(joined);
}

int64_t ChunkNumber(int64_t ts, int64_t p) {
  if (p <= 0) return 0;
  // Taken wide so that a large p cannot overflow the product.
  const __int128 len = static_cast<__int128>(p) * kDay;
  __int128 q = ts / len;
  // Division truncates toward zero, so times before zero are moved down by one: -1 belongs to
  // chunk -1. Without this, chunk 0 would span both sides of zero.
  if (ts % len != 0 && ts < 0) --q;
  return static_cast<int64_t>(q);
}

bool ChunkInHorizon(int64_t chunk, const Description& d, int64_t now) {
  if (d.H == 0) return true;
  const __int128 horizon = static_cast<__int128>(d.H) * kDay;
  // A horizon longer than the clock's whole range keeps everything.
  if (horizon > INT64_MAX) return true;
  // The end is the first moment of the next chunk, so a chunk stays while any part of it is within
  // the horizon. With H 28, P 7 and now at day 100 the limit is day 72: chunk 9 ends at day 70 and
  // is out, chunk 10 ends at 77 and is in.
  const __int128 end = (static_cast<__int128>(chunk) + 1) * d.P * kDay;
  return end > static_cast<__int128>(now) - horizon;
}

int CompareRecords(int64_t tsA, std::string_view idA, int64_t tsB, std::string_view idB) {
  if (tsA != tsB) return tsA < tsB ? -1 : 1;
  int c = idA.compare(idB);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

int PartitionOf(std::string_view key) {
  const std::string sum = crypto::SHA256(key);
  // The cast through unsigned char keeps bytes of 0x80 and above from being sign-extended into the
  // other bits of n.
  auto b = [&](int i) { return static_cast<uint32_t>(static_cast<unsigned char>(sum[i])); };
  const uint32_t n = (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
  // Gives 0 to 15, from the low four bits of the fourth hash byte: 0xA7 there means partition 7.
  return static_cast<int>(n & 15);
}

// Puts a write after both the newest record and the declaration, even if the clock is behind: now
// 1000, newest 1005 and declared 1010 give 1006, then 1011. INT64_MAX is passed over because
// adding one would overflow, and a declared time below 1 has no effect.
int64_t NextWriteTS(int64_t now, std::optional<int64_t> newest, int64_t declared) {
  int64_t ts = now;
  if (newest && *newest < INT64_MAX && *newest + 1 > ts) ts = *newest + 1;
  if (declared >= 1 && declared < INT64_MAX && ts < declared + 1) ts = declared + 1;
  return ts;
}

}  // namespace vox::collections
