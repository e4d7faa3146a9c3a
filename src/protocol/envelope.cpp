/*
 * Turns envelope records into JSON text and back, and sorts an event's fields into a metadata half
 * and a content half. Writing goes through AppendEnvelopeJSON; reading ends in ReadEnvelope,
 * whether it starts from text or from a parsed tree, and repeated field names are refused there
 * before a field is read. The constant tables answer the questions about types and keys, and Split
 * depends on several of them agreeing. No mutable state is shared between calls.
 */
#include "protocol/envelope.h"

#include <algorithm>
#include <charconv>

namespace vox::protocol {

namespace {

// The tables are tiny and every member is one to three letters, so a linear
// scan over a constant array beats hashing.
template <size_t N>
bool In(const std::string_view (&table)[N], std::string_view s) {
  return std::find(std::begin(table), std::end(table), s) != std::end(table);
}

constexpr std::string_view kContentBearing[] = {
    "M", "E", "RC", "RX", "FA", "TM", "TE", "J", "RR", "CK", "CO", "CN",
    "CX", "CE", "CR", "CJ", "CQ", "CL", "CD", "CS", "SC", "SV", "PR", "FW"};
constexpr std::string_view kContentFields[] = {"m",  "mf", "a",  "f",  "em", "img", "rids",
                                               "rat", "fw", "sm", "sl", "sd", "ke",  "q",
                                               "ctt", "vt", "vs", "lg", "imf"};
// Each type here must also be in kContentBearing, because Split tests that table first and would
// otherwise leave the whole event, call fields included, in metadata. The same holds for "PR" and
// "FW", which ContentKeyFor singles out.
constexpr std::string_view kCallTypes[] = {"CD", "CE", "CJ", "CL", "CN",
                                           "CO", "CQ", "CR", "CS", "CX"};
constexpr std::string_view kCallContentFields[] = {"md",   "st",   "dur", "ps", "hold", "mute",
                                                   "recv", "D",    "dr",  "pd", "pv"};
constexpr std::string_view kPresenceContentFields[] = {"pq", "pa", "dv", "fg",
                                                       "gd", "cl", "cv", "cp"};
// The tables overlap and are consulted separately: "PR" is content-bearing, ephemeral and state at
// once, while "SV" is state but not ephemeral. A new type has to be entered in each table that
// applies to it.
constexpr std::string_view kEphemeral[] = {"SQ",  "SR",  "SA",  "CSA", "CRQ", "CRS", "TY", "PR",
                                           "RR",  "RP",  "BRQ", "BRS", "BRN", "BRA", "BRC", "BSC",
                                           "CJ",  "CQ",  "CL",  "CD",  "CS",  "FW"};
constexpr std::string_view kState[] = {"SV", "PR", "FW"};
constexpr std::string_view kRetired[] = {"DL"};
constexpr std::string_view kBlobProtocol[] = {"BRQ", "BRS", "BRA", "BRC", "BSC"};
constexpr std::string_view kSyncClasses[] = {"a", "q", "r"};
constexpr std::string_view kMessageFormats[] = {"md", "adoc", "html"};
constexpr std::string_view kDeferred[] = {"G", "J", "SR", "SA", "SQ", "CRQ", "CRS", "CSA"};
constexpr std::string_view kUnsigned[] = {"BRN", "BRQ", "BRS", "BRA", "BRC", "BSC"};

// Writes its own leading comma, so another member must already stand before it. The key goes out
// unescaped and must need no escaping; the value is escaped.
void AppendStringMember(std::string_view key, const std::string& value, bool optional,
                        std::string* out) {
  if (optional && value.empty()) return;
  out->push_back(',');
  out->push_back('"');
  out->append(key);
  out->append("\":");
  json::WriteString(value, out);
}

void AppendIntMember(std::string_view key, int64_t value, std::string* out) {
  out->push_back('"');
  out->append(key);
  out->append("\":");
  // The longest int64_t text is 20 characters, sign included, and to_chars adds no terminator, so
  // the conversion always fits.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  out->append(buf, r.ptr);
}

// A key's half depends on the type as well as the name: "dur" is content in a "CD" event but stays
// in metadata in an "M" event, while "m" is content in both.
bool ContentKeyFor(std::string_view type, bool call, std::string_view key) {
  if (isContentField(key)) return true;
  if (call && isCallContentField(key)) return true;
  if (type == "PR" && In(kPresenceContentFields, key)) return true;
  if (type == "FW" && key == "env") return true;
  return false;
}

template <class Fields>
SplitResult Split(Fields&& fields) {
  SplitResult out;
  out.metadata = json::Value::MakeObject();
  if (!fields.IsObject()) return out;
  // An owned copy, since TypeOf returns a view into fields and the loop below may move the "T"
  // member away while the type is still being compared.
  std::string type(TypeOf(fields));
  if (!IsContentBearingType(type)) {
    // A type outside kContentBearing keeps its whole map as metadata, even keys such as "m" that
    // would be content elsewhere.
    out.metadata = std::forward<Fields>(fields);
    return out;
  }
  const bool call = IsCallEnvelopeType(type);
  json::Object& meta = out.metadata.object();
  json::Object content;
  meta.reserve(fields.size() + 8);  // room for the keys the builder adds
  auto& members = fields.object();
  for (auto& m : members) {
    // For {"T":"M","m":"hi","cb":1}, "m" goes to content while "T" and "cb" stay in metadata. Each
    // half keeps the input order of its members.
    json::Object& half = ContentKeyFor(type, call, m.first) ? content : meta;
    if constexpr (std::is_rvalue_reference_v<Fields&&>) {
      half.emplace_back(std::move(m));
    } else {
      half.emplace_back(m);
    }
  }
  if (!content.empty()) out.content = json::Value(std::move(content));
  return out;
}

}  // namespace

// ---- Envelope JSON ----

void AppendEnvelopeJSON(const Envelope& env, std::string* out) {
  out->push_back('{');
  AppendIntMember("v", env.V, out);
  AppendStringMember("id", env.ID, false, out);
  AppendStringMember("c", env.C, false, out);
  // AppendIntMember writes no comma, unlike AppendStringMember, so it is added here; "v" needs
  // none as the first member.
  out->push_back(',');
  AppendIntMember("ts", env.TS, out);
  AppendStringMember("e", env.E, true, out);
  AppendStringMember("p", env.P, true, out);
  AppendStringMember("b", env.B, true, out);
  AppendStringMember("route", env.Route, true, out);
  AppendStringMember("sy", env.Sy, true, out);
  AppendStringMember("rt", env.Rt, true, out);
  AppendStringMember("cl", env.Cl, true, out);
  AppendStringMember("pm", env.PM, true, out);
  AppendStringMember("pc", env.PC, true, out);
  out->push_back('}');
}

size_t EnvelopeFieldBytes(const Envelope& env) {
  return env.ID.size() + env.C.size() + env.E.size() + env.P.size() + env.B.size() +
         env.Route.size() + env.Sy.size() + env.Rt.size() + env.Cl.size() + env.PM.size() +
         env.PC.size();
}

std::string MarshalEnvelope(const Envelope& env) {
  std::string out;
  // Only an estimate: escapes in the values can make the text longer, and the string then grows.
  out.reserve(96 + EnvelopeFieldBytes(env));
  AppendEnvelopeJSON(env, &out);
  return out;
}

namespace {

// Must name the same fields as the reader chain in ReadEnvelope; one read there but absent here
// would escape the duplicate check.
constexpr std::string_view kEnvelopeFields[] = {"v",     "id", "c",  "ts", "e",  "p",  "b",
                                                "route", "sy", "rt", "cl", "pm", "pc"};

// A field is read by its exact name, else by a name equal to it without
// regard to case: two members that both name one field leave the
// envelope to whichever a reader prefers, and two readers that prefer
// differently see two envelopes in one text. No writer of ours makes one.
Error refuseCaseVariants(const json::Value& v) {
  if (!v.IsObject()) return {};
  for (std::string_view field : kEnvelopeFields) {
    int named = 0;
    for (const json::Member& m : v.object()) {
      // Exact matches count too, so "id" with "ID" and "ID" with "Id" both reach 2 and are
      // refused. Repeated names that match no envelope field pass.
      if (json::EqualFold(m.first, field) && ++named > 1) {
        return Errorf("конверт: поле %q дважды, в разном регистре", field);
      }
    }
  }
  return {};
}

Result<Envelope> ReadEnvelope(const json::Value& v, json::RecordReader& r) {
  VOX_RETURN_IF_ERROR(refuseCaseVariants(v));
  Envelope env;
  r.Int64("v", &env.V)
      .String("id", &env.ID)
      .String("c", &env.C)
      .Int64("ts", &env.TS)
      .String("e", &env.E)
      .String("p", &env.P)
      .String("b", &env.B)
      .String("route", &env.Route)
      .String("sy", &env.Sy)
      .String("rt", &env.Rt)
      .String("cl", &env.Cl)
      .String("pm", &env.PM)
      .String("pc", &env.PC);
  // The chain is checked once, here, so a partly filled env is never returned after an error.
  if (r.error()) return r.error();
  return env;
}
}  // namespace

Result<Envelope> EnvelopeFromJSON(const json::Value& v) {
  json::RecordReader r(v);
  return ReadEnvelope(v, r);
}

Result<Envelope> UnmarshalEnvelope(std::string_view text) {
  VOX_ASSIGN_OR_RETURN(json::Value v, json::ParseWire(text));
  // The tree is ours alone: a chunk frame's megabytes move, not copy.
  json::RecordReader r(&v);
  return ReadEnvelope(v, r);
}

// The append order matters to a writer that keeps member order; Canonicalize would sort the same
// record to "ch", "pub", "sig".
json::Value ContentSig::ToJSON() const {
  json::Object o;
  o.reserve(3);
  o.emplace_back("ch", CH);
  o.emplace_back("sig", Sig);
  o.emplace_back("pub", Pub);
  return json::Value(std::move(o));
}

json::Value RecipientKeyToJSON(const RecipientKey& rk) {
  json::Object o;
  o.reserve(2);
  o.emplace_back("d", rk.D);
  o.emplace_back("k", rk.K);
  return json::Value(std::move(o));
}

// ---- Tables ----

bool IsContentBearingType(std::string_view t) { return In(kContentBearing, t); }
bool IsCallEnvelopeType(std::string_view t) { return In(kCallTypes, t); }
bool IsEphemeralType(std::string_view t) { return In(kEphemeral, t); }
bool IsStateType(std::string_view t) { return In(kState, t); }
bool IsRetiredType(std::string_view t) { return In(kRetired, t); }
bool IsBlobProtocolType(std::string_view t) { return In(kBlobProtocol, t); }
bool IsMessageFormat(std::string_view format) { return In(kMessageFormats, format); }
bool isContentField(std::string_view key) { return In(kContentFields, key); }
bool isCallContentField(std::string_view key) { return In(kCallContentFields, key); }
bool isSyncClass(std::string_view cl) { return In(kSyncClasses, cl); }

// Types found in no table, the empty string included, fall through to seated.
std::string_view SenderCheckClassOf(std::string_view t) {
  if (In(kDeferred, t)) return kSenderDeferred;
  if (In(kUnsigned, t)) return kSenderUnsigned;
  if (t == "LR") return kSenderUnclassified;
  return kSenderSeated;
}

std::string_view TypeOf(const json::Value& fields) {
  const json::Value* t = fields.Find("T");
  // Both branches are views on purpose of lifetime: a plain "" beside str() could produce a
  // temporary string and leave the result dangling.
  return t && t->IsString() ? std::string_view(t->str()) : std::string_view();
}

bool IsDeclaringChatMetadata(const json::Value& meta) {
  if (TypeOf(meta) != "CM") return false;
  for (std::string_view key : {"ct", "em", "im", "td"}) {
    const json::Value* v = meta.Find(key);
    if (v && v->IsString() && !v->str().empty()) return true;
  }
  // Presence alone decides for "kp", whereas the four keys above need a non-empty string.
  return meta.Find("kp") != nullptr;
}

bool isSelfKeyed(const json::Value& meta) {
  std::string_view t = TypeOf(meta);
  return t == "G" || t == "J" || IsDeclaringChatMetadata(meta);
}

bool HasBindings(const json::Value& meta) {
  return meta.Find("cb") && meta.Find("tb") && meta.Find("ib");
}

// "pt-BR" passes: the lower-case run stops at 2, then "BR" is a part of 2. "EN" fails with a run
// of 0, "en_US" at the underscore, and "en-" because its last part has length 0.
bool IsLanguageTag(std::string_view s) {
  if (s.size() >= 36) return false;
  auto lower = [](char c) { return c >= 'a' && c <= 'z'; };
  auto alnum = [&](char c) {
    return lower(c) || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  size_t i = 0;
  while (i < s.size() && lower(s[i])) ++i;
  if (i < 2 || i > 3) return false;
  while (i < s.size()) {
    if (s[i] != '-') return false;
    size_t start = ++i;
    while (i < s.size() && alnum(s[i])) ++i;
    size_t n = i - start;
    if (n < 2 || n > 8) return false;
  }
  return true;
}

SplitResult SplitEnvelope(const json::Value& fields) { return Split(fields); }
SplitResult SplitEnvelope(json::Value&& fields) { return Split(std::move(fields)); }

}  // namespace vox::protocol
