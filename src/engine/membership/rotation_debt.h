// The key-rotation debt a removal leaves in an encrypted chat: the member
// who removed owes a new key epoch, so that the removed member cannot read
// what follows. Stored per chat as text "removal|<µs>|<remover>|<removed>";
// the empty text is no debt.
//
// A member's move to a new hot key leaves the same debt, as
// "hot-key|<µs>|<member>|<member>": the epochs wrapped to the key given up
// stay open to whoever holds it, so what follows goes under an epoch
// wrapped to the seats' current keys only. An administrator pays it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "storage/store.h"

namespace vox::engine {

// "keys:rotation-due:" + chat.
std::string rotationDueKey(const std::string& chat);

inline constexpr const char* kRemovalCause = "removal";
inline constexpr const char* kHotKeyCause = "hot-key";

struct rotationDebt {
  std::string Cause;          // "removal" or "hot-key" when the first field is exactly that
  std::string RemovedDID;     // only with a known cause: the removed or rotating member
  std::string EarlierReason;  // the first field when it is no known cause
  int64_t RemovedAt = 0;      // Unix µs; 0 when missing or no decimal integer
  std::string RemoverDID;
  bool operator==(const rotationDebt&) const = default;
};

// Found is false for the empty text. Fields beyond the fourth are ignored.
struct parsedDebt {
  rotationDebt Debt;
  bool Found = false;
};
parsedDebt parseRotationDebt(std::string_view text);

// Records the debt of a removal; a stored debt stays only when it is
// strictly later.
Error noteRemovalDebt(storage::ConfigStore* cfg, const std::string& chat, const std::string& cause,
                      int64_t at, const std::string& remover, const std::string& removed);

// Records the debt a member's accepted "K" at the time at leaves; a stored
// debt stays when it is strictly later, or a removal at the same time.
Error noteHotKeyDebt(storage::ConfigStore* cfg, const std::string& chat, int64_t at,
                     const std::string& member);

}  // namespace vox::engine
