// Knocks: one-off messages to a person with whom the node shares no chat
// (yet). The sender signs an inner envelope with its hot key, seals it to
// the recipient's hot key and posts the sealed frame to the recipient's
// mailbox chat, whose id anyone can derive from the mailbox public key but
// only the recipient can read.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "base/thread_annotations.h"

namespace vox::knock {

// Rejections of a knock; fixed values, compared by identity.
extern const Error ErrMalformed;        // "стук: конверт не разобран"
extern const Error ErrSealNotOurs;      // "стук: печать не открывается нашим ключом"
extern const Error ErrTimeMismatch;     // "стук: время в конверте и в кадре разное"
extern const Error ErrWrongMailbox;     // "стук: кадр адресован не в этот ящик"
extern const Error ErrDIDNotFromCold;   // "стук: DID не выводится из cold-ключа"
extern const Error ErrOwnershipProof;   // "стук: доказательство владения DID не сошлось"
extern const Error ErrSignature;        // "стук: подпись конверта не сошлась"
extern const Error ErrClockSkew;        // "стук: время вне допустимого расхождения"
extern const Error ErrContentKindV;     // "стук: содержимое без kind или v"
extern const Error ErrReplay;           // "knock: кадр уже обработан"

inline constexpr std::string_view kEnvelopeType = "KN";
inline constexpr std::string_view kRoute = "knock";
inline constexpr int kFrameVersion = 3;
// How far an envelope's time may lie ahead of now, and behind it by default.
inline constexpr int64_t kMaxSkewMicros = 600'000'000;

// The signed inner envelope.
struct Envelope {
  std::string T;    // "T": always "KN"
  std::string S;    // "S": sender DID
  std::string Cpk;  // "cpk": sender cold public key
  std::string Cps;  // "cps": cold signature over the ownership statement for Pk
  std::string Pk;   // "pk": sender hot public key
  std::string C;    // "c": recipient mailbox chat id
  std::string To;   // "to": recipient hot public key
  int64_t TS = 0;   // "ts": Unix µs
  std::string M;    // "m": the content, raw JSON text
  std::string Sig;  // "sig": hot-key signature over the unsigned canonical form

  // The JSON text in field order (default writer).
  Result<std::string> Marshal() const;
};

// Proof of work of a frame.
struct Pow {
  int64_t Epoch = 0;  // "epoch"
  std::string Nonce;  // "nonce"

  friend bool operator==(const Pow&, const Pow&) = default;
};

// The outer frame, posted to the mailbox chat like a chat envelope.
struct Transport {
  int V = kFrameVersion;       // "v"
  std::string ID;              // "id"
  std::string C;               // "c"
  int64_t TS = 0;              // "ts"
  std::string Route;           // "route"
  std::string E;               // "e": sealed inner envelope
  std::optional<Pow> pow;      // "pow", left out when absent

  json::Value ToJSON() const;
  Result<std::string> Marshal() const;
  // Reads a frame from its JSON object (keys matched without regard to case).
  static Result<Transport> FromJSON(const json::Value& v);
  static Result<Transport> Parse(std::string_view text);
};

// Sender material of a knock.
struct Sender {
  std::string DID;
  std::string HotPublicKey;
  std::string HotPrivateKey;
  std::string ColdPublicKey;
  std::string Proof;  // cold signature over the ownership statement of HotPublicKey
};

// ECIES to a P-256 public key: standard base64 of the ephemeral point (65),
// a random nonce (12) and the AES-256-GCM output keyed by the raw ECDH X
// coordinate. Key texts are accepted in the four base64 forms.
Result<std::string> SealToPublicKey(std::string_view plaintext, std::string_view public_key);
Result<std::string> OpenWithPrivateKey(std::string_view sealed, std::string_view private_key);

// Signs the inner envelope around the content, which must be an object with
// a non-empty text "kind" and a numeric "v".
Result<Envelope> SignEnvelope(const json::Value& content, int64_t ts_micros,
                              std::string_view mailbox_chat_id,
                              std::string_view recipient_hot_public_key, const Sender& sender);

// Called with the hex SHA-256 of the sealed blob; answers a proof of work,
// nothing (no "pow"), or an error.
using PowFunc = std::function<Result<std::optional<Pow>>(std::string_view blob_digest)>;

Result<Transport> BuildSealed(const json::Value& content, std::string_view mailbox_chat_id,
                              std::string_view recipient_hot_public_key, std::string_view frame_id,
                              int64_t ts_micros, const Sender& sender, const PowFunc& pow = nullptr);

// Opens and checks a frame. expected_chat_id and expected_recipient may be
// empty (not checked); now_micros 0 means the system clock; allowed_age 0 or
// less means 10 minutes.
Result<Envelope> OpenSealed(const Transport* frame, std::string_view hot_private_key,
                            std::string_view expected_chat_id,
                            std::string_view expected_recipient, int64_t now_micros,
                            int64_t allowed_age_micros);

// The unsigned canonical form of an envelope's JSON text: the object read
// with number texts kept, without "sig", canonicalised.
Result<std::string> UnsignedCanonical(std::string_view envelope_json);

// VaultSlug of the key, ":knock:", the first 12 hex digits of its SHA-256.
std::string MailboxChatID(std::string_view mailbox_public_key);

// The receiving side of one mailbox: opens frames addressed to it and
// refuses a frame whose inner envelope it has already accepted.
class Mailbox {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  std::string ChatID;
  std::string HotPublicKey;
  std::string HotPrivateKey;
  // How long an accepted envelope is remembered at least; <= 0 means 10 min.
  std::chrono::microseconds SkewWindow{0};
  // Absent means the system clock.
  Clock Now;

  Result<Envelope> Open(const Transport* frame);

  // Entries currently remembered (for tests and statistics).
  size_t Remembered() const;

 private:
  Error remember(const std::string& key, int64_t ts_micros, int64_t now_micros,
                 int64_t allowance_micros);

  mutable Mutex mu_;
  // SHA-256 of an accepted envelope's unsigned canonical form -> expiry (µs).
  std::map<std::string, int64_t> seen_ VOX_GUARDED_BY(mu_);
};

}  // namespace vox::knock
