// Envelopes as a peer or relay sends them. An input is a flag byte, the
// envelope's JSON text and, optionally, the metadata and content plaintexts,
// which are sealed with the fixed keys before parsing so that the paths
// after decryption are reached.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/fuzz_support.h"
#include "base/encoding.h"
#include "base/json.h"
#include "crypto/crypto.h"
#include "crypto/wrap.h"
#include "protocol/build.h"
#include "protocol/canonical.h"
#include "protocol/envelope.h"
#include "protocol/parse.h"

using namespace vox;
using namespace vox::protocol;
using vox::fuzz::Die;

namespace {

// The three keys differ, so a half opened with the wrong one fails AES-GCM's check instead of
// passing unnoticed.
const std::string kMetaKey(32, '\x11');
const std::string kContentKey(32, '\x22');
const std::string kMessageKey(32, '\x33');
const std::string kAlice = "did:vox:avatar-alice";
const std::string kBob = "did:vox:avatar-bob";

// These bits are the first byte of an input, so changing a value changes what saved inputs do.
// They combine freely: the enhanced "_plain" seeds carry 16 + 32 = 48.
enum Flag : uint8_t {
  kOpen = 1,
  kStrict = 2,
  kAllowUnverified = 4,
  kNoContentKey = 8,
  kReader = 16,        // OwnDID/OwnHotPriv set
  kUnwrapFixed = 32,   // the unwrap callback answers the fixed message key
  kNoSenders = 64,     // no SenderKey lookup
};

// A value may have no canonical form, so errors are dropped and only a crash counts. Marshalling
// may fail too, but text it does produce must parse.
void CanonicalForms(const json::Value& v) {
  Canonicalize(v).error().Ignore();
  CanonicalizeForSigning(v).error().Ignore();
  auto m = MarshalJSONNoHTMLEscape(v);
  if (m.ok()) {
    // What is written reads back (number texts kept, as a lexeme-kept value
    // may hold a number no double holds).
    json::ParseOptions po;
    po.keep_number_text = true;
    auto back = json::Parse(*m, po);
    if (!back.ok()) Die("marshalled half does not parse", *m);
  }
}

// Builds each case as a real envelope, opens it again to get the plaintexts, and writes two seeds:
// "_wire" with the envelope as built, and "_plain" with the plaintexts beside it for the fuzz
// target to reseal.
void WriteSeeds() {
  struct Case {
    const char* name;
    const char* fields;
    int kind;  // 0 open, 1 basic, 2 enhanced
  };
  const Case cases[] = {
      {"open_m", R"({"T":"M","m":"hi <b>&","f":"md","x":1})", 0},
      {"open_g", R"({"T":"G","pk":"","n":"chan"})", 0},
      {"basic_m", R"({"T":"M","m":"привет\u2028","a":[],"rids":["r1"]})", 1},
      {"basic_g", R"({"T":"G","pk":"","ct":"group"})", 1},
      {"basic_j", R"({"T":"J","pk":"","m":"hello"})", 1},
      {"basic_k", R"({"T":"K","x":1.5e300,"n":-0})", 1},
      {"basic_brq", R"({"T":"BRQ","h":"abc"})", 1},
      {"enh_m", R"({"T":"M","m":"secret","em":"e","a":[{"id":1}],"q":"x"})", 2},
      {"enh_j", R"({"T":"J","pk":"","m":"hi"})", 2},
  };
  for (const Case& c : cases) {
    auto fields = json::Parse(c.fields);
    if (!fields.ok()) Die("seed fields", c.fields);
    json::Value f = *fields;
    // The sender and the signing pair match what the target's SenderKey lookup answers for Alice.
    f.Set("S", kAlice);
    // An empty "pk" in the table only marks the cases that need the sender's public key. The
    // others must stay without the field.
    if (f.Find("pk")) f.Set("pk", fuzz::kPairA.pub);
    BuildParams bp;
    bp.ChatID = "chat-1";
    bp.HotPriv = fuzz::kPairA.priv;
    bp.HotPub = fuzz::kPairA.pub;
    bp.Fields = f;
    bp.TS = 1700000000000000;
    uint8_t flags = 0;
    if (c.kind == 0) {
      bp.Open = true;
      flags |= kOpen;
    } else {
      bp.MetaKey = kMetaKey;
      bp.ContentKey = kContentKey;
    }
    if (c.kind == 2) {
      // An enhanced envelope gets no shared content key. Its content key travels wrapped for Bob
      // in the metadata, from where it is recovered below.
      bp.ContentKey.clear();
      bp.Recipients = {{kBob, fuzz::kPairB.pub}};
      flags |= kUnwrapFixed | kReader;
    }
    auto env = BuildEnvelope(bp);
    if (!env.ok()) Die("seed build", env.error().text());
    std::string meta_plain, content_plain;
    if (c.kind == 0) {
      // The halves of an open envelope are only Base64, so no key is involved.
      meta_plain = *Base64StdDecode(env->E);
      if (!env->P.empty()) content_plain = *Base64StdDecode(env->P);
    } else {
      meta_plain = *crypto::DecryptAESGCM(env->E, kMetaKey);
      if (!env->P.empty()) {
        std::string key = kContentKey;
        if (c.kind == 2) {
          auto meta = json::Parse(meta_plain);
          auto keys = recipientKeysFromMetadata(*meta);
          auto rk = FindRecipientKey(keys, kBob, env->ID);
          if (!rk) Die("seed: no key for bob", meta_plain);
          // Unwrapping takes Bob's DID, his private key and the envelope's ID, so all three must
          // be those the envelope was built with.
          key = *crypto::UnwrapKeyForRecipient(rk->D, rk->K, kBob, fuzz::kPairB.priv, env->ID);
        }
        content_plain = *crypto::DecryptAESGCM(env->P, key);
      }
    }
    std::string head(1, static_cast<char>(flags));
    // As received: the sealed envelope alone, its key unwrapped by the reader.
    const char wire_flags = static_cast<char>(c.kind == 2 ? uint8_t{kReader} : flags);
    // For the enhanced case the flags are 16 and not 48: the content is still under its own
    // wrapped key, which the fixed message key would not open.
    fuzz::WriteSeed(std::string(c.name) + "_wire", std::string(1, wire_flags) + MarshalEnvelope(*env));
    // With the plaintexts resealed by the fuzzer.
    Envelope bare = *env;
    // The "x" only stands in until the target overwrites it. P stays empty when there is no
    // content, because then no third part is written and nothing would replace it.
    bare.E = "x";
    bare.P = env->P.empty() ? "" : "x";
    std::vector<std::string> parts = {head + MarshalEnvelope(bare), meta_plain};
    if (!content_plain.empty()) parts.push_back(content_plain);
    fuzz::WriteSeed(std::string(c.name) + "_plain", fuzz::Join(parts));
  }
}

}  // namespace

