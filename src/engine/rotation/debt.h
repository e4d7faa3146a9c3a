// The rotation a removal leaves owed in an encrypted chat: the remover's
// node rotates the chat key as soon as the removal is applied; every other
// node shows the debt as waiting for an administrator until a newer key
// epoch arrives. A member's new hot key leaves one too, paid by the
// administrators' nodes at a pace. The debt text itself is written by the
// membership projection (membership/rotation_debt.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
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
// mayRotate, and the own seat's roles reach the level of "admin".
bool mayRotateAsAdmin(Node& n, const std::string& chat);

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

// The least time between two rotations a node makes for hot-key debts of
// one chat: a member rotating again and again, or many members rotating
// at once, cost the chat one new epoch per window, the last one covering
// every key given up before it.
inline constexpr std::chrono::milliseconds kHotKeyDebtPace{60'000};
// How soon a hot-key debt is looked at again while the node's own seat
// still names another key than the one it signs with now.
inline constexpr std::chrono::milliseconds kHotKeyDebtRetry{1'000};

// When this node last rotated each chat for a hot-key debt, on the node's
// clock (Unix ms), and whether a settle is already waiting for a window
// to pass. At most kMaxPacedChats chats are kept: windows already passed
// go first; with every kept window still running, a further chat is not
// kept (it is paced again from its next rotation).
class debtPace {
 public:
  static constexpr size_t kMaxPacedChats = 1024;
  // 0 and the rotation counted at the clock's time (in *at) when the chat
  // may rotate now; otherwise the ms left until it may. The clock is read
  // under the pace's lock: a time read before another settle's take would
  // look like a clock set back and open the window again.
  int64_t take(const std::string& chat, const std::function<int64_t()>& clock, int64_t* at);
  // Forgets the chat's count after its rotation failed: the debt is
  // tried again at the next event.
  void release(const std::string& chat, int64_t at);
  // True for the one caller that is to set the waiting settle.
  bool claimWait();
  void waitRan();
  size_t kept();

 private:
  std::mutex mu_;
  std::unordered_map<std::string, int64_t> last_;
  bool waiting_ = false;
};

// Rotates when this node owes it, clears a debt that is answered, and
// reports one left to an administrator, once per debt when told is given.
// A hot-key debt is paid at most once per kHotKeyDebtPace when pace is
// given; one held back is settled again when its window passes.
// Never fails: a failed rotation keeps the debt for the next membership
// event or start.
void settleRotationDebt(Node& n, const std::string& chat, toldDebts* told = nullptr,
                        const std::shared_ptr<debtPace>& pace = nullptr);
// settleRotationDebt for every chat holding a debt.
void FlushDueKeyRotations(Node& n, toldDebts* told = nullptr,
                          const std::shared_ptr<debtPace>& pace = nullptr);

}  // namespace vox::engine
