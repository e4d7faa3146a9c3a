// The rotation a removal leaves owed in an encrypted chat: the remover's
// node rotates the chat key as soon as the removal is applied; every other
// node shows the debt as waiting for an administrator until a newer key
// epoch arrives. The debt text itself is written by the membership
// projection (membership/rotation_debt.h).
#pragma once

#include <mutex>
#include <string>
#include <unordered_map>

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

// The debts already reported as left to an administrator, per chat: a
// settle runs after every membership event, refused ones too, and one
// debt is reported once. A new debt, or the same one after it was
// answered, is reported again. At most kMaxToldDebts chats are kept;
// beyond that the memory starts over, and each chat reports once more.
class toldDebts {
 public:
  static constexpr size_t kMaxToldDebts = 1024;
  // True the first time this debt is told for the chat.
  bool firstTelling(const std::string& chat, const rotationDebt& d);
  void forget(const std::string& chat);

 private:
  std::mutex mu_;
  std::unordered_map<std::string, rotationDebt> told_;
};

// Rotates when this node owes it, clears a debt that is answered, and
// reports one left to an administrator, once per debt when told is given.
// Never fails: a failed rotation keeps the debt for the next membership
// event or start.
void settleRotationDebt(Node& n, const std::string& chat, toldDebts* told = nullptr);
// settleRotationDebt for every chat holding a debt.
void FlushDueKeyRotations(Node& n, toldDebts* told = nullptr);

}  // namespace vox::engine