VOX_FUZZ_SEEDS_AT_START(WriteSeeds)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t flags = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  // The first part is used without a check, so Split must return at least one part even for an
  // empty rest.
  auto parts = fuzz::Split(rest, 3);

  // The record reader and the JSON-level helpers on the raw text.
  for (bool lexeme : {false, true}) {
    json::ParseOptions po;
    po.keep_number_text = lexeme;
    auto v = json::Parse(parts[0], po);
    if (!v.ok()) continue;
    EnvelopeFromJSON(*v).error().Ignore();
    CanonicalForms(*v);
    SplitResult split = SplitEnvelope(*v);
    CanonicalForms(split.metadata);
    if (split.content) CanonicalForms(*split.content);
    json::Value copy = *v;
    // Splitting an rvalue may take the value apart, so it gets a copy; v is still read below.
    SplitEnvelope(std::move(copy));
    TypeOf(*v);
    IsDeclaringChatMetadata(*v);
    HasBindings(*v);
    recipientKeysFromMetadata(*v);
    contentSigFromMetadata(*v);
    metadataKeys(*v);
    if (v->IsString()) IsLanguageTag(v->str());
  }

  auto env = UnmarshalEnvelope(parts[0]);
  if (!env.ok()) return 0;
  // The envelopes are compared and not their texts, since the input may differ in spacing or key
  // order from what is written.
  auto again = UnmarshalEnvelope(MarshalEnvelope(*env));
  if (!again.ok() || !(*again == *env)) Die("envelope round trip", parts[0]);

  Envelope e = *env;
  const bool open = flags & kOpen;
  // The form has to match p.Open below: Base64 alone for an open envelope, sealed under the
  // metadata key otherwise.
  if (parts.size() > 1) e.E = open ? Base64StdEncode(parts[1]) : fuzz::SealFixed(parts[1], kMetaKey);
  if (parts.size() > 2) {
    // With kUnwrapFixed the callback hands out kMessageKey, so the content must be sealed under
    // that key to open.
    const std::string& key = (flags & kUnwrapFixed) ? kMessageKey : kContentKey;
    e.P = open ? Base64StdEncode(parts[2]) : fuzz::SealFixed(parts[2], key);
  }

  ParseParams p;
  p.Envelope = &e;
  p.Open = open;
  p.MetaKey = open ? "" : kMetaKey;
  p.ContentKey = (flags & kNoContentKey) ? "" : kContentKey;
  p.Strict = flags & kStrict;
  p.AllowUnverified = flags & kAllowUnverified;
  if (!(flags & kNoSenders)) {
    p.SenderKey = [](const std::string& did) -> std::optional<std::string> {
      if (did == kAlice) return std::string(fuzz::kPairA.pub);
      if (did == kBob) return std::string(fuzz::kPairB.pub);
      return std::nullopt;
    };
    // The history mixes an empty key, a real key of another pair and a text that is no key, so the
    // parser has to get past each kind.
    p.KeyHistory = [](const std::string&) {
      return std::vector<std::string>{"", fuzz::kPairC.pub, "not a key"};
    };
  }
  if (flags & kReader) {
    p.OwnDID = kBob;
    p.OwnHotPriv = fuzz::kPairB.priv;
  }
  if (flags & kUnwrapFixed) {
    // The recipients are ignored, so resealed content can be opened even when the metadata holds
    // no usable wrapped key.
    p.UnwrapKey = [](const std::vector<RecipientKey>&,
                     const std::string&) -> std::optional<std::string> { return kMessageKey; };
  }
  auto res = ParseEnvelope(p);
  if (std::getenv("VOX_FUZZ_DEBUG")) {
    // Each field is read only after res.ok(), as a failed result has no value to look into.
    std::fprintf(stderr, "parse: %s content=%d blind=%d verified=%d csv=%d\n",
                 res.ok() ? "ok" : res.error().text().c_str(), res.ok() && res->Content.has_value(),
                 res.ok() && res->ContentBlind, res.ok() && res->Verified,
                 res.ok() && res->ContentSigVerified);
  }
  // Refusing an input is a normal outcome, but the error must say something.
  if (!res.ok()) {
    if (res.error().text().empty()) Die("empty parse error", parts[0]);
    return 0;
  }
  if (!res->Metadata.IsObject()) Die("metadata not an object", parts[0]);
  if (res->Content && !res->Content->IsObject()) Die("content not an object", parts[0]);
  if (res->ContentBlind && res->Content) Die("blind with content", parts[0]);
  // The resealed plaintexts did not pass through the loop above, which saw only the first part, so
  // their canonical forms are tried here.
  CanonicalForms(res->Metadata);
  if (res->Content) CanonicalForms(*res->Content);
  return 0;
}
