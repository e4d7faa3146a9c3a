// The rotation a removal leaves owed in an encrypted chat: the remover's
// node rotates the chat key as soon as the removal is applied; every other
// node shows the debt as waiting for an administrator until a newer key
// epoch arrives. The debt text itself is written by the membership
// projection (membership/rotation_debt.h).
#pragma once

#include <string>

#include "engine/membership/rotation_debt.h"

namespace vox::engine {

class Node;

// "rotated", "due" or "pending-admin".
inline constexpr const char* kRotated = "rotated";
inline constexpr const char* kRotationDue = "due";
inline constexpr const char* kPendingAdmin = "pending-admin";

// The chat's debt; a read failure or an empty value is no debt.
parsedDebt rotationDebtOf(Node& n, const std::string& chat);
// Empties the debt; a failed write is logged.
void clearRotationDue(Node& n, const std::string& chat);

// Whether the own seat reads, exists and is active.
bool mayRotate(Node& n, const std::string& chat);

std::string KeyRotationState(Node& n, const std::string& chat);

struct pendingCause {
  std::string Cause, Target, Reason;
  bool operator==(const pendingCause&) const = default;
};
// The debt's cause, removed member and earlier reason; empty when rotated.
pendingCause PendingKeyRotationCause(Node& n, const std::string& chat);

// Rotates when this node owes it, clears a debt that is answered, and
// reports one left to an administrator. Never fails: a failed rotation
// keeps the debt for the next membership event or start.
void settleRotationDebt(Node& n, const std::string& chat);
// settleRotationDebt for every chat holding a debt.
void FlushDueKeyRotations(Node& n);

}  // namespace vox::engine
