// The client identity file: the client's long-term signing key, the id the
// node gave it, the node key pinned at the first entry and, for the agent,
// the device key of the envelope that unseals a restarted node.
#pragma once

#include <string>
#include <string_view>

#include "agentclient/messages.h"
#include "base/error.h"
#include "crypto/primitives.h"

namespace vox::agentclient {

struct clientIdentity {
  std::string key;      // standard base64 of the PKCS#8 DER signing key
  std::string id;       // empty until the node named the client
  std::string nodeKey;  // standard base64 SubjectPublicKeyInfo, pinned
  std::string device;   // standard base64 PKCS#8 of the ECDH device key
  crypto::PrivateKey signing;
  // Read from the file or written since.
  bool stored = false;

  // Standard base64 of the signing key's SubjectPublicKeyInfo.
  std::string publicSPKI() const;

  // Indented by two spaces, no line end after the closing brace; empty
  // members left out.
  std::string text() const;

  // The agent's save: "%s.tmp.%d" (the pid) with 0600 in a 0700
  // directory, renamed over the path; the temporary file goes when the
  // rename fails.
  Error save(const std::string& path) const;
  // Saves unless the record is stored and neither the id nor the pinned key
  // changed since load; marks the record stored.
  Error saveIfChanged(const std::string& path, std::string_view idAtLoad,
                      std::string_view nodeKeyAtLoad);
  // The terminal clients' save: always, through "<path>.tmp".
  Error saveTerminal(const std::string& path) const;
};

// Creates the directory and its missing parents with mode 0700; existing
// directories keep their mode.
Error makeDirs(const std::string& dir);

// A missing file gives a fresh key that is not stored yet.
Result<clientIdentity> loadIdentity(const std::string& path, const messages& m = english());

}  // namespace vox::agentclient
