// What travels inside a knock's "m": the content kinds with their builders
// and parsers, the participant card by which knocks address a person, and
// the keeper service's signed assignment. Texts compare byte for byte and
// lengths count bytes, except the note, which is cut by code points.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "identity/identity.h"

namespace vox::knock {

inline constexpr std::string_view kKindDirectRequest = "direct.request";
inline constexpr std::string_view kKindDirectRefused = "direct.refused";
inline constexpr std::string_view kKindChatKeyAsk = "chatkey.ask";
inline constexpr std::string_view kKindChatKeyGive = "chatkey.give";
inline constexpr std::string_view kKindBuddyRequest = "buddy.request";

inline constexpr size_t kMaxNoteRunes = 280;
inline constexpr size_t kMaxAskHave = 20;
inline constexpr size_t kMaxAskBlind = 8;
inline constexpr size_t kMaxAskEntryBytes = 64;
inline constexpr size_t kMaxAskMailboxBytes = 256;
// How far an assignment's time may lie from now, either way.
inline constexpr int64_t kAssignmentSkewMillis = 3'600'000;

// A person as knocks address them.
struct ParticipantCard {
  std::string DID;               // "did"
  std::string ColdPublicKey;     // "coldPublicKey"
  std::string HotPublicKey;      // "hotPublicKey": knocks are sealed to it
  std::string Proof;             // "proof": cold signature over the ownership statement
  std::string MailboxPublicKey;  // "mailboxPublicKey"
  std::string Name;              // "name", left out when empty

  json::Value ToJSON() const;
  // Keys matched without regard to case; unknown keys ignored.
  static Result<ParticipantCard> FromJSON(const json::Value& v);

  friend bool operator==(const ParticipantCard&, const ParticipantCard&) = default;
};

// What a direct request offers.
struct DirectInvite {
  std::string ChatID;          // "chatId"
  std::string ChatName;        // "chatName"
  std::string MetaKey;         // "metaKey"
  std::string ContentKey;      // "contentKey"
  std::string InviteToken;     // "inviteToken"
  std::string EncryptionMode;  // "encryptionMode": "basic" or "enhanced"

  json::Value ToJSON() const;
};

struct DirectRequest {
  std::string Kind;  // "kind"
  int V = 0;         // "v"
  DirectInvite Invite;
  std::string Name;     // left out when empty
  std::string Note;     // left out when empty
  std::string ReplyTo;  // left out when empty

  json::Value ToJSON() const;
};

struct DirectRefused {
  std::string Kind;
  int V = 0;
  std::string Reason;

  json::Value ToJSON() const;
};

struct ChatKeyAsk {
  std::string Kind;
  int V = 0;
  std::string ChatID;              // "chatId"
  std::vector<std::string> Have;   // "have": epoch fingerprints; left out when empty
  std::vector<std::string> Blind;  // "blind": envelope ids that did not open; left out when empty
  std::string Mb;                  // "mb": the asker's mailbox public key; left out when empty

  json::Value ToJSON() const;
};

struct ChatKeyGive {
  std::string Kind;
  int V = 0;
  std::string ChatID;   // "chatId"
  std::string Meta;     // "meta"
  std::string Content;  // "content"

  json::Value ToJSON() const;
};

struct BuddyRequest {
  std::string Kind;
  int V = 0;
  ParticipantCard Card;  // "card"

  json::Value ToJSON() const;
};

// A keeper service's statement that a keeper serves an owner.
struct BuddyAssignment {
  std::string OwnerDid;  // "ownerDid"
  std::string BuddyDid;  // "buddyDid"
  int64_t TS = 0;        // "ts": Unix ms
  std::string Sig;       // "sig": the service's hot-key signature

  json::Value ToJSON() const;
  static Result<BuddyAssignment> FromJSON(const json::Value& v);
  // The text the service signs: the canonical form of ownerDid, buddyDid, ts.
  Result<std::string> SignedText() const;
};

// The node's own card; id may be null.
Result<ParticipantCard> CardOf(const identity::Identity* id, std::string_view mailbox_public_key);
Error VerifyCard(const ParticipantCard& card);
Error VerifyBuddyAssignment(const BuddyAssignment& a, std::string_view owner_did,
                            const ParticipantCard& service, std::string_view presenter_did,
                            std::chrono::system_clock::time_point now);

// invite: chat id, chat name, meta key, content key and invite token; its
// encryption mode is always "enhanced".
DirectRequest BuildDirectRequestTo(const DirectInvite& invite, std::string_view own_name,
                                   std::string_view note, std::string_view reply_mailbox_key);
DirectRefused BuildDirectRefused(std::string_view reason);
ChatKeyAsk BuildChatKeyAsk(std::string_view chat_id, const std::vector<std::string>& have,
                           const std::vector<std::string>& blind,
                           std::string_view own_mailbox_key);
ChatKeyGive BuildChatKeyGive(std::string_view chat_id, std::string_view meta,
                             std::string_view content);
BuddyRequest BuildBuddyRequest(const ParticipantCard& card);

Result<DirectRequest> ParseDirectRequest(std::string_view content);
// The content read so far comes back even with an error.
std::pair<DirectRefused, Error> ParseDirectRefused(std::string_view content);
Result<ChatKeyAsk> ParseChatKeyAsk(std::string_view content);
Result<ChatKeyGive> ParseChatKeyGive(std::string_view content);
// "kind" when non-empty, else "type"; "" when unreadable.
std::string ContentKind(std::string_view content);

}  // namespace vox::knock
