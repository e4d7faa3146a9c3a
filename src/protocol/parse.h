// Opening a received or logged envelope with the caller's keys and deciding
// whether its signatures and bindings hold. A reader without a key for the
// content gets the metadata and the content-blind flag, not an error.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "protocol/envelope.h"

namespace vox::protocol {

// Fixed errors, wrapped into the parse errors and tested by identity.
extern const Error ErrNotDecrypted;        // "конверт не расшифровался этим ключом"
extern const Error ErrSenderSignature;     // "подпись отправителя не принята"
extern const Error ErrSelfKeyedSignature;  // "самоподписанное событие: подпись не сходится с его pk"
extern const Error ErrChatBinding;         // "событие не привязано к этому чату"
extern const Error ErrTransportBinding;    // "событие не привязано к своему транспорту"

// The hot public key the chat knows for a DID, if any.
using SenderKeyFunc = std::function<std::optional<std::string>(const std::string& did)>;
// A member's earlier hot public keys.
using KeyHistoryFunc = std::function<std::vector<std::string>(const std::string& did)>;
// The message key of an enhanced envelope, when one of the entries is ours.
using UnwrapKeyFunc = std::function<std::optional<std::string>(
    const std::vector<RecipientKey>& keys, const std::string& envelope_id)>;

struct ParseParams {
  const ::vox::protocol::Envelope* Envelope = nullptr;  // must be set
  std::string MetaKey;      // 32 bytes for a sealed envelope
  // The metadata already opened with MetaKey by the caller, or none: a
  // chunk frame's metadata runs to megabytes, and choosing the key opened
  // it once already.
  const std::string* MetaPlain = nullptr;
  std::string ContentKey;   // empty (metadata only) or 32 bytes
  SenderKeyFunc SenderKey;  // none: no sender is known
  bool Strict = false;
  bool AllowUnverified = false;
  KeyHistoryFunc KeyHistory;
  bool Open = false;  // open (unencrypted) channel
  std::string OwnDID;
  std::string OwnHotPriv;  // standard base64 PKCS#8
  UnwrapKeyFunc UnwrapKey;
};

struct ParseResult {
  const ::vox::protocol::Envelope* Envelope = nullptr;  // the caller's envelope
  json::Value Metadata;                                 // an object
  std::optional<json::Value> Content;                   // an object, or none
  bool ContentBlind = false;
  bool Verified = false;
  // A "K" whose signature held only with one of the sender's earlier keys,
  // not with the key the chat knows now: it may prove its new key, but a
  // key the sender gave up must not move the seat.
  bool VerifiedByEarlierKey = false;
  std::optional<::vox::protocol::ContentSig> ContentSig;
  bool ContentSigVerified = false;
};

Result<ParseResult> ParseEnvelope(const ParseParams& params);

// ---- The steps, usable on their own inside this component ----

// Whether the metadata signature holds with the sender's (or, self-keyed,
// the event's own) key; a "K" also tries the sender's earlier keys, and
// byEarlier (when given) says whether only one of those held.
Result<bool> verifyMetadataSig(const json::Value& meta, const SenderKeyFunc& sender_key,
                               const KeyHistoryFunc& key_history, bool* byEarlier = nullptr);
Error requireSignature(const json::Value& meta, bool verified, const ParseParams& params);
Error checkChatBinding(const json::Value& meta, std::string_view chat_id);
Error checkTransportBinding(const json::Value& meta, const ::vox::protocol::Envelope& env);
// The "k" list; empty when absent or not a list of entries.
std::vector<RecipientKey> recipientKeysFromMetadata(const json::Value& meta);
// "csg" when present with a non-empty "ch".
std::optional<::vox::protocol::ContentSig> contentSigFromMetadata(const json::Value& meta);
// The metadata's keys sorted by bytes, joined with ",".
std::string metadataKeys(const json::Value& meta);

}  // namespace vox::protocol
