// The entry's error texts: the agent speaks English, the terminal clients
// Russian; both carry the same session code.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace vox::agentclient {

struct messages {
  std::string_view keysNotRead, keysDoNotParse, keyDoesNotParse, keyNotPKCS8, keyNotECDSA;
  std::string_view nodeNamedNoKey, unknownExchange, nodeKeyChanged, signatureFailed,
      nodeKeyUnusable, uninitialized, unknownClient, refusedEntry, keysNotSaved, sealed,
      sealedDeviceFailed, locked, didNotOpen, answerDidNotDecrypt, plainFrame;
  // The fixed cause of a changed node key, found by identity.
  const Error* nodeKeyChangedCause;
  // Whether this is the agent's copy: device envelope, "%s.tmp.%d" saves
  // and saves only on change.
  bool agent;
  // The link's start: no hello read (wraps the cause), the first frame not
  // a hello (the frame in the default form), a sealed frame that did not
  // open (wraps the cause).
  std::string_view noHello, notHello, frameDidNotOpen;
  // The node said hello and then gave no answer within the limit (the
  // limit as a duration).
  std::string_view noEntryAnswer;
};

// Cause of the changed-node-key error of the agent ("node key changed") and
// of the terminal clients.
extern const Error ErrNodeKeyChanged;
extern const Error ErrNodeKeyChangedRu;

// Cause of the entry's refusals that no retry mends, only another command
// line (a password, a PIN, another address): the node does not know the
// client, is uninitialized, refused the proof or the vault's secret.
extern const Error ErrEntryRefused;  // "the node refuses entry"
// An error with that cause and the text given.
Error entryRefusal(std::string text);

const messages& english();
const messages& russian();

}  // namespace vox::agentclient
