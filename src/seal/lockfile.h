// The lock file "seal.json": the seal key wrapped in one or more envelopes,
// each opening it another way (a password, an admitted client's device key,
// a legacy device envelope), and a check value that tells a right key from a
// wrong one. The owner loads it once and shares the File between its tasks;
// changes stay in memory until Save.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "crypto/primitives.h"
#include "seal/seal_key.h"

namespace vox::seal {

inline constexpr std::string_view kKindPassword = "password";
inline constexpr std::string_view kKindClient = "client";
inline constexpr std::string_view kKindDevice = "device";

// One way to open the seal key. Fields left empty (zero) are not written,
// except Kind and Wrapped.
struct Envelope {
  std::string Kind;        // "kind": "password", "client" or "device"
  std::string Salt;        // "salt": password, standard base64
  int64_t Iterations = 0;  // "iterations": password, PBKDF2 count
  std::string Hash;        // "hash": password, "SHA-256"
  std::string Wrapped;     // "wrapped": the seal key sealed under the wrapping key
  std::string Label;       // "label": display label
  std::string Client;      // "client": the admitted client's ID
  std::string EPK;         // "epk": client, base64 of the ephemeral P-256 point

  // Opens a password envelope.
  Result<Key> OpenWithPassword(std::string_view password) const;

  friend bool operator==(const Envelope&, const Envelope&) = default;

 private:
  friend class File;
  // Opens Wrapped with a wrapping key; the result must be a 32-byte key.
  Result<Key> open(const Key& wrapping) const;
};

// The written fields of a lock file.
struct FileData {
  int64_t V = 1;                    // "v"
  std::vector<Envelope> Envelopes;  // "envelopes", in the order they were added
  std::string Check;                // "check": a sealed check body; omitted when empty
};

// A loaded lock file, guarded by its own reader/writer lock. Each operation
// holds the lock only for its own duration.
class File {
 public:
  explicit File(FileData data);
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // A copy of the fields as they stand.
  FileData Snapshot() const;

  // Whether the key opens the check value to a valid check body.
  bool Verify(const Key& key) const;
  // Whether the check body under the key carries "clientsSealed" true; false
  // when the key does not verify.
  bool ClientsSealed(const Key& key) const;
  // Re-seals the check body with "clientsSealed" true (in memory only).
  Error MarkClientsSealed(const Key& key);

  bool HasPassword() const;
  // The "wrapped" text of the first "device" envelope that has one.
  std::optional<std::string> DeviceEnvelope() const;
  // The distinct envelope kinds in order of first appearance.
  std::vector<std::string> Kinds() const;
  // The first "client" envelope of that client.
  std::optional<Envelope> ClientEnvelope(std::string_view client_id) const;

  // Adds env, dropping earlier envelopes of the same kind and client.
  void Add(Envelope env);
  // Drops every "client" envelope of that client.
  void RemoveClient(std::string_view client_id);

  // The seal key from the first password envelope that opens with password
  // and yields a key that passes the check value.
  Result<Key> Unseal(std::string_view password) const;
  // The seal key from the client's envelope, opened with the wrapping key the
  // client derived; the key must pass the check value.
  Result<Key> UnsealForClient(std::string_view client_id, std::string_view wrapping_key) const;

  // Writes the lock file durably: a temporary sibling, synced, renamed over
  // path, and the directory synced.
  Error Save(const std::string& path);

 private:
  struct CheckBody {
    bool ok = false;
    bool clients_sealed = false;
  };
  // Reads the check body of a check value under key.
  static CheckBody checkBodyWith(const std::string& check, const Key& key);

  mutable std::shared_mutex mu_;
  FileData data_;
};

// A lock file of version 1 with one envelope and the check value sealed
// under key.
Result<std::unique_ptr<File>> NewFile(const Key& key, Envelope first);

// Reads a lock file; a missing file gives nullptr and no error.
Result<std::unique_ptr<File>> Load(const std::string& path);

// A password envelope for key: PBKDF2-HMAC-SHA-256 of the password wraps it.
Result<Envelope> WrapWithPassword(const Key& key, std::string_view password,
                                  std::string_view label);

// A client envelope for key: an ephemeral P-256 exchange with the client's
// device key (standard base64 SubjectPublicKeyInfo) wraps it.
Result<Envelope> WrapForClient(const Key& key, std::string_view client_id,
                               std::string_view device_key, std::string_view label);

// The client's device key as a P-256 public key for key exchange.
Result<crypto::PublicKey> ParseDeviceKey(std::string_view device_key);

// The wrapping key of a client envelope from the exchange's shared secret;
// the client derives the same from its device key and the envelope's "epk".
Result<std::string> clientWrapping(std::string_view shared_secret);

}  // namespace vox::seal
