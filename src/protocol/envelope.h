// The version 3 chat envelope: its wire record, the records carried inside
// its metadata, and the tables that decide per event type which fields are
// content and how a type is signed, kept and checked.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "crypto/wrap.h"

namespace vox::protocol {

inline constexpr int64_t kEnvelopeVersion = 3;

// The longest envelope id a node takes from outside. Ids are drawn as 32
// hex digits, and every road keeps the id it is given (the log, the
// quarantine, history lists, every reference to the envelope): one of
// kilobytes is no id an honest node draws.
inline constexpr size_t kMaxEnvelopeIDBytes = 128;

// The wire record. JSON keys are written in field order; every key after
// "ts" is left out when its text is empty.
struct Envelope {
  int64_t V = 0;          // "v"
  std::string ID;         // "id": 32 lower-case hex digits
  std::string C;          // "c": chat id
  int64_t TS = 0;         // "ts": Unix microseconds
  std::string E;          // "e": sealed (or, open, base64) metadata
  std::string P;          // "p": sealed (or, open, base64) content
  std::string B;          // "b": blob-lane marker, never set by the node
  std::string Route;      // "route"
  std::string Sy;         // "sy": sync class
  std::string Rt;         // "rt": reply route
  std::string Cl;         // "cl": class
  std::string PM;         // "pm": meta-key epoch export on "CK"
  std::string PC;         // "pc": content-key epoch export on "CK"

  // Cl when set, else Sy.
  const std::string& Class() const { return Cl.empty() ? Sy : Cl; }

  friend bool operator==(const Envelope&, const Envelope&) = default;
};

// The compact JSON text of an envelope (default escaping, fixed key order).
std::string MarshalEnvelope(const Envelope& env);
// The bytes of the envelope's text fields: what the frame's strings hold,
// never more than its JSON text, and counted without writing that text.
size_t EnvelopeFieldBytes(const Envelope& env);
void AppendEnvelopeJSON(const Envelope& env, std::string* out);
// Reads an envelope from its JSON text the way records are decoded: keys
// matched without regard to case, unknown keys ignored, a member of the
// wrong type an error, and so are two members that name one field in
// different case.
Result<Envelope> UnmarshalEnvelope(std::string_view text);
Result<Envelope> EnvelopeFromJSON(const json::Value& v);

// The author's content signature carried as "csg".
struct ContentSig {
  std::string CH;   // "ch": SHA-256 hex of the content-signature text
  std::string Sig;  // "sig": signature text over CH
  std::string Pub;  // "pub": author's hot public key text

  // {"ch","sig","pub"} in this order.
  json::Value ToJSON() const;
  friend bool operator==(const ContentSig&, const ContentSig&) = default;
};

// One entry of the "k" list: the message key wrapped for one reader.
using RecipientKey = crypto::RecipientKey;
// {"d","k"} in this order.
json::Value RecipientKeyToJSON(const RecipientKey& rk);

// A reader of an enhanced-encryption chat (in memory only).
struct Recipient {
  std::string DID;
  std::string HotPub;  // standard base64 SubjectPublicKeyInfo
};

// ---- Type tables (exact, case-sensitive matches) ----

bool IsContentBearingType(std::string_view t);
bool IsCallEnvelopeType(std::string_view t);
bool IsEphemeralType(std::string_view t);
bool IsStateType(std::string_view t);
bool IsRetiredType(std::string_view t);
// Types built without "sig".
bool IsBlobProtocolType(std::string_view t);
bool IsMessageFormat(std::string_view format);
bool isContentField(std::string_view key);
bool isCallContentField(std::string_view key);
bool isSyncClass(std::string_view cl);

// The fields of the content signature, in signing order.
inline constexpr std::string_view kContentSigFields[] = {"a", "em", "f", "m", "sl"};

inline constexpr std::string_view kSenderSeated = "seated";
inline constexpr std::string_view kSenderDeferred = "deferred";
inline constexpr std::string_view kSenderUnsigned = "unsigned";
inline constexpr std::string_view kSenderUnclassified = "unclassified";
// One of the four class names above.
std::string_view SenderCheckClassOf(std::string_view t);

// "T" of a field or metadata map; "" when missing or not a text.
std::string_view TypeOf(const json::Value& fields);

// A "CM" that declares the chat: a non-empty "ct", "em", "im" or "td", or
// any "kp" (null included).
bool IsDeclaringChatMetadata(const json::Value& meta);
// Verified with its own "pk": "G", "J" and declaring "CM".
bool isSelfKeyed(const json::Value& meta);
// "cb", "tb" and "ib" all present, whatever their values.
bool HasBindings(const json::Value& meta);
// Shorter than 36 characters and ^[a-z]{2,3}(-[A-Za-z0-9]{2,8})*$.
bool IsLanguageTag(std::string_view s);

// The two halves of an event. No content key gives no content at all, never
// an empty map.
struct SplitResult {
  json::Value metadata;                 // an object
  std::optional<json::Value> content;   // an object, or none
};
// The input map is left as it is; a non-object counts as an empty map.
SplitResult SplitEnvelope(const json::Value& fields);
// The same, moving the values out of fields.
SplitResult SplitEnvelope(json::Value&& fields);

}  // namespace vox::protocol
