// The seal key and sealed values: every secret the node keeps at rest is
// stored as "sealed:1:" followed by standard base64 of a 12-byte nonce and
// the AES-256-GCM output under the seal key. Text without the prefix is a
// value written before sealing began and reads back unchanged.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vox::seal {

inline constexpr std::string_view kSealedPrefix = "sealed:1:";
inline constexpr size_t kKeySize = 32;

// The seal key. Copies share one immutable byte string; only a 32-byte key
// seals and opens, any other length is refused at use.
class Key {
 public:
  Key();
  explicit Key(std::string bytes);

  const std::string& bytes() const { return *bytes_; }
  size_t size() const { return bytes_->size(); }
  bool empty() const { return bytes_->empty(); }

  // "sealed:1:" + base64(nonce || ciphertext || tag), fresh nonce each time.
  Result<std::string> Seal(std::string_view plaintext) const;
  // The plaintext of a sealed text; a text that is not sealed comes back
  // unchanged whatever the key.
  Result<std::string> Open(std::string_view text) const;

  friend bool operator==(const Key& a, const Key& b) { return a.bytes() == b.bytes(); }

 private:
  Error gcm() const;

  std::shared_ptr<const std::string> bytes_;
};

// 32 bytes from the secure random source.
Result<Key> NewKey();

// Whether text carries the sealed prefix.
bool IsSealed(std::string_view text);

}  // namespace vox::seal
