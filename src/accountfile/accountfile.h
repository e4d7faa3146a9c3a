// The account file, version 2: the password-protected copy of a whole
// account that one node exports and another imports. As delivered it is the
// standard base64 text of one JSON object; the identity's private keys and
// each secret part (chats, pools, the personal vault pool) are sealed with
// AES-256-GCM under PBKDF2-HMAC-SHA-256 of the password, each with a salt of
// its own. Nothing here touches a node, the network or the disk.
//
// Objects are written with their keys in the order of the fields below; a
// field commented "omitted when empty" is left out when empty. Reading is
// lenient about the case of keys and ignores unknown ones.
//
// Cost: every derivation runs 600000 HMAC rounds. Building runs one per
// part; opening runs one per part and candidate count.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vox::accountfile {

inline constexpr int64_t kVersion = 2;
inline constexpr int64_t kIterations = 600000;
// A file without "kdf" was sealed at one of these, tried in this order.
inline constexpr int64_t kLegacyIterations = 100000;
// The counts a "kdf" may name.
inline constexpr int64_t kMinIterations = 100000;
inline constexpr int64_t kMaxIterations = 10000000;
inline constexpr std::string_view kHash = "SHA-256";
inline constexpr size_t kSaltSize = 16;
inline constexpr size_t kKeySize = 32;

// A key pair: the public key as the identity keeps it (base64 SPKI) and the
// sealed record of the private key's base64 PKCS#8 text.
struct Key {
  std::string PublicKey;            // "publicKey"
  std::string EncryptedPrivateKey;  // "encryptedPrivateKey"
  std::string Source;               // "source", omitted when empty; never written
};

struct Avatar {
  std::string DID;          // "did"
  std::string Name;         // "name"
  std::string Language;     // "language", omitted when empty
  std::string Description;  // "description", omitted when empty
  std::string Image;        // "image", omitted when empty: base64 JPEG
  bool IsDefault = false;   // "isDefault"
  Key ColdKey;              // "coldKey"
  Key HotKey;               // "hotKey"
  std::string Salt;         // "salt": base64 of the salt of both private keys
  std::string OriginalCreatedAt;  // "originalCreatedAt"
};

// A sealed part: the record of its JSON text and its own salt.
struct Blob {
  std::string Entries;  // "entries" ("keyPair" for the vault pool)
  std::string Salt;     // "salt"
};

struct KDF {
  int64_t Iterations = 0;  // "iterations"
  std::string Hash;        // "hash"
};

struct MembershipEvent {
  std::string T;    // "t": the event type code
  std::string Env;  // "env": the logged envelope's JSON text
};

// One chat with its keys.
struct ChatKey {
  std::string ChatID;          // "chatId"
  std::string ChatName;        // "chatName", omitted when empty
  std::string MetaKey;         // "metaKey": the exported record's JSON text
  std::string ContentKey;      // "contentKey": the same, empty when not exported
  std::string ChatType;        // "chatType", omitted when empty
  std::string EncryptionMode;  // "encryptionMode", omitted when empty
  std::string InviteMode;      // "inviteMode", omitted when empty
  bool IsSystem = false;       // "isSystem", omitted when false
  std::string LastActivity;    // "lastActivity", omitted when empty
  std::vector<MembershipEvent> Membership;  // "membership", omitted when empty
};

struct Pool {
  std::string ID;               // "id"
  std::string Slug;             // "slug"
  std::string Name;             // "name", omitted when empty
  std::string ServerURL;        // "serverUrl"
  std::string PoolKey;          // "poolKey"
  std::string Type;             // "type", omitted when empty: "vault"
  std::string VaultPublicKey;   // "vaultPublicKey", omitted when empty
  std::string VaultPrivateKey;  // "vaultPrivateKey", omitted when empty
  std::string CreatedAt;        // "createdAt", omitted when empty
};

// The personal pool; every field omitted when empty.
struct VaultPoolKeys {
  std::string PublicKey;   // "publicKey"
  std::string PrivateKey;  // "privateKey"
  std::string ServerURL;   // "serverUrl"
  std::string Slug;        // "slug"
  std::string CreatedAt;   // "createdAt"
};

// An identity with both private keys opened; in memory only.
struct OpenedAvatar {
  std::string DID;
  std::string Name;
  std::string Language;  // empty unless a valid language tag
  std::string Image;
  std::string ColdPublicSPKI;
  std::string ColdPrivatePK8;
  std::string HotPublicSPKI;
  std::string HotPrivatePK8;
};

struct File {
  int64_t V = 0;                       // "v"
  std::string ExportedAt;              // "exportedAt"
  std::vector<Avatar> Avatars;         // "avatars"
  std::optional<Blob> ChatKeys;        // "chatKeys", omitted when absent
  std::optional<Blob> Pools;           // "pools", omitted when absent
  std::optional<Blob> VaultPool;       // "vaultPool", omitted when absent
  std::optional<KDF> Kdf;              // "kdf", omitted when absent

  // Each answers an empty result and no error when its part is absent.
  Result<OpenedAvatar> OpenAvatar(size_t index, std::string_view password) const;
  Result<std::vector<ChatKey>> OpenChatKeys(std::string_view password) const;
  Result<std::vector<Pool>> OpenPools(std::string_view password) const;
  Result<std::optional<VaultPoolKeys>> OpenVaultPool(std::string_view password) const;
};

// What Build seals: one identity and the optional parts.
struct Parts {
  std::string DID;
  std::string Name;
  std::string Language;
  std::string Description;
  std::string Image;
  std::string ColdPublic;
  std::string ColdPrivate;  // base64 PKCS#8 text
  std::string HotPublic;
  std::string HotPrivate;
  std::string CreatedAt;  // millisecond time text; now when empty
  std::vector<ChatKey> Chats;
  std::vector<Pool> Pools;
  std::optional<VaultPoolKeys> Vault;
};

// The file's bytes (base64 text) for the password.
Result<std::string> Build(std::string_view password, const Parts& parts);
// Parses a file given as its base64 text or as the JSON object itself.
// The "kdf" is not looked at until something is opened.
Result<File> Unpack(std::string_view bytes);
// Opens one sealed record with a 32-byte key.
Result<std::string> Decrypt(std::string_view record, std::string_view key);
// PBKDF2-HMAC-SHA-256 over the password's bytes as given, 32 bytes.
Result<std::string> DeriveKey(std::string_view password, std::string_view salt,
                              int64_t iterations);
// The counts to try for a file, in order; refuses a "kdf" it cannot read.
Result<std::vector<int64_t>> iterationCandidates(const File& f);

// The millisecond time text of the file: UTC with exactly three fraction
// digits and "Z" (2024-05-01T09:30:00.250Z); empty for 0 or less.
std::string ISOMs(int64_t unixMillis);
// Any RFC 3339 time with an optional fraction, in Unix milliseconds (the
// part below a millisecond dropped); 0 for empty or unreadable text.
int64_t ParseISOMs(std::string_view text);

// What a test may change in Build: the random source (salts and nonces in
// the order drawn), the time of the file and the iteration count it seals
// and writes. The reader's bounds stay as they are, so a count below
// kMinIterations builds a file that no reader opens.
struct buildSeams {
  std::function<Result<std::string>(size_t)> random;
  std::function<int64_t()> nowMS;
  int64_t iterations = kIterations;
};
Result<std::string> TEST_BuildWith(std::string_view password, const Parts& parts,
                                   const buildSeams& seams);

}  // namespace vox::accountfile
