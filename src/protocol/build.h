// Building version 3 envelopes: split an event into metadata and content,
// bind the metadata to the envelope's chat, time and id, protect the
// content (content hash, or author signature plus a per-message key wrapped
// for every reader), sign the metadata with the author's hot key and seal
// both halves.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "protocol/envelope.h"

namespace vox::protocol {

// The relay clock offset to state for an envelope time (microseconds, local
// clock minus relay clock), when one is known. The relay fleet implements it.
class ClockOffset {
 public:
  virtual ~ClockOffset() = default;
  virtual std::optional<int64_t> OffsetFor(int64_t ts) = 0;
};

struct BuildParams {
  std::string ChatID;
  std::string HotPriv;     // standard base64 PKCS#8 (P-256)
  std::string MetaKey;     // 32 bytes unless Open
  std::string ContentKey;  // 32 bytes when there is content, no recipients and not Open
  json::Value Fields;      // the event: "T", "S" and the type's fields
  int64_t TS = 0;          // Unix µs; 0 takes the next tick of the process clock
  ClockOffset* Clock = nullptr;
  std::vector<Recipient> Recipients;  // non-empty: enhanced encryption
  std::string HotPub;                 // needed with recipients
  bool Open = false;
  std::string Class;
  std::string ReplyRoute;
  // Tests only: leave out the time and id bindings ("tb", "ib") that every
  // event but "G" carries, to make the unbound events older builds sent.
  bool TEST_Unbound = false;
};

Result<Envelope> BuildEnvelope(BuildParams params);

// Wraps metadata the caller has already signed (it holds "sig"): no content,
// no bindings added. metaKey is empty (open) or 32 bytes.
Result<Envelope> BuildPreSignedEnvelope(std::string_view chat_id, std::string_view meta_key,
                                        const json::Value& metadata);

// The author content signature over a content map.
Result<ContentSig> SignContent(const json::Value& content, std::string_view hot_priv,
                               std::string_view hot_pub);
// The same over content JSON bytes exactly as they are sealed.
Result<ContentSig> SignContentRaw(std::string_view content_json, std::string_view hot_priv,
                                  std::string_view hot_pub);
// Whether sig holds for the content bytes as received. A text that does not
// hash to "ch" answers false without error.
Result<bool> VerifyContentSigRaw(std::string_view content_json, const ContentSig* sig);

// The content-signature text: {"a":…,"em":…,"f":…,"m":…,"sl":…} with each
// present value copied byte for byte from the content JSON; "a" left out
// when it is the empty list.
Result<std::string> canonicalContentFields(const json::Value& content);
Result<std::string> canonicalContentFieldsRaw(std::string_view content_json);
// The same from the spans recorded while parsing content_json.
std::string canonicalContentFieldsFromSpans(std::string_view content_json,
                                            const std::vector<json::MemberSpan>& spans);

Result<RecipientKey> WrapMessageKey(std::string_view key, std::string_view did,
                                    std::string_view hot_pub, std::string_view envelope_id);
// The first entry addressed to did for this envelope.
std::optional<RecipientKey> FindRecipientKey(const std::vector<RecipientKey>& keys,
                                             std::string_view did,
                                             std::string_view envelope_id);

// 16 random bytes as standard base64.
Result<std::string> contentSalt();

}  // namespace vox::protocol
